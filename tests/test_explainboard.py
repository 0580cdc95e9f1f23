"""ExplainBoard against a recording context: layout, top predictions, blocks, notifications,
the layer list and the array helpers."""
import subprocess
import sys
import types

import numpy as np
import pytest

import welkor.explainboard as xb
from helpers.board_fakes import RecordingContext, onnx_graph
from welkor.explainboard import ExplainBoard

TITLE = (163 / 255, 162 / 255, 172 / 255)


@pytest.fixture
def ctx():
    return RecordingContext()


@pytest.fixture
def board(ctx):
    b = ExplainBoard("the model", ctx)
    ctx.log.clear()
    return b


def short(log):
    return [(label, method) for label, method, *_ in log]


def test_import_loads_no_framework():
    code = ("import sys, welkor.explainboard as m; "
            "print(sorted(n for n in ('torch', 'tensorflow', 'onnx', 'lime', 'sklearn', 'welkor.explain.torch', "
            "'welkor.explain.keras') if n in sys.modules)); "
            "print(m.np.__name__, m.Image.__name__, m.wkr.__name__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["[]", "numpy PIL.Image welkor.context"]


def title(s, *extra):
    return [("ctx", "text"), *[(f"text:{s}", m) for m in ("font", "font_size", "billboard", "color", "position")],
            *[(f"text:{s}", m) for m in extra]]


def row():
    one = [("ctx", "text"), *[("text:", m) for m in ("font", "font_size", "billboard", "color", "position")]]
    return one + one + [("topk_panel", "add_wobj"), ("text:", "send_to")] * 2 + [("text:", "update")] * 2


def panel(name, *setters):
    return [("ctx", "panel"), *[(name, s) for s in setters], (name, "update")]


def test_construction_sequence(ctx):
    ExplainBoard("m", ctx)
    expected = [
        *panel("xai_panel", "set_background_color", "set_background_alpha"),
        ("ctx", "model"),
        *panel("org_img_panel", "set_camera", "remove_background", "border", "set_border_alpha", "send_to"),
        *title("Input Image", "align"), *title("Label: ", "align"),
        ("org_img_panel", "add_wobj"), ("text:Input Image", "send_to"),
        ("org_img_panel", "add_wobj"), ("text:Label: ", "send_to"),
        ("ctx", "image"), ("image0", "position"), ("org_img_panel", "add_wobj"), ("image0", "send_to"),
        ("text:Input Image", "update"), ("text:Label: ", "update"),
        *panel("topk_panel", "remove_background", "border", "set_border_alpha", "send_to", "set_camera"),
        *row() * 5,
        *title("Top Predictions"), ("topk_panel", "add_wobj"), ("text:Top Predictions", "send_to"),
        ("text:Top Predictions", "update"),
        *panel("explain_panel", "set_camera", "set_background_alpha", "border", "set_border_alpha", "send_to"),
        *title("Model Explainability"), ("explain_panel", "add_wobj"), ("text:Model Explainability", "send_to"),
        ("text:Model Explainability", "update"),
        *panel("radio_panel", "remove_background", "border", "set_border_alpha", "set_camera", "send_to"),
        *title("Node Explainability (In-graph Visualization)", "send_to", "chars_per_line", "update"),
        ("ctx", "load"),
        *panel("notification_panel", "set_background_color", "set_background_alpha", "border", "set_border_color"),
        ("ctx", "text"), *[("text:Loading...", m) for m in ("align", "font", "font_size", "color", "send_to",
                                                            "update", "text", "update")],
    ]
    assert short(ctx.log) == expected


def test_construction_arguments(ctx):
    b = ExplainBoard("m", ctx)
    panels = ctx.calls("ctx", "panel")
    assert [p[2] for p in panels] == [("xai_panel", 0.3, 1.0, 0.0, 0.0), ("org_img_panel", 0.5, 0.35, 0, 0.65),
                                      ("topk_panel", 0.5, 0.35, 0.5, 0.65), ("explain_panel", 1.0, 0.525, 0.0, 0.125),
                                      ("radio_panel", 1.0, 0.125, 0.0, 0.0),
                                      ("notification_panel", 0.265, 0.0347, 0.4, 0.95)]
    assert type(panels[1][2][3]) is int
    assert [p[3]["navigation"] for p in panels] == ["", "", "", "2d", "", ""]
    assert [p[3]["has_border"] for p in panels] == [False, True, True, True, True, False]
    texts = [c[2][0] for c in ctx.calls("ctx", "text")]
    assert [t for t in texts if t] == ["Input Image", "Label: ", "Top Predictions", "Model Explainability",
                                       "Node Explainability (In-graph Visualization)", "Loading..."]
    assert texts.count("") == 10
    assert ctx.calls("ctx", "load")[0][2:] == (("forms/components/xai_radio_buttons.wkr", b.radio_panel),
                                               {"parse_api_tags": False, "resolve_absolute_path": False})
    for label, font, size, pos in [("text:Input Image", "roboto-mono", 0.3, (-2.72, 3.09, 0)),
                                   ("text:Label: ", "roboto-mono-bold", 0.25, (-2.67, 2.51, 0)),
                                   ("text:Top Predictions", "roboto-mono", 0.3, (-2.3, 3, 0)),
                                   ("text:Model Explainability", "roboto-mono", 0.3, (-2.8, 3.1, 0)),
                                   ("text:Node Explainability (In-graph Visualization)", "roboto-mono", 1,
                                    (-20, 0, 0))]:
        calls = {c[1]: c[2] for c in ctx.calls(label)}
        assert calls["font"] == (font,) and calls["font_size"] == (size,) and calls["billboard"] == (True,)
        assert calls["color"] == (TITLE,) and calls["position"] == pos
    assert ctx.calls("text:Node Explainability (In-graph Visualization)", "chars_per_line")[0][2] == (50,)
    assert ctx.calls("image0", "position")[0][2] == (-2.7, -3.9, 0)
    assert ctx.calls("image0", "send_to")[0][2] == (b.org_img_panel._obj,)
    assert not ctx.calls("image0", "update") and not ctx.calls("model", "update")
    # attributes
    assert (b.model, b.wcontext, b.scale_factor, b.images, b.layer_list) == ("m", ctx, 60, {}, [])
    assert type(b.scale_factor) is int and len(b.topk_list) == 5 and b.wmodel is ctx.wmodel
    with pytest.raises(AttributeError):
        b.algorithms


def test_construction_envelopes(ctx):
    b = ExplainBoard("m", ctx)
    env = {e.panel.name: e for e in ctx.socket.envelopes if e.panel.name}
    main = env["xai_panel"]
    assert not main.HasField("panel_id") and not main.panel.HasField("border_thickness")
    assert main.panel.bg_alpha.value == 1
    assert main.panel.bg_color.x == pytest.approx(10 / 255) and main.panel.bg_color.z == pytest.approx(20 / 255)
    for name in ("org_img_panel", "topk_panel", "explain_panel", "radio_panel"):
        e = env[name]
        assert e.panel_id.value == id(b.xai_panel._obj)
        assert e.panel.border_thickness.value == 3
        assert e.panel.border_alpha.value == pytest.approx(0.05)
    cam = env["explain_panel"].panel.camera
    assert (cam.position.x, cam.position.z) == (pytest.approx(2.5), 127) and not cam.HasField("aim")
    assert env["org_img_panel"].panel.camera.aim.y == pytest.approx(-0.7)
    note = env["notification_panel"].panel
    assert not env["notification_panel"].HasField("panel_id")
    assert note.border_thickness.value == 2 and note.bg_alpha.value == pytest.approx(0.5)


def test_context_none_launches_one(monkeypatch):
    made = []
    launched = RecordingContext()

    class Context:
        def __init__(self):
            made.append(self)

        def launch(self):
            return launched

    monkeypatch.setattr(xb, "wkr", types.SimpleNamespace(Context=Context))
    b = ExplainBoard(model="m", wcontext=None)
    assert len(made) == 1 and b.wcontext is launched


def test_falsy_context_is_kept(ctx, monkeypatch):
    monkeypatch.setattr(xb, "wkr", None)  # no lookup of Context at all
    type(ctx).__bool__ = lambda self: False
    try:
        assert ExplainBoard("m", ctx).wcontext is ctx
    finally:
        del type(ctx).__bool__


@pytest.mark.parametrize("args, kwargs", [((), {}), (("m",), {}), (("m", None), {"other": 1})])
def test_constructor_arguments_checked(args, kwargs):
    with pytest.raises(TypeError):
        ExplainBoard(*args, **kwargs)


def test_setters_send_nothing(board, ctx):
    wmodel = board.wmodel
    algos = ["vbp"]
    assert board.set_model("other") is None and board.set_algorithms(algos) is None
    assert board.model == "other" and board.algorithms is algos and board.wmodel is wmodel
    assert ctx.log == []


# ---------------------------------------------------------------------------------------------
# top predictions, softmax, normalize

def rows(ctx):
    """(probability text, class text, colour) per row, from the log since it was cleared."""
    texts = [c for c in ctx.log if c[1] in ("text", "color")]
    out = []
    for i in range(0, len(texts), 4):
        color, _, prob, name = texts[i:i + 4]
        out.append((prob[2][0], name[2][0], color[2][0]))
    return out


HOT, COOL = (0.8, 0.1, 0.3), (0, 0.8, 0.2)


@pytest.mark.parametrize("outputs, label, names, expected", [
    ([[0.1, 0.7, 0.2]], None, None, [("0.7", "Class 1"), ("0.2", "Class 2"), ("0.1", "Class 0")]),
    ([[3.0, -2.0]], 0, {0: "cat"}, [("0.993", "cat"), ("0.007", "Class 1")]),  # sums to 1, but negative
    (np.array([[2 / 3, 1 / 3 - 0.0004, 0.0004]]), 5, ["a", "b", "c"], [("0.667", "a"), ("0.333", "b"), ("0.0", "c")]),
    (np.array([[1.0, 0.0]], dtype=np.float32), None, None, [("1.0", "Class 0"), ("0.0", "Class 1")]),
])
def test_topk_rows(board, ctx, outputs, label, names, expected):
    board.topk_list = board.topk_list[:len(expected)]
    board._topk(outputs, names, label)
    got = rows(ctx)
    assert [g[:2] for g in got] == expected
    assert [g[2] for g in got] == [HOT if label is not None and g[1] in ("cat", "Class 0") and label == 0 else COOL
                                   for g in got]
    assert len(ctx.sends()) == 2 * len(expected)


def test_topk_softmax_and_highlight(board, ctx):
    board._topk(np.array([[2.0, 1.0, 0.1, 0.0, 5.0, 3.0, 0.3, 0.2, 0.4, 0.5]]), {np.int64(4): "four"}, 5)
    got = rows(ctx)
    assert [g[1] for g in got] == ["four", "Class 5", "Class 0", "Class 1", "Class 9"]
    assert [g[2] for g in got] == [COOL, HOT, COOL, COOL, COOL]
    p = board.softmax(np.array([[2.0, 1.0, 0.1, 0.0, 5.0, 3.0, 0.3, 0.2, 0.4, 0.5]]))[0]
    assert got[0][0] == str(np.round(p[4], 3))


def test_topk_sum_tolerance(board, ctx):
    board.topk_list = board.topk_list[:2]
    board._topk(np.array([[0.5 + 5e-6, 0.5]]), None, None)
    assert rows(ctx)[0][0] == "0.5"  # taken as probabilities
    ctx.log.clear()
    board._topk(np.array([[0.5 + 2e-5, 0.5]]), None, None)
    assert rows(ctx)[0][0] == "0.5"  # soft-maxed: 0.500005 rounds the same, but the path differs
    board.softmax = lambda x: np.array([[0.9, 0.1]])
    ctx.log.clear()
    board._topk(np.array([[0.5 + 2e-5, 0.5]]), None, None)
    assert rows(ctx)[0][0] == "0.9"


def test_topk_fewer_classes_than_rows(board, ctx):
    with pytest.raises(IndexError):
        board._topk(np.array([[0.2, 0.3, 0.5]]), None, None)
    assert len(rows(ctx)) == 3


def test_topk_class_lookup_lets_non_exceptions_through(board):
    class Names:
        def __getitem__(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        board._topk(np.array([[0.2, 0.8]]), Names(), None)


def test_topk_one_dimensional_outputs_fail_before_any_row(board, ctx):
    with pytest.raises(np.exceptions.AxisError):
        board._topk(np.array([0.2, 0.8]), None, None)
    assert ctx.log == []


def test_set_topk(board, ctx):
    old = board.topk_list
    board._set_topk(3)
    assert len(board.topk_list) == 3 and board.topk_list is not old
    positions = [c[2] for c in ctx.calls(method="position")]
    assert positions[:2] == [(-3, 2, 0), (-1, 2, 0)] and type(positions[0][1]) is int
    assert [p[1] for p in positions[::2]] == [2, 2 - 1.2, 2 - 1.2 - 1.2]
    assert ctx.calls(method="color")[0][2] == ((0, 1, 0),)
    board._set_topk(0)
    assert board.topk_list == []
    with pytest.raises(TypeError):
        board._set_topk(2.5)
    assert board.topk_list == []


def test_softmax_mended_and_plain():
    with np.errstate(over="raise", invalid="raise"):
        np.testing.assert_array_equal(ExplainBoard.softmax(None, np.array([[1000.0, 0.0]])), [[1.0, 0.0]])
    np.testing.assert_allclose(ExplainBoard.softmax(None, [[1.0, 1.0, 1.0, 1.0]]), [[0.25] * 4])
    x = np.array([[2.0, 1.0, 0.1], [0.0, 0.0, 3.0]])
    np.testing.assert_allclose(ExplainBoard.softmax(None, x), np.exp(x) / np.exp(x).sum(1, keepdims=True))


@pytest.mark.parametrize("x, expected, dtype", [
    (np.array([[2, 4], [6, 10]]), [[0, 0.25], [0.5, 1]], np.float64),
    (np.array([1.0, 3.0], dtype=np.float32), [0, 1], np.float32),
    (np.full((2, 2), 7), np.zeros((2, 2)), np.float64),
    (np.full((2, 3), 0.5, dtype=np.float32), np.zeros((2, 3)), np.float32),
    (np.full(3, 200, dtype=np.uint8), np.zeros(3), np.float64),
])
def test_normalize(x, expected, dtype):
    with np.errstate(all="raise"):
        out = ExplainBoard.normalize(None, x)
    assert out.dtype == dtype and out.shape == x.shape
    np.testing.assert_allclose(out, expected)


def test_normalize_shares_range_across_channels():
    x = np.zeros((1, 2, 3))
    x[0, 0, 0], x[0, 1, 2] = 4, 2
    np.testing.assert_allclose(ExplainBoard.normalize(None, x)[0, 1, 2], 0.5)


def test_normalize_empty_raises():
    with pytest.raises(ValueError):
        ExplainBoard.normalize(None, np.array([]))


# ---------------------------------------------------------------------------------------------
# blocks and their grid

def test_layout_without_blocks_sends_nothing(board, ctx):
    board._layout_xai()
    assert ctx.log == []


def test_build_block_and_grid(board, ctx):
    img = np.zeros((4, 4, 3))
    board._build_block("vbp", img, "Vanilla Backprop", 0.2)
    assert short(ctx.log) == [("ctx", "image"), ("image1", "scale"), ("image1", "position"), ("ctx", "text"),
                              *[("text:Vanilla Backprop", m) for m in ("font", "font_size", "billboard", "color",
                                                                       "chars_per_line")],
                              ("explain_panel", "add_wobj"), ("text:Vanilla Backprop", "send_to"),
                              ("explain_panel", "add_wobj"), ("image1", "send_to")]
    assert ctx.log[0][2][0] is img and ctx.log[1][2] == (0.2, 0.2, 0.2) and ctx.log[2][2] == (8, -6, 0)
    assert ctx.calls("text:Vanilla Backprop", "color")[0][2] == ((0.7, 0.7, 0.75),)
    assert board.images == {board.vbp_txt: board.vbp}
    board._build_block("lime", img)
    board._build_block("ig", img, "IG")
    assert ctx.calls("image2", "scale")[0][2] == (0.11, 0.11, 0.11) and ctx.calls("ctx", "text")[1][2] == ("",)
    ctx.log.clear()
    board._layout_xai()
    assert [(c[0], c[2]) for c in ctx.calls(method="position")] == [
        ("text:Vanilla Backprop", (-2.8, 5.8 - 3.5, 0)), ("image1", (-3.0, 2.7 - 3.5, 0)),
        ("text:", (4.0, 5.8 - 3.5, 0)), ("image2", (4.0, 2.7 - 3.5, 0)),
        ("text:IG", (-2.8, 5.8 - 3.5 - 3.5, 0)), ("image3", (-3.0, 2.7 - 3.5 - 3.5, 0))]
    assert ctx.sends() == ["text:Vanilla Backprop", "image1", "text:", "image2", "text:IG", "image3"]


def test_build_block_refreshes(board, ctx):
    board._build_block("lime", np.zeros(2), "LIME", 0.3)
    board._build_block("ig", np.zeros(2), "IG", 0.3)
    ctx.log.clear()
    new = np.ones(2)
    board._build_block("lime", new, "LIME 2", 0.9)
    assert short(ctx.log) == [("image1", "data"), ("text:LIME", "text")]
    assert ctx.log[0][2][0] is new and ctx.log[1][2] == ("LIME 2",)
    board._build_block("vbp", new, "VBP")
    assert list(board.images.values()) == [board.lime, board.ig, board.vbp]


@pytest.mark.parametrize("name, error", [(3, "attribute name must be string"), ("set_model", "data")])
def test_build_block_bad_names(board, name, error):
    with pytest.raises((TypeError, AttributeError), match=error):
        board._build_block(name, np.zeros(2))
    assert board.images == {}


# ---------------------------------------------------------------------------------------------
# notification panel

def test_notification_messages(board, ctx):
    board._set_notification_message("two")
    assert short(ctx.log) == [("text:Loading...", "text"), ("text:Loading...", "update")]
    board._delete_notification_panel()
    assert not hasattr(board, "wtxt_notification") and not hasattr(board, "notification_panel")
    assert short(ctx.log[2:]) == [("text:Loading...", "delete"), ("notification_panel", "delete")]
    board._delete_notification_panel()
    ctx.log.clear()
    board._set_notification_message(None)
    assert ctx.sends() == ["notification_panel", "text:Loading...", "text:Loading..."]
    assert ctx.log[-2][2] == (None,)


def test_notification_rebuilds_from_half_state(board, ctx):
    del board.wtxt_notification
    board._set_notification_message("x")
    assert short(ctx.log)[:2] == [("notification_panel", "delete"), ("ctx", "panel")]
    assert ctx.sends() == ["notification_panel", "text:Loading...", "text:Loading..."]
    removed = [e for e in ctx.socket.envelopes if e.opcode == 2]
    assert len(removed) == 1 and removed[0].type == "Panel"


@pytest.mark.parametrize("message", [3, b"x", type("S", (str,), {})("x")])
def test_notification_message_type(board, ctx, message):
    with pytest.raises(TypeError, match="message.*str"):
        board._set_notification_message(message)
    assert ctx.log == []


@pytest.mark.parametrize("method, form", [("_start_notification_border_animation", "animate_border.wkr"),
                                          ("_stop_notification_border_animation", "stop_animate_border.wkr")])
def test_border_animation_forms(board, ctx, method, form):
    board._delete_notification_panel()
    ctx.log.clear()
    getattr(board, method)()
    getattr(board, method)()
    loads = ctx.calls("ctx", "load")
    assert len(loads) == 2 and len(ctx.calls("ctx", "panel")) == 1
    assert loads[0][2] == ("forms/components/panel/" + form, board.notification_panel)
    assert loads[0][3] == {"parse_api_tags": False, "resolve_absolute_path": False}


# ---------------------------------------------------------------------------------------------
# layer list

def test_layer_list_default_and_predicates(board, ctx):
    board.wmodel.proto.onnx.onnx_bytes = onnx_graph(("Conv", "/features/0/Conv"), ("Relu", "r"), ("Conv", ""),
                                                    ("Conv", "/features/0/Conv"), ("Conv", "c1/BiasAdd"),
                                                    ("Add", "x/BiasAdd"))
    old = board.layer_list
    board._populate_xai_layer_list()
    assert board.layer_list == ["/features/0/Conv", "r", "", "/features/0/Conv", "c1/BiasAdd", "x/BiasAdd"]
    assert old == [] and board.layer_list is not old
    board._populate_xai_layer_list(predicate=xb._torch_layer)
    assert board.layer_list == ["/features/0/Conv", "/features/0/Conv"]
    board._populate_xai_layer_list(xb._keras_layer)
    assert board.layer_list == ["c1/BiasAdd"]


def test_layer_list_file_wins_and_empty(board, tmp_path):
    path = tmp_path / "m.onnx"
    path.write_bytes(onnx_graph(("Conv", "from_file")))
    board.wmodel.proto.onnx.onnx_bytes = onnx_graph(("Conv", "from_bytes"))
    board.wmodel.proto.onnx.onnx_filepath = str(path)
    board._populate_xai_layer_list()
    assert board.layer_list == ["from_file"]
    board.wmodel.proto.ClearField("onnx")
    board._populate_xai_layer_list()
    assert board.layer_list == []


def test_layer_list_failures(board, tmp_path):
    board.layer_list = ["kept"]
    board.wmodel.proto.onnx.onnx_filepath = str(tmp_path / "missing.onnx")
    with pytest.raises(Exception):
        board._populate_xai_layer_list()
    assert board.layer_list == ["kept"]
    board.wmodel.proto.onnx.onnx_filepath = ""
    board.wmodel.proto.onnx.onnx_bytes = onnx_graph(("Conv", "a"), ("Conv", "b"))

    def predicate(node):
        if node.name == "b":
            raise RuntimeError("boom")
        return True

    with pytest.raises(RuntimeError, match="boom"):
        board._populate_xai_layer_list(predicate=predicate)
    assert board.layer_list == ["a"]
    with pytest.raises(TypeError):
        board._populate_xai_layer_list(predicate, 1)
