// Building Python classes whose methods have C++ bodies.
//
// A class is an ordinary heap type made with type(name, bases, namespace); its methods are
// objects of a small function type defined here. That type
//   - binds like a Python function (descriptor, Py_TPFLAGS_METHOD_DESCRIPTOR), so calls such as
//     obj.update() and PyObject_VectorcallMethod skip the bound-method allocation;
//   - is called through vectorcall with a parameter list parsed here (names, defaults, the
//     interpreter's own TypeError texts for missing, surplus and unknown arguments);
//   - carries __name__, __qualname__, __doc__, __module__ and __text_signature__ in a __dict__,
//     so inspect.signature, functools.wraps and mock autospec work on it.
// `chained` (the setter wrapper) is a second small type here; welkor.render.wobj exports it.
//
// Everything a body reaches "through the object" goes through call<"name">(self, ...), which
// looks the method up on the object every time: overrides in Python subclasses apply.
#pragma once

#include <pybind11/pybind11.h>
#include <structmember.h>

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
// The former name of interned<>(), kept for code written against it.
template <Lit S>
inline py::handle id() {
    return interned<S>();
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

// ---------------------------------------------------------------------------------------------
// The function type.

namespace detail {

inline PyObject* translate_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

struct FunctionImpl {
    std::string qualname;
    std::vector<Param> params;
    FunctionBody body;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    FunctionImpl* impl;
};

inline std::string quoted_list(const std::vector<std::string>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += names.size() > 2 ? ", " : " ";
        if (i && i + 1 == names.size()) s += "and ";
        s += "'" + names[i] + "'";
    }
    return s;
}

inline PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<FunctionObject*>(callable);
    const FunctionImpl& im = *self->impl;
    const std::size_t np = im.params.size();
    const std::size_t n = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    const char* qn = im.qualname.c_str();
    if (n > np) {
        std::size_t req = 0;
        for (auto& p : im.params) req += !p.dflt;
        if (req == np)
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given", qn, np,
                         np == 1 ? "" : "s", n, n == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu %s given", qn, req,
                         np, n, n == 1 ? "was" : "were");
        return nullptr;
    }
    PyObject* small[16];
    std::unique_ptr<PyObject*[]> big;
    PyObject** vals = small;
    if (np > 16) {
        big.reset(new PyObject*[np]);
        vals = big.get();
    }
    for (std::size_t i = 0; i < np; ++i) vals[i] = i < n ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t j = 0;
            for (; j < np; ++j)
                if (im.params[j].name.ptr() == key) break;
            if (j == np)
                for (j = 0; j < np; ++j) {
                    int eq = PyObject_RichCompareBool(im.params[j].name.ptr(), key, Py_EQ);
                    if (eq < 0) return nullptr;
                    if (eq) break;
                }
            if (j == np) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qn, key);
                return nullptr;
            }
            if (vals[j]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qn, key);
                return nullptr;
            }
            vals[j] = args[n + static_cast<std::size_t>(k)];
        }
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < np; ++i) {
        if (vals[i]) continue;
        if (im.params[i].dflt)
            vals[i] = im.params[i].dflt.ptr();
        else
            missing.push_back(py::str(im.params[i].name).cast<std::string>());
    }
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", qn, missing.size(),
                     missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
        return nullptr;
    }
    try {
        py::object r = im.body(Args(vals, np));
        if (!r) Py_RETURN_NONE;
        return r.release().ptr();
    } catch (...) {
        return translate_current_exception();
    }
}

// Binds like a Python function: through an instance it gives a bound method.
inline PyObject* bind_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline int function_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(f->dict);
    if (f->impl)
        for (auto& p : f->impl->params) Py_VISIT(p.dflt.ptr());
    return 0;
}
inline int function_clear(PyObject* o) {
    Py_CLEAR(reinterpret_cast<FunctionObject*>(o)->dict);
    return 0;
}
inline void function_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    function_clear(o);
    delete reinterpret_cast<FunctionObject*>(o)->impl;
    PyObject_GC_Del(o);
    Py_DECREF(tp);
}
inline PyObject* function_repr(PyObject* o) {
    auto* f = reinterpret_cast<FunctionObject*>(o);
    return PyUnicode_FromFormat("<function %s at %p>", f->impl->qualname.c_str(), o);
}
// Pickled (and copied) by reference, as a Python function is: pickle finds it again through
// __module__ and the qualified name returned here.
inline PyObject* function_reduce(PyObject* o, PyObject*) { return PyObject_GetAttrString(o, "__qualname__"); }

// A callable, binding type whose instances keep a __dict__; `members` (static) gives the offsets
// of that dict and of the vectorcall pointer.
inline PyTypeObject* make_type(const char* name, std::size_t basicsize, PyMemberDef* members,
                               std::vector<PyType_Slot> slots) {
    static PyGetSetDef getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    slots.push_back({Py_tp_members, members});
    slots.push_back({Py_tp_getset, getset});
    slots.push_back({Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)});
    slots.push_back({Py_tp_descr_get, reinterpret_cast<void*>(bind_descr_get)});
    slots.push_back({0, nullptr});
    PyType_Spec spec{name, static_cast<int>(basicsize), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                         Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     slots.data()};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
}

inline PyTypeObject* function_type() {
    static PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyMethodDef methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyTypeObject* t = make_type("welkor.core.function", sizeof(FunctionObject), members,
                                       {{Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
                                        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
                                        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                        {Py_tp_methods, methods}});
    return t;
}

// "(self, x=0, y=0, z=0)": read by inspect.signature through __text_signature__.
inline std::string text_signature(const std::vector<Param>& params) {
    std::string s = "(";
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i) s += ", ";
        s += py::str(params[i].name).cast<std::string>();
        if (params[i].dflt) {
            s += '=';
            s += py::repr(params[i].dflt).cast<std::string>();
        }
    }
    return s + ")";
}

}  // namespace detail

// A callable with a C++ body: `params` names every parameter (for a method, "self" first).
inline py::object make_function(const std::string& module, const std::string& qualname, std::vector<Param> params,
                                FunctionBody body, const char* doc = nullptr) {
    auto impl = std::make_unique<detail::FunctionImpl>();
    impl->qualname = qualname;
    impl->params = std::move(params);
    impl->body = std::move(body);
    py::dict d;
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    d["__name__"] = py::str(name);
    d["__qualname__"] = py::str(qualname);
    d["__module__"] = py::str(module);
    d["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    d["__text_signature__"] = py::str(detail::text_signature(impl->params));
    auto* f = PyObject_GC_New(detail::FunctionObject, detail::function_type());
    if (!f) throw py::error_already_set();
    f->vectorcall = detail::function_vectorcall;
    f->dict = d.release().ptr();
    f->impl = impl.release();
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// ---------------------------------------------------------------------------------------------
// chained: the setter wrapper. A call runs the method; a result other than None passes through
// unchanged; None makes the wrapper run the object's _do_auto_update() (looked up on the object)
// and return the object. A wrapped `update` never runs that step (it would send twice, or
// recurse): it returns its result, or the object when the body gave None.

namespace detail {

struct ChainedObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* method;
    bool is_update;
};

inline PyObject* chained_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* c = reinterpret_cast<ChainedObject*>(callable);
    if (PyVectorcall_NARGS(nargsf) < 1) {
        PyObject* name = PyObject_GetAttrString(callable, "__qualname__");
        if (!name) return nullptr;
        PyErr_Format(PyExc_TypeError, "%U() missing 1 required positional argument: 'self'", name);
        Py_DECREF(name);
        return nullptr;
    }
    PyObject* result = PyObject_Vectorcall(c->method, args, nargsf, kwnames);
    if (!result) return nullptr;
    if (result != Py_None) return result;
    Py_DECREF(result);
    PyObject* self = args[0];
    if (!c->is_update) {
        PyObject* buf[2] = {nullptr, self};
        PyObject* r = PyObject_VectorcallMethod(interned<"_do_auto_update">().ptr(), buf + 1,
                                                1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!r) return nullptr;
        Py_DECREF(r);
    }
    return Py_NewRef(self);
}

inline int chained_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<ChainedObject*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(c->dict);
    Py_VISIT(c->method);
    return 0;
}
inline int chained_clear(PyObject* o) {
    auto* c = reinterpret_cast<ChainedObject*>(o);
    Py_CLEAR(c->dict);
    Py_CLEAR(c->method);
    return 0;
}
inline void chained_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    chained_clear(o);
    PyObject_GC_Del(o);
    Py_DECREF(tp);
}
inline PyObject* chained_repr(PyObject* o) {
    auto* c = reinterpret_cast<ChainedObject*>(o);
    return PyUnicode_FromFormat("<chained %R>", c->method ? c->method : Py_None);
}

inline PyTypeObject* chained_type() {
    static PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, offsetof(ChainedObject, dict), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(ChainedObject, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyTypeObject* t = make_type("welkor.core.chained", sizeof(ChainedObject), members,
                                       {{Py_tp_dealloc, reinterpret_cast<void*>(chained_dealloc)},
                                        {Py_tp_traverse, reinterpret_cast<void*>(chained_traverse)},
                                        {Py_tp_clear, reinterpret_cast<void*>(chained_clear)},
                                        {Py_tp_repr, reinterpret_cast<void*>(chained_repr)}});
    return t;
}

}  // namespace detail

// Wraps `method`; the wrapper takes over its name, qualified name, doc, module and __dict__
// (functools.update_wrapper) and points __wrapped__ at it, so inspect.signature shows its
// signature.
inline py::object make_chained(py::handle method) {
    if (!PyCallable_Check(method.ptr())) raise(PyExc_TypeError, "chained() needs a callable");
    auto* c = PyObject_GC_New(detail::ChainedObject, detail::chained_type());
    if (!c) throw py::error_already_set();
    c->vectorcall = detail::chained_vectorcall;
    c->dict = PyDict_New();
    c->method = Py_NewRef(method.ptr());
    c->is_update = false;
    PyObject_GC_Track(c);
    py::object wrapper = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
    if (!c->dict) throw py::error_already_set();
    invoke(py::module_::import("functools").attr("update_wrapper"), wrapper, method);
    py::object name = py::getattr(method, "__name__", py::none());
    c->is_update = PyUnicode_Check(name.ptr()) && name.equal(py::str("update"));
    return wrapper;
}

// ---------------------------------------------------------------------------------------------
// Classes.

class Class {
  public:
    // type(name, bases, {"__module__": ..., "__qualname__": name, "__doc__": doc}) into module m.
    Class(py::module_ m, const char* name, py::tuple bases, const char* doc = nullptr)
        : module_(py::str(m.attr("__name__"))), name_(name) {
        py::dict ns;
        ns["__module__"] = py::str(module_);
        ns["__qualname__"] = py::str(name_);
        if (doc) ns["__doc__"] = py::str(doc);
        cls_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(py::str(name_), bases, ns);
        cls_.inc_ref();  // classes live for the process: handle() stays valid
        m.attr(name) = cls_;
    }

    // A method; `params` leaves out self. `decorator` (say, chained) is applied to the function.
    Class& def(const char* name, std::vector<Param> params, MethodBody body, const char* doc = nullptr,
               py::handle decorator = py::handle()) {
        py::object fn = method(name, std::move(params), std::move(body), doc);
        if (decorator) fn = invoke(decorator, fn);
        cls_.attr(name) = fn;
        return *this;
    }

    // A class-level operation: the body receives the class as `self`.
    Class& def_classmethod(const char* name, std::vector<Param> params, MethodBody body, const char* doc = nullptr) {
        py::object fn = method(name, std::move(params), std::move(body), doc, "cls");
        cls_.attr(name) = steal_or_throw(PyClassMethod_New(fn.ptr()));
        return *this;
    }

    py::object method(const char* name, std::vector<Param> params, MethodBody body, const char* doc = nullptr,
                      const char* self_name = "self") const {
        params.insert(params.begin(), arg(self_name));
        return make_function(
            module_, name_ + "." + name, std::move(params),
            [b = std::move(body)](const Args& a) { return b(a[0], a.tail()); }, doc);
    }

    const py::object& type() const { return cls_; }
    // The class as a handle that stays valid for the life of the process, for bodies that need
    // it (super(Kind, self)): a module-level `py::handle kind_class = c.handle();`.
    py::handle handle() const { return cls_.ptr(); }

  private:
    std::string module_, name_;
    py::object cls_;
};

// A module-level function.
inline py::object def_function(py::module_ m, const char* name, std::vector<Param> params, FunctionBody body,
                               const char* doc = nullptr) {
    py::object fn = make_function(py::str(m.attr("__name__")), name, std::move(params), std::move(body), doc);
    m.attr(name) = fn;
    return fn;
}

// ---------------------------------------------------------------------------------------------
// Argument checks.

// The argument must be exactly of type `t` (no subclass) or None.
inline void require_exact(py::handle value, PyTypeObject* t, const char* argname) {
    if (value.is_none() || Py_TYPE(value.ptr()) == t) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 t->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace welkor::core
