"""Text: words or numbers with their settings, each sent once; refusals write nothing."""
import math

import numpy as np
import pytest

from welkor.context import Context
from welkor.render.text import Text

SETTINGS = ["font", "font_size", "prefix", "postfix", "precision", "chars_per_line", "billboard", "align"]


@pytest.fixture
def ctx(recording_socket):
    c = Context()
    c.socket = recording_socket
    return c


def test_factory_makes_an_unsent_text_showing_its_string(ctx, recording_socket):
    t = ctx.text("hello")
    assert type(t) is Text and ctx.objects[t.proto.id] is t and len(recording_socket) == 0
    ctx.text().update()
    t.update()
    empty, hello = (e.text for e in recording_socket.envelopes)
    assert empty.WhichOneof("text_types") == "str_text" and empty.str_text == ""
    assert hello.str_text == "hello" and recording_socket.last.type == "Text"


@pytest.mark.parametrize("value, field, shown", [
    ("words", "str_text", "words"), ("", "str_text", ""), (None, "str_text", ""),
    (0, "num_text", 0.0), (7, "num_text", 7.0), (0.25, "num_text", 0.25), (np.float32(0.5), "num_text", 0.5),
    (np.int64(3), "num_text", 3.0), (np.uint8(255), "num_text", 255.0), (-1e-3, "num_text", pytest.approx(-1e-3)),
])
def test_text_value_goes_to_words_or_number(recording_socket, value, field, shown):
    t = Text(recording_socket, "earlier")
    assert t.text(value) is t
    t.update()
    sent = recording_socket.last.text
    assert sent.WhichOneof("text_types") == field and getattr(sent, field) == shown


def test_nan_and_infinity_are_numbers(recording_socket):
    Text(recording_socket, math.nan).update()
    Text(recording_socket, -math.inf).update()
    a, b = (e.text.num_text for e in recording_socket.envelopes)
    assert math.isnan(a) and b == -math.inf


@pytest.mark.parametrize("bad, error, name", [
    (True, TypeError, "bool"), (np.bool_(False), TypeError, "numpy.bool"), ([1], TypeError, "list"),
    (b"x", TypeError, "bytes"), (1j, TypeError, "complex"), (np.array([1.0]), TypeError, "numpy.ndarray"),
    (object(), TypeError, "object"), (10 ** 400, OverflowError, "float"),
    ("\ud800", UnicodeEncodeError, "surrogates"),  # a str that does not encode
])
def test_refused_text_leaves_the_envelope_as_it_was(recording_socket, bad, error, name):
    fresh = Text(recording_socket, "kept")
    auto = Text(recording_socket)
    auto._auto_update = True
    for t in (fresh, auto):
        before = t.proto.SerializeToString()
        with pytest.raises(error, match=name):
            t.text(bad)
        assert t.proto.SerializeToString() == before
    assert len(recording_socket) == 0
    fresh.update()
    assert recording_socket.last.text.str_text == "kept"


def test_the_dashboard_chains_go_out_once_then_clear(recording_socket):
    clr = (150 / 255, 150 / 255, 160 / 255)
    stops = ((140 / 255, 140 / 255, 144 / 255), (180 / 255, 180 / 255, 190 / 255), (180 / 255, 180 / 255, 190 / 255))
    t = Text(recording_socket)
    chain = (t.position(-7.5, 0, 9).font("roboto-mono").font_size(0.18).gradient(color_list=stops)
             .prefix("Debugging Model Input").postfix("").precision(5).color(clr).align("right")
             .billboard(True).chars_per_line(50))
    assert chain is t and len(recording_socket) == 0
    t.text(12.5).update()
    t.update()
    first, second = recording_socket.envelopes
    sent = first.text
    assert sent.num_text == 12.5
    assert (sent.font.value, sent.font_size.value, sent.prefix.value) == ("roboto-mono", pytest.approx(0.18),
                                                                         "Debugging Model Input")
    assert sent.HasField("postfix") and sent.postfix.value == ""
    assert (sent.precision.value, sent.chars_per_line.value, sent.align.value) == (5, 50, "right")
    assert sent.billboard.value == "true"
    assert [(v.x, v.y, v.z) for v in [sent.color]] == [pytest.approx(clr)]
    assert [(s.x, s.y, s.z, s.w) for s in sent.gradient] == [pytest.approx(s + (1.0,)) for s in stops]
    assert list(first.transformation["position"].ListFields()) and first.transformation["position"].x == -7.5
    assert second.text.ListFields() == [] and "position" not in second.transformation


@pytest.mark.parametrize("flag, sent", [(True, "true"), (False, "false"), (np.bool_(True), "true"),
                                        ("always", "always")])
def test_billboard_flag(recording_socket, flag, sent):
    Text(recording_socket).billboard(flag).update()
    assert recording_socket.last.text.billboard.value == sent


def test_billboard_default_is_on(recording_socket):
    Text(recording_socket).billboard().update()
    assert recording_socket.last.text.billboard.value == "true"


@pytest.mark.parametrize("rgb", [(0.1, 0.2, 0.3), [0.1, 0.2, 0.3], np.array([0.1, 0.2, 0.3]), (0, 1, 0)])
def test_color_from_any_three_numbers(recording_socket, rgb):
    Text(recording_socket).color(rgb).update()
    c = recording_socket.last.text.color
    assert (c.x, c.y, c.z) == pytest.approx(tuple(float(v) for v in rgb))


def test_gradient_takes_rgba_stops_and_replaces_the_earlier_one(recording_socket):
    t = Text(recording_socket).gradient(color_list=[(1, 0, 0), (0, 1, 0)])
    t.gradient(color_list=[(0, 0, 1, 0.5)]).update()
    (stop,) = recording_socket.last.text.gradient
    assert (stop.x, stop.y, stop.z, stop.w) == (0, 0, 1, 0.5)


class IndexedOnly:
    """Indexes like a sequence but has no length."""

    def __getitem__(self, i):
        if i < 3:
            return (0.1, 0.2, 0.3)
        raise IndexError(i)


@pytest.mark.parametrize("setter, bad, error", [
    ("color", (1, 2), ValueError), ("color", (1, 2, 3, 4), ValueError), ("color", "rgb", TypeError),
    ("color", (1, "g", 3), TypeError), ("color", 5, TypeError), ("color", None, TypeError),
    ("gradient", [(1, 0, 0), (1, 0)], ValueError), ("gradient", [(1, 0, 0), None], TypeError),
    ("gradient", "red", TypeError), ("gradient", None, TypeError), ("gradient", IndexedOnly(), TypeError),
    ("gradient", [IndexedOnly()], TypeError), ("color", IndexedOnly(), TypeError),
    ("font", 3, TypeError), ("font_size", "big", TypeError), ("precision", 2.5, TypeError),
    ("precision", 2 ** 40, ValueError), ("chars_per_line", None, TypeError), ("align", None, TypeError),
    ("prefix", 5, TypeError), ("billboard", 1, TypeError), ("billboard", None, TypeError),
])
def test_refused_settings_keep_the_earlier_ones(recording_socket, setter, bad, error):
    t = Text(recording_socket)
    t._auto_update = True
    for _ in range(2):
        before = t.proto.SerializeToString()
        with pytest.raises(error):
            getattr(t, setter)(bad)
        assert t.proto.SerializeToString() == before and len(recording_socket) == 0
        t._auto_update = False
        t.color((0.5, 0.5, 0.5)).gradient(color_list=[(1, 1, 1)]).font("a").precision(3).billboard()


@pytest.mark.parametrize("setter, value, text", [
    ("gradient", IndexedOnly(), "color_list must be a sequence of colours, not IndexedOnly"),
    ("gradient", [IndexedOnly()], "a gradient colour must be a sequence of three numbers, not IndexedOnly"),
    ("color", IndexedOnly(), "rgb must be a sequence of three numbers, not IndexedOnly"),
])
def test_a_sequence_without_a_length_is_a_type_error_that_names_the_argument(recording_socket, setter, value, text):
    with pytest.raises(TypeError, match=f"^{text}$"):
        getattr(Text(recording_socket), setter)(value)


def test_an_empty_gradient_sends_no_stops(recording_socket):
    Text(recording_socket).gradient(color_list=[(1, 0, 0)]).gradient(color_list=()).update()
    assert list(recording_socket.last.text.gradient) == []


def test_auto_update_sends_each_setting(recording_socket):
    t = Text(recording_socket, "a").auto_update()
    t.font("roboto-mono").text(3)
    first, font, number = (e.text for e in recording_socket.envelopes)
    assert first.str_text == "a" and font.font.value == "roboto-mono" and font.WhichOneof("text_types") is None
    assert number.num_text == 3 and not number.HasField("font")


def test_routing_update_and_delete(recording_socket):
    panel = Text(recording_socket)
    t = Text(recording_socket, "x")
    assert t.send_to(panel) is t and len(recording_socket) == 0
    assert t.update() is t
    assert t.delete() is None
    sent, removed = recording_socket.envelopes
    assert sent.panel_id.value == id(panel) and sent.text.str_text == "x"
    assert removed.opcode != sent.opcode and not removed.HasField("panel_id") and removed.id == sent.id


def test_identity_hashing(recording_socket):
    a, b = Text(recording_socket, "same"), Text(recording_socket, "same")
    table = {a: 1, b: 2}
    assert a != b and table[a] == 1 and table[b] == 2 and hash(a) == hash(a)


@pytest.mark.parametrize("call", [lambda s: Text(), lambda s: Text(s, "a", "b"), lambda s: Text(s).text(),
                                  lambda s: Text(s).color(), lambda s: Text(s).gradient((1, 0, 0), 2),
                                  lambda s: Text(s).font(name="a", size=1)])
def test_argument_errors(recording_socket, call):
    with pytest.raises(TypeError):
        call(recording_socket)
