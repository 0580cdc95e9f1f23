// The small types behind methods with C++ bodies: the function type (binds like a Python
// function, parses its own parameter list with the interpreter's TypeError texts, carries
// __name__, __qualname__, __doc__ and __text_signature__) and `chained`, the setter wrapper.
#pragma once

#include "welkor/core/binding/names.hpp"

#include <structmember.h>

namespace welkor::core {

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

// Whether calling method `Name` through `self` would run `fn`: the class finds `fn` by that name
// and the object has no attribute of its own by it. A body that would call one of its class's
// own methods through the object can then run that method's body directly; an override in a
// subclass or on the object still takes the call. Raises nothing (false, with no error set).
template <Lit Name>
inline bool runs(py::handle self, py::handle fn) noexcept {
    if (!fn || _PyType_Lookup(Py_TYPE(self.ptr()), interned<Name>().ptr()) != fn.ptr()) return false;
    PyObject** slot = _PyObject_GetDictPtr(self.ptr());
    if (slot && *slot && PyDict_GetItemWithError(*slot, interned<Name>().ptr())) return false;
    if (PyErr_Occurred()) {
        PyErr_Clear();  // the call through the object reports it
        return false;
    }
    return true;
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

}  // namespace welkor::core
