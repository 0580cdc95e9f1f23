"""The model object's input sample goes in the element type its graph's input declares, and onnxruntime
runs the model file it sends on the sample it sends."""
import io
import os

import numpy as np
import pytest

from welkor.context import Context
from welkor.predictboard import PredictBoard
from welkor.render.model import Model

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
T = onnx.TensorProto


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


def identity(path, elem_type, name="pixels"):
    """A model file whose one input, `name`, takes `elem_type` and comes out as it is."""
    h = onnx.helper
    graph = h.make_graph([h.make_node("Identity", [name], ["out"])], "same",
                         [h.make_tensor_value_info(name, elem_type, None)],
                         [h.make_tensor_value_info("out", elem_type, None)])
    onnx.save(h.make_model(graph, opset_imports=[h.make_opsetid("", 13)]), str(path))
    return str(path)


def run(path, sample):
    """onnxruntime on the model file with the sample, as the engine would run them."""
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    return session.run(None, {session.get_inputs()[0].name: sample})[0]


def sent(socket):
    """The model file the engine holds and the last sample it was sent (a model goes once, its inputs later)."""
    models = [e.onnx for e in socket.envelopes if e.type == "Model"]
    path = [m.onnx_filepath for m in models if m.onnx_filepath][-1]
    return path, npy([m.input for m in models if m.input][-1])


class RunningSocket:
    """A socket that, at every model send, runs onnxruntime on the file and sample sent (the file may be
    replaced by the next conversion)."""

    def __init__(self):
        self.runs = []
        self.path = None

    def add_to_q(self, envelope, debug):
        if envelope.type == "Model":
            self.path = envelope.onnx.onnx_filepath or self.path
            if envelope.onnx.input:
                sample = npy(envelope.onnx.input)
                self.runs.append((sample, run(self.path, sample)))


PICTURE = np.arange(2 * 3, dtype=np.uint8).reshape(1, 2, 3) * 40  # 0 .. 200


@pytest.mark.parametrize("declared, given, want", [
    (T.FLOAT, PICTURE, PICTURE.astype(np.float32)),  # uint8 pictures (MNIST, CIFAR) to a float model
    (T.FLOAT, np.array([[0.1, 2.5]]), np.array([[0.1, 2.5]], np.float32)),  # float64: rounded to float32
    (T.FLOAT, np.array([[0, 255, -7]]), np.array([[0, 255, -7]], np.float32)),
    (T.FLOAT, np.array([np.nan, -np.inf]), np.array([np.nan, -np.inf], np.float32)),
    (T.DOUBLE, PICTURE, PICTURE.astype(np.float64)),
    (T.FLOAT16, np.array([0.5, 1000.25]), np.array([0.5, 1000.0], np.float16)),
    (T.INT64, np.array([[2.0, -3.0]]), np.array([[2, -3]], np.int64)),
    (T.UINT8, np.array([0, 255]), np.array([0, 255], np.uint8)),
    (T.UINT8, np.array([[0.0, 255.0]], np.float32), np.array([[0, 255]], np.uint8)),
    (T.INT32, np.array([1 + 0j]), np.array([1], np.int32)),
    (T.BOOL, np.array([0, 1]), np.array([False, True])),
    (T.FLOAT, [[1, 2]], np.array([[1, 2]], np.float32)),  # an array-like
    (T.STRING, np.array(["cat"]), np.array(["cat"])),
    (T.FLOAT, np.array([[0.25]], np.float32), np.array([[0.25]], np.float32)),  # the type already: as it is
], ids=["uint8-float", "float64-float", "int64-float", "nan-inf", "uint8-double", "float16-rounded", "float-int64",
        "int-uint8", "float-uint8", "complex-int32", "int-bool", "list", "string", "same"])
def test_a_sample_goes_in_the_declared_type_and_runs(recording_socket, tmp_path, declared, given, want):
    m = Model(recording_socket).onnx(identity(tmp_path / "m.onnx", declared))
    m.inputs(given).update()
    path, sample = sent(recording_socket)
    assert sample.dtype == want.dtype and np.array_equal(sample, want, equal_nan=want.dtype.kind == "f")
    if declared != T.STRING:
        out = run(path, sample)
        assert out.dtype == want.dtype and np.array_equal(out, want, equal_nan=want.dtype.kind == "f")


@pytest.mark.parametrize("declared, given, error, text", [
    (T.INT64, np.array([[2.0, 1.5]]), ValueError, "int64 cannot hold 1.5 (at (0, 1) of the float64 sample)"),
    (T.UINT8, np.array([[7, 300]]), ValueError, "uint8 cannot hold 300 (at (0, 1) of the int64 sample)"),
    (T.UINT8, np.array([-1]), ValueError, "uint8 cannot hold -1"),
    (T.INT64, np.array([2.0 ** 63]), ValueError, "int64 cannot hold 9.223372036854776e+18"),
    (T.INT64, np.array([2 ** 63], np.uint64), ValueError, "int64 cannot hold 9223372036854775808"),
    (T.UINT64, np.array([np.nan]), ValueError, "uint64 cannot hold nan"),
    (T.FLOAT, np.array([1e300]), ValueError, "float32 cannot hold 1e+300"),
    (T.FLOAT, np.array([2 ** 24 + 1]), ValueError, "float32 cannot hold 16777217"),
    (T.FLOAT16, np.array([70000.0]), ValueError, "float16 cannot hold 70000.0"),
    (T.BOOL, np.array([0, 2]), ValueError, "bool cannot hold 2"),
    (T.INT32, np.array([1 + 2j]), ValueError, "int32 cannot hold (1+2j)"),
    (T.FLOAT, np.array(["cat"]), TypeError, "which takes float32: the sample holds <U3 values, not numbers"),
    (T.FLOAT, np.array([None, 1.0], dtype=object), TypeError, "the sample holds object values, not numbers"),
    (T.STRING, np.array([1.0]), TypeError, "which takes strings: the sample holds float64 values, not text"),
])
def test_a_sample_the_declared_type_cannot_hold_is_refused(recording_socket, tmp_path, declared, given, error,
                                                            text):
    m = Model(recording_socket).onnx(identity(tmp_path / "m.onnx", declared))
    before = m.proto.SerializeToString()
    with pytest.raises(error) as info:
        m.inputs(given)
    assert str(info.value).startswith("x cannot be sent as the model's input 'pixels', which takes ")
    assert text in str(info.value)
    assert m.proto.SerializeToString() == before


def test_a_type_numpy_lacks_and_an_unread_model_leave_the_sample_as_given(recording_socket, tmp_path):
    m = Model(recording_socket).onnx(identity(tmp_path / "b.onnx", T.BFLOAT16))
    assert npy(m.inputs(PICTURE).proto.onnx.input).dtype == np.uint8
    bad = tmp_path / "bad.onnx"
    bad.write_bytes(b"not a model")
    m = Model(recording_socket).onnx(str(bad))
    assert npy(m.inputs(PICTURE).proto.onnx.input).dtype == np.uint8
    assert npy(Model(recording_socket).inputs(PICTURE).proto.onnx.input).dtype == np.uint8  # nothing converted


def test_the_declared_type_outlasts_sends_and_goes_with_the_next_model(recording_socket, tmp_path):
    m = Model(recording_socket).onnx(identity(tmp_path / "f.onnx", T.FLOAT))
    m.update()
    assert npy(m.inputs(PICTURE).proto.onnx.input).dtype == np.float32  # a model converted earlier
    identity(tmp_path / "d.onnx", T.DOUBLE)
    data = (tmp_path / "d.onnx").read_bytes()
    assert npy(m.onnx(data).proto.onnx.input).dtype == np.float64  # a pending sample follows the new model
    m.onnx(identity(tmp_path / "u.onnx", T.UINT8))
    assert npy(m.proto.onnx.input).dtype == np.uint8


def test_a_pending_sample_the_next_model_cannot_take_refuses_it(recording_socket, tmp_path):
    m = Model(recording_socket).inputs(np.array([[1.5]]))
    before = m.proto.SerializeToString()
    with pytest.raises(ValueError, match=r"^the input sample given before cannot be sent as the model's input "
                                         r"'pixels', which takes int64: int64 cannot hold 1.5"):
        m.onnx(identity(tmp_path / "i.onnx", T.INT64))
    assert m.proto.SerializeToString() == before


def test_the_files_inputs_weights_aside_decide(recording_socket, tmp_path):
    # an old-style graph lists its weights among the inputs, first
    h = onnx.helper
    w = h.make_tensor("w", T.FLOAT, [1], [2.0])
    graph = h.make_graph([h.make_node("Mul", ["x", "w"], ["y"])], "g",
                         [h.make_tensor_value_info("w", T.FLOAT, [1]), h.make_tensor_value_info("x", T.DOUBLE, [1])],
                         [h.make_tensor_value_info("y", T.DOUBLE, [1])], initializer=[w])
    path = tmp_path / "w.onnx"
    onnx.save(h.make_model(graph, opset_imports=[h.make_opsetid("", 13)]), str(path))
    assert npy(Model(recording_socket).onnx(str(path)).inputs(PICTURE).proto.onnx.input).dtype == np.float64


# -- converted models ---------------------------------------------------------------------------


def test_keras_model_runs_on_the_uint8_picture_it_is_sent(recording_socket, keras):
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((8, 8, 3)), keras.layers.Rescaling(1 / 255),
                              keras.layers.Conv2D(2, 3, name="conv"), keras.layers.Flatten(), keras.layers.Dense(4)])
    picture = np.random.default_rng(0).integers(0, 256, (1, 8, 8, 3), dtype=np.uint8)
    m = Model(recording_socket)  # kept: its temporary file goes with it
    m.keras(model).inputs(picture).update()
    path, sample = sent(recording_socket)
    assert sample.dtype == np.float32 and np.array_equal(sample, picture)
    np.testing.assert_allclose(run(path, sample), model.predict(picture, verbose=0), rtol=1e-5, atol=1e-5)


def test_a_sample_given_before_the_keras_conversion_follows_it(recording_socket, keras):
    model = keras.Sequential([keras.layers.Input((2,)), keras.layers.Dense(1)])
    m = Model(recording_socket).inputs(np.array([[3, 4]], np.uint8)).keras(model)
    assert npy(m.proto.onnx.input).dtype == np.float32


def test_torch_models_run_on_what_they_are_sent(recording_socket):
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.Flatten()).eval()
    m = Model(recording_socket).torch(net, torch.rand(1, 3, 6, 6))
    picture = np.random.default_rng(1).integers(0, 256, (1, 3, 6, 6), dtype=np.uint8)
    for given in (picture, picture.astype(np.float64) / 255):
        m.inputs(given).update()
        path, sample = sent(recording_socket)
        assert sample.dtype == np.float32
        with torch.no_grad():
            want = net(torch.from_numpy(given).float()).numpy()
        np.testing.assert_allclose(run(path, sample), want, rtol=1e-4, atol=1e-4)

    class Pixels(torch.nn.Module):  # takes uint8 pictures itself
        def forward(self, x):
            return x.float() / 255

    m.torch(Pixels(), torch.zeros(1, 3, 2, 2, dtype=torch.uint8)).update()
    assert sent(recording_socket)[1].dtype == np.uint8  # the example, in its own type
    m.inputs(np.full((1, 3, 2, 2), 255.0)).update()
    path, sample = sent(recording_socket)
    assert sample.dtype == np.uint8 and np.allclose(run(path, sample), 1.0)
    with pytest.raises(ValueError, match="uint8 cannot hold 0.5"):
        m.inputs(np.full((1, 3, 2, 2), 0.5))


def test_predictboard_keras_sends_uint8_pictures_the_model_file_runs_on(keras, tmp_path, capsys):
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((8, 8, 1)), keras.layers.Rescaling(1 / 255),
                              keras.layers.Flatten(), keras.layers.Dense(5, activation="softmax")])
    model.compile(optimizer="adam", loss="sparse_categorical_crossentropy")
    rng = np.random.default_rng(0)
    pictures = rng.integers(0, 256, (12, 8, 8, 1), dtype=np.uint8)  # as keras.datasets gives them
    labels = rng.integers(0, 5, 12)
    socket = RunningSocket()
    ctx = Context()
    ctx.socket = socket
    board = PredictBoard(model, ctx, ctx.model())
    name = str(tmp_path / "digits.onnx")
    board.keras_training(pictures, labels, None, model_name=name, epochs=2, verbose=0)
    board.keras_inference(pictures, labels, dict.fromkeys("abcde"), model_name=name, verbose=0,
                          debug_data_index=3)
    assert [s.dtype for s, _ in socket.runs] == [np.float32] * 3
    assert [np.array_equal(s, pictures[[k]]) for k, (s, _) in zip([0, 1, 3], socket.runs)] == [True] * 3
    np.testing.assert_allclose(socket.runs[-1][1], model.predict(pictures[[3]], verbose=0), rtol=1e-5, atol=1e-6)


def test_predictboard_torch_sends_what_the_model_file_runs_on(tmp_path, monkeypatch):
    torch = pytest.importorskip("torch")
    monkeypatch.chdir(tmp_path)
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(3 * 4 * 4, 5)).eval()
    x, y = torch.rand(6, 3, 4, 4), torch.randint(0, 5, (6,))
    test = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=3)
    socket = RunningSocket()
    ctx = Context()
    ctx.socket = socket
    board = PredictBoard(model, ctx, ctx.model())
    board.pytorch_inference("cpu", test, torch.nn.CrossEntropyLoss(), dict.fromkeys("abcde"), debug_data_index=1)
    assert len(socket.runs) == 2 and os.path.exists("pytorch_model")
    for (sample, out), want in zip(socket.runs, (x[[1]], x[[4]])):
        assert sample.dtype == np.float32
        np.testing.assert_allclose(out, model(want).detach().numpy(), rtol=1e-5, atol=1e-6)


def test_the_engine_holds_the_sample_in_the_models_type(engine, tmp_path):
    ctx = Context()
    ctx.socket = engine.socket()
    m = ctx.model().onnx(identity(tmp_path / "f.onnx", T.FLOAT)).inputs(PICTURE).update()
    held = {o["id"]: o for o in engine.scene()["objects"]}[m.proto.id]
    assert held["summary"]["input"]["dtype"] == "<f4" and held["summary"]["input"]["shape"] == [1, 2, 3]
