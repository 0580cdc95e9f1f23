// After a send: when an object gets a fresh envelope.
#pragma once

#include "welkor/core/object.hpp"
#include "welkor/core/scope.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace welkor::core {

namespace renew_detail {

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

}  // namespace renew_detail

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
    using namespace renew_detail;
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

namespace renew_detail {

// How a field of a message is copied into another message of its type, found once per field
// descriptor (kept alive here, so no address is reused).
struct FieldCopy {
    enum Kind { Scalar, Message, Repeated, Map };
    py::object name;  // interned
    Kind kind;
    bool one_shot;  // an envelope field that every send resets: opcode, file paths, transformations, routing
};

inline const FieldCopy& field_copy(py::handle fd) {
    static auto& known = *new std::unordered_map<PyObject*, FieldCopy>();  // kept past the interpreter
    if (auto it = known.find(fd.ptr()); it != known.end()) return it->second;
    static const std::string_view one_shot[] = {"opcode", "filepath", "transformation", "panel_id"};
    const std::string name = py::str(get<"name">(fd));
    const long type = py::int_(get<"type">(fd));
    FieldCopy f{steal_or_throw(PyUnicode_InternFromString(name.c_str())), FieldCopy::Scalar, false};
    if (truth(get<"is_repeated">(fd))) {
        const bool map = type == 11 && truth(get<"map_entry">(call<"GetOptions">(get<"message_type">(fd))));
        f.kind = map ? FieldCopy::Map : FieldCopy::Repeated;
    } else if (type == 11 || type == 10) {  // TYPE_MESSAGE, TYPE_GROUP
        f.kind = FieldCopy::Message;
    }
    f.one_shot = std::find(std::begin(one_shot), std::end(one_shot), name) != std::end(one_shot);
    fd.inc_ref();
    return known.emplace(fd.ptr(), std::move(f)).first->second;
}

// dst.<field> = a copy of `value`, through the message API.
inline void copy_field(py::handle dst, const FieldCopy& f, py::handle value) {
    switch (f.kind) {
    case FieldCopy::Scalar:
        if (PyObject_SetAttr(dst.ptr(), f.name.ptr(), value.ptr()) != 0) throw py::error_already_set();
        return;
    case FieldCopy::Message: {
        py::object sub = steal_or_throw(PyObject_GetAttr(dst.ptr(), f.name.ptr()));
        call<"CopyFrom">(sub, value);
        call<"SetInParent">(sub);  // present, though empty
        return;
    }
    case FieldCopy::Repeated:
        call<"extend">(steal_or_throw(PyObject_GetAttr(dst.ptr(), f.name.ptr())), value);
        return;
    case FieldCopy::Map:
        call<"MergeFrom">(steal_or_throw(PyObject_GetAttr(dst.ptr(), f.name.ptr())), value);
        return;
    }
}

}  // namespace renew_detail

// The envelope that clearing `sent` after a send leaves, built new (its class, through the
// message API), for a kind whose `_clear_data` clears the fields named in `cleared` (a set) of
// its member `member`: every field of `sent` but those and the one-shot envelope fields, the
// member present. What the cleared fields hold (the arrays) is never copied.
inline py::object cleared_copy(py::handle sent, py::handle member, py::handle cleared) {
    using renew_detail::field_copy;
    py::object fresh = invoke(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(sent.ptr()))));
    for (py::handle item : call<"ListFields">(sent)) {
        py::handle fd = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        const renew_detail::FieldCopy& f = field_copy(fd);
        if (f.one_shot) continue;
        const int eq = PyObject_RichCompareBool(f.name.ptr(), member.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) {
            renew_detail::copy_field(fresh, f, value);
            continue;
        }
        py::object kept = steal_or_throw(PyObject_GetAttr(fresh.ptr(), f.name.ptr()));
        for (py::handle sub : call<"ListFields">(value)) {
            const renew_detail::FieldCopy& g = field_copy(PyTuple_GET_ITEM(sub.ptr(), 0));
            const int gone = PySequence_Contains(cleared.ptr(), g.name.ptr());
            if (gone < 0) throw py::error_already_set();
            if (!gone) renew_detail::copy_field(kept, g, PyTuple_GET_ITEM(sub.ptr(), 1));
        }
    }
    call<"SetInParent">(steal_or_throw(PyObject_GetAttr(fresh.ptr(), member.ptr())));  // as clearing leaves it
    return fresh;
}

}  // namespace welkor::core
