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

}  // namespace welkor::core::ml
