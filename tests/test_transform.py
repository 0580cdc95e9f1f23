"""Transformations and panel routing: one-shot settings in the envelope."""
import struct

import pytest

from welkor.render.wobj import Wobj


class Kind(Wobj):
    def _clear_data(self):
        pass


def vec(env, key):
    v = env.transformation[key]
    return (v.x, v.y, v.z, v.w)


@pytest.mark.parametrize("setter, expected", [("position", (0, 0, 0, 0)), ("scale", (1, 1, 1, 0)),
                                              ("rotation", (0, 0, 0, 0)), ("quaternion", (0, 0, 0, 1))])
def test_defaults(recording_socket, setter, expected):
    k = Kind(recording_socket)
    assert getattr(k, setter)() is k
    k.update()
    assert vec(recording_socket.last, setter) == expected
    assert list(recording_socket.last.transformation) == [setter]


def test_keywords_and_last_value_wins(recording_socket):
    k = Kind(recording_socket).quaternion(w=0.5, x=1).quaternion(y=2)
    k.position(1, 2, 3).position(4, 5, 6).rotation(z=1.5)
    k.update()
    env = recording_socket.last
    assert vec(env, "position") == (4, 5, 6, 0)
    assert vec(env, "quaternion") == (0, 2, 0, 1)  # the earlier w is overwritten too
    assert vec(env, "rotation") == (0, 0, 1.5, 0)


def test_single_precision(recording_socket):
    k = Kind(recording_socket).position(0.1, 16777217, -2.5)
    f32 = lambda v: struct.unpack("f", struct.pack("f", v))[0]
    assert vec(k.proto, "position")[:3] == (f32(0.1), 16777216.0, -2.5)


def test_one_shot(recording_socket):
    panel = Wobj()
    k = Kind(recording_socket).position(1, 2, 3).send_to(panel)
    k.update().update()
    first, second = recording_socket.envelopes
    assert vec(first, "position") == (1, 2, 3, 0) and first.panel_id.value == id(panel) == panel.proto.id
    assert not second.transformation and not second.HasField("panel_id")


@pytest.mark.parametrize("bad", [None, "1", [1]])
def test_refused_value_keeps_the_earlier_entry(recording_socket, bad):
    k = Kind(recording_socket).position(1, 1, 1)
    with pytest.raises(TypeError):
        k.position(2, bad, 2)
    assert vec(k.proto, "position") == (1, 1, 1, 0)
    k._auto_update = True
    with pytest.raises(TypeError):
        k.scale(bad)
    assert len(recording_socket) == 0  # no automatic step after a failure


@pytest.mark.parametrize("call", [lambda k: k.position(1, 2, 3, 4), lambda k: k.scale(w=1),
                                  lambda k: k.quaternion(1, 2, 3, 4, 5), lambda k: k.send_to(),
                                  lambda k: k.add_wobj(1, 2)])
def test_argument_errors(call):
    k = Kind()
    with pytest.raises(TypeError):
        call(k)
    assert not k.proto.transformation and not k.proto.HasField("panel_id")


def test_add_wobj_with_automatic_update_off(recording_socket):
    panel, obj = Kind(recording_socket), Kind(recording_socket)
    assert panel.add_wobj(obj) is panel
    assert len(recording_socket) == 0
    assert obj.proto.panel_id.value == id(panel)
    obj.update()
    assert recording_socket.last.panel_id.value == id(panel)


def test_add_wobj_sends_the_object_first(recording_socket):
    panel, obj = Kind(recording_socket), Kind(recording_socket)
    obj.auto_update()
    panel.auto_update()
    recording_socket.clear()
    panel.add_wobj(obj)
    first, second = recording_socket.envelopes
    assert first.id == id(obj) and first.panel_id.value == id(panel)
    assert second.id == id(panel)
    assert not obj.proto.HasField("panel_id")


def test_add_wobj_needs_send_to():
    panel = Kind()
    with pytest.raises(AttributeError):
        panel.add_wobj(object())


@pytest.mark.parametrize("auto, sends", [(False, 1), (True, 4)])
def test_one_chain(recording_socket, auto, sends):
    panel = Wobj()
    obj = Kind(recording_socket)
    if auto:
        obj.auto_update()
        recording_socket.clear()
    assert obj.position(1, 0, 0).scale(2, 2, 2).send_to(panel).update() is obj
    assert len(recording_socket) == sends
    if not auto:
        env = recording_socket.last
        assert set(env.transformation) == {"position", "scale"} and env.panel_id.value == id(panel)
