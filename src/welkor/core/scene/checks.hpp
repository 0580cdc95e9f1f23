// Argument checks shared by the context and the kinds it makes: a TypeError that names the type
// given, and the test for a real number.
#pragma once

#include "welkor/core/binding/object.hpp"

#include <string>

namespace welkor::core {

// TypeError "<what>, not <type of given>", e.g. "name must be a string, not int".
[[noreturn]] inline void raise_type(const std::string& what, py::handle given) {
    std::string msg = what + ", not " + Py_TYPE(given.ptr())->tp_name;
    raise(PyExc_TypeError, msg.c_str());
}

// A real number: an instance of numbers.Real (int, float, numpy's integer and float scalars),
// with `numbers` looked up in the module's globals; bool is not one, as a flag given where a
// number is meant is a mistake.
inline bool is_real(const Globals& g, py::handle value) {
    if (PyBool_Check(value.ptr())) return false;
    int r = PyObject_IsInstance(value.ptr(), get<"Real">(g.get<"numbers">()).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace welkor::core
