// welkor: the package itself.
//
// `welkor.Context` and `welkor.__version__` are looked up on first use (module __getattr__):
// the context pulls in the socket, the panel and the schema modules, and a script that only
// needs, say, the array codec should not pay for them on `import welkor`; nor should a missing
// or broken module stop the package itself from importing. The subpackages (proto, render,
// analytics, ...) are namespace packages inside this one.
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {
core::Globals g;
}  // namespace

WELKOR_MODULE(welkor, m) {
    m.doc() =
        "Show models, data and results of machine-learning scripts in the Welkor engine.\n\n"
        "welkor.Context() connects to the engine (see welkor.context).";
    g.bind(m);
    m.attr("__all__") = py::make_tuple("Context", "__version__");

    core::def_function(
        m, "__getattr__", {arg("name")},
        [](const Args& a) -> py::object {
            if (PyUnicode_Check(a[0].ptr())) {
                py::str name = py::reinterpret_borrow<py::str>(a[0]);
                if (name.equal(py::str("Context"))) return py::module_::import("welkor.context").attr("Context");
                if (name.equal(py::str("__version__")))
                    return py::module_::import("welkor.version").attr("__version__");
            }
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%S'", g.module_name().c_str(),
                         a[0].ptr());
            throw py::error_already_set();
        },
        "Loads welkor.Context and welkor.__version__ on first use.");

    core::def_function(
        m, "__dir__", {},
        [](const Args&) -> py::object {
            py::list names(py::reinterpret_borrow<py::dict>(g.dict()).attr("keys")());
            for (const char* lazy : {"Context", "__version__"})
                if (!g.dict().contains(lazy)) names.append(lazy);
            names.attr("sort")();
            return names;
        },
        "The module's names, the lazy ones included.");
}
