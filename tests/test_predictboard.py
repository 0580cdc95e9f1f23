"""welkor.predictboard against recording stand-ins: layout, sends, ranking and the training paths."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from helpers.fakes import FakeContext, FakeObject
from welkor.predictboard import Metric, PredictBoard

LISTS14 = ["all_panel_io", "all_panel_bar", "all_panel_input", "all_panel_output", "all_wtxt_1", "all_wtxt_2",
           "all_wtxt_3", "all_wtxt_4", "all_wtxt_5", "all_wtxt_target", "all_wtxt_prediction", "all_wtxt_output",
           "all_images", "all_time_wtxt"]
LISTS15 = LISTS14 + ["all_wtxt_input"]


@pytest.fixture
def ctx():
    return FakeContext()


@pytest.fixture
def board(ctx):
    return PredictBoard(object(), ctx, FakeObject(ctx.log, "Model", "wmodel"))


def sends(ctx, start=0):
    return [(c.obj, c.name) for c in ctx.log[start:]
            if isinstance(c.obj, FakeObject) and c.name in ("update", "delete")]


# --- module, construction and reset ------------------------------------------------------------------

def test_import_loads_no_framework_and_binds_os_np_time():
    code = ("import sys, welkor.predictboard as m; "
            "print(sorted(n for n in ('torch', 'tensorflow', 'keras', 'tf_keras', 'onnx') if n in sys.modules)); "
            "print(m.os.__name__, m.np.__name__, m.time.__name__, m.PredictBoard.__mro__[1].__name__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["[]", "os numpy time Metric"]


def test_metric_sets_tf_keras_and_the_board_does_not(monkeypatch, ctx):
    monkeypatch.setenv("TF_KERAS", "0")
    PredictBoard(None, ctx, None)
    assert os.environ["TF_KERAS"] == "0"
    Metric()
    assert os.environ["TF_KERAS"] == "1"
    with pytest.raises(AttributeError):
        Metric()._metric_initialization()


def test_construction_asks_for_one_super_panel_and_sends_nothing(ctx):
    model, wmodel = object(), object()
    b = PredictBoard(model, ctx, wmodel)
    assert (b.model, b.wcontext, b.wmodel) == (model, ctx, wmodel)
    [call] = ctx.factory_calls()
    assert call.name == "panel" and call.args == ("super_panel",)
    assert call.kwargs == dict(width=0.33, height=1.0, screen_x=0.0, screen_y=0, has_border=False)
    assert b.super_panel.calls() == [("remove_background", (), {})]
    assert sends(ctx) == []
    assert all(getattr(b, n) == [] for n in LISTS14)
    assert not hasattr(b, "all_wtxt_input")
    assert b.panels_were_created is False


@pytest.mark.parametrize("args, kwargs", [((1, 2), {}), ((1, 2, 3, 4), {}), ((1, 2, 3), {"x": 1})])
def test_constructor_arguments_are_checked(args, kwargs):
    with pytest.raises(TypeError):
        PredictBoard(*args, **kwargs)


def test_initialize_replaces_and_delete_io_panels_removes_twice(board, ctx):
    old = board.super_panel
    board._initialize()
    assert sends(ctx) == [(old, "delete")]
    board._generate_io_panels(1)
    board.panels_were_created = True
    inputs = board.all_wtxt_input
    second = board.super_panel
    start = len(ctx.log)
    board._delete_io_panels()
    assert sends(ctx, start) == [(second, "delete"), (second, "delete")]
    assert board.super_panel is not second and board.super_panel.label == "super_panel"
    assert all(getattr(board, n) == [] for n in LISTS14)
    assert board.all_wtxt_input is inputs and len(inputs) == 1
    assert board.panels_were_created is False


# --- display objects and layout ---------------------------------------------------------------------

def c255(*v):
    return tuple(x / 255 for x in v)


def test_metric_initialization_makes_eleven_styled_objects(board, ctx):
    start = len(ctx.log)
    objs = board._metric_initialization()
    assert len(objs) == 11
    made = [c for c in ctx.log[start:] if c.obj is ctx]
    assert [(c.name, c.args) for c in made] == [("text", ("",))] * 8 + [("text", ()), ("text", ()), ("image", ())]
    w1, w2, w3, w4, w5, target, prediction, output, time_w, img, w_input = objs
    bold, regular = "roboto-mono-bold", "roboto-mono"

    def styled(pos, font, clr):
        return [("position", pos, {}), ("font", (font,), {}), ("font_size", (0.18,), {}), ("color", (clr,), {})]

    assert w1.calls() == styled((-3.5, 1.5, 4), bold, c255(150, 180, 60))
    for w, y in zip((w2, w3, w4, w5), (1.0, 0.5, 0.0, -0.5)):
        assert w.calls() == styled((-3.5, y, 4), regular, c255(120, 110, 100))
    assert w2.calls()[3][1][0] is w5.calls()[3][1][0]  # one shared triple
    assert target.calls() == styled((2, 1.5, 4), bold, c255(130, 130, 80))
    assert prediction.calls() == styled((-3.5, 2, 4), bold, c255(90, 90, 100))
    assert output.calls() == styled((2, 2, 4), bold, c255(90, 90, 100))
    grey = c255(140, 140, 144), c255(180, 180, 190), c255(180, 180, 190)
    assert time_w.calls() == [("position", (-7.5, 0, 9), {}), ("font", (regular,), {}), ("font_size", (0.18,), {}),
                              ("gradient", (), {"color_list": grey}), ("prefix", ("Debugging Model Input",), {}),
                              ("postfix", ("",), {}), ("precision", (5,), {})]
    assert w_input.calls() == [("position", (7.5, 0, 9), {}), ("align", ("right",), {}), ("font", (regular,), {}),
                               ("font_size", (0.18,), {}), ("color", (c255(50, 50, 60),), {}), ("prefix", ("#",), {})]
    assert img.kind == "Image" and img.calls() == []
    assert board._metric_initialization()[0] is not w1


def test_one_io_panel_sends_five_panels_parents_first_and_routes_the_objects(board, ctx):
    start = len(ctx.log)
    board._generate_io_panels(panel_count=1)
    [io], [bar], [inp], [out] = board.all_panel_io, board.all_panel_bar, board.all_panel_input, board.all_panel_output
    assert sends(ctx, start) == [(board.super_panel, "update"), (io, "update"), (bar, "update"), (inp, "update"),
                                 (out, "update")]
    panels = [(c.args[0], c.kwargs) for c in ctx.log[start:] if c.obj is ctx and c.name == "panel"]
    assert panels == [
        ("io_panel", dict(width=1, height=0.2, screen_y=0.8, has_border=False)),
        ("bar", dict(width=1.0, height=0.175, screen_x=0.0, screen_y=0.825, navigation="")),
        ("input", dict(width=0.45, height=0.825, screen_x=0.0, navigation="")),
        ("output", dict(width=0.55, height=0.825, screen_x=0.45, navigation="")),
    ]
    assert io.calls() == [("remove_background", (), {}), ("send_to", (board.super_panel,), {}), ("update", (), {})]
    assert bar.calls() == [("set_background_color", (), {"rgb": (0.07, 0.07, 0.1)}), ("set_border_alpha", (0.1,), {}),
                           ("border", (0,), {}), ("send_to", (io,), {}), ("update", (), {})]
    assert inp.calls()[:3] == [("set_background_color", (), {"rgb": (0.02, 0.02, 0.03)}),
                               ("set_border_alpha", (0.2,), {}), ("border", (0,), {})]
    assert out.calls()[:4] == [("set_background_color", (), {"rgb": (0.025, 0.02, 0.025)}),
                               ("set_border_alpha", (0.2,), {}),
                               ("set_camera", (), {"position": (0, 0.75, 8.1), "aim": (0, 0.75, 0)}),
                               ("border", (0,), {})]
    assert all(len(getattr(board, n)) == 1 for n in LISTS15)
    assert board.all_images[0].calls() == [("send_to", (inp,), {})]
    for n in LISTS15[4:12]:
        assert getattr(board, n)[0].calls()[-1] == ("send_to", (out,), {})
    assert board.all_time_wtxt[0].calls()[-1] == ("send_to", (bar,), {})
    assert board.all_wtxt_input[0].calls()[-1] == ("send_to", (bar,), {})
    assert board.panels_were_created is False


@pytest.mark.parametrize("count, expected", [(0, []), (2, [0.8, 1.0 - 0.2 - 0.2]),
                                             (6, [1.0 - 0.2 * k for k in range(1, 7)])])
def test_io_panels_stack_downwards_by_repeated_subtraction(board, ctx, count, expected):
    board._generate_io_panels(count, 0.2)
    ys = [p.made_with[1]["screen_y"] for p in board.all_panel_io]
    y, exact = 1.0, []
    for _ in range(count):
        y -= 0.2
        exact.append(y)
    assert ys == exact and ys == pytest.approx(expected)
    assert all(len(getattr(board, n)) == count for n in LISTS15)
    if count == 2:
        assert ys[1] != 0.6 and ys[1] > 0.6


def test_a_second_generation_replaces_the_lists(board, ctx):
    board._generate_io_panels(1)
    first = board.all_wtxt_1[0]
    board._generate_io_panels(1)
    assert board.all_wtxt_1 == [board.all_wtxt_1[0]] and board.all_wtxt_1[0] is not first


# --- ranking --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("scores, classes, probability", [
    ([[1.0, 2.0, 3.0]], [2, 1, 0], [0.665, 0.245, 0.090]),
    ([[0.1, 0.7, 0.2]], [1, 2, 0], [0.7, 0.2, 0.1]),  # probabilities already: ranked as they are
    ([[1000.0, 1001.0]], [1, 0], [0.731, 0.269]),
    ([[1, 2, 3], [4, 5, 6]], [5, 4, 3, 2, 1, 0], None),
])
def test_postprocess_ranks_every_class(board, scores, classes, probability):
    x = np.array(scores)
    got_classes, got_prob = board.postprocess(x)
    assert list(got_classes) == classes
    assert got_prob.sum() == pytest.approx(1.0)
    assert list(got_prob) == sorted(got_prob, reverse=True)
    if probability:
        assert got_prob == pytest.approx(probability, abs=1e-3)
    assert np.array_equal(x, np.array(scores))  # argument unchanged


@pytest.mark.parametrize("scores, as_they_are", [
    (np.array([[0.998, 0.001, 0.0005, 0.0005]], np.float32), True),  # what a soft-max layer gives
    (np.array([[0.7 + 5e-6, 0.2, 0.1]]), True),  # within isclose's tolerance of 1
    (np.array([[0.7 + 2e-5, 0.2, 0.1]]), False),
    (np.array([[0.5, 0.25, 0.2495]], np.float16), True),  # 4 ulp of 1 for a coarse float type
    (np.array([[1.5, -0.5]]), False),  # sums to 1, but no probability is negative
    (np.array([[0, 1, 0]]), True),  # one-hot
    (np.array([[0.5, 0.5], [0.9, 0.1]]), True),  # every row sums to 1
    (np.array([[0.5, 0.5], [0.9, 0.3]]), False),
    (np.array([[np.nan, 1.0]]), False),
], ids=["float32-softmax", "close", "not-close", "float16", "negative", "one-hot", "rows", "one-row-off", "nan"])
def test_probabilities_are_ranked_as_they_are_and_scores_soft_maxed(board, scores, as_they_are):
    classes, prob = board.postprocess(scores)
    p = scores.reshape(-1) if as_they_are else board.softmax(scores)
    assert prob.dtype == p.dtype and prob.tobytes() == np.sort(p)[::-1].tobytes()
    assert classes.tolist() == np.argsort(p)[::-1].tolist()


def test_softmax_flattens_and_keeps_the_float_type(board):
    p = board.softmax(np.array([[1.0, 2.0, 3.0]]))
    s = math.e + math.e ** 2 + math.e ** 3
    assert p.shape == (3,) and p == pytest.approx([math.e / s, math.e ** 2 / s, math.e ** 3 / s])
    assert board.softmax(np.array([[1, 2, 3], [4, 5, 6]]))[-1] == pytest.approx(0.634, abs=1e-3)
    assert board.softmax(np.array([1.0, 2.0], np.float32)).dtype == np.float32
    assert board.softmax(np.array([1, 2])).dtype == np.float64
    assert board.softmax(np.array([[1000.0, 1001.0]])) == pytest.approx(board.softmax(np.array([[0.0, 1.0]])))


def test_postprocess_ties_and_overrides(board):
    classes, prob = board.postprocess(np.array([[2.0, 2.0, 1.0]]))
    assert sorted(classes[:2]) == [0, 1] and classes[2] == 2
    assert prob == pytest.approx([0.422, 0.422, 0.155], abs=1e-3)

    class Sub(PredictBoard):
        def softmax(self, x):
            return np.array([0.1, 0.9])

    sub = Sub(None, FakeContext(), None)
    assert list(sub.postprocess(np.array([[5.0, 1.0]]))[0]) == [1, 0]


def test_ranking_uses_the_modules_np_at_call_time(board, monkeypatch):
    import welkor.predictboard as module

    looked_up = []

    class Spy:
        def __getattr__(self, name):
            looked_up.append(name)
            return getattr(np, name)

    monkeypatch.setattr(module, "np", Spy())
    classes, prob = board.postprocess(np.array([[1.0, 3.0, 2.0]]))
    assert classes.tolist() == [1, 2, 0] and prob[0] == pytest.approx(np.exp(1) / (1 + np.exp(1) + np.exp(-1)))
    assert {"max", "exp", "squeeze", "sort", "argsort"} <= set(looked_up)


class NumpyProxy:
    """numpy behind another object: the module then calls numpy's functions, not array methods."""

    def __getattr__(self, name):
        return getattr(np, name)


@pytest.mark.parametrize("scores", [
    np.array([[1.0, 3.0, 2.0]]),
    np.array([[0.5, -1.0, 0.5, 7.0]], np.float32),
    np.array([[0.2, 0.7, 0.1]], np.float32),  # probabilities: ranked as they are
    np.array([[np.nan, 1.0, 0.0]]),
    np.array([[0.0, -0.0, 0.0]]),
    np.arange(6.0).reshape(2, 3)[:, ::-1],  # not contiguous
    np.array([[3, 1, 2]], np.int64),
], ids=["float64", "float32", "probabilities", "nan", "signed zeros", "strided", "int"])
def test_ranking_through_array_methods_equals_numpys_functions(board, monkeypatch, scores):
    import welkor.predictboard as module

    with np.errstate(invalid="ignore"):
        direct = board.postprocess(scores.copy())
        monkeypatch.setattr(module, "np", NumpyProxy())
        through_functions = board.postprocess(scores.copy())
    for a, b in zip(direct, through_functions):
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes()

def test_ranking_raises_where_numpy_does(board):
    shift_overflows = np.array([[-3e38, 3e38]], np.float32)
    with np.errstate(over="raise"), pytest.raises(FloatingPointError):
        board.postprocess(shift_overflows)
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
        board.softmax(np.array([np.inf, 1.0]))
    quotient_underflows = np.array([0.0, -87.0, -87.0, -87.0] + [0.0] * 20, np.float32)  # e^-87 / 21
    with np.errstate(under="raise"), pytest.raises(FloatingPointError):
        board.softmax(quotient_underflows)
    with pytest.raises(ValueError, match="zero-size array"):
        board.softmax(np.zeros((1, 0), np.float32))


def test_image_map_reads_keys_in_order():
    b = PredictBoard(None, FakeContext(), None)
    table = {"cat": 9, "dog": 8, "eel": 7}
    assert b.image_map([2, 0, 1], table, 2) == ["eel", "cat"]
    assert b.image_map([1], table) == ["dog"]
    assert b.image_map([1], table, 0) == []
    assert b.image_map(np.array([2, 0]), table, N=2) == ["eel", "cat"]
    assert b.image_map([np.array(1)], table) == ["dog"]
    assert b.image_map([-1], table) == ["eel"]


@pytest.mark.parametrize("call, error", [
    (lambda b: b.softmax([1.0, 2.0]), AttributeError),
    (lambda b: b.postprocess([[1.0, 2.0]]), AttributeError),
    (lambda b: b.image_map([0], {"a": 1}, 2), IndexError),
    (lambda b: b.image_map([3], {"a": 1}), IndexError),
    (lambda b: b.image_map([0.0], {"a": 1}), TypeError),
    (lambda b: b.image_map([0], {"a": 1}, 1.0), TypeError),
])
def test_ranking_errors(call, error):
    with pytest.raises(error):
        call(PredictBoard(None, FakeContext(), None))
