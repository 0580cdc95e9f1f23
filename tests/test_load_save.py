"""Load and Save: the sent path (absolute or as given), routing, tags, loaded objects; Save sends at once."""
import os
import pathlib

import pytest

from welkor.load import Load
from welkor.proto import opcode_wire
from welkor.render.wobj import Wobj
from welkor.save import Save


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return os.getcwd()


class Named:
    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name


# ---------------------------------------------------------------------------------------------- Load

def test_load_sends_the_absolute_path_on_update(recording_socket, cwd):
    ld = Load(recording_socket, "scenes/a.wkr")
    assert len(recording_socket) == 0
    ld.update()
    env = recording_socket.last
    assert (env.type, env.name, env.opcode) == ("Load", ld.get_name(), opcode_wire.DEFAULT)
    assert list(env.filepath) == [f"{cwd}/scenes/a.wkr"] and env.WhichOneof("data") is None


@pytest.mark.parametrize("flag, sent", [(True, "{cwd}/x/y.wkr"), (1, "{cwd}/x/y.wkr"), ("yes", "{cwd}/x/y.wkr"),
                                        (False, "x/./y.wkr"), (0, "x/./y.wkr"), (None, "x/./y.wkr"),
                                        ("", "x/./y.wkr")])
def test_send_absolute_path_by_truth(recording_socket, cwd, flag, sent):
    ld = Load(recording_socket, "x/./y.wkr", send_absolute_path=flag)
    assert list(ld.proto.filepath) == [sent.format(cwd=cwd)]


@pytest.mark.parametrize("path, expected", [("", "{cwd}"), ("/a/b/../c.wkr", "/a/c.wkr"), ("a//b.wkr", "{cwd}/a/b.wkr"),
                                            (pathlib.Path("p.wkr"), "{cwd}/p.wkr"), (b"b.wkr", "{cwd}/b.wkr")])
def test_load_path_forms(recording_socket, cwd, path, expected):
    assert list(Load(recording_socket, path).proto.filepath) == [expected.format(cwd=cwd)]


def test_links_are_not_resolved(recording_socket, cwd, tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    assert list(Load(recording_socket, "link/../s.wkr").proto.filepath) == [f"{cwd}/s.wkr"]
    assert list(Save(recording_socket, "link/s.wkr").copy.filepath) == [f"{cwd}/link/s.wkr"]


def test_load_into_a_panel(recording_socket):
    panel = Wobj()
    ld = Load(recording_socket, "/s.wkr", panel)
    assert len(recording_socket) == 0
    ld.update().update()
    first, second = recording_socket.envelopes
    assert first.panel_id.value == id(panel) and not second.HasField("panel_id")
    assert not second.filepath


def test_tags_go_once_in_order(recording_socket):
    ld = Load(recording_socket, "/s.wkr")
    assert ld.add_tag("t1") is None
    ld.add_tag(tag="t2")
    ld.update().update()
    first, second = recording_socket.envelopes
    assert list(first.load.load_tag) == ["t1", "t2"]
    assert second.WhichOneof("data") == "load" and not second.load.load_tag and not second.filepath


def test_add_tag_never_sends(recording_socket):
    ld = Load(recording_socket, "/s.wkr").auto_update()
    ld.add_tag("t")
    assert len(recording_socket) == 1


@pytest.mark.parametrize("tag, error", [(3, TypeError), (None, TypeError), (["a"], TypeError), (b"\xff", ValueError)])
def test_a_refused_tag_leaves_no_member(recording_socket, tag, error):
    ld = Load(recording_socket, "/s.wkr")
    with pytest.raises(error):
        ld.add_tag(tag)
    assert ld.proto.WhichOneof("data") is None
    ld.add_tag("ok")
    with pytest.raises(error):
        ld.add_tag(tag)
    assert list(ld.proto.load.load_tag) == ["ok"]


@pytest.mark.parametrize("path, flag, error", [(None, True, TypeError), (5, True, TypeError), (5, False, TypeError),
                                               (pathlib.Path("p"), False, TypeError), (["a"], True, TypeError),
                                               ("\udcff", True, ValueError)])
def test_bad_load_paths(recording_socket, path, flag, error):
    with pytest.raises(error):
        Load(recording_socket, path, send_absolute_path=flag)


@pytest.mark.parametrize("args", [(), (None,), (None, "a", None, True, 1)])
def test_load_arguments(args):
    with pytest.raises(TypeError):
        Load(*args)


def test_objects_is_the_dictionary_itself(recording_socket):
    a, b = Load(recording_socket, "/s"), Load(recording_socket, "/s")
    assert a.objects() == {} and a.objects() is a.objects() and a.objects() is not b.objects()
    a.objects()["x"] = Named("x")
    assert [o.name for o in a.get_objects_sorted_by_name()] == ["x"]


def test_sorted_by_current_name_in_code_point_order_and_stable(recording_socket):
    ld = Load(recording_socket, "/s")
    first_dup, second_dup = Named("dup"), Named("dup")
    ld._objects.update(k1=Named("b_1"), k2=first_dup, k3=Named("A_2"), k4=second_dup, k5=Named("a_3"))
    result = ld.get_objects_sorted_by_name()
    assert [o.name for o in result] == ["A_2", "a_3", "b_1", "dup", "dup"]
    assert result[3] is first_dup and result[4] is second_dup
    assert result is not ld.get_objects_sorted_by_name()
    ld._objects["k3"].name = "zz"  # the names at call time, not the keys
    assert ld.get_objects_sorted_by_name()[-1].name == "zz"


@pytest.mark.parametrize("values, error", [([Named("a"), object()], AttributeError),
                                           ([Named("a"), Named(3)], TypeError)])
def test_sorting_errors_leave_the_objects(recording_socket, values, error):
    ld = Load(recording_socket, "/s")
    ld._objects.update(enumerate(values))
    with pytest.raises(error):
        ld.get_objects_sorted_by_name()
    assert list(ld._objects.values()) == values


def test_a_load_subclass_sends_load(recording_socket):
    class MyLoad(Load):
        pass

    MyLoad(recording_socket, "/s").update()
    assert recording_socket.last.type == "Load"


# ---------------------------------------------------------------------------------------------- Save

@pytest.mark.parametrize("path, expected", [("scene.wkr", "{cwd}/scene.wkr"), ("/a/b/../c.wkr", "/a/c.wkr"),
                                            ("a//./b", "{cwd}/a/b"), ("", "{cwd}"), (pathlib.Path("p"), "{cwd}/p"),
                                            (b"q", "{cwd}/q")])
def test_save_sends_at_once(recording_socket, cwd, path, expected):
    s = Save(recording_socket, path)
    assert len(recording_socket) == 1
    env = recording_socket.last
    assert (env.id, env.type, env.name, env.opcode) == (id(s), "Save", s.get_name(), opcode_wire.DEFAULT)
    assert list(env.filepath) == [expected.format(cwd=cwd)] and env.WhichOneof("data") is None
    assert not env.transformation and not env.HasField("panel_id")
    assert recording_socket.frames[0].debug is False
    assert not s.proto.filepath and list(s.copy.filepath) == [expected.format(cwd=cwd)]


def test_a_second_save_update_has_no_path(recording_socket):
    s = Save(filepath="/x.wkr", nsocket=recording_socket)
    assert s._clear_data() is None
    s.update()
    env = recording_socket.last
    assert env.type == "Save" and not env.filepath and env.WhichOneof("data") is None


@pytest.mark.parametrize("nsocket, path, error", [(None, "/x", AttributeError), ("sock", 5, TypeError),
                                                  ("sock", None, TypeError), ("sock", "\udcff", ValueError)])
def test_bad_save(recording_socket, nsocket, path, error):
    with pytest.raises(error):
        Save(recording_socket if nsocket == "sock" else nsocket, path)
    assert len(recording_socket) == 0


def test_a_failing_socket_keeps_the_path_pending():
    class Failing:
        def add_to_q(self, envelope, debug):
            self.envelope = envelope
            raise ConnectionError("down")

    sock = Failing()
    with pytest.raises(ConnectionError):
        Save(sock, "/x.wkr")
    assert list(sock.envelope.filepath) == ["/x.wkr"]


@pytest.mark.parametrize("args", [(), (None,), (None, "/x", 1)])
def test_save_arguments(args):
    with pytest.raises(TypeError):
        Save(*args)
