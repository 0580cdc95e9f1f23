// welkor.render.pieplot: PiePlot, a pie chart: one sector per label, sized by its value.
//
// The labels travel in the `pie` member's map and go out once: each send empties the map.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {
py::handle pieplot_class;  // for super(PiePlot, self)
}  // namespace

WELKOR_MODULE(pieplot, m) {
    m.doc() = "The PiePlot scene object: a pie chart of labelled sectors.";
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    py::object chained = core::import_from(m, "welkor.render.wobj", "chained");
    core::import_as(m, "welkor.proto.pie_wire", "pie_wire");

    core::Class c(m, "PiePlot", py::make_tuple(wobj),
                  "A pie chart: each label names a sector whose size is its value relative to the others.");
    pieplot_class = c.handle();

    c.def("__init__", {arg("nsocket")}, [](py::handle self, const Args& a) -> py::object {
        core::init_base(pieplot_class, self, a[0]);
        return py::object();
    });
    core::def_clear_data<"pie", "pielabels">(c, "Empties the labels after a send.");
    c.def(
        "pielabels", {arg("pielabels", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            core::assign_items<"pie", "pielabels">(self, a[0]);
            return py::object();
        },
        "Adds one sector per item of a mapping {label: value}; a label given again takes the new\n"
        "value. The labels go out with the next send.",
        chained);
    core::def_clone(c, false);
}
