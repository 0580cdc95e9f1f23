"""welkor.explain.keras on tiny tf-keras CNNs made here: keyword sets, results, the model left as it was."""
import inspect
import subprocess
import sys
import types

import numpy as np
import pytest

import welkor.explain.keras as wk
from helpers import keras_models

ALGORITHMS = {  # name: the keyword set the explain board passes
    "keras_vanilla_backprop": ["model", "img", "result_dir", "out_class", "loss"],
    "keras_integrated_grad": ["model", "img", "result_dir", "out_class", "loss"],
    "keras_smoothgrad": ["model", "img", "result_dir", "out_class", "loss"],
    "keras_guided_backprop": ["model", "img", "result_dir", "out_class", "loss"],
    "keras_visual_back_prop": ["model", "x", "result_dir", "smoothing"],
    "keras_gradximage": ["model", "img", "result_dir", "out_class", "use_guided_grads", "loss"],
    "keras_occlusion_sensitivity": ["model", "img", "result_dir", "out_class", "postprocess_fn"],
    "keras_gradcam": ["model", "img", "result_dir", "out_class", "loss"],
    "keras_guided_gradcam": ["model", "img", "result_dir", "out_class", "loss"],
}
SHAPES = {  # result shape for a 16 x 16 x 3 image
    "keras_vanilla_backprop": (16, 16, 3), "keras_integrated_grad": (16, 16, 3), "keras_smoothgrad": (16, 16),
    "keras_guided_backprop": (16, 16, 3), "keras_visual_back_prop": (16, 16), "keras_gradximage": (16, 16, 3),
    "keras_occlusion_sensitivity": (16, 16),
}


def test_import_loads_no_framework():
    code = ("import sys, welkor.explain.keras as k; k.keras_gradcam; "
            "print(any(m in sys.modules for m in ('tensorflow', 'torch', 'lime', 'tf_keras')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


@pytest.mark.parametrize("name", ALGORITHMS)
def test_keyword_sets(name):
    assert list(inspect.signature(getattr(wk, name)).parameters) == ALGORITHMS[name]


@pytest.fixture(scope="module")
def cnn(keras):
    """Three convolutions (ReLU as activation, as a layer and as Activation), soft-max head."""
    L = keras.layers
    keras.utils.set_random_seed(0)
    inp = L.Input((16, 16, 3))
    h = L.Conv2D(6, 3, padding="same", activation="relu", name="c1")(inp)
    h = L.Conv2D(8, 3, padding="same", name="c2")(h)
    h = L.ReLU()(h)
    h = L.MaxPool2D()(h)
    h = L.Conv2D(8, 3, padding="same", name="c3")(h)
    h = L.Activation("relu")(h)
    h = L.GlobalAveragePooling2D()(h)
    return keras.Model(inp, L.Dense(5, activation="softmax")(L.Dense(8)(h) * 0.01))


@pytest.fixture
def image():
    return (np.random.default_rng(1).random((1, 16, 16, 3)) * 255).astype(np.uint8)


def call(name, model, image, **extra):
    kwargs = dict(model=model, result_dir="test", out_class=2, loss=None, use_guided_grads=False,
                  postprocess_fn=None, smoothing=False, img=image, x=image)
    kwargs.update(extra)
    return getattr(wk, name)(**{k: kwargs[k] for k in ALGORITHMS[name]})


def model_state(model):
    return ([getattr(layer, "activation", None) for layer in model.submodules],
            ["call" in vars(layer) for layer in model.submodules],
            [w.copy() for w in model.get_weights()])


@pytest.mark.parametrize("name", SHAPES)
def test_image_results(cnn, image, name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    acts, calls, weights = model_state(cnn)
    result = call(name, cnn, image)
    assert isinstance(result, np.ndarray) and result.shape == SHAPES[name]
    assert np.isfinite(result).all() and np.ptp(result) > 0
    as_float = call(name, cnn, image.astype(np.float32))  # uint8 and 0..255 floats alike
    np.testing.assert_allclose(as_float, result, rtol=1e-5, atol=1e-7)
    after = model_state(cnn)
    assert after[0] == acts and after[1] == calls
    assert all(np.array_equal(a, b) for a, b in zip(weights, after[2]))
    assert list(tmp_path.iterdir()) == []  # no files written


def flat(m):
    """Whether a map (H x W or H x W x 3) is one value (one colour) everywhere."""
    return bool(np.all(np.ptp(m.reshape(m.shape[0] * m.shape[1], -1), axis=0) == 0))


@pytest.mark.parametrize("name, shape", [("keras_gradcam", (16, 16, 3)), ("keras_guided_gradcam", (16, 16))])
def test_per_layer_maps_keyed_by_node_name(keras, image, name, shape):
    """One map per convolution, keyed "<layer>/BiasAdd"; the all-zero convolution gives the flat map."""
    L = keras.layers
    inp = L.Input((16, 16, 3))
    h = L.Conv2D(4, 3, padding="same", kernel_initializer="zeros", name="dead")(inp)
    h = L.Conv2D(4, 3, padding="same", activation="relu", bias_initializer="ones", name="mid")(h + inp[..., :1])
    h = L.Conv2DTranspose(4, 3, padding="same")(h)  # not a Conv node: no map
    h = L.Conv2D(4, 3, padding="same", activation="relu", name="last")(h)
    model = keras.Model(inp, L.Dense(3, activation="softmax")(L.GlobalAveragePooling2D()(h)))
    before = model_state(model)
    maps = call(name, model, image, out_class=1)
    after = model_state(model)
    assert after[:2] == before[:2]  # the convolutions' own call and activations are back
    assert isinstance(maps, dict) and list(maps) == ["dead/BiasAdd", "mid/BiasAdd", "last/BiasAdd"]
    for m in maps.values():
        assert m.shape == shape and m.min() >= 0 and m.max() <= 1
    assert {k: flat(m) for k, m in maps.items()} == {"dead/BiasAdd": True, "mid/BiasAdd": False,
                                                      "last/BiasAdd": False}


@pytest.fixture(scope="module")
def branched(keras):
    return keras_models.branched(keras, 3)


def converted_layer_list(tf, model, recording_socket):
    """The board's road: the model object's conversion, then the Conv nodes of its graph, in order."""
    onnx = pytest.importorskip("onnx")
    pytest.importorskip("tf2onnx")
    from welkor.render.model import Model

    wmodel = Model(recording_socket)
    wmodel.visualize_inputs(False)
    wmodel.keras(model, [tf.TensorSpec((None, 16, 16, 3), tf.float32, name="input")], output_path=None)
    content = wmodel.proto.onnx
    graph = onnx.load(content.onnx_filepath) if content.onnx_filepath else onnx.load_from_string(content.onnx_bytes)
    return wmodel, [n.name for n in graph.graph.node if n.op_type == "Conv" and "BiasAdd" in n.name]


@pytest.mark.parametrize("name", ["keras_gradcam", "keras_guided_gradcam"])
def test_branch_maps_land_on_their_own_layers(tf, branched, image, name, recording_socket):
    _, layer_list = converted_layer_list(tf, branched, recording_socket)
    maps = call(name, branched, image, out_class=1)
    assert list(maps) == ["blank/BiasAdd", "edges/BiasAdd"]  # the order they ran ...
    assert layer_list == ["edges/BiasAdd", "blank/BiasAdd"]  # ... is not the graph's
    assert flat(maps["blank/BiasAdd"]) and not flat(maps["edges/BiasAdd"])


@pytest.fixture(scope="module")
def nested(keras):
    """A nested model with a separable convolution (two Conv nodes) and a convolution run twice."""
    L = keras.layers
    keras.utils.set_random_seed(4)
    inner = keras.Sequential([L.Conv2D(4, 3, padding="same", input_shape=(16, 16, 4), activation="relu"),
                              L.SeparableConv2D(4, 3, padding="same"), L.DepthwiseConv2D(3, padding="same")],
                             name="inner")
    twice = L.Conv2D(4, 1, name="twice")
    inp = L.Input((16, 16, 3))
    h = twice(L.Conv2D(4, 1, name="first")(inp))
    h = twice(inner(h))
    return keras.Model(inp, L.Dense(3, activation="softmax")(L.GlobalAveragePooling2D()(h)))


@pytest.mark.parametrize("which", ["cnn", "nested"])
def test_maps_pair_with_the_converted_graph(tf, request, image, which):
    tf2onnx = pytest.importorskip("tf2onnx")
    model = request.getfixturevalue(which)
    spec = [tf.TensorSpec((None, 16, 16, 3), tf.float32, name="input")]
    proto, _ = tf2onnx.convert.from_keras(model, input_signature=spec)
    convs = [n.name for n in proto.graph.node if n.op_type == "Conv"]
    assert len(convs) == {"cnn": 3, "nested": 7}[which]
    before = model_state(model)
    for name in ("keras_gradcam", "keras_guided_gradcam"):
        assert len(call(name, model, image)) == len(convs)
    assert model_state(model)[:2] == before[:2]
    assert call("keras_visual_back_prop", model, image).shape == (16, 16)


@pytest.fixture(scope="module")
def linear(keras):
    keras.utils.set_random_seed(3)
    L = keras.layers
    inp = L.Input((4, 5, 3))
    return keras.Model(inp, L.Dense(6)(L.Flatten()(inp)))


def score_loss(tf):
    return lambda y_true, y_pred: -tf.reduce_sum(y_true * y_pred, axis=-1)  # minus the class score


def test_vanilla_gradients_of_a_linear_model(tf, keras, linear):
    x = np.random.default_rng(2).random((1, 4, 5, 3)) * 255
    weights, _ = linear.layers[-1].get_weights()
    grad = wk.keras_vanilla_backprop(model=linear, img=x, result_dir=None, out_class=4, loss=score_loss(tf))
    np.testing.assert_allclose(grad, weights[:, 4].reshape(4, 5, 3), rtol=1e-5)
    # the default loss: cross-entropy of the soft-maxed output, whose gradient is w_c - sum_k p_k w_k
    soft = keras.Model(linear.input, tf.nn.softmax(linear.output))
    x = x / 255  # a soft-max far from saturation
    p = soft(x.astype(np.float32)).numpy()[0]
    grad = wk.keras_vanilla_backprop(model=soft, img=x, result_dir=None, out_class=4, loss=None)
    np.testing.assert_allclose(grad, (weights[:, 4] - weights @ p).reshape(4, 5, 3), rtol=1e-4, atol=1e-7)
    gxi = wk.keras_gradximage(model=linear, img=x, result_dir=None, out_class=4, use_guided_grads=False,
                              loss=score_loss(tf))
    np.testing.assert_allclose(gxi, weights[:, 4].reshape(4, 5, 3) * x[0], rtol=1e-5)


def test_integrated_gradients_completeness(tf, cnn, image):
    x = image.astype(np.float32)
    log_p = lambda batch: float(np.log(cnn(batch).numpy()[0, 2]))  # noqa: E731  minus the default loss
    attr = call("keras_integrated_grad", cnn, image)
    delta = log_p(x) - log_p(np.zeros_like(x))
    assert attr.sum() == pytest.approx(delta, rel=0.02, abs=1e-4)
    # a loss reduced to its batch mean gives the same per-image attributions as a per-image one
    mean_loss = tf.keras.losses.CategoricalCrossentropy()
    np.testing.assert_allclose(call("keras_integrated_grad", cnn, image, loss=mean_loss), attr, rtol=1e-4,
                               atol=1e-6)


def test_out_class_none_explains_the_first_ranked_class(cnn, image):
    top = int(np.argmax(cnn(image.astype(np.float32)).numpy()))
    np.testing.assert_array_equal(call("keras_vanilla_backprop", cnn, image, out_class=None),
                                  call("keras_vanilla_backprop", cnn, image, out_class=top))


@pytest.fixture(scope="module")
def region_model(keras, tf):
    """Class 1 grows with the red in the top-left quarter; nothing else counts."""
    L = keras.layers
    mask = np.zeros((16, 16), np.float32)
    mask[:8, :8] = 1
    inp = L.Input((16, 16, 3))
    top_left = tf.reduce_mean(inp[..., 0] / 255.0 * mask, axis=(1, 2))
    return keras.Model(inp, tf.nn.softmax(tf.stack([tf.fill(tf.shape(top_left), 0.1), top_left], axis=1) * 20))


def test_occlusion_of_the_region_lowers_the_score_most(region_model):
    picture = np.zeros((1, 16, 16, 3), np.uint8)
    picture[:, :8, :8, 0] = 200
    seen = []

    def probabilities(outputs):
        seen.append(outputs.shape)
        return outputs

    sens = wk.keras_occlusion_sensitivity(model=region_model, img=picture, result_dir="test", out_class=1,
                                          postprocess_fn=probabilities)
    assert seen and all(len(s) == 2 for s in seen)
    assert np.unravel_index(np.argmax(sens), sens.shape) < (8, 8)
    assert sens[:8, :8].min() > 0.01 and np.abs(sens[10:, :]).max() < 1e-6 and np.abs(sens[:, 10:]).max() < 1e-6
    default = wk.keras_occlusion_sensitivity(model=region_model, img=picture, result_dir="test", out_class=1,
                                             postprocess_fn=None)
    np.testing.assert_allclose(default, sens)


def test_guided_activations_come_back_after_an_error(cnn, image):
    before = model_state(cnn)

    def broken(y_true, y_pred):
        raise RuntimeError("broken loss")

    with pytest.raises(RuntimeError, match="broken loss"):
        call("keras_guided_backprop", cnn, image, loss=broken)
    after = model_state(cnn)
    assert after[0] == before[0] and after[1] == before[1]


@pytest.mark.parametrize("which", ["cnn", "nested", "branched"])
def test_maps_for_the_model_objects_layer_list(tf, request, image, which, recording_socket):
    """The board's road: convert, read the layer list from the graph, attach the maps by name (a
    layer run twice and a separable convolution's two nodes included)."""
    model = request.getfixturevalue(which)
    wmodel, layer_list = converted_layer_list(tf, model, recording_socket)
    assert len(layer_list) == {"cnn": 3, "nested": 7, "branched": 2}[which]
    for name, key in (("keras_gradcam", "gradcam"), ("keras_guided_gradcam", "guided_gradcam")):
        maps = call(name, model, image)
        assert sorted(maps) == sorted(layer_list)
        wmodel.xai_previews(maps, key)
    wmodel.inputs(image).update()


@pytest.mark.parametrize("relu", ["activation", "layer", "Activation"])
def test_guided_backprop_passes_only_positive_evidence(tf, keras, relu):
    """Through guided ReLU, negative upstream gradients stop: a single negative path gives zero."""
    L = keras.layers
    inp = L.Input((2, 2, 1))
    dense = dict(kernel_initializer="ones", bias_initializer="ones")
    if relu == "activation":
        h = L.Dense(1, activation="relu", **dense)(inp)
    else:
        h = L.Dense(1, **dense)(inp)
        h = L.ReLU()(h) if relu == "layer" else L.Activation("relu")(h)
    out = L.Dense(2, kernel_initializer=keras.initializers.Constant(np.tile([[-1.0, 1.0]], (4, 1))))(L.Flatten()(h))
    model = keras.Model(inp, out)
    x = np.ones((1, 2, 2, 1), np.float32)
    against = wk.keras_guided_backprop(model=model, img=x, result_dir=None, out_class=0, loss=score_loss(tf))
    towards = wk.keras_guided_backprop(model=model, img=x, result_dir=None, out_class=1, loss=score_loss(tf))
    assert np.all(against == 0) and np.all(towards > 0)
    plain = wk.keras_vanilla_backprop(model=model, img=x, result_dir=None, out_class=0, loss=score_loss(tf))
    assert np.all(plain < 0)


@pytest.fixture
def imgtools_stand_in(monkeypatch):
    module = types.ModuleType("welkor.explain.keras.keras_imgtools")
    module.load_image = lambda file_path, size=None: ("loaded", file_path, size)
    monkeypatch.setitem(sys.modules, module.__name__, module)


def test_load_image_binds_the_image_tools(imgtools_stand_in):
    assert wk.load_image("a.png", size=(224, 224)) == ("loaded", "a.png", (224, 224))
    assert wk.load_image("b.png") == ("loaded", "b.png", None)


def test_load_image_of_the_image_tools(tmp_path):
    from PIL import Image

    from welkor.explain.keras import keras_imgtools

    path = str(tmp_path / "grey.png")
    Image.fromarray(np.arange(30 * 40, dtype=np.uint32).reshape(30, 40).astype(np.uint8), mode="L").save(path)
    loaded = wk.load_image(path, size=(16, 8))
    assert loaded.shape == (8, 16, 3) and loaded.dtype == np.uint8
    np.testing.assert_array_equal(loaded, keras_imgtools.load_image(path, (16, 8)))
    assert wk.load_image(path).shape == (30, 40, 3)


@pytest.fixture
def lime_stand_in(monkeypatch):
    calls = []

    class Lime:
        def lime_picture(self, img_path, model, result_dir, visualize=False):
            calls.append(dict(img_path=img_path, model=model, result_dir=result_dir, visualize=visualize))
            if visualize:
                open(result_dir + "/Lime_Picture.png", "wb").close()  # fails when the directory is missing
            return "temp", "mask"

    module = types.ModuleType("welkor.explain.keras.algorithms.tf_lime")
    module.Lime = Lime
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return calls


def test_tf_lime_makes_the_result_directory(lime_stand_in, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    temp, mask = wk.tf_lime(model="m", img_path="batch", result_dir="test", visualize=True)
    assert (temp, mask) == ("temp", "mask")
    assert (tmp_path / "test" / "Lime_Picture.png").exists()
    assert lime_stand_in == [dict(img_path="batch", model="m", result_dir="test", visualize=True)]
    wk.tf_lime(model="m", img_path="batch", result_dir="quiet", visualize=False)
    assert not (tmp_path / "quiet").exists()  # nothing saved, nothing made


class FastClassifier:
    """predict stand-in: class 1 grows with the red of the top-left quarter (no Keras progress bar)."""

    def predict(self, batch):
        red = np.asarray(batch)[:, :8, :8, 0].mean(axis=(1, 2))
        scores = np.stack([1 - red, red, np.full_like(red, 0.1)], axis=1)
        return scores / scores.sum(axis=1, keepdims=True)


def real_lime():
    return pytest.importorskip("welkor.explain.keras.algorithms.tf_lime", reason="the LIME module is not here yet")


def test_lime_through_the_package(tmp_path, monkeypatch):
    real_lime()
    monkeypatch.chdir(tmp_path)
    np.random.seed(0)
    picture = np.zeros((1, 16, 16, 3), np.uint8)
    picture[:, :8, :8, 0] = 255
    temp, mask = wk.tf_lime(model=FastClassifier(), img_path=picture, result_dir="test", visualize=True)
    assert temp.shape == (16, 16, 3) and mask.shape == (16, 16)
    assert 0 <= temp.min() and temp.max() <= 1
    assert (tmp_path / "test" / "Lime_Picture.png").exists()


class VerboseClassifier(FastClassifier):
    """predict with Keras' `verbose` argument, recording what each call was given."""

    def __init__(self):
        self.verbose = []

    def predict(self, batch, verbose="auto"):
        self.verbose.append(verbose)
        return super().predict(batch)


def test_lime_through_the_package_predicts_quietly(tmp_path, monkeypatch):
    real_lime()
    monkeypatch.chdir(tmp_path)
    np.random.seed(0)
    picture = np.zeros((1, 16, 16, 3), np.uint8)
    picture[:, :8, :8, 0] = 255
    model = VerboseClassifier()
    temp, _ = wk.tf_lime(model=model, img_path=picture, result_dir="test", visualize=False)
    assert len(model.verbose) == 100 and set(model.verbose) == {0}  # 1000 samples in batches of 10
    np.random.seed(0)
    plain = wk.tf_lime(model=FastClassifier(), img_path=picture, result_dir="test", visualize=False)[0]
    np.testing.assert_array_equal(temp, plain)  # the same explanation


@pytest.mark.slow
def test_lime_real_keras_model(cnn, image, tmp_path, monkeypatch, capsys):
    real_lime()
    monkeypatch.chdir(tmp_path)
    np.random.seed(0)
    temp, mask = wk.tf_lime(model=cnn, img_path=image, result_dir="test", visualize=True)
    assert temp.shape == (16, 16, 3) and mask.shape == (16, 16)
    assert (tmp_path / "test" / "Lime_Picture.png").exists()
    assert capsys.readouterr().out == ""  # no progress bar from the hundred predict calls


# Maps against plain tape computations written here, and how many images each pass of the model takes.

def minus_loss(tf, keras, y, target):
    """What the gradients climb: minus the categorical cross-entropy of the target, summed over the batch."""
    return -tf.reduce_sum(keras.losses.categorical_crossentropy(tf.one_hot([target] * y.shape[0], y.shape[-1]), y))


def tape_gradients(tf, keras, model, xs, target):
    xs = tf.convert_to_tensor(xs)
    with tf.GradientTape() as tape:
        tape.watch(xs)
        value = minus_loss(tf, keras, model(xs, training=False), target)
    return tape.gradient(value, xs).numpy()


def tape_integrated_gradients(tf, keras, model, image, target, steps=100):
    x = image.astype(np.float32)
    alphas = ((np.arange(steps, dtype=np.float32) + 0.5) / steps).reshape(-1, 1, 1, 1)
    return tape_gradients(tf, keras, model, alphas * x, target).mean(axis=0) * x[0]


def tape_smoothgrad(tf, keras, model, image, target, samples=25):
    x = image.astype(np.float32)
    noise = np.random.default_rng(0).normal(scale=0.15 * float(x.max() - x.min()), size=(samples,) + x.shape[1:])
    return np.abs(tape_gradients(tf, keras, model, x + noise.astype(np.float32), target).mean(axis=0)).sum(axis=2)


def sample_bytes(model):
    """One image's activations: the output of every layer call of the model, float32."""
    return sum(4 * int(np.prod(layer.get_output_shape_at(i)[1:]))
               for layer in model.layers for i in range(len(layer.inbound_nodes)))


def batch_counter(keras, tf, sizes):
    """A layer class that passes its input on and notes in `sizes` the size of each batch it runs on
    eagerly."""
    class Count(keras.layers.Layer):
        def call(self, x):
            if tf.executing_eagerly():
                sizes.append(int(x.shape[0]))
            return x

    return Count


@pytest.fixture
def counted(keras, tf):
    """A tiny CNN whose first layer notes the size of each batch it runs on (eagerly)."""
    sizes = []
    Count = batch_counter(keras, tf, sizes)
    L = keras.layers
    keras.utils.set_random_seed(5)
    inp = L.Input((16, 16, 3))
    h = L.Conv2D(6, 3, padding="same", activation="relu")(Count()(inp))
    h = L.Conv2D(8, 3, padding="same", activation="relu")(L.MaxPool2D()(h))
    model = keras.Model(inp, L.Dense(5, activation="softmax")(L.GlobalAveragePooling2D()(h) * 0.1))
    return model, sizes


@pytest.mark.parametrize("samples_per_budget, ig_passes, sg_passes", [
    (None, [100], [25]),  # the default budget holds every copy of a tiny model's image
    (20, [20] * 5, [12, 13]),  # 20 images' activations: as few passes as that allows, of even size
    (40, [33, 33, 34], [25]),
    (1, None, [1] * 25),
])
def test_integrated_gradients_and_smoothgrad_in_passes_bounded_by_bytes(tf, keras, counted, image, monkeypatch,
                                                                        samples_per_budget, ig_passes, sg_passes):
    model, sizes = counted
    if samples_per_budget:
        monkeypatch.setattr(wk, "BATCH_BYTES", samples_per_budget * sample_bytes(model))
    if ig_passes:
        attr = call("keras_integrated_grad", model, image)
        assert sizes == ig_passes
        np.testing.assert_allclose(attr, tape_integrated_gradients(tf, keras, model, image, 2), rtol=1e-4,
                                   atol=1e-6 * np.abs(attr).max())
    sizes.clear()
    smooth = call("keras_smoothgrad", model, image)
    assert sizes == sg_passes
    np.testing.assert_allclose(smooth, tape_smoothgrad(tf, keras, model, image, 2), rtol=1e-4,
                               atol=1e-6 * np.abs(smooth).max())


@pytest.mark.parametrize("bad, error, text", [
    (0, ValueError, "BATCH_BYTES must be a positive number of bytes"),
    (-1, ValueError, "BATCH_BYTES must be a positive number of bytes"),
    (float("nan"), ValueError, "BATCH_BYTES must be a positive number of bytes"),
    ("1e9", TypeError, "BATCH_BYTES must be a number of bytes, not str"),
    (True, TypeError, "BATCH_BYTES must be a number of bytes, not bool"),
])
def test_the_batch_budget_must_be_a_positive_number(cnn, image, monkeypatch, bad, error, text):
    monkeypatch.setattr(wk, "BATCH_BYTES", bad)
    with pytest.raises(error, match=text):
        call("keras_smoothgrad", cnn, image)
    assert call("keras_vanilla_backprop", cnn, image).shape == (16, 16, 3)  # one image: no budget read


@pytest.fixture
def unshaped(keras, tf):
    """CNNs for which Keras records no layer shapes: "subclassed"; "any size" (a graph model on inputs of
    any height and width); "untraceable" (subclassed, branching on a tensor's numpy value, so it runs
    eagerly but cannot be traced)."""
    def make(kind):
        sizes = []
        Count = batch_counter(keras, tf, sizes)
        L = keras.layers

        class Net(keras.Model):
            def __init__(self):
                super().__init__()
                self.count = Count()
                self.conv = L.Conv2D(6, 3, padding="same", activation="relu")
                self.pool = L.GlobalAveragePooling2D()
                self.head = L.Dense(5, activation="softmax")

            def call(self, x, training=None):
                h = self.conv(self.count(x))
                if kind == "untraceable" and x.numpy().max() < 0:
                    h = -h
                return self.head(self.pool(h) * 0.1)

        keras.utils.set_random_seed(6)
        if kind == "any size":
            inp = L.Input((None, None, 3))
            h = L.Conv2D(6, 3, padding="same", activation="relu")(Count()(inp))
            model = keras.Model(inp, L.Dense(5, activation="softmax")(L.GlobalAveragePooling2D()(h) * 0.1))
        else:
            model = Net()
        model(np.zeros((1, 16, 16, 3), np.float32))
        sizes.clear()
        return model, sizes
    return make


@pytest.mark.parametrize("kind, samples_per_budget, passes", [
    ("subclassed", None, [25]),
    ("subclassed", 10, None),  # traced: more than the layer outputs count, so fewer than 10 images a pass
    ("any size", None, [25]),
    ("any size", 10, None),
    ("untraceable", None, [1] * 25),  # no trace: an image at a time
])
def test_smoothgrad_of_models_without_recorded_shapes(tf, keras, unshaped, image, monkeypatch, kind,
                                                      samples_per_budget, passes):
    model, sizes = unshaped(kind)
    if samples_per_budget:
        monkeypatch.setattr(wk, "BATCH_BYTES", samples_per_budget * 4 * 16 * 16 * 6)  # the convolution's output
    smooth = call("keras_smoothgrad", model, image)
    if passes:
        assert sizes == passes
    else:
        assert sum(sizes) == 25 and 1 < max(sizes) < 10 and max(sizes) - min(sizes) == 1
    np.testing.assert_allclose(smooth, tape_smoothgrad(tf, keras, model, image, 2), rtol=1e-4,
                               atol=1e-6 * np.abs(smooth).max())


def jet(m):
    return np.stack([np.clip(1.5 - np.abs(m * 4.0 - c), 0.0, 1.0) for c in (3.0, 2.0, 1.0)], axis=-1)


def stretched(m):
    lo, hi = m.min(), m.max()
    return (m - lo) / np.float32(hi - lo) if hi > lo else np.zeros_like(m)


@pytest.fixture(scope="module")
def sizes_mixed(keras):
    """Convolutions whose outputs are 16 x 16, 8 x 8, 16 x 16 and 8 x 8 in the order they run."""
    L = keras.layers
    keras.utils.set_random_seed(7)
    inp = L.Input((16, 16, 3))
    h = L.Conv2D(4, 3, padding="same", activation="relu", name="a16")(inp)
    h = L.Conv2D(6, 3, strides=2, padding="same", activation="relu", name="b8")(h)
    h = L.Conv2D(4, 3, padding="same", activation="relu", name="c16")(L.UpSampling2D()(h))
    h = L.DepthwiseConv2D(3, strides=2, padding="same", activation="relu", name="d8")(h)
    return keras.Model(inp, L.Dense(4, activation="softmax")(L.GlobalAveragePooling2D()(h)))


def test_gradcam_maps_match_one_tape_over_a_model_of_every_convolution(tf, keras, sizes_mixed, image):
    model = sizes_mixed
    convs = [layer for layer in model.layers if "Conv" in type(layer).__name__]
    multi = keras.Model(model.inputs, [layer.output for layer in convs] + [model.output])
    x = tf.convert_to_tensor(image.astype(np.float32))
    with tf.GradientTape() as tape:
        *features, y = multi(x, training=False)
        value = minus_loss(tf, keras, y, 1)
    grads = tape.gradient(value, features)
    cams = {}
    for layer, f, g in zip(convs, features, grads):
        cam = tf.nn.relu(tf.reduce_sum(tf.reduce_mean(g, axis=(1, 2), keepdims=True) * f, axis=-1))
        cams[f"{layer.name}/BiasAdd"] = stretched(tf.image.resize(cam[..., None], (16, 16))[0, ..., 0].numpy())
    maps = call("keras_gradcam", model, image, out_class=1)
    assert list(maps) == ["a16/BiasAdd", "b8/BiasAdd", "c16/BiasAdd", "d8/BiasAdd"] == list(cams)
    for name, cam in cams.items():
        assert maps[name].dtype == np.float32 and maps[name].flags.owndata
        np.testing.assert_allclose(maps[name], jet(cam), atol=1e-6)
    guided = wk.keras_guided_backprop(model=model, img=image, result_dir=None, out_class=1, loss=None)
    guided_maps = call("keras_guided_gradcam", model, image, out_class=1)
    assert list(guided_maps) == list(cams)
    for name, cam in cams.items():
        np.testing.assert_allclose(guided_maps[name], stretched(np.abs(guided * cam[..., None]).sum(axis=2)),
                                   atol=1e-6)


# A head that ends in logits (Dense(n), trained with from_logits=True) and the same network with a
# soft-max head give the same maps: the default loss soft-maxes outputs that are no probabilities.

@pytest.fixture(scope="module")
def heads(keras):
    L = keras.layers
    keras.utils.set_random_seed(5)
    inp = L.Input((8, 8, 3))
    h = L.Conv2D(4, 3, activation="relu", name="conv")(L.Rescaling(1 / 255)(inp))
    logits = L.Dense(5)(L.Flatten()(h))
    return keras.Model(inp, logits), keras.Model(inp, L.Softmax()(logits))


@pytest.fixture
def small():
    return (np.random.default_rng(4).random((1, 8, 8, 3)) * 255).astype(np.uint8)


@pytest.mark.parametrize("name", [n for n in ALGORITHMS if n != "keras_visual_back_prop"])
def test_logits_and_softmax_heads_give_the_same_maps(heads, small, name):
    logits, soft = heads
    a, b = call(name, logits, small), call(name, soft, small)
    if isinstance(a, dict):
        assert list(a) == list(b) == ["conv/BiasAdd"]
        a, b = a["conv/BiasAdd"], b["conv/BiasAdd"]
    assert np.abs(a).max() > 0
    np.testing.assert_allclose(a, b, rtol=1e-3, atol=1e-5 * np.abs(b).max())


def test_logits_head_gradients_are_those_of_the_log_probability(tf, heads, small):
    logits = heads[0]
    x = tf.convert_to_tensor(small.astype(np.float32))
    with tf.GradientTape() as tape:
        tape.watch(x)
        value = tf.nn.log_softmax(logits(x))[0, 2]
    expected = tape.gradient(value, x).numpy()[0]
    grad = call("keras_vanilla_backprop", logits, small)
    assert np.abs(expected).max() > 0
    np.testing.assert_allclose(grad, expected, rtol=1e-4, atol=1e-6 * np.abs(expected).max())
    # integrated gradients add up to the rise of log p from the black image
    log_p = lambda batch: float(tf.nn.log_softmax(logits(batch))[0, 2])  # noqa: E731
    attr = call("keras_integrated_grad", logits, small)
    rise = log_p(small.astype(np.float32)) - log_p(np.zeros((1, 8, 8, 3), np.float32))
    assert attr.sum() == pytest.approx(rise, rel=0.02, abs=1e-4)
    # a custom loss gets the outputs as they are: here minus the logit itself
    raw = call("keras_vanilla_backprop", logits, small, loss=score_loss(tf))
    with tf.GradientTape() as tape:
        tape.watch(x)
        value = logits(x)[0, 2]
    np.testing.assert_allclose(raw, tape.gradient(value, x).numpy()[0], rtol=1e-5)


CLASS_READERS = [n for n in ALGORITHMS if "out_class" in ALGORITHMS[n]]


@pytest.mark.parametrize("out_class", [5, 12, -1, np.int64(-1)])
@pytest.mark.parametrize("name", CLASS_READERS)
def test_a_class_the_model_has_not_is_refused(heads, small, name, out_class):
    model = heads[0]
    before = model_state(model)
    with pytest.raises(ValueError, match=rf"^out_class must be one of the model's classes, 0 \.\. 4 \(it has 5 "
                                         rf"classes\), not {int(out_class)}$"):
        call(name, model, small, out_class=out_class)
    after = model_state(model)
    assert after[:2] == before[:2]  # activations and convolution calls are back
    call(name, model, small, out_class=np.int64(4))  # the last class is one


def test_a_class_that_is_no_integer_is_refused(heads, small):
    with pytest.raises(TypeError, match=r"out_class must be a class index \(an integer\), not float"):
        call("keras_integrated_grad", heads[0], small, out_class=2.0)
