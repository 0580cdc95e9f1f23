// What the scene-object kinds (welkor.render.<kind>, welkor.load, welkor.save) have in common:
// the base constructor call, access to the kind's content member, clearing and assigning its
// fields, `clone`, the printed "TypeError: ..." lines, `from module import *`, and the two
// one-flag command kinds.
//
// Everything goes through the object or the message's Python API, as in object.hpp.
#pragma once

#include "welkor/core/scene/message.hpp"
#include "welkor/core/binding/object.hpp"

namespace welkor::core {

// Wobj.__init__(self, nsocket, <kind>.get_type()), reached as super(<kind>, self).__init__.
// The type string comes from the kind's class, not from type(self): a subclass of a kind still
// sends the kind's name.
inline void init_base(py::handle kind_class, py::handle self, py::handle nsocket) {
    call_super<"__init__">(kind_class, self, nsocket, call<"get_type">(kind_class));
}

// self.proto.<Member>: the kind's member of the envelope's `data` choice. Reading it does not
// select it; the first write or ClearField does.
template <Lit Member>
inline py::object member(py::handle self) {
    return get<Member>(get<"proto">(self));
}

// The descriptor of field F of `msg`'s type, or null when F names a oneof (found once per type).
// The runtime hands out one descriptor object per field while it is alive, and this reference
// keeps it alive, so ListFields gives that very object.
template <Lit F>
inline PyObject* field_descriptor(py::handle msg) {
    static PyTypeObject* known_type = nullptr;
    static PyObject* descriptor = nullptr;  // owned; kept for the life of the process
    if (Py_TYPE(msg.ptr()) != known_type) {
        py::object fields = get<"fields_by_name">(get<"DESCRIPTOR">(msg));
        PyObject* found = PyObject_GetItem(fields.ptr(), interned<F>().ptr());
        if (!found) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();  // a oneof
        }
        Py_XDECREF(descriptor);
        descriptor = found, known_type = Py_TYPE(msg.ptr());
    }
    return descriptor;
}

// Whether `listed` names every field of the message type `descriptor` describes, a oneof
// standing for its fields.
inline bool lists_every_field(py::handle descriptor, std::initializer_list<std::string_view> listed) {
    auto is_listed = [&](py::handle named) {
        std::string name = py::str(get<"name">(named));
        return std::find(listed.begin(), listed.end(), name) != listed.end();
    };
    for (py::handle field : get<"fields">(descriptor)) {
        py::object oneof = get<"containing_oneof">(field);
        if (!is_listed(field) && (oneof.is_none() || !is_listed(oneof))) return false;
    }
    return true;
}

// Whether Fields name every field of msg's type (found once per type).
template <Lit... Fields>
inline bool names_every_field(py::handle msg) {
    static PyTypeObject* known_type = nullptr;
    static bool every = false;
    if (Py_TYPE(msg.ptr()) != known_type) {
        every = lists_every_field(get<"DESCRIPTOR">(msg), {Fields.v...});
        known_type = Py_TYPE(msg.ptr());
    }
    return every;
}

// msg.ClearField(F) for each F that holds something (one ListFields call finds them) and for
// each F that names a oneof; one Clear() when they are all of msg's fields. The fields end as
// ClearField leaves them; what ClearField also does, making msg present in its parent, is left
// to the caller.
template <Lit... Fields>
inline void clear_held(py::handle msg) {
    if (names_every_field<Fields...>(msg)) {
        call<"Clear">(msg);
        return;
    }
    py::object listed = steal_or_throw(PySequence_Fast(call<"ListFields">(msg).ptr(), "ListFields"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(listed.ptr());
    auto holds = [&](PyObject* descriptor) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PySequence_Fast_GET_ITEM(listed.ptr(), i);  // (descriptor, value)
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) < 1 || PyTuple_GET_ITEM(pair, 0) == descriptor)
                return true;
        }
        return false;
    };
    auto clear_one = [&]<Lit F>() {
        PyObject* descriptor = field_descriptor<F>(msg);
        if (!descriptor || holds(descriptor)) pb::clear<F>(msg);
    };
    (clear_one.template operator()<Fields>(), ...);
}

// self.proto.<Member>.ClearField(F) for each F, with the same result: the member holds none of
// the fields and is present in the envelope. A kind clears most of its fields after every send
// while a send sets few of them, so only those that hold something are cleared one by one, and
// one SetInParent makes the member present as ClearField would.
template <Lit Member, Lit... Fields>
inline void clear_fields(py::handle self) {
    py::object msg = member<Member>(self);
    clear_held<Fields...>(msg);
    call<"SetInParent">(msg);
}

// A `_clear_data` body that clears the listed fields of the kind's member, in that order.
template <Lit Member, Lit... Fields>
inline MethodBody clear_data() {
    return [](py::handle self, const Args&) -> py::object {
        clear_fields<Member, Fields...>(self);
        return py::object();
    };
}

// Defines the kind's `_clear_data` as clear_data<Member, Fields...>(). The method says what it
// clears (`_clears`: the member's name and the set of field names), so a send can leave a new
// envelope holding the rest instead of copying the envelope and clearing it (Wobj.update).
template <Lit Member, Lit... Fields>
inline void def_clear_data(Class& c, const char* doc) {
    c.def("_clear_data", {}, clear_data<Member, Fields...>(), doc);
    py::object fields = steal_or_throw(PyFrozenSet_New(py::make_tuple(interned<Fields>()...).ptr()));
    py::object fn = steal_or_throw(PyObject_GetItem(get<"__dict__">(c.type()).ptr(), interned<"_clear_data">().ptr()));
    set<"_clears">(fn, py::make_tuple(interned<Member>(), fields));
}

// Is <Member> the member selected in the envelope's `data` choice?
template <Lit Member>
inline bool selected(py::handle proto) {
    return truth(call<"HasField">(proto, interned<Member>()));  // a member of the choice: selected
}

// Runs `write`, one write into the kind's member. The runtime makes the member (and a wrapper or
// sub-message on the way, `Sub`) present before it looks at the value, so a refused value would
// still select the member and send an empty wrapper, which the engine reads as a setting of 0 or
// "". When `write` throws, what it made present is cleared again and the error goes on: a refused
// value leaves the envelope as it was.
template <Lit Member, Lit Sub = "", class Write>
inline void guarded(py::handle self, Write&& write) {
    constexpr bool has_sub = Sub.v[0] != '\0';
    py::object proto = get<"proto">(self);
    bool was_selected = selected<Member>(proto);
    bool had_sub = false;
    if constexpr (has_sub)
        if (was_selected) had_sub = pb::has<Sub>(get<Member>(proto));
    try {
        write();
    } catch (...) {
        try {  // the pending error was fetched into the exception: the message API can be called
            if (!was_selected) {
                if (selected<Member>(proto)) pb::clear<Member>(proto);
            } else if constexpr (has_sub) {
                if (!had_sub) pb::clear<Sub>(get<Member>(proto));
            }
        } catch (...) {
        }
        throw;
    }
}

// A bool for an integer field as the int it is: the protobuf runtime warns about bools there and
// later releases refuse them. Anything else goes to the message unchanged.
inline py::object int_field_value(py::handle value) {
    if (PyBool_Check(value.ptr())) return py::int_(value.ptr() == Py_True ? 1 : 0);
    return py::reinterpret_borrow<py::object>(value);
}

// self.proto.<Member>.<Field> = value (a plain scalar field), guarded.
template <Lit Member, Lit Field>
inline void write_scalar(py::handle self, py::handle value) {
    guarded<Member>(self, [&] { pb::assign<Field>(member<Member>(self), value); });
}

// self.proto.<Member>.<Field>.value = value (a wrapper field), guarded.
template <Lit Member, Lit Field>
inline void write_value(py::handle self, py::handle value) {
    guarded<Member, Field>(self, [&] { pb::assign_value<Field>(member<Member>(self), value); });
}

// self.proto.<Member>.<Field>.append(value) (a repeated field), guarded.
template <Lit Member, Lit Field>
inline void append_item(py::handle self, py::handle value) {
    guarded<Member>(self, [&] { pb::append<Field>(member<Member>(self), value); });
}

// A setter body: self.proto.<Member>.<Field> = first argument, unchanged (the message refuses a
// value of the wrong type with TypeError). Returns None, so `chained` runs the update step.
template <Lit Member, Lit Field>
inline MethodBody assign_setter() {
    return [](py::handle self, const Args& a) -> py::object {
        write_scalar<Member, Field>(self, a[0]);
        return py::object();
    };
}

// self.proto.<Member>.<Field> gets exactly the items of `values`, all or nothing. The runtime's
// slice assignment writes item by item and leaves old and new items mixed when one is refused;
// `extend` adds nothing when one item is refused, so the new items go in behind the old ones,
// which are then dropped. Handing a field its own container keeps it as it is. `extend` appends
// as it iterates, so an iterable other than a list, tuple or buffer (numpy array), which might
// iterate this very field (a generator over the pending points), is read into a list first:
// otherwise it would see the new items and never end.
template <Lit Member, Lit Field>
inline void replace_repeated(py::handle self, py::handle values) {
    guarded<Member>(self, [&] {
        py::object field = get<Field>(member<Member>(self));
        if (field.ptr() == values.ptr()) return;
        py::object items = py::reinterpret_borrow<py::object>(values);
        if (!PyList_CheckExact(values.ptr()) && !PyTuple_CheckExact(values.ptr()) &&
            !PyObject_CheckBuffer(values.ptr()))
            items = steal_or_throw(PySequence_List(values.ptr()));
        Py_ssize_t old = PyObject_Length(field.ptr());
        if (old < 0) throw py::error_already_set();
        call<"extend">(field, items);
        if (old) {
            py::object stop = steal_or_throw(PyLong_FromSsize_t(old));
            py::object head = steal_or_throw(PySlice_New(nullptr, stop.ptr(), nullptr));
            if (PyObject_DelItem(field.ptr(), head.ptr()) != 0) throw py::error_already_set();
        }
    });
}

// self.proto.<Member>.<Field>[key] = mapping[key] for each key the mapping yields, in its order
// (a map field). Items already in the map stay; a key given again takes the new value. A value
// that is not a mapping fails before anything is written; a refused item leaves the items
// before it written (and the member unselected when there were none).
template <Lit Member, Lit Field>
inline void assign_items(py::handle self, py::handle mapping) {
    py::object it = steal_or_throw(PyObject_GetIter(mapping.ptr()));
    py::object map;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object key = py::reinterpret_steal<py::object>(raw);
        py::object value = steal_or_throw(PyObject_GetItem(mapping.ptr(), key.ptr()));
        if (map) {
            if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
            continue;
        }
        guarded<Member>(self, [&] {  // the first item selects the member
            map = get<Field>(member<Member>(self));
            if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) != 0) {
                map = py::object();
                throw py::error_already_set();
            }
        });
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// clone: a shallow copy made without running the constructor (copy.copy, looked up at call
// time): a new object of the same class whose attributes are the very values of the source's,
// so both share one envelope and one socket; the automatic-update flag is copied and each
// object's own from then on. With `rename`, the copy then draws a new random unique name
// through its own set_random_unique_name(); that renames the shared envelope, while the
// source's `name` attribute keeps the old name. Nothing is sent.
inline py::object clone(py::handle self, bool rename) {
    py::object copy = invoke(get<"copy">(py::module_::import("copy")), self);
    if (rename) call<"set_random_unique_name">(copy);
    return copy;
}

// Adds `clone()` to a kind's class (not chained: it returns the copy).
inline void def_clone(Class& c, bool rename) {
    c.def(
        "clone", {}, [rename](py::handle self, const Args&) { return clone(self, rename); },
        rename ? "A shallow copy sharing this object's envelope and socket, under a new random name;\n"
                 "the shared envelope takes the copy's name. Sends nothing."
               : "A shallow copy sharing this object's envelope, socket and name. Sends nothing.");
}

// ---------------------------------------------------------------------------------------------
// Printed refusals: some setters report a bad argument as the line "TypeError: <text>" on
// standard output (through the print found at call time) instead of raising.
inline void print_type_error(const Globals& g, const char* text) {
    welkor::core::print(g, py::str("TypeError: {}").format(py::str(text)));
}

// `from dotted import *` into module m: the names of the module's __all__, or else its names
// that do not start with an underscore. The import fails when that module cannot be imported.
inline py::object import_all(py::module_ m, const char* dotted) {
    py::object mod = py::module_::import(dotted);
    py::object names = py::getattr(mod, "__all__", py::none());
    if (names.is_none()) {
        py::list public_names;
        for (py::handle k : get<"__dict__">(mod))
            if (PyUnicode_Check(k.ptr()) && PyUnicode_GET_LENGTH(k.ptr()) > 0 && PyUnicode_READ_CHAR(k.ptr(), 0) != '_')
                public_names.append(k);
        names = public_names;
    }
    for (py::handle k : names) m.attr(k) = mod.attr(k);
    return mod;
}

// ---------------------------------------------------------------------------------------------
// A command kind (window closing, scene clearing): constructing it sets its one bool flag in its
// member and sends the envelope at once through the object's update(); `update()` takes no
// argument and runs the base update with the debug flag off; `_clear_data` clears the flag.
// The module must have imported Wobj (`wobj`).
template <Lit Member, Lit Flag>
inline void define_command(py::module_ m, py::handle wobj, const char* name, const char* doc) {
    Class c(m, name, py::make_tuple(wobj), doc);
    static py::handle cls;  // one per command kind, for super(<kind>, self)
    cls = c.handle();
    c.def("__init__", {arg("nsocket")}, [](py::handle self, const Args& a) -> py::object {
        init_base(cls, self, a[0]);
        pb::assign<Flag>(member<Member>(self), Py_True);
        call<"update">(self);  // the object's own update: a subclass's override applies
        return py::object();
    });
    def_clear_data<Member, Flag>(c, "Clears the flag after a send.");
    c.def(
        "update", {}, [](py::handle self, const Args&) { return call_super<"update">(cls, self); },
        "Sends the command again (debug flag off). Returns the object.");
}

}  // namespace welkor::core
