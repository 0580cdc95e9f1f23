// The top-predictions rows, and the two array helpers the board shows results through.
#pragma once

#include "welkor/explainboard/common.hpp"

namespace welkor::explainboard {

// (x - min) / (max - min) over the whole array. A constant map gives zeros of the type the
// division gives otherwise (float64 for integers, the float type itself for floats), not NaN.
inline py::object normalize(py::handle, const Args& a) {
    py::object x = py::reinterpret_borrow<py::object>(a[0]);
    py::object low = x.attr("min")();
    py::object shifted = x - low;
    py::object range = x.attr("max")() - low;
    if (range.equal(py::int_(0))) return shifted / (range + py::int_(1));  // zeros, same dtype rules
    return shifted / range;
}

// Row-wise probabilities (along axis 1), by the package's one soft-max.
inline py::object softmax(py::handle, const Args& a) { return core::ml::softmax(np(), a[0], 1); }

// k pairs of empty row texts (probability, class) in topk_panel, sent at once.
inline py::object set_topk(py::handle self, const Args& a) {
    py::list rows;
    core::set<"topk_list">(self, rows);
    py::object ctx = core::get<"wcontext">(self);
    py::object panel = core::get<"topk_panel">(self);
    py::object green = py::make_tuple(0, 1, 0);
    py::object y_prob = py::int_(2), y_class = py::int_(2);
    py::float_ step(1.2);
    for (py::handle unused : py::iter(core::invoke(g.get<"range">(), a[0]))) {
        (void)unused;
        py::object prob = ctx.attr("text")("").attr("font")("roboto-mono").attr("font_size")(0.3)
                              .attr("billboard")(true).attr("color")(green).attr("position")(-3, y_prob, 0);
        py::object cls = ctx.attr("text")("").attr("font")("roboto-mono").attr("font_size")(0.3)
                             .attr("billboard")(true).attr("color")(green).attr("position")(-1, y_class, 0);
        y_prob = y_prob - step;
        y_class = y_class - step;
        call<"add_wobj">(panel, prob);
        call<"add_wobj">(panel, cls);
        call<"update">(prob);
        call<"update">(cls);
        rows.append(py::make_tuple(prob, cls));
    }
    return {};
}

// Ranks row 0 of `outputs` (soft-maxed unless its rows are probabilities already) and fills the rows.
inline py::object topk(py::handle self, const Args& a) {
    py::object numpy = np();
    py::object outputs = py::reinterpret_borrow<py::object>(a[0]);
    py::handle class_dict = a[1], label_class = a[2];
    py::object p = core::ml::are_probabilities(numpy, outputs, 1) ? outputs : call<"softmax">(self, outputs);
    py::object first = p[py::int_(0)];
    py::object rows = core::get<"topk_list">(self);
    py::object order = numpy.attr("argsort")(first)[py::slice(std::nullopt, std::nullopt, -1)];
    order = order[py::slice(std::nullopt, py::len(rows), std::nullopt)];
    py::object hot = py::make_tuple(0.8, 0.1, 0.3), cool = py::make_tuple(0, 0.8, 0.2);
    py::ssize_t n = py::len(rows);
    for (py::ssize_t r = 0; r < n; ++r) {
        py::object pair = rows[py::int_(r)];
        py::object prob_txt = pair[py::int_(0)], class_txt = pair[py::int_(1)];
        py::object idx = order[py::int_(r)];
        py::object name = class_name_or_fallback(class_dict, idx);
        py::object value = numpy.attr("round")(first[idx], 3);
        bool is_label = !label_class.is_none() && idx.equal(label_class);
        py::object color = is_label ? hot : cool;
        call<"color">(prob_txt, color);
        call<"color">(class_txt, color);
        call<"update">(call<"text">(prob_txt, py::str(value)));
        call<"update">(call<"text">(class_txt, name));
    }
    return {};
}

}  // namespace welkor::explainboard
