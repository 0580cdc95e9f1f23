"""Model: torch and Keras models converted to ONNX, an input and per-layer maps for the engine."""
import gc
import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers import torch_models
from welkor.context import Context
from welkor.render.model import Model

onnx = pytest.importorskip("onnx")


def torch_layers(node):
    return node.op_type == "Conv" and "Conv" in node.name


def keras_layers(node):
    return node.op_type == "Conv" and "BiasAdd" in node.name


def graph_of(model):
    """What the explanation board reads: the file when there is a path, else the bytes."""
    content = model.proto.onnx
    if content.onnx_filepath:
        return onnx.load(content.onnx_filepath)
    return onnx.load_from_string(content.onnx_bytes)


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


@pytest.fixture(scope="module")
def torch_cnn():
    torch = pytest.importorskip("torch")

    class Block(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.seq = torch.nn.Sequential(torch.nn.Conv2d(4, 4, 1), torch.nn.ReLU())
            self.conv = torch.nn.Conv2d(4, 4, 1)

        def forward(self, x):  # `conv` runs twice: the second call's node must get a name of its own
            return self.conv(self.seq(x)) + self.conv(x)

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.features = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.Conv2d(4, 4, 3))
            self.blocks = torch.nn.ModuleList([Block()])
            self.fc = torch.nn.Linear(4 * 4 * 4, 5)

        def forward(self, x):
            return self.fc(torch.flatten(self.blocks[0](self.features(x)), 1))

    torch.manual_seed(0)
    return Net().eval(), torch.rand(1, 3, 8, 8)


@pytest.fixture(scope="module")
def keras_cnn(keras):
    inp = keras.layers.Input((8, 8, 3), name="img")
    x = keras.layers.Conv2D(4, 3, activation="relu", name="first")(inp)
    x = keras.layers.Conv2D(4, 3, name="second")(x)
    out = keras.layers.Dense(5, activation="softmax", name="head")(keras.layers.Flatten()(x))
    return keras.Model(inp, out, name="tiny")


def run_onnx(path, x):
    ort = pytest.importorskip("onnxruntime")
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    return session.run(None, {session.get_inputs()[0].name: x})[0]


# -- torch -----------------------------------------------------------------------------------


def test_torch_conversion_checks_runs_and_keeps_opset_12(recording_socket, torch_cnn):
    net, x = torch_cnn
    m = Model(recording_socket)
    assert m.torch(net, x) is m
    path = m.proto.onnx.onnx_filepath
    assert os.path.isabs(path) and m.proto.onnx.onnx_bytes == b""
    graph = onnx.load(path)
    onnx.checker.check_model(graph)
    assert [o.version for o in graph.opset_import if o.domain in ("", "ai.onnx")] == [12]
    np.testing.assert_allclose(run_onnx(path, x.numpy()), net(x).detach().numpy(), atol=1e-5, rtol=1e-5)
    assert len(recording_socket) == 0  # converting sends nothing


def test_torch_export_warnings_stay_inside(recording_socket, torch_cnn):
    import warnings

    net, x = torch_cnn
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        before = list(warnings.filters)
        Model(recording_socket).torch(net, x)
        assert seen == [] and warnings.filters == before


def test_torch_nodes_are_named_after_their_modules(recording_socket, torch_cnn):
    net, x = torch_cnn
    graph = graph_of(Model(recording_socket).torch(net, inputs=x, opset_version=12))
    convs = [n.name for n in graph.graph.node if n.op_type == "Conv"]
    assert convs == ["/features/0/Conv", "/features/2/Conv", "/blocks/0/seq/0/Conv", "/blocks/0/conv/Conv",
                     "/blocks/0/conv/Conv_1"]
    assert [n.name for n in graph.graph.node if torch_layers(n)] == convs
    names = [n.name for n in graph.graph.node]
    assert len(set(names)) == len(names) and "/fc/Gemm" in names
    for name in convs:  # each name leads back to its module
        net.get_submodule(".".join(name.strip("/").split("/")[:-1]))


@pytest.mark.parametrize("make, names", [
    # the exporter writes "/1/1.0/body/body.0/Conv" and "/1/1.0/Add": scopes named from the last
    # part of the module's name that is not a number on, not relative to the scope around them
    (torch_models.residual_stack,
     ["/0/0/Conv", "/0/1/Relu", "/0/2/MaxPool", "/1/0/body/0/Conv", "/1/0/body/1/Relu", "/1/0/body/2/Conv",
      "/1/0/Add", "/1/1/0/Conv", "/1/1/1/Relu", "/2/GlobalAveragePool", "/3/Flatten", "/4/Gemm"]),
    # "/seq/seq.0/Conv" (block's forward never runs) and a module named like a second call
    (torch_models.lookalikes,
     ["/block/seq/0/Conv", "/block/seq/1/Relu", "/conv/Conv", "/conv_1/Conv", "/ReduceMean", "/head/Gemm"]),
])
def test_torch_nodes_of_nested_modules_are_named_after_their_modules(recording_socket, make, names):
    net, x = make()
    graph = graph_of(Model(recording_socket).torch(net, x))
    assert [n.name for n in graph.graph.node] == names
    for path in (name.strip("/").split("/")[:-1] for name in names):
        if path:  # each name leads back to its module
            net.get_submodule(".".join(path))


def test_torch_file_differs_from_the_export_only_in_node_names(recording_socket, torch_cnn, tmp_path):
    import warnings

    torch = pytest.importorskip("torch")
    net, x = torch_cnn
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        torch.onnx.export(net, (x,), str(tmp_path / "direct.onnx"), opset_version=12, dynamo=False)
    direct = onnx.load(str(tmp_path / "direct.onnx"))
    ours_path = tmp_path / "ours.onnx"
    Model(recording_socket).torch(net, x, name=str(ours_path))
    ours = onnx.load(str(ours_path))
    assert len(ours.graph.node) == len(direct.graph.node)
    for mine, theirs in zip(ours.graph.node, direct.graph.node):
        theirs.name = mine.name
    assert direct.SerializeToString() == ours_path.read_bytes()


def test_named_torch_file_is_exactly_name_and_is_replaced(recording_socket, torch_cnn, tmp_path, monkeypatch):
    torch = pytest.importorskip("torch")
    net, x = torch_cnn
    monkeypatch.chdir(tmp_path)
    m = Model(recording_socket).torch(net, x, name="m.onnx")
    assert sorted(os.listdir(tmp_path)) == ["m.onnx"]
    assert m.proto.onnx.onnx_filepath == str(tmp_path / "m.onnx")
    first = (tmp_path / "m.onnx").read_bytes()
    other = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 1)).eval()
    m.torch(other, x, name="m.onnx")
    assert sorted(os.listdir(tmp_path)) == ["m.onnx"] and (tmp_path / "m.onnx").read_bytes() != first
    assert len(onnx.load("m.onnx").graph.node) == 1


def test_failed_conversion_names_the_model_and_changes_nothing(recording_socket, torch_cnn, tmp_path, monkeypatch):
    torch = pytest.importorskip("torch")
    net, x = torch_cnn
    monkeypatch.chdir(tmp_path)
    m = Model(recording_socket).torch(net, x, name="m.onnx")
    before = (tmp_path / "m.onnx").read_bytes()
    with pytest.raises(RuntimeError) as info:
        m.torch(net, torch.rand(1, 2, 8, 8), name="m.onnx")  # wrong channel count
    assert any("Net model to ONNX" in note for note in info.value.__notes__)
    assert sorted(os.listdir(tmp_path)) == ["m.onnx"] and (tmp_path / "m.onnx").read_bytes() == before
    assert m.proto.onnx.onnx_filepath == str(tmp_path / "m.onnx")
    with pytest.raises(Exception):
        m.torch(net, torch.rand(1, 2, 8, 8))  # no name: no temporary file stays either
    assert m.proto.onnx.onnx_filepath == str(tmp_path / "m.onnx")


def test_temporary_file_goes_when_replaced_or_collected(recording_socket, torch_cnn):
    net, x = torch_cnn
    m = Model(recording_socket).torch(net, x)
    first = m.proto.onnx.onnx_filepath
    m.update()  # the send clears the envelope, the file stays for the engine
    assert os.path.exists(first) and m.proto.onnx.onnx_filepath == ""
    m.torch(net, x)
    second = m.proto.onnx.onnx_filepath
    assert not os.path.exists(first) and os.path.exists(second)
    del m
    gc.collect()
    assert not os.path.exists(second)


def test_temporary_files_go_at_exit(tmp_path):
    pytest.importorskip("torch")
    script = textwrap.dedent("""
        import torch
        from welkor.render.model import Model
        class Sink:
            def add_to_q(self, envelope, debug):
                return None
        m = Model(Sink()).torch(torch.nn.Conv2d(3, 2, 1), torch.rand(1, 3, 4, 4))
        print(m.proto.onnx.onnx_filepath)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    path = out.stdout.strip().splitlines()[-1]
    assert path.endswith(".onnx") and not os.path.exists(path)


# -- Keras -----------------------------------------------------------------------------------


@pytest.mark.parametrize("with_spec", [False, True])
def test_keras_conversion_runs_and_names_convolutions(recording_socket, tf, keras_cnn, with_spec):
    m = Model(recording_socket)
    spec = [tf.TensorSpec((None, 8, 8, 3), tf.float32, name="input")] if with_spec else None
    assert m.visualize_inputs(False).keras(keras_cnn, spec, output_path=None) is m
    path = m.proto.onnx.onnx_filepath
    graph = onnx.load(path)
    onnx.checker.check_model(graph)
    assert [n.name for n in graph.graph.node if keras_layers(n)] == ["first/BiasAdd", "second/BiasAdd"]
    assert [n.name for n in graph.graph.node if n.op_type == "Conv"] == ["first/BiasAdd", "second/BiasAdd"]
    x = np.random.default_rng(0).random((1, 8, 8, 3), dtype=np.float32)
    np.testing.assert_allclose(run_onnx(path, x), keras_cnn.predict(x, verbose=0), atol=1e-5, rtol=1e-5)
    for name in ("first", "second"):
        keras_cnn.get_layer(name)


def test_keras3_model_through_its_own_export(recording_socket, tf):
    keras3 = pytest.importorskip("keras")
    if not keras3.__version__.startswith("3."):
        pytest.skip("Keras 3 is not installed")
    net = keras3.Sequential([keras3.Input((8, 8, 3)), keras3.layers.Conv2D(4, 3, activation="relu", name="c1"),
                             keras3.layers.Conv2D(4, 3, name="c2"), keras3.layers.Flatten(), keras3.layers.Dense(5)])
    m = Model(recording_socket).keras(net)  # a model never called: the signature comes from its inputs
    graph = onnx.load(m.proto.onnx.onnx_filepath)
    onnx.checker.check_model(graph)
    assert [n.name for n in graph.graph.node if n.op_type == "Conv"] == ["c1/BiasAdd", "c2/BiasAdd"]
    x = np.random.default_rng(1).random((1, 8, 8, 3), dtype=np.float32)
    np.testing.assert_allclose(run_onnx(m.proto.onnx.onnx_filepath, x), net.predict(x, verbose=0), atol=1e-5, rtol=1e-5)


def test_keras_by_name_writes_that_file(recording_socket, keras_cnn, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    m = Model(recording_socket).keras(keras_cnn, name="k.onnx")
    assert os.listdir(tmp_path) == ["k.onnx"] and m.proto.onnx.onnx_filepath == str(tmp_path / "k.onnx")
    with pytest.raises(ValueError):
        m.keras(keras_cnn, output_path="a.onnx", name="b.onnx")


def test_keras_without_inputs_or_bad_spec(recording_socket, keras, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    class Bare(keras.Model):
        def call(self, x):
            return x

    m = Model(recording_socket)
    with pytest.raises(ValueError, match="input signature"):
        m.keras(Bare())
    assert m.proto.WhichOneof("data") is None and os.listdir(tmp_path) == []


# -- what goes to the engine -----------------------------------------------------------------


def test_update_sends_everything_then_clears(recording_socket, torch_cnn):
    net, x = torch_cnn
    m = Model(recording_socket)
    maps = {"/features/0/Conv": np.ones((6, 6), np.float32), "/features/2/Conv": np.zeros((4, 4))}
    m.torch(net, x).inputs(x.numpy()).xai_previews(maps, "gradcam").visualize_inputs(False).position(0, 4, 0)
    path = m.proto.onnx.onnx_filepath
    assert m.update() is m
    sent = recording_socket.last
    assert sent.type == "Model" and sent.onnx.onnx_filepath == path
    np.testing.assert_array_equal(npy(sent.onnx.input), x.numpy())
    layers = sent.onnx.previews["gradcam"].layers
    assert [entry.layer for entry in layers] == list(maps)
    for entry in layers:
        np.testing.assert_array_equal(npy(entry.map), maps[entry.layer])
    assert sent.onnx.HasField("visualize_inputs") and not sent.onnx.visualize_inputs.value
    assert sent.transformation["position"].y == 4
    assert m.proto.onnx.ListFields() == [] and graph_of(m).graph.node == []  # nothing left to read
    m.inputs(x).update()  # later sends carry the new input alone
    again = recording_socket.last.onnx
    assert again.onnx_filepath == "" and not again.previews and not again.HasField("visualize_inputs")
    np.testing.assert_array_equal(npy(again.input), x.numpy())


@pytest.mark.parametrize("make", [
    lambda torch: torch.ones(1, 2, requires_grad=True) * 2,  # a tensor in a graph: detached
    lambda torch: [[2.0, 2.0]],
    lambda torch: np.full((1, 2), 2.0),
])
def test_inputs_of_any_array_kind(recording_socket, make):
    torch = pytest.importorskip("torch")
    m = Model(recording_socket).inputs(make(torch))
    assert npy(m.proto.onnx.input).tolist() == [[2.0, 2.0]]


def test_previews_as_a_list_and_replacement(recording_socket):
    m = Model(recording_socket)
    m.xai_previews({"a": np.ones(2)}, "guided_gradcam").xai_previews([np.ones(2), np.zeros(3)], "guided_gradcam")
    m.xai_previews({}, "gradcam")
    previews = m.proto.onnx.previews
    assert [(e.layer, npy(e.map).shape) for e in previews["guided_gradcam"].layers] == [("", (2,)), ("", (3,))]
    assert len(previews["gradcam"].layers) == 0 and "gradcam" in previews


@pytest.mark.parametrize("result, key, error", [
    ({"a": np.ones(2)}, "cam", ValueError),
    ({"a": np.ones(2)}, None, ValueError),
    (np.ones((2, 2)), "gradcam", TypeError),
    ({1: np.ones(2)}, "gradcam", TypeError),
    ({"a": np.ones(2), "b": np.array([object()])}, "gradcam", ValueError),
])
def test_bad_previews_leave_the_envelope_as_it_was(recording_socket, result, key, error):
    m = Model(recording_socket).xai_previews({"kept": np.ones(1)}, "gradcam")
    with pytest.raises(error):
        m.xai_previews(result, key)
    assert [e.layer for e in m.proto.onnx.previews["gradcam"].layers] == ["kept"]


def test_onnx_by_path_or_bytes(recording_socket, torch_cnn, tmp_path, monkeypatch):
    net, x = torch_cnn
    monkeypatch.chdir(tmp_path)
    Model(recording_socket).torch(net, x, name="m.onnx")
    m = Model(recording_socket).onnx("m.onnx")
    assert m.proto.onnx.onnx_filepath == str(tmp_path / "m.onnx")
    data = (tmp_path / "m.onnx").read_bytes()
    m.onnx(data)
    assert m.proto.onnx.onnx_filepath == "" and len(graph_of(m).graph.node) > 0
    with pytest.raises(FileNotFoundError):
        m.onnx("missing.onnx")
    assert m.proto.onnx.onnx_bytes == data


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda d: memoryview(bytearray(d))],
                         ids=["bytes", "bytearray", "memoryview", "memoryview of bytearray"])
def test_onnx_takes_any_bytes_like_model(recording_socket, torch_cnn, wrap):
    net, x = torch_cnn
    converted = Model(recording_socket).torch(net, x)
    with open(converted.proto.onnx.onnx_filepath, "rb") as f:
        data = f.read()
    m = Model(recording_socket).onnx(wrap(data))
    assert m.proto.onnx.onnx_bytes == data and m.proto.onnx.onnx_filepath == ""


def test_named_files_take_their_mode_from_the_umask_which_stays_as_it_was(recording_socket, tmp_path, monkeypatch):
    torch = pytest.importorskip("torch")
    monkeypatch.chdir(tmp_path)
    net, x = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 1)).eval(), torch.rand(1, 3, 4, 4)
    old = os.umask(0o027)
    try:
        def refuse(*args):
            raise AssertionError("the process umask must not be changed")

        monkeypatch.setattr(os, "umask", refuse)
        Model(recording_socket).torch(net, x, name="fresh.onnx")
        monkeypatch.undo()
        assert os.umask(0o027) == 0o027
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "fresh.onnx").st_mode & 0o777 == 0o640


def test_long_and_bytes_names(recording_socket, tmp_path, monkeypatch):
    torch = pytest.importorskip("torch")
    monkeypatch.chdir(tmp_path)
    net, x = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 1)).eval(), torch.rand(1, 3, 4, 4)
    longest = "n" * 250 + ".onnx"  # 255 bytes: the longest file name there is
    m = Model(recording_socket).torch(net, x, name=longest)
    assert m.proto.onnx.onnx_filepath == str(tmp_path / longest)
    m.torch(net, x, name=b"b.onnx")
    assert m.proto.onnx.onnx_filepath == str(tmp_path / "b.onnx")
    assert sorted(os.listdir(tmp_path)) == ["b.onnx", longest]


@pytest.mark.parametrize("name", ["x.onnx/", "sub", "sub/.", "sub/..", b"sub", ""])
def test_a_name_that_is_a_directory_is_refused(recording_socket, tmp_path, monkeypatch, name):
    torch = pytest.importorskip("torch")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    m = Model(recording_socket).torch(torch.nn.Conv2d(3, 2, 1), torch.rand(1, 3, 4, 4), name="kept.onnx")
    before = m.proto.SerializeToString()
    with pytest.raises(IsADirectoryError, match=r"name must name a file, not a directory"):
        m.torch(torch.nn.Conv2d(3, 2, 1), torch.rand(1, 3, 4, 4), name=name)
    assert m.proto.SerializeToString() == before
    assert sorted(os.listdir(tmp_path)) == ["kept.onnx", "sub"] and os.listdir(tmp_path / "sub") == []


def test_a_link_at_the_name_is_replaced_not_followed(recording_socket, tmp_path, monkeypatch):
    torch = pytest.importorskip("torch")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "victim").write_bytes(b"keep")
    os.symlink("victim", tmp_path / "m.onnx")
    Model(recording_socket).torch(torch.nn.Conv2d(3, 2, 1), torch.rand(1, 3, 4, 4), name="m.onnx")
    assert (tmp_path / "victim").read_bytes() == b"keep" and not os.path.islink(tmp_path / "m.onnx")
    assert len(onnx.load("m.onnx").graph.node) == 1


def test_debug_sends_with_the_debug_flag(recording_socket, torch_cnn):
    net, x = torch_cnn
    m = Model(recording_socket).torch(net, x).inputs(x)
    m.debug()
    frame = recording_socket.frames[-1]
    assert frame.debug is True and frame.envelope.opcode == 1 and frame.envelope.onnx.onnx_filepath
    assert m.proto.onnx.onnx_filepath == ""


def test_context_model_is_kept_and_unsent(recording_socket):
    ctx = Context()
    ctx.socket = recording_socket
    m = ctx.model()
    assert type(m) is Model and ctx.objects[m.proto.id] is m and len(recording_socket) == 0


def test_importing_loads_no_framework():
    script = ("import sys, welkor.render.model, welkor.context; "
              "print(sorted({'torch', 'tensorflow', 'onnx', 'tf2onnx'} & set(sys.modules)))")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.strip() == "[]"


# -- the stand-in engine ---------------------------------------------------------------------


def test_engine_shows_the_model_its_input_and_previews(engine, torch_cnn):
    net, x = torch_cnn
    ctx = Context()
    ctx.socket = engine.socket()
    m = ctx.model()
    m.torch(net, x).inputs(x).visualize_inputs(True).position(0, 4, 0).update()
    maps = [np.ones((6, 6)), np.ones((4, 4))]
    m.xai_previews(maps, "gradcam").update()
    m.torch(net, x)  # the first file is gone now: the engine read it when it came
    graph = onnx.load(m.proto.onnx.onnx_filepath)
    m.xai_previews({"/features/2/Conv": np.ones((4, 4))}, "guided_gradcam").update()
    held = {o["id"]: o for o in engine.scene()["objects"]}[m.proto.id]
    assert held["type"] == "Model" and held["content"] == "onnx"
    assert held["transformation"]["position"][:3] == [0.0, 4.0, 0.0]
    summary = held["summary"]
    assert summary["model"]["nodes"] == len(graph.graph.node) and summary["model"]["opset"] == 12
    assert summary["model"]["inputs"] == [graph.graph.input[0].name]
    assert summary["model"]["outputs"] == [o.name for o in graph.graph.output]
    assert summary["model"]["input_shapes"] == [[1, 3, 8, 8]]
    assert summary["input"]["shape"] == [1, 3, 8, 8] and summary["input"]["dtype"] == "<f4"
    assert summary["visualize_inputs"] is True
    assert summary["previews"] == {"gradcam": {"layers": ["", ""], "shapes": [[6, 6], [4, 4]]},
                                   "guided_gradcam": {"layers": ["/features/2/Conv"], "shapes": [[4, 4]]}}
    m.delete()
    assert m.proto.id not in {o["id"] for o in engine.scene()["objects"]}


def test_engine_names_a_model_it_cannot_read(engine, tmp_path):
    bad = tmp_path / "bad.onnx"
    bad.write_bytes(b"not a model")
    m = Model(engine.socket()).onnx(bad).update()
    held = {o["id"]: o for o in engine.scene()["objects"]}[m.proto.id]
    assert "cannot read the model" in held["summary"]["model"]["error"]
