// welkor.explain.keras.keras_imgtools: loading pictures for the Keras explainers and saving
// images or explanation maps as PNG figures.
//
// `plt` and `PIL` are the module's names for matplotlib.pyplot and Pillow, imported when a
// function first needs them.
#include "welkor/core/binding/lazy.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/core/binding/prelude.hpp"

using namespace pybind11::literals;

namespace {

core::Globals g;

py::object pil_image() {
    py::module_::import("PIL.Image");  // the submodule, reached through the package's name
    return get<"Image">(core::lazy<"PIL">(g));
}

py::object load_image(const Args& a) {
    core::refuse_null(a[0], "file_path");
    py::object picture = core::invoke(get<"open">(pil_image()), a[0]);
    py::object rgb;
    try {
        rgb = call<"convert">(picture, py::str("RGB"));
    } catch (...) {
        call<"close">(picture);
        throw;
    }
    call<"close">(picture);  // the converted copy holds the pixels; the file need not stay open
    if (!a[1].is_none()) rgb = call<"resize">(rgb, a[1]);
    return core::invoke(get<"asarray">(g.get<"np">()), rgb);
}

py::object show_image(const Args& a) {
    core::refuse_null(a[1], "result_dir");  // before anything is drawn
    core::refuse_null(a[4], "title");
    py::object image = core::self_of(a[0]);
    py::object plt = core::lazy<"plt">(g), np = g.get<"np">();
    if (a[3].is_none()) core::invoke(get<"figure">(plt));
    core::invoke(get<"axis">(plt), py::str("off"));
    std::size_t ndim = py::len(get<"shape">(image));
    // `grayscale == True` on purpose: 1 and 1.0 choose the map, other true values do not
    if (ndim == 2 || a[2].equal(py::bool_(true))) {
        if (ndim == 3) image = get<"sum">(np)(core::invoke(get<"abs">(np), image), "axis"_a = 2);
        py::object vmax = core::invoke(get<"percentile">(np), image, py::int_(99));
        py::object vmin = core::invoke(get<"min">(np), image);
        get<"imshow">(plt)(image, "cmap"_a = get<"gray">(get<"cm">(plt)), "vmin"_a = vmin, "vmax"_a = vmax);
    } else {
        py::object shifted = image + py::float_(127.5);
        core::invoke(get<"imshow">(plt), call<"astype">(shifted, py::str("uint8")));
    }
    py::object path = a[1] + py::str("/") + a[4] + py::str(".png");
    // the format named, as the path always ends in ".png": with an empty title ("dir/.png")
    // matplotlib would see no extension and write "dir/.png.png"
    get<"savefig">(plt)(path, "bbox_inches"_a = "tight", "pad_inches"_a = 0, "format"_a = "png");
    return {};
}

}  // namespace

WELKOR_MODULE(keras_imgtools, m) {
    m.doc() = "Image tools for the Keras explainers: load_image and show_image.";
    g.bind(m);
    core::def_lazy(m, g, {{"plt", "matplotlib.pyplot", nullptr}, {"PIL", "PIL", nullptr}});
    core::import_as(m, "numpy", "np");

    core::def_function(m, "show_image",
                       {arg("image"), arg("result_dir"), arg("grayscale", true), arg("ax", py::none()),
                        arg("title", "")},
                       show_image);
    core::def_function(m, "load_image", {arg("file_path"), arg("size", py::none())}, load_image);
}
