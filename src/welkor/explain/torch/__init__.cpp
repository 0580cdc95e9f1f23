// welkor.explain.torch: explanations of torch image classifiers for the explain board.
// Gradient methods come from Captum; image generation and the inverted representation are
// gradient steps of our own; lime_picture hands over to the LIME module of `algorithms`. torch,
// Captum and that module load when a function first runs, so the package imports without them.
#include "welkor/explain/torch/gradients.hpp"
#include "welkor/explain/torch/synthesis.hpp"

namespace et = welkor::explain::torch;
using namespace pybind11::literals;

namespace {

// The order of steps matters: mode and size are settled on the PIL picture, and the values are
// scaled before mean and std apply, so both are given in 0..1 units, not 0..255. The result is a
// new CPU tensor, and the caller's picture is not changed.
py::object preprocess_image(py::handle picture, py::handle mean, py::handle std, py::handle resize_im) {
    py::object pil = py::module_::import("PIL.Image");
    // Arrays and tensors are refused here, by type name, before torch is loaded; the steps below
    // rely on PIL's mode, convert and resize.
    if (!py::isinstance(picture, pil.attr("Image"))) {
        std::string msg = "preprocess_image needs a PIL image, not " +
                          py::str(py::type::handle_of(picture).attr("__name__")).cast<std::string>();
        core::raise(PyExc_TypeError, msg.c_str());
    }
    py::object image = core::self_of(picture);
    // Three channels are needed further down: a greyscale picture would give a 2-D array that
    // transpose(2, 0, 1) rejects, and RGBA would give a fourth channel that a three-entry mean
    // does not fit.
    if (!py::str(get<"mode">(image)).equal(py::str("RGB"))) image = core::call<"convert">(image, py::str("RGB"));
    // Both sides are forced to 224, so a picture that is not square is stretched, not cropped.
    if (core::truth(resize_im)) image = core::call<"resize">(image, py::make_tuple(224, 224));
    py::object np = welkor::explain::numpy();
    py::object torch = core::ml::torch();
    py::object hwc = np.attr("divide")(np.attr("asarray")(image, np.attr("float32")), np.attr("float32")(255));
    // The transpose only changes the strides of the H x W x 3 array; the contiguous copy puts the
    // values in C x H x W order in memory, which from_numpy then shares instead of copying.
    py::object t = torch.attr("from_numpy")(np.attr("ascontiguousarray")(hwc.attr("transpose")(2, 0, 1)));
    // Reshaping to C x 1 x 1 makes three values broadcast over the channels; a plain vector of
    // three would be matched against the width instead. A single number becomes 1 x 1 x 1 and
    // applies to all channels.
    auto per_channel = [&](py::handle v) {
        return torch.attr("as_tensor")(v, "dtype"_a = torch.attr("float32")).attr("reshape")(-1, 1, 1);
    };
    // Subtraction comes before division: with mean 0.5 and std 0.5, a pixel of 255 goes 1.0, 0.5,
    // 1.0 and a pixel of 0 goes 0.0, -0.5, -1.0.
    if (!mean.is_none()) t = t - per_channel(mean);
    if (!std.is_none()) t = t / per_channel(std);
    return core::call<"unsqueeze">(t, py::int_(0));
}

// The LIME module's explainer in the board's four-argument form; a picture in another mode than
// RGB is converted first (the classifier takes three channels), and the model's training mode,
// which the explainer switches off, comes back afterwards.
py::object lime_picture(py::handle model, py::handle img, py::handle target, py::handle min_weight,
                        py::handle out_dir) {
    py::object lime = py::module_::import("welkor.explain.torch.algorithms.lime_picture");
    py::object picture = core::self_of(img);
    // An object without mode and convert, such as a numpy array, goes on unchanged; the explainer
    // turns it into an array itself.
    if (py::hasattr(picture, "mode") && py::hasattr(picture, "convert") &&
        !py::str(get<"mode">(picture)).equal(py::str("RGB")))
        picture = core::call<"convert">(picture, py::str("RGB"));
    et::ModelRun run(model);
    // lime_img takes out_dir before min_weight, the reverse of this function's order.
    py::object result = core::invoke(get<"lime_img">(lime), model, picture, target, out_dir, min_weight);
    // The restore has to follow the whole explanation, because the classifier function calls
    // eval() on the model again for every batch of perturbed pictures.
    run.restore();
    return result;
}

}  // namespace

// Each lambda reads its arguments by their position in the list beside it, so adding or moving a
// parameter means renumbering the a[i]. A parameter that is accepted but not passed on, such as
// class_name, still takes up a position.
WELKOR_MODULE(torch, m) {
    m.doc() = "Explanations of torch image classifiers: gradients, Grad-CAM, integrated gradients, LIME.\n\n"
              "target_class is one of the model's classes, 0 .. classes - 1 (another raises IndexError); None,\n"
              "where it is allowed, takes the model's first-ranked class.";
    auto tuple224 = py::make_tuple(224, 224);

    core::def_function(
        m, "preprocess_image", {arg("pil_image"), arg("mean"), arg("std"), arg("resize_im", false)},
        [](const Args& a) { return preprocess_image(a[0], a[1], a[2], a[3]); },
        "The picture as a float tensor 1 x 3 x H x W: RGB (other modes converted), 224 x 224 when resize_im,\n"
        "values / 255, then minus mean and divided by std per channel (either may be None).");
    core::def_function(
        m, "image_generation",
        {arg("model"), arg("target_class"), arg("regularize", true), arg("image_size", tuple224),
         arg("iterations", 150)},
        [](const Args& a) { return et::image_generation(a[0], a[1], core::truth(a[2]), a[3], a[4]); },
        "Class model visualisation: a picture (H x W x 3, 0..1) grown by gradient ascent on the class score,\n"
        "regularised (decay, blur, faint pixels cut) unless regularize is false.");
    core::def_function(
        m, "vanilla_backprop",
        {arg("model"), arg("prep_img"), arg("target_class", py::none()), arg("class_name", py::none()),
         arg("grad_times_image", false), arg("map_type", "default")},
        [](const Args& a) { return et::vanilla_backprop(a[0], a[1], a[2], core::truth(a[4]), a[5]); },
        "Gradient of the class score with respect to the image (times the image with grad_times_image).\n"
        "map_type: 'default' (H x W x 3, 0..1), 'grayscale' (H x W) or 'raw' (C x H x W).\n"
        "target_class None explains the first-ranked class; class_name is not used.");
    // With smooth_grad the batch size follows the input: 1 x 3 x 224 x 224 has 150528 elements,
    // and 1048576 / 150528 gives 6, so the 20 copies run as 6, 6, 6 and 2. The fixed seed draws
    // the same noise on each call.
    core::def_function(
        m, "guided_backprop",
        {arg("model"), arg("prep_img"), arg("target_class", py::none()), arg("class_name", py::none()),
         arg("map_type", "default"), arg("smooth_grad", false)},
        [](const Args& a) { return et::guided_backprop(a[0], a[1], a[2], a[4], core::truth(a[5])); },
        "Guided backpropagation (SmoothGrad over 20 noisy copies with smooth_grad); map_type as for\n"
        "vanilla_backprop.");
    // target_class has no default but may be None. A layer named in layer_list that the picture
    // never reaches fails the call, while with None such layers are dropped. original_image is
    // read for 'heatmap_on_image' only, where None raises ValueError.
    core::def_function(
        m, "gradcam",
        {arg("model"), arg("target_class"), arg("class_name"), arg("prep_img"), arg("original_image", py::none()),
         arg("layer_list", py::none()), arg("map_type", "heatmap")},
        [](const Args& a) { return et::gradcam(a[0], a[1], a[3], a[4], a[5], a[6]); },
        "Grad-CAM per layer: a dict from layer name to map, in the order of layer_list (names of the converted\n"
        "graph's nodes, such as '/features/0/Conv'), or, when it is None, of every 2-D convolution the\n"
        "picture reaches, under the names the model object gives their nodes.\n"
        "map_type: 'heatmap' (H x W x 3), 'grayscale' (H x W) or 'heatmap_on_image' (over original_image).");
    core::def_function(
        m, "guided_gradcam",
        {arg("model"), arg("target_class"), arg("class_name"), arg("prep_img"), arg("layer_list", py::none()),
         arg("map_type", "grayscale")},
        [](const Args& a) { return et::guided_gradcam(a[0], a[1], a[3], a[4], a[5]); },
        "Guided Grad-CAM per layer, as gradcam; map_type 'grayscale' (H x W), 'default' (H x W x 3) or 'raw'.");
    core::def_function(
        m, "inverted_representation",
        {arg("model"), arg("prep_img"), arg("inv_mean", py::none()), arg("inv_std", py::none()),
         arg("image_size", tuple224), arg("layer_list", py::none()), arg("iterations", 200)},
        [](const Args& a) { return et::inverted_representation(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); },
        "A picture (H x W x 3, 0..1) whose output at one layer (the last of layer_list, else the last 2-D\n"
        "convolution) matches the image's; inv_mean / inv_std (-mean, 1 / std) undo the normalisation.");
    // The image, a[3], goes ahead of the class, a[1], unlike in the Grad-CAM calls. Halving rounds
    // up, so steps=7 gives 4 points and steps=1 gives 1; steps below 1 raise ValueError.
    core::def_function(
        m, "integrated_gradients",
        {arg("model"), arg("target_class"), arg("class_name"), arg("prep_img"), arg("steps", 100),
         arg("map_type", "default")},
        [](const Args& a) { return et::integrated_gradients(a[0], a[3], a[1], a[4], a[5]); },
        "Integrated gradients from an all-zero input, Gauss-Legendre at (steps + 1) // 2 points (Captum's\n"
        "default 50 for steps=100), run in batches of bounded memory; map_type as for vanilla_backprop.");
    // target_class is required even when no file is written, and it does not steer the
    // explanation: 5 with an out_dir gives "5_LIME.jpg", whichever class ranks first.
    core::def_function(
        m, "lime_picture",
        {arg("model"), arg("img"), arg("target_class"), arg("min_weight", 0.0), arg("out_dir", py::none())},
        [](const Args& a) { return lime_picture(a[0], a[1], a[2], a[3], a[4]); },
        "LIME of the picture for the model's first-ranked class (H x W x 3, 0..1), by the explainer of\n"
        "welkor.explain.torch.algorithms.lime_picture; target_class names the file written in out_dir.");
}
