"""ExplainBoard's torch and Keras runs and their algorithm sets, against a recording context and
stand-in explain packages (a tiny real torch CNN; a Keras model stand-in with a fast predict)."""
import os

import numpy as np
import pytest

from helpers.board_fakes import ExplainStandIns, RecordingContext, onnx_graph
from welkor.explainboard import ExplainBoard

CONVS = [("Conv", "/features/0/Conv"), ("Relu", "/features/1/Relu"), ("Conv", "/features/2/Conv")]


@pytest.fixture
def ctx():
    return RecordingContext()


@pytest.fixture
def explain(monkeypatch):
    return ExplainStandIns(size=8, layers=2).install(monkeypatch)


def messages(ctx):
    return [c[2][0] for c in ctx.calls("text:Loading...", "text")]


# ---------------------------------------------------------------------------------------------
# torch

@pytest.fixture
def cnn(torch):
    torch.manual_seed(0)
    nn = torch.nn
    return nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU(inplace=True), nn.Conv2d(4, 4, 3, padding=1),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(4, 10))


@pytest.fixture
def tboard(ctx, cnn, explain):
    b = ExplainBoard(cnn, ctx)
    ctx.wmodel.onnx_bytes = onnx_graph(*CONVS)
    ctx.log.clear()
    return b


def picture(h=8, w=8):
    return (np.arange(3 * h * w) % 256).astype(np.uint8).reshape(3, h, w)


def test_torch_run_default_set(tboard, ctx, explain, cnn, torch, capsys):
    img = picture()
    tboard.explain_torch(img, label_class=3)
    assert messages(ctx) == ["Executing Torch model...", "Computing XAI algorithms...", "XAI done!"]
    assert explain.names() == ["preprocess_image", "lime_picture", "vanilla_backprop", "vanilla_backprop",
                               "guided_backprop", "gradcam", "guided_gradcam", "integrated_gradients"]
    assert capsys.readouterr().out.splitlines() == [
        "building LIME...", "building vanilla backprop..", "building grad x..", "building guided backprop..",
        "building gradcam..", "building guided gradcam..", "building integrated gradients..", "done"]
    prep = explain.calls[0]
    assert prep[1][1:] == (None, None) and prep[2] == {"resize_im": False}
    assert prep[1][0].mode == "RGB" and np.array_equal(np.asarray(prep[1][0]), img.transpose(1, 2, 0))
    outputs = cnn(explain.torch.preprocess_image(prep[1][0], None, None))
    target = int(outputs.argmax())
    lime = explain.call("lime_picture")
    assert lime[1][0] is cnn and lime[1][1] is prep[1][0] and lime[1][2] == target and lime[2] == {"min_weight": 0.0}
    vbp, gxi = [c for c in explain.calls if c[0] == "vanilla_backprop"]
    assert vbp[1][2:] == (target, str(target)) and vbp[2] == {"grad_times_image": False}
    assert gxi[2] == {"grad_times_image": True}
    assert explain.call("guided_backprop")[2] == {"map_type": "default", "smooth_grad": False}
    gcam = explain.call("gradcam")
    assert gcam[1][1:3] == (target, str(target)) and gcam[1][4] is prep[1][0]
    assert gcam[2] == {"layer_list": ["/features/0/Conv", "/features/2/Conv"], "map_type": "heatmap"}
    assert explain.call("guided_gradcam")[2]["map_type"] == "grayscale"
    assert explain.call("integrated_gradients")[2] == {"steps": 100}

    # input picture, label, model object
    scale = ctx.calls("image0", "scale")[0][2]
    assert scale == (60 / 8,) * 3
    shown = ctx.calls("image0", "update")[0][3]["data"]
    np.testing.assert_allclose(shown, img.transpose(1, 2, 0) / 255)
    assert ctx.calls("text:Label: ", "text")[0][2] == ("Label: Class 3",)
    model_calls = [(c[1], c[2], c[3]) for c in ctx.calls("model")]
    assert [m[0] for m in model_calls] == ["torch", "position", "update", "xai_previews", "update",
                                           "xai_previews", "update"]
    assert model_calls[0][1][0] is cnn and model_calls[0][2] == {"opset_version": 12, "name": None}
    assert model_calls[1][1] == (0, 4, 0)
    assert [m[1][1] for m in model_calls if m[0] == "xai_previews"] == ["gradcam", "guided_gradcam"]

    # blocks, in table order, laid out; then the top predictions
    assert list(tboard.images) == [tboard.lime_txt, tboard.vbp_txt, tboard.gxi_txt, tboard.gbp_txt, tboard.ig_txt]
    assert [c[2][0] for c in ctx.calls("ctx", "text")] == ["LIME", "Vanilla Backprop", "Grad X Image",
                                                            "Guided Backprop", "Integrated Gradients"]
    assert ctx.calls("image1", "scale")[0][2] == (60 / 8 * 0.4,) * 3
    sends = ctx.sends()
    first_row = sends.index("text:", sends.index("text:Integrated Gradients"))
    assert sends[first_row:first_row + 10] == ["text:"] * 10 and sends[-1] == "text:Loading..."
    assert tboard.layer_list == ["/features/0/Conv", "/features/2/Conv"]


def test_torch_second_run_reuses_grid(tboard, ctx, explain):
    tboard.explain_torch(picture(), algorithms=["lime", "ig"])
    ctx.log.clear()
    tboard.explain_torch(picture(), algorithms=["vbp", "lime"])
    assert list(tboard.images.values()) == [tboard.lime, tboard.ig, tboard.vbp]
    assert [c[0] for c in ctx.calls(method="data")] == ["image1"]  # lime refreshed, not rebuilt
    positions = [(c[0], c[2]) for c in ctx.calls(method="position") if c[0].startswith(("image", "text:"))]
    assert positions == [("image3", (8, -6, 0)),
                         ("text:LIME", (-2.8, 5.8 - 3.5, 0)), ("image1", (-3.0, 2.7 - 3.5, 0)),
                         ("text:Integrated Gradients", (4.0, 5.8 - 3.5, 0)), ("image2", (4.0, 2.7 - 3.5, 0)),
                         ("text:Vanilla Backprop", (-2.8, 5.8 - 7.0, 0)), ("image3", (-3.0, 2.7 - 7.0, 0))]
    assert [c[1] for c in ctx.calls("model")][:3] == ["torch", "position", "update"]


@pytest.mark.parametrize("kind", ["path", "tensor", "pil_gray", "float_tensor", "read_only_flipped"])
def test_torch_inputs(tboard, ctx, explain, torch, tmp_path, kind):
    from PIL import Image

    img = picture(6, 10)
    if kind == "path":
        data = str(tmp_path / "x.png")
        Image.fromarray(img.transpose(1, 2, 0)).convert("RGBA").save(data)
    elif kind == "tensor":
        data = torch.from_numpy(img)
    elif kind == "pil_gray":
        data = Image.fromarray(img[0])
    elif kind == "float_tensor":
        data = torch.from_numpy(img).float() / 255
    else:
        data = img[:, ::-1].copy()[:, ::-1]  # equal to img, negative strides
        assert data.strides[1] < 0
        data.flags.writeable = False
    if kind == "float_tensor":  # 0..1, cast without scaling: said so
        with pytest.warns(UserWarning, match=r"img_data holds floats from 0\.0 to 0\.70.*nearly black"):
            tboard.explain_torch(data, algorithms=[])
    else:
        tboard.explain_torch(data, algorithms=[])
    original = explain.calls[0][1][0]
    assert original.mode == ("L" if kind == "pil_gray" else "RGB")
    assert ctx.calls("image0", "scale")[0][2] == (60 / 10,) * 3
    if kind == "float_tensor":
        assert np.asarray(original).max() == 0  # cast without scaling: nearly black
    elif kind != "pil_gray":
        np.testing.assert_array_equal(np.asarray(original), img.transpose(1, 2, 0))
    assert messages(ctx)[-1] == "XAI done!"


def test_torch_bad_input_stops_before_sending(tboard, ctx, explain):
    with pytest.raises(TypeError, match="img_data.*list"):
        tboard.explain_torch([[1, 2]])
    assert messages(ctx) == ["Executing Torch model..."] and ctx.sends() == ["text:Loading..."]
    assert explain.calls == []


@pytest.mark.parametrize("data, error, match", [
    (np.zeros((1, 8, 8), np.uint8), ValueError, r"img_data must be one RGB picture, 3 x H x W .* shape \(1, 8, 8\)"),
    (np.zeros((8, 8), np.uint8), ValueError, r"3 x H x W .* shape \(8, 8\)"),
    (np.zeros((1, 3, 8, 8), np.uint8), ValueError, r"shape \(1, 3, 8, 8\)"),
    (np.zeros((8, 8, 3), np.uint8), ValueError, r"channels first.*shape \(8, 8, 3\)"),
    (np.zeros((3, 0, 8), np.uint8), ValueError, r"img_data is an empty picture"),
    (np.full((3, 8, 8), 300), ValueError, r"img_data must hold values from 0 to 255, not from 300 to 300"),
    (np.full((3, 8, 8), -0.5), ValueError, r"from 0 to 255, not from -0\.5 to -0\.5"),
    (np.full((3, 8, 8), np.nan), ValueError, r"from 0 to 255, not from nan to nan"),
    (np.ones((3, 8, 8), bool), TypeError, r"img_data must hold numbers from 0 to 255, not elements of dtype bool"),
    ("picture\0.png", ValueError, r"embedded null byte in img_data: 'picture\\x00\.png'"),
])
def test_torch_pictures_checked_before_anything_is_sent(tboard, ctx, explain, data, error, match):
    with pytest.raises(error, match=match):
        tboard.explain_torch(data)
    assert messages(ctx) == ["Executing Torch model..."] and ctx.sends() == ["text:Loading..."]
    assert explain.calls == []


def test_torch_float_pictures_in_0_255_are_taken_as_they_are(tboard, ctx, explain, torch, recwarn):
    img = picture()
    tboard.explain_torch(torch.from_numpy(img).float() + 0.25, algorithms=[])  # fractions dropped
    np.testing.assert_array_equal(np.asarray(explain.calls[0][1][0]), img.transpose(1, 2, 0))
    assert not recwarn.list


def test_torch_model_without_parameters(ctx, explain, torch):
    b = ExplainBoard(torch.nn.Flatten(), ctx)
    with pytest.raises(ValueError, match="parameters"):
        b.explain_torch(picture())
    assert messages(ctx)[-1] == "Executing Torch model..."


def test_torch_class_dict_without_target(tboard, ctx, explain):
    with pytest.raises(KeyError):
        tboard.explain_torch(picture(), class_dict={}, label_class=1)
    assert ctx.calls("model", "update") and not explain.names()[1:]
    assert messages(ctx)[-1] == "Executing Torch model..."


def test_torch_explicit_target_and_names(tboard, ctx, explain):
    tboard.explain_torch(picture(), target_class=2, label_class=2, class_dict=["c%d" % i for i in range(10)],
                         algorithms=["vbp", "img_gen"])
    assert explain.call("vanilla_backprop")[1][2:] == (2, "c2")
    assert explain.call("image_generation")[1][1:] == (2, True)
    assert ctx.calls("text:Label: ", "text")[0][2] == ("Label: c2",)


def test_torch_missing_package_fails_before_notification(tboard, ctx, monkeypatch):
    import sys
    import types

    monkeypatch.setitem(sys.modules, "welkor.explain.torch", types.ModuleType("welkor.explain.torch"))
    with pytest.raises(ImportError, match="preprocess_image"):
        tboard.explain_torch(picture())
    assert ctx.log == []


@pytest.mark.parametrize("algorithms, expected", [
    ([], []),
    (["ig", "img_gen"], ["image_generation", "integrated_gradients"]),
    (["gxi", "vbp", "vbp"], ["vanilla_backprop", "vanilla_backprop"]),
    (["VBP", "visbp", "sg", "os", "gb"], []),
])
def test_torch_algorithm_selection(tboard, ctx, explain, torch, capsys, algorithms, expected):
    prep = torch.zeros(1, 3, 224, 224)
    tboard._compute_xai_torch(prep, algorithms)
    assert explain.names() == expected
    if expected == ["vanilla_backprop"] * 2:
        assert [c[2]["grad_times_image"] for c in explain.calls] == [False, True]
        assert [c[2][0] for c in ctx.calls("ctx", "text")] == ["Vanilla Backprop", "Grad X Image"]
    if expected and expected[0] == "image_generation":
        assert capsys.readouterr().out == "building integrated gradients..\n"
        assert ctx.calls("image1", "scale")[0][2] == (60 / 224 * 0.4,) * 3
    if not expected:
        assert ctx.log == [] and capsys.readouterr().out == ""


def test_torch_inverted_representation_and_empty_layers(tboard, explain, torch):
    prep = torch.zeros(1, 3, 8, 8)
    tboard._compute_xai_torch(prep, ["inv_rep", "gcam"], mean=None, std=[0.5, 0.25])
    inv = explain.call("inverted_representation")
    assert inv[1][2:] == (None, [2.0, 4.0]) and inv[2] == {"image_size": (224, 224), "layer_list": None}
    assert explain.call("gradcam")[2]["layer_list"] is None
    explain.calls.clear()
    tboard._compute_xai_torch(prep, ["inv_rep"], mean=[0.5, 0.25], std=None)
    assert explain.call("inverted_representation")[1][2:] == ([-0.5, -0.25], None)
    with pytest.raises(ZeroDivisionError):
        tboard._compute_xai_torch(prep, ["inv_rep"], std=[0])
    with pytest.raises(TypeError):
        tboard._compute_xai_torch(prep, None)


def test_torch_set_missing_function(tboard, explain, torch):
    del explain.torch.integrated_gradients
    with pytest.raises(ImportError, match="integrated_gradients"):
        tboard._compute_xai_torch(torch.zeros(1, 3, 8, 8), [])


# ---------------------------------------------------------------------------------------------
# Keras

class FastModel:
    """A Keras model stand-in: predict returns fixed scores without the progress bar."""

    def __init__(self, outputs):
        self.outputs = outputs
        self.seen = []

    def predict(self, x):
        self.seen.append(x)
        return self.outputs


KERAS_CONVS = [("Conv", "c1/BiasAdd"), ("Conv", "c2/Conv2D"), ("Add", "d/BiasAdd"), ("Conv", "c3/BiasAdd")]


@pytest.fixture
def kboard(ctx, explain, tf):
    b = ExplainBoard(FastModel(np.array([[0.1, 0.7, 0.2, 0.0, 0.0]], dtype=np.float32)), ctx)
    ctx.wmodel.onnx_bytes = onnx_graph(*KERAS_CONVS)
    ctx.log.clear()
    return b


def test_keras_run_default_set(kboard, ctx, explain, tf, capsys, monkeypatch):
    monkeypatch.delenv("TF_KERAS", raising=False)
    x = np.linspace(0, 1, 8 * 8 * 3).reshape(8, 8, 3)
    kboard.explain_keras(x, label_class=7, class_dict={1: "one"})
    assert os.environ["TF_KERAS"] == "1"
    assert messages(ctx) == ["Executing Keras model...", "Computing XAI algorithms...", "XAI done!"]
    assert capsys.readouterr().out.splitlines() == [
        "Building vanilla backprop..", "Building integrated gradients..", "Building smoothed gradients..",
        "Building grad x image..", "Building occlusion sensitivity..", "Building LIME..",
        "Building guided backprop..", "Building gradcam..", "Building guided gradcam.."]
    prep = kboard.model.seen[0]
    assert prep.shape == (1, 8, 8, 3)
    np.testing.assert_array_equal(prep, x[None] * 255)
    shown = ctx.calls("image0", "update")[0][3]["data"]
    np.testing.assert_array_equal(shown, (x * 255).astype(np.uint) / 255)  # scaled once, cut to whole numbers
    assert ctx.calls("image0", "scale")[0][2] == (60 / 8,) * 3
    assert ctx.calls("text:Label: ", "text")[0][2] == ("Label: Class 7",)

    model_calls = ctx.calls("model")
    assert [c[1] for c in model_calls] == ["visualize_inputs", "keras", "inputs", "update", "xai_previews", "update",
                                           "xai_previews", "update"]
    assert model_calls[0][2] == (False,)
    spec = model_calls[1][2][1]
    assert model_calls[1][2][0] is kboard.model and model_calls[1][3] == {"output_path": None}
    assert len(spec) == 1 and spec[0].shape.as_list() == [None, 8, 8, 3] and spec[0].dtype == tf.float32
    assert spec[0].name == "input" and model_calls[2][2][0] is prep
    assert kboard.layer_list == ["c1/BiasAdd", "c3/BiasAdd"]
    previews = [c[2] for c in model_calls if c[1] == "xai_previews"]
    assert [p[1] for p in previews] == ["gradcam", "guided_gradcam"]
    assert list(previews[0][0]) == ["c1/BiasAdd", "c3/BiasAdd"]

    assert explain.names() == ["load_image"][:0] + [
        "keras_vanilla_backprop", "keras_integrated_grad", "keras_smoothgrad", "keras_gradximage",
        "keras_occlusion_sensitivity", "tf_lime", "keras_guided_backprop", "keras_gradcam", "keras_guided_gradcam"]
    for name, args, kwargs in explain.calls:
        assert args == () and kwargs["model"] is kboard.model and kwargs["result_dir"] == "test"
    common = ["model", "img", "result_dir", "out_class", "loss"]
    kw = {c[0]: c[2] for c in explain.calls}
    assert list(kw["keras_vanilla_backprop"]) == common and kw["keras_vanilla_backprop"]["img"] is prep
    assert kw["keras_vanilla_backprop"]["out_class"] == 1 and kw["keras_vanilla_backprop"]["loss"] is None
    assert list(kw["keras_gradximage"]) == common[:4] + ["use_guided_grads", "loss"]
    assert kw["keras_gradximage"]["use_guided_grads"] is False
    assert list(kw["keras_occlusion_sensitivity"]) == common[:4] + ["postprocess_fn"]
    assert list(kw["tf_lime"]) == ["model", "img_path", "result_dir", "visualize"] and kw["tf_lime"]["visualize"]
    assert kw["tf_lime"]["img_path"].dtype == np.uint8

    captions = [c[2][0] for c in ctx.calls("ctx", "text")]
    assert captions == ["Vanilla Backprop", "Integrated Gradients", "SmoothGrad", "Grad x Image",
                        "Occlusion Sensitivity", "LIME", "Guided Backprop"]
    assert ctx.calls("image1", "scale")[0][2] == (60 / 8 * 0.45,) * 3
    vbp_image = ctx.calls("ctx", "image")[0][2][0]
    assert vbp_image.min() == 0 and vbp_image.max() == 1  # normalised
    lime_image = ctx.calls("ctx", "image")[5][2][0]
    assert lime_image.max() == 0.5  # shown as returned
    rows = [c[2][0] for c in ctx.calls("text:", "text")]
    assert rows[:2] == ["0.7", "one"]


def test_keras_path_input(kboard, ctx, explain, tmp_path):
    from PIL import Image

    path = tmp_path / "p.png"
    Image.fromarray(np.zeros((12, 16), dtype=np.uint8)).save(path)
    kboard.explain_keras(str(path), algorithms=[])
    assert explain.call("load_image")[1:] == ((str(path),), {"size": (224, 224)})
    assert kboard.model.seen[0].shape == (1, 224, 224, 3) and kboard.model.seen[0].dtype == np.uint8
    assert ctx.calls("image0", "update")[0][3]["data"].shape == (12, 16, 3)
    assert ctx.calls("image0", "scale")[0][2] == (60 / 224,) * 3


@pytest.mark.parametrize("data, error", [
    ([[0.1, 0.2]], "img_data.*list"),
    (object(), "img_data.*object"),
])
def test_keras_bad_input_type(kboard, ctx, data, error):
    with pytest.raises(TypeError, match=error):
        kboard.explain_keras(data)
    assert messages(ctx) == ["Executing Keras model..."] and ctx.sends() == ["text:Loading..."]


def test_keras_bad_input_rank(kboard, ctx):
    with pytest.raises(ValueError, match="one image"):
        kboard.explain_keras(np.zeros((8, 8)))
    assert ctx.sends() == ["text:Loading..."]


@pytest.mark.parametrize("dtype", [np.uint8, np.int64])
def test_keras_integer_pictures_are_taken_as_0_255(kboard, ctx, explain, dtype):
    x = np.full((1, 8, 8, 3), 130, dtype)
    x[0, 0, 0] = (0, 255, 7)
    kboard.explain_keras(x, algorithms=["vbp", "lime"])
    prep = kboard.model.seen[0]
    assert prep.dtype == np.uint8 and prep.shape == (1, 8, 8, 3)
    np.testing.assert_array_equal(prep, x)  # 130 stays 130: not scaled again
    assert explain.call("keras_vanilla_backprop")[2]["img"] is prep
    np.testing.assert_array_equal(explain.call("tf_lime")[2]["img_path"], x)
    assert ctx.calls("model", "inputs")[0][2][0] is prep
    np.testing.assert_array_equal(ctx.calls("image0", "update")[0][3]["data"], x[0] / 255)


@pytest.mark.parametrize("data, error, match", [
    (np.zeros((8, 8, 1), np.uint8), ValueError, r"img_data must hold one image, an RGB picture H x W x 3 or "
                                                r"1 x H x W x 3 \(channels last\), not an array of shape \(8, 8, 1\)"),
    (np.zeros((2, 8, 8, 3)), ValueError, r"one image.*shape \(2, 8, 8, 3\)"),
    (np.zeros((3, 8, 8)), ValueError, r"one image.*shape \(3, 8, 8\)"),
    (np.zeros((0, 8, 3)), ValueError, r"img_data is an empty picture"),
    (np.full((8, 8, 3), 300), ValueError, r"img_data holds integers from 300 to 300; integer pictures are taken as "
                                          r"0\.\.255"),
    (np.full((8, 8, 3), -1, np.int8), ValueError, r"img_data holds integers from -1 to -1"),
    (np.ones((8, 8, 3), bool), TypeError, r"img_data must hold integers \(0\.\.255\) or floats \(0\.\.1\), not "
                                          r"elements of dtype bool"),
    (np.ones((8, 8, 3), complex), TypeError, r"dtype complex128"),
    ("picture\0.png", ValueError, r"embedded null byte in img_data"),
])
def test_keras_pictures_checked_before_anything_is_sent(kboard, ctx, explain, data, error, match):
    with pytest.raises(error, match=match):
        kboard.explain_keras(data)
    assert messages(ctx) == ["Executing Keras model..."] and ctx.sends() == ["text:Loading..."]
    assert explain.calls == [] and kboard.model.seen == []


def test_keras_float_pictures_outside_0_1_are_said(kboard, ctx):
    x = np.full((8, 8, 3), 200.0)
    with pytest.warns(UserWarning, match=r"img_data holds floats from 200\.0 to 200\.0; float pictures are taken "
                                         r"as 0\.\.1 and multiplied by 255"):
        kboard.explain_keras(x, algorithms=[])
    np.testing.assert_array_equal(kboard.model.seen[0], x[None] * 255)  # the rule for floats stands


class DeclaredModel(FastModel):
    """A model that declares its input, as a Keras model does."""

    def __init__(self, input_shape):
        super().__init__(np.array([[0.1, 0.7, 0.2, 0.0, 0.0]], dtype=np.float32))
        self.input_shape = input_shape


@pytest.mark.parametrize("input_shape, data, match", [
    ((None, 8, 8, 1), np.zeros((8, 8, 3)), r"it takes pictures of shape \(None, 8, 8, 1\) and the picture is "
                                           r"\(1, 8, 8, 3\)"),
    ((None, 16, 16, 3), np.zeros((8, 8, 3)), r"\(None, 16, 16, 3\) and the picture is \(1, 8, 8, 3\)"),
    ((None, 32, 32, 3), "file", r"\(None, 32, 32, 3\) and the file is loaded as 224 x 224 x 3"),
])
def test_keras_pictures_must_fit_the_declared_input(kboard, ctx, explain, tmp_path, input_shape, data, match):
    from PIL import Image

    if isinstance(data, str):
        data = str(tmp_path / "p.png")
        Image.fromarray(np.zeros((12, 16, 3), np.uint8)).save(data)
    kboard.model = DeclaredModel(input_shape)
    with pytest.raises(ValueError, match="img_data does not fit the model: .*" + match):
        kboard.explain_keras(data)
    assert ctx.sends() == ["text:Loading..."] and kboard.model.seen == []
    kboard.model = DeclaredModel((None, None, None, 3))  # sizes left open fit any picture
    kboard.explain_keras(np.zeros((8, 8, 3)), algorithms=[])
    assert kboard.model.seen[0].shape == (1, 8, 8, 3)


def test_keras_tensor_input_and_list_outputs(kboard, ctx, explain, tf):
    kboard.model = FastModel([np.array([[0.1, 0.2]]), np.array([[0.9, 0.0]])])
    kboard.explain_keras(tf.constant(np.ones((1, 4, 4, 3), dtype=np.float32)), algorithms=["vbp"],
                         loss_fn="L", postprocess_fn="P")
    assert explain.call("keras_vanilla_backprop")[2]["out_class"] == 2  # arg-max over the list
    assert explain.call("keras_vanilla_backprop")[2]["loss"] == "L"
    assert not ctx.calls("text:", "text")  # top predictions untouched
    assert messages(ctx)[-1] == "XAI done!"


def test_keras_algorithm_set_edges(kboard, ctx, explain, capsys):
    prep = np.zeros((1, 6, 8, 3))
    kboard._compute_xai_keras(prep, ["ggcam", "vbp", "vbp", "unknown"], 0)
    assert capsys.readouterr().out == "Building vanilla backprop..\nBuilding guided gradcam..\n"
    assert explain.names() == ["keras_vanilla_backprop", "keras_guided_gradcam"]
    assert [c[1] for c in ctx.log if c[0] == "model"] == ["xai_previews", "update"]
    ctx.log.clear()
    kboard._compute_xai_keras(prep, [], 0)
    assert ctx.log == []
    kboard._compute_xai_keras(prep, ["gcam"], 0, layer_list=["only"])
    assert ctx.calls("model", "xai_previews")[0][2][0].keys() == {"only"} and kboard.layer_list == []
    ctx.log.clear()
    kboard._compute_xai_keras(prep, ["gcam"], 0)
    assert ctx.calls("model", "xai_previews")[0][2][0] == {}
    explain.keras.tf_lime = lambda **kw: (1, 2, 3)
    with pytest.raises(ValueError, match="too many values"):
        kboard._compute_xai_keras(prep, ["lime"], 0)
    with pytest.raises(IndexError):
        kboard._compute_xai_keras(np.zeros((4, 4)), [], 0)


@pytest.mark.parametrize("run, method, expected", [
    ("explain_torch", "_compute_xai_torch", ["vbp", "gxi", "ig", "lime", "gbp", "gcam", "ggcam"]),
    ("explain_keras", "_compute_xai_keras", ["vbp", "ig", "lime", "sg", "gxi", "os", "gb", "gcam", "ggcam"]),
])
def test_default_lists_reach_the_algorithm_set_in_their_order(request, ctx, explain, monkeypatch, run, method,
                                                              expected):
    board = request.getfixturevalue("tboard" if run == "explain_torch" else "kboard")
    seen = []
    monkeypatch.setattr(board, method, lambda prep, algorithms, *a, **kw: seen.append(list(algorithms)))
    data = picture() if run == "explain_torch" else np.zeros((8, 8, 3))
    getattr(board, run)(data)
    getattr(board, run)(data)
    assert seen == [expected, expected]


def test_keras_keyed_maps_pair_with_the_layer_list_by_name(kboard, ctx, explain):
    """Maps that come keyed land on their own names, whatever their order; names the layer list
    lacks are dropped, and a listed layer without a map gets none."""
    one, three, stray = (np.full((8, 8), v, dtype=np.float32) for v in (1, 3, 9))
    explain.keras.keras_gradcam = lambda **kw: {"c3/BiasAdd": three, "stray/BiasAdd": stray, "c1/BiasAdd": one}
    explain.keras.keras_guided_gradcam = lambda **kw: {"c3/BiasAdd": three}
    kboard.layer_list = ["c1/BiasAdd", "c3/BiasAdd"]
    kboard._compute_xai_keras(np.zeros((1, 8, 8, 3)), ["gcam", "ggcam"], 0)
    (gcam, key1), (ggcam, key2) = [c[2] for c in ctx.calls("model", "xai_previews")]
    assert (key1, key2) == ("gradcam", "guided_gradcam")
    assert list(gcam) == ["c1/BiasAdd", "c3/BiasAdd"] and gcam["c1/BiasAdd"] is one and gcam["c3/BiasAdd"] is three
    assert ggcam == {"c3/BiasAdd": three}


class VerboseModel(FastModel):
    """predict with Keras' `verbose` argument, recording what it was given."""

    def __init__(self, outputs):
        super().__init__(outputs)
        self.verbose = []

    def predict(self, x, verbose="auto"):
        self.verbose.append(verbose)
        return super().predict(x)


def test_keras_run_predicts_quietly(kboard, ctx, explain):
    kboard.model = VerboseModel(np.array([[0.1, 0.7, 0.2, 0.0, 0.0]], dtype=np.float32))
    kboard.explain_keras(np.zeros((8, 8, 3)), algorithms=[])
    assert kboard.model.verbose == [0] and len(kboard.model.seen) == 1


@pytest.mark.parametrize("data", [np.full((8, 8, 1), 0.5), np.full((1, 8, 8, 1), 128, np.uint8)])
def test_keras_grayscale_pictures_for_a_model_of_one_channel(kboard, ctx, explain, tf, data):
    kboard.model = DeclaredModel((None, 8, 8, 1))
    kboard.explain_keras(data, algorithms=["vbp", "os", "gcam"])
    prep = kboard.model.seen[0]
    assert prep.shape == (1, 8, 8, 1) and explain.call("keras_vanilla_backprop")[2]["img"] is prep
    spec = ctx.calls("model", "keras")[0][2][1]
    assert spec[0].shape.as_list() == [None, 8, 8, 1] and ctx.calls("model", "inputs")[0][2][0] is prep
    assert ctx.calls("image0", "update")[0][3]["data"].shape == (8, 8, 1)
    assert messages(ctx)[-1] == "XAI done!"


@pytest.mark.parametrize("algorithms", [None, ["vbp", "lime"]])
def test_keras_lime_refuses_a_picture_that_is_not_rgb(kboard, ctx, explain, algorithms):
    kboard.model = DeclaredModel((None, 8, 8, 1))
    with pytest.raises(ValueError, match=r'^algorithms selects "lime", which explains RGB pictures \(H x W x 3\) '
                                         r'only, and img_data has 1 channel: leave "lime" out'):
        kboard.explain_keras(np.zeros((8, 8, 1)), algorithms=algorithms)
    assert messages(ctx) == ["Executing Keras model..."] and ctx.sends() == ["text:Loading..."]
    assert explain.calls == [] and kboard.model.seen == []


@pytest.mark.parametrize("target", [10, 12, -1, np.int64(-1)])
@pytest.mark.parametrize("run", ["explain_torch", "explain_keras"])
def test_a_target_class_the_model_has_not_is_refused_before_anything_is_sent(request, ctx, explain, run, target):
    board = request.getfixturevalue("tboard" if run == "explain_torch" else "kboard")
    if run == "explain_keras":
        board.model = FastModel(np.full((1, 10), 0.1, np.float32))
    error = IndexError if run == "explain_torch" else ValueError  # what the run's explain package raises
    with pytest.raises(error, match=rf"^target_class must be one of the model's classes, 0 \.\. 9 \(it has 10 "
                                    rf"classes\), not {int(target)}$"):
        getattr(board, run)(picture() if run == "explain_torch" else np.zeros((8, 8, 3)), target_class=target)
    assert messages(ctx) == [f"Executing {'Torch' if run == 'explain_torch' else 'Keras'} model..."]
    assert ctx.sends() == ["text:Loading..."] and explain.names() in ([], ["preprocess_image"])
    getattr(board, run)(picture() if run == "explain_torch" else np.zeros((8, 8, 3)), target_class=np.int64(9),
                        algorithms=["vbp"])
    assert messages(ctx)[-1] == "XAI done!"
