// welkor.render.form: Form, a query of the engine's scene tree whose answer is read back.
//
// The query (node type, whether child data is wanted) travels in the envelope's `form` member.
// It goes out once: every send clears that member, and update() sends only while it is present,
// or while a removal is pending, so that delete() always reaches the engine. The reply envelope
// of the last send, when it carries a `form` member, is kept in `received`.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {

core::Globals g;
py::handle form_class;  // for super(Form, self)
py::handle opcode_remove;  // welkor.proto.opcode_wire.REMOVE

bool removal_pending(py::handle proto) {
    int eq = PyObject_RichCompareBool(get<"opcode">(proto).ptr(), opcode_remove.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

// get_values / get_words: wait for a reply, then read the field of the reply held by then.
template <core::Lit Field>
core::MethodBody waiting_getter() {
    return [](py::handle self, const Args& a) -> py::object {
        py::object arrived = core::invoke(g.get<"wait_until">(), get<"has_received">(self), a[0]);
        if (!core::truth(arrived)) return py::object();
        return get<Field>(get<"form">(get<"received">(self)));
    };
}

}  // namespace

WELKOR_MODULE(form, m) {
    m.doc() = "The Form scene object: a query of the engine's scene tree, with its answer read back.";
    g.bind(m);
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    core::import_all(m, "welkor.socket");
    core::import_from(m, "welkor.utils", "wait_until");
    opcode_remove = py::object(py::module_::import("welkor.proto.opcode_wire").attr("REMOVE")).release();

    core::Class c(m, "Form", py::make_tuple(wobj),
                  "A query of the engine's scene tree: the type of node looked for and whether the data of\n"
                  "its child nodes is wanted. update() sends it once; the engine's answer is read back with\n"
                  "get_values, get_words, get_subforms and get_parent.");
    form_class = c.handle();

    c.def(
        "__init__", {arg("nsocket"), arg("type", ""), arg("get_child_data", false)},
        [](py::handle self, const Args& a) -> py::object {
            core::init_base(form_class, self, a[0]);  // "Form", for subclasses too
            py::handle type = a[1];
            // The empty string writes no type; any other value goes to _type, which refuses
            // what is not a string.
            bool empty = false;
            if (PyUnicode_Check(type.ptr())) {
                int eq = PyObject_RichCompareBool(type.ptr(), py::str("").ptr(), Py_EQ);
                if (eq < 0) throw py::error_already_set();
                empty = eq != 0;
            }
            if (!empty) call<"_type">(self, type);
            call<"_get_children_data">(self, a[2]);  // makes the `form` member present
            set<"received">(self, Py_None);
            return py::object();
        },
        "Form(nsocket, type='', get_child_data=False): builds the query; sends nothing.");

    c.def(
        "_clear_data", {},
        [](py::handle self, const Args&) -> py::object {
            set<"received">(self, Py_None);
            pb::clear<"form">(get<"proto">(self));
            return py::object();
        },
        "Forgets the held reply and removes the query from the envelope after a send.");

    c.def(
        "_receive", {arg("wobj")},
        [](py::handle self, const Args& a) -> py::object {
            set<"received">(self, pb::has<"form">(a[0]) ? a[0] : py::handle(Py_None));
            return py::object();
        },
        "Keeps a reply envelope that carries a `form` member; any other reply leaves None.");

    c.def(
        "update", {},
        [](py::handle self, const Args&) -> py::object {
            py::object proto = get<"proto">(self);
            if (pb::has<"form">(proto) || removal_pending(proto)) return core::call_super<"update">(form_class, self);
            return core::self_of(self);
        },
        "Sends the query while it is pending (and a removal whenever delete() asked for one);\n"
        "otherwise sends nothing. Returns the form.");

    c.def(
        "has_received", {},
        [](py::handle self, const Args&) -> py::object { return py::bool_(!get<"received">(self).is_none()); },
        "Whether a reply to the last send is held.");

    c.def(
        "get_received_data", {}, [](py::handle self, const Args&) { return get<"received">(self); },
        "The held reply envelope, or None; does not wait.");

    c.def("get_values", {arg("timeout", 10)}, waiting_getter<"values">(),
          "The found node's values from the reply, waiting up to `timeout` seconds for one; None\n"
          "when none came.");
    c.def("get_words", {arg("timeout", 10)}, waiting_getter<"words">(),
          "The found node's words from the reply, waiting up to `timeout` seconds for one; None\n"
          "when none came.");

    c.def(
        "get_subforms", {},
        [](py::handle self, const Args&) { return get<"subforms">(get<"form">(get<"received">(self))); },
        "The child nodes (Form messages) from the held reply; AttributeError when none is held.");
    c.def(
        "get_parent", {},
        [](py::handle self, const Args&) { return get<"parent_name">(get<"form">(get<"received">(self))); },
        "The name of the found node's parent from the held reply; AttributeError when none is held.");

    c.def(
        "_type", {arg("type")},
        [](py::handle self, const Args& a) -> py::object {
            if (!PyUnicode_Check(a[0].ptr())) core::raise(PyExc_TypeError, "type needs to be a string");
            // a refused text leaves no empty query pending
            core::write_scalar<"form", "type">(self, a[0]);
            return py::object();
        },
        "Sets the node type to look for (a string); the query is pending again.");

    c.def(
        "_get_children_data", {arg("get_data", false)},
        [](py::handle self, const Args& a) -> py::object {
            core::write_scalar<"form", "has_subform_data">(self, a[0]);
            return py::object();
        },
        "Whether the engine returns the data of the found node's children; the query is pending again.");
}
