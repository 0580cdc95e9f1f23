// What the dashboard's topic headers share: the module's names and small call helpers.
#pragma once

#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/core/binding/scope.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace welkor::predictboard {

using namespace pybind11::literals;

// os, np, time and print, looked up when a method runs (tests and scripts may patch them).
inline core::Globals g;

// Entry 0 of one of the dashboard's lists, read from the dashboard where it is used.
template <core::Lit List>
inline py::object first(py::handle self) {
    return core::item(get<List>(self), 0);
}

// Appends to one of the dashboard's lists.
template <core::Lit List>
inline void append(py::handle self, py::handle value) {
    call<"append">(get<List>(self), value);
}

inline py::tuple rgb(double r, double gr, double b) { return py::make_tuple(r, gr, b); }
inline py::tuple rgb255(double r, double gr, double b) { return rgb(r / 255.0, gr / 255.0, b / 255.0); }

// Whether `a` is exactly numpy's ndarray (a subclass is not).
inline bool is_ndarray(py::handle a) {
    static const py::handle ndarray = get<"ndarray">(py::module_::import("numpy")).release();  // for the process
    return Py_TYPE(a.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr());
}

// Whether `a` is a plain ndarray while the module's `np` is numpy itself. numpy's functions then
// come down to the array's own method after Python-level wrappers, and the method is called
// straight away: the same result at a fraction of the cost per displayed sample (which the
// display benchmark's goal needs). A patched `np` or another array type takes numpy's functions.
inline bool plain_array(py::handle np, py::handle a) {
    static const py::handle numpy = py::module_::import("numpy").release();  // for the process
    return np.ptr() == numpy.ptr() && is_ndarray(a);
}

// np.squeeze(a), np.argsort(a), np.max(a)
inline py::object squeeze(py::handle np, py::handle a) {
    return plain_array(np, a) ? call<"squeeze">(a) : core::invoke(get<"squeeze">(np), a);
}
inline py::object argsort(py::handle np, py::handle a) {
    return plain_array(np, a) ? call<"argsort">(a) : core::invoke(get<"argsort">(np), a);
}
inline py::object max(py::handle np, py::handle a) {
    return plain_array(np, a) ? call<"max">(a) : core::invoke(get<"max">(np), a);
}

// np.sort(a): a copy in the array's memory order, sorted in place.
inline py::object sort(py::handle np, py::handle a) {
    if (!plain_array(np, a)) return core::invoke(get<"sort">(np), a);
    py::object sorted = call<"copy">(a, core::interned<"K">());  // order="K"
    call<"sort">(sorted);
    return sorted;
}

// data[[i]]: one sample as a batch of one (the leading axis kept), a new array. For a plain
// ndarray and an int index inside it, the same copy comes from the slice data[i:i+1], copied in
// the source's memory order as list indexing keeps it: list indexing costs 3x as much, and the
// dashboard takes three samples per display (a fast path the display benchmark's goal needs;
// a differential test holds it to list indexing).
inline py::object one_sample(py::handle data, py::handle i) {
    if (is_ndarray(data) && PyLong_CheckExact(i.ptr())) {
        Py_ssize_t k = PyLong_AsSsize_t(i.ptr());
        Py_ssize_t n = k == -1 && PyErr_Occurred() ? -1 : PyObject_Length(data.ptr());
        if (n < 0) PyErr_Clear();  // an index beyond Py_ssize_t, or a 0-d array: numpy says why below
        if (k < 0) k += n;  // counted from the end, as numpy does
        if (n >= 0 && k >= 0 && k < n) {
            py::object part = core::item(data, core::steal_or_throw(PySlice_New(py::int_(k).ptr(),
                                                                                 py::int_(k + 1).ptr(), nullptr)));
            return call<"copy">(part, core::interned<"K">());  // order="K"
        }
    }
    py::list index(1);
    index[0] = i;
    return core::item(data, index);
}
inline py::object one_sample(py::handle data, Py_ssize_t i) { return one_sample(data, py::int_(i)); }

// Sample i of a batch, as a batch of one, while the batch holds it; else sample 0 (a short last
// batch has fewer samples than the index asks for).
inline py::object sample_or_first(py::handle batch, Py_ssize_t i) {
    const Py_ssize_t n = core::range_count(core::item(get<"shape">(batch), 0));
    return one_sample(batch, i < n ? i : 0);
}

// The IO panel of the inference methods, made on their first call.
inline void ensure_io_panel(py::handle self) {
    if (core::truth(get<"panels_were_created">(self))) return;
    core::call_kw<"_generate_io_panels">(self, {}, {{core::interned<"panel_count">(), py::int_(1)},
                                                     {core::interned<"panel_height">(), py::float_(0.2)}});
    set<"panels_were_created">(self, py::bool_(true));
}

}  // namespace welkor::predictboard
