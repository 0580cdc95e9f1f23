"""The stand-in engine's account of models: odd and broken ONNX files, paths it must not read."""
import os
import socket
import struct
import threading
import time

import numpy as np
import pytest

from welkor.proto import wobj_wire
from welkor.render.ptcloud import PtCloud

onnx = pytest.importorskip("onnx")
from onnx import TensorProto, helper  # noqa: E402
from helpers.protobytes import field, varint  # noqa: E402

F = TensorProto.FLOAT


def model_of(inputs, outputs, nodes=(), initializers=(), sparse=()):
    graph = helper.make_graph(list(nodes), "g", inputs, outputs, initializer=list(initializers))
    graph.sparse_initializer.extend(sparse)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def relu(shape):
    return model_of([helper.make_tensor_value_info("x", F, shape)], [helper.make_tensor_value_info("y", F, shape)],
                    [helper.make_node("Relu", ["x"], ["y"])])


def with_input(type_proto):
    return model_of([helper.make_value_info("x", type_proto)], [helper.make_tensor_value_info("y", F, None)])


def nested():
    branch = helper.make_graph([helper.make_node("Identity", ["x"], ["z"])], "b", [],
                               [helper.make_tensor_value_info("z", F, None)])
    node = helper.make_node("If", ["c"], ["y"], then_branch=branch, else_branch=branch)
    return model_of([helper.make_tensor_value_info("c", TensorProto.BOOL, []),
                     helper.make_tensor_value_info("x", F, [2])], [helper.make_tensor_value_info("y", F, None)], [node])


def weights():
    w = helper.make_tensor("w", F, [2], [1.0, 2.0])
    s = helper.make_sparse_tensor(helper.make_tensor("s", F, [1], [3.0]), helper.make_tensor("i", TensorProto.INT64,
                                                                                                [1], [0]), [2])
    return model_of([helper.make_tensor_value_info("x", F, [2]), helper.make_tensor_value_info("w", F, [2]),
                     helper.make_tensor_value_info("s", F, [2])], [helper.make_tensor_value_info("y", F, [2])],
                    [helper.make_node("Add", ["x", "w"], ["y"])], [w], [s])


def deep_sequence(depth):
    # Written by hand: the protobuf runtime refuses to build types nested this deep.
    t = field(1, b"\x08\x01")  # a float tensor
    for _ in range(depth):
        t = field(4, field(1, t))  # a sequence of it
    return field(7, field(11, field(1, b"x") + field(2, t)))


def long_shape(rank):
    # Written by hand: the onnx helpers take seconds for millions of dimensions.
    value = field(1, b"x") + field(2, field(1, b"\x08\x01" + field(2, field(1, b"\x08\x01") * rank)))
    return field(7, field(11, value)) + field(8, b"\x10\x11")


def many_values(inputs, outputs):
    # Inputs i0, i1, ... (i0 also a weight) and outputs o0, o1, ...
    graph = b"".join(field(11, field(1, b"i%d" % i)) for i in range(inputs))
    graph += b"".join(field(12, field(1, b"o%d" % i)) for i in range(outputs))
    return field(7, graph + field(5, field(8, b"i0")))


def not_utf8():
    dim = field(1, field(2, b"N\xfe"))
    value = field(1, b"in\xff") + field(2, field(1, b"\x08\x01" + field(2, dim)))
    return field(7, field(11, value) + field(12, field(1, b"out\xc3"))) + field(8, b"\x10\x11")


GOOD = relu([1, 3]).SerializeToString()
CUT = [1] * 64 + ["... 100 dimensions in all"]

# name -> (file bytes, what the account shows: a dict of expected keys, or "error")
CASES = {
    "no shape": (relu(None).SerializeToString(), {"inputs": ["x"], "input_shapes": [None], "nodes": 1}),
    "symbolic dims": (relu(["N", 3, None]).SerializeToString(), {"input_shapes": [["N", 3, None]]}),
    "scalar": (relu([]).SerializeToString(), {"input_shapes": [[]]}),
    "sequence": (with_input(helper.make_sequence_type_proto(helper.make_tensor_type_proto(F, [2]))).SerializeToString(),
                 {"inputs": ["x"], "input_shapes": [None], "nodes": 0}),
    "map": (with_input(helper.make_map_type_proto(TensorProto.INT64,
                                                  helper.make_tensor_type_proto(F, [2]))).SerializeToString(),
            {"input_shapes": [None]}),
    "optional": (with_input(helper.make_optional_type_proto(helper.make_tensor_type_proto(F, [2]))).SerializeToString(),
                 {"input_shapes": [None]}),
    "sparse tensor": (with_input(helper.make_sparse_tensor_type_proto(F, [4, 4])).SerializeToString(),
                      {"input_shapes": [[4, 4]]}),
    "untyped input": (model_of([onnx.ValueInfoProto(name="x")], []).SerializeToString(),
                      {"inputs": ["x"], "input_shapes": [None], "outputs": []}),
    "deeply nested type": (deep_sequence(300), "error"),
    "empty graph": (model_of([], []).SerializeToString(), {"nodes": 0, "inputs": [], "outputs": [], "opset": 17}),
    "no graph": (onnx.ModelProto(ir_version=8).SerializeToString(), {"nodes": 0, "inputs": [], "opset": None}),
    "empty file": (b"", {"nodes": 0, "inputs": []}),
    "nested graphs": (nested().SerializeToString(), {"nodes": 1, "inputs": ["c", "x"], "input_shapes": [[], [2]]}),
    "weights are no inputs": (weights().SerializeToString(), {"inputs": ["x"], "nodes": 1}),
    "garbage": (bytes(range(256)) * 8, "error"),
    "text": (b"this is not a model\n" * 10, "error"),
    "truncated": (GOOD[: len(GOOD) // 2], "error"),
    "cut in a length": (GOOD[:3], "error"),
    "zeros": (bytes(4096), "error"),
    "long shape": (long_shape(100), {"inputs": ["x"], "input_shapes": [CUT], "opset": 17}),
    "many inputs and outputs": (many_values(1501, 1200), {
        "inputs": [f"i{i}" for i in range(1, 1001)] + ["... 1500 inputs in all"], "input_shapes": [None] * 1000,
        "outputs": [f"o{i}" for i in range(1000)] + ["... 1200 outputs in all"]}),
    "names not UTF-8": (not_utf8(), {"inputs": ["in\ufffd"], "input_shapes": [["N\ufffd"]], "outputs": ["out\ufffd"]}),
}


def account(engine, obj):
    return {o["id"]: o for o in engine.scene()["objects"]}[obj.proto.id]["summary"]["model"]


@pytest.mark.parametrize("how", ["path", "bytes"])
def test_every_model_file_gets_an_answer(engine, ctx, tmp_path, how):
    models = {}
    cases = {k: v for k, v in CASES.items() if how == "path" or v[0]}  # empty bytes send no model
    for i, (name, (data, _)) in enumerate(cases.items()):
        path = tmp_path / f"m{i}.onnx"
        path.write_bytes(data)
        m = ctx.model()
        models[name] = m.onnx(str(path) if how == "path" else data).update()
    for name, (data, expected) in cases.items():
        got = account(engine, models[name])
        if expected == "error":
            assert got["error"].startswith("cannot read the model"), name
        elif expected is not None:
            assert "error" not in got, (name, got)
            assert {k: got[k] for k in expected} == expected, name
    assert ctx.text("still here").update() is not None  # the engine lives on
    ok = ctx.model().onnx(GOOD).update()
    assert account(engine, ok)["input_shapes"] == [[1, 3]]


def raw_model_path(sock, ident, path):
    env = wobj_wire.Wobj(id=ident, type="Model", name=f"m{ident}")
    env.onnx.onnx_filepath = path
    t0 = time.monotonic()
    sock.add_to_q(env, False)
    return time.monotonic() - t0


def test_paths_it_must_not_read_are_refused(engine, tmp_path):
    fifo = tmp_path / "pipe.onnx"
    os.mkfifo(fifo)
    huge = tmp_path / "huge.onnx"
    with open(huge, "wb") as f:
        f.truncate(3 << 30)  # sparse
    link = tmp_path / "link.onnx"
    (tmp_path / "real.onnx").write_bytes(GOOD)
    link.symlink_to(tmp_path / "real.onnx")
    sock = engine.socket(timeout=5)
    cases = {1: (str(fifo), "not a regular file"), 2: ("/dev/zero", "not a regular file"),
             3: (str(tmp_path), "not a regular file"), 4: (str(huge), "larger than 2 GiB"),
             5: (str(tmp_path / "missing.onnx"), "No such file or directory"), 6: (str(link), None),
             7: ("/etc/passwd\0.onnx", "embedded null byte")}
    for ident, (path, _) in cases.items():
        assert raw_model_path(sock, ident, path) < 2
    held = {o["id"]: o["summary"]["model"] for o in engine.scene()["objects"]}
    for ident, (path, why) in cases.items():
        if why is None:
            assert held[ident]["inputs"] == ["x"] and held[ident]["file"] == path
        else:
            assert held[ident] == {"file": path, "error": "cannot read the model: " + why}


def test_a_large_model_is_outlined_without_reading_its_weights(engine, tmp_path):
    # A valid model whose one weight is 1.5 GiB of (sparse) zeros: only the field heads are read.
    weight_size = 3 << 29
    head = onnx.TensorProto(name="w", data_type=F, dims=[weight_size // 4]).SerializeToString()
    tensor_head = head + b"\x4a" + varint(weight_size)  # raw_data (field 9), then its bytes
    tensor_len = len(tensor_head) + weight_size
    graph_tail = relu([1, 3]).graph
    graph_tail.ClearField("initializer")
    tail = graph_tail.SerializeToString()
    graph_len = 1 + len(varint(tensor_len)) + tensor_len + len(tail)
    model_head = b"\x42" + varint(len(b"\x10\x11")) + b"\x10\x11" + b"\x3a" + varint(graph_len)  # opset 17; graph
    path = tmp_path / "big.onnx"
    with open(path, "wb") as f:
        f.write(model_head + b"\x2a" + varint(tensor_len) + tensor_head)
        f.seek(weight_size, os.SEEK_CUR)
        f.write(tail)
    assert os.path.getsize(path) > weight_size
    sock = engine.socket(timeout=5)
    assert raw_model_path(sock, 1, str(path)) < 1
    t0 = time.monotonic()
    got = {o["id"]: o for o in engine.scene()["objects"]}[1]["summary"]["model"]
    assert time.monotonic() - t0 < 5
    assert got == {"file": str(path), "nodes": 1, "inputs": ["x"], "input_shapes": [[1, 3]], "outputs": ["y"],
                   "opset": 17}


def test_table_and_point_cloud_paths_are_recorded_not_opened(engine, tmp_path):
    fifo = tmp_path / "cloud.ply"
    os.mkfifo(fifo)
    sock = engine.socket(timeout=5)
    t0 = time.monotonic()
    p = PtCloud(sock, str(fifo)).update()
    assert time.monotonic() - t0 < 2
    assert {o["id"]: o for o in engine.scene()["objects"]}[p.proto.id]["filepath"] == [str(fifo)]


def test_a_model_file_replaced_before_it_is_read_shows_the_last_one(engine, ctx, tmp_path):
    first, second = tmp_path / "a.onnx", tmp_path / "b.onnx"
    first.write_bytes(relu([1, 2]).SerializeToString())
    second.write_bytes(relu([5, 6]).SerializeToString())
    m = ctx.model().onnx(str(first)).update()
    m.onnx(str(second)).update()
    got = account(engine, m)
    assert got["file"] == str(second) and got["input_shapes"] == [[5, 6]]


def test_a_torch_model_shows_its_example_input(engine, ctx, torch):
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU())
    x = torch.zeros(1, 3, 8, 8)
    m = ctx.model().torch(net, x).update()
    summary = {o["id"]: o for o in engine.scene()["objects"]}[m.proto.id]["summary"]
    assert summary["model"]["input_shapes"] == [[1, 3, 8, 8]]
    assert summary["input"]["shape"] == [1, 3, 8, 8] and summary["input"]["dtype"] == "<f4"
    m.inputs(np.full((1, 3, 4, 4), 2, np.int64)).update()  # a later input replaces it, in the model's type
    summary = {o["id"]: o for o in engine.scene()["objects"]}[m.proto.id]["summary"]
    assert summary["input"]["shape"] == [1, 3, 4, 4] and summary["input"]["dtype"] == "<f4"


def test_a_frame_about_a_model_in_a_fifo_does_not_hold_up_another_client(engine, tmp_path):
    fifo = tmp_path / "slow.onnx"
    os.mkfifo(fifo)
    with socket.create_connection(("127.0.0.1", engine.port), timeout=5) as raw:
        env = wobj_wire.Wobj(id=7, type="Model", name="m")
        env.onnx.onnx_filepath = str(fifo)
        data = env.SerializeToString()
        raw.sendall(struct.pack("<I", len(data)) + data)
        assert raw.recv(4) == struct.pack("<I", 0)
    sock = engine.socket(timeout=2)
    t0 = time.monotonic()
    sock.add_to_q(wobj_wire.Wobj(id=8, type="Dial", name="other"), False)
    assert time.monotonic() - t0 < 1


@pytest.mark.parametrize("kind, how", [("long shape", "path"), ("long shape", "bytes"), ("many inputs", "path")])
def test_other_clients_are_served_while_a_large_outline_is_read(engine, tmp_path, kind, how):
    # 30 MiB of one input's dimensions; 5 MiB of inputs
    model = long_shape(8_000_000) if kind == "long shape" else field(7, field(11, field(1, b"x")) * 1_000_000)
    path = tmp_path / "long.onnx"
    path.write_bytes(model)
    took, stop = [], threading.Event()

    def other():
        sock = engine.socket(timeout=10)
        while not stop.is_set():
            t0 = time.monotonic()
            sock.add_to_q(wobj_wire.Wobj(id=2, type="Dial", name="other"), False)
            took.append(time.monotonic() - t0)
            time.sleep(0.005)

    t = threading.Thread(target=other)
    t.start()
    try:
        time.sleep(0.2)
        env = wobj_wire.Wobj(id=1, type="Model", name="long")
        if how == "path":
            env.onnx.onnx_filepath = str(path)
        else:
            env.onnx.onnx_bytes = model
        engine.socket(timeout=10).add_to_q(env, False)
        got = {o["id"]: o for o in engine.scene()["objects"]}[1]["summary"]["model"]
        time.sleep(0.2)
    finally:
        stop.set()
        t.join(10)
    if kind == "long shape":
        assert got["input_shapes"] == [[1] * 64 + ["... 8000000 dimensions in all"]] and got["opset"] == 17
    else:
        assert len(got["inputs"]) == 1001 and got["inputs"][-1] == "... 1000000 inputs in all"
    assert len(took) > 10 and max(took) < 0.1  # the whole outline decoded on the frame loop took seconds


def test_a_scene_with_names_not_utf8_is_printed(engine_factory):
    engine = engine_factory(dump=False)
    sock = engine.socket(timeout=5)
    env = wobj_wire.Wobj(id=1, type="Model", name="m")
    env.onnx.onnx_bytes = not_utf8()
    sock.add_to_q(env, False)
    out = engine.stop()
    assert "'inputs': ['in\ufffd'], 'input_shapes': [['N\ufffd']], 'outputs': ['out\ufffd']" in out
    assert "Traceback" not in out and engine.process.returncode == 0
