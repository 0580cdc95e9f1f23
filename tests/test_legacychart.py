"""LegacyChart: which fields persist and which go once, the setters' writes and refusals, clone."""
import warnings

import numpy as np
import pytest

import welkor.socket
from welkor.proto import wobj_wire
from welkor.render import legacychart
from welkor.render.legacychart import LegacyChart

DEFAULT = object()


def chart(recording_socket, *a, **kw):
    return LegacyChart(recording_socket, *a, **kw)


def test_bare_chart_sends_no_member(recording_socket):
    c = chart(recording_socket)
    c.update()
    env = recording_socket.last
    assert env.type == "LegacyChart" and env.name == c.get_name() and env.WhichOneof("data") is None


def test_constructed_with_points(recording_socket):
    c = chart(recording_socket, [1, 2, 3])
    m = c.proto.legacychart
    assert list(m.points) == [1, 2, 3] and m.HasField("append") and m.append.value is False
    assert len(recording_socket) == 0
    assert m.domain == 0 and m.range == 0  # default domain and range are left to the engine


@pytest.mark.parametrize("args, domain, range_", [((None, 2.0), 2.0, 1.0), ((None, 1.0, 5), 1.0, 5.0),
                                                  ((None, 3, 4), 3.0, 4.0)])
def test_a_given_domain_or_range_is_applied_and_kept(recording_socket, args, domain, range_):
    c = chart(recording_socket, *args)
    c.update().update()
    for env in recording_socket.envelopes:
        assert (env.legacychart.domain, env.legacychart.range) == (domain, range_)


def test_constructor_refuses_a_bad_domain(recording_socket):
    with pytest.raises(TypeError):
        chart(recording_socket, None, "wide")


def test_points_replace_and_never_join(recording_socket):
    c = chart(recording_socket).points([1, 2]).points(np.array([3.0]), append=True)
    m = c.proto.legacychart
    assert list(m.points) == [3] and m.append.value is True
    c.points([])
    assert list(m.points) == [] and m.append.value is False


def test_points_none_writes_nothing_but_sends_with_auto_update(recording_socket):
    c = chart(recording_socket)
    assert c.points() is c and c.proto.WhichOneof("data") is None
    c.auto_update()
    recording_socket.clear()
    c.points()
    assert len(recording_socket) == 1


def test_one_shot_and_lasting_fields(recording_socket):
    c = chart(recording_socket)
    (c.points([1, 2], True).color(1, 0.5, 0).smooth().compress().set_labels_with_indices({"a": 0})
      .dimensions(10, 20).as_bar_graph().color_floor().add_border().filled().heightmap(4, 6).wireframe())
    c.update().update()
    first, second = (e.legacychart for e in recording_socket.envelopes)
    assert list(first.points) == [1, 2] and first.append.value is True and first.smooth
    assert (first.color.x, first.color.y, first.color.z) == (1, 0.5, 0)
    # one-shot fields are gone
    assert not second.points and not second.HasField("append") and not second.HasField("color")
    assert not second.smooth
    # lasting fields travel again
    expected = wobj_wire.Wobj().legacychart
    expected.compress = expected.bar_graph = expected.color_floor = True
    expected.add_border = expected.filled = expected.heightmap = expected.wireframe = True
    expected.labels_with_indices["a"] = 0
    expected.domain, expected.range, expected.width, expected.length = 10, 20, 4, 6
    assert second == expected


@pytest.mark.parametrize("setter, field, default", [
    ("compress", "compress", True), ("smooth", "smooth", True), ("as_bar_graph", "bar_graph", True),
    ("color_floor", "color_floor", True), ("add_border", "add_border", True), ("filled", "filled", True),
    ("wireframe", "wireframe", True),
])
@pytest.mark.parametrize("value", [DEFAULT, False, True, 0, 1, np.bool_(True)])
def test_flag_setters(recording_socket, setter, field, default, value):
    c = chart(recording_socket)
    method = getattr(c, setter)
    assert (method() if value is DEFAULT else method(value)) is c
    assert getattr(c.proto.legacychart, field) is bool(default if value is DEFAULT else value)


@pytest.mark.parametrize("setter", ["compress", "smooth", "as_bar_graph", "color_floor", "add_border", "filled",
                                    "wireframe"])
@pytest.mark.parametrize("bad", [None, "yes", 1.5, [True]])
def test_flag_setters_refuse_non_flags_and_select_nothing(recording_socket, setter, bad):
    c = chart(recording_socket)
    c._auto_update = True  # on, without the send that auto_update() makes
    with pytest.raises(TypeError):
        getattr(c, setter)(bad)
    assert len(recording_socket) == 0 and c.proto.WhichOneof("data") is None


@pytest.mark.parametrize("args, flag, size", [
    ((0, 10), True, (7, 8)), ((4, 6, False), False, (4, 6)), ((None, 5), True, (7, 8)), ((5, None), True, (7, 8)),
    ((3, False), True, (7, 8)), ((2, 9), True, (2, 9)), ((True, 4), True, (1, 4)),
])
def test_heightmap_sets_the_size_only_when_both_are_given(recording_socket, args, flag, size):
    c = chart(recording_socket).heightmap(7, 8)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a bool size is written as an int, without the runtime's warning
        c.heightmap(*args)
    m = c.proto.legacychart
    assert m.heightmap is flag and (m.width, m.length) == size


def test_heightmap_tests_length_first():
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    c = LegacyChart(None)
    c.heightmap(Bad(), 0)  # length 0: width never tested
    with pytest.raises(RuntimeError):
        c.heightmap(4, Bad())
    assert c.proto.legacychart.heightmap is True


def test_heightmap_refused_size_keeps_the_flag(recording_socket):
    c = chart(recording_socket)
    with pytest.raises(TypeError):
        c.heightmap(2.5, 3)
    m = c.proto.legacychart
    assert m.heightmap is True and m.width == 0 and m.length == 0
    with pytest.raises(ValueError):
        c.heightmap(3, 2 ** 40)  # outside 32 bits
    assert (m.width, m.length) == (3, 0)


def test_labels_accumulate(recording_socket):
    c = chart(recording_socket).set_labels_with_indices({"first": 0})
    c.update()
    c.set_labels_with_indices({"second": 3, "first": 1}).update()
    first, second = (dict(e.legacychart.labels_with_indices) for e in recording_socket.envelopes)
    assert first == {"first": 0} and second == {"first": 1, "second": 3}


@pytest.mark.parametrize("labels, error, kept", [
    (None, TypeError, {}), (5, TypeError, {}), ([("a", 1)], TypeError, {}),
    ({"a": 1, 2: 3}, TypeError, {"a": 1}), ({"a": 1, "b": "x"}, TypeError, {"a": 1}),
    ({"a": 1, "b": 2 ** 40}, ValueError, {"a": 1}), ({"b": 1.5}, TypeError, {}),
])
def test_bad_labels(recording_socket, labels, error, kept):
    c = chart(recording_socket)
    with pytest.raises(error):
        c.set_labels_with_indices(labels)
    assert dict(c.proto.legacychart.labels_with_indices) == kept
    assert (c.proto.WhichOneof("data") is None) == (not kept)


def test_labels_take_any_mapping(recording_socket):
    class Mapping:
        def __iter__(self):
            return iter(["x", "y"])

        def __getitem__(self, key):
            return {"x": 1, "y": np.int32(2)}[key]

    c = chart(recording_socket).set_labels_with_indices(Mapping())
    assert dict(c.proto.legacychart.labels_with_indices) == {"x": 1, "y": 2}


def test_color_keeps_components_before_a_refused_one(recording_socket):
    c = chart(recording_socket)
    with pytest.raises(TypeError):
        c.color("red", 0, 0)
    assert not c.proto.legacychart.HasField("color") and c.proto.WhichOneof("data") is None
    with pytest.raises(TypeError):
        c.color(0.5, None, 1)
    col = c.proto.legacychart.color
    assert (col.x, col.y, col.z) == (0.5, 0, 0)


def test_dimensions_keep_the_domain_when_the_range_is_refused(recording_socket):
    c = chart(recording_socket)
    with pytest.raises(TypeError):
        c.dimensions(5, "big")
    assert c.proto.legacychart.domain == 5
    with pytest.raises(TypeError):
        c.dimensions(1)


@pytest.mark.parametrize("points, error", [(5, TypeError), ("abc", TypeError), ([1, None], TypeError),
                                           (np.zeros((2, 2)), TypeError), (np.array(3.0), TypeError),
                                           (np.array(["a"]), TypeError), ([1j], TypeError)])
def test_bad_points_leave_the_pending_points(recording_socket, points, error):
    c = chart(recording_socket).points([9, 8], True)
    with pytest.raises(error):
        c.points(points, False)
    m = c.proto.legacychart
    assert list(m.points) == [9, 8] and m.append.value is True


def test_a_chart_handed_its_own_points(recording_socket):
    c = chart(recording_socket).points([1, 2])
    c.points(c.proto.legacychart.points)
    assert list(c.proto.legacychart.points) == [1, 2]


@pytest.mark.parametrize("derive, expected", [
    (lambda f: (2 * x for x in f), [2, 4, 6]),
    (lambda f: map(float, f), [1, 2, 3]),
    (lambda f: reversed(f), [3, 2, 1]),
    (lambda f: iter(f), [1, 2, 3]),
], ids=["generator", "map", "reversed", "iter"])
def test_points_derived_from_the_pending_points(recording_socket, derive, expected):
    # the new points are read before any is written: an iterator over the field itself ends
    c = chart(recording_socket).points([1, 2, 3])
    c.points(derive(c.proto.legacychart.points), append=True)
    m = c.proto.legacychart
    assert list(m.points) == expected and m.append.value is True


def test_clone_shares_name_and_envelope(recording_socket):
    a = chart(recording_socket)
    b = a.clone()
    assert b.get_name() == a.get_name() and b.proto is a.proto and b.socket is a.socket
    b.filled()
    a.update()
    assert recording_socket.last.legacychart.filled is True
    b.points([1]).update()
    assert not a.proto.legacychart.points  # the shared one-shot fields were cleared


def test_the_module_carries_the_socket_names():
    for name in welkor.socket.__all__:
        assert getattr(legacychart, name) is getattr(welkor.socket, name)


@pytest.mark.parametrize("call", [lambda c: c.heightmap(1), lambda c: c.color(1, 2, 3, 4),
                                  lambda c: c.points([1], append=True, extra=1), lambda c: c.smooth(enable=True),
                                  lambda c: c.dimensions(1, 2, 3)])
def test_argument_errors(recording_socket, call):
    c = chart(recording_socket)
    with pytest.raises(TypeError):
        call(c)
    assert c.proto.WhichOneof("data") is None
