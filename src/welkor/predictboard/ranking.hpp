// From a classifier's raw scores to a ranking of classes, and from class indices to class names.
#pragma once

#include "welkor/predictboard/common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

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

// fn(values, n) on the n values of a 1-D contiguous float32 or float64 array `a` that holds at
// least `least` of them; null for any other array.
template <class Fn>
inline py::object on_floats(py::handle a, Py_ssize_t least, Fn&& fn) {
    core::BufferView in(a, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    if (!in.ok) PyErr_Clear();  // not contiguous: numpy's own steps
    if (!in.ok || in.b.ndim != 1 || in.b.shape[0] < least || !in.b.format || in.b.format[1] != '\0') return {};
    if (in.b.format[0] == 'f' && in.b.itemsize == sizeof(float))
        return fn(static_cast<const float*>(in.b.buf), in.b.shape[0]);
    if (in.b.format[0] == 'd' && in.b.itemsize == sizeof(double))
        return fn(static_cast<const double*>(in.b.buf), in.b.shape[0]);
    return {};
}

// The soft-max of n contiguous values x of a float32 (T float) or float64 array `flat`. The
// shift by the largest value and the division by the sum are single IEEE operations, done here
// on a copy of `flat`; numpy computes the exponential and the sum (in its own pairwise order), so
// the result is numpy's to the bit, with 3 numpy calls instead of 5. Null where numpy's own
// steps would warn (under np.errstate, raise): a NaN, an infinite maximum, a shift that overflows,
// a quotient that underflows; the caller then takes numpy's steps from the start.
template <class T>
inline py::object shifted_softmax(py::handle np, py::handle flat, const T* x, Py_ssize_t n) {
    T top = x[0];
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) return {};
        if (x[i] > top) top = x[i];
    }
    if (std::isinf(top)) return {};
    for (Py_ssize_t i = 0; i < n; ++i)
        if (std::isinf(x[i] - top) && !std::isinf(x[i])) return {};
    py::object e = call<"copy">(flat);
    core::BufferView out(e, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    if (!out.ok) PyErr_Clear();
    if (!out.ok || out.b.len != n * static_cast<Py_ssize_t>(sizeof(T))) return {};
    T* y = static_cast<T*>(out.b.buf);
    for (Py_ssize_t i = 0; i < n; ++i) y[i] = x[i] - top;
    core::call_kw<"exp">(np, {e}, {{core::id<"out">(), e}});
    const T sum = static_cast<T>(PyFloat_AsDouble(call<"reduce">(get<"add">(np), e, py::int_(0)).ptr()));
    if (PyErr_Occurred()) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {  // the sum is at least exp(0) = 1: no overflow
        const T q = y[i] / sum;
        if (q != 0 ? std::fabs(q) < std::numeric_limits<T>::min() : y[i] != 0) return {};
        y[i] = q;
    }
    return e;
}

// exp(x - max(x)) / sum, over every element of x as one flat vector.
inline py::object softmax(py::handle x) {
    py::object np = g.get<"np">();
    py::object flat = call<"reshape">(x, py::int_(-1));
    if (plain_array(np, flat)) {
        py::object p = on_floats(flat, 1, [&](const auto* v, Py_ssize_t n) { return shifted_softmax(np, flat, v, n); });
        if (p) return p;
        // np.max is maximum.reduce over all axes, e.sum(axis=0) add.reduce
        py::object top = call<"reduce">(get<"maximum">(np), flat, py::none());
        py::object e = core::invoke(get<"exp">(np), core::sub(flat, top));
        return core::div(e, call<"reduce">(get<"add">(np), e, py::int_(0)));
    }
    py::object e = core::invoke(get<"exp">(np), core::sub(flat, core::invoke(get<"max">(np), flat)));
    return core::div(e, core::call_kw<"sum">(e, {}, {{core::id<"axis">(), py::int_(0)}}));
}

// A sorted copy of the n values x of a 1-D float32 (T float) or float64 array p. Without a NaN or
// a negative zero, equal values are equal bytes and the ascending order is unique, so the copy
// is numpy's sort to the bit. Null, with nothing done, for an array with either.
template <class T>
inline py::object sorted_copy(py::handle p, const T* x, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (std::isnan(x[i]) || (x[i] == 0 && std::signbit(x[i]))) return {};
    py::object s = call<"copy">(p);
    core::BufferView out(s, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    if (!out.ok) PyErr_Clear();
    if (!out.ok || out.b.len != n * static_cast<Py_ssize_t>(sizeof(T))) return {};
    std::sort(static_cast<T*>(out.b.buf), static_cast<T*>(out.b.buf) + n);
    return s;
}

// (class indices, probabilities), both best first, over all classes.
inline py::object postprocess(py::handle self, py::handle scores) {
    py::object np = g.get<"np">();
    py::object p = call<"softmax">(self, scores);
    py::object sorted, order;
    if (plain_array(np, p)) {
        // A flat float array of more than one value, as the soft-max gives: squeeze leaves it as it
        // is, and it is sorted here.
        sorted = on_floats(p, 2, [&](const auto* v, Py_ssize_t n) { return sorted_copy(p, v, n); });
    }
    if (!sorted) {
        p = squeeze(np, p);
        if (plain_array(np, p)) {  // np.sort on an ndarray
            sorted = call<"copy">(p, core::id<"K">());  // order="K"
            call<"sort">(sorted);
        } else {
            sorted = core::invoke(get<"sort">(np), p);
        }
    }
    order = plain_array(np, p) ? call<"argsort">(p) : core::invoke(get<"argsort">(np), p);
    return py::make_tuple(reversed(order), reversed(sorted));
}

// PredictBoard's own image_map (set when the module loads).
inline py::handle own_image_map;

// image_map([classes[j]], image_table) for j < ranks, as image_map would give them, when the
// board's own image_map would be called with a dict and `classes` is a 1-D ndarray of integers
// holding `ranks` class indices inside the dict's keys: read from the array's memory, without a
// numpy scalar and a method call for each. Empty when any of that does not hold.
inline std::vector<py::object> mapped_names(py::handle self, py::handle classes, Py_ssize_t ranks,
                                            py::handle image_table) {
    if (!core::runs<"image_map">(self, own_image_map) || !PyDict_CheckExact(image_table.ptr()) ||
        !is_ndarray(classes))
        return {};
    core::BufferView in(classes, PyBUF_STRIDES | PyBUF_FORMAT);
    if (!in.ok) PyErr_Clear();
    const char* f = in.ok && in.b.format ? in.b.format : "";
    if (f[0] == '=' || f[0] == '@') ++f;  // native order
    if (!in.ok || in.b.ndim != 1 || in.b.shape[0] < ranks || f[0] == '\0' || f[1] != '\0' ||
        std::string_view("bhilqBHILQ").find(f[0]) == std::string_view::npos)
        return {};
    py::object keys = core::steal_or_throw(PyDict_Keys(image_table.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    std::vector<py::object> names;
    for (Py_ssize_t j = 0; j < ranks; ++j) {
        const char* at = static_cast<const char*>(in.b.buf) + j * in.b.strides[0];
        long long k = 0;
        switch (f[0]) {
            case 'b': k = *reinterpret_cast<const signed char*>(at); break;
            case 'h': k = *reinterpret_cast<const short*>(at); break;
            case 'i': k = *reinterpret_cast<const int*>(at); break;
            case 'l': k = *reinterpret_cast<const long*>(at); break;
            case 'q': k = *reinterpret_cast<const long long*>(at); break;
            case 'B': k = *reinterpret_cast<const unsigned char*>(at); break;
            case 'H': k = *reinterpret_cast<const unsigned short*>(at); break;
            case 'I': k = *reinterpret_cast<const unsigned int*>(at); break;
            default: {  // 'L', 'Q'
                const unsigned long long u = *reinterpret_cast<const unsigned long long*>(at);
                k = u > static_cast<unsigned long long>(n) ? n : static_cast<long long>(u);
            }
        }
        if (k < -n || k >= n) return {};  // image_map raises list indexing's IndexError
        py::list name(1);
        name[0] = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(keys.ptr(), k < 0 ? k + n : k));
        names.push_back(std::move(name));
    }
    return names;
}

// One sample's ranking as the displays read it: the names of its first `ranks` classes (each
// through the board's own image_map) onto `all_top_k`, their probabilities onto `all_top_k_prob`.
inline void append_top_k(py::handle self, py::handle classes, py::handle probabilities, Py_ssize_t ranks,
                         py::handle image_table, py::list& all_top_k, py::list& all_top_k_prob) {
    py::list top_k, top_k_prob;
    const std::vector<py::object> names = mapped_names(self, classes, ranks, image_table);
    for (Py_ssize_t j = 0; j < ranks; ++j) {
        if (names.empty()) {
            py::list cls;
            cls.append(core::item(classes, j));
            top_k.append(call<"image_map">(self, cls, image_table));
        } else {
            top_k.append(names[static_cast<std::size_t>(j)]);
        }
        top_k_prob.append(core::item(probabilities, j));
    }
    all_top_k.append(top_k);
    all_top_k_prob.append(top_k_prob);
}

}  // namespace welkor::predictboard
