"""What the kinds share: the kind's type string, clone, and odd input that must never crash."""
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from welkor.load import Load
from welkor.render.dial import Dial
from welkor.render.legacychart import LegacyChart
from welkor.render.pieplot import PiePlot
from welkor.render.ptcloud import PtCloud
from welkor.render.sceneclear import SceneClear
from welkor.render.surfchart import SurfChart
from welkor.render.winclose import WinClose
from welkor.save import Save

MAKERS = {
    PtCloud: lambda cls, s: cls(s),
    SurfChart: lambda cls, s: cls(s),
    LegacyChart: lambda cls, s: cls(s),
    PiePlot: lambda cls, s: cls(s),
    Dial: lambda cls, s: cls(s),
    WinClose: lambda cls, s: cls(s),
    SceneClear: lambda cls, s: cls(s),
    Load: lambda cls, s: cls(s, "/scene.wkr"),
    Save: lambda cls, s: cls(s, "/scene.wkr"),
}
CLONING = {PtCloud: True, SurfChart: False, LegacyChart: False, PiePlot: False, Dial: False}


@pytest.mark.parametrize("kind", MAKERS, ids=lambda k: k.__name__)
def test_a_subclass_sends_the_kinds_type_but_is_named_after_itself(recording_socket, kind):
    sub = type("Custom", (kind,), {})
    obj = MAKERS[kind](sub, recording_socket)
    obj.update()
    assert recording_socket.last.type == kind.__name__ == kind.get_type()
    assert obj.get_name().startswith("Custom_") and obj.get_type() == "Custom"
    assert obj.copy is not None and obj._auto_update is False


@pytest.mark.parametrize("kind", CLONING, ids=lambda k: k.__name__)
def test_clone_runs_no_constructor_and_keeps_the_class(recording_socket, kind):
    built = []

    class Counted(kind):
        def __init__(self, *a):
            built.append(a)
            super().__init__(*a)

    a = Counted(recording_socket)
    a.extra = ["shared"]
    b = a.clone()
    assert len(built) == 1 and type(b) is Counted
    assert b.extra is a.extra and b.proto is a.proto and b.socket is a.socket and b.copy is a.copy
    assert (b.get_name() != a.get_name()) == CLONING[kind]
    assert b.proto.name == b.get_name()
    b.auto_update(True)
    assert a._auto_update is False  # each object's own flag after cloning
    assert len(recording_socket) == 1 and recording_socket.last.id == id(a)


def test_renaming_clone_goes_through_the_objects_own_method(recording_socket):
    names = iter(["first", "second"])

    class Fixed(PtCloud):
        def set_random_unique_name(self):
            self.set_name(None, next(names))

    a = Fixed(recording_socket)
    b = a.clone()
    assert (a.get_name(), b.get_name(), a.proto.name) == ("first", "second", "second")


def test_kinds_without_clone():
    for kind in (WinClose, SceneClear, Load, Save):
        assert not hasattr(kind, "clone")


# -- odd input: every setter, any value, only Python exceptions and nothing sent on failure ---------

class Hostile:
    """Raises from every protocol the setters might use."""

    def __bool__(self):
        raise RuntimeError("bool")

    def __float__(self):
        raise RuntimeError("float")

    def __index__(self):
        raise RuntimeError("index")

    def __iter__(self):
        raise RuntimeError("iter")

    def __len__(self):
        raise RuntimeError("len")

    def __fspath__(self):
        raise RuntimeError("fspath")

    def __gt__(self, other):
        raise RuntimeError("gt")

    def __getitem__(self, key):
        raise RuntimeError("getitem")

    @property
    def T(self):
        raise RuntimeError("T")


odd_arrays = st.sampled_from([
    np.zeros((0,)), np.zeros((0, 3)), np.zeros((3, 0)), np.array(1.5), np.ones((2, 3), dtype=np.complex64),
    np.array([["a", "b", "c"]]), np.array([[None, 1, 2]], dtype=object), np.zeros(3, dtype="V4"),
    np.zeros(4, dtype=[("x", "f4"), ("y", "i2")]), np.array([[1, 2, 3]], dtype="datetime64[s]"),
    np.full((2, 3), np.nan), np.array([[2 ** 63, 1, 1]], dtype=np.uint64), np.ones((1, 1, 1, 1, 3)),
    np.ones(3, dtype=np.float16), np.array([True, False, True]),
])
odd = st.one_of(
    st.none(), st.booleans(), st.integers(min_value=-(2 ** 80), max_value=2 ** 80),
    st.sampled_from([10 ** 400, -(10 ** 400)]), st.floats(allow_nan=True, allow_infinity=True),
    st.complex_numbers(allow_nan=True), st.text(max_size=8), st.binary(max_size=8),
    st.lists(st.one_of(st.integers(), st.floats(), st.text(max_size=3)), max_size=4),
    st.dictionaries(st.one_of(st.text(max_size=3), st.integers()), st.one_of(st.integers(), st.floats(), st.none()),
                    max_size=3),
    odd_arrays, st.just(Hostile()), st.just(object()), st.just(()),
)

SETTERS = [
    (PtCloud, "obj", 1), (PtCloud, "elevation_texture", 1), (PtCloud, "particle_texture", 1),
    (PtCloud, "point_is_circle", 1), (PtCloud, "point_is_deep", 1), (PtCloud, "point_size", 1),
    (SurfChart, "set_3Dpoints", 2), (SurfChart, "set_points", 4), (SurfChart, "as_surface", 1),
    (SurfChart, "wireframe", 1),
    (LegacyChart, "points", 2), (LegacyChart, "color", 3), (LegacyChart, "compress", 1),
    (LegacyChart, "set_labels_with_indices", 1), (LegacyChart, "dimensions", 2), (LegacyChart, "smooth", 1),
    (LegacyChart, "as_bar_graph", 1), (LegacyChart, "color_floor", 1), (LegacyChart, "add_border", 1),
    (LegacyChart, "filled", 1), (LegacyChart, "heightmap", 3), (LegacyChart, "wireframe", 1),
    (PiePlot, "pielabels", 1), (Dial, "set_max", 1), (Dial, "set_indicator_value", 1), (Load, "add_tag", 1),
]


@pytest.mark.parametrize("kind, setter, arity", SETTERS, ids=[f"{k.__name__}.{s}" for k, s, _ in SETTERS])
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_setters_survive_odd_values(recording_socket, kind, setter, arity, data):
    obj = MAKERS[kind](kind, recording_socket)
    obj._auto_update = True
    before = len(recording_socket)
    values = [data.draw(odd) for _ in range(arity)]
    try:
        result = getattr(obj, setter)(*values)
    except Exception:
        assert len(recording_socket) == before  # a failing setter never sends
        return
    if setter != "add_tag":
        assert result is obj and len(recording_socket) == before + 1
    else:
        assert result is None


@pytest.mark.parametrize("kind", [PtCloud, SurfChart, LegacyChart, Load, Save, PiePlot, Dial],
                         ids=lambda k: k.__name__)
@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_constructors_survive_odd_values(recording_socket, kind, data):
    extra = {PtCloud: 1, SurfChart: 4, LegacyChart: 3, Load: 3, Save: 1, PiePlot: 0, Dial: 0}[kind]
    values = [data.draw(odd) for _ in range(extra)]
    try:
        kind(recording_socket, *values)
    except Exception:
        pass


def test_huge_and_negative_values_are_plain_errors(recording_socket):
    d = Dial(recording_socket)
    with pytest.raises(OverflowError):
        d.set_max(10 ** 400)
    c = LegacyChart(recording_socket)
    with pytest.raises(ValueError):
        c.heightmap(-(2 ** 40), 1)
    c.heightmap(-3, -4)  # negative sizes are the engine's business
    assert (c.proto.legacychart.width, c.proto.legacychart.length) == (-3, -4)
    p = PtCloud(recording_socket).point_size(-math.inf)
    assert p.proto.ptcloud.point_size.value == pytest.approx(0.1)
