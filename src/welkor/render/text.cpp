// welkor.render.text: Text, words or a number shown in the engine's scene.
//
// Every setting travels in the `text` member and goes out once: each send clears it, and the
// engine keeps a setting until a later send changes it (so a prefix or a precision set once stays
// in force). A refused value leaves the envelope as it was.
#include "welkor/core/scene/checks.hpp"
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {

core::Globals g;          // `numbers` and `types_wire`, looked up at call time
py::handle text_class;    // for super(Text, self)

// text(value): words to str_text, a real number to num_text (the oneof keeps one of them), None
// shows an empty text. bool is refused: a flag given where a text is meant is a mistake, and
// numpy's bool is no real number either.
void write_text(py::handle self, py::handle value) {
    if (value.is_none()) {
        pb::assign<"str_text">(core::member<"text">(self), py::str(""));
    } else if (PyUnicode_Check(value.ptr())) {
        // A str the message takes as it is (one that encodes as UTF-8) needs no guard.
        if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr)) {
            pb::assign<"str_text">(core::member<"text">(self), value);
            return;
        }
        PyErr_Clear();
        core::write_scalar<"text", "str_text">(self, value);
    } else if (core::is_real(g, value)) {
        py::object number = core::steal_or_throw(PyNumber_Float(value.ptr()));
        core::write_scalar<"text", "num_text">(self, number);
    } else {
        core::raise_type("text must be a str, a real number or None", value);
    }
}

// The length of a sequence; an object that indexes but has no length is refused with `what`.
Py_ssize_t sequence_length(py::handle seq, const std::string& what) {
    Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n >= 0) return n;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    core::raise_type(what, seq);
}

// A Vec3 / Vec4 colour from an indexable sequence of 3 (or, for a gradient stop, 3 or 4)
// numbers; an RGB stop is opaque (w = 1). The vector is built apart from the envelope, so a
// refused component writes nothing.
py::object colour(py::handle rgb, bool with_alpha, const char* name) {
    const std::string what = std::string(name) + " must be a sequence of three numbers";
    if (PyUnicode_Check(rgb.ptr()) || PyBytes_Check(rgb.ptr()) || !PySequence_Check(rgb.ptr()))
        core::raise_type(what, rgb);
    Py_ssize_t n = sequence_length(rgb, what);
    if (n != 3 && !(with_alpha && n == 4)) {
        std::string msg = std::string(name) + (with_alpha ? " must have 3 or 4 components" : " must have 3 components") +
                          ", not " + std::to_string(n);
        core::raise(PyExc_ValueError, msg.c_str());
    }
    py::object v = core::invoke(with_alpha ? get<"Vec4">(g.get<"types_wire">()) : get<"Vec3">(g.get<"types_wire">()));
    pb::xyz(v, rgb);
    if (with_alpha) set<"w">(v, n == 4 ? pb::item(rgb, 3) : py::float_(1.0));
    return v;
}

bool is_numpy_bool(py::handle o) {
    std::string name = Py_TYPE(o.ptr())->tp_name;
    return name == "numpy.bool" || name == "numpy.bool_";
}

// billboard(flag): the string field carries "true" / "false"; a string is taken as the engine's
// own mode name.
py::object billboard_value(py::handle flag) {
    if (PyUnicode_Check(flag.ptr())) return py::reinterpret_borrow<py::object>(flag);
    if (PyBool_Check(flag.ptr()) || is_numpy_bool(flag))
        return py::str(core::truth(flag) ? "true" : "false");
    core::raise_type("billboard must be a bool or a str", flag);
}

// A wrapper setter: self.proto.text.<Field>.value = first argument (the message refuses a value
// of the wrong type); a bool for an integer field goes as its int.
template <core::Lit Field>
core::MethodBody value_setter() {
    return [](py::handle self, const Args& a) -> py::object {
        core::write_value<"text", Field>(self, core::int_field_value(a[0]));
        return py::object();
    };
}

}  // namespace

WELKOR_MODULE(text, m) {
    m.doc() = "The Text scene object: words or a number shown in the engine's scene.";
    g.bind(m);
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    py::object chained = core::import_from(m, "welkor.render.wobj", "chained");
    core::import_as(m, "numbers", "numbers");
    core::import_as(m, "welkor.proto.types_wire", "types_wire");

    core::Class c(m, "Text", py::make_tuple(wobj),
                  "Words or a number in the engine's scene, with colour, font and layout settings.\n\n"
                  "Setters chain and record their value for the next send only; the engine keeps a\n"
                  "setting until a later send changes it.");
    text_class = c.handle();

    c.def(
        "__init__", {arg("nsocket"), arg("s", "")},
        [](py::handle self, const Args& a) -> py::object {
            core::init_base(text_class, self, a[0]);
            write_text(self, a[1]);  // "" too: an empty text is shown by the first send
            return py::object();
        },
        "Text(nsocket, s=\"\"): a text showing `s` once sent. Sends nothing.");
    core::def_clear_data<"text", "text_types", "color", "highlight", "gradient", "font", "font_size", "prefix",
                         "postfix", "precision", "chars_per_line", "fixed", "billboard", "align", "valign">(
        c, "Clears every setting after a send.");

    c.def(
        "text", {arg("value")},
        [](py::handle self, const Args& a) -> py::object {
            write_text(self, a[0]);
            return py::object();
        },
        "What the text shows: a str as words, a real number (formatted by the engine with prefix,\n"
        "postfix and precision), None for an empty text. Other types raise TypeError.",
        chained);
    c.def("font", {arg("name")}, value_setter<"font">(), "The font name, e.g. \"roboto-mono\".", chained);
    c.def("font_size", {arg("size")}, value_setter<"font_size">(), "The font size.", chained);
    c.def("prefix", {arg("s")}, value_setter<"prefix">(), "Text put before the content.", chained);
    c.def("postfix", {arg("s")}, value_setter<"postfix">(), "Text put after the content (\"\" is a setting).",
          chained);
    c.def("precision", {arg("n")}, value_setter<"precision">(), "Digits shown of a number.", chained);
    c.def("chars_per_line", {arg("n")}, value_setter<"chars_per_line">(), "Characters per line before wrapping.",
          chained);
    c.def("align", {arg("mode")}, value_setter<"align">(), "Horizontal alignment: \"left\", \"center\", \"right\".",
          chained);
    c.def(
        "billboard", {arg("flag", true)},
        [](py::handle self, const Args& a) -> py::object {
            core::write_value<"text", "billboard">(self, billboard_value(a[0]));
            return py::object();
        },
        "Whether the text turns to face the camera.", chained);
    c.def(
        "color", {arg("rgb")},
        [](py::handle self, const Args& a) -> py::object {
            py::object v = colour(a[0], false, "rgb");
            core::guarded<"text">(self, [&] { call<"CopyFrom">(get<"color">(core::member<"text">(self)), v); });
            return py::object();
        },
        "The text colour: three numbers (RGB, 0 to 1).", chained);
    c.def(
        "gradient", {arg("color_list")},
        [](py::handle self, const Args& a) -> py::object {
            py::handle colours = a[0];
            const char* what = "color_list must be a sequence of colours";
            if (PyUnicode_Check(colours.ptr()) || !PySequence_Check(colours.ptr())) core::raise_type(what, colours);
            const Py_ssize_t n = sequence_length(colours, what);
            py::list stops;
            for (Py_ssize_t i = 0; i < n; ++i)
                stops.append(colour(core::steal_or_throw(PySequence_GetItem(colours.ptr(), i)), true,
                                    "a gradient colour"));
            core::replace_repeated<"text", "gradient">(self, stops);
            return py::object();
        },
        "A colour gradient across the text: colours (RGB, or RGBA) in order; replaces an earlier\n"
        "one. An empty list sends no gradient.",
        chained);
    core::def_clone(c, false);
}
