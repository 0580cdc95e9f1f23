"""Memory stays flat over long send loops: the long-lived envelope does not grow as it is cleared."""
import gc

import numpy as np
import pytest

from helpers.procstat import rss_mib
from welkor.proto import wobj_wire
from welkor.render.dial import Dial
from welkor.render.numpy import Numpy
from welkor.render.wobj import Wobj


class NullSocket:
    def add_to_q(self, envelope, debug):
        envelope.SerializeToString()


def growth_while_alive(run):
    gc.collect()
    before = rss_mib()
    alive = run()
    gc.collect()
    grown = rss_mib() - before
    del alive
    return grown


@pytest.mark.parametrize("setter", [lambda d, i: d.set_max(i), lambda d, i: d.position(i, 0, 0),
                                    lambda d, i: d.send_to(d)], ids=["set_max", "position", "send_to"])
def test_setter_and_send_cycles_keep_memory_flat(setter):
    def cycles():
        dial = Dial(NullSocket())
        for i in range(100_000):
            setter(dial, i).update()
        return dial

    assert growth_while_alive(cycles) < 4  # was +24 MiB for set_max, +38 MiB for position


def test_an_envelope_someone_else_holds_stays_the_same(recording_socket):
    a = Dial(NullSocket())
    b = a.clone()
    held = Dial(NullSocket())
    envelope = held.proto
    for i in range(3):
        a.set_max(i).update()
        held.set_max(i).update()
    assert b.proto is a.proto and held.proto is envelope
    lone = Dial(NullSocket())
    lone.set_max(1).update()
    assert lone.proto.name == lone.name and lone.proto.id == id(lone)


def test_array_sends_keep_memory_flat():
    array = np.ones(1 << 17)  # 1 MiB

    def sends():
        arrays = Numpy(NullSocket())
        for _ in range(50):
            arrays.update(array)
        return arrays

    assert growth_while_alive(sends) < 6  # was +50 MiB


def test_cleared_fields_send_the_bytes_that_clear_field_gives(recording_socket):
    d = Dial(recording_socket).position(1, 2, 3).set_max(5)
    d.proto.filepath.append("/a")
    d.send_to(Wobj(recording_socket))
    expected = wobj_wire.Wobj()
    expected.CopyFrom(d.proto)
    d.update().update()
    for field in ("max_value", "current_value"):
        expected.dial.ClearField(field)
    for field in ("filepath", "transformation", "panel_id"):
        expected.ClearField(field)
    first, second = recording_socket.frames
    assert wobj_wire.Wobj.FromString(first.data).transformation["position"].x == 1
    assert second.data == expected.SerializeToString()


def test_a_numpy_object_sends_each_array_once(recording_socket):
    arrays = Numpy(recording_socket, np.arange(3)).read_as_1d_data(True)
    arrays.update()
    arrays.update(np.arange(4))
    arrays.update()
    sent = recording_socket.envelopes
    assert [len(e.numpy.np_array) for e in sent[-3:]] == [1, 1, 0]
    assert all(e.numpy.read_as_1d for e in sent[-3:]) and sent[-1].id == id(arrays)
