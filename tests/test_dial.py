"""Dial: both values go once, are not checked against each other, refusals write nothing."""
import math

import numpy as np
import pytest

from welkor.render.dial import Dial


def test_bare_dial_then_an_empty_member(recording_socket):
    d = Dial(recording_socket)
    d.update().update()
    first, second = recording_socket.envelopes
    assert first.type == "Dial" and first.WhichOneof("data") is None
    assert second.WhichOneof("data") == "dial"


@pytest.mark.parametrize("maximum, needle", [(100, 250), (-5, -10), (0.5, np.float32(0.25)), (np.int64(7), True),
                                             (math.inf, math.nan)])
def test_values_pass_unchecked_and_go_once(recording_socket, maximum, needle):
    d = Dial(recording_socket)
    assert d.set_max(maximum).set_indicator_value(current_value=needle) is d
    d.update().update()
    first, second = (e.dial for e in recording_socket.envelopes)
    assert first.max_value == pytest.approx(float(maximum))
    assert first.current_value == pytest.approx(float(needle), nan_ok=True)
    assert second.max_value == 0 and second.current_value == 0
    assert second.ListFields() == []


def test_auto_update_sends_one_value_each(recording_socket):
    d = Dial(recording_socket).auto_update()
    d.set_max(10).set_indicator_value(3)
    _, a, b = (e.dial for e in recording_socket.envelopes)
    assert (a.max_value, a.current_value) == (10, 0) and (b.max_value, b.current_value) == (0, 3)


@pytest.mark.parametrize("setter", ["set_max", "set_indicator_value"])
@pytest.mark.parametrize("bad, error", [(None, TypeError), ("3", TypeError), ([1], TypeError), (1j, TypeError),
                                        (np.array([1.0, 2.0]), TypeError), (10 ** 400, OverflowError),
                                        (object(), TypeError)])
def test_refused_values_write_and_send_nothing(recording_socket, setter, bad, error):
    d = Dial(recording_socket)
    d._auto_update = True
    with pytest.raises(error):
        getattr(d, setter)(bad)
    assert len(recording_socket) == 0 and d.proto.WhichOneof("data") is None


def test_a_refused_value_keeps_the_earlier_one(recording_socket):
    d = Dial(recording_socket).set_max(5)
    with pytest.raises(TypeError):
        d.set_max()
    assert d.proto.dial.max_value == 5


def test_clone_shares_name_and_envelope(recording_socket):
    a = Dial(recording_socket)
    b = a.clone()
    assert type(b) is Dial and b.get_name() == a.get_name() and b.proto is a.proto
    b.set_max(5)
    a.update()
    assert recording_socket.last.dial.max_value == 5


@pytest.mark.parametrize("call", [lambda: Dial(), lambda: Dial(None, None), lambda: Dial(socket=None),
                                  lambda: Dial(None).set_max(1, 2), lambda: Dial(None).set_max(value=1)])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()
