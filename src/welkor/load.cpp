// welkor.load: Load, the command that asks the engine to load a scene file, optionally into a
// panel, and then holds the scene objects the file created.
//
// Constructing it sends nothing: the base update() sends the path (absolute unless told
// otherwise), the routing and the tags once.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {
core::Globals g;
py::handle load_class;  // for super(Load, self)
}  // namespace

WELKOR_MODULE(load, m) {
    m.doc() = "The Load command: asks the engine to load a scene file and holds the objects it created.";
    g.bind(m);
    core::import_as(m, "os", "os");
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");

    core::Class c(m, "Load", py::make_tuple(wobj),
                  "Asks the engine to load a file of scene objects, optionally into a panel.\n\n"
                  "After the load, objects() and get_objects_sorted_by_name() give the scene objects that\n"
                  "the file created, which the context puts into `_objects` under their unique names.");
    load_class = c.handle();

    c.def("__init__",
          {arg("nsocket"), arg("filepath"), arg("panel_location", py::none()), arg("send_absolute_path", true)},
          [](py::handle self, const Args& a) -> py::object {
              core::init_base(load_class, self, a[0]);
              core::refuse_null(a[1], "filepath");
              py::object path = core::truth(a[3]) ? core::abspath(g, a[1]) : py::reinterpret_borrow<py::object>(a[1]);
              pb::append<"filepath">(get<"proto">(self), path);
              core::set<"_objects">(self, py::dict());
              if (!a[2].is_none()) call<"send_to">(self, a[2]);
              return py::object();
          });
    core::def_clear_data<"load", "load_tag">(c, "Empties the tags after a send.");
    c.def(
        "add_tag", {arg("tag")},
        [](py::handle self, const Args& a) -> py::object {
            core::append_item<"load", "load_tag">(self, a[0]);
            return py::object();
        },
        "Adds a tag or object id to go with the load command. Returns None; sends nothing.");
    c.def(
        "objects", {}, [](py::handle self, const Args&) { return get<"_objects">(self); },
        "The scene objects the loaded file created, by unique name (the dictionary itself).");
    c.def(
        "get_objects_sorted_by_name", {},
        [](py::handle self, const Args&) {
            py::object values = call<"values">(get<"_objects">(self));
            py::object objects = core::steal_or_throw(PySequence_List(values.ptr()));
            // stable, by what get_name() answers now, in code-point order
            py::object by_name =
                core::invoke(get<"methodcaller">(py::module_::import("operator")), py::str("get_name"));
            core::call_kw<"sort">(objects, {}, {{core::interned<"key">(), by_name}});
            return objects;
        },
        "A new list of the loaded objects, sorted by their names.");
}
