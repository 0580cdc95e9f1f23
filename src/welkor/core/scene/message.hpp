// Writing protobuf message fields from C++ bodies. Every write goes through the message's own
// Python API, so the runtime accepts and refuses values (TypeError on a bad assignment) exactly
// as it does for a script.
#pragma once

#include "welkor/core/binding/object.hpp"

namespace welkor::core::pb {

// msg.F
template <Lit F>
inline py::object field(py::handle msg) {
    return get<F>(msg);
}

// msg.F = value (a plain scalar field)
template <Lit F>
inline void assign(py::handle msg, py::handle value) {
    set<F>(msg, value);
}

// msg.F.value = value (a wrapper field: FloatValue, StringValue, BoolValue, ...)
template <Lit F>
inline void assign_value(py::handle msg, py::handle value) {
    set<"value">(get<F>(msg), value);
}

// msg.ClearField("F"), without growing the message. The runtime allocates a fresh container in
// the message's arena for every ClearField of a map, and of a repeated field that holds items,
// and never gives the old one back: a long-lived envelope cleared after each send would grow
// for good. A container is therefore emptied in place (same bytes on the wire); what else
// ClearField does, making the message present in its parent, SetInParent does without an
// allocation. Scalars and sub-messages go through ClearField, which allocates nothing there.
//
// What F is (a scalar, sub-message or oneof; a repeated field; a map) is found once per message
// type (the last one seen), so clearing a scalar or a sub-message costs one ClearField, as it did
// before, and a container one attribute read and its length. For a top-level message (`Root`),
// which has no parent to be present in, an empty container needs nothing at all.
template <Lit F, bool Root = false>
inline void clear(py::handle msg) {
    enum Kind { Unknown, Plain, Repeated, Map };
    static PyTypeObject* known_type = nullptr;  // the message type `kind` was found for
    static Kind kind = Unknown;
    PyTypeObject* type = Py_TYPE(msg.ptr());
    if (type != known_type) kind = Unknown;
    if (kind == Plain) {
        call<"ClearField">(msg, interned<F>());
        return;
    }
    PyObject* raw = PyObject_GetAttr(msg.ptr(), interned<F>().ptr());
    if (!raw) {  // a oneof's name is no attribute: ClearField clears whichever field it holds
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        call<"ClearField">(msg, interned<F>());
        known_type = type, kind = Plain;
        return;
    }
    py::object value = py::reinterpret_steal<py::object>(raw);
    PyObject* v = value.ptr();
    if (kind == Unknown) {
        bool scalar = PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v);
        if (scalar || PyObject_HasAttr(v, interned<"ListFields">().ptr()))
            kind = Plain;
        else
            kind = PyObject_HasAttr(v, interned<"keys">().ptr()) ? Map : Repeated;
        known_type = type;
        if (kind == Plain) {
            // A sub-message still referenced here would be detached by ClearField into a fresh
            // message of its own, allocated in the arena: let go of it first.
            value.release().dec_ref();
            call<"ClearField">(msg, interned<F>());
            return;
        }
    }
    Py_ssize_t n = PyObject_Length(v);
    if (n < 0) throw py::error_already_set();
    if (n == 0) {
        if constexpr (!Root) call<"SetInParent">(msg);
    } else if (kind == Map) {
        call<"clear">(value);
    } else {
        py::object all = steal_or_throw(PySlice_New(nullptr, nullptr, nullptr));
        if (PyObject_DelItem(v, all.ptr()) != 0) throw py::error_already_set();
    }
}

// msg.HasField("F")
template <Lit F>
inline bool has(py::handle msg) {
    return truth(call<"HasField">(msg, interned<F>()));
}

// msg.F.append(value) (a repeated field)
template <Lit F>
inline void append(py::handle msg, py::handle value) {
    call<"append">(get<F>(msg), value);
}

using welkor::core::item;  // seq[i] (object.hpp); kept here for code that calls pb::item

// vec.x = seq[0]; vec.y = seq[1]; vec.z = seq[2], each item read right before its write, so a
// short sequence leaves the components before the missing item written (IndexError).
inline void xyz(py::handle vec, py::handle seq) {
    set<"x">(vec, item(seq, 0));
    set<"y">(vec, item(seq, 1));
    set<"z">(vec, item(seq, 2));
}

}  // namespace welkor::core::pb
