// welkor.render.surfchart: SurfChart, a 3D chart of points, shown as points or as a surface.
//
// The points go out once (the engine adds them to its chart or starts over, as `append` says);
// the two display flags stay in the `surfchart` member and travel with every send.
#include "welkor/core/scene/kind.hpp"
#include "welkor/render/npy.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {

py::handle surfchart_class;  // for super(SurfChart, self)

Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Coordinate i of every point of the transposed array, flattened, as a list of numbers.
py::object coordinate(py::handle transposed, long i) {
    return call<"tolist">(call<"flatten">(pb::item(transposed, i)));
}

// Each field gets all of its new items or keeps its old ones; the fields before a refused one
// stay replaced and `append` is written last.
void write_points(py::handle self, py::handle x, py::handle y, py::handle z, py::handle append) {
    using welkor::render::item_count;
    welkor::render::admit_items(item_count(x) + item_count(y) + item_count(z), sizeof(float));
    core::replace_repeated<"surfchart", "points_X">(self, x);
    core::replace_repeated<"surfchart", "points_Y">(self, y);
    core::replace_repeated<"surfchart", "points_Z">(self, z);
    core::write_value<"surfchart", "append">(self, append);
}

}  // namespace

WELKOR_MODULE(surfchart, m) {
    m.doc() = "The SurfChart scene object: a 3D chart of points, shown as points or as a surface.";
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    py::object chained = core::import_from(m, "welkor.render.wobj", "chained");

    core::Class c(m, "SurfChart", py::make_tuple(wobj),
                  "A 3D chart: points shown one by one or as a surface spanned between them.\n\n"
                  "New points replace the chart's points in the engine, or are added to them (append).");
    surfchart_class = c.handle();

    // The default lists are only measured, never changed.
    c.def("__init__",
          {arg("nsocket"), arg("points", py::list()), arg("x", py::list()), arg("y", py::list()), arg("z", py::list())},
          [](py::handle self, const Args& a) -> py::object {
              core::init_base(surfchart_class, self, a[0]);
              if (length(a[1]) > 0)
                  call<"set_3Dpoints">(self, a[1]);
              else if (length(a[2]) > 0)
                  call<"set_points">(self, a[2], a[3], a[4]);
              return py::object();
          });
    core::def_clear_data<"surfchart", "points_X", "points_Y", "points_Z", "append">(
        c, "Clears the points and `append` after a send; the display flags stay.");
    c.def(
        "set_3Dpoints", {arg("points", py::none()), arg("append", false)},
        [](py::handle self, const Args& a) -> py::object {
            if (a[0].is_none()) return py::object();
            // Reversing the axes puts coordinate i of every point at index i; the engine's y is
            // up, so the array's third coordinate goes to points_Y and its second to points_Z.
            py::object t = core::get<"T">(a[0]);
            py::object x = coordinate(t, 0), y = coordinate(t, 2), z = coordinate(t, 1);
            write_points(self, x, y, z, a[1]);
            return py::object();
        },
        "Points from an array whose last axis holds (x, y, z); the array's z is sent as the\n"
        "engine's y (up) and its y as the engine's z. None writes nothing.",
        chained);
    c.def(
        "set_points", {arg("x"), arg("y"), arg("z"), arg("append", false)},
        [](py::handle self, const Args& a) -> py::object {
            write_points(self, a[0], a[1], a[2], a[3]);
            return py::object();
        },
        "Points from three coordinate sequences, sent as they are (their lengths are not checked).", chained);
    c.def("as_surface", {arg("surface", false)}, core::assign_setter<"surfchart", "as_surface">(),
          "A surface between the points (true) or the points alone (false); kept across sends.", chained);
    c.def("wireframe", {arg("enable_wireframe", true)}, core::assign_setter<"surfchart", "wireframe">(),
          "Draws the surface as a wireframe; kept across sends.", chained);
    core::def_clone(c, false);
}
