// welkor.explain.torch.algorithms.lime_picture: LIME for a PyTorch image classifier.
//
// lime_img hands the picture and a batch classifier function to lime's image explainer, marks the
// segment boundaries of the top label's explanation and optionally writes them as a JPEG file.
// torch, torchvision, lime and scikit-image load on first use, not on import.
#include "welkor/explain/torch/algorithms/lime.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {

core::Globals g;

// The model's logits.
py::object logits(const core::Globals&, py::handle model, py::handle batch) { return core::invoke(model, batch); }

}  // namespace

WELKOR_MODULE(lime_picture, m) {
    welkor::explain::torch::algorithms::define_module(m, g, "lime_img", logits,
                              "LIME explanations of a PyTorch image classifier's prediction (lime_img).");
}
