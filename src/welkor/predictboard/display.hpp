// What both inference methods show on IO panel 0: the sample's image, and its ranking as texts.
#pragma once

#include "welkor/predictboard/common.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace welkor::predictboard {

inline constexpr double kImageSize = 120;  // the image's width (Keras) or height (PyTorch) on screen

// Colour of the best prediction: right or wrong against the target.
inline py::tuple best_colour(bool wrong) { return wrong ? rgb(0.9, 0.3, 0.3) : rgb(0.6, 0.7, 0.24); }

// all_images[0].scale(s, s, s).position(-3, y, -10).update(data=pixels)
inline void show_image(py::handle self, py::handle s, py::handle y, py::handle pixels) {
    py::object img = first<"all_images">(self);
    img = call<"scale">(img, s, s, s);
    img = call<"position">(img, py::int_(-3), y, py::int_(-10));
    core::call_kw<"update">(img, {}, {{core::id<"data">(), pixels}});
}

// text(value).update() on entry 0 of a list.
template <core::Lit List>
inline void show_text(py::handle self, py::handle value) {
    call<"update">(call<"text">(first<List>(self), value));
}

// The headings, the five ranked rows (the best one coloured), the target and the sample's index.
// Each row is made as it is shown, so a ranking shorter than five fails after the rows before it.
template <class Row>
inline void show_ranking(py::handle self, Row&& row, py::handle best_clr, py::handle target, py::handle index) {
    show_text<"all_wtxt_prediction">(self, py::str("PREDICTED"));
    call<"update">(call<"color">(call<"text">(first<"all_wtxt_1">(self), row(0)), best_clr));
    show_text<"all_wtxt_2">(self, row(1));
    show_text<"all_wtxt_3">(self, row(2));
    show_text<"all_wtxt_4">(self, row(3));
    show_text<"all_wtxt_5">(self, row(4));
    show_text<"all_wtxt_output">(self, py::str("TARGET"));
    show_text<"all_wtxt_target">(self, target);
    show_text<"all_time_wtxt">(self, core::add(py::str("#"), py::str(index)));
}

// numpy's float32 scalar type, and the context variable holding numpy's print options (null
// where numpy keeps them elsewhere): set when the module loads.
inline py::handle float32_type, print_options;

// Whether numpy writes scalars without a legacy print mode (numpy marks "none" with sys.maxsize).
inline bool plain_printing() {
    PyObject* options = nullptr;
    if (!print_options || PyContextVar_Get(print_options.ptr(), nullptr, &options) < 0 || !options) {
        PyErr_Clear();
        return false;
    }
    py::object held = py::reinterpret_steal<py::object>(options);
    PyObject* legacy = PyDict_Check(options) ? PyDict_GetItemWithError(options, core::id<"legacy">().ptr()) : nullptr;
    PyErr_Clear();
    return legacy && PyLong_CheckExact(legacy) && PyLong_AsSsize_t(legacy) == PY_SSIZE_T_MAX;
}

// str(x) for a numpy float32 scalar, as numpy writes it: the shortest digits that read back as x
// (std::to_chars and numpy's Dragon4 give the same ones), positional for zero and from 1e-4 up
// to 1e6, else in scientific notation, which to_chars writes as numpy does ("1e-05"). numpy's
// own str for anything else: another type, NaN and infinities, a legacy print mode.
inline py::str float32_text(py::handle x) {
    if (Py_TYPE(x.ptr()) != reinterpret_cast<PyTypeObject*>(float32_type.ptr()) || !plain_printing())
        return py::str(x);
    const double d = PyFloat_AsDouble(x.ptr());  // exact: every float32 is a double
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const auto v = static_cast<float>(d);
    if (!std::isfinite(v)) return py::str(x);
    char buf[48];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return py::str(x);
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // [-]d[.ddd]e<sign>dd
    const long double a = std::fabs(static_cast<long double>(v));
    if (!(a == 0 || (a >= 1e-4L && a < 1e6L))) return py::str(sci.data(), sci.size());
    const std::size_t e = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    char digits[16];  // at most 9 significant digits
    std::size_t nd = 0;
    for (std::size_t i = v < 0 || std::signbit(v); i < e; ++i)
        if (sci[i] != '.') digits[nd++] = sci[i];
    std::string out = std::signbit(v) ? "-" : "";
    if (exponent < 0) {
        out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits, nd);
    } else {  // exponent < 6
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        out.append(digits, std::min(nd, whole)).append(whole > nd ? whole - nd : 0, '0').append(".");
        if (nd > whole) out.append(digits + whole, nd - whole);
        else out.append("0");
    }
    return py::str(out);
}

// "name<sep>probability" for rank k: the texts of the class name and of the probability.
inline py::object ranked_row(py::handle names, py::handle probabilities, Py_ssize_t k, const py::str& sep) {
    py::str name(core::item(core::item(names, k), 0));
    py::str probability = float32_text(core::item(probabilities, k));
    return core::add(core::add(name, sep), probability);
}

}  // namespace welkor::predictboard
