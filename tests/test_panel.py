"""Panel: constructor, setters, type checks, clamps, background choice and clearing."""
import math
import struct

import pytest

from welkor.proto import wobj_wire
from welkor.render.panel import Panel
from welkor.render.wobj import Wobj


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def make(sock, **kw):
    args = dict(nsocket=sock, name="main", width=0.5, height=-0.2, screen_x=0.1, screen_y=0.9,
                navigation="2d", depth_priority=3)
    args.update(kw)
    return Panel(**args)


def test_constructor_records_without_sending(recording_socket):
    p = make(recording_socket)
    assert len(recording_socket) == 0
    p.update()
    env = recording_socket.last
    assert env.type == "Panel" and env.name == p.proto.name and env.name.startswith("Panel_")
    expected = wobj_wire.Wobj()
    m = expected.panel
    m.name = "main"
    m.width.value, m.height.value, m.screen_x.value, m.screen_y.value = 0.5, 0.0, 0.1, 0.9
    m.navigation.value, m.depth_priority.value, m.dynamic.value = "2d", 3, True
    m.border_thickness.value, m.light_intensity.value = 1.0, 1.0
    m.camera.position.z = 10
    assert env.panel == expected.panel
    assert p.height == -0.2 and p.get_name() == "main"
    assert p.name == "main" and p.proto.name != "main"


@pytest.mark.parametrize("has_border", [False, None, 0])
def test_no_border(recording_socket, has_border):
    p = make(recording_socket, has_border=has_border, navigation=None)
    p.update()
    assert not recording_socket.last.panel.HasField("border_thickness")
    assert not recording_socket.last.panel.HasField("navigation")
    assert not hasattr(p, "navigation_mode") and not hasattr(p, "border_thickness")


def test_optional_constructor_arguments(recording_socket):
    make(recording_socket, is_dynamic=False, light=0.25).update()
    panel = recording_socket.last.panel
    assert panel.dynamic.value is False and panel.light_intensity.value == 0.25


def test_second_update_sends_an_empty_panel_member(recording_socket):
    p = make(recording_socket)
    p.update().update()
    env = recording_socket.last
    assert env.WhichOneof("data") == "panel" and env.panel == wobj_wire.Wobj().panel
    assert p.width == 0.5  # attribute copies stay


def test_background_choice_and_alpha(recording_socket):
    p = make(recording_socket)
    p.set_background_color((1, 0, 0)).set_background_alpha(0.5).set_background_image("sky.png").update()
    panel = recording_socket.last.panel
    assert panel.WhichOneof("background") == "bg_image" and panel.bg_image.value == "sky.png"
    assert panel.bg_alpha.value == 0.5
    assert p.bg_color == (1, 0, 0) and p.bg_image == "sky.png"


def test_gradient_without_corners_keeps_the_pending_background(recording_socket):
    p = make(recording_socket).remove_background()
    p.set_background_gradient()
    assert p.proto.panel.WhichOneof("background") == "bg_removed"
    p.set_background_gradient(top_left=(1, 1, 1))
    g = p.proto.panel
    assert g.WhichOneof("background") == "bg_gradient"
    assert g.bg_gradient.HasField("top_left") and not g.bg_gradient.HasField("bottom_right")


@pytest.mark.parametrize("value, written", [(1.7, 1.0), (-3, 0.0), (0.5, 0.5), (1, 1.0), (True, 1.0)])
def test_background_alpha_clamp(recording_socket, value, written):
    p = make(recording_socket).set_background_alpha(value)
    assert p.bg_alpha == written and type(p.bg_alpha) is float
    assert p.proto.panel.bg_alpha.value == written


def test_background_alpha_nan_and_refusals(recording_socket):
    p = make(recording_socket).set_background_alpha(float("nan"))
    assert math.isnan(p.bg_alpha) and math.isnan(p.proto.panel.bg_alpha.value)
    q = make(recording_socket)
    for bad in (None, "0.5"):
        with pytest.raises(TypeError):
            q.set_background_alpha(bad)
    assert not hasattr(q, "bg_alpha") and not q.proto.panel.HasField("bg_alpha")


@pytest.mark.parametrize("value, kept, written", [(2, 1.0, 1.0), (0.25, 0.25, 0.25), (-1, 0.0, 0.0), (1, 1, 1.0)])
def test_border_alpha_clamp(recording_socket, value, kept, written):
    p = make(recording_socket).set_border_alpha(value)
    assert p.border_alpha == kept and type(p.border_alpha) is type(kept)
    assert p.proto.panel.border_alpha.value == written


def test_border_alpha_refusal(recording_socket):
    p = make(recording_socket)
    with pytest.raises(TypeError):
        p.set_border_alpha("high")
    assert not hasattr(p, "border_alpha")


@pytest.mark.parametrize("call, text", [
    (lambda p: p.set_background_color([1, 0, 0]), "Argument 'rgb' has incorrect type (expected tuple, got list)"),
    (lambda p: p.set_navigation_mode(2), "Argument 'mode' has incorrect type (expected str, got int)"),
    (lambda p: p.set_background_image(b"x.png"), "Argument 'image_path' has incorrect type (expected str, got bytes)"),
    (lambda p: p.set_camera((0, 0, 1), [1, 1, 1]), "Argument 'aim' has incorrect type (expected tuple, got list)"),
    (lambda p: p.set_background_gradient((1, 1, 1), None, None, "red"),
     "Argument 'bottom_right' has incorrect type (expected tuple, got str)"),
    (lambda p: p.set_background_color(type("Triple", (tuple,), {})((1, 2, 3))),
     "Argument 'rgb' has incorrect type (expected tuple, got Triple)"),
])
def test_exact_type_checks_write_nothing(recording_socket, call, text):
    p = make(recording_socket, navigation=None)
    p.update()
    p.auto_update()
    recording_socket.clear()
    with pytest.raises(TypeError) as err:
        call(p)
    assert str(err.value) == text
    assert p.proto.panel == wobj_wire.Wobj().panel
    assert len(recording_socket) == 0


def test_setters_with_none_write_nothing(recording_socket):
    p = make(recording_socket)
    p.update()
    assert p.set_navigation_mode() is p
    p.set_background_color().set_background_image().set_border_color().border(None).set_camera()
    assert p.proto.panel == wobj_wire.Wobj().panel


def test_navigation_is_not_checked_against_the_modes(recording_socket):
    p = make(recording_socket).set_navigation_mode("")
    assert p.navigation_mode == "" and p.proto.panel.HasField("navigation")
    p.set_navigation_mode("4d")
    assert p.proto.panel.navigation.value == "4d"


def test_camera_parts(recording_socket):
    p = make(recording_socket)
    p.update()
    p.set_camera(aim=(0, 1, 0)).update()
    cam = recording_socket.last.panel.camera
    assert cam.HasField("aim") and not cam.HasField("position") and not cam.HasField("zoom")


def test_border_color_takes_any_sequence(recording_socket):
    import numpy as np

    p = make(recording_socket).set_border_color([0.1, 0.2, 0.3, 0.4])
    assert p.border_color == [0.1, 0.2, 0.3, 0.4]
    c = p.proto.panel.border_color
    assert (c.x, c.y, c.z) == (f32(0.1), f32(0.2), f32(0.3))
    p.set_border_color(np.array([1.0, 0.5, 0.0]))
    assert p.proto.panel.border_color.y == 0.5


def test_short_colour_leaves_a_partial_write(recording_socket):
    p = make(recording_socket)
    with pytest.raises(IndexError):
        p.set_background_color((0.5,))
    assert p.bg_color == (0.5,)
    assert p.proto.panel.WhichOneof("background") == "bg_color" and p.proto.panel.bg_color.x == 0.5


def test_width_and_height(recording_socket):
    p = make(recording_socket).set_width(float("nan")).set_height(float("nan"))
    assert math.isnan(p.proto.panel.width.value) and math.isnan(p.proto.panel.height.value)
    p.set_width(-1)
    assert p.width == -1 and p.proto.panel.width.value == 0.0
    with pytest.raises(TypeError):
        p.set_width(None)
    assert p.width is None and p.proto.panel.width.value == 0.0


@pytest.mark.parametrize("call", [lambda p: p.dynamic(None), lambda p: p.content_brightness(None),
                                  lambda p: p.set_screen_X("left"), lambda p: p.border("thick"),
                                  lambda p: p.set_panel_name(None)])
def test_message_refusals(recording_socket, call):
    p = make(recording_socket).auto_update()
    recording_socket.clear()
    with pytest.raises(TypeError):
        call(p)
    assert len(recording_socket) == 0


@pytest.mark.parametrize("call, field", [
    (lambda p: p.set_screen_X("left"), "screen_x"),
    (lambda p: p.set_depth_order(None), "depth_priority"),
    (lambda p: p.border("thick"), "border_thickness"),
    (lambda p: p.movable("yes"), "movable"),
    (lambda p: p.content_brightness(object()), "light_intensity"),
    (lambda p: p.set_border_color(("red", 0, 0)), "border_color"),
    (lambda p: p.set_camera(position=("a", 1, 2)), "camera"),
])
def test_refused_value_sends_no_empty_setting(recording_socket, call, field):
    # A refused value must not leave an empty wrapper behind: the engine would read it as 0.
    p = make(recording_socket)
    p.update()
    with pytest.raises(TypeError):
        call(p)
    assert not p.proto.panel.HasField(field)
    p.update()
    assert not recording_socket.frames[-1].envelope.panel.HasField(field)


def test_refused_colour_keeps_the_background_choice(recording_socket):
    p = make(recording_socket)
    p.set_background_image("sky.png")
    with pytest.raises(TypeError):
        p.set_background_color(("dark", 0, 0))
    assert p.proto.panel.WhichOneof("background") == "bg_image"
    assert p.proto.panel.bg_image.value == "sky.png"


def test_flags(recording_socket):
    p = make(recording_socket)
    p.update()
    p.movable().maximizable(True).dynamic().update()
    panel = recording_socket.last.panel
    assert panel.movable.value is False and panel.maximizable.value is True and panel.dynamic.value is True
    assert not panel.HasField("resizable")


def test_automatic_update_sends_once_per_call(recording_socket):
    p = make(recording_socket).auto_update()
    recording_socket.clear()
    assert p.set_width(0.3) is p
    assert len(recording_socket) == 1 and recording_socket.last.panel.width.value == f32(0.3)
    p.set_background_color()
    assert len(recording_socket) == 2
    assert p.update() is p
    assert len(recording_socket) == 3


def test_panel_name_is_not_the_envelope_name(recording_socket):
    p = make(recording_socket)
    envelope_name = p.proto.name
    p.set_panel_name("other")
    assert p.get_name() == "other" and p.proto.name == envelope_name
    assert p.proto.panel.name == "other"


def test_derived_panels_send_panel_and_route(recording_socket):
    class Board(Panel):
        pass

    b = Board(recording_socket, "b", 1, 1, 0, 0, "static", 0)
    child = make(recording_socket)
    b.add_wobj(child)
    child.update()
    b.update()
    assert recording_socket.last.type == "Panel" and b.get_type() == "Board"
    assert recording_socket.envelopes[0].panel_id.value == id(b)


def test_panel_update_signature_and_debug(recording_socket):
    p = make(recording_socket)
    with pytest.raises(TypeError):
        p.update(True, 1)
    p.send_to(Wobj())
    assert p.debug() is p
    assert recording_socket.frames[-1].debug is True and p.proto.HasField("panel_id")
    assert p.update(debug=True) is p and recording_socket.frames[-1].debug is True
