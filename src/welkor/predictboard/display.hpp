// What both inference methods show on IO panel 0: the sample's image, and its ranking as texts.
#pragma once

#include "welkor/predictboard/common.hpp"

namespace welkor::predictboard {

inline constexpr double kImageSize = 120;  // the image's width (Keras) or height (PyTorch) on screen

// Colour of the best prediction: right or wrong against the target.
inline py::tuple best_colour(bool wrong) { return wrong ? rgb(0.9, 0.3, 0.3) : rgb(0.6, 0.7, 0.24); }

// all_images[0].scale(s, s, s).position(-3, y, -10).update(data=pixels)
inline void show_image(py::handle self, py::handle s, py::handle y, py::handle pixels) {
    py::object img = first<"all_images">(self);
    img = call<"scale">(img, s, s, s);
    img = call<"position">(img, py::int_(-3), y, py::int_(-10));
    core::call_kw<"update">(img, {}, {{core::interned<"data">(), pixels}});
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

// "name<sep>probability" for rank k: the texts of the class name and of the probability.
inline py::object ranked_row(py::handle names, py::handle probabilities, Py_ssize_t k, const py::str& sep) {
    py::str name(core::item(core::item(names, k), 0));
    py::str probability(core::item(probabilities, k));
    return core::add(core::add(name, sep), probability);
}

}  // namespace welkor::predictboard
