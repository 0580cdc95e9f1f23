// welkor.save: Save, the command that asks the engine to write its scene to a file. Constructing
// it sends it; it carries no content member, only the absolute path in `filepath`.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {
core::Globals g;
py::handle save_class;  // for super(Save, self)
}  // namespace

WELKOR_MODULE(save, m) {
    m.doc() = "The Save command: constructing it asks the engine to write its scene to a file.";
    g.bind(m);
    core::import_as(m, "os", "os");
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");

    core::Class c(m, "Save", py::make_tuple(wobj),
                  "Asks the engine to write its current scene to a scene file (.wkr): the constructor\n"
                  "sends the request at once, with the file's absolute path. Nothing is checked here.");
    save_class = c.handle();

    c.def("__init__", {arg("nsocket"), arg("filepath")}, [](py::handle self, const Args& a) -> py::object {
        core::init_base(save_class, self, a[0]);
        py::object path = core::abspath(g, a[1], "filepath");
        pb::append<"filepath">(core::get<"proto">(self), path);
        core::call<"update">(self);
        return py::object();
    });
    c.def(
        "_clear_data", {}, [](py::handle, const Args&) { return py::object(); },
        "Nothing to clear: a save request has no content.");
}
