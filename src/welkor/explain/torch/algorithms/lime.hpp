// What the torch LIME explainers (lime_picture.cpp beside this header and
// darknet/darknet_lime.cpp) share: their module names, the per-image transform, and the explain
// step around a classifier function. The two differ only in how a batch of pictures becomes the
// class scores fed to the soft-max.
#pragma once

#include <string>
#include <vector>

#include "welkor/core/binding/lazy.hpp"
#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/core/binding/prelude.hpp"
#include "welkor/core/binding/scope.hpp"

namespace welkor::explain::torch::algorithms {

using namespace welkor::core;  // the core's helpers, as the explainer modules write them

// The names both torch explainer modules bind: numpy, os and Pillow at once, the rest on first use.
inline void bind_torch_names(py::module_ m, Globals& g) {
    g.bind(m);
    def_lazy(m, g,
             {{"lime_image", "lime.lime_image", nullptr},
              {"torch", "torch", nullptr},
              {"transforms", "torchvision.transforms", nullptr},
              {"F", "torch.nn.functional", nullptr},
              {"mark_boundaries", "skimage.segmentation", "mark_boundaries"}});
    import_as(m, "PIL.Image", "Image");
    import_as(m, "numpy", "np");
    import_as(m, "os", "os");
}

inline constexpr const char* kTransformDoc =
    "Basic transform to convert ndarray to torch.Tensor.\n\n"
    "A torchvision Compose holding ToTensor() only: a channels-last picture becomes a channels-first\n"
    "float tensor, not resized, not normalised.";

inline constexpr const char* kBatchPredictDoc =
    "A batch prediction function the LIME Explainer requires.\n\n"
    "Takes a sequence of picture arrays (height x width x channels) and returns a numpy array of\n"
    "soft-max class probabilities, one row per picture.";

inline py::object preprocess_transform(const Globals& g) {
    py::object transforms = lazy<"transforms">(g);
    py::list steps;
    steps.append(get<"ToTensor">(transforms)());
    return get<"Compose">(transforms)(steps);
}

// Class scores of a batch on the model's device: the model's logits, or the detector's per-box
// output folded into one score per class.
using Scores = py::object (*)(const Globals& g, py::handle model, py::handle batch);

// The classifier function handed to the explainer: pictures -> N x C probabilities.
inline py::object batch_predict(const Globals& g, Scores scores, py::handle model, py::handle transform,
                                py::handle images) {
    using namespace pybind11::literals;
    call<"eval">(model);
    py::object torch = lazy<"torch">(g);
    py::list tensors;
    for (py::handle image : images) tensors.append(invoke(transform, image));
    py::object batch = get<"stack">(torch)(py::tuple(tensors), "dim"_a = 0);
    // next() of the builtins, so a model without parameters raises StopIteration
    py::object first = invoke(g.get<"next">(), call<"parameters">(model));
    batch = call<"to">(batch, get<"device">(first));
    py::object logits = scores(g, model, batch);
    py::object probs = get<"softmax">(lazy<"F">(g))(logits, "dim"_a = 1);
    return call<"numpy">(call<"cpu">(call<"detach">(probs)));
}

// lime_img / lime_img_darknet: explains the classifier's top label on `img`, marks the segment
// boundaries, optionally writes "<out_class>_LIME.jpg" into out_dir, returns the picture in 0..1.
inline py::object explain(const Globals& g, const char* qualname, Scores scores, const Args& a) {
    using namespace pybind11::literals;
    py::handle model = a[0], img = a[1], out_class = a[2], out_dir = a[3], min_weight = a[4];
    // the file's path is checked before the explanation, which takes a while
    py::object name;
    if (!out_dir.is_none()) {
        refuse_null(out_dir, "out_dir");
        name = call<"rstrip">(py::str(out_class), py::str("\n")) + py::str("_LIME.jpg");
        refuse_null(name, "out_class");
    }
    py::object transform = invoke(g.get<"get_preprocess_transform">());
    py::object classifier = make_function(
        g.module_name(), std::string(qualname) + ".<locals>.batch_predict", {arg("images")},
        [&g, scores, model = self_of(model), transform](const Args& b) {
            return batch_predict(g, scores, model, transform, b[0]);
        },
        kBatchPredictDoc);
    py::object explainer = get<"LimeImageExplainer">(lazy<"lime_image">(g))();
    py::object np = g.get<"np">();
    py::object processed = get<"array">(np)(img);
    py::object explanation = call_kw<"explain_instance">(explainer, {processed, classifier},
                                                         {{interned<"top_labels">(), py::int_(1)},
                                                          {interned<"hide_color">(), py::int_(0)},
                                                          {interned<"num_samples">(), py::int_(1000)}});
    py::object label = get<"top_labels">(explanation)[py::int_(0)];
    py::object pair = call_kw<"get_image_and_mask">(explanation, {label},
                                                     {{interned<"positive_only">(), py::bool_(false)},
                                                      {interned<"num_features">(), py::int_(10)},
                                                      {interned<"hide_rest">(), py::bool_(false)},
                                                      {interned<"min_weight">(), min_weight}});
    std::vector<py::object> image_mask = unpack(pair, 2);
    py::object &temp = image_mask[0], &mask = image_mask[1];
    py::object boundary = invoke(lazy<"mark_boundaries">(g), temp / py::float_(255.0), mask);
    py::object out_img = call<"astype">(boundary * py::int_(255), get<"uint8">(np));
    if (!out_dir.is_none()) {
        py::object picture = get<"fromarray">(g.get<"Image">())(out_img);
        call<"save">(picture, invoke(get<"join">(get<"path">(g.get<"os">())), out_dir, name));
    }
    return out_img / py::int_(255);
}

inline constexpr const char* kExplainDoc =
    "Performs LIME for a given image.\n\n"
    "Ribeiro, Singh and Guestrin, \"Why Should I Trust You?\": Explaining the Predictions of Any\n"
    "Classifier (2016).\n\n"
    "LIME highlights the areas positively and/or negatively associated with a given class on an image.\n\n"
    "Args:\n"
    "    model (torch.nn.Module): the classifier, run on the device of its first parameter.\n"
    "    img (PIL.Image): the picture to explain.\n"
    "    out_class (int): names the output file only; the explained class is the model's top one.\n"
    "    out_dir (str): directory of the output file \"<out_class>_LIME.jpg\", or None for no file.\n"
    "    min_weight (float): minimum weight to be highlighted: with min_weight > 0 only the segments\n"
    "        whose contribution weight is greater than min_weight (the strongly correlated ones) are.\n\n"
    "Returns:\n"
    "    numpy.ndarray: the picture with the segment boundaries marked, height x width x 3, in 0..1.";

// The module body both explainers share; `scores` and the explain function's name differ.
inline void define_module(py::module_ m, Globals& g, const char* name, Scores scores, const char* doc) {
    m.doc() = doc;
    bind_torch_names(m, g);
    def_function(
        m, "get_preprocess_transform", {}, [&g](const Args&) { return preprocess_transform(g); }, kTransformDoc);
    def_function(
        m, name, {arg("model"), arg("img"), arg("out_class"), arg("out_dir"), arg("min_weight")},
        [&g, name, scores](const Args& a) { return explain(g, name, scores, a); }, kExplainDoc);
}

}  // namespace welkor::explain::torch::algorithms
