"""Wobj: identity, naming, chaining and automatic update."""
import copy
import inspect
from types import SimpleNamespace
from unittest import mock

import pytest

from helpers import RecordingSocket
from welkor.proto import opcode_wire
from welkor.render.wobj import Wobj, chained


class Kind(Wobj):
    """The smallest sendable kind."""

    def _clear_data(self):
        pass


class Context:
    def __init__(self, *objects):
        self.objects = {i: o for i, o in enumerate(objects)}


class ExplodingContext:
    """A context that must not be read."""

    def __bool__(self):
        raise AssertionError("context was consulted")


def test_plain_wobj_defaults():
    w = Wobj()
    assert w.socket is None
    assert w.proto.type == "object"
    assert w.name.startswith("Wobj_") and w.proto.name == w.name
    assert w.proto.opcode == opcode_wire.DEFAULT
    assert w._auto_update is False
    assert w.copy is None
    assert w.proto.id == id(w)


def test_type_string_is_the_argument_but_name_the_class(recording_socket):
    w = Wobj(recording_socket, "Table")
    assert w.socket is recording_socket
    assert w.proto.type == "Table"
    assert w.get_name().startswith("Wobj_")
    assert len(recording_socket) == 0


def test_get_type_on_class_object_and_subclass():
    assert Wobj.get_type() == Wobj().get_type() == "Wobj"
    assert Kind().get_type() == Kind.get_type() == "Kind"
    assert Kind().name.startswith("Kind_")


@pytest.mark.parametrize("now, expected", [
    (12.5, "Wobj_12.5abcdef01"), (12, "Wobj_12.0abcdef01"), (0.0, "Wobj_0.0abcdef01"),
    (1700000000.123456, "Wobj_1700000000.123456abcdef01"),
    # positional notation at both ends where repr() would switch to an exponent
    (1e-05, "Wobj_0.00001abcdef01"), (1.5e-07, "Wobj_0.00000015abcdef01"),
    (1e16, "Wobj_10000000000000000.0abcdef01"), (1.2345678901234568e17, "Wobj_123456789012345680.0abcdef01"),
    (-2.5e-06, "Wobj_-0.0000025abcdef01"),
])
def test_unique_name_format(now, expected):
    fake = SimpleNamespace(hex="abcdef0123456789abcdef0123456789")
    with mock.patch("time.time", return_value=now), mock.patch("uuid.uuid4", return_value=fake):
        w = Wobj()
    assert w.name == expected and w.proto.name == expected


def test_module_names_are_looked_up_at_call_time():
    import welkor.render.wobj as module

    fake_time = SimpleNamespace(time=lambda: 3.0)
    with mock.patch.object(module, "time", fake_time):
        assert Wobj().name.startswith("Wobj_3.0")


def test_identities_differ_and_stay():
    a, b = Wobj(), Wobj()
    assert a.proto.id != b.proto.id
    assert a.name != b.name
    before = a.proto.id
    a.set_name(None, "other")
    assert a.proto.id == before


def test_constructor_refuses_a_non_text_type():
    with pytest.raises(TypeError):
        Wobj(None, 5)


@pytest.mark.parametrize("call", [lambda: Wobj(None, "x", 3), lambda: Wobj(socket=None),
                                  lambda: Wobj().set_name("ctx"), lambda: Wobj().set_name(None, "a", "b"),
                                  lambda: Wobj().auto_update(True, False), lambda: Wobj().auto_update(on=True),
                                  lambda: Wobj().debug(1), lambda: Wobj().delete(1), lambda: Wobj()._receive()])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("name", ["", None, False, 0])
def test_set_name_with_a_false_name_changes_nothing(name):
    w = Wobj()
    old = w.name
    assert w.set_name(ExplodingContext(), name) is w
    assert w.name == old and w.proto.name == old


def test_set_name_without_context():
    w = Wobj()
    assert w.set_name(None, "solo") is w
    assert w.name == "solo" and w.proto.name == "solo" and w.get_name() == "solo"


def test_set_name_by_keyword_with_a_context():
    w = Wobj()
    ctx = Context(Wobj())
    assert w.set_name(context=ctx, name="free") is w
    assert w.get_name() == "free"


def test_set_name_clash_raises_and_keeps_the_old_name():
    other = Wobj().set_name(None, "taken")
    w = Wobj()
    old = w.name
    with pytest.raises(ValueError) as err:
        w.set_name(Context(other), "taken")
    assert str(err.value) == "Name already assigned to an object in the context"
    assert w.get_name() == old and w.proto.name == old


def test_an_object_held_by_its_context_can_be_renamed():
    w = Wobj()
    ctx = Context(Wobj(), w)
    assert w.set_name(ctx, "renamed") is w
    assert w.get_name() == "renamed"
    # ...but still not to the name of another object held there
    ctx.objects[0].set_name(None, "first")
    with pytest.raises(ValueError):
        w.set_name(ctx, "first")
    assert w.get_name() == "renamed"


def test_a_broken_context_passes_its_error_and_the_name_stays():
    w = Wobj()
    old = w.name
    with pytest.raises(AttributeError):
        w.set_name(object(), "x")
    with pytest.raises(AttributeError):
        w.set_name(SimpleNamespace(objects={1: object()}), "x")
    assert w.name == old


def test_set_name_with_auto_update_sends_nothing(recording_socket):
    w = Kind(recording_socket).auto_update()
    recording_socket.clear()
    w.set_name(None, "later")
    assert len(recording_socket) == 0
    w.update()
    assert recording_socket.last.name == "later"


class Setters(Kind):
    @chained
    def set_value(self, v):
        """Writes v."""
        self.value = v
        self.proto.name = "v%s" % v

    @chained
    def give(self, result):
        return result


def test_chained_returns_the_object_and_sends_only_with_auto_update(recording_socket):
    s = Setters(recording_socket)
    assert s.set_value(1) is s
    assert len(recording_socket) == 0
    s.auto_update()
    recording_socket.clear()
    assert s.set_value(2) is s
    assert len(recording_socket) == 1
    assert recording_socket.last.name == "v2"  # the send came after the body


@pytest.mark.parametrize("result", [0, False, [], "", Wobj])
def test_chained_passes_other_results_without_a_send(recording_socket, result):
    s = Setters(recording_socket).auto_update()
    recording_socket.clear()
    assert s.give(result) is result
    assert len(recording_socket) == 0


def test_chained_keeps_name_doc_and_signature():
    assert Setters.set_value.__name__ == "set_value"
    assert Setters.set_value.__doc__ == "Writes v."
    assert Setters.set_value.__qualname__.endswith("Setters.set_value")
    assert str(inspect.signature(Setters.set_value)) == "(self, v)"
    assert str(inspect.signature(Setters().set_value)) == "(v)"
    assert str(inspect.signature(Wobj.position)) == "(self, x=0, y=0, z=0)"
    assert str(inspect.signature(Wobj().quaternion)) == "(x=0, y=0, z=0, w=1)"
    assert Wobj.position.__name__ == "position"


def test_chained_method_errors_skip_the_step(recording_socket):
    class Bad(Kind):
        @chained
        def fail(self):
            raise KeyError("x")

    b = Bad(recording_socket).auto_update()
    recording_socket.clear()
    with pytest.raises(KeyError):
        b.fail()
    assert len(recording_socket) == 0


def test_a_chained_update_sends_once(recording_socket):
    class Own(Kind):
        @chained
        def update(self, debug=False):
            Wobj.update(self, debug)  # the body gives None

    o = Own(recording_socket)
    assert o.update() is o
    assert len(recording_socket) == 1
    o.auto_update()  # sends once
    assert o.position(1) is o
    assert len(recording_socket) == 3


def test_auto_update_flag(recording_socket):
    w = Kind(recording_socket)
    assert w.auto_update() is w
    assert len(recording_socket) == 1 and w._auto_update is True
    assert w.auto_update(False) is w
    assert len(recording_socket) == 1
    w.auto_update(0)
    assert w._auto_update == 0 and w._auto_update is not False
    w.position(1)
    assert len(recording_socket) == 1


def test_chained_on_plain_functions_and_errors():
    with pytest.raises(TypeError):
        chained(3)
    wrapped = chained(lambda self: 5)
    assert wrapped(object()) == 5
    with pytest.raises(TypeError):
        wrapped()


def test_clear_data_is_marked_abstract_but_not_enforced():
    assert Wobj._clear_data.__isabstractmethod__ is True
    Wobj()


def test_shallow_copy_runs_no_constructor(recording_socket):
    w = Kind(recording_socket)
    c = copy.copy(w)
    assert c.proto is w.proto and c.socket is w.socket and c.name == w.name
