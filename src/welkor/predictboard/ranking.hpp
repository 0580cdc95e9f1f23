// From a classifier's raw scores to a ranking of classes, and from class indices to class names.
#pragma once

#include "welkor/core/binding/ml.hpp"
#include "welkor/predictboard/common.hpp"

namespace welkor::predictboard {

// A reversed view, a[::-1].
inline py::object reversed(py::handle a) {
    return core::item(a, core::steal_or_throw(PySlice_New(nullptr, nullptr, py::int_(-1).ptr())));
}

// What a value is, for error texts: an array's dtype and shape, else its repr and type.
inline std::string described(py::handle value) {
    py::object shape = core::get_or<"shape">(value, py::handle()), dtype = core::get_or<"dtype">(value, py::handle());
    if (shape && dtype) {
        py::tuple dims = core::steal_or_throw(PySequence_Tuple(shape.ptr()));
        return "a " + py::str(dtype).cast<std::string>() + " array of shape " + py::repr(dims).cast<std::string>();
    }
    std::string text = py::repr(value);
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text + " (" + Py_TYPE(value.ptr())->tp_name + ")";
}

// The keys of image_table, as a new list: the class names, the key at position k naming class k.
inline py::object table_keys(py::handle image_table) {
    py::object keys = core::get_or<"keys">(image_table, py::handle());
    if (!keys) {
        std::string text = "image_table must be a mapping whose keys name the classes in class order (a dict: "
                           "the key at position k names class k), not " + described(image_table);
        if (PyList_Check(image_table.ptr()) || PyTuple_Check(image_table.ptr()))
            text += "; a list of names makes one as dict.fromkeys(names)";
        core::raise(PyExc_AttributeError, text);
    }
    return core::steal_or_throw(PySequence_List(core::invoke(keys).ptr()));
}

// image_table has no key for class `index`.
[[noreturn]] inline void raise_unnamed(py::handle index, Py_ssize_t keys, const std::string& what) {
    core::raise(PyExc_IndexError, what + " is class " + py::str(index).cast<std::string>() + ", and image_table has " +
                                      std::to_string(keys) + " keys: it needs one key per class the model has, " +
                                      "the key at position k naming class k");
}

// The class names at classes[0 .. N-1]: positions in the key order of image_table.
inline py::object image_map(py::handle classes, py::handle image_table, py::handle n) {
    py::object keys = table_keys(image_table);
    py::list names;
    const Py_ssize_t count = core::range_count(n);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object index = core::item(classes, i);
        PyObject* name = PyObject_GetItem(keys.ptr(), index.ptr());
        if (!name) {
            std::string what = "classes[" + std::to_string(i) + "]";
            if (PyErr_ExceptionMatches(PyExc_IndexError)) {
                PyErr_Clear();
                raise_unnamed(index, py::len(keys), what);
            }
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                core::raise(PyExc_TypeError, what + " must be a class index (an integer), not " + described(index));
            }
            throw py::error_already_set();
        }
        names.append(py::reinterpret_steal<py::object>(name));
    }
    return names;
}

// A sample's target as the board reads it: the index of a class that image_table names. One-hot
// rows are not class indices.
inline void check_target(py::handle target, Py_ssize_t keys, const std::string& what) {
    PyObject* index = PyNumber_Index(target.ptr());
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        std::string text = what + " must be a class index (an integer), not " + described(target);
        py::object shape = core::get_or<"shape">(target, py::handle());
        if (shape && py::len(shape) > 0) text += ": one-hot labels give their class indices as labels.argmax(1)";
        core::raise(PyExc_TypeError, text);
    }
    py::object i = py::reinterpret_steal<py::object>(index);
    const Py_ssize_t k = PyNumber_AsSsize_t(i.ptr(), nullptr);  // clamped: far out is still out
    if (k < -keys || k >= keys) raise_unnamed(i, keys, what);
}

// The board shows a model's five best classes and names every class by a key of image_table:
// a model of fewer classes is refused, and a table that names fewer (`exact`: or more) classes
// than the model has.
inline void check_classes(Py_ssize_t classes, Py_ssize_t keys, bool exact) {
    if (classes < 5)
        core::raise(PyExc_IndexError,
                    "PredictBoard's model gives " + std::to_string(classes) + " class score" + (classes == 1 ? "" : "s") +
                        " per sample, and the board shows the five best classes: it needs a classifier of at "
                        "least five classes");
    if (keys < classes || (exact && keys != classes))
        core::raise(PyExc_IndexError, "image_table has " + std::to_string(keys) + " keys, and the model gives " +
                                          std::to_string(classes) + " classes: it needs one key per class, the " +
                                          "key at position k naming class k");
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
