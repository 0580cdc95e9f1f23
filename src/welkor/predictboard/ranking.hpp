// From a classifier's raw scores to a ranking of classes, and from class indices to class names.
#pragma once

#include "welkor/core/binding/ml.hpp"
#include "welkor/predictboard/common.hpp"

namespace welkor::predictboard {

// A reversed view, a[::-1].
inline py::object reversed(py::handle a) {
    return core::item(a, core::steal_or_throw(PySlice_New(nullptr, nullptr, py::int_(-1).ptr())));
}

// The class names at classes[0 .. N-1]: positions in the key order of image_table.
inline py::object image_map(py::handle classes, py::handle image_table, py::handle n) {
    py::object keys = core::steal_or_throw(PySequence_List(call<"keys">(image_table).ptr()));
    py::list names;
    const Py_ssize_t count = core::range_count(n);
    for (Py_ssize_t i = 0; i < count; ++i) names.append(core::item(keys, core::item(classes, i)));
    return names;
}

// exp(x - max(x)) / sum, over every element of x as one flat vector.
inline py::object softmax(py::handle x) {
    py::object np = g.get<"np">();
    py::object flat = call<"reshape">(x, py::int_(-1));
    py::object e = core::invoke(get<"exp">(np), core::sub(flat, max(np, flat)));
    return core::div(e, core::call_kw<"sum">(e, {}, {{core::interned<"axis">(), py::int_(0)}}));
}

// (class indices, probabilities), both best first, over all classes. Scores that are probabilities
// already (a model ending in a soft-max) are ranked as they are, flattened as the soft-max would.
inline py::object postprocess(py::handle self, py::handle scores) {
    py::object np = g.get<"np">();
    py::object p = core::ml::are_probabilities(np, scores) ? call<"reshape">(scores, py::int_(-1))
                                                           : call<"softmax">(self, scores);
    p = squeeze(np, p);
    py::object probability = reversed(sort(np, p));
    py::object classes = reversed(argsort(np, p));
    return py::make_tuple(classes, probability);
}

// One sample's ranking as the displays read it: the names of its first `ranks` classes (each
// through the board's image_map) onto `all_top_k`, their probabilities onto `all_top_k_prob`.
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
