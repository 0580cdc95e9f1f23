"""SurfChart: the two point forms (with the y/z swap of set_3Dpoints only), flags, clearing, clone."""
import inspect

import numpy as np
import pytest

from welkor.render.surfchart import SurfChart

DEFAULT = object()


def pts(chart):
    m = chart.proto.surfchart
    return list(m.points_X), list(m.points_Y), list(m.points_Z)


@pytest.mark.parametrize("points, expected", [
    # N x 3: rows in order; the array's z goes to points_Y, its y to points_Z
    (np.array([[1, 2, 3], [4, 5, 6]]), ([1, 4], [3, 6], [2, 5])),
    # one point as a 1-D array
    (np.array([7.5, 8, 9]), ([7.5], [9], [8])),
    # R x C x 3 grid: first index fastest, p[0][0], p[1][0], p[0][1], p[1][1]
    (np.arange(12).reshape(2, 2, 3), ([0, 6, 3, 9], [2, 8, 5, 11], [1, 7, 4, 10])),
    # extra entries on the last axis are ignored
    (np.array([[1, 2, 3, 4]]), ([1], [3], [2])),
    # no points
    (np.zeros((0, 3)), ([], [], [])),
    # dtypes the message takes
    (np.array([[1, 2, 3]], dtype=np.float16), ([1], [3], [2])),
    (np.array([[True, False, True]]), ([1], [1], [0])),
    (np.array([[1, 2, 3]], dtype=np.uint64), ([1], [3], [2])),
])
def test_set_3Dpoints(recording_socket, points, expected):
    c = SurfChart(recording_socket)
    assert c.set_3Dpoints(points) is c
    assert pts(c) == expected
    assert c.proto.surfchart.HasField("append") and c.proto.surfchart.append.value is False


def test_set_points_keeps_the_order_of_its_arguments(recording_socket):
    c = SurfChart(recording_socket).set_points([1, 4], (2, 5), np.array([3, 6]), append=True)
    assert pts(c) == ([1, 4], [2, 5], [3, 6]) and c.proto.surfchart.append.value is True


def test_lengths_are_not_checked(recording_socket):
    c = SurfChart(recording_socket, x=[1, 2])
    assert pts(c) == ([1, 2], [], []) and len(recording_socket) == 0


def test_the_point_array_wins_over_the_sequences(recording_socket):
    c = SurfChart(recording_socket, points=np.array([[1, 2, 3]]), x=[9], y=[9], z=[9])
    assert pts(c) == ([1], [3], [2])


def test_default_lists_are_never_changed(recording_socket):
    SurfChart(recording_socket, x=[1], y=[2], z=[3])
    assert [p.default for p in list(inspect.signature(SurfChart).parameters.values())[1:]] == [[], [], [], []]


def test_a_later_point_call_replaces_the_earlier_one(recording_socket):
    c = SurfChart(recording_socket).set_points([1, 2, 3], [1, 2, 3], [1, 2, 3], True)
    c.set_points([4], [5], [6])
    c.update()
    m = recording_socket.last.surfchart
    assert (list(m.points_X), list(m.points_Y), list(m.points_Z)) == ([4], [5], [6])
    assert m.append.value is False


def test_set_3Dpoints_none_writes_nothing_but_still_chains(recording_socket):
    c = SurfChart(recording_socket)
    assert c.set_3Dpoints(None) is c and c.proto.WhichOneof("data") is None
    c.auto_update()
    recording_socket.clear()
    assert c.set_3Dpoints() is c and len(recording_socket) == 1


@pytest.mark.parametrize("setter, value, field, stored", [
    ("as_surface", DEFAULT, "as_surface", False), ("as_surface", True, "as_surface", True),
    ("wireframe", DEFAULT, "wireframe", True), ("wireframe", False, "wireframe", False),
    ("wireframe", 1, "wireframe", True), ("as_surface", np.bool_(True), "as_surface", True),
])
def test_flag_defaults(recording_socket, setter, value, field, stored):
    c = SurfChart(recording_socket)
    method = getattr(c, setter)
    assert (method() if value is DEFAULT else method(value)) is c
    assert getattr(c.proto.surfchart, field) is stored


def test_flags_persist_points_go_once(recording_socket):
    c = SurfChart(recording_socket).wireframe().set_points([1], [2], [3])
    c.update().update()
    first, second = recording_socket.envelopes
    assert first.surfchart.wireframe and list(first.surfchart.points_X) == [1]
    assert second.surfchart.wireframe
    assert not second.surfchart.points_X and not second.surfchart.HasField("append")


def test_bare_chart_then_always_a_member(recording_socket):
    c = SurfChart(recording_socket)
    c.update().update()
    first, second = recording_socket.envelopes
    assert first.type == "SurfChart" and first.WhichOneof("data") is None
    assert second.WhichOneof("data") == "surfchart"


def test_inherited_scale_does_not_touch_the_message_scale(recording_socket):
    c = SurfChart(recording_socket).scale(2, 2, 2)
    assert not c.proto.surfchart.HasField("scale") and c.proto.transformation["scale"].x == 2


def test_clone_keeps_the_name_and_shares_the_envelope(recording_socket):
    a = SurfChart(recording_socket)
    b = a.clone()
    assert b.get_name() == a.get_name() and b.proto is a.proto
    b.as_surface(True)
    a.update()
    assert recording_socket.last.surfchart.as_surface is True and len(recording_socket) == 1


@pytest.mark.parametrize("points, error", [
    ([[1, 2, 3]], AttributeError),             # a plain list has no transposition
    (((1, 2, 3),), AttributeError),
    (np.array([[1, 2]]), IndexError),           # fewer than three coordinates
    (np.array(5.0), IndexError),                # 0-d
    (np.array([["a", "b", "c"]]), TypeError),   # strange dtypes: refused by the message
    (np.array([[1 + 2j, 0, 0]]), TypeError),
    (np.array([[None, 1, 2]], dtype=object), TypeError),
    (np.array([["2020-01-01"] * 3], dtype="datetime64[D]"), TypeError),
    (np.zeros(2, dtype=[("x", "f4"), ("y", "f4"), ("z", "f4")]), IndexError),
    ("xyz", AttributeError),
])
def test_bad_point_arrays_write_nothing(recording_socket, points, error):
    c = SurfChart(recording_socket).set_points([1], [2], [3])
    with pytest.raises(error):
        c.set_3Dpoints(points)
    assert pts(c) == ([1], [2], [3])


def test_a_refused_field_keeps_its_items_and_the_earlier_fields_stay_replaced(recording_socket):
    c = SurfChart(recording_socket).set_points([1, 1], [2, 2], [3, 3], True)
    with pytest.raises(TypeError):
        c.set_points([7], [8, "bad"], [9])
    assert pts(c) == ([7], [2, 2], [3, 3])  # y untouched, not half-written
    assert c.proto.surfchart.append.value is True
    with pytest.raises(TypeError):
        c.set_points([1], [2], [3], None)
    assert pts(c) == ([1], [2], [3]) and c.proto.surfchart.append.value is True


def test_points_derived_from_the_pending_points(recording_socket):
    c = SurfChart(recording_socket).set_points([1, 2], [3, 4], [5, 6])
    m = c.proto.surfchart
    c.set_points((x + 1 for x in m.points_X), map(float, m.points_Y), iter(m.points_Z), True)
    assert pts(c) == ([2, 3], [3, 4], [5, 6]) and m.append.value is True


def test_a_refused_first_write_selects_nothing(recording_socket):
    c = SurfChart(recording_socket)
    with pytest.raises(TypeError):
        c.set_points(["x"], [], [])
    with pytest.raises(TypeError):
        c.as_surface(None)
    assert c.proto.WhichOneof("data") is None
    c.update()
    assert recording_socket.last.WhichOneof("data") is None


def test_append_refused_after_the_points_leaves_no_empty_wrapper(recording_socket):
    c = SurfChart(recording_socket)
    with pytest.raises(TypeError):
        c.set_points([1], [2], [3], "yes")
    assert pts(c) == ([1], [2], [3]) and not c.proto.surfchart.HasField("append")


@pytest.mark.parametrize("kwargs, error", [
    (dict(points=None), TypeError), (dict(points=[], x=None), TypeError), (dict(points=5), TypeError),
    (dict(points=[[1, 2, 3]]), AttributeError), (dict(points=[], x=[1], y=["a"]), TypeError),
])
def test_constructor_errors(recording_socket, kwargs, error):
    with pytest.raises(error):
        SurfChart(recording_socket, **kwargs)
    assert len(recording_socket) == 0


@pytest.mark.parametrize("call", [lambda c: c.set_3Dpoints(None, False, 1), lambda c: c.set_points([1], [2]),
                                  lambda c: c.wireframe(enable=True), lambda c: c.as_surface(True, True)])
def test_argument_errors(recording_socket, call):
    c = SurfChart(recording_socket)
    with pytest.raises(TypeError):
        call(c)
    assert c.proto.WhichOneof("data") is None


def test_a_chart_of_many_points(recording_socket):
    p = np.random.default_rng(0).random((200_000, 3), dtype=np.float32)
    c = SurfChart(recording_socket, p).update()
    m = recording_socket.last.surfchart
    assert np.array_equal(np.array(m.points_Y, dtype=np.float32), p[:, 2])
    assert np.array_equal(np.array(m.points_Z, dtype=np.float32), p[:, 1])
    assert not c.proto.surfchart.points_X
