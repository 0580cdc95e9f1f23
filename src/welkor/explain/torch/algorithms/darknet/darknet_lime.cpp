// welkor.explain.torch.algorithms.darknet.darknet_lime: LIME for a Darknet detector given as a
// torch module.
//
// As lime_picture, except for the class scores: the detector returns a sequence whose first
// element is N x boxes x (5 + C); a picture's scores are its column sums over the boxes without
// the five leading entries. torch, torchvision, lime and scikit-image load on first use.
#include "welkor/explain/torch/algorithms/lime.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {

core::Globals g;

py::object class_scores(const core::Globals& g, py::handle model, py::handle batch) {
    using namespace pybind11::literals;
    py::object outputs = core::invoke(model, batch);
    py::object summed = get<"sum">(core::lazy<"torch">(g))(outputs[py::int_(0)], "dim"_a = 1);
    return summed[py::make_tuple(py::slice(), py::slice(py::int_(5), py::none(), py::none()))];
}

}  // namespace

WELKOR_MODULE(darknet_lime, m) {
    welkor::explain::torch::algorithms::define_module(m, g, "lime_img_darknet", class_scores,
                              "LIME explanations for a Darknet detection model (lime_img_darknet): the per-box\n"
                              "class scores are summed over the boxes before the soft-max.");
}
