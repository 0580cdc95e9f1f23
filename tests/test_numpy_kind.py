"""Numpy: arrays as NPY bytes or array files as absolute paths; flags; the send cycle."""
import io
import os

import numpy as np
import pytest

import welkor.render.numpy as numpy_kind
from welkor.proto import opcode_wire, wobj_wire
from welkor.render.numpy import Numpy

A = np.arange(6, dtype=np.float32).reshape(2, 3)
B = np.array([7, 8, 9], dtype=np.int16)


def npy(value):
    stream = io.BytesIO()
    np.save(stream, value, allow_pickle=False)
    return stream.getvalue()


class Shadow(np.ndarray):
    """An ndarray subclass declared outside numpy: not a numpy value."""


class Tensorish:
    def __array__(self, dtype=None, copy=None):
        return np.zeros(2)


def sent(sock):
    return list(sock.last.numpy.np_array)


def test_new_object_sends_nothing_then_identity_and_visualize(recording_socket):
    n = Numpy(recording_socket)
    assert len(recording_socket) == 0
    assert n.update() is n
    env = recording_socket.last
    assert (env.type, env.opcode, env.name) == ("Numpy", opcode_wire.DEFAULT, n.name)
    assert env.WhichOneof("data") == "numpy"
    assert env.numpy.visualize is True and not env.numpy.np_array and not env.filepath
    assert recording_socket.frames[0].debug is False


def test_subclass_sends_the_kind_name(recording_socket):
    class Mine(Numpy):
        pass

    m = Mine(recording_socket)
    m.update()
    assert recording_socket.last.type == "Numpy" and m.name.startswith("Mine_")


@pytest.mark.parametrize(
    "data, expected",
    [
        (A, [A]),  # a 2-D array alone is one entry
        ([A, 5, "x", B], [A, B]),
        ((B, A), [B, A]),
        ([1, 2, 3], []),
        ([], []),
        (np.float32(2.5), [np.float32(2.5)]),
        (np.array(3), [np.array(3)]),
        ([np.int8(1), [A]], [np.int8(1)]),  # nested lists are not looked into
        ("abc", []),
        (b"\x93NUMPY", []),
        (range(3), []),
        (iter([A]), []),  # an iterator is no sequence
        ({0: A}, []),
        (5, []),
        (0, []),
        (False, []),
        (np.ma.array([1, 2]), []),  # numpy.ma is another module
        ([np.zeros(2).view(Shadow)], []),
        ([Tensorish()], []),
    ],
    ids=lambda v: type(v).__name__,
)
def test_data_choice(recording_socket, data, expected):
    Numpy(recording_socket).update(data=data)
    assert sent(recording_socket) == [npy(v) for v in expected]


@pytest.mark.parametrize(
    "value",
    [
        np.ones(3, np.float16),
        np.array([1 + 2j]),
        np.array([True, False]),
        np.array(["ab", "c"]),
        np.array([b"x"]),
        np.array(["2020-01-01"], "datetime64[D]"),
        np.zeros(2, "V3"),
        np.zeros(2, [("a", "<i4"), ("b", ">f8")]),
        np.zeros(2, [("a", "i4", (2, 2))]),
        np.arange(3, dtype=">i4"),
        np.asfortranarray(np.arange(6).reshape(2, 3)),
        np.arange(10)[::3],
        np.broadcast_to(np.arange(3), (4, 3)),
        np.zeros((0, 5)),
        np.zeros((3, 0, 2), np.uint64),
    ],
    ids=lambda v: f"{v.dtype}{v.shape}",
)
def test_strange_dtypes_and_layouts_go_as_numpy_saves_them(recording_socket, value):
    Numpy(recording_socket, data=value).update()
    (entry,) = sent(recording_socket)
    assert entry == npy(value)
    back = np.load(io.BytesIO(entry), allow_pickle=False)
    assert back.dtype == value.dtype and back.shape == value.shape


@pytest.mark.parametrize(
    "bad, error, match",
    [
        (np.array([1, None], dtype=object), ValueError, "allow_pickle"),
        # 8 TiB of zeros, no memory behind it: refused before it is encoded
        (np.broadcast_to(np.float64(0), (2**40,)), ValueError, "exceeds the frame limit"),
        (np.broadcast_to(np.float64(0), (2**20, 2**20, 2**10)), ValueError, "exceeds the frame limit"),
    ],
    ids=["object", "huge", "huge-3d"],
)
def test_unencodable_arrays_raise_and_send_nothing(recording_socket, bad, error, match):
    n = Numpy(recording_socket, data=[A])
    with pytest.raises(error, match=match):
        n.update(data=[B, bad, A])
    assert len(recording_socket) == 0
    # what was appended before the bad item stays pending
    assert list(n.proto.numpy.np_array) == [npy(A), npy(B)]
    n.update()
    assert sent(recording_socket) == [npy(A), npy(B)]


def test_object_array_in_the_constructor_fails_it(recording_socket):
    with pytest.raises(ValueError, match="allow_pickle"):
        Numpy(recording_socket, data=np.array([{}], dtype=object))


def test_large_array_goes_out_whole(recording_socket):
    big = np.random.default_rng(0).standard_normal((512, 1024))
    Numpy(recording_socket, data=big).update()
    assert sent(recording_socket) == [npy(big)]


@pytest.mark.parametrize(
    "filepath, expected",
    [
        ("x.npz", ["x.npz"]),
        (["a.npy", 7, "b.npy"], ["a.npy", "b.npy"]),
        (("sub/./c.npy", "sub//d/../e.npy"), ["sub/c.npy", "sub/e.npy"]),
        ("", [""]),
        ("/abs//dir/../f.npy", ["/abs/f.npy"]),
        ([], []),
        (7, []),
        (b"x.npy", []),  # bytes: a sequence of numbers
        (__import__("pathlib").Path("x.npy"), []),
        ([None, 3.5, b"y.npy"], []),
    ],
    ids=repr,
)
def test_filepath_choice(recording_socket, tmp_path, monkeypatch, filepath, expected):
    monkeypatch.chdir(tmp_path)
    Numpy(recording_socket).update(filepath=filepath)
    want = [os.path.normpath(os.path.join(str(tmp_path), p)) for p in expected]
    assert list(recording_socket.last.filepath) == want


def test_paths_win_over_data(recording_socket, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Numpy(recording_socket, data=A, filepath="arrays/x.npy").update()
    env = recording_socket.last
    assert list(env.filepath) == [os.path.join(str(tmp_path), "arrays", "x.npy")]
    assert not env.numpy.np_array


def test_symbolic_links_are_not_resolved(recording_socket, tmp_path, monkeypatch):
    (tmp_path / "deep" / "real").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "deep" / "real")
    monkeypatch.chdir(tmp_path)
    Numpy(recording_socket).update(filepath=["link/x.npy", "link/../y.npy"])
    assert list(recording_socket.last.filepath) == [str(tmp_path / "link" / "x.npy"), str(tmp_path / "y.npy")]


def test_the_pending_paths_handed_back_are_read_once(recording_socket, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    n = Numpy(recording_socket, filepath=["a.npy", "sub/../b.npy"])
    n.update(filepath=n.proto.filepath)
    want = [str(tmp_path / "a.npy"), str(tmp_path / "b.npy")]
    assert list(recording_socket.last.filepath) == want * 2


def test_empty_list_of_paths_still_wins(recording_socket):
    Numpy(recording_socket, data=A, filepath=[]).update()
    assert not recording_socket.last.numpy.np_array and not recording_socket.last.filepath


def test_names_are_looked_up_at_call_time(recording_socket, monkeypatch):
    monkeypatch.setattr(numpy_kind, "np_to_binary", lambda v: io.BytesIO(b"encoded"))
    monkeypatch.setattr(os.path, "abspath", lambda p: "/patched/" + p)
    Numpy(recording_socket, data=[A]).update(filepath="f.npy")
    env = recording_socket.last
    assert list(env.numpy.np_array) == [b"encoded"] and list(env.filepath) == ["/patched/f.npy"]


def test_constructor_and_update_data_go_out_together_once(recording_socket):
    n = Numpy(recording_socket, data=A)
    n.read_as_1d_data(True)
    n.update(data=B)
    first = recording_socket.last
    assert list(first.numpy.np_array) == [npy(A), npy(B)]
    assert first.numpy.visualize and first.numpy.read_as_1d
    n.update()
    second = recording_socket.last
    assert not second.numpy.np_array and not second.filepath
    assert second.numpy.visualize is False and second.numpy.read_as_1d is True
    assert second.WhichOneof("data") == "numpy"


def test_setters_are_chained(recording_socket):
    n = Numpy(recording_socket)
    assert n.read_as_1d_data(True) is n and n.visualize(False) is n and len(recording_socket) == 0
    n.read_as_1d_data()
    n.visualize()
    assert n.proto.numpy.read_as_1d is False and n.proto.numpy.visualize is True
    n.auto_update()
    recording_socket.clear()
    assert n.visualize(False) is n
    assert len(recording_socket) == 1 and recording_socket.last.numpy.visualize is False
    n.read_as_1d_data(True)
    assert len(recording_socket) == 2 and recording_socket.last.numpy.read_as_1d is True


@pytest.mark.parametrize("setter", ["visualize", "read_as_1d_data"])
@pytest.mark.parametrize("bad", [None, "yes", 1.5, [], object()], ids=repr)
def test_setters_refuse_what_a_bool_field_does_not_take(recording_socket, setter, bad):
    n = Numpy(recording_socket).auto_update()
    recording_socket.clear()
    before = wobj_wire.Wobj()
    before.CopyFrom(n.proto)
    with pytest.raises(TypeError):
        getattr(n, setter)(bad)
    assert n.proto == before and len(recording_socket) == 0


@pytest.mark.parametrize("flag", [1, 0, np.bool_(True), np.int64(0)], ids=repr)
def test_setters_take_what_the_bool_field_takes(recording_socket, flag):
    n = Numpy(recording_socket).read_as_1d_data(flag)
    assert n.proto.numpy.read_as_1d is bool(flag)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: Numpy(),
        lambda s: Numpy(s, None, None, None),
        lambda s: Numpy(s, path="x"),
        lambda s: Numpy(s).update(A, "x.npy", True),
        lambda s: Numpy(s).update(debug=True),
        lambda s: Numpy(s)._data(),
        lambda s: Numpy(s)._filepath(),
        lambda s: Numpy(s).visualize(True, False),
    ],
)
def test_argument_errors(recording_socket, call):
    with pytest.raises(TypeError):
        call(recording_socket)
    assert len(recording_socket) == 0


def test_delete_goes_through_the_kinds_update(recording_socket):
    n = Numpy(recording_socket, data=A)
    assert n.delete() is None
    env = recording_socket.last
    assert env.opcode == opcode_wire.REMOVE and list(env.numpy.np_array) == [npy(A)]
    assert n.proto.opcode == opcode_wire.DEFAULT


def test_debug_sends_without_the_kinds_update(recording_socket):
    n = Numpy(recording_socket, data=A)
    assert n.debug() is n
    frame = recording_socket.frames[-1]
    assert frame.debug is True and frame.envelope.opcode == opcode_wire.STOP
    assert not n.proto.numpy.np_array


def test_engine_dump_summarises_arrays(engine):
    sock = engine.socket()
    record = np.zeros(2, [("a", "<i4")])
    n = Numpy(sock, data=[A, B, record]).read_as_1d_data(True).update()
    f = Numpy(sock, filepath="x.npy").update()
    held = {o["id"]: o for o in engine.scene()["objects"]}
    summary = held[n.proto.id]["summary"]
    assert summary["count"] == 3 and summary["bytes"] == sum(len(npy(v)) for v in (A, B, record))
    assert [(a["dtype"], a["shape"]) for a in summary["arrays"]] == [
        ("<f4", [2, 3]), ("<i2", [3]), ("[('a', '<i4')]", [2])]
    assert summary["visualize"] is True and summary["read_as_1d"] is True
    assert held[f.proto.id]["filepath"] == [os.path.abspath("x.npy")]
    assert held[f.proto.id]["summary"]["count"] == 0
    assert "summary: {'count': 3" in engine.stop()


@pytest.mark.parametrize(
    "blob, error",
    [
        (b"garbage", "not NPY data"),
        (b"\x93NUMPY\x01\x00\xff\x00{'descr'", "truncated NPY header"),
        (b"\x93NUMPY\x01\x00\x05\x00{'a':", "bad NPY header"),
        (b"\x93NUMPY\x09\x00\x00\x00", "not NPY data"),
        (b"\x93NUMPY\x01\x00\x10\x00__import__('os')", "bad NPY header"),
    ],
)
def test_engine_dump_names_bad_array_bytes(engine, blob, error):
    env = wobj_wire.Wobj(id=1, type="Numpy", name="raw")
    env.numpy.np_array.append(blob)
    engine.socket().add_to_q(env, False)
    (obj,) = engine.scene()["objects"]
    assert obj["summary"]["arrays"] == [{"bytes": len(blob), "error": error}]


def test_npy_headers_of_every_version_are_read(engine):
    sock = engine.socket()
    env = wobj_wire.Wobj(id=2, type="Numpy", name="versions")
    for version in [(1, 0), (2, 0), (3, 0)]:
        stream = io.BytesIO()
        np.lib.format.write_array(stream, B, version=version, allow_pickle=False)
        env.numpy.np_array.append(stream.getvalue())
    sock.add_to_q(env, False)
    (obj,) = engine.scene()["objects"]
    assert [(a["dtype"], a["shape"]) for a in obj["summary"]["arrays"]] == [("<i2", [3])] * 3
