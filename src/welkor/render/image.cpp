// welkor.render.image: Image, a picture shown in the engine's scene.
//
// The pixels travel as one NPY entry of the `image` member's np_array, made by the array codec,
// and go out once: each send clears them. An array is checked before anything is written: a
// numpy array of numbers (bool, integers or floats of any size; values as they are, unscaled,
// NaN included), height x width or height x width x channels with 1 to 4 channels, not empty.
#include "welkor/core/scene/checks.hpp"
#include "welkor/core/scene/kind.hpp"
#include "welkor/render/npy.hpp"
#include "welkor/core/binding/prelude.hpp"

#include <pybind11/numpy.h>

#include <string>

namespace {

core::Globals g;          // `np_to_binary`, looked up at call time
py::handle image_class;   // for super(Image, self)

constexpr Py_ssize_t kMaxChannels = 4;

std::string shape_text(int nd, const Py_ssize_t* shape) {
    std::string s = "(";
    for (int i = 0; i < nd; ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (nd == 1 ? ",)" : ")");
}

// The array to encode, after the checks above; errors name what is wrong.
void check_pixels(py::handle array) {
    auto& api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(array.ptr())) {
        core::raise_type("image data must be a numpy array", array);
    }
    auto* fields = py::detail::array_proxy(array.ptr());
    py::object dtype = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(fields->descr));
    py::object kind = get<"kind">(dtype);
    const char* k = PyUnicode_AsUTF8(kind.ptr());
    if (!k) throw py::error_already_set();
    if (std::string("biuf").find(k[0]) == std::string::npos || !get<"names">(dtype).is_none() ||
        !get<"subdtype">(dtype).is_none()) {
        std::string msg = "image data must hold numbers (bool, integer or float), not dtype " +
                          py::str(dtype).cast<std::string>();
        core::raise(PyExc_TypeError, msg.c_str());
    }
    const int nd = fields->nd;
    const Py_ssize_t* shape = fields->dimensions;
    if (nd != 2 && nd != 3) {
        std::string msg = "image data must be height x width or height x width x channels, not shape " +
                          shape_text(nd, shape);
        core::raise(PyExc_ValueError, msg.c_str());
    }
    if (shape[0] == 0 || shape[1] == 0) {
        std::string msg = "image data must not be empty, shape " + shape_text(nd, shape);
        core::raise(PyExc_ValueError, msg.c_str());
    }
    if (nd == 3 && (shape[2] < 1 || shape[2] > kMaxChannels)) {
        std::string msg = "image data must have 1 to 4 channels, last axis; got shape " + shape_text(nd, shape) +
                          " (a channels-first array needs transposing to height x width x channels)";
        core::raise(PyExc_ValueError, msg.c_str());
    }
}

// Replaces the pending pixels with `array`'s: checked and encoded first, so a refused array
// leaves the envelope as it was.
void set_pixels(py::handle self, py::handle array) {
    check_pixels(array);
    py::object encoded = welkor::render::npy_bytes(g, array);
    core::replace_repeated<"image", "np_array">(self, py::make_tuple(encoded));
}

}  // namespace

WELKOR_MODULE(image, m) {
    m.doc() = "The Image scene object: a picture shown in the engine's scene.";
    g.bind(m);
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    py::object chained = core::import_from(m, "welkor.render.wobj", "chained");
    core::import_from(m, "welkor.array_codec", "np_to_binary");

    core::Class c(m, "Image", py::make_tuple(wobj),
                  "A picture in the engine's scene: a numpy array, height x width or height x width x\n"
                  "channels (1 to 4), of any numeric dtype, sent as NPY bytes with the next send only.");
    image_class = c.handle();

    c.def(
        "__init__", {arg("nsocket"), arg("array", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            core::init_base(image_class, self, a[0]);
            if (!a[1].is_none()) set_pixels(self, a[1]);  // shown by the first send
            return py::object();
        },
        "Image(nsocket, array=None): an image showing `array` once sent. Sends nothing.");
    core::def_clear_data<"image", "np_array", "highlight">(c, "Clears the pixels after a send.");
    c.def(
        "data", {arg("array")},
        [](py::handle self, const Args& a) -> py::object {
            set_pixels(self, a[0]);
            return py::object();
        },
        "Replaces the pixels to send; sends nothing (unless automatic update is on).", chained);
    c.def(
        "update", {arg("data", py::none()), arg("debug", false)},
        [](py::handle self, const Args& a) -> py::object {
            if (!a[0].is_none()) set_pixels(self, a[0]);
            return core::call_super<"update">(image_class, self, a[1]);
        },
        "Replaces the pixels with `data` when given, then sends. Returns the object.");
    core::def_clone(c, false);
}
