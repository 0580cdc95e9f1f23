// The input checks of both runs: a picture array is looked at (form, channels, element type,
// values) before anything reaches the engine, and refused with an error that names img_data,
// what it holds and what the board needs.
#pragma once

#include <string>

#include "welkor/core/binding/scope.hpp"
#include "welkor/explainboard/common.hpp"

namespace welkor::explainboard {

inline std::string text_of(py::handle o) { return py::str(o).cast<std::string>(); }

inline std::string shape_text(py::handle array) { return text_of(core::get<"shape">(array)); }

// numpy's kind letter of the array's element type: 'u', 'i' integers, 'f' floats, 'b' booleans ...
inline char dtype_kind(py::handle array) {
    std::string kind = text_of(core::get<"kind">(core::get<"dtype">(array)));
    return kind.empty() ? '?' : kind[0];
}

// The smallest and largest value (the array is not empty; NaN shows as nan).
struct Span {
    py::object lo, hi;
    explicit Span(py::handle array) : lo(call<"min">(array)), hi(call<"max">(array)) {}
    bool within(double low, double high) const {
        // `not (low <= x)` is true for NaN too
        return lo >= py::float_(low) && hi <= py::float_(high);
    }
    std::string text() const { return "from " + text_of(lo) + " to " + text_of(hi); }
};

inline void refuse_empty(py::handle array) {
    if (py::int_(core::get<"size">(array)).cast<long long>() == 0)
        core::raise(PyExc_ValueError, "img_data is an empty picture (shape " + shape_text(array) + ")");
}

// Integers or floats; anything else (booleans, complex numbers, objects, text) is no picture.
inline char numeric_kind(py::handle array, const char* needed) {
    char kind = dtype_kind(array);
    if (kind != 'u' && kind != 'i' && kind != 'f')
        core::raise(PyExc_TypeError, "img_data must hold " + std::string(needed) + ", not elements of dtype " +
                                          text_of(core::get<"dtype">(array)));
    return kind;
}

// The Keras model's declared input (batch, H, W, C), when it declares one: None otherwise (a
// model object that only has predict, a model with several inputs).
inline py::object declared_input(py::handle model) {
    py::object shape = core::get_or<"input_shape">(model, py::none());
    if (!PyTuple_Check(shape.ptr()) || py::len(shape) != 4) return py::none();
    return shape;
}

}  // namespace welkor::explainboard
