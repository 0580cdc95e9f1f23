// Building Python classes whose methods have C++ bodies.
//
// A class is an ordinary heap type made with type(name, bases, namespace); its methods are
// objects of a small function type (function.hpp). That type
//   - binds like a Python function (descriptor, Py_TPFLAGS_METHOD_DESCRIPTOR), so calls such as
//     obj.update() and PyObject_VectorcallMethod skip the bound-method allocation;
//   - is called through vectorcall with a parameter list parsed here (names, defaults, the
//     interpreter's own TypeError texts for missing, surplus and unknown arguments);
//   - carries __name__, __qualname__, __doc__, __module__ and __text_signature__ in a __dict__,
//     so inspect.signature, functools.wraps and mock autospec work on it.
// `chained` (the setter wrapper) is a second small type there; welkor.render.wobj exports it.
// The basics every body uses (interned names, calls, Globals, Args) are in names.hpp.
//
// Everything a body reaches "through the object" goes through call<"name">(self, ...), which
// looks the method up on the object every time: overrides in Python subclasses apply.
#pragma once

#include "welkor/core/binding/function.hpp"
#include "welkor/core/binding/names.hpp"

namespace welkor::core {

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

// `with obj:` for a class: __enter__ gives the object, __exit__ calls obj.<End>() through the
// object and lets any error pass.
template <Lit End>
inline void def_with_block(Class& c) {
    c.def("__enter__", {}, [](py::handle self, const Args&) { return self_of(self); });
    c.def("__exit__", {arg("exc_type"), arg("exc"), arg("tb")}, [](py::handle self, const Args&) -> py::object {
        call<End>(self);
        return py::object();
    });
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
