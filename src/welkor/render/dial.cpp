// welkor.render.dial: Dial, a gauge whose needle points at a value on a scale.
//
// Both values travel in the `dial` member and go out once: each send clears them.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {
py::handle dial_class;  // for super(Dial, self)
}  // namespace

WELKOR_MODULE(dial, m) {
    m.doc() = "The Dial scene object: a gauge with a needle over a scale.";
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    py::object chained = core::import_from(m, "welkor.render.wobj", "chained");

    core::Class c(m, "Dial", py::make_tuple(wobj), "A dial gauge: a needle pointing at a value on a scale.");
    dial_class = c.handle();

    c.def("__init__", {arg("nsocket")}, [](py::handle self, const Args& a) -> py::object {
        core::init_base(dial_class, self, a[0]);
        return py::object();
    });
    core::def_clear_data<"dial", "max_value", "current_value">(c, "Clears both values after a send.");
    c.def("set_max", {arg("max_value", py::none())}, core::assign_setter<"dial", "max_value">(),
          "The value at the right end of the arc (a number; not checked).", chained);
    c.def("set_indicator_value", {arg("current_value", py::none())}, core::assign_setter<"dial", "current_value">(),
          "The value the needle points to (a number; not compared with the maximum).", chained);
    core::def_clone(c, false);
}
