// After a send: when an object gets a fresh envelope.
#pragma once

#include "welkor/core/binding/object.hpp"
#include "welkor/core/wire/protowire.hpp"
#include "welkor/core/binding/scope.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace welkor::render::wobj {
using namespace welkor::core;  // the core's helpers, unqualified as in the core

namespace detail {

inline constexpr long kSends = 16;  // sends through one envelope of a kind without bulk before it is renewed

// Whether messages of this type can hold bulk: a bytes field or a repeated field of plain values
// (numbers, texts), at any depth (nesting deeper than a few levels counts as bulk).
inline bool bulky(py::handle descriptor, int depth = 0) {
    if (depth > 6) return true;
    for (py::handle field : get<"fields">(descriptor)) {
        long type = py::int_(get<"type">(field));
        if (type == 12) return true;  // TYPE_BYTES
        const bool message = type == 11 || type == 10;  // TYPE_MESSAGE, TYPE_GROUP
        if (!message && truth(get<"is_repeated">(field))) return true;
        if (message && bulky(get<"message_type">(field), depth + 1)) return true;
    }
    return false;
}

// Whether objects of self's type send a member that can hold bulk; found at the first send of
// each type, from the member the envelope holds then (none: nothing bulky).
inline bool sends_bulk(py::handle self, py::handle envelope) {
    static std::unordered_map<PyTypeObject*, bool> known;
    auto [it, first] = known.try_emplace(Py_TYPE(self.ptr()), true);  // bulky until found otherwise
    if (first) {
        py::object which = call<"WhichOneof">(envelope, interned<"data">());
        py::object fields = get<"fields_by_name">(get<"DESCRIPTOR">(envelope));
        it->second = !which.is_none() &&
                     bulky(get<"message_type">(steal_or_throw(PyObject_GetItem(fields.ptr(), which.ptr()))));
    }
    return it->second;
}

}  // namespace detail

// Gives the object a fresh envelope holding what its envelope holds now. The runtime keeps
// everything ever written into a message (arrays, a new map entry or wrapper per send) until
// the message dies, however it is cleared; a fresh copy holds only what is current, and the old
// envelope takes that memory with it. Only when nothing but the object holds its envelope: an
// envelope that a clone shares, or that a script or a socket keeps, stays as it is (and so does
// the identity of `proto` for whoever looks at it).
//
// A kind whose member can hold bulk is renewed after every send. Any other grows by what its
// sends carry, mostly short texts and a few numbers, and renewing costs about as much as the
// rest of such a send: it is renewed after every 16th send, so it holds at most the leftovers of
// 16 sends.
inline void renew_envelope(py::handle self) {
    using namespace detail;
    py::object old = get<"proto">(self);
    if (Py_REFCNT(old.ptr()) > 2) return;  // the object's __dict__ and `old` are all
    if (!sends_bulk(self, old)) {
        const long sends = get_or<"_unrenewed">(self, py::int_(0)).cast<long>() + 1;  // none before the first
        set<"_unrenewed">(self, py::int_(sends < kSends ? sends : 0));
        if (sends < kSends) return;
    }
    py::object fresh = invoke(get<"__class__">(old));
    call<"CopyFrom">(fresh, old);
    set<"proto">(self, fresh);
}

namespace detail {

// The envelope fields a send keeps, by envelope class: all but the content choice `data` and
// what every send resets (opcode, file paths, transformations, panel routing). An envelope that
// keeps a field of another kind than a plain integer, a text or a message (a repeated field, one
// in another choice) is not built fresh.
struct Lasting {
    enum Kind { Integer, Text, Message };
    struct Field {
        py::object name;  // interned
        std::uint32_t number;
        Kind kind;
    };
    std::vector<Field> fields;
    py::object fields_by_name, from_string;  // the class's FromString
    std::unordered_map<PyObject*, std::uint32_t> members;  // member name -> field number
    bool buildable = true;
};

inline Lasting read_lasting(py::handle envelope_class) {
    static const std::string_view reset[] = {"opcode", "filepath", "transformation", "panel_id"};
    Lasting l;
    py::object descriptor = get<"DESCRIPTOR">(envelope_class);
    l.from_string = get<"FromString">(envelope_class);
    l.fields_by_name = get<"fields_by_name">(descriptor);
    for (py::handle field : get<"fields">(descriptor)) {
        const std::string name = py::str(get<"name">(field));
        py::object oneof = get<"containing_oneof">(field);
        if (!oneof.is_none() && py::str(get<"name">(oneof)).cast<std::string>() == "data") continue;
        if (std::find(std::begin(reset), std::end(reset), name) != std::end(reset)) continue;
        // FieldDescriptor types: 3 int64, 4 uint64, 5 int32, 8 bool, 9 string, 11 message, 13 uint32, 14 enum
        const long type = py::int_(get<"type">(field));
        const bool integer = type == 3 || type == 4 || type == 5 || type == 8 || type == 13 || type == 14;
        if (!oneof.is_none() || truth(get<"is_repeated">(field)) || !(integer || type == 9 || type == 11))
            l.buildable = false;
        l.fields.push_back({steal_or_throw(PyUnicode_InternFromString(name.c_str())),
                            py::int_(get<"number">(field)).cast<std::uint32_t>(),
                            integer ? Lasting::Integer : type == 9 ? Lasting::Text : Lasting::Message});
    }
    return l;
}

inline Lasting& lasting_fields(py::handle envelope_class) {
    static auto& known = *new std::unordered_map<PyTypeObject*, Lasting>();  // kept past the interpreter
    auto* type = reinterpret_cast<PyTypeObject*>(envelope_class.ptr());
    auto it = known.find(type);
    if (it == known.end()) it = known.emplace(type, read_lasting(envelope_class)).first;
    return it->second;
}

}  // namespace detail

// What clearing `sent` after a send leaves, as a new envelope of its class, when the kind's
// `_clear_data` clears the whole member `member`: the fields a send keeps, `member` selected and
// empty, nothing else. They are read from `sent` and written as one serialized message, which
// costs a third of writing them one by one. Null for an envelope class that is not built so.
inline py::object cleared_envelope(py::handle sent, py::handle member) {
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(sent.ptr()));
    detail::Lasting& l = detail::lasting_fields(cls);
    if (!l.buildable) return {};
    std::string bytes;
    for (const auto& f : l.fields) {
        if (f.kind == detail::Lasting::Message && !truth(call<"HasField">(sent, f.name))) continue;
        py::object value = steal_or_throw(PyObject_GetAttr(sent.ptr(), f.name.ptr()));
        if (f.kind == detail::Lasting::Integer) {
            const std::uint64_t v = PyLong_AsUnsignedLongLongMask(value.ptr());  // negatives as 64-bit, as encoded
            if (v == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
            if (v) {  // zero is the default, which a proto3 field does not carry
                wire::put_varint(bytes, wire::tag(f.number, wire::kVarint));
                wire::put_varint(bytes, v);
            }
            continue;
        }
        if (f.kind == detail::Lasting::Message) value = call<"SerializeToString">(value);
        char* data = nullptr;
        Py_ssize_t n = 0;
        if (f.kind == detail::Lasting::Text) {
            data = const_cast<char*>(PyUnicode_AsUTF8AndSize(value.ptr(), &n));
            if (!data) throw py::error_already_set();
        } else if (PyBytes_AsStringAndSize(value.ptr(), &data, &n) != 0) {
            throw py::error_already_set();
        }
        if (f.kind == detail::Lasting::Message || n > 0) {
            wire::put_head(bytes, f.number, static_cast<std::size_t>(n));
            bytes.append(data, static_cast<std::size_t>(n));
        }
    }
    auto [m, first] = l.members.try_emplace(member.ptr());
    if (first) {
        member.inc_ref();  // the key stays valid
        m->second = py::int_(get<"number">(item(l.fields_by_name, member))).cast<std::uint32_t>();
    }
    wire::put_head(bytes, m->second, 0);  // the member, present and empty
    return invoke(l.from_string, py::bytes(bytes));
}

}  // namespace welkor::render::wobj
