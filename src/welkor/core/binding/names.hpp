// The basics every body uses: interned names, the one way to raise, attribute access, calls
// through the object, module names looked up at call time, imports, and the argument list.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace welkor::core {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Interned names: interned<"proto">() is one interned str per name, made on first use.

template <std::size_t N>
struct Lit {
    char v[N];
    constexpr Lit(const char (&s)[N]) { std::copy_n(s, N, v); }
};

template <Lit S>
inline py::handle interned() {
    static PyObject* name = [] {
        PyObject* s = PyUnicode_InternFromString(S.v);
        if (!s) throw py::error_already_set();
        return s;  // kept for the life of the process
    }();
    return name;
}

// The one way a body raises a Python error: `type(message)`. The text may be a C string, a
// std::string, or a Python str (say py::str("{} left").format(n)).
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}
[[noreturn]] inline void raise(PyObject* type, const std::string& message) { raise(type, message.c_str()); }
[[noreturn]] inline void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}
[[noreturn]] inline void raise(PyObject* type, const py::str& message) { raise(type, py::handle(message)); }

// The one way a body warns: warnings.warn(message, category), shown at the caller's line; a filter
// that turns the warning into an error raises it.
inline void warn(PyObject* category, const std::string& message) {
    if (PyErr_WarnEx(category, message.c_str(), 1) < 0) throw py::error_already_set();
}

inline py::object steal_or_throw(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// Attribute access by interned name.
template <Lit S>
inline py::object get(py::handle o) {
    return steal_or_throw(PyObject_GetAttr(o.ptr(), interned<S>().ptr()));
}
template <Lit S>
inline void set(py::handle o, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), interned<S>().ptr(), value.ptr()) != 0) throw py::error_already_set();
}
// A handle as an owned object (a body's `self`, say, to return or keep).
inline py::object self_of(py::handle o) { return py::reinterpret_borrow<py::object>(o); }

// seq[i] for a small index, for any indexable value (tuple, list, numpy array).
inline py::object item(py::handle seq, long i) {
    py::object key = steal_or_throw(PyLong_FromLong(i));
    return steal_or_throw(PyObject_GetItem(seq.ptr(), key.ptr()));
}

// operator.index(value): a plain int from any integer (numpy integers too); TypeError otherwise.
inline py::object plain_int(py::handle value) { return steal_or_throw(PyNumber_Index(value.ptr())); }

// For waits run without the GIL: lets Ctrl-C end them.
inline void check_signals() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

inline bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The number id() gives: the object's address. Scene objects use it as their identity.
inline py::object identity(py::handle o) { return steal_or_throw(PyLong_FromVoidPtr(o.ptr())); }

// ---------------------------------------------------------------------------------------------
// Calls. `call` looks the method up on the object (so overrides apply) and passes positional
// arguments; `call_kw` also takes keyword arguments as {name, value} pairs.

namespace detail {
inline py::object vcall_method(py::handle name, py::handle self, std::initializer_list<py::handle> pos,
                               std::initializer_list<std::pair<py::handle, py::handle>> kw = {}) {
    std::size_t n = 1 + pos.size() + kw.size();
    PyObject* small[10];
    std::unique_ptr<PyObject*[]> big;
    PyObject** buf = small;
    if (n + 1 > 10) {
        big.reset(new PyObject*[n + 1]);
        buf = big.get();
    }
    buf[0] = nullptr;  // scratch slot for PY_VECTORCALL_ARGUMENTS_OFFSET
    std::size_t i = 1;
    buf[i++] = self.ptr();
    for (auto h : pos) buf[i++] = h.ptr();
    py::object kwnames;
    if (kw.size()) {
        kwnames = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
        if (!kwnames) throw py::error_already_set();
        Py_ssize_t k = 0;
        for (auto& [key, value] : kw) {
            PyTuple_SET_ITEM(kwnames.ptr(), k++, py::handle(key).inc_ref().ptr());
            buf[i++] = value.ptr();
        }
    }
    return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), buf + 1,
                                                    (1 + pos.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}
}  // namespace detail

template <Lit S, class... A>
inline py::object call(py::handle self, const A&... args) {
    return detail::vcall_method(interned<S>(), self, {py::handle(args)...});
}
template <Lit S>
inline py::object call_kw(py::handle self, std::initializer_list<py::handle> pos,
                          std::initializer_list<std::pair<py::handle, py::handle>> kw) {
    return detail::vcall_method(interned<S>(), self, pos, kw);
}

// Calls any callable with positional arguments.
template <class... A>
inline py::object invoke(py::handle fn, const A&... args) {
    PyObject* buf[sizeof...(A) + 1] = {nullptr, py::handle(args).ptr()...};
    return steal_or_throw(
        PyObject_Vectorcall(fn.ptr(), buf + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// super(cls, self).<name>(*args): the next definition of `name` after `cls` in the MRO of
// type(self). Kinds use it to reach the base's operation (a kind's update calling Wobj.update).
template <Lit S, class... A>
inline py::object call_super(py::handle cls, py::handle self, const A&... args) {
    PyTypeObject* tp = Py_TYPE(self.ptr());
    PyObject* mro = tp->tp_mro;
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0, i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
    if (i == n) {
        raise(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
    }
    for (++i; i < n; ++i) {
        PyObject* d = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject* attr = d ? PyDict_GetItemWithError(d, interned<S>().ptr()) : nullptr;
        if (!attr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        PyTypeObject* at = Py_TYPE(attr);
        if (PyType_HasFeature(at, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            PyObject* buf[sizeof...(A) + 2] = {nullptr, self.ptr(), py::handle(args).ptr()...};
            return steal_or_throw(
                PyObject_Vectorcall(attr, buf + 1, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
        py::object bound = py::reinterpret_borrow<py::object>(attr);
        if (at->tp_descr_get)
            bound = steal_or_throw(at->tp_descr_get(attr, self.ptr(), reinterpret_cast<PyObject*>(tp)));
        return invoke(bound, args...);
    }
    PyErr_Format(PyExc_AttributeError, "'super' object has no attribute '%U'", interned<S>().ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Module-level names looked up when a body runs (so a script or a test can replace them):
// the module's own attributes first, then builtins, as Python's global lookup does.

class Globals {
  public:
    void bind(py::module_ m) {
        dict_ = m.attr("__dict__").ptr();
        Py_INCREF(dict_);  // modules live for the process
        module_name_ = py::str(m.attr("__name__"));
    }
    py::object lookup(py::handle name) const {
        PyObject* v = PyDict_GetItemWithError(dict_, name.ptr());
        if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
        if (!v) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(v);
    }
    template <Lit S>
    py::object get() const {
        return lookup(interned<S>());
    }
    py::handle dict() const { return dict_; }
    const std::string& module_name() const { return module_name_; }

  private:
    PyObject* dict_ = nullptr;
    std::string module_name_;
};

// `import a.b.c as name` into module m.
inline py::object import_as(py::module_ m, const char* dotted, const char* name) {
    py::object mod = py::module_::import(dotted);
    m.attr(name) = mod;
    return mod;
}

// `from dotted import name` as a value: ImportError when the name is missing there.
inline py::object name_from(const char* dotted, const char* name) {
    py::object mod = py::module_::import(dotted);
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_ImportError, "cannot import name '" + std::string(name) + "' from '" + dotted + "'");
    }
    return py::reinterpret_steal<py::object>(v);
}

// `from dotted import name` into module m.
inline py::object import_from(py::module_ m, const char* dotted, const char* name) {
    py::object obj = name_from(dotted, name);
    m.attr(name) = obj;
    return obj;
}

// print(*args) with the print found at call time (module attribute or builtin).
template <class... A>
inline void print(const Globals& g, const A&... args) {
    invoke(g.get<"print">(), args...);
}

// os.path.abspath(path), with `os` looked up in the module's globals at call time.
inline py::object abspath(const Globals& g, py::handle path) {
    return invoke(get<"abspath">(get<"path">(g.get<"os">())), path);
}

// ---------------------------------------------------------------------------------------------
// Arguments.

struct Param {
    py::object name;  // interned str
    py::object dflt;  // null when required
};
inline Param arg(const char* name) {
    return {py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name)), py::object()};
}
template <class T>
inline Param arg(const char* name, T&& dflt) {
    py::object d;
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        d = py::reinterpret_borrow<py::object>(dflt);
    else
        d = py::cast(std::forward<T>(dflt));
    return {py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name)), d};
}

// The values of one call, in parameter order; every slot is filled (given or default).
class Args {
  public:
    Args(PyObject* const* v, std::size_t n) : v_(v), n_(n) {}
    py::handle operator[](std::size_t i) const { return v_[i]; }
    std::size_t size() const { return n_; }
    Args tail() const { return Args(v_ + 1, n_ - 1); }

  private:
    PyObject* const* v_;
    std::size_t n_;
};

using FunctionBody = std::function<py::object(const Args&)>;
using MethodBody = std::function<py::object(py::handle self, const Args&)>;

}  // namespace welkor::core
