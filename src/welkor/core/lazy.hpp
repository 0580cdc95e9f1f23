// Module names bound on first use. A module that works with heavy libraries (torch, TensorFlow,
// lime, scikit-image, pyplot) lists them as lazy names: importing the module loads none of them;
// the first look-up of a name, by a function of the module (`g.get<"torch">()`) or by a script
// (`module.torch`, through the module's __getattr__), imports it and keeps it in the module's
// dict. From then on it is an ordinary module attribute, so a script or a test can replace it.
#pragma once

#include <string>
#include <vector>

#include "welkor/core/ml.hpp"
#include "welkor/core/object.hpp"

namespace welkor::core {

// `name` = the module `module`, or the object at the dotted attribute path `attrs` inside it.
struct LazyImport {
    const char* name;
    const char* module;
    const char* attrs = nullptr;
};

class LazyGlobals : public Globals {
  public:
    // Binds the module's globals and gives the module a __getattr__ and __dir__ that know the
    // lazy names.
    void bind(py::module_ m, std::vector<LazyImport> imports) {
        Globals::bind(m);
        imports_ = std::move(imports);
        def_function(
            m, "__getattr__", {arg("name")},
            [this](const Args& a) -> py::object {
                if (const LazyImport* li = find(a[0])) return load(*li);
                PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%S'", module_name().c_str(),
                             a[0].ptr());
                throw py::error_already_set();
            },
            "Imports the module's heavy libraries on first use.");
        def_function(
            m, "__dir__", {},
            [this](const Args&) -> py::object {
                py::list names(py::reinterpret_borrow<py::dict>(dict()).attr("keys")());
                for (const LazyImport& li : imports_)
                    if (!dict().contains(li.name)) names.append(py::str(li.name));
                names.attr("sort")();
                return names;
            },
            "The module's names, the ones not imported yet included.");
    }

    // The module attribute `S`: imported now if it is a lazy name not yet bound; else builtins,
    // else NameError, as Globals::get.
    template <Lit S>
    py::object get() const {
        PyObject* v = PyDict_GetItemWithError(dict().ptr(), id<S>().ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (const LazyImport* li = find(id<S>())) return load(*li);
        return Globals::get<S>();
    }

  private:
    const LazyImport* find(py::handle name) const {
        if (!PyUnicode_Check(name.ptr())) return nullptr;
        for (const LazyImport& li : imports_)
            if (PyUnicode_CompareWithASCIIString(name.ptr(), li.name) == 0) return &li;
        return nullptr;
    }

    py::object load(const LazyImport& li) const {
        // TensorFlow goes through ml::tensorflow(), which sets up Keras 2 before it first loads.
        std::string module = li.module;
        if (module == "tensorflow" || module.rfind("tensorflow.", 0) == 0) ml::tensorflow();
        py::object value = py::module_::import(li.module);
        if (li.attrs) {
            std::string path = li.attrs;
            for (std::size_t start = 0; start <= path.size();) {
                std::size_t dot = std::min(path.find('.', start), path.size());
                value = value.attr(py::str(path.substr(start, dot - start)));
                start = dot + 1;
            }
        }
        if (PyDict_SetItemString(dict().ptr(), li.name, value.ptr()) != 0) throw py::error_already_set();
        return value;
    }

    std::vector<LazyImport> imports_;
};

}  // namespace welkor::core
