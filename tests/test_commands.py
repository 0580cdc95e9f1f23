"""WinClose and SceneClear: constructing one sends it once; update() takes no argument."""
import pytest

import welkor.socket
from welkor.proto import opcode_wire
from welkor.render import sceneclear, winclose
from welkor.render.sceneclear import SceneClear
from welkor.render.winclose import WinClose
from welkor.render.wobj import Wobj

KINDS = [(WinClose, "WinClose", "winclose", "close"), (SceneClear, "SceneClear", "sceneclear", "clear")]


@pytest.fixture(params=KINDS, ids=[k[1] for k in KINDS])
def kind(request):
    return request.param


def test_construction_sends_once(recording_socket, kind):
    cls, type_, member, flag = kind
    c = cls(recording_socket)
    assert len(recording_socket) == 1
    frame = recording_socket.frames[0]
    env = frame.envelope
    assert frame.debug is False and recording_socket.live[0] is c.proto
    assert (env.id, env.type, env.name, env.opcode) == (id(c), type_, c.get_name(), opcode_wire.DEFAULT)
    assert env.WhichOneof("data") == member and getattr(getattr(env, member), flag) is True
    assert not env.filepath and not env.transformation and not env.HasField("panel_id")
    # the flag is cleared again in the pending envelope; the copy keeps what went out
    assert getattr(getattr(c.proto, member), flag) is False
    assert getattr(getattr(c.copy, member), flag) is True


def test_a_second_update_sends_the_flag_false(recording_socket, kind):
    cls, _, member, flag = kind
    c = cls(nsocket=recording_socket)
    assert c.update() is c
    first, second = recording_socket.envelopes
    assert (second.id, second.name) == (first.id, first.name)
    assert second.WhichOneof("data") == member and getattr(getattr(second, member), flag) is False


@pytest.mark.parametrize("call", [lambda c: c.update(True), lambda c: c.update(debug=True)])
def test_update_takes_no_argument(recording_socket, kind, call):
    c = kind[0](recording_socket)
    with pytest.raises(TypeError):
        call(c)
    assert len(recording_socket) == 1


def test_debug_and_delete_still_work(recording_socket, kind):
    c = kind[0](recording_socket)
    c.debug()
    assert recording_socket.frames[-1].debug is True and recording_socket.last.opcode == opcode_wire.STOP
    assert c.delete() is None and recording_socket.last.opcode == opcode_wire.REMOVE


def test_two_commands_differ(recording_socket, kind):
    a, b = kind[0](recording_socket), kind[0](recording_socket)
    first, second = recording_socket.envelopes
    assert first.id != second.id and first.name != second.name


def test_a_subclass_sends_the_kind_name_and_its_own_update_runs(recording_socket, kind):
    cls, type_, _, _ = kind
    calls = []

    class Mine(cls):
        def update(self, *args):
            calls.append(args)
            return super().update(*args)

    m = Mine(recording_socket)
    assert calls == [()] and recording_socket.last.type == type_
    assert m.get_name().startswith("Mine_")


class Boom(Exception):
    pass


@pytest.mark.parametrize("nsocket, error", [(None, AttributeError), (object(), AttributeError)])
def test_no_socket_no_object(kind, nsocket, error):
    with pytest.raises(error):
        kind[0](nsocket)


def test_a_failing_socket_fails_the_constructor(kind):
    class Failing:
        def add_to_q(self, envelope, debug):
            raise Boom("down")

    with pytest.raises(Boom):
        kind[0](Failing())


@pytest.mark.parametrize("args", [(), (None, None)])
def test_constructor_arguments(kind, args):
    with pytest.raises(TypeError):
        kind[0](*args)


@pytest.mark.parametrize("module", [winclose, sceneclear])
def test_modules_carry_the_socket_names(module):
    for name in welkor.socket.__all__:
        assert getattr(module, name) is getattr(welkor.socket, name)
    assert module.Wobj is Wobj
    assert not hasattr(module, "chained") and not hasattr(module.WinClose if module is winclose else
                                                          module.SceneClear, "clone")
