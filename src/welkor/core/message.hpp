// Writing protobuf message fields from C++ bodies. Every write goes through the message's own
// Python API, so the runtime accepts and refuses values (TypeError on a bad assignment) exactly
// as it does for a script.
#pragma once

#include "welkor/core/object.hpp"

namespace welkor::core::pb {

// msg.F
template <Lit F>
inline py::object field(py::handle msg) { return get<F>(msg); }

// msg.F = value (a plain scalar field)
template <Lit F>
inline void assign(py::handle msg, py::handle value) { set<F>(msg, value); }

// msg.F.value = value (a wrapper field: FloatValue, StringValue, BoolValue, ...)
template <Lit F>
inline void assign_value(py::handle msg, py::handle value) { set<"value">(get<F>(msg), value); }

// msg.ClearField("F")
template <Lit F>
inline void clear(py::handle msg) { call<"ClearField">(msg, id<F>()); }

// msg.HasField("F")
template <Lit F>
inline bool has(py::handle msg) { return truth(call<"HasField">(msg, id<F>())); }

// msg.F.append(value) (a repeated field)
template <Lit F>
inline void append(py::handle msg, py::handle value) { call<"append">(get<F>(msg), value); }

// seq[i] for a small index, for any indexable value (tuple, list, numpy array).
inline py::object item(py::handle seq, long i) {
    py::object key = steal_or_throw(PyLong_FromLong(i));
    return steal_or_throw(PyObject_GetItem(seq.ptr(), key.ptr()));
}

// vec.x = seq[0]; vec.y = seq[1]; vec.z = seq[2], each item read right before its write, so a
// short sequence leaves the components before the missing item written (IndexError).
inline void xyz(py::handle vec, py::handle seq) {
    set<"x">(vec, item(seq, 0));
    set<"y">(vec, item(seq, 1));
    set<"z">(vec, item(seq, 2));
}

}  // namespace welkor::core::pb
