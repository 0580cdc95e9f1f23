// welkor.explain.keras: explanations of Keras image classifiers for the explain board, written
// with TensorFlow's gradient tape (batched where a method takes many samples), plus the package's
// own bindings of the image loader (keras_imgtools) and the LIME explainer (algorithms.tf_lime).
// TensorFlow and those modules load when a function first runs, so the package imports without them.
//
// The functions take the image batch on the 0..255 scale the model is fed with (uint8 or float),
// explain its first image, and write no files: result_dir is accepted for the board's call form.
#include "welkor/core/binding/paths.hpp"
#include "welkor/explain/keras/layers.hpp"

namespace ek = welkor::explain::keras;
using namespace pybind11::literals;

namespace {

// The gradient methods' shared help text and parameters (model, img, result_dir, out_class, loss,
// with use_guided_grads before loss for grad x image).
const char* const gradient_help =
    "\nimg: image batch (1 x H x W x C, 0..255, uint8 or float); out_class: class to explain, 0 .. classes - 1\n"
    "(None: the first-ranked; another value raises ValueError); loss: loss(y_true, y_pred) with y_true\n"
    "one-hot, called with the model's outputs as they are; None for categorical cross-entropy of the\n"
    "soft-maxed output: outputs that are probabilities already are taken as they are, others (logits) are\n"
    "soft-maxed. The gradients are those of minus the loss. result_dir is not used.";

// The parameter order built here fixes the indices each body reads: a[0] model, a[1] img, a[2]
// result_dir, a[3] out_class, a[4] loss. With guided_switch, a[4] is use_guided_grads and loss
// moves to a[5]. A change to this list must be matched in every lambda passed in below.
void def_gradient(py::module_ m, const char* name, const char* head, core::FunctionBody body,
                  bool guided_switch = false) {
    std::vector<core::Param> params{arg("model"), arg("img"), arg("result_dir", py::none()),
                                    arg("out_class", py::none())};
    // Added between out_class and loss, so a caller who passes loss by position has to count one
    // place further for this one form.
    if (guided_switch) params.push_back(arg("use_guided_grads", false));
    params.push_back(arg("loss", py::none()));
    // The shared text opens with a line break, so head keeps its own lines at the top of the help.
    std::string doc = std::string(head) + gradient_help;
    core::def_function(m, name, std::move(params), std::move(body), doc.c_str());
}

// The LIME explainer of algorithms.tf_lime; the result directory is made when it is missing, since
// the explainer saves its figure there (after the whole computation) without making it.
py::object tf_lime(py::handle model, py::handle img_path, py::handle result_dir, py::handle visualize) {
    // Imported inside the call, not when the package loads, so a script that never asks for LIME
    // does not load that module.
    py::object lime = py::module_::import("welkor.explain.keras.algorithms.tf_lime");
    // result_dir is checked only when a figure will be saved, and before anything else is done
    // with it: a value turned down here creates no directory and starts no explanation.
    if (core::truth(visualize)) core::refuse_null(result_dir, "result_dir");
    // Only a non-empty string is made into a directory, since makedirs raises on an empty name;
    // any other value goes on to the explainer as it is. Missing parent directories are made too,
    // and exist_ok lets a second run into the same directory pass.
    if (core::truth(visualize) && PyUnicode_Check(result_dir.ptr()) && py::len(result_dir) > 0)
        py::module_::import("os").attr("makedirs")(result_dir, "exist_ok"_a = true);
    // A new explainer for each call costs little: its constructor stores nothing, and the work is
    // all in lime_picture.
    py::object explainer = core::invoke(get<"Lime">(lime));
    return core::call_kw<"lime_picture">(explainer, {},
                                         {{py::str("img_path"), img_path},
                                          {py::str("model"), model},
                                          {py::str("result_dir"), result_dir},
                                          {py::str("visualize"), visualize}});
}

}  // namespace

// The body only registers functions and one attribute; the work and the heavier imports wait
// inside the lambdas until a call. The lambdas pick their arguments by position, so each index
// must agree with the parameter list beside it or with the one def_gradient builds.
WELKOR_MODULE(keras, m) {
    m.doc() =
        "Explanations of Keras image classifiers: gradients, integrated gradients, SmoothGrad, occlusion,\n"
        "visual backprop, Grad-CAM, LIME; and the Keras image loader.\n\n"
        "The methods that run many copies of the image (integrated gradients, SmoothGrad, occlusion, smoothed\n"
        "visual backprop) pass as many at a time as BATCH_BYTES of activations hold (3 GiB unless a script sets\n"
        "it; one sample's activations are the model's layer outputs for one image), in passes of even size.";
    // The wide cast matters: 3 GiB is 3,221,225,472, above the 2,147,483,647 a 32-bit int can
    // hold. Setting the attribute changes the module's value, not the C++ constant it starts from.
    m.attr("BATCH_BYTES") = py::int_(static_cast<long long>(ek::kBatchBytes));
    // One None object serves as the default in the definitions below that name it; it cannot be
    // modified, so sharing it is harmless.
    auto none = py::none();
    core::def_function(
        m, "load_image", {arg("file_path"), arg("size", none)},
        [](const Args& a) {
            py::object tools = py::module_::import("welkor.explain.keras.keras_imgtools");
            return core::invoke(get<"load_image">(tools), a[0], a[1]);
        },
        "The picture at file_path as H x W x 3 uint8 (RGB), resized to size (width, height) when given;\n"
        "from welkor.explain.keras.keras_imgtools.");
    // result_dir has no default here, unlike in the other explanations, so a caller passes it even
    // with visualize left false; it is then neither checked nor created.
    core::def_function(
        m, "tf_lime", {arg("model"), arg("img_path"), arg("result_dir"), arg("visualize", false)},
        [](const Args& a) { return tf_lime(a[0], a[1], a[2], a[3]); },
        "LIME of the image for the model's first-ranked class: (image H x W x 3 in 0..1, mask), by Lime of\n"
        "welkor.explain.keras.algorithms.tf_lime. With visualize, saves result_dir/Lime_Picture.png, making\n"
        "the directory when missing. A Keras model's predict runs with verbose=0 (no progress bar per batch);\n"
        "rows that are no probabilities (logits) are soft-maxed before lime reads them.");
    // The body skips a[2], which is result_dir: it is accepted so that all these functions can be
    // called alike, but never reaches the method. The other gradient bodies skip it too.
    def_gradient(m, "keras_vanilla_backprop", "Vanilla backprop: the input gradient, H x W x C.",
                 [](const Args& a) { return ek::vanilla_backprop(a[0], a[1], a[3], a[4]); });
    def_gradient(m, "keras_integrated_grad",
                 "Integrated gradients from a black image, 100 midpoints in batches (BATCH_BYTES): H x W x C.",
                 [](const Args& a) { return ek::integrated_gradients(a[0], a[1], a[3], a[4]); });
    def_gradient(m, "keras_smoothgrad",
                 "SmoothGrad over 25 noisy copies in batches (BATCH_BYTES): H x W (|mean gradient| summed over\n"
                 "channels).",
                 [](const Args& a) { return ek::smoothgrad(a[0], a[1], a[3], a[4]); });
    def_gradient(m, "keras_guided_backprop", "Guided backprop (guided ReLU): H x W x C.",
                 [](const Args& a) { return ek::guided_backprop(a[0], a[1], a[3], a[4]); });
    // The closing true asks def_gradient for the extra switch, which is why this body alone reads
    // loss from a[5]. The switch goes through core::truth, so a caller may give 1 or 0 as well as
    // a bool.
    def_gradient(
        m, "keras_gradximage", "Gradient (guided with use_guided_grads) times image: H x W x C.",
        [](const Args& a) { return ek::grad_x_image(a[0], a[1], a[3], core::truth(a[4]), a[5]); }, true);
    def_gradient(m, "keras_gradcam",
                 "Grad-CAM: a dict of H x W x 3 heatmaps, one per convolution node, keyed by the node names\n"
                 "the model object gives the converted graph: '<layer>/BiasAdd', then '<layer>/BiasAdd_1', ...\n"
                 "for a layer's further nodes (a layer run twice, a separable convolution's second part).",
                 [](const Args& a) { return ek::gradcam(a[0], a[1], a[3], a[4]); });
    // Takes the same arguments at the same positions as keras_gradcam, and the shared keys let a
    // caller pair the two results node by node.
    def_gradient(m, "keras_guided_gradcam",
                 "Guided Grad-CAM: a dict of H x W maps (0..1), one per convolution node, keyed as for\n"
                 "keras_gradcam.",
                 [](const Args& a) { return ek::guided_gradcam(a[0], a[1], a[3], a[4]); });
    // Registered directly, not through def_gradient, because it takes neither a class nor a loss.
    // Its batch is named x, so a keyword call with img fails, and a[3] is the smoothing switch
    // here, not out_class.
    core::def_function(
        m, "keras_visual_back_prop", {arg("model"), arg("x"), arg("result_dir", none), arg("smoothing", false)},
        [](const Args& a) { return ek::visual_backprop(a[0], a[1], core::truth(a[3])); },
        "Visual backprop: the convolution layers' mean activations multiplied from the deepest up, H x W in\n"
        "0..1 (the mean over 25 noisy copies with smoothing). x: image batch on the 0..255 scale.");
    // Also registered directly: the first four parameters match the gradient methods, but a[4] is
    // postprocess_fn, not a loss. None is passed through for both optional values, leaving the
    // choice of class and the soft-max to the method. By the 1/8 rule, a 224-pixel side gives a
    // 28-pixel patch.
    core::def_function(
        m, "keras_occlusion_sensitivity",
        {arg("model"), arg("img"), arg("result_dir", none), arg("out_class", none), arg("postprocess_fn", none)},
        [](const Args& a) { return ek::occlusion(a[0], a[1], a[3], a[4]); },
        "Occlusion sensitivity: the fall of the class probability when a patch (1/8 of the image side, in\n"
        "the image's mean colour) covers each pixel, H x W. out_class as for the gradient methods.\n"
        "postprocess_fn(outputs) gives the batch's class probabilities (N x classes); None takes the model's\n"
        "outputs, soft-maxed unless they are probabilities already.");
}
