"""End to end: PredictBoard with a real context, its objects and a tiny classifier, against the stand-in engine."""
import base64
import importlib.util
import os

import numpy as np
import pytest

from welkor.predictboard import PredictBoard


def has_module(name):
    try:
        return importlib.util.find_spec(name) is not None
    except ImportError:
        return False


pytestmark = pytest.mark.skipif(
    not all(has_module(f"welkor.render.{m}") for m in ("text", "image", "model")),
    reason="the context's text, image and model objects are not built in this tree")

CLASSES = ["ant", "bee", "cat", "dog", "eel", "fox"]


@pytest.fixture
def ctx(engine, monkeypatch, tmp_path):
    from welkor.context import Context

    monkeypatch.setenv("WELKOR_ENGINE_ADDRESS", f"127.0.0.1:{engine.port}")
    monkeypatch.chdir(tmp_path)
    c = Context()
    yield c
    c.close()


def scene(engine):
    return {o["id"]: o for o in engine.scene()["objects"]}


def npy_bytes(field):
    """Size of an NPY blob the engine holds (it shows big ones as "<n bytes>")."""
    return int(field[1:].split(" ")[0]) if field.startswith("<") else len(base64.b64decode(field))


def check_io_panel(board, engine, image_scale, image_y, pixels_nbytes):
    held = scene(engine)
    sp = held[board.super_panel.proto.id]
    io, bar, inp, out = (getattr(board, n)[0] for n in ("all_panel_io", "all_panel_bar", "all_panel_input",
                                                         "all_panel_output"))
    assert sp["fields"]["name"] == "super_panel" and sp["panel_id"] is None
    assert held[io.proto.id]["panel_id"] == board.super_panel.proto.id
    assert [held[p.proto.id]["panel_id"] for p in (bar, inp, out)] == [io.proto.id] * 3
    assert [held[p.proto.id]["fields"]["name"] for p in (io, bar, inp, out)] == ["io_panel", "bar", "input", "output"]
    img = held[board.all_images[0].proto.id]
    assert img["content"] == "image" and img["panel_id"] == inp.proto.id
    assert img["transformation"]["scale"][:3] == pytest.approx((image_scale,) * 3, rel=1e-6)
    assert list(img["transformation"]["position"][:3]) == [-3, image_y, -10]
    assert npy_bytes(img["fields"]["np_array"][0]) >= pixels_nbytes
    texts = {n: held[getattr(board, n)[0].proto.id] for n in (
        "all_wtxt_prediction", "all_wtxt_1", "all_wtxt_2", "all_wtxt_3", "all_wtxt_4", "all_wtxt_5",
        "all_wtxt_output", "all_wtxt_target", "all_time_wtxt")}
    for name, t in texts.items():
        assert t["content"] == "text"
        assert t["panel_id"] == (bar.proto.id if name == "all_time_wtxt" else out.proto.id)
    assert texts["all_time_wtxt"]["fields"]["prefix"] == "Debugging Model Input"
    assert board.all_wtxt_input[0].proto.id not in held  # routed, never sent
    return {n: t["fields"] for n, t in texts.items()}


class Loader:
    """Batches of a tensor pair; optionally removes the converted model before each batch, so that
    every batch converts again."""

    def __init__(self, x, y, batch, remove=None):
        self.x, self.y, self.batch, self.remove = x, y, batch, remove
        self.dataset = x

    def __iter__(self):
        for k in range(0, len(self.x), self.batch):
            if self.remove and os.path.exists(self.remove):
                os.remove(self.remove)
            yield self.x[k:k + self.batch], self.y[k:k + self.batch]


@pytest.mark.slow
def test_a_tiny_torch_classifier_is_trained_validated_and_shown(ctx, engine, capsys, torch):
    nn = torch.nn
    torch.manual_seed(0)
    model = nn.Sequential(nn.Conv2d(3, 2, 3, padding=1),
                          nn.ReLU(), nn.AdaptiveAvgPool2d(2), nn.Flatten(), nn.Linear(8, len(CLASSES)))
    x = torch.rand(12, 3, 16, 16)
    y = torch.randint(0, len(CLASSES), (12,))
    wmodel = ctx.model()
    board = PredictBoard(model, ctx, wmodel)
    conversions = []
    real_torch = wmodel.torch

    def spy(*args, **kwargs):
        conversions.append(kwargs["inputs"])
        return real_torch(*args, **kwargs)

    wmodel.torch = spy
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    loss = nn.CrossEntropyLoss()
    assert board.pytorch_train("cpu", Loader(x, y, 4), opt, 1, loss, Loader(x[:4], y[:4], 4), CLASSES) is model
    out = capsys.readouterr().out.splitlines()
    assert [line.split(" Loss")[0] for line in out[:3]] == [f"\tTraining batch {k}" for k in (1, 2, 3)]
    assert out[3].startswith("Training set: Average loss: ") and out[4].startswith("Training set: Average Accuracy: ")
    assert out[5] == "Training on cpu" and out[6].startswith("Validation set: Average loss: ") and out[7] == ""
    assert torch.equal(conversions[0], x[[9]])  # sample 1 of the last training batch
    assert scene(engine)[wmodel.proto.id]["content"] == "onnx"

    # inference: batches of 2, the model removed before each, so batch 2 converts with sample 0
    conversions.clear()
    table = {n: i for i, n in enumerate(CLASSES)}
    board.pytorch_inference("cpu", Loader(x[:6], y[:6], 2, remove="pytorch_model"), loss, table, debug_data_index=1)
    assert capsys.readouterr().out == ""
    assert [int(np.flatnonzero([torch.equal(c[0], s) for s in x])[0]) for c in conversions] == [0, 3, 4]
    assert os.path.exists("pytorch_model")
    fields = check_io_panel(board, engine, 120 / 16, -5, 16 * 16 * 3 * 4)
    with torch.no_grad():
        p = torch.softmax(model(x[[5]]), 1)[0].numpy()
    order = np.argsort(p)[::-1]
    rows = [fields[f"all_wtxt_{k}"]["str_text"] for k in range(1, 6)]
    assert rows == [CLASSES[order[k]] + ":" + str(p[order[k]]) for k in range(5)]
    assert fields["all_wtxt_prediction"]["str_text"] == "PREDICTED"
    assert fields["all_wtxt_output"]["str_text"] == "TARGET"
    assert fields["all_wtxt_target"]["str_text"] == CLASSES[int(y[5])]
    assert fields["all_time_wtxt"]["str_text"] == "#1"
    right = CLASSES[order[0]] == CLASSES[int(y[5])]
    assert fields["all_wtxt_1"]["color"] == pytest.approx(
        dict(zip("xyz", (0.6, 0.7, 0.24) if right else (0.9, 0.3, 0.3))))
    held = scene(engine)[wmodel.proto.id]
    assert held["content"] == "onnx" and os.path.basename(held["fields"]["onnx_filepath"]) == "pytorch_model"
    assert 3 * 16 * 16 * 4 < npy_bytes(held["fields"]["input"]) <= 3 * 16 * 16 * 4 + 128  # one float32 sample


@pytest.mark.slow
def test_a_tiny_keras_classifier_is_trained_and_shown(ctx, engine, capsys, keras):
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((8, 8, 1)), keras.layers.Conv2D(2, 3, name="conv"),
                              keras.layers.Flatten(), keras.layers.Dense(len(CLASSES), activation="softmax")])
    model.compile(optimizer="adam", loss="sparse_categorical_crossentropy")
    rng = np.random.default_rng(0)
    data = rng.integers(0, 256, (10, 8, 8, 1)).astype(np.float32)
    ids = rng.integers(0, len(CLASSES), 10)
    wmodel = ctx.model()
    board = PredictBoard(model, ctx, wmodel)
    assert board.keras_training(data, ids, CLASSES, epochs=1, verbose=0) is model
    table = {n: i for i, n in enumerate(CLASSES)}
    assert board.keras_inference(data, ids, table, debug_data_index=4) is model
    best = CLASSES[int(np.argmax(model.predict(data[[4]], verbose=0)))]
    assert capsys.readouterr().out.splitlines()[-1] == f"This is top prediction {best}"
    fields = check_io_panel(board, engine, 120 / 8, -5.5, 8 * 8 * 4)
    assert fields["all_wtxt_1"]["str_text"].startswith(best + ": ")
    assert fields["all_wtxt_target"]["str_text"] == CLASSES[ids[4]]
    assert fields["all_time_wtxt"]["str_text"] == "#4"
    held = scene(engine)[wmodel.proto.id]
    assert held["content"] == "onnx" and 8 * 8 * 4 < npy_bytes(held["fields"]["input"]) <= 8 * 8 * 4 + 128


@pytest.mark.slow
def test_the_engine_shows_a_softmax_models_own_probability_and_a_right_number_key(ctx, engine, torch):
    nn = torch.nn
    torch.manual_seed(0)
    model = nn.Sequential(nn.Flatten(), nn.Linear(3 * 4 * 4, len(CLASSES)), nn.Softmax(dim=1))
    x = torch.rand(4, 3, 4, 4)
    with torch.no_grad():
        model[1].weight.mul_(30)  # confident
        p = model(x[[1]])[0].numpy()
    best = int(np.argmax(p))
    y = torch.full((4,), best)
    board = PredictBoard(model, ctx, ctx.model())
    table = {k: name for k, name in enumerate(CLASSES)}  # number keys
    board.pytorch_inference("cpu", Loader(x, y, 4), nn.CrossEntropyLoss(), table, debug_data_index=1)
    fields = check_io_panel(board, engine, 120 / 4, -5, 4 * 4 * 3 * 4)
    assert fields["all_wtxt_1"]["str_text"] == f"{best}:" + str(p[best]) and p[best] > 0.9
    assert fields["all_wtxt_1"]["color"] == pytest.approx(dict(zip("xyz", (0.6, 0.7, 0.24))))
    assert fields["all_wtxt_target"]["num_text"] == best
