// After a send: when an object gets a fresh envelope.
#pragma once

#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/scope.hpp"

#include <algorithm>
#include <cmath>
#include <string>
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
// each type that carries a member, from that member (until then: nothing bulky).
inline bool sends_bulk(py::handle self, py::handle envelope) {
    static auto& known = *new std::unordered_map<PyTypeObject*, bool>();  // kept past the interpreter
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (auto it = known.find(type); it != known.end()) return it->second;
    py::object which = call<"WhichOneof">(envelope, interned<"data">());
    if (which.is_none()) return false;
    py::object fields = get<"fields_by_name">(get<"DESCRIPTOR">(envelope));
    const bool bulk = bulky(get<"message_type">(steal_or_throw(PyObject_GetItem(fields.ptr(), which.ptr()))));
    Py_INCREF(reinterpret_cast<PyObject*>(type));  // its address stays its own
    known.emplace(type, bulk);
    return bulk;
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

// A field that clearing after a send leaves as it is, and how it is copied into a new message.
struct Kept {
    enum Kind { Value, Present, Message, Repeated, Map };  // Value: no presence of its own
    py::object name;  // interned
    Kind kind;
};

// What a send keeps of an envelope class whose kind clears `fields` of `member` (a choice's name
// standing for its fields): the envelope's fields but its one-shot ones (opcode, file paths,
// transformations, routing) and the other members of the member's choice, and the member's
// fields but `fields`.
struct KeptFields {
    std::vector<Kept> envelope, member;
};

inline Kept kept_field(py::handle fd) {
    const std::string name = py::str(get<"name">(fd));
    const long type = py::int_(get<"type">(fd));
    Kept k{steal_or_throw(PyUnicode_InternFromString(name.c_str())), Kept::Value};
    if (truth(get<"is_repeated">(fd)))
        k.kind = type == 11 && truth(get<"map_entry">(call<"GetOptions">(get<"message_type">(fd)))) ? Kept::Map
                                                                                                     : Kept::Repeated;
    else if (type == 11 || type == 10)  // TYPE_MESSAGE, TYPE_GROUP
        k.kind = Kept::Message;
    else if (truth(get<"has_presence">(fd)))
        k.kind = Kept::Present;
    return k;
}

inline KeptFields read_kept(py::handle envelope_class, py::handle member, py::handle cleared) {
    static const std::string_view one_shot[] = {"opcode", "filepath", "transformation", "panel_id"};
    KeptFields kf;
    py::object member_fd = item(get<"fields_by_name">(get<"DESCRIPTOR">(envelope_class)), member);
    py::object choice = get<"containing_oneof">(member_fd);
    for (py::handle fd : get<"fields">(get<"DESCRIPTOR">(envelope_class))) {
        const std::string name = py::str(get<"name">(fd));
        if (std::find(std::begin(one_shot), std::end(one_shot), name) != std::end(one_shot)) continue;
        if (!choice.is_none() && get<"containing_oneof">(fd).is(choice)) continue;  // the member, or another
        if (fd.is(member_fd)) continue;
        kf.envelope.push_back(kept_field(fd));
    }
    auto named = [&](py::handle name) {  // a field named in `cleared` itself, or by its choice
        const int in = PySequence_Contains(cleared.ptr(), name.ptr());
        if (in < 0) throw py::error_already_set();
        return in != 0;
    };
    for (py::handle fd : get<"fields">(get<"message_type">(member_fd))) {
        py::object oneof = get<"containing_oneof">(fd);
        if (!named(get<"name">(fd)) && (oneof.is_none() || !named(get<"name">(oneof))))
            kf.member.push_back(kept_field(fd));
    }
    return kf;
}

// dst.<field> = what src.<field> holds, when it holds anything, through the message API.
inline void copy_kept(py::handle dst, py::handle src, const Kept& k) {
    PyObject* name = k.name.ptr();
    if (k.kind == Kept::Present || k.kind == Kept::Message) {
        if (!truth(call<"HasField">(src, k.name))) return;
    }
    py::object value = steal_or_throw(PyObject_GetAttr(src.ptr(), name));
    switch (k.kind) {
    case Kept::Value:  // the default (0, "", false; not -0.0) is what a new message holds already
        if (!truth(value) && !(PyFloat_Check(value.ptr()) && std::signbit(PyFloat_AS_DOUBLE(value.ptr())))) return;
        [[fallthrough]];
    case Kept::Present:
        if (PyObject_SetAttr(dst.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
        return;
    case Kept::Message: {
        py::object sub = steal_or_throw(PyObject_GetAttr(dst.ptr(), name));
        call<"CopyFrom">(sub, value);
        call<"SetInParent">(sub);  // present, though empty
        return;
    }
    case Kept::Repeated:
    case Kept::Map: {
        const Py_ssize_t n = PyObject_Length(value.ptr());
        if (n < 0) throw py::error_already_set();
        if (n == 0) return;
        py::object into = steal_or_throw(PyObject_GetAttr(dst.ptr(), name));
        if (k.kind == Kept::Map)
            call<"MergeFrom">(into, value);
        else
            call<"extend">(into, value);
        return;
    }
    }
}

}  // namespace detail

// The envelope that clearing `sent` after a send leaves, built new (its class, through the
// message API), for a kind whose `_clear_data` declares `clears`: (its member, the set of the
// member's fields it clears), one tuple per kind. What `sent` holds in every other field but the
// one-shot envelope fields, and the member present. What the cleared fields hold (the arrays) is
// never copied.
inline py::object cleared_copy(py::handle sent, py::handle clears) {
    using namespace detail;
    static auto& known = *new std::unordered_map<PyObject*, KeptFields>();  // by `clears`, kept alive
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(sent.ptr()));
    py::handle member = PyTuple_GET_ITEM(clears.ptr(), 0);
    auto it = known.find(clears.ptr());
    if (it == known.end()) {
        it = known.emplace(clears.ptr(), read_kept(cls, member, PyTuple_GET_ITEM(clears.ptr(), 1))).first;
        clears.inc_ref();
    }
    const KeptFields& kf = it->second;
    py::object fresh = invoke(py::handle(cls));
    for (const Kept& k : kf.envelope) copy_kept(fresh, sent, k);
    py::object kept_member = steal_or_throw(PyObject_GetAttr(fresh.ptr(), member.ptr()));
    if (!kf.member.empty()) {
        py::object sent_member = steal_or_throw(PyObject_GetAttr(sent.ptr(), member.ptr()));
        for (const Kept& k : kf.member) copy_kept(kept_member, sent_member, k);
    }
    call<"SetInParent">(kept_member);  // as clearing leaves it
    return fresh;
}

}  // namespace welkor::render::wobj
