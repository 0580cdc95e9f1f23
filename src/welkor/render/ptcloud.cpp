// welkor.render.ptcloud: PtCloud, a point cloud that the engine reads from a file.
//
// The object sends the file's absolute path (envelope `filepath`) and a few display settings
// (the `ptcloud` member); everything goes out once and is cleared after each send.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {

core::Globals g;
py::handle ptcloud_class;  // for super(PtCloud, self)

// ptcloud.<F>.value = os.path.abspath(path)
template <core::Lit F>
core::MethodBody texture() {
    return [](py::handle self, const Args& a) -> py::object {
        py::object path = core::abspath(g, a[0], "filepath");
        core::write_value<"ptcloud", F>(self, path);
        return py::object();
    };
}

// ptcloud.<F>.value = 1.0 or 0.0 by the argument's truth: the engine reads these flags as floats.
template <core::Lit F>
core::MethodBody float_flag() {
    return [](py::handle self, const Args& a) -> py::object {
        py::float_ v(core::truth(a[0]) ? 1.0 : 0.0);
        core::write_value<"ptcloud", F>(self, v);
        return py::object();
    };
}

}  // namespace

WELKOR_MODULE(ptcloud, m) {
    m.doc() = "The PtCloud scene object: a point cloud read by the engine from a file.";
    g.bind(m);
    core::import_as(m, "os", "os");
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    py::object chained = core::import_from(m, "welkor.render.wobj", "chained");

    core::Class c(m, "PtCloud", py::make_tuple(wobj),
                  "A point cloud, read by the engine from a file (las, laz, xml, obj, gltf, glb, ply).\n\n"
                  "The object sends the file's absolute path and display settings; each goes out with the\n"
                  "next send only.");
    ptcloud_class = c.handle();

    c.def("__init__", {arg("nsocket"), arg("filepath", py::none())}, [](py::handle self, const Args& a) -> py::object {
        core::init_base(ptcloud_class, self, a[0]);
        if (!a[1].is_none()) call<"obj">(self, a[1]);  // "" is a path: the working directory
        return py::object();
    });
    core::def_clear_data<"ptcloud", "elevation_texture", "particle_texture", "point_is_circle", "point_is_deep",
                         "point_size">(c, "Clears the five display settings after a send.");
    c.def(
        "obj", {arg("filepath", "")},
        [](py::handle self, const Args& a) -> py::object {
            py::object path = core::abspath(g, a[0], "filepath");
            pb::append<"filepath">(core::get<"proto">(self), path);
            return py::object();
        },
        "Adds a point cloud file, by its absolute path (not checked), to the next send.", chained);
    c.def("elevation_texture", {arg("filepath", "")}, texture<"elevation_texture">(),
          "A vertical texture image that colours each point by its height (absolute path).", chained);
    c.def("particle_texture", {arg("filepath", "")}, texture<"particle_texture">(),
          "An image drawn in place of each point (absolute path).", chained);
    c.def("point_is_circle", {arg("is_circle", false)}, float_flag<"point_is_circle">(),
          "Points drawn as circles (true) or squares (false).", chained);
    c.def("point_is_deep", {arg("is_deep", false)}, float_flag<"point_is_deep">(),
          "Points shaded (true) or flat (false).", chained);
    c.def(
        "point_size", {arg("size", 0.1)},
        [](py::handle self, const Args& a) -> py::object {
            static py::handle zero = py::int_(0).release();
            // 0, negative sizes and NaN (not greater than 0) fall back to the default
            py::object positive = core::steal_or_throw(PyObject_RichCompare(a[0].ptr(), zero.ptr(), Py_GT));
            static py::handle fallback = py::float_(0.1).release();
            core::write_value<"ptcloud", "point_size">(self, core::truth(positive) ? a[0] : fallback);
            return py::object();
        },
        "The size of each point; a size not greater than 0 is sent as 0.1.", chained);
    core::def_clone(c, true);
}
