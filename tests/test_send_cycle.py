"""The send cycle: copy, hand-over, clearing, reply, and its failure orders."""
import pytest

from helpers import RecordingSocket
from welkor.proto import opcode_wire, wobj_wire
from welkor.render.wobj import Wobj


class Kind(Wobj):
    def __init__(self, nsocket=None):
        super().__init__(nsocket, "Kind")
        self.calls = []

    def _clear_data(self):
        self.calls.append("clear_data")

    def _receive(self, wobj):
        self.calls.append(("receive", wobj))


def reply(**fields):
    return wobj_wire.Wobj(**fields)


def test_update_right_after_construction_sends_identity_only(recording_socket):
    k = Kind(recording_socket)
    assert k.update() is k
    env = recording_socket.last
    assert (env.id, env.type, env.name, env.opcode) == (id(k), "Kind", k.name, opcode_wire.DEFAULT)
    assert not env.filepath and not env.transformation and not env.HasField("panel_id")
    assert env.WhichOneof("data") is None
    assert recording_socket.frames[0].debug is False


def test_the_live_envelope_is_handed_over(recording_socket):
    k = Kind(recording_socket)
    k.update()
    assert recording_socket.live[0] is k.proto


def test_second_update_carries_no_one_shot_fields(recording_socket):
    panel = Wobj()
    k = Kind(recording_socket).position(1, 2, 3).send_to(panel)
    k.proto.filepath.append("/tmp/x")
    k.update().update()
    first, second = recording_socket.envelopes
    assert first.transformation["position"].x == 1 and first.panel_id.value == id(panel)
    assert list(first.filepath) == ["/tmp/x"]
    assert not second.transformation and not second.HasField("panel_id") and not second.filepath
    assert second.opcode == opcode_wire.DEFAULT and second.name == k.name


def test_debug_keeps_routing_and_sends_stop(recording_socket):
    panel = Wobj()
    k = Kind(recording_socket).send_to(panel)
    assert k.debug() is k
    frame = recording_socket.frames[-1]
    assert frame.debug is True
    assert frame.envelope.opcode == opcode_wire.STOP and frame.envelope.panel_id.value == id(panel)
    assert k.proto.opcode == opcode_wire.DEFAULT and k.proto.panel_id.value == id(panel)
    assert k.copy.opcode == opcode_wire.DEFAULT  # the copy is taken before STOP
    k.update()
    assert recording_socket.last.panel_id.value == id(panel)
    assert not k.proto.HasField("panel_id")


def test_update_with_debug_flag(recording_socket):
    k = Kind(recording_socket).send_to(Wobj())
    k.update(debug=True)
    frame = recording_socket.frames[-1]
    assert frame.debug is True and frame.envelope.opcode == opcode_wire.DEFAULT
    assert not k.proto.HasField("panel_id")
    k.update("yes")  # passed unchanged
    assert recording_socket.frames[-1].debug == "yes"


def test_copy_is_independent_and_shows_the_last_send(recording_socket):
    k = Kind(recording_socket).position(5)
    k.update()
    assert k.copy is not k.proto and k.copy.transformation["position"].x == 5
    assert not k.proto.transformation
    assert k.delete() is None
    assert k.copy.opcode == opcode_wire.REMOVE
    assert recording_socket.last.opcode == opcode_wire.REMOVE
    assert k.proto.opcode == opcode_wire.DEFAULT


@pytest.mark.parametrize("answer", [None, 0, False, ""])
def test_false_replies_are_dropped(answer):
    k = Kind(RecordingSocket(default=answer))
    k.update()
    assert k.calls == ["clear_data"]


def test_reply_reaches_receive_after_the_clearing():
    seen = {}
    answer = reply(id=1, type="Form")

    class Probe(Kind):
        def _receive(self, wobj):
            seen["cleared"] = (not self.proto.transformation, self.proto.opcode)
            seen["panel_id still set"] = self.proto.HasField("panel_id")
            super()._receive(wobj)

    p = Probe(RecordingSocket([answer])).position(1).send_to(Wobj())
    p.debug()
    assert p.calls == ["clear_data", ("receive", answer)]
    assert seen == {"cleared": (True, opcode_wire.DEFAULT), "panel_id still set": True}


def test_no_socket_fails_at_the_lookup_and_clears_nothing():
    k = Kind().position(1)
    with pytest.raises(AttributeError):
        k.debug()
    assert k.copy is not None and k.proto.opcode == opcode_wire.STOP
    assert k.proto.transformation["position"].x == 1 and k.calls == []
    with pytest.raises(AttributeError):
        k.delete()
    assert k.proto.opcode == opcode_wire.REMOVE


def test_a_raising_socket_leaves_everything_pending():
    sock = RecordingSocket([ConnectionError("down")])
    panel = Wobj()
    k = Kind(sock).position(1).send_to(panel)
    k.proto.filepath.append("a")
    with pytest.raises(ConnectionError, match="down"):
        k.delete()
    assert k.calls == []
    assert k.proto.opcode == opcode_wire.REMOVE and k.proto.panel_id.value == id(panel)
    assert list(k.proto.filepath) == ["a"] and k.proto.transformation["position"].x == 1
    k.update()  # the next send that succeeds carries it all
    env = sock.last
    assert env.opcode == opcode_wire.REMOVE and env.panel_id.value == id(panel)
    assert list(env.filepath) == ["a"] and env.transformation["position"].x == 1


def test_a_kind_without_clear_data_fails_after_the_hand_over(recording_socket):
    panel = Wobj()
    w = Wobj(recording_socket).position(2).send_to(panel)
    with pytest.raises(NotImplementedError) as err:
        w.debug()
    assert str(err.value) == "Must override clear data!"
    assert len(recording_socket) == 1
    assert w.proto.opcode == opcode_wire.STOP  # _clear_wobj did not run
    assert w.proto.transformation["position"].x == 2
    with pytest.raises(NotImplementedError):
        w.update()
    assert w.proto.HasField("panel_id")  # update stopped before clearing the routing


def test_delete_through_a_kind_update_that_sends_nothing(recording_socket):
    class Quiet(Kind):
        def update(self):
            return self

    q = Quiet(recording_socket)
    assert q.delete() is None
    assert len(recording_socket) == 0 and q.proto.opcode == opcode_wire.REMOVE
    Wobj.update(q)
    assert recording_socket.last.opcode == opcode_wire.REMOVE


def test_base_update_runs_no_automatic_step(recording_socket):
    k = Kind(recording_socket).auto_update()
    recording_socket.clear()
    k.update()
    assert len(recording_socket) == 1


class Passing:
    """Records the bytes and identity of what it is handed, without keeping it; scripted reply."""

    def __init__(self, answer=None):
        self.frames, self.handed, self.answer = [], [], answer

    def add_to_q(self, envelope, debug):
        self.frames.append((envelope.SerializeToString(), debug))
        self.handed.append(id(envelope))
        return self.answer


class Keeping(Passing):
    """The same, keeping each envelope: the object then clears the one it handed over."""

    def add_to_q(self, envelope, debug):
        self.kept = getattr(self, "kept", []) + [envelope]
        return super().add_to_q(envelope, debug)


def _anonymous(data):  # the bytes without the object's own id and name, map entries in key order
    env = wobj_wire.Wobj.FromString(data)
    env.id, env.name = 0, ""
    return env.SerializeToString(deterministic=True)


def _declared_kinds():
    import numpy as np

    from welkor.load import Load
    from welkor.render.dial import Dial
    from welkor.render.image import Image
    from welkor.render.legacychart import LegacyChart
    from welkor.render.model import Model
    from welkor.render.numpy import Numpy
    from welkor.render.pieplot import PiePlot
    from welkor.render.surfchart import SurfChart
    from welkor.render.text import Text
    from welkor.render.winclose import WinClose

    def model(o, i):  # raw writes: a model file, its input and per-layer maps, all of which go
        o.proto.onnx.onnx_bytes, o.proto.onnx.input = bytes([i]) * 70, bytes([i])
        o.proto.onnx.previews["gradcam"].layers.add(layer=f"/c{i}", map=bytes(i))
        o.proto.onnx.visualize_inputs.value = i % 2 == 0

    def arrays(o, i):  # arrays that go, a setting that stays, one that goes
        o._data([np.arange(i + 1), np.full((2, 2), i, np.uint8)])
        o.read_as_1d_data(i % 2 == 1).visualize(i % 2 == 0)

    return [
        ("numpy", lambda s: Numpy(s), arrays),
        ("image", lambda s: Image(s), lambda o, i: o.data(np.full((2, 3), i, dtype=np.uint8))),
        ("surfchart", lambda s: SurfChart(s), lambda o, i: o.set_points([i, 1], [2, i], [3, 3]).wireframe(i > 1)),
        ("legacychart", lambda s: LegacyChart(s), lambda o, i: o.points([i, 1.5]).smooth().color(i / 4, 0, 1).compress(i > 2)
         .set_labels_with_indices({f"l{i}": i})),  # a map that stays
        ("load", lambda s: Load(s, "scene.wkr"), lambda o, i: o.add_tag(f"t{i}")),
        ("onnx", lambda s: Model(s), model),
        ("text", lambda s: Text(s), lambda o, i: o.text(f"t{i}").color((1, 0, 0)).font("f")),
        ("dial", lambda s: Dial(s), lambda o, i: o.set_max(i).set_indicator_value(i / 2)),
        ("pie", lambda s: PiePlot(s), lambda o, i: o.pielabels({f"k{i}": i})),
        ("winclose", lambda s: WinClose(s), lambda o, i: None),
    ]


@pytest.mark.parametrize("answer", [None, wobj_wire.Wobj(id=7)], ids=["no reply", "reply"])
@pytest.mark.parametrize("member, make, content", _declared_kinds(), ids=[k[0] for k in _declared_kinds()])
def test_a_send_that_leaves_a_new_envelope_sends_and_keeps_what_clearing_in_place_does(member, make, content, answer):
    class InPlace(Wobj):  # a step of its own: the envelope is copied before the send and cleared after it
        def _clear_wobj(self):
            return Wobj._clear_wobj(self)

    renewed, kept = Passing(answer), Keeping(answer)
    objects = [make(renewed), make(in_place := Passing(answer)), make(kept)]
    objects[1]._clear_wobj = InPlace._clear_wobj.__get__(objects[1])
    panel = Wobj(Passing())

    def send(obj, step, i):
        if step == 0:  # everything an envelope carries besides the content
            obj.position(1, 2, 3).send_to(panel)
            obj.proto.filepath.append("/f")
            obj.proto.to_panel, obj.proto.debug.type = "p", "d"
        content(obj, i)
        {0: obj.update, 1: lambda: Wobj.update(obj, True), 2: obj.update, 3: obj.delete}[step]()

    for step in range(4):
        for obj in objects:
            send(obj, step, step + 1)
        frames = [[_anonymous(f) for f, _ in sock.frames] for sock in (renewed, in_place, kept)]
        assert frames[0] == frames[1] == frames[2]
        assert [d for _, d in renewed.frames] == [d for _, d in in_place.frames]
        for what in ("copy", "proto"):
            got = [_anonymous(getattr(o, what).SerializeToString()) for o in objects]
            assert got[0] == got[1] == got[2], what
        a, b, c = objects
        assert id(a.copy) == renewed.handed[-1] and a.proto is not a.copy  # the sent envelope became the copy
        assert id(b.copy) != in_place.handed[-1] and b.copy is not b.proto  # copied before the send
        assert c.proto is kept.kept[-1]
    a = objects[0]
    assert (a.proto.id, a.proto.name, a.proto.to_panel, a.proto.debug.type) == (id(a), a.name, "p", "d")
    assert a.proto.WhichOneof("data") == member and not a.proto.HasField("panel_id")


def test_a_new_envelope_is_not_made_for_an_object_whose_send_steps_are_its_own():
    import numpy as np

    from welkor.render.dial import Dial
    from welkor.render.numpy import Numpy

    class Logged(Numpy):
        def _clear_wobj(self):
            self.cleared = True
            return super()._clear_wobj()

    class Cleared(Dial):  # clears through a method of its own, which says nothing of what it clears
        def _clear_data(self):
            super()._clear_data()

    sock = Passing()
    plain, logged, patched, own = Numpy(sock), Logged(sock), Numpy(sock), Cleared(sock)
    patched._clear_data = lambda: None  # set on the object: the envelope keeps its content
    for obj in (plain, logged, patched):
        obj.update(np.arange(3))
    own.set_max(3).update()
    assert id(plain.copy) == sock.handed[0]
    assert logged.cleared and id(logged.copy) != sock.handed[1]  # copied before the send
    assert id(patched.copy) != sock.handed[2] and len(patched.proto.numpy.np_array) == 1
    assert id(own.copy) != sock.handed[3] and id(own.proto) == sock.handed[3]


class Failing:
    def add_to_q(self, envelope, debug):
        raise ConnectionError("down")


@pytest.mark.parametrize("sock, error", [(Failing(), ConnectionError), (None, AttributeError)], ids=["raises", "none"])
def test_a_failed_send_that_would_leave_a_new_envelope_keeps_everything_pending(sock, error):
    from welkor.render.dial import Dial

    d = Dial(sock).set_max(4).position(1, 1, 1)
    envelope = id(d.proto)
    with pytest.raises(error, match="down|add_to_q"):
        d.update()
    assert id(d.proto) == envelope and d.proto.dial.max_value == 4 and d.proto.transformation["position"].x == 1
    assert d.copy is not d.proto and d.copy.SerializeToString() == d.proto.SerializeToString()
