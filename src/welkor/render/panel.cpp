// welkor.render.panel: Panel, an area of the engine's screen that holds a 2D or 3D space.
//
// Its settings travel in the envelope's `panel` member. Every setter is chained; where a setter
// keeps a plain copy in an attribute, it writes the attribute first and the message second.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/scene/message.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {

core::Globals g;
py::handle panel_class;  // for super(Panel, self)

// Reads `proto` and its `panel` afresh on each call, so callers hold no reference across calls.
// Looking the member up writes nothing; what a caller then stores in it goes straight into the
// pending envelope.
py::object panel_of(py::handle self) { return get<"panel">(get<"proto">(self)); }

// Gives back the Python result object, which need not be a bool; callers pass it through
// core::truth. An exception from the operands' comparison comes out as a C++ exception, so a
// caller stops before it writes.
py::object compare(py::handle a, py::handle b, int op) {
    return core::steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// attribute (if any) = value; panel.<field>.value = value
template <core::Lit Field, core::Lit Attr>
core::MethodBody wrapper_setter() {
    return [](py::handle self, const Args& a) -> py::object {
        // With an empty Attr the attribute write is not compiled at all. `dynamic`, `movable` and
        // `maximizable` need that: the method has the field's name, and an instance attribute of
        // that name would hide the method from later calls.
        if constexpr (Attr.v[0] != '\0') set<Attr>(self, a[0]);
        core::write_value<"panel", Field>(self, a[0]);
        return py::object();
    };
}

// width and height: no value below 0.0 reaches the message; the attribute keeps the value given.
template <core::Lit Field>
core::MethodBody lower_bounded() {
    // The clamp applies to the message only. For -0.25 the attribute keeps -0.25 and the message
    // gets 0.0; for 0.5 both get the object that was passed. NaN is not less than 0.0, so it goes
    // through as it is.
    return [](py::handle self, const Args& a) -> py::object {
        set<Field>(self, a[0]);
        py::float_ zero(0.0);
        // `value` is a borrowed handle, to `zero` or to the argument, so `zero` has to stay alive
        // until write_value has run.
        py::handle value = core::truth(compare(a[0], zero, Py_LT)) ? py::handle(zero) : a[0];
        core::write_value<"panel", Field>(self, value);
        return py::object();
    };
}

// x, y, z of a colour or point inside the panel message. A refused first component would leave
// the vector present and empty (black, or the origin) and switch the background choice: the panel
// message is then put back as it was. A refused later component keeps the ones written before it.
template <class VecOf>
void write_xyz(py::handle self, VecOf vec_of, py::handle seq) {
    // `vec_of` is a getter and not the vector itself, so that the lookup of the vector also runs
    // inside the try below and is undone with the rest.
    py::object panel = panel_of(self);
    // A new message of the panel's own class filled by CopyFrom is independent of the original, so
    // writes to the panel can't alter the snapshot. It covers the whole panel, because the first
    // write can change more than the vector it is aimed at.
    py::object before = panel.attr("__class__")();
    call<"CopyFrom">(before, panel);
    try {
        // Both steps are covered here: taking item 0 from `seq` and storing it as x. Whichever
        // throws, the panel returns to the snapshot.
        set<"x">(vec_of(), pb::item(seq, 0));
    } catch (...) {
        try {  // the error was fetched into the exception: the message API can be called
            call<"CopyFrom">(panel, before);
        } catch (...) {
        }
        // Rethrows the error of the first component. A failure of the restoring CopyFrom is
        // swallowed above, so it can't replace the error the caller needs to see.
        throw;
    }
    py::object vec = vec_of();
    // Outside the try, so nothing is rolled back from here on. With (0.2, "a", 0.4) x stays 0.2, y
    // is refused and z is not reached. Items after the third are not read.
    set<"y">(vec, pb::item(seq, 1));
    set<"z">(vec, pb::item(seq, 2));
}

}  // namespace

WELKOR_MODULE(panel, m) {
    m.doc() = "The Panel scene object: an area of the engine's screen that holds a 2D or 3D space.";
    g.bind(m);
    core::import_from(m, "welkor.render.wobj", "Wobj");
    // Given as the last argument to the definition of each setter and of `update`; `__init__` and
    // `_clear_data` are defined without it.
    py::object chained = core::import_from(m, "welkor.render.wobj", "chained");
    py::object wobj = m.attr("Wobj");

    core::Class c(m, "Panel", py::make_tuple(wobj),
                  "A panel: an area of the engine's screen dedicated to a 2D or 3D navigable space.\n\n"
                  "Objects are routed into it with obj.send_to(panel) or panel.add_wobj(obj); size and\n"
                  "screen position are fractions of the parent panel.");
    // The method bodies read this when they are called, not when they are defined, so it has to be
    // set before the first Panel is constructed.
    panel_class = c.handle();

    c.def(
        "__init__",
        {arg("nsocket"), arg("name"), arg("width"), arg("height"), arg("screen_x"), arg("screen_y"), arg("navigation"),
         arg("depth_priority"), arg("is_dynamic", true), arg("has_border", true), arg("light", 1.0)},
        [](py::handle self, const Args& a) -> py::object {
            // Has to come first: the setters below write into `self.proto`, which nothing in this
            // module creates.
            core::init_base(panel_class, self, a[0]);
            // The settings go through the public methods, looked up by name on the object, so a
            // subclass that overrides one is called here too. The first one that throws ends the
            // construction.
            call<"set_panel_name">(self, a[1]);
            call<"set_width">(self, a[2]);
            call<"set_height">(self, a[3]);
            call<"set_screen_X">(self, a[4]);
            call<"set_screen_Y">(self, a[5]);
            call<"set_navigation_mode">(self, a[6]);
            call<"set_depth_order">(self, a[7]);
            call<"dynamic">(self, a[8]);
            // A false `has_border` writes no thickness at all, which is not the same as sending 0.
            if (core::truth(a[9])) call<"border">(self, py::float_(1.0));
            call<"content_brightness">(self, a[10]);
            // Only the position is given, so the aim stays unset until set_camera is called with
            // one.
            call<"set_camera">(self, py::make_tuple(0, 0, 10));
            return py::object();
        });

    c.def(
        "set_panel_name", {arg("name")},
        [](py::handle self, const Args& a) -> py::object {
            set<"name">(self, a[0]);
            // `name` is assigned directly as a plain field, whereas the other settings go through
            // write_value, which fills the `.value` of a wrapper.
            pb::assign<"name">(panel_of(self), a[0]);
            return py::object();
        },
        "Sets the panel's title (and what get_name() returns); the envelope's name is left alone.", chained);
    c.def("set_width", {arg("width")}, lower_bounded<"width">(),
          "Width as a fraction of the parent's width; values below 0 are sent as 0.", chained);
    c.def("set_height", {arg("height")}, lower_bounded<"height">(),
          "Height as a fraction of the parent's height; values below 0 are sent as 0.", chained);
    // Unlike width and height, the position has no lower bound: -0.1 is sent as -0.1. The
    // attribute is spelled `screen_X`, the message field `screen_x`.
    c.def("set_screen_X", {arg("screen_x", 0.0)}, wrapper_setter<"screen_x", "screen_X">(),
          "X of the panel's bottom-left corner, as a fraction of the parent's width.", chained);
    c.def("set_screen_Y", {arg("screen_y", 0.0)}, wrapper_setter<"screen_y", "screen_Y">(),
          "Y of the panel's bottom-left corner, as a fraction of the parent's height.", chained);
    c.def(
        "set_navigation_mode", {arg("mode", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            // The type check comes before the None test, so it has to let None through: a call
            // without arguments relies on that and leaves the earlier mode in place.
            core::require_exact(a[0], &PyUnicode_Type, "mode");
            if (a[0].is_none()) return py::object();
            set<"navigation_mode">(self, a[0]);
            core::write_value<"panel", "navigation">(self, a[0]);
            return py::object();
        },
        "Navigation mode: \"static\", \"2d\" or \"3d\" (not checked). None sets nothing.", chained);
    c.def("set_depth_order", {arg("priority", 0)}, wrapper_setter<"depth_priority", "depth_priority">(),
          "Stacking among sibling panels: higher values come forward.", chained);
    c.def("dynamic", {arg("is_dynamic", true)}, wrapper_setter<"dynamic", "">(),
          "Whether the panel can be resized and moved in the engine.", chained);
    c.def("movable", {arg("movable", false)}, wrapper_setter<"movable", "">(), "Whether the panel can be moved.",
          chained);
    c.def("maximizable", {arg("maximizable", false)}, wrapper_setter<"maximizable", "">(),
          "Whether layout controls let the user maximize and minimize the panel.", chained);

    c.def(
        "set_background_color", {arg("rgb", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            core::require_exact(a[0], &PyTuple_Type, "rgb");
            if (a[0].is_none()) return py::object();
            // Written before the components are tried. If the first one is refused, write_xyz
            // restores the message, but this attribute keeps the new tuple.
            set<"bg_color">(self, a[0]);
            write_xyz(self, [&] { return get<"bg_color">(panel_of(self)); }, a[0]);
            return py::object();
        },
        "A plain background colour, a tuple (r, g, b). None sets nothing.", chained);
    c.def(
        "set_background_gradient",
        {arg("top_left", py::none()), arg("top_right", py::none()), arg("bottom_left", py::none()),
         arg("bottom_right", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            static const char* names[] = {"top_left", "top_right", "bottom_left", "bottom_right"};
            // All four types are checked before any corner is written, so a wrong type in
            // `bottom_right` leaves the gradient untouched.
            for (std::size_t i = 0; i < 4; ++i) core::require_exact(a[i], &PyTuple_Type, names[i]);
            for (std::size_t i = 0; i < 4; ++i) {
                if (a[i].is_none()) continue;
                // The field name is known only at run time, hence py::getattr in place of get<>.
                // Each corner takes its own snapshot: if the third is refused at its first
                // component, the first two stay written.
                write_xyz(self, [&] { return py::getattr(get<"bg_gradient">(panel_of(self)), names[i]); }, a[i]);
            }
            return py::object();
        },
        "A background gradient from corner colours (tuples); corners left out take theme colours.", chained);
    c.def(
        "set_background_image", {arg("image_path", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            core::require_exact(a[0], &PyUnicode_Type, "image_path");
            if (a[0].is_none()) return py::object();
            // Checked before both writes, so a refused path changes neither the attribute nor the
            // message.
            core::refuse_null(a[0], "image_path");
            set<"bg_image">(self, a[0]);
            core::write_value<"panel", "bg_image">(self, a[0]);
            return py::object();
        },
        "A background image, stretched to fit; the path is sent as given. None sets nothing.", chained);
    c.def(
        "set_background_alpha", {arg("alpha", 1.0)},
        [](py::handle self, const Args& a) -> py::object {
            double alpha = PyFloat_AsDouble(a[0].ptr());
            // PyFloat_AsDouble returns -1.0 for an error and also for a real -1.0; only the
            // pending exception tells them apart. A real -1.0 goes on and is clamped to 0.0.
            if (alpha == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            // Written so that a NaN passes both tests unchanged.
            if (0.0 > alpha) alpha = 0.0;
            if (1.0 < alpha) alpha = 1.0;
            // Attribute and message both get this new float, so the attribute shows what is sent:
            // an alpha of 2 is stored as 1.0.
            py::float_ value(alpha);
            set<"bg_alpha">(self, value);
            core::write_value<"panel", "bg_alpha">(self, value);
            return py::object();
        },
        "Background opacity, clamped to 0.0 .. 1.0.", chained);
    c.def(
        "remove_background", {},
        [](py::handle self, const Args&) -> py::object {
            // No method here writes a false value; the flag goes away when `_clear_data` clears
            // the field.
            core::write_value<"panel", "bg_removed">(self, Py_True);
            return py::object();
        },
        "No background: cheaper, for panels that only organise the layout.", chained);
    c.def(
        "border", {arg("pixels", 1.0)},
        [](py::handle self, const Args& a) -> py::object {
            // Only None is skipped. A thickness of 0 is written like any other number, and
            // negative ones are not clamped.
            if (a[0].is_none()) return py::object();
            set<"border_thickness">(self, a[0]);
            core::write_value<"panel", "border_thickness">(self, a[0]);
            return py::object();
        },
        "Border thickness in pixels (shown above 0). None sets nothing.", chained);
    c.def(
        "set_border_color", {arg("rgb", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            // No tuple check here, unlike set_background_color: a list works as well, since
            // write_xyz only takes items by index.
            if (a[0].is_none()) return py::object();
            set<"border_color">(self, a[0]);
            write_xyz(self, [&] { return get<"border_color">(panel_of(self)); }, a[0]);
            return py::object();
        },
        "Border colour: items 0, 1, 2 of any indexable sequence. None sets nothing.", chained);
    c.def(
        "set_border_alpha", {arg("alpha", 1.0)},
        [](py::handle self, const Args& a) -> py::object {
            py::float_ zero(0.0), one(1.0);
            // The comparisons run on the Python objects, so an int 1 stays an int. 1.5 passes the
            // first test and becomes 1.0 in the second; -2 becomes 0.0 in the first and passes the
            // second. NaN fails both tests and is kept.
            py::object value = core::truth(compare(zero, a[0], Py_GT)) ? py::object(zero) : core::self_of(a[0]);
            if (core::truth(compare(one, value, Py_LT))) value = one;
            set<"border_alpha">(self, value);
            core::write_value<"panel", "border_alpha">(self, value);
            return py::object();
        },
        "Border opacity, clamped to 0.0 .. 1.0 (an in-range value is kept as given).", chained);
    c.def(
        "set_camera", {arg("position", py::none()), arg("aim", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            core::require_exact(a[0], &PyTuple_Type, "position");
            // Both types are checked before either part is written, so a wrong `aim` type can't
            // leave a new position behind.
            core::require_exact(a[1], &PyTuple_Type, "aim");
            if (!a[0].is_none()) write_xyz(self, [&] { return get<"position">(get<"camera">(panel_of(self))); }, a[0]);
            // The snapshot for the aim is taken after the position was written, so a refused aim
            // doesn't undo the position.
            if (!a[1].is_none()) write_xyz(self, [&] { return get<"aim">(get<"camera">(panel_of(self))); }, a[1]);
            return py::object();
        },
        "The panel camera's position and aim point, tuples (x, y, z); None leaves that part alone.", chained);
    c.def("content_brightness", {arg("intensity", 1.0)}, wrapper_setter<"light_intensity", "">(),
          "Brightness of the panel's content (1.0 by default); not clamped.", chained);

    c.def(
        "update", {arg("debug", false)},
        [](py::handle self, const Args& a) { return core::call_super<"update">(panel_class, self, a[0]); },
        "Sends the panel once and returns it.", chained);

    c.def(
        "_clear_data", {},
        [](py::handle self, const Args&) -> py::object {
            // Fields are cleared by name, so a field added to a setter needs its line here too, or
            // its value would go out again with later sends. Only the message is emptied:
            // attributes such as `width` or `bg_color` keep their last values, and the next send
            // carries just what was set since.
            py::object p = panel_of(self);
            pb::clear<"name">(p);
            pb::clear<"width">(p);
            pb::clear<"height">(p);
            pb::clear<"screen_x">(p);
            pb::clear<"screen_y">(p);
            pb::clear<"navigation">(p);
            pb::clear<"depth_priority">(p);
            pb::clear<"dynamic">(p);
            pb::clear<"border_thickness">(p);
            pb::clear<"border_color">(p);
            pb::clear<"border_alpha">(p);
            pb::clear<"light_intensity">(p);
            pb::clear<"camera">(p);
            pb::clear<"movable">(p);
            pb::clear<"resizable">(p);
            pb::clear<"maximizable">(p);
            pb::clear<"bg_color">(p);
            pb::clear<"bg_image">(p);
            pb::clear<"bg_gradient">(p);
            pb::clear<"bg_alpha">(p);
            pb::clear<"bg_removed">(p);
            return py::object();
        },
        "Empties every field of the panel member after a send.");
}
