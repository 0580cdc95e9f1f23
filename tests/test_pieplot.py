"""PiePlot: labels merge until a send, go once, refusals leave the map as it was."""
from collections import OrderedDict

import numpy as np
import pytest

from welkor.render import pieplot
from welkor.render.pieplot import PiePlot


def test_bare_pie_then_an_empty_member(recording_socket):
    p = PiePlot(nsocket=recording_socket)
    p.update().update()
    first, second = recording_socket.envelopes
    assert first.type == "PiePlot" and first.WhichOneof("data") is None
    assert second.WhichOneof("data") == "pie" and not second.pie.pielabels


def test_labels_merge_then_go_once(recording_socket):
    p = PiePlot(recording_socket)
    assert p.pielabels({"a": 1}).pielabels(pielabels={"b": 2, "a": 4}) is p
    p.update()
    p.pielabels({"c": 1}).update()
    first, second = (dict(e.pie.pielabels) for e in recording_socket.envelopes)
    assert first == {"a": 4, "b": 2} and second == {"c": 1}


@pytest.mark.parametrize("labels, expected", [
    ({"cats": 3, "dogs": 5}, {"cats": 3, "dogs": 5}),
    (OrderedDict([("x", np.float32(0.25)), ("y", np.int64(2))]), {"x": 0.25, "y": 2}),
    ({"neg": -1.5, "zero": 0}, {"neg": -1.5, "zero": 0}),
    ({"é ✓": 1}, {"é ✓": 1}),
])
def test_values_pass_unchanged(recording_socket, labels, expected):
    p = PiePlot(recording_socket).pielabels(labels).update()
    assert dict(recording_socket.last.pie.pielabels) == expected


def test_an_empty_mapping_selects_nothing_but_sends_with_auto_update(recording_socket):
    p = PiePlot(recording_socket)
    assert p.pielabels({}) is p and p.proto.WhichOneof("data") is None
    p._auto_update = True
    p.pielabels({})
    assert len(recording_socket) == 1 and recording_socket.last.WhichOneof("data") is None


def test_auto_update_sends_each_call(recording_socket):
    p = PiePlot(recording_socket).auto_update()
    assert p.pielabels({"a": 1}) is p
    assert dict(recording_socket.last.pie.pielabels) == {"a": 1} and len(recording_socket) == 2


@pytest.mark.parametrize("labels, error, kept", [
    (None, TypeError, {}), (3, TypeError, {}), ({1, 2}, TypeError, {}), (["a"], TypeError, {}),
    ("ab", TypeError, {}), ({"a": 1, 2: 3}, TypeError, {"a": 1}), ({"a": 1, "b": "big"}, TypeError, {"a": 1}),
    ({"a": None}, TypeError, {}), ({b"\xff": 1}, ValueError, {}), ({"a": np.array([1, 2])}, TypeError, {}),
    ({"a": 10 ** 400}, OverflowError, {}),
])
def test_bad_labels(recording_socket, labels, error, kept):
    p = PiePlot(recording_socket)
    p._auto_update = True
    with pytest.raises(error):
        p.pielabels(labels)
    assert dict(p.proto.pie.pielabels) == kept and len(recording_socket) == 0
    assert (p.proto.WhichOneof("data") is None) == (not kept)


def test_no_mapping_raises(recording_socket):
    with pytest.raises(TypeError):
        PiePlot(recording_socket).pielabels()
    with pytest.raises(TypeError):
        PiePlot(recording_socket).pielabels({"a": 1}, {"b": 2})
    with pytest.raises(TypeError):
        PiePlot(recording_socket, 1)
    with pytest.raises(TypeError):
        PiePlot()


def test_clone_shares_name_and_envelope(recording_socket):
    a = PiePlot(recording_socket)
    b = a.clone()
    assert b.get_name() == a.get_name() and b.proto is a.proto
    b.pielabels({"x": 1})
    a.update()
    assert dict(recording_socket.last.pie.pielabels) == {"x": 1}


def test_the_module_loads_the_pie_schema():
    from welkor.proto import pie_wire
    assert pieplot.pie_wire is pie_wire
