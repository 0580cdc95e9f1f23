// From a classifier's raw scores to a ranking of classes, and from class indices to class names.
#pragma once

#include "welkor/predictboard/common.hpp"

namespace welkor::predictboard {

// A reversed view, a[::-1].
inline py::object reversed(py::handle a) {
    return core::item(a, py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, py::int_(-1).ptr())));
}

// The class names at classes[0 .. N-1]: positions in the key order of image_table.
inline py::object image_map(py::handle classes, py::handle image_table, py::handle n) {
    py::object keys = PyDict_CheckExact(image_table.ptr())
                          ? core::steal_or_throw(PyDict_Keys(image_table.ptr()))
                          : core::steal_or_throw(PySequence_List(call<"keys">(image_table).ptr()));
    py::list names;
    const Py_ssize_t count = core::range_count(n);
    for (Py_ssize_t i = 0; i < count; ++i) names.append(core::item(keys, core::item(classes, i)));
    return names;
}

// The largest element of a flat array of real numbers, as np.max gives it: the element that
// argmax() points at (a plain loop, where a reduction sets up numpy's iterator). Null for other
// element types, whose order argmax decides by rules of its own, and for a NaN, of which max
// may return another.
inline py::object largest(py::handle flat) {
    py::str kind(get<"kind">(get<"dtype">(flat)));
    const std::string_view k = PyUnicode_AsUTF8(kind.ptr());
    if ((k != "f" && k != "i" && k != "u") || PyObject_Length(flat.ptr()) <= 0) return {};  // none: max says why
    py::object top = core::item(flat, call<"argmax">(flat));
    if (k == "f" && std::isnan(PyFloat_AsDouble(top.ptr()))) return {};
    return top;
}

// exp(x - max(x)) / sum, over every element of x as one flat vector.
inline py::object softmax(py::handle x) {
    py::object np = g.get<"np">();
    py::object flat = call<"reshape">(x, py::int_(-1));
    if (plain_array(np, flat)) {  // np.max is maximum.reduce over all axes, e.sum(axis=0) add.reduce
        py::object top = largest(flat);
        if (!top) top = call<"reduce">(get<"maximum">(np), flat, py::none());
        py::object e = core::invoke(get<"exp">(np), core::sub(flat, top));
        return core::div(e, call<"reduce">(get<"add">(np), e, py::int_(0)));
    }
    py::object e = core::invoke(get<"exp">(np), core::sub(flat, core::invoke(get<"max">(np), flat)));
    return core::div(e, core::call_kw<"sum">(e, {}, {{core::id<"axis">(), py::int_(0)}}));
}

// (class indices, probabilities), both best first, over all classes.
inline py::object postprocess(py::handle self, py::handle scores) {
    py::object np = g.get<"np">();
    py::object p = squeeze(np, call<"softmax">(self, scores));
    py::object sorted, order;
    if (plain_array(np, p)) {  // np.sort and np.argsort on an ndarray
        sorted = call<"copy">(p, core::id<"K">());  // order="K"
        call<"sort">(sorted);
        order = call<"argsort">(p);
    } else {
        sorted = core::invoke(get<"sort">(np), p);
        order = core::invoke(get<"argsort">(np), p);
    }
    return py::make_tuple(reversed(order), reversed(sorted));
}

// One sample's ranking as the displays read it: the names of its first `ranks` classes (each
// through the board's own image_map) onto `all_top_k`, their probabilities onto `all_top_k_prob`.
inline void append_top_k(py::handle self, py::handle classes, py::handle probabilities, Py_ssize_t ranks,
                         py::handle image_table, py::list& all_top_k, py::list& all_top_k_prob) {
    py::list top_k, top_k_prob;
    for (Py_ssize_t j = 0; j < ranks; ++j) {
        py::list cls;
        cls.append(core::item(classes, j));
        top_k.append(call<"image_map">(self, cls, image_table));
        top_k_prob.append(core::item(probabilities, j));
    }
    all_top_k.append(top_k);
    all_top_k_prob.append(top_k_prob);
}

}  // namespace welkor::predictboard
