"""PtCloud: absolute paths, the five settings, clearing after a send, clone."""
import math
import os
import pathlib

import numpy as np
import pytest

from welkor.proto import wobj_wire
from welkor.render.ptcloud import PtCloud

DEFAULT = object()  # "call without the argument"


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return os.getcwd()


def test_constructed_with_a_path_sends_it_once(recording_socket, cwd):
    p = PtCloud(recording_socket, "cloud.ply")
    assert len(recording_socket) == 0
    p.update().update()
    first, second = recording_socket.envelopes
    assert first.type == "PtCloud" and first.name == p.get_name()
    assert list(first.filepath) == [os.path.join(cwd, "cloud.ply")]
    assert first.WhichOneof("data") is None
    assert not second.filepath
    assert second.WhichOneof("data") == "ptcloud" and second.ptcloud == wobj_wire.Wobj().ptcloud


@pytest.mark.parametrize("filepath, expected", [(None, []), ("", ["."]), ("a/./b//c.las", ["a/b/c.las"]),
                                                ("/x/../y.ply", ["/y.ply"]), (pathlib.Path("p.ply"), ["p.ply"]),
                                                ("dir/", ["dir"])])
def test_constructor_path(recording_socket, cwd, filepath, expected):
    p = PtCloud(nsocket=recording_socket, filepath=filepath)
    assert list(p.proto.filepath) == [os.path.normpath(os.path.join(cwd, e)) for e in expected]


def test_obj_calls_accumulate_in_order(recording_socket, cwd):
    p = PtCloud(recording_socket)
    assert p.obj("a.las").obj("sub/../b.las") is p
    assert list(p.proto.filepath) == [f"{cwd}/a.las", f"{cwd}/b.las"]


def test_symbolic_links_are_not_resolved(recording_socket, cwd, tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    p = PtCloud(recording_socket).obj("link/c.ply").elevation_texture("link/../ramp.png")
    assert list(p.proto.filepath) == [f"{cwd}/link/c.ply"]
    assert p.proto.ptcloud.elevation_texture.value == f"{cwd}/ramp.png"


def test_the_path_is_taken_at_call_time(recording_socket, tmp_path, monkeypatch):
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    monkeypatch.chdir(tmp_path / "one")
    p = PtCloud(recording_socket).obj("x.ply")
    monkeypatch.chdir(tmp_path / "two")
    p.particle_texture("dot.png")
    assert list(p.proto.filepath) == [str(tmp_path / "one" / "x.ply")]
    assert p.proto.ptcloud.particle_texture.value == str(tmp_path / "two" / "dot.png")


@pytest.mark.parametrize("setter", ["elevation_texture", "particle_texture"])
def test_textures_are_absolute_and_sent_once(recording_socket, cwd, setter):
    p = PtCloud(recording_socket)
    getattr(p, setter)("ramp.png")
    getattr(p, setter)("ramp2.png")  # replaces
    p.update().update()
    first, second = recording_socket.envelopes
    assert getattr(first.ptcloud, setter).value == f"{cwd}/ramp2.png"
    assert not second.ptcloud.HasField(setter)


@pytest.mark.parametrize("size, sent", [(2, 2.0), (0.5, 0.5), (0, 0.1), (-3, 0.1), (DEFAULT, 0.1), (math.nan, 0.1),
                                        (-math.inf, 0.1), (math.inf, math.inf), (1e300, math.inf), (True, 1.0),
                                        (np.float32(3), 3.0), (np.int64(4), 4.0)])
def test_point_size(recording_socket, size, sent):
    p = PtCloud(recording_socket)
    (p.point_size() if size is DEFAULT else p.point_size(size)).update()
    assert recording_socket.last.ptcloud.point_size.value == pytest.approx(sent)


@pytest.mark.parametrize("setter, field", [("point_is_circle", "point_is_circle"), ("point_is_deep", "point_is_deep")])
@pytest.mark.parametrize("value, sent", [(True, 1.0), (DEFAULT, 0.0), (None, 0.0), (0, 0.0), ("", 0.0), ("no", 1.0),
                                         ([0], 1.0), (np.float64(0.0), 0.0)])
def test_flags_are_floats_by_truth(recording_socket, setter, field, value, sent):
    p = PtCloud(recording_socket)
    method = getattr(p, setter)
    assert (method() if value is DEFAULT else method(value)) is p
    f = getattr(p.proto.ptcloud, field)
    assert type(f.value) is float and f.value == sent


def test_auto_update_sends_each_setting_once(recording_socket):
    p = PtCloud(recording_socket).auto_update()
    p.point_size(1).point_is_circle(True)
    _, size, circle = recording_socket.envelopes
    assert size.ptcloud.point_size.value == 1.0 and not size.ptcloud.HasField("point_is_circle")
    assert circle.ptcloud.point_is_circle.value == 1.0 and not circle.ptcloud.HasField("point_size")


def test_clone_renames_the_shared_envelope(recording_socket):
    a = PtCloud(recording_socket)
    old = a.get_name()
    b = a.clone()
    assert type(b) is PtCloud and b is not a and b.proto is a.proto and b.socket is a.socket
    assert a.get_name() == old != b.get_name() and b.get_name().startswith("PtCloud_")
    b.point_size(3)
    a.update()
    env = recording_socket.last
    assert env.name == b.get_name() and env.id == id(a) and env.ptcloud.point_size.value == 3.0
    assert len(recording_socket) == 1  # clone itself sent nothing


def test_clone_copies_the_auto_update_flag_once(recording_socket):
    a = PtCloud(recording_socket).auto_update()
    b = a.clone()
    b.auto_update(False)
    a.point_size(2)
    b.point_size(3)
    assert [e.ptcloud.point_size.value for e in recording_socket.envelopes[1:]] == [2.0]


@pytest.mark.parametrize("setter", ["obj", "elevation_texture", "particle_texture"])
@pytest.mark.parametrize("bad", [None, 5, 1.5, ["a"], object()])
def test_non_paths_raise_and_send_nothing(recording_socket, setter, bad):
    p = PtCloud(recording_socket).auto_update(True)
    p.point_size(2)
    recording_socket.clear()
    with pytest.raises(TypeError):
        getattr(p, setter)(bad)
    assert len(recording_socket) == 0 and not p.proto.filepath


@pytest.mark.parametrize("bad", [None, "big", [1], object()])
def test_point_size_that_cannot_be_compared(recording_socket, bad):
    p = PtCloud(recording_socket).point_size(5)
    with pytest.raises(TypeError):
        p.point_size(bad)
    assert p.proto.ptcloud.point_size.value == 5.0


def test_point_size_of_an_array_is_refused(recording_socket):
    p = PtCloud(recording_socket)
    with pytest.raises(ValueError):  # truth of a many-element array
        p.point_size(np.array([1, 2]))
    with pytest.raises(TypeError):  # one element: compared, then refused by the message
        p.point_size(np.array([1.0]))
    assert not p.proto.ptcloud.HasField("point_size")


def test_constructor_with_a_non_path_fails(recording_socket):
    with pytest.raises(TypeError):
        PtCloud(recording_socket, 42)


@pytest.mark.parametrize("call", [lambda p: p.point_size(1, 2), lambda p: p.obj(filepath="a", x=1),
                                  lambda p: p.point_is_deep(is_circle=True), lambda p: p.clone(1)])
def test_argument_errors_write_nothing(recording_socket, call):
    p = PtCloud(recording_socket)
    with pytest.raises(TypeError):
        call(p)
    assert p.proto.WhichOneof("data") is None and not p.proto.filepath


def test_bytes_and_undecodable_paths(recording_socket, cwd):
    p = PtCloud(recording_socket).obj(b"b.ply")
    assert list(p.proto.filepath) == [f"{cwd}/b.ply"]
    with pytest.raises(ValueError):  # not UTF-8: the message refuses it, no crash
        p.obj(b"\xff.ply")
    with pytest.raises(ValueError):
        p.obj("\udcff.ply")
    assert len(p.proto.filepath) == 1
