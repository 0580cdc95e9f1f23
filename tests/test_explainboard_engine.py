"""ExplainBoard end to end: the real context, text, image and model objects and explain packages,
against the stand-in engine (a tiny torch CNN, a tiny tf-keras CNN)."""
import base64
import io

import numpy as np
import pytest

pytest.importorskip("welkor.render.text")
pytest.importorskip("welkor.render.model")

import welkor.explainboard as xb  # noqa: E402
from welkor.context import Context  # noqa: E402
from welkor.explainboard import ExplainBoard  # noqa: E402
from helpers import keras_models  # noqa: E402


@pytest.fixture
def context(engine, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)  # converted models and LIME pictures land here
    monkeypatch.setenv("WELKOR_ENGINE_ADDRESS", f"127.0.0.1:{engine.port}")
    ctx = Context()
    yield ctx
    ctx.close()


def explain_package(name, *functions):
    """The explain package, or a skip while it lacks what the board calls."""
    module = pytest.importorskip(name)
    missing = [f for f in functions if not hasattr(module, f)]
    if missing:
        pytest.skip(f"{name} lacks {', '.join(missing)}")
    return module


def held(engine):
    return {o["id"]: o for o in engine.scene()["objects"]}


def text_of(o):
    return o["fields"].get("str_text")


def position(o):
    return o["transformation"]["position"][:3]


def in_panel(scene, panel, kind=None):
    return [o for o in scene.values() if o["panel_id"] == panel.proto.id and (kind is None or o["type"] == kind)]


@pytest.fixture
def cnn(torch):
    torch.manual_seed(0)
    nn = torch.nn
    return nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU(inplace=True), nn.Conv2d(4, 6, 3, padding=1),
                         nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(6, 10)).eval()


NAMES = {i: f"class {i}" for i in range(10)}


@pytest.mark.slow
def test_torch_explanation_end_to_end(context, engine, cnn, torch, capsys):
    explain_package("welkor.explain.torch", "preprocess_image", "gradcam", "lime_picture")
    board = ExplainBoard(cnn, context)
    scene = held(engine)
    assert text_of(scene[board.wtxt_notification.proto.id]) == "Initializing Explain Board..."
    image = np.random.default_rng(0).integers(0, 256, (3, 16, 16), dtype=np.uint8)
    board.explain_torch(image, label_class=2, class_dict=NAMES)
    assert capsys.readouterr().out.splitlines()[-1] == "done"

    scene = held(engine)
    assert text_of(scene[board.wtxt_notification.proto.id]) == "XAI done!"
    assert text_of(scene[board.wtxt_org_label.proto.id]) == "Label: class 2"
    shown = scene[board.org_input_image.proto.id]
    assert shown["panel_id"] == board.org_img_panel.proto.id and position(shown) == [-2.7, -3.9, 0]

    captions = ["LIME", "Vanilla Backprop", "Grad X Image", "Guided Backprop", "Integrated Gradients"]
    texts = in_panel(scene, board.explain_panel, "Text")
    assert sorted(text_of(t) for t in texts) == sorted(captions + ["Model Explainability"])
    for i, (caption, img) in enumerate(board.images.items()):
        assert text_of(scene[caption.proto.id]) == captions[i]
        left = i % 2 == 0
        row = i // 2 + 1
        assert position(scene[caption.proto.id]) == pytest.approx([-2.8 if left else 4.0, 5.8 - 3.5 * row, 0],
                                                                   abs=1e-5)
        assert position(scene[img.proto.id]) == pytest.approx([-3.0 if left else 4.0, 2.7 - 3.5 * row, 0], abs=1e-5)
        assert scene[img.proto.id]["panel_id"] == board.explain_panel.proto.id

    rows = [(scene[p.proto.id], scene[c.proto.id]) for p, c in board.topk_list]
    probs = [float(text_of(p)) for p, _ in rows]
    assert probs == sorted(probs, reverse=True) and 0 < sum(probs) <= 1.001
    assert len({text_of(c) for _, c in rows}) == 5 and {text_of(c) for _, c in rows} <= set(NAMES.values())
    for p, c in rows:
        hot = text_of(c) == "class 2"
        assert p["fields"]["color"] == c["fields"]["color"] == (
            {"x": 0.8, "y": 0.1, "z": 0.3} if hot else {"y": 0.8, "z": 0.2})
        assert p["panel_id"] == c["panel_id"] == board.topk_panel.proto.id

    model = scene[board.wmodel.proto.id]
    assert model["content"] == "onnx" and board.layer_list == ["/0/Conv", "/2/Conv"]
    # each per-layer algorithm sends its maps at once; the last one sent is guided Grad-CAM's
    assert len(model["fields"]["previews"]["guided_gradcam"]["layers"]) == 2

    # a second run re-uses the grid: no new objects, the refreshed block keeps its place
    count = len(scene)
    vbp_before = scene[board.vbp.proto.id].get("npy_base64")
    board.explain_torch(image[:, ::-1].copy(), algorithms=["vbp", "gcam"])
    scene = held(engine)
    assert len(scene) == count and len(board.images) == 5
    assert len(scene[board.wmodel.proto.id]["fields"]["previews"]["gradcam"]["layers"]) == 2
    assert scene[board.vbp.proto.id].get("npy_base64") != vbp_before
    assert text_of(scene[board.wtxt_org_label.proto.id]) == "Label: Class None"


def test_torch_layer_list_from_the_converted_graph(context, cnn, torch):
    onnx = pytest.importorskip("onnx")
    board = ExplainBoard(cnn, context)
    board.wmodel.torch(cnn, torch.rand(1, 3, 8, 8))
    content = board.wmodel.proto.onnx
    graph = onnx.load(content.onnx_filepath) if content.onnx_filepath else onnx.load_from_string(content.onnx_bytes)
    board._populate_xai_layer_list(predicate=xb._torch_layer)
    assert board.layer_list == [n.name for n in graph.graph.node if n.op_type == "Conv"]
    assert len(board.layer_list) == 2


@pytest.fixture
def keras_cnn(keras):
    keras.utils.set_random_seed(0)
    inp = keras.layers.Input((16, 16, 3))
    x = keras.layers.Conv2D(4, 3, activation="relu", name="first")(inp)
    x = keras.layers.Conv2D(4, 3, activation="relu", name="second")(x)
    out = keras.layers.Dense(5, activation="softmax")(keras.layers.GlobalAveragePooling2D()(x))
    return keras.Model(inp, out)


def test_keras_layer_list_from_the_converted_graph(context, keras_cnn, tf):
    onnx = pytest.importorskip("onnx")
    board = ExplainBoard(keras_cnn, context)
    board.wmodel.keras(keras_cnn, [tf.TensorSpec((None, 16, 16, 3), tf.float32, name="input")])
    content = board.wmodel.proto.onnx
    graph = onnx.load(content.onnx_filepath) if content.onnx_filepath else onnx.load_from_string(content.onnx_bytes)
    board._populate_xai_layer_list(predicate=xb._keras_layer)
    convs = [n.name for n in graph.graph.node if n.op_type == "Conv"]
    assert board.layer_list == convs and len(convs) == 2 and all("BiasAdd" in n for n in convs)


def fast_predict(model):
    """A quick predict for LIME's thousand samples (Keras' own prints a progress bar and costs a
    setup each call); the model is otherwise untouched."""

    def predict(x, **kwargs):
        return model(np.asarray(x, dtype=np.float32), training=False).numpy()

    model.predict = predict
    return model


@pytest.mark.slow
def test_keras_explanation_end_to_end(context, engine, keras_cnn, tf, tmp_path, capsys):
    explain_package("welkor.explain.keras", "load_image", "tf_lime", "keras_gradcam")
    board = ExplainBoard(fast_predict(keras_cnn), context)
    image = np.random.default_rng(1).random((16, 16, 3))
    board.explain_keras(image, label_class=1, class_dict=["a", "b", "c", "d", "e"],
                        algorithms=["vbp", "lime", "gcam"])
    out = capsys.readouterr().out
    assert "Building vanilla backprop..\n" in out and "Building LIME..\n" in out
    scene = held(engine)
    assert text_of(scene[board.wtxt_notification.proto.id]) == "XAI done!"
    assert text_of(scene[board.wtxt_org_label.proto.id]) == "Label: b"
    assert [text_of(scene[c.proto.id]) for c in board.images] == ["Vanilla Backprop", "LIME"]
    assert board.layer_list and all("BiasAdd" in n for n in board.layer_list)
    previews = scene[board.wmodel.proto.id]["fields"]["previews"]
    assert [m["layer"] for m in previews["gradcam"]["layers"]] == board.layer_list  # the board's dict, by name
    assert (tmp_path / "test" / "Lime_Picture.png").exists()


@pytest.fixture
def branched_cnn(keras):
    return keras_models.branched(keras, 5)


def test_keras_previews_sit_on_their_own_layers(context, engine, branched_cnn, tf, monkeypatch):
    explain_package("welkor.explain.keras", "keras_gradcam", "keras_guided_gradcam")
    board = ExplainBoard(branched_cnn, context)
    sent = []
    original = board.wmodel.xai_previews
    monkeypatch.setattr(board.wmodel, "xai_previews", lambda maps, key: sent.append((key, maps)) or original(maps, key))
    image = np.random.default_rng(1).random((16, 16, 3))
    board.explain_keras(image, target_class=0, algorithms=["gcam", "ggcam"])
    assert board.layer_list == ["edges/BiasAdd", "blank/BiasAdd"]
    assert [key for key, _ in sent] == ["gradcam", "guided_gradcam"]
    for key, maps in sent:
        flat = {name: bool(np.all(np.ptp(m.reshape(256, -1), axis=0) == 0)) for name, m in maps.items()}
        assert flat == {"edges/BiasAdd": False, "blank/BiasAdd": True}, key
    previews = held(engine)[board.wmodel.proto.id]["fields"]["previews"]  # the last send's
    assert [m["layer"] for m in previews["guided_gradcam"]["layers"]] == board.layer_list


@pytest.mark.slow
def test_keras_run_prints_only_its_own_lines(context, engine, keras_cnn, tf, capsys):
    """The run's own predict and LIME's hundred predict calls print no progress bar."""
    explain_package("welkor.explain.keras", "tf_lime", "keras_vanilla_backprop")
    board = ExplainBoard(keras_cnn, context)
    np.random.seed(0)
    board.explain_keras(np.random.default_rng(2).random((16, 16, 3)), algorithms=["vbp", "lime"])
    assert capsys.readouterr().out == "Building vanilla backprop..\nBuilding LIME..\n"
    assert text_of(held(engine)[board.wtxt_notification.proto.id]) == "XAI done!"


def digits_heads(keras):
    """A small CNN for scikit-learn's digits (8 x 8 x 1, grayscale) ending in logits (Dense(10), as
    trained with from_logits=True), and the same layers with a soft-max head."""
    L = keras.layers
    keras.utils.set_random_seed(0)
    inp = L.Input((8, 8, 1))
    h = L.Conv2D(8, 3, padding="same", activation="relu", name="c1")(L.Rescaling(1 / 255)(inp))
    h = L.Conv2D(8, 3, padding="same", activation="relu", name="c2")(h)
    logits = L.Dense(10)(L.Flatten()(h))
    return keras.Model(inp, logits), keras.Model(inp, L.Softmax()(logits))


def shown_picture(o):
    (data,) = o["npy_base64"]
    return np.load(io.BytesIO(base64.b64decode(data)), allow_pickle=False)


@pytest.mark.slow
def test_keras_logits_and_softmax_heads_fill_the_same_board(context, engine, keras, tf, monkeypatch):
    explain_package("welkor.explain.keras", "keras_integrated_grad", "keras_gradcam")
    digits = pytest.importorskip("sklearn.datasets").load_digits()
    picture = (digits.images[3] / 16)[..., None]  # H x W x 1, 0..1
    codes = ["vbp", "ig", "sg", "gxi", "os", "gb"]
    logits, soft = digits_heads(keras)
    board = ExplainBoard(logits, context)
    previews = []
    original = board.wmodel.xai_previews
    monkeypatch.setattr(board.wmodel, "xai_previews", lambda maps, key: previews.append(maps) or original(maps, key))
    runs = []
    for model in (logits, soft):
        board.set_model(model)
        board.explain_keras(picture, label_class=3, class_dict=[str(i) for i in range(10)],
                            algorithms=codes + ["gcam", "ggcam"])  # LIME explains RGB pictures only
        scene = held(engine)
        assert text_of(scene[board.wtxt_notification.proto.id]) == "XAI done!"
        assert shown_picture(scene[board.org_input_image.proto.id]).shape == (8, 8, 1)
        blocks = {code: shown_picture(scene[getattr(board, code).proto.id]) for code in codes}
        rows = [(text_of(scene[p.proto.id]), text_of(scene[c.proto.id])) for p, c in board.topk_list]
        runs.append((blocks, rows))
    assert board.layer_list == ["c1/BiasAdd", "c2/BiasAdd"]
    (blocks, rows), (soft_blocks, soft_rows) = runs
    assert rows == soft_rows
    for code in codes:
        assert np.ptp(blocks[code]) > 0, code  # a map, not a blank
        np.testing.assert_allclose(blocks[code], soft_blocks[code], atol=2e-3, err_msg=code)
    assert len(previews) == 4
    for maps, soft_maps in zip(previews[:2], previews[2:]):
        assert list(maps) == list(soft_maps) == board.layer_list
        for name in maps:
            np.testing.assert_allclose(maps[name], soft_maps[name], atol=2e-3, err_msg=name)
