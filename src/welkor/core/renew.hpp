// After a send: when an object gets a fresh envelope.
#pragma once

#include "welkor/core/object.hpp"
#include "welkor/core/scope.hpp"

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

}  // namespace welkor::core
