// welkor.explain.keras.algorithms.tf_lime: LIME for a Keras image classifier.
//
// Lime.lime_picture scales the picture to 0..1, hands it and model.predict (with verbose=0 when
// it takes that; rows that are no probabilities soft-maxed) to lime's image explainer, keeps the
// explanation of the top-scored class and optionally saves the segment boundaries drawn by pyplot
// as "<result_dir>/Lime_Picture.png".
//
// lime, TensorFlow, scikit-image and pyplot load on first use, so the module imports without
// them. When lime first fails to import, the folder two levels above the working directory is
// added to the module search path (once, as an absolute entry, so its meaning stays when the
// directory changes) and lime is imported from there or the error reaches the caller.
#include "welkor/core/binding/lazy.hpp"
#include "welkor/core/binding/ml.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/core/binding/scope.hpp"
#include "welkor/core/binding/prelude.hpp"

#include <vector>

using namespace pybind11::literals;

namespace {

core::Globals g;
py::handle lazy_getattr;  // the lazy-name __getattr__, behind this module's own

bool is_lime_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(name.ptr(), "lime") == 0 ||
           PyUnicode_CompareWithASCIIString(name.ptr(), "lime_image") == 0;
}

// The lime names, with the fallback search path when lime cannot be imported at once.
py::object import_lime(py::handle name) {
    static bool fallback_added = false;
    try {
        return core::invoke(lazy_getattr, name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || fallback_added) throw;  // an interrupt is not a missing library
    }
    py::object path = get<"path">(g.get<"os">());
    py::object relative = core::invoke(get<"join">(path), py::str(".."), py::str(".."));
    call<"append">(get<"path">(g.get<"sys">()), core::invoke(get<"abspath">(path), relative));
    fallback_added = true;
    return core::invoke(lazy_getattr, name);
}

// One picture of the batch, 1 x height x width x channels, as 64-bit floats in 0..1.
py::object transform_one(py::handle item) {
    py::object picture;
    if (PyUnicode_Check(item.ptr())) {
        core::refuse_null(item, "path_list");
        // the converted copy holds the pixels: the file need not stay open
        py::object opened = get<"open">(g.get<"Image">())(item);
        core::with(opened, [&] {
            picture = call<"resize">(call<"convert">(opened, py::str("RGB")), py::make_tuple(224, 224));
        });
    } else {
        picture = item[py::int_(0)];
    }
    py::object np = g.get<"np">();
    py::object array = get<"img_to_array">(core::lazy<"image">(g))(picture);
    array = get<"expand_dims">(np)(array, "axis"_a = 0) / py::float_(255.0);
    return call<"astype">(array, get<"double">(np));
}

// The classifier lime calls, a hundred times per explanation: the model's predict, whose rows lime
// takes for class probabilities. Rows that are not probabilities (a head that ends in logits) are
// soft-maxed first, by the package's one rule. A predict that takes `verbose` (Keras') runs with
// verbose=0, since a progress bar per batch is no output of the caller's. A model without predict
// fails here, before sampling.
py::object classifier_of(py::handle model) {
    py::object predict = get<"predict">(model);
    bool quiet = core::ml::takes_verbose(predict);
    return core::make_function(
        g.module_name(), "Lime.lime_picture.<locals>.predict", {arg("images")},
        [model = core::self_of(model), predict, quiet](const Args& a) {
            py::object scores = quiet ? core::ml::predict(model, a[0]) : core::invoke(predict, a[0]);
            return core::ml::as_probabilities(g.get<"np">(), scores);
        });
}

}  // namespace

WELKOR_MODULE(tf_lime, m) {
    m.doc() = "LIME explanations of a Keras image classifier's prediction (Lime().lime_picture).\n\n"
              "Needs the lime library: pip install lime";
    g.bind(m);
    core::def_lazy(m, g,
                   {{"lime", "lime", nullptr},
                    {"lime_image", "lime.lime_image", nullptr},
                    {"mark_boundaries", "skimage.segmentation", "mark_boundaries"},
                    {"image", "tensorflow.keras.preprocessing", "image"},
                    {"plt", "matplotlib.pyplot", nullptr}});
    // In front of the lazy names: TensorFlow loads with Keras 2 behaviour (tf-keras) however
    // `image` is first reached, and lime gets its fallback search path.
    lazy_getattr = py::object(m.attr("__getattr__")).release();  // kept for the process
    core::def_function(m, "__getattr__", {arg("name")}, [](const Args& a) {
        if (is_lime_name(a[0])) return import_lime(a[0]);
        if (PyUnicode_Check(a[0].ptr()) && PyUnicode_CompareWithASCIIString(a[0].ptr(), "image") == 0)
            core::ml::tensorflow();
        return core::invoke(lazy_getattr, a[0]);
    });
    core::import_as(m, "os", "os");
    core::import_as(m, "sys", "sys");
    core::import_as(m, "PIL.Image", "Image");
    core::import_as(m, "numpy", "np");

    py::object object_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    core::Class c(m, "Lime", py::make_tuple(object_type), "LIME explanations for Keras image classifiers.");
    c.def("__init__", {}, [](py::handle, const Args&) { return py::object(); });

    c.def(
        "transform_img_fn", {arg("path_list")},
        [](py::handle, const Args& a) -> py::object {
            py::list out;
            for (py::handle item : a[0]) out.append(transform_one(item));
            return get<"vstack">(g.get<"np">())(out);
        },
        "Transforms the images into a numpy array so that they can be taken as input to the model.\n\n"
        "Args:\n"
        "    path_list: the paths of the images (a path is loaded as RGB and resized to 224 x 224); an\n"
        "        item that is not a string is a batch whose first image (0..255) is used as it is.\n\n"
        "Returns:\n"
        "    numpy.ndarray: the numpy stack of the images, N x height x width x channels, in 0..1.");

    c.def(
        "lime_picture", {arg("img_path"), arg("model"), arg("result_dir"), arg("visualize", false)},
        [](py::handle self, const Args& a) -> py::object {
            // the paths before the explanation, which takes a while
            core::refuse_null(a[0], "img_path");
            if (core::truth(a[3])) core::refuse_null(a[2], "result_dir");
            py::object explainer = get<"LimeImageExplainer">(core::lazy<"lime_image">(g))();
            py::list items;
            items.append(a[0]);
            py::object picture = call<"transform_img_fn">(self, items)[py::int_(0)];
            py::object explanation = core::call_kw<"explain_instance">(
                explainer, {picture, classifier_of(a[1])},
                {{core::interned<"top_labels">(), py::int_(5)},
                 {core::interned<"hide_color">(), py::int_(0)},
                 {core::interned<"num_samples">(), py::int_(1000)}});
            py::object label = get<"top_labels">(explanation)[py::int_(0)];
            std::vector<py::object> image_mask = core::unpack(
                core::call_kw<"get_image_and_mask">(explanation, {label},
                                                    {{core::interned<"positive_only">(), py::bool_(false)},
                                                     {core::interned<"num_features">(), py::int_(10)},
                                                     {core::interned<"hide_rest">(), py::bool_(false)}}),
                2);
            py::object &temp = image_mask[0], &mask = image_mask[1];
            if (core::truth(a[3])) {
                py::object plt = core::lazy<"plt">(g);
                get<"imshow">(plt)(core::invoke(core::lazy<"mark_boundaries">(g), temp, mask));
                get<"axis">(plt)("off");
                py::object path = a[2] + py::str("/Lime_Picture.png");
                get<"savefig">(plt)(path, "bbox_inches"_a = "tight", "pad_inches"_a = 0);
            }
            return py::make_tuple(temp, mask);
        },
        "Calculates the LIME explanation of the image for a model.\n\n"
        "Args:\n"
        "    img_path: the path of the image (or a batch whose first image is explained).\n"
        "    model: the Keras classifier; its predict gives one row of class scores per image: probabilities,\n"
        "        or scores such as logits, which are soft-maxed first (a predict that takes verbose runs with\n"
        "        verbose=0: no progress bar per batch).\n"
        "    result_dir: the resulting directory to save the lime image (\"Lime_Picture.png\").\n"
        "    visualize: draw the segment boundaries and save them as that picture.\n\n"
        "Returns:\n"
        "    temp: the image, with the explaining segments marked.\n"
        "    mask: the mask that marks the LIME area.");
}
