// Python statement forms that bodies need: `with cm:` and `a, b, c = value`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "welkor/core/binding/object.hpp"

namespace welkor::core {

namespace detail {

// While __exit__ runs, the body's error is the one being handled, as in the statement's handler:
// sys.exc_info() shows it, and an error that __exit__ raises takes it as its __context__.
class Handling {
  public:
    explicit Handling(py::handle error) {
        PyErr_GetExcInfo(&type_, &value_, &trace_);
        PyErr_SetExcInfo(Py_NewRef(Py_TYPE(error.ptr())), Py_NewRef(error.ptr()),
                         PyException_GetTraceback(error.ptr()));
    }
    ~Handling() { PyErr_SetExcInfo(type_, value_, trace_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject *type_, *value_, *trace_;
};

// An entered context manager: __enter__ when made, __exit__ once, however the scope ends. A scope
// left without leave() (an error on the way out of with() itself) still gets the exit, without
// the error; what that exit raises is dropped, so the error on its way goes on.
class Entered {
  public:
    explicit Entered(py::handle cm)
        : cm_(py::reinterpret_borrow<py::object>(cm)),
          exit_(get<"__exit__">(py::type::handle_of(cm))),
          value_(call<"__enter__">(cm)) {}
    ~Entered() {
        if (!open_) return;
        py::error_scope pending;
        try {
            invoke(exit_, cm_, py::none(), py::none(), py::none());
        } catch (...) {
        }
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

    const py::object& value() const { return value_; }
    // The body ended normally: what __exit__ raises reaches the caller.
    void leave() {
        open_ = false;
        invoke(exit_, cm_, py::none(), py::none(), py::none());
    }
    // The body ended with `e`: whether __exit__ swallows it.
    bool leave(const py::error_already_set& e) {
        open_ = false;
        py::object trace = e.trace();
        if (!trace) trace = py::none();
        Handling handling(e.value());
        return truth(invoke(exit_, cm_, e.type(), e.value(), trace));
    }

  private:
    py::object cm_, exit_, value_;
    bool open_ = true;
};

// body(value) for a body that takes what __enter__ gave (`with cm as value:`), else body().
template <class F>
inline decltype(auto) run_body(F& body, py::handle value) {
    if constexpr (std::is_invocable_v<F&, py::handle>)
        return body(value);
    else
        return body();
}

}  // namespace detail

// `with cm: body()` or `with cm as value: body(value)`. __exit__ runs once, however the body
// ends, and sees the error that ends it as the statement passes it (a C++ exception as the Python
// error it becomes on its way out); a true result swallows that error, and with() then returns R()
// (None for a py::object). Otherwise with() returns what the body returns.
template <class F>
inline auto with(py::handle cm, F&& body) {
    using R = decltype(detail::run_body(body, py::handle()));
    detail::Entered block(cm);
    [[maybe_unused]] std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    try {
        if constexpr (std::is_void_v<R>)
            detail::run_body(body, block.value());
        else
            result.emplace(detail::run_body(body, block.value()));
    } catch (py::error_already_set& e) {
        if (!block.leave(e)) throw;
        return R();
    } catch (...) {
        py::detail::try_translate_exceptions();  // the Python error it would become
        py::error_already_set e;
        if (!block.leave(e)) throw e;
        return R();
    }
    block.leave();
    if constexpr (!std::is_void_v<R>) return std::move(*result);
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
