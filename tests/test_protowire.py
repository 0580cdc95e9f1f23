"""Malformed ONNX bytes reaching the two serialized-model walks (node_tap, Model): both give up cleanly."""
import pytest

onnx = pytest.importorskip("onnx")

from onnx import TensorProto, helper  # noqa: E402

from welkor.node_tap import node_tap  # noqa: E402
from welkor.render.model import Model  # noqa: E402
from helpers.protobytes import varint  # noqa: E402


MALFORMED = {
    "truncated varint": b"\x08\x80",
    "varint of eleven bytes": b"\x08" + b"\xff" * 10 + b"\x01",
    "length past the end": b"\x3a\x05abc",
    "length of 2**64 - 1": b"\x3a" + varint(2**64 - 1),
    "truncated fixed64": b"\x09abc",
    "truncated fixed32": b"\x0dab",
    "field number 0": b"\x02\x00",
    "field number past 32 bits": varint((7 + 2**32) << 3 | 2) + b"\x00",  # 7 when cut to 32 bits
    "group": b"\x0b\x0c",
    "node past its graph's end": b"\x3a\x02\x0a\x05" + b"\x42\x03abc",
    "name past its node's end": b"\x3a\x04\x0a\x02\x1a\x05" + b"\x42\x03abc",
}


def tiny_model():
    node = helper.make_node("Relu", ["x"], ["y"], name="relu")
    graph = helper.make_graph([node, helper.make_node("Neg", ["y"], ["z"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
                              [helper.make_tensor_value_info("z", TensorProto.FLOAT, [2])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


@pytest.mark.parametrize("data", MALFORMED.values(), ids=MALFORMED.keys())
def test_node_tap_walk_refuses_and_onnx_load_takes_over(tmp_path, monkeypatch, data):
    path = tmp_path / "m.onnx"
    path.write_bytes(data)
    real = onnx.ModelProto
    good = tiny_model()
    loaded = []

    class Accepting:  # the protobuf parser lets the bytes through: only the walk can refuse them
        @staticmethod
        def FromString(_):
            return good

    def load(p, *args, **kwargs):
        monkeypatch.setattr(onnx, "ModelProto", real)
        loaded.append(p)
        return tiny_model()

    monkeypatch.setattr(onnx, "ModelProto", Accepting)
    monkeypatch.setattr(onnx, "load", load)
    out = node_tap(str(path), False)
    assert loaded == [str(path)]
    monkeypatch.undo()
    assert [o.name for o in onnx.load(out).graph.output] == ["z", "y"]


@pytest.mark.parametrize("data", MALFORMED.values(), ids=MALFORMED.keys())
def test_model_rename_raises_and_writes_nothing(recording_socket, tmp_path, monkeypatch, data):
    torch = pytest.importorskip("torch")

    def export(model, args, f, **kwargs):
        f.write(data)

    monkeypatch.setattr(torch.onnx, "export", export)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="malformed ONNX model data"):
        Model(recording_socket).torch(torch.nn.Conv2d(1, 1, 1), torch.zeros(1, 1, 2, 2), name="m.onnx")
    assert list(tmp_path.iterdir()) == []
