"""Python subclasses of Wobj and Panel: overrides with their own signatures reach the C++ code."""
from unittest import mock

from helpers import RecordingSocket
from welkor.proto import opcode_wire, wobj_wire
from welkor.render.panel import Panel
from welkor.render.wobj import Wobj, chained


class Recorder(Wobj):
    """Overrides update, _clear_data and _receive with signatures of its own."""

    def __init__(self, sock):
        super().__init__(sock, "Recorder")
        self.log = []

    def update(self, data=None, *, extra="x"):
        self.log.append(("update", data, extra))
        return super().update()

    def _clear_data(self, *args, **kwargs):
        self.log.append(("clear", args, kwargs))

    def _receive(self, wobj, *more):
        self.log.append(("receive", wobj.type, more))

    @chained
    def set_label(self, label):
        self.label = label


def test_delete_and_automatic_step_call_the_override():
    sock = RecordingSocket(default=wobj_wire.Wobj(type="ack"))
    r = Recorder(sock)
    r.delete()
    assert r.log[:3] == [("update", None, "x"), ("clear", (), {}), ("receive", "ack", ())]
    assert sock.last.opcode == opcode_wire.REMOVE
    r.log.clear()
    r.auto_update()
    r.set_label("a")
    assert [e[0] for e in r.log] == ["update", "clear", "receive"] * 2


def test_debug_bypasses_the_update_override():
    r = Recorder(RecordingSocket())
    r.debug()
    assert [e[0] for e in r.log] == ["clear"]


def test_renamed_yield_data_and_socket_lookups():
    class Other(Recorder):
        def _yield_data(self):
            env = wobj_wire.Wobj()
            env.CopyFrom(self.proto)
            env.name = "swapped"
            return env

    sock = RecordingSocket()
    Other(sock).update()
    assert sock.last.name == "swapped"


class Framed(Panel):
    def __init__(self, sock):
        super().__init__(sock, "framed", 1, 1, 0, 0, "2d", 0)
        self.sent = 0
        self.cleared = 0

    def update(self, debug=False, note=None):
        self.sent += 1
        return super().update(debug)

    def _clear_data(self):
        self.cleared += 1
        super()._clear_data()

    def set_panel_name(self, name, suffix="!"):
        return super().set_panel_name(name + suffix)


def test_panel_subclass_overrides():
    sock = RecordingSocket()
    f = Framed(sock)
    assert f.get_name() == "framed!"  # the constructor called the override
    f.auto_update()
    f.set_width(0.2)
    f.delete()
    assert f.sent == 3 and f.cleared == 3 and len(sock) == 3
    assert sock.last.opcode == opcode_wire.REMOVE


def test_patching_a_method_on_the_class():
    sock = RecordingSocket()
    p = Panel(sock, "p", 1, 1, 0, 0, "2d", 0)
    with mock.patch.object(Panel, "update", autospec=True, return_value="patched") as fake:
        p.auto_update()
        p.set_width(0.3)
    assert fake.call_count == 2 and len(sock) == 0


def test_a_setter_runs_an_automatic_step_of_a_subclass_or_the_object_with_automatic_update_off():
    class Counting(Recorder):
        def _do_auto_update(self):
            self.log.append("step")
            return self

    sock = RecordingSocket()
    own, patched = Counting(sock), Recorder(sock)
    patched._do_auto_update = lambda: patched.log.append("step")
    for obj in (own, patched):
        obj.log.clear()
        assert obj.set_label("a") is obj and obj.position(1) is obj
        assert obj.log == ["step", "step"]
    assert len(sock) == 0
