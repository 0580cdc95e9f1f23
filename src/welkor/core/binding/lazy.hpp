// Module names bound on first use. A module that lists a heavy library among its names (`onnx`,
// `plt`, `TSNE`) must still import fast and without that library: the name is declared here and
// imported when a function first asks for it, or when a script reads the attribute (a module
// __getattr__). Once imported it is an ordinary module attribute, so a script or a test can
// replace it like any other name.
#pragma once

#include <cstring>
#include <vector>

#include "welkor/core/binding/object.hpp"

namespace welkor::core {

struct LazyName {
    const char* name;    // the module attribute
    const char* module;  // what to import
    const char* attr;    // the attribute of that module, or nullptr for the module itself
};

namespace detail {
inline py::object lazy_resolve(const Globals& g, const std::vector<LazyName>& names, py::handle name) {
    std::string wanted = py::str(name);
    for (const LazyName& n : names) {
        if (wanted != n.name) continue;
        py::object value = py::module_::import(n.module);
        if (n.attr) value = value.attr(n.attr);
        if (PyDict_SetItem(g.dict().ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
        return value;
    }
    PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", g.module_name().c_str(), name.ptr());
    throw py::error_already_set();
}
}  // namespace detail

// Declares the lazy names of module m (g bound to m); call once, at module init.
inline void def_lazy(py::module_ m, const Globals& g, std::vector<LazyName> names) {
    def_function(m, "__getattr__", {arg("name")},
                 [&g, names = std::move(names)](const Args& a) { return detail::lazy_resolve(g, names, a[0]); });
}

// The module's name S: its current value, else the lazy import declared for it.
template <Lit S>
inline py::object lazy(const Globals& g) {
    PyObject* v = PyDict_GetItemWithError(g.dict().ptr(), interned<S>().ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return invoke(g.get<"__getattr__">(), interned<S>());
}

}  // namespace welkor::core
