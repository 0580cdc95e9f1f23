// welkor.render.legacychart: LegacyChart, the older chart kind: a vector of values shown as a
// line, as bars or as a height map.
//
// Points, the append flag, the colour and smoothing go out once; every other setting stays in the
// `legacychart` member and travels with each send until it is set again.
#include "welkor/core/scene/kind.hpp"
#include "welkor/render/npy.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {

py::handle legacychart_class;  // for super(LegacyChart, self)
// Compared by address in the constructor, so equal numbers don't count as the default.
py::handle default_domain, default_range;  // the constructor's defaults, to tell them from given values

// Fetches the colour message afresh at each call, so each component write in color() acts on what
// the member holds at that moment.
py::object color_of(py::handle self) { return core::get<"color">(core::member<"legacychart">(self)); }

}  // namespace

WELKOR_MODULE(legacychart, m) {
    m.doc() = "The LegacyChart scene object: a vector of values plotted as a line, bars or a height map.";
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    // Handed to each setter below as its last argument, but not to the constructor: the setter
    // lambdas return an empty object themselves, and this wrapper is what lets calls be chained.
    py::object chained = core::import_from(m, "welkor.render.wobj", "chained");
    core::import_all(m, "welkor.socket");

    core::Class c(m, "LegacyChart", py::make_tuple(wobj),
                  "A chart of a one-dimensional vector: a line graph, bars or a height map.\n\n"
                  "Points, colour and smoothing are sent once; the other settings are kept and sent again.");
    legacychart_class = c.handle();
    // Both defaults must exist before `__init__` is defined, since its argument list takes them.
    // release() gives up the reference without dropping it, so neither float is freed and its
    // address cannot be reused by a caller's number, which would then pass for the default.
    default_domain = py::float_(1.0).release();
    default_range = py::float_(1.0).release();

    // One given value is enough to write both: a domain of 5.0 alone stores domain 5.0 and range
    // 1.0. An explicit 1.0 is another float object than the default, so it is written and kept
    // too.
    c.def("__init__",
          {arg("nsocket"), arg("points", py::none()), arg("data_domain", default_domain),
           arg("data_range", default_range)},
          [](py::handle self, const Args& a) -> py::object {
              core::init_base(legacychart_class, self, a[0]);
              // Goes through the Python method, so a subclass's points() is the one used. No
              // append flag is passed, which leaves it at false.
              call<"points">(self, a[1]);
              // A domain or range the caller gave is applied (and then kept, like dimensions());
              // the defaults are left to the engine.
              if (a[2].ptr() != default_domain.ptr() || a[3].ptr() != default_range.ptr())
                  call<"dimensions">(self, a[2], a[3]);
              return py::object();
          });
    // A field belongs in this list only if it must not travel twice; one left out, such as
    // `domain`, is sent again each time.
    core::def_clear_data<"legacychart", "points", "append", "color", "smooth">(
        c, "Clears the one-shot settings (points, append, colour, smoothing) after a send.");
    c.def(
        "points", {arg("points", py::none()), arg("append", false)},
        [](py::handle self, const Args& a) -> py::object {
            // Returns before the append flag as well, so points(None, True) changes neither the
            // flag nor points still waiting to be sent.
            if (a[0].is_none()) return py::object();
            // The size is put forward before any write, so a refusal here leaves the pending
            // points and flag alone. With a four-byte float, 1,000 values count as 4,000 bytes.
            welkor::render::admit_items(welkor::render::item_count(a[0]), sizeof(float));
            core::replace_repeated<"legacychart", "points">(self, a[0]);
            // Written even when false: points(a, True) followed by points(b) before a send leaves
            // b pending with append off.
            core::write_value<"legacychart", "append">(self, a[1]);
            return py::object();
        },
        "The vector to plot (replaces points set since the last send), with the append flag.\n"
        "None writes nothing.",
        chained);
    c.def(
        "color", {arg("r", 0.0), arg("g", 0.0), arg("b", 0.0)},
        [](py::handle self, const Args& a) -> py::object {
            // one component at a time: those before a refused one stay written
            core::guarded<"legacychart", "color">(self, [&] { core::set<"x">(color_of(self), a[0]); });
            // Each component has its own guard, so if green is refused, the new red stays and blue
            // is not attempted. An omitted component is written as 0.0, not kept: color(g=1.0)
            // gives pure green.
            core::guarded<"legacychart", "color">(self, [&] { core::set<"y">(color_of(self), a[1]); });
            core::guarded<"legacychart", "color">(self, [&] { core::set<"z">(color_of(self), a[2]); });
            return py::object();
        },
        "Red, green and blue of the plotted data, each from 0 to 1; sent once.", chained);
    c.def("compress", {arg("compress", true)}, core::assign_setter<"legacychart", "compress">(),
          "Keeps the rendered points within a fixed space along X.", chained);
    c.def(
        "set_labels_with_indices", {arg("labels_with_indices_dict", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            // Labels are not cleared by a send, so {"a": 0} and, after a send, {"b": 1} travel
            // together next time.
            core::assign_items<"legacychart", "labels_with_indices">(self, a[0]);
            return py::object();
        },
        "Adds labels {label: index} shown beside the bars; labels already set stay.", chained);
    c.def(
        "dimensions", {arg("data_domain"), arg("data_range")},
        [](py::handle self, const Args& a) -> py::object {
            // Domain goes first: if the range is then refused, the new domain remains beside the
            // old range.
            core::write_scalar<"legacychart", "domain">(self, a[0]);
            core::write_scalar<"legacychart", "range">(self, a[1]);
            return py::object();
        },
        "The chart's domain and range; kept across sends.", chained);
    // Must be called again before each send that should be smoothed, even when the points are
    // replaced in between.
    c.def("smooth", {arg("smooth", true)}, core::assign_setter<"legacychart", "smooth">(),
          "Interpolates the points with a curved spline; sent once.", chained);
    // The envelope field is `bar_graph`, without the method's prefix. Only this flag is written; a
    // height map flag set earlier stays.
    c.def("as_bar_graph", {arg("enable_as_bar_graph", true)}, core::assign_setter<"legacychart", "bar_graph">(),
          "Renders the points as bars.", chained);
    c.def("color_floor", {arg("enable_color_floor", true)}, core::assign_setter<"legacychart", "color_floor">(),
          "Colours each whole bar by its point's value.", chained);
    c.def("add_border", {arg("enable_border", true)}, core::assign_setter<"legacychart", "add_border">(),
          "Draws a border.", chained);
    c.def("filled", {arg("enable_filled", true)}, core::assign_setter<"legacychart", "filled">(),
          "Fills the space under the line with a colour gradient.", chained);
    c.def(
        "heightmap", {arg("width"), arg("length"), arg("heightmap", true)},
        [](py::handle self, const Args& a) -> py::object {
            // The flag is written whatever the sizes are, so heightmap(0, 0, False) turns the
            // height map off and keeps its size.
            core::write_scalar<"legacychart", "heightmap">(self, a[2]);
            // A zero or missing size keeps the earlier one (the engine then squares the points).
            if (core::truth(a[1]) && core::truth(a[0])) {
                // Reached only with two non-zero sizes: after heightmap(32, 16), a call with 0 and
                // 64 still leaves 32 x 16.
                core::write_scalar<"legacychart", "width">(self, core::int_field_value(a[0]));
                core::write_scalar<"legacychart", "length">(self, core::int_field_value(a[1]));
            }
            return py::object();
        },
        "Renders the vector as a height map on a width x length plane; the size is set only when\n"
        "both are non-zero.",
        chained);
    // Does not switch the height map on; heightmap() sets that flag separately.
    c.def("wireframe", {arg("wireframe", true)}, core::assign_setter<"legacychart", "wireframe">(),
          "Draws the height map as a wireframe.", chained);
    core::def_clone(c, false);
}
