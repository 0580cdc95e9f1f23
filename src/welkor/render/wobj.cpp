// welkor.render.wobj: the base class of every scene object and the setter wrapper `chained`.
//
// A scene object owns one pending envelope (`proto`, a welkor.Wobj message). Setters write into
// it; update() hands it to the socket and then clears what travels only once. Every operation
// that calls another one does so through the object, so a subclass's override applies.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/scene/message.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/prelude.hpp"
#include "welkor/render/wobj/renew.hpp"

using core::interned;

namespace {

core::Globals g;

template <core::Lit S>
py::object opcode() {
    return get<S>(g.get<"opcode_wire">());
}

// A deep copy of the envelope, independent of it.
py::object deep_copy(py::handle msg) {
    if (PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(msg.ptr())), interned<"__deepcopy__">().ptr())) {
        py::dict memo;
        return call<"__deepcopy__">(msg, memo);
    }
    return core::invoke(get<"deepcopy">(py::module_::import("copy")), msg);
}

// repr(seconds) in positional notation: the shortest digits that read back as the same double,
// always with a decimal point. repr alone switches to an exponent below 1e-4 and from 1e16 on,
// which would put "e-05" or "e+16" into a name. Non-finite values keep their repr.
std::string positional(py::handle seconds) {
    std::string r = py::repr(seconds).cast<std::string>();
    std::size_t e = r.find('e');
    if (e == std::string::npos) return r;
    std::string mantissa = r.substr(0, e);
    long exponent = std::stol(r.substr(e + 1));
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::size_t dot = mantissa.find('.');
    long point = static_cast<long>(dot == std::string::npos ? mantissa.size() : dot) + exponent;
    if (dot != std::string::npos) mantissa.erase(dot, 1);
    const long n = static_cast<long>(mantissa.size());
    if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + mantissa;
    if (point >= n) return sign + mantissa + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
    return sign + mantissa.substr(0, static_cast<std::size_t>(point)) + "." +
           mantissa.substr(static_cast<std::size_t>(point));
}

// Wobj's own _render, _yield_data, _clear and _clear_wobj, and the envelope class (they live
// for the process).
py::handle base_steps[4];
py::handle envelope_class;

// What the object's send clears, `(member, field names)` as its kind declared it
// (core::def_clear_data), when the send would run Wobj's own steps around that `_clear_data` and
// nothing but the object holds the envelope. Null otherwise.
py::object declared_clear(py::handle self, py::handle proto) {
    if (Py_REFCNT(proto.ptr()) > 2 || Py_TYPE(proto.ptr()) != reinterpret_cast<PyTypeObject*>(envelope_class.ptr()))
        return {};  // shared (a clone, a script), or not an envelope of ours
    PyObject* clear_data = _PyType_Lookup(Py_TYPE(self.ptr()), interned<"_clear_data">().ptr());
    if (!clear_data) return {};
    py::object clears = core::get_or<"_clears">(clear_data, py::handle());
    if (!clears || !PyTuple_CheckExact(clears.ptr()) || PyTuple_GET_SIZE(clears.ptr()) != 2 ||
        !PyUnicode_CheckExact(PyTuple_GET_ITEM(clears.ptr(), 0)) ||
        !PyFrozenSet_CheckExact(PyTuple_GET_ITEM(clears.ptr(), 1)))
        return {};  // not what def_clear_data says
    if (!core::runs<"_render">(self, base_steps[0]) || !core::runs<"_yield_data">(self, base_steps[1]) ||
        !core::runs<"_clear">(self, base_steps[2]) || !core::runs<"_clear_wobj">(self, base_steps[3]) ||
        !core::runs<"_clear_data">(self, clear_data))
        return {};
    return clears;
}

// update() of an object whose clearing is declared (see declared_clear): the envelope goes to
// the socket as `copy` itself, and a new envelope holding what the clearing would have left
// becomes `proto`: the same message and the same `copy` and `proto` as copying before the send
// and clearing after it, without copying the arrays. If the send fails, `copy` is copied from it
// then; if the socket kept the envelope, it is copied and cleared as usual.
void renewed_send(py::handle self, py::handle sent, py::handle clears, py::handle debug) {
    set<"copy">(self, sent);  // what the last copy held goes before the send, as it would
    py::object reply;
    try {
        reply = call<"add_to_q">(get<"socket">(self), sent, debug);
    } catch (...) {
        set<"copy">(self, deep_copy(sent));
        throw;
    }
    const bool kept = Py_REFCNT(sent.ptr()) > 3;  // by the socket: more than the caller's, `proto` and `copy`
    if (kept) {
        set<"copy">(self, deep_copy(sent));
        call<"_clear">(self);
        welkor::render::wobj::renew_envelope(self);
    } else {
        set<"proto">(self, welkor::render::wobj::cleared_copy(sent, clears));
    }
    if (core::truth(reply)) {
        call<"_receive">(self, reply);
        pb::clear<"panel_id">(get<"proto">(self));
    } else if (kept) {
        pb::clear<"panel_id">(get<"proto">(self));
    }  // else a new envelope, which has none
}

// position / scale / rotation (x, y, z, 0) and quaternion (x, y, z, w): the new vector is built
// first, so a refused component leaves the earlier entry in place.
core::MethodBody transformation(const char* key, bool with_w) {
    py::object k = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(key));
    return [k, with_w](py::handle self, const Args& a) -> py::object {
        py::object v = core::invoke(get<"Vec4">(g.get<"types_wire">()));
        set<"x">(v, a[0]);
        set<"y">(v, a[1]);
        set<"z">(v, a[2]);
        if (with_w) set<"w">(v, a[3]);
        py::object map = get<"transformation">(get<"proto">(self));
        py::object entry = core::steal_or_throw(PyObject_GetItem(map.ptr(), k.ptr()));
        call<"CopyFrom">(entry, v);
        return py::object();
    };
}

}  // namespace

WELKOR_MODULE(wobj, m) {
    m.doc() = "The base class of every scene object, Wobj, and the setter wrapper chained.";
    g.bind(m);
    core::import_as(m, "welkor.proto.wobj_wire", "wobj_wire");
    envelope_class = py::object(get<"Wobj">(g.get<"wobj_wire">())).release();
    core::import_as(m, "welkor.proto.opcode_wire", "opcode_wire");
    core::import_as(m, "welkor.proto.types_wire", "types_wire");
    core::import_as(m, "time", "time");
    core::import_as(m, "uuid", "uuid");
    m.attr("__all__") = py::make_tuple("Wobj", "chained");

    py::object chained = core::def_function(
        m, "chained", {arg("method")}, [](const Args& a) { return core::make_chained(a[0]); },
        "Wraps a setter: when its body returns None the call runs the object's automatic update\n"
        "step and returns the object; any other result is returned unchanged.");

    core::Class c(m, "Wobj", py::tuple(),
                  "A scene object: the script-side handle of one object in the Welkor engine.\n\n"
                  "It owns one pending envelope, `proto`; setters write into it and update() sends it.");

    c.def("__init__", {arg("nsocket", py::none()), arg("basetype", "object")},
          [](py::handle self, const Args& a) -> py::object {
              set<"socket">(self, a[0]);
              set<"_auto_update">(self, Py_False);
              py::object proto = core::invoke(get<"Wobj">(g.get<"wobj_wire">()));
              set<"proto">(self, proto);
              set<"id">(proto, core::identity(self));
              set<"type">(proto, a[1]);
              set<"opcode">(proto, opcode<"DEFAULT">());
              set<"name">(self, py::str(""));
              call<"set_random_unique_name">(self);
              set<"copy">(self, Py_None);
              return py::object();
          });

    c.def_classmethod(
        "get_type", {}, [](py::handle cls, const Args&) { return get<"__name__">(cls); },
        "The name of the class it is called on (for an object, of the object's own class).");

    c.def(
        "set_random_unique_name", {},
        [](py::handle self, const Args&) -> py::object {
            // <class name>_<time.time()><first 8 hex digits of a uuid4>
            py::object kind = call<"get_type">(self);
            py::object now = core::invoke(get<"time">(g.get<"time">()));
            py::object seconds = core::steal_or_throw(PyNumber_Float(now.ptr()));
            py::object hex = get<"hex">(core::invoke(get<"uuid4">(g.get<"uuid">())));
            py::object digits = core::steal_or_throw(PySequence_GetSlice(hex.ptr(), 0, 8));
            std::string time_text = positional(seconds);
            py::object name =
                core::steal_or_throw(PyUnicode_FromFormat("%S_%s%S", kind.ptr(), time_text.c_str(), digits.ptr()));
            core::call_kw<"set_name">(self, {}, {{interned<"context">(), Py_None}, {interned<"name">(), name}});
            return py::object();
        },
        "Gives the object a new name: class name, '_', the POSIX time and 8 random hex digits.");

    c.def(
        "set_name", {arg("context"), arg("name")},
        [](py::handle self, const Args& a) -> py::object {
            py::handle context = a[0], name = a[1];
            if (!core::truth(name)) return core::self_of(self);
            // The check comes before the write, and skips the object itself, so a refused name
            // never sticks and an object held by the context can be renamed.
            if (core::truth(context)) {
                py::object values = call<"values">(get<"objects">(context));
                for (py::handle other : values) {
                    if (other.ptr() == self.ptr()) continue;
                    py::object other_name = call<"get_name">(other);
                    py::object eq = core::steal_or_throw(PyObject_RichCompare(other_name.ptr(), name.ptr(), Py_EQ));
                    if (core::truth(eq))
                        core::raise(PyExc_ValueError, "Name already assigned to an object in the context");
                }
            }
            set<"name">(self, name);
            set<"name">(get<"proto">(self), get<"name">(self));
            return core::self_of(self);
        },
        "Renames the object; with a context, a name another of its objects answers is refused\n"
        "with ValueError. Returns the object; sends nothing.");

    c.def(
        "get_name", {}, [](py::handle self, const Args&) { return get<"name">(self); },
        "The object's `name` attribute.");

    c.def(
        "_yield_data", {}, [](py::handle self, const Args&) { return get<"proto">(self); },
        "The envelope to send: `proto` itself.");

    c.def(
        "_clear_data", {},
        [](py::handle, const Args&) -> py::object {
            core::raise(PyExc_NotImplementedError, "Must override clear data!");
        },
        "Clears the kind's content fields after a send; every kind overrides it.");
    m.attr("Wobj").attr("_clear_data").attr("__isabstractmethod__") = true;

    c.def(
        "_clear_wobj", {},
        [](py::handle self, const Args&) {
            py::object proto = get<"proto">(self);
            set<"opcode">(proto, opcode<"DEFAULT">());
            pb::clear<"filepath", true>(proto);  // the envelope is the top-level message
            pb::clear<"transformation", true>(proto);
            return core::self_of(self);
        },
        "Resets the envelope's one-shot fields: opcode, file paths, transformations.");

    c.def(
        "_clear", {},
        [](py::handle self, const Args&) {
            call<"_clear_data">(self);
            call<"_clear_wobj">(self);
            return core::self_of(self);
        },
        "_clear_data(), then _clear_wobj().");

    c.def(
        "_render", {arg("debug", false)},
        [](py::handle self, const Args& a) {
            py::object reply;
            {
                py::object add_to_q = get<"add_to_q">(get<"socket">(self));
                py::object envelope = call<"_yield_data">(self);
                reply = core::invoke(add_to_q, envelope, a[0]);
            }
            call<"_clear">(self);
            // What the send allocated in the envelope goes with it, unless someone else holds it.
            welkor::render::wobj::renew_envelope(self);
            if (core::truth(reply)) call<"_receive">(self, reply);
            return core::self_of(self);
        },
        "Hands the envelope to the socket, clears it, then passes a reply to _receive.");

    c.def(
        "_receive", {arg("wobj")}, [](py::handle, const Args&) { return py::object(); },
        "Takes the engine's reply envelope; the base ignores it.");

    for (int i = 0; const char* step : {"_render", "_yield_data", "_clear", "_clear_wobj"})
        base_steps[i++] = core::item(get<"__dict__">(c.type()), py::str(step)).release();

    c.def(
        "update", {arg("debug", false)},
        [](py::handle self, const Args& a) {
            py::object proto = get<"proto">(self);
            if (py::object clears = declared_clear(self, proto)) {
                renewed_send(self, proto, clears, a[0]);
                return core::self_of(self);
            }
            set<"copy">(self, deep_copy(proto));
            proto = py::object();  // the object alone holds it again: _render may renew it
            call<"_render">(self, a[0]);
            pb::clear<"panel_id">(get<"proto">(self));
            return core::self_of(self);
        },
        "Sends the object once: identity plus what was set since the last send. Returns the object.");

    c.def(
        "debug", {},
        [](py::handle self, const Args&) {
            py::object proto = get<"proto">(self);
            set<"copy">(self, deep_copy(proto));
            set<"opcode">(proto, opcode<"STOP">());
            core::call_kw<"_render">(self, {}, {{interned<"debug">(), Py_True}});
            return core::self_of(self);
        },
        "Sends the envelope with opcode STOP and waits until the engine lets the script go on.\n"
        "Panel routing stays pending. Returns the object.");

    c.def(
        "delete", {},
        [](py::handle self, const Args&) -> py::object {
            set<"opcode">(get<"proto">(self), opcode<"REMOVE">());
            call<"update">(self);
            return py::object();
        },
        "Asks the engine to remove the object (opcode REMOVE, sent through update()). Returns None.");

    c.def("position", {arg("x", 0), arg("y", 0), arg("z", 0)}, transformation("position", false),
          "Sets the object's position, sent once with the next send.", chained);
    c.def("scale", {arg("x", 1), arg("y", 1), arg("z", 1)}, transformation("scale", false),
          "Sets the object's scale along each axis, sent once with the next send.", chained);
    c.def("rotation", {arg("x", 0), arg("y", 0), arg("z", 0)}, transformation("rotation", false),
          "Sets the object's Euler angles in radians, sent once with the next send.", chained);
    c.def("quaternion", {arg("x", 0), arg("y", 0), arg("z", 0), arg("w", 1)}, transformation("quaternion", true),
          "Sets the object's rotation as a quaternion (w scalar), sent once with the next send.", chained);

    c.def(
        "send_to", {arg("panel_wobj")},
        [](py::handle self, const Args& a) -> py::object {
            set<"value">(get<"panel_id">(get<"proto">(self)), core::identity(a[0]));
            return py::object();
        },
        "Routes the object into a panel with its next send.", chained);

    c.def(
        "add_wobj", {arg("wobj")},
        [](py::handle self, const Args& a) -> py::object {
            call<"send_to">(a[0], self);
            return py::object();
        },
        "Routes another object into this one (a panel) through that object's send_to.", chained);

    c.def(
        "auto_update", {arg("auto", true)},
        [](py::handle self, const Args& a) -> py::object {
            set<"_auto_update">(self, a[0]);
            return py::object();
        },
        "Turns automatic update on or off: while on, every chained setter sends the object.", chained);

    c.def(
        "_do_auto_update", {},
        [](py::handle self, const Args&) {
            if (core::truth(get<"_auto_update">(self))) call<"update">(self);
            return core::self_of(self);
        },
        "The automatic update step: update() when automatic update is on. Returns the object.");
}
