// Python statement forms that bodies need: `with cm:` and `a, b, c = value`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "welkor/core/binding/object.hpp"

namespace welkor::core {

// `with cm: body()`: __exit__ runs however the body ends and sees the Python error that ends it,
// as the statement does (a true result from __exit__ swallows that error).
template <class F>
inline void with(py::handle cm, F&& body) {
    py::object exit = get<"__exit__">(py::type::handle_of(cm));
    call<"__enter__">(cm);
    try {
        body();
    } catch (py::error_already_set& e) {
        py::object type = e.type(), value = e.value(), trace = e.trace();
        if (trace.ptr() == nullptr) trace = py::none();
        if (truth(invoke(exit, cm, type, value, trace))) return;
        throw;
    } catch (...) {
        invoke(exit, cm, py::none(), py::none(), py::none());
        throw;
    }
    invoke(exit, cm, py::none(), py::none(), py::none());
}

// `a, b, ... = value` for exactly n items, with the interpreter's own ValueError texts.
inline std::vector<py::object> unpack(py::handle value, std::size_t n) {
    std::vector<py::object> items;
    items.reserve(n);
    py::object it = steal_or_throw(PyObject_GetIter(value.ptr()));
    for (;;) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (items.size() == n) {
            Py_DECREF(next);
            std::string msg = "too many values to unpack (expected " + std::to_string(n) + ")";
            raise(PyExc_ValueError, msg.c_str());
        }
        items.push_back(py::reinterpret_steal<py::object>(next));
    }
    if (items.size() < n) {
        std::string msg = "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(items.size()) + ")";
        raise(PyExc_ValueError, msg.c_str());
    }
    return items;
}

// `range(count)` as a C++ count: TypeError for what is not an integer, 0 for count <= 0.
inline Py_ssize_t range_count(py::handle count) {
    py::object index = steal_or_throw(PyNumber_Index(count.ptr()));
    Py_ssize_t n = PyNumber_AsSsize_t(index.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n > 0 ? n : 0;
}

// obj[key], the subscript of the calling language (object.hpp's item(seq, i) takes an index).
inline py::object item(py::handle obj, py::handle key) {
    return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}

// Python operators on objects, with Python's rules (a zero divisor raises ZeroDivisionError).
inline py::object add(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object div(py::handle a, py::handle b) { return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline bool not_equal(py::handle a, py::handle b) {
    py::object r = steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE));
    return truth(r);
}

// getattr(obj, name, dflt) for an attribute that may be missing: only AttributeError means
// "missing" (found without raising it where the object's lookup allows, as hasattr does).
template <Lit S>
inline py::object get_or(py::handle obj, py::handle dflt) {
    PyObject* v = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    const int found = PyObject_GetOptionalAttr(obj.ptr(), interned<S>().ptr(), &v);
#else
    const int found = _PyObject_LookupAttr(obj.ptr(), interned<S>().ptr(), &v);
#endif
    if (found < 0) throw py::error_already_set();
    if (found) return py::reinterpret_steal<py::object>(v);
    return py::reinterpret_borrow<py::object>(dflt);
}

// hasattr(obj, name), by the same rule.
template <Lit S>
inline bool has(py::handle obj) {
    return static_cast<bool>(get_or<S>(obj, py::handle()));
}

// A buffer of `obj` (PyObject_GetBuffer with `flags`), released at the end of the scope. When
// the object gives none, `ok` is false and the Python error is left for the caller to raise or
// clear.
struct BufferView {
    Py_buffer b{};
    bool ok;
    BufferView(py::handle obj, int flags) : ok(PyObject_GetBuffer(obj.ptr(), &b, flags) == 0) {}
    ~BufferView() {
        if (ok) PyBuffer_Release(&b);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
};

}  // namespace welkor::core
