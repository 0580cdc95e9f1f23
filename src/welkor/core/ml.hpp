// The optional ML frameworks, imported when a function first needs them: importing a welkor
// module never loads torch or TensorFlow.
#pragma once

#include "welkor/core/object.hpp"

namespace welkor::core::ml {

// `import tensorflow`, with Keras 2 behaviour: TF_USE_LEGACY_KERAS=1 (unless the caller set it)
// before TensorFlow first loads, so tf.keras is tf-keras.
inline py::object tensorflow() {
    py::object modules = get<"modules">(py::module_::import("sys"));
    if (!PySequence_Contains(modules.ptr(), py::str("tensorflow").ptr())) {
        py::object environ = get<"environ">(py::module_::import("os"));
        call<"setdefault">(environ, py::str("TF_USE_LEGACY_KERAS"), py::str("1"));
    }
    return py::module_::import("tensorflow");
}

// tf.keras (tf-keras under the Keras 2 setting above).
inline py::object keras() { return get<"keras">(tensorflow()); }

inline py::object torch() { return py::module_::import("torch"); }

// Whether `fn` takes the keyword argument `name`, by its signature (a callable whose signature
// cannot be read does not).
inline bool takes_keyword(py::handle fn, const char* name) {
    py::object signature;
    try {
        signature = py::module_::import("inspect").attr("signature")(fn);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return false;
    }
    int r = PySequence_Contains(get<"parameters">(signature).ptr(), py::str(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The package's own `model.predict(x)`: with verbose=0 where predict takes `verbose` (a Keras
// model, whose progress bar would otherwise print at every call); predict(x) alone otherwise.
inline py::object predict_quietly(py::handle model, py::handle x) {
    py::object predict = get<"predict">(model);
    if (takes_keyword(predict, "verbose")) return predict(x, py::arg("verbose") = 0);
    return predict(x);
}

}  // namespace welkor::core::ml
