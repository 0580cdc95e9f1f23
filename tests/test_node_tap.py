"""welkor.node_tap: intermediate node outputs of ONNX graphs exposed as graph outputs."""
import os
import shutil

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")

from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from onnx.reference import ReferenceEvaluator  # noqa: E402

from welkor.node_tap import node_tap, tensor_has_valid_type  # noqa: E402

RNG = np.random.default_rng(0)
FLOAT_OPS = set(
    "Acos Acosh Asin Asinh Atan Atanh AveragePool BatchNormalization Ceil Celu Conv ConvTranspose Cos Cosh Det "
    "Elu Exp Floor GRU GlobalAveragePool GlobalLpPool GlobalMaxPool HardSigmoid Hardmax InstanceNormalization "
    "Inverse LRN LSTM LeakyRelu Log LogSoftmax LpNormalization LpPool MaxRoiPool MaxUnpool Mean "
    "MeanSquaredDistance MeanVarianceNormalization NegativeLogLikelihoodLoss RNN RandomNormal RandomNormalLike "
    "RandomUniform RandomUniformLike Reciprocal Relu RoiAlign Round Selu Sigmoid Sin Sinh Softmax "
    "SoftmaxCrossEntropyLoss Softplus Softsign Sqrt Sum Tan Tanh ThresholdedRelu".split()
)


# ---------------------------------------------------------------------------------------------
# Graphs built here, each with the feeds to run it.

def make_model(nodes, inputs, outputs, initializers=(), opset=17):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def init(name, shape, dtype=np.float32):
    return numpy_helper.from_array((0.3 * RNG.standard_normal(shape)).astype(dtype), name)


def check(path):
    """onnx's checker, tolerating only its complaint about an output without a shape."""
    try:
        onnx.checker.check_model(path)
    except onnx.checker.ValidationError as e:
        assert str(e).endswith("Field 'shape' of 'type' is required but missing."), e


def cnn():
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], name="first", pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Conv", ["p1", "w2"], ["c2"], name="second"),
        helper.make_node("ConvTranspose", ["c2", "wt"], ["ct"], name="up"),
        helper.make_node("Conv", ["ct", "w3"], ["c3"], name="third"),
        helper.make_node("Flatten", ["c3"], ["f"]),
        helper.make_node("Gemm", ["f", "wg"], ["logits"], transB=1),
    ]
    inits = [init("w1", (4, 3, 3, 3)), init("b1", (4,)), init("w2", (4, 4, 3, 3)), init("wt", (4, 4, 3, 3)),
             init("w3", (2, 4, 3, 3)), init("wg", (5, 2 * 2 * 2))]
    model = make_model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                       [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 5])], inits)
    return model, {"x": RNG.standard_normal((1, 3, 8, 8)).astype(np.float32)}


def lstm_omitted_output():
    # Y is omitted (empty name): an optional output that is not produced
    nodes = [
        helper.make_node("LSTM", ["x", "W", "R", "B"], ["", "Y_h"], hidden_size=4),
        helper.make_node("Tanh", ["Y_h"], ["t"]),
        helper.make_node("Relu", ["t"], ["out"]),
    ]
    inits = [init("W", (1, 16, 3)), init("R", (1, 16, 4)), init("B", (1, 32))]
    model = make_model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [5, 2, 3])],
                       [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 2, 4])], inits)
    return model, {"x": RNG.standard_normal((5, 2, 3)).astype(np.float32)}


def float64_chain():
    nodes = [
        helper.make_node("Relu", ["x"], ["a"]),
        helper.make_node("Add", ["a", "c"], ["b"]),
        helper.make_node("Sigmoid", ["b"], ["s"]),
        helper.make_node("Exp", ["s"], ["e"]),
        helper.make_node("Mul", ["e", "c"], ["out"]),
    ]
    model = make_model(nodes, [helper.make_tensor_value_info("x", TensorProto.DOUBLE, [2, 3])],
                       [helper.make_tensor_value_info("out", TensorProto.DOUBLE, [2, 3])],
                       [init("c", (2, 3), np.float64)])
    return model, {"x": RNG.standard_normal((2, 3))}


def int_graph():
    nodes = [
        helper.make_node("Add", ["x", "k"], ["a"]),
        helper.make_node("Mul", ["a", "k"], ["m"]),
        helper.make_node("Neg", ["m"], ["n"]),
        helper.make_node("Abs", ["n"], ["out"]),
    ]
    k = numpy_helper.from_array(np.array([3, -2, 5], dtype=np.int64), "k")
    model = make_model(nodes, [helper.make_tensor_value_info("x", TensorProto.INT64, [3])],
                       [helper.make_tensor_value_info("out", TensorProto.INT64, [3])], [k])
    return model, {"x": np.array([1, 2, -7], dtype=np.int64)}


def unknown_shape():
    # the Reshape target comes from an input of unknown length: inference knows the type, not the
    # rank; the checker then complains about the missing shape, which the tap tolerates
    nodes = [
        helper.make_node("Relu", ["x"], ["r"]),
        helper.make_node("Reshape", ["r", "shape"], ["rs"]),
        helper.make_node("Sigmoid", ["rs"], ["out"]),
    ]
    model = make_model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 6]),
                               helper.make_tensor_value_info("shape", TensorProto.INT64, ["n"])],
                       [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)])
    return model, {"x": RNG.standard_normal((2, 6)).astype(np.float32), "shape": np.array([3, 4], np.int64)}


def no_change():
    model = make_model([helper.make_node("Relu", ["x"], ["y"])],
                       [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
                       [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])])
    return model, {"x": np.array([-1, 1], np.float32)}


def custom_op():
    # a node of an unknown domain: its output type cannot be inferred
    nodes = [helper.make_node("Relu", ["x"], ["r"]),
             helper.make_node("Mystery", ["r"], ["q"], domain="example.custom"),
             helper.make_node("Identity", ["q"], ["out"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, [2])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                   helper.make_opsetid("example.custom", 1)]), None


def write(model, path):
    os.makedirs(os.path.dirname(str(path)) or ".", exist_ok=True)
    onnx.save(model, str(path))
    return str(path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def exposed_names(path, original):
    initial = {o.name for o in original.graph.output}
    return [o.name for o in onnx.load(path).graph.output if o.name not in initial]


def assert_runs_and_matches(path, original, feeds):
    """The file passes the checker, onnxruntime runs it, and each exposed output is the value the
    reference evaluator computes for that intermediate tensor of the original model."""
    check(path)
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    names = [o.name for o in session.get_outputs()]
    got = dict(zip(names, session.run(None, feeds)))
    expected = ReferenceEvaluator(original).run(None, feeds, intermediate=True)
    added = exposed_names(path, original)
    assert added
    for name in added:
        assert got[name].dtype == expected[name].dtype, name
        np.testing.assert_allclose(got[name], expected[name], rtol=1e-4, atol=1e-5, err_msg=name)
    return added


# ---------------------------------------------------------------------------------------------
# The tap's steps written out in Python, declaring FLOAT up front: float32 models must come out
# byte for byte the same.

def reference_tap(model_path, overwrite_conv_names=False):
    model = onnx.load(model_path)
    external = [o.name for o in model.graph.output]
    counter = 0
    for node in model.graph.node:
        if node.op_type == "Conv" and overwrite_conv_names:
            node.name = f"Conv_{counter}"
            counter += 1
        for name in [o for o in node.output if o not in external]:
            elem = TensorProto.FLOAT if node.op_type in FLOAT_OPS else TensorProto.UNDEFINED
            model.graph.output.extend(
                [helper.make_tensor_value_info(name, elem, None, "Added to expose Intermediate Node data")])
    model = onnx.shape_inference.infer_shapes(model)
    for i in range(len(model.graph.output) - 1, -1, -1):
        if model.graph.output[i].type.tensor_type.elem_type == TensorProto.UNDEFINED:
            del model.graph.output[i]
    return model.SerializeToString()


GRAPHS = {"cnn": cnn, "lstm": lstm_omitted_output, "float64": float64_chain, "int64": int_graph,
          "unknown_shape": unknown_shape}


@pytest.mark.parametrize("kind", sorted(GRAPHS))
def test_exposed_outputs_run_and_equal_the_intermediate_values(kind, tmp_path):
    model, feeds = GRAPHS[kind]()
    path = write(model, tmp_path / "model.onnx")
    before = read(path)
    out = node_tap(path, False)
    assert out == str(tmp_path / "model_exposed_nodes.onnx")
    assert read(path) == before  # the input stays as it was
    added = assert_runs_and_matches(out, model, feeds)
    # every node output with a name is exposed, the graph's own outputs once
    expected = [o for n in model.graph.node for o in n.output if o and o not in {"logits", "out", "y"}]
    assert added == expected
    outputs = [o.name for o in onnx.load(out).graph.output]
    assert len(outputs) == len(set(outputs))


def test_float64_outputs_keep_their_type(tmp_path):
    model, _ = float64_chain()
    out = node_tap(write(model, tmp_path / "m.onnx"), False)
    types = {o.name: o.type.tensor_type.elem_type for o in onnx.load(out).graph.output}
    assert set(types.values()) == {TensorProto.DOUBLE}


def test_int_outputs_keep_their_type(tmp_path):
    model, _ = int_graph()
    out = node_tap(write(model, tmp_path / "m.onnx"), False)
    assert {o.type.tensor_type.elem_type for o in onnx.load(out).graph.output} == {TensorProto.INT64}


def test_lstm_omitted_output_is_not_declared(tmp_path):
    model, _ = lstm_omitted_output()
    out = node_tap(write(model, tmp_path / "m.onnx"), False)
    assert [o.name for o in onnx.load(out).graph.output] == ["out", "Y_h", "t"]


@pytest.mark.parametrize("conv_names", [False, True])
def test_float32_model_is_byte_for_byte_the_plain_result(tmp_path, conv_names):
    model, _ = cnn()
    path = write(model, tmp_path / "cnn.onnx")
    out = node_tap(path, False, overwrite_conv_names=conv_names)
    assert read(out) == reference_tap(path, conv_names)


def test_conv_names_are_numbered_in_graph_order(tmp_path):
    model, _ = cnn()
    out = node_tap(write(model, tmp_path / "cnn.onnx"), False, overwrite_conv_names=True)
    names = [(n.op_type, n.name) for n in onnx.load(out).graph.node if n.op_type.startswith("Conv")]
    assert names == [("Conv", "Conv_0"), ("Conv", "Conv_1"), ("ConvTranspose", "up"), ("Conv", "Conv_2")]


def test_overwrite_replaces_the_input(tmp_path):
    model, feeds = cnn()
    path = write(model, tmp_path / "cnn.onnx")
    assert node_tap(path, True) == path
    assert os.listdir(tmp_path) == ["cnn.onnx"]
    assert_runs_and_matches(path, model, feeds)


def test_nothing_to_expose_writes_nothing(tmp_path, capsys):
    model, _ = no_change()
    path = write(model, tmp_path / "m.onnx")
    assert node_tap(path, False, verbose=True, overwrite_conv_names=True) == path
    assert os.listdir(tmp_path) == ["m.onnx"]
    assert capsys.readouterr().out == (
        f"The following nodes were exposed as outputs in the {path} model:\n []\n"
        "No change required for ONNX model: All nodes already exposed as outputs\n")


def test_verbose_lists_the_exposed_nodes(tmp_path, capsys):
    model, _ = float64_chain()
    path = write(model, tmp_path / "m.onnx")
    node_tap(path, False, verbose=True)
    assert capsys.readouterr().out == (
        f"The following nodes were exposed as outputs in the {path} model:\n ['a', 'b', 's', 'e']\n")


def test_untyped_output_is_dropped_and_announced(tmp_path, capsys):
    model, _ = custom_op()
    path = write(model, tmp_path / "m.onnx")
    out = node_tap(path, False, verbose=True)
    assert [o.name for o in onnx.load(out).graph.output] == ["out", "r"]
    text = capsys.readouterr().out
    assert text.count("Type could not be inferred") == 1
    assert "Type could not be inferred for the following output, it will be not be exposed:\n name: \"q\"" in text


def test_missing_shape_complaint_is_tolerated(tmp_path, capsys):
    model, feeds = unknown_shape()
    path = write(model, tmp_path / "m.onnx")
    unchecked = node_tap(path, False, run_checker=False)
    with pytest.raises(onnx.checker.ValidationError, match="shape"):
        onnx.checker.check_model(onnx.load(unchecked))
    out = node_tap(path, False, verbose=True)
    text = capsys.readouterr().out
    assert "Warning: Ignoring the following error because it is probably an ONNX Checker error:  " in text
    assert text.rstrip().endswith("is required but missing.")
    session = ort.InferenceSession(out, providers=["CPUExecutionProvider"])
    assert len(session.run(None, feeds)) == 3
    capsys.readouterr()
    node_tap(path, False)
    assert capsys.readouterr().out == ""


def test_other_checker_errors_reach_the_caller_and_nothing_is_written(tmp_path):
    model = make_model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Relu", ["r"], ["y"])],
                       [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
                       [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])])
    model.ir_version = 1  # too old for opset 17: the checker refuses it
    path = write(model, tmp_path / "m.onnx")
    with pytest.raises(onnx.checker.ValidationError):
        node_tap(path, False)
    assert os.listdir(tmp_path) == ["m.onnx"]
    assert node_tap(path, False, run_checker=False) == str(tmp_path / "m_exposed_nodes.onnx")


@pytest.mark.parametrize("folder, name, result", [
    ("run.1", "net.onnx", "run.1/net_exposed_nodes.onnx"),
    ("models", "net.best.onnx", "models/net.best_exposed_nodes.onnx"),
    ("a.b/c.d", "model.onnx", "a.b/c.d/model_exposed_nodes.onnx"),
])
def test_new_name_comes_from_the_file_name_only(tmp_path, folder, name, result):
    model, feeds = cnn()
    path = write(model, tmp_path / folder / name)
    out = node_tap(path, False)
    assert out == str(tmp_path / result)
    assert_runs_and_matches(out, model, feeds)


def test_file_name_without_dot_raises_index_error_and_writes_nothing(tmp_path):
    model, _ = cnn()
    path = write(model, tmp_path / "run.1" / "net")
    with pytest.raises(IndexError):
        node_tap(path, False)
    assert os.listdir(tmp_path / "run.1") == ["net"]
    assert node_tap(path, True) == path  # overwriting needs no new name


def test_path_objects_and_other_extensions(tmp_path):
    model, feeds = cnn()
    path = write(model, tmp_path / "cnn.onnx")
    out = node_tap(tmp_path / "cnn.onnx", False)
    assert out == str(tmp_path / "cnn_exposed_nodes.onnx")
    # a file with another extension goes through onnx.load / onnx.save, with the same result
    other = tmp_path / "cnn.model"
    shutil.copy(path, other)
    assert read(node_tap(str(other), False)) == read(out)


def test_external_data_is_loaded_and_saved_inline(tmp_path):
    model, feeds = cnn()
    path = str(tmp_path / "ext.onnx")
    saved = onnx.ModelProto()
    saved.CopyFrom(model)  # saving as external data changes the model it is given
    onnx.save(saved, path, save_as_external_data=True, location="ext.data", size_threshold=0)
    out = node_tap(path, False)
    assert_runs_and_matches(out, model, feeds)
    assert not any(t.HasField("data_location") and t.data_location == TensorProto.EXTERNAL
                   for t in onnx.load(out, load_external_data=False).graph.initializer)


def test_load_errors_pass_through(tmp_path):
    with pytest.raises(FileNotFoundError):
        node_tap(str(tmp_path / "missing.onnx"), False)
    bad = tmp_path / "bad.onnx"
    bad.write_bytes(b"\xff\xff\xff not a model")
    with pytest.raises(Exception) as info:
        node_tap(str(bad), False)
    with pytest.raises(type(info.value)):
        onnx.load(str(bad))
    assert os.listdir(tmp_path) == ["bad.onnx"]


def test_tensor_has_valid_type(capsys):
    typed = helper.make_tensor_value_info("a", TensorProto.FLOAT, None)
    untyped = helper.make_tensor_value_info("b", TensorProto.UNDEFINED, None)
    sequence = onnx.ValueInfoProto(name="c")
    sequence.type.sequence_type.elem_type.tensor_type.elem_type = TensorProto.FLOAT
    assert tensor_has_valid_type(typed, True) is True
    assert tensor_has_valid_type(untyped, False) is False
    assert tensor_has_valid_type(sequence, False) is False
    assert capsys.readouterr().out == ""
    tensor_has_valid_type(untyped, True)
    assert capsys.readouterr().out == (
        "Type could not be inferred for the following output, it will be not be exposed:\n " + str(untyped) + "\n")
    with pytest.raises(TypeError):
        tensor_has_valid_type(typed)


def test_signatures():
    import inspect

    assert str(inspect.signature(node_tap)) == (
        "(model_path, overwrite, run_checker=True, verbose=False, overwrite_conv_names=False)")
    assert node_tap.__doc__.startswith("Exposes each intermediary node as one of the ONNX model's graph outputs.")
    assert tensor_has_valid_type.__doc__ == "Ensures ValueProto tensor element type is not UNDEFINED"
    with pytest.raises(TypeError):
        node_tap("x.onnx")


def test_plain_onnx_files_skip_onnx_load_and_save(tmp_path, monkeypatch):
    # a ".onnx" file without external data is read and written as bytes; the result is what
    # onnx.load / onnx.save give (see test_path_objects_and_other_extensions)
    model, feeds = cnn()
    path = write(model, tmp_path / "cnn.onnx")

    def refuse(*args, **kwargs):
        raise AssertionError("not expected here")

    monkeypatch.setattr(onnx, "load", refuse)
    monkeypatch.setattr(onnx, "save", refuse)
    out = node_tap(path, False)
    monkeypatch.undo()
    assert_runs_and_matches(out, model, feeds)


# ---------------------------------------------------------------------------------------------
# Paths as the os module takes them, and files written whole.

@pytest.mark.parametrize("as_bytes", [False, True])
def test_bytes_and_undecodable_paths(tmp_path, as_bytes):
    model, feeds = cnn()
    for raw in (b"p.onnx", b"m\xff.onnx"):  # a name that is not UTF-8 is legal on Linux
        name = os.fsdecode(raw)
        path = write(model, tmp_path / name)
        out = node_tap(os.fsencode(path) if as_bytes else path, False)
        expected = str(tmp_path / name.replace(".onnx", "_exposed_nodes.onnx"))
        assert out == (os.fsencode(expected) if as_bytes else expected)
        plain = tmp_path.parent / f"{tmp_path.name}-check.onnx"  # onnx's checker takes UTF-8 paths only
        shutil.copy(expected, plain)
        assert_runs_and_matches(str(plain), model, feeds)
    assert sorted(os.listdir(tmp_path)) == sorted(
        os.fsdecode(n) for n in (b"m\xff.onnx", b"m\xff_exposed_nodes.onnx", b"p.onnx", b"p_exposed_nodes.onnx"))
    # overwriting returns the path as given
    assert node_tap(os.fsencode(path) if as_bytes else path, True) == (os.fsencode(path) if as_bytes else path)


def test_verbose_names_a_bytes_path_as_decoded(tmp_path, capsys):
    model, _ = float64_chain()
    path = write(model, tmp_path / "m.onnx")
    node_tap(os.fsencode(path), False, verbose=True)
    assert capsys.readouterr().out == (
        f"The following nodes were exposed as outputs in the {path} model:\n ['a', 'b', 's', 'e']\n")


@pytest.mark.parametrize("bad", [3, 3.0, None, ["m.onnx"]])
def test_a_path_that_is_no_path_is_refused_before_any_work(tmp_path, bad, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("no work expected")

    monkeypatch.setattr(onnx, "load", refuse)
    r, w = os.pipe()  # file descriptor 3 or so: it must be neither read nor closed
    try:
        with pytest.raises(TypeError, match=r"^model_path must be a path \(str, bytes or os.PathLike\), not "):
            node_tap(r if bad == 3 else bad, False)
        os.write(w, b"x")
        assert os.read(r, 1) == b"x"
    finally:
        os.close(r)
        os.close(w)


def test_a_link_planted_at_the_output_name_is_replaced_not_followed(tmp_path):
    model, feeds = cnn()
    path = write(model, tmp_path / "m.onnx")
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    os.symlink(victim, tmp_path / "m_exposed_nodes.onnx")
    out = node_tap(path, False)
    assert victim.read_bytes() == b"keep" and not os.path.islink(out)
    assert_runs_and_matches(out, model, feeds)


def test_overwriting_through_a_link_rewrites_the_file_it_leads_to(tmp_path):
    model, feeds = cnn()
    real = write(model, tmp_path / "v3.onnx")
    os.chmod(real, 0o600)
    os.symlink("v3.onnx", tmp_path / "latest.onnx")
    assert node_tap(str(tmp_path / "latest.onnx"), True) == str(tmp_path / "latest.onnx")
    assert os.readlink(tmp_path / "latest.onnx") == "v3.onnx"
    assert os.stat(real).st_mode & 0o777 == 0o600  # a replaced file keeps its permissions
    assert_runs_and_matches(real, model, feeds)
    assert sorted(os.listdir(tmp_path)) == ["latest.onnx", "v3.onnx"]


@pytest.mark.parametrize("mask", [0o022, 0o077])
def test_new_files_take_their_mode_from_the_umask(tmp_path, mask):
    model, _ = cnn()
    path = write(model, tmp_path / "m.onnx")
    old = os.umask(mask)
    try:
        out = node_tap(path, False)
        assert os.umask(mask) == mask  # the tap leaves the process umask alone
    finally:
        os.umask(old)
    assert os.stat(out).st_mode & 0o777 == 0o666 & ~mask


FULL_DISK = """
import os, resource, signal, sys
from welkor.node_tap import node_tap
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
limit = os.path.getsize(sys.argv[1]) // 2
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    node_tap(sys.argv[1], sys.argv[2] == "overwrite")
except OSError as e:
    print(e.errno)
"""


@pytest.mark.parametrize("name", ["m.onnx", "m.model"], ids=["bytes", "onnx.save"])
@pytest.mark.parametrize("overwrite", ["overwrite", "beside"])
def test_a_write_that_fails_part_way_leaves_every_file_as_it_was(tmp_path, name, overwrite):
    import errno
    import subprocess
    import sys

    model, _ = cnn()
    path = write(model, tmp_path / name)
    before = read(path)
    done = subprocess.run([sys.executable, "-c", FULL_DISK, path, overwrite], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == errno.EFBIG
    assert read(path) == before and os.listdir(tmp_path) == [name]


def test_other_formats_keep_their_format(tmp_path):
    model, feeds = cnn()
    path = str(tmp_path / "m.textproto")
    onnx.save(model, path)
    out = node_tap(path, False)
    assert out == str(tmp_path / "m_exposed_nodes.textproto")
    assert read(out).startswith(b"ir_version")  # text, as onnx.save writes it by that name
    binary = node_tap(write(model, tmp_path / "b.onnx"), False)
    assert onnx.load(out).SerializeToString() == read(binary)
