// The PyTorch explanation run and its algorithm set (package welkor.explain.torch).
#pragma once

#include "welkor/core/binding/paths.hpp"
#include "welkor/explainboard/algorithms.hpp"
#include "welkor/explainboard/pictures.hpp"

namespace welkor::explainboard {

// Has the form populate_xai_layer_list expects of a predicate: one graph node in a[0], a bool out.
// A true answer puts the node's name into layer_list.
inline py::object torch_layer(const Args& a) { return py::bool_(conv_named<"Conv">(a[0])); }

// A C x H x W picture array as the run takes it: three channels, values 0..255 whatever the
// element type, cast to uint8 without scaling. Floats all within 0..1 (the torch convention)
// would show and be explained as a nearly black picture: that draws a warning.
inline void check_torch_array(py::handle chw) {
    py::object shape = core::get<"shape">(chw);
    // The length is tested first, so a zero-dimensional array never reaches shape[0]. A shape of
    // (3, 224, 320) passes; (224, 320, 3) fails on its first axis and (1, 3, 224, 320) on its
    // length.
    if (py::len(shape) != 3 || py::int_(shape[py::int_(0)]).cast<long long>() != 3)
        core::raise(PyExc_ValueError, "img_data must be one RGB picture, 3 x H x W (channels first), not an array "
                                       "of shape " + shape_text(chw) + "; the board explains models that take RGB "
                                       "pictures");
    // Has to come before Span, as numpy's min and max raise an error of their own on an empty
    // array.
    refuse_empty(chw);
    char kind = numeric_kind(chw, "numbers from 0 to 255");
    Span span(chw);
    // Both ends are allowed: 0 and 255 pass, -1 and 256 do not. This keeps the later uint8 cast
    // within what that type can hold.
    if (!span.within(0, 255))
        core::raise(PyExc_ValueError, "img_data must hold values from 0 to 255, not " + span.text());
    // An all-zero float picture draws no warning, since it is black on either scale. With a
    // maximum of 0.9 every element would be cast to 0.
    if (kind == 'f' && span.hi <= py::float_(1.0) && span.hi > py::float_(0.0))
        core::warn(PyExc_UserWarning,
                   "img_data holds floats " + span.text() +
                       ", but explain_torch takes pictures as 0..255 and casts them to uint8 without scaling: this "
                       "one is explained as a nearly black picture (multiply it by 255)");
}

// The input picture and its width from a path, a 3 x H x W array or tensor (0..255), or a
// Pillow image.
inline std::pair<py::object, py::object> torch_picture(py::handle img_data, py::handle torch) {
    py::object image_mod = g.get<"Image">();
    if (PyUnicode_Check(img_data.ptr())) {
        core::refuse_null(img_data, "img_data");
        py::object picture = image_mod.attr("open")(img_data).attr("convert")("RGB");
        return {picture, core::get<"width">(picture)};
    }
    // An array is read as numpy gives it: the same picture as through a tensor sharing its memory,
    // without torch's warning on read-only arrays or its refusal of negative strides.
    py::object chw;
    if (is_instance(img_data, np().attr("ndarray")))
        chw = py::reinterpret_borrow<py::object>(img_data);
    else if (is_instance(img_data, torch.attr("Tensor")))
        chw = img_data.attr("detach")().attr("numpy")();
    // chw is still a null object, which is not the same as None, when neither test matched; the
    // Pillow case is tried next.
    if (chw) {
        check_torch_array(chw);
        // Moves the channels last, as fromarray needs for RGB: (3, 224, 320) becomes (224, 320,
        // 3), and the width returned below is 320. The cast drops fractions, so 12.9 becomes 12.
        py::object hwc = chw.attr("transpose")(1, 2, 0).attr("astype")("uint8");
        return {image_mod.attr("fromarray")(hwc), core::get<"shape">(chw)[py::int_(2)]};  // H x W x 3 uint8: RGB
    }
    if (is_instance(img_data, image_mod.attr("Image")))
        return {py::reinterpret_borrow<py::object>(img_data), core::get<"width">(img_data)};
    std::string msg = std::string("img_data must be a file path, a numpy array or torch tensor (3 x H x W) or a "
                                  "PIL image, not ") + Py_TYPE(img_data.ptr())->tp_name;
    core::raise(PyExc_TypeError, msg.c_str());
}

// One call's values, for the rows of the torch set.
struct TorchRun {
    // Borrowed handles: they own nothing and are valid only while the arguments of the
    // compute_xai_torch call live, so a TorchRun must not outlast it.
    py::handle self, prep_img, target_class, class_name, original_image, mean, std, viz_class, regularize, smooth;
    // Owned, unlike the handles above, because compute_xai_torch obtains these two itself after
    // building the struct.
    py::object layer_list, new_scale;
    // read afresh for every call of an explain function
    py::object model() const { return core::get<"model">(self); }
    void previews(py::handle result, const char* key) const { send_previews(self, result, key); }
};

// -mean and 1/std undo the preprocessing normalisation; None stays None.
inline py::object negated(py::handle mean) {
    // Worked example with mean 0.5 and std 0.25: 0.75 is normalised to 1.0. Dividing by the
    // reciprocal 4 gives 0.25, and subtracting the negated mean -0.5 gives 0.75 again.
    if (mean.is_none()) return py::none();
    py::list l;
    for (py::handle m : py::iter(mean)) l.append(m * py::int_(-1));
    return l;
}

// Keeps the order of std, so entry i still belongs to the same channel as entry i of
// negated(mean).
inline py::object reciprocals(py::handle std) {
    if (std.is_none()) return py::none();
    py::list l;
    for (py::handle s : py::iter(std)) l.append(py::int_(1) / py::reinterpret_borrow<py::object>(s));
    return l;
}

// The torch set (package welkor.explain.torch). Lines are lower case; image generation prints none.
inline const Row<TorchRun> kTorchRows[] = {
    {"img_gen", "Image Generation", nullptr, 0, "image_generation",
     [](const TorchRun& r, py::handle fn) { return fn(r.model(), r.viz_class, r.regularize); }, Shown::Block},
    {"lime", "LIME", "building LIME...", 4, "lime_picture",
     [](const TorchRun& r, py::handle fn) {
         // Takes the original picture, not the preprocessed tensor that the gradient rows get.
         return fn(r.model(), r.original_image, r.target_class, "min_weight"_a = 0.0);
     },
     Shown::Block},
    {"vbp", "Vanilla Backprop", "building vanilla backprop..", 1, "vanilla_backprop",
     [](const TorchRun& r, py::handle fn) {
         return fn(r.model(), r.prep_img, r.target_class, r.class_name, "grad_times_image"_a = false);
     },
     Shown::Block},
    {"gxi", "Grad X Image", "building grad x..", 2, "vanilla_backprop",
     [](const TorchRun& r, py::handle fn) {
         // Same function as the row above with the flag turned on, so a change to the signature of
         // vanilla_backprop touches both rows.
         return fn(r.model(), r.prep_img, r.target_class, r.class_name, "grad_times_image"_a = true);
     },
     Shown::Block},
    {"gbp", "Guided Backprop", "building guided backprop..", 5, "guided_backprop",
     [](const TorchRun& r, py::handle fn) {
         return fn(r.model(), r.prep_img, r.target_class, r.class_name, "map_type"_a = "default",
                   "smooth_grad"_a = r.smooth);
     },
     Shown::Block},
    {"gcam", "gradcam", "building gradcam..", 6, "gradcam",
     [](const TorchRun& r, py::handle fn) {
         // The class and its name come before the prepared image here, the reverse of the backprop
         // rows. These arguments are positional, so the order must follow each function.
         return fn(r.model(), r.target_class, r.class_name, r.prep_img, r.original_image,
                   "layer_list"_a = r.layer_list, "map_type"_a = "heatmap");
     },
     Shown::Previews},
    {"ggcam", "guided_gradcam", "building guided gradcam..", 7, "guided_gradcam",
     [](const TorchRun& r, py::handle fn) {
         return fn(r.model(), r.target_class, r.class_name, r.prep_img, "layer_list"_a = r.layer_list,
                   "map_type"_a = "grayscale");
     },
     Shown::Previews},
    {"inv_rep", "Inverted Representation", "building inverted representation..", 0, "inverted_representation",
     [](const TorchRun& r, py::handle fn) {
         // Either one may be None, which is passed on as None.
         py::object inv_mean = negated(r.mean), inv_std = reciprocals(r.std);
         // The layer list is None here even when the run has found layers, and the size is fixed
         // whatever the picture measures.
         return fn(r.model(), r.prep_img, inv_mean, inv_std, "image_size"_a = py::make_tuple(224, 224),
                   "layer_list"_a = py::none());
     },
     Shown::Block},
    {"ig", "Integrated Gradients", "building integrated gradients..", 3, "integrated_gradients",
     [](const TorchRun& r, py::handle fn) {
         return fn(r.model(), r.target_class, r.class_name, r.prep_img, "steps"_a = 100);
     },
     Shown::Block},
};

// Checks the picture and runs the model first, then fills the board: input picture, label,
// exported model, layer list, explanations, layout and top rows. The layer list must exist before
// _compute_xai_torch, which reads it from self.
inline py::object explain_torch(py::handle self, const Args& a) {
    py::handle img_data = a[0], class_dict = a[3], mean = a[5], std = a[6], opset_version = a[7];
    py::object target_class = py::reinterpret_borrow<py::object>(a[1]);
    py::object label_class = py::reinterpret_borrow<py::object>(a[2]);
    py::object algorithms = py::reinterpret_borrow<py::object>(a[4]);
    py::object preprocess_image = core::name_from("welkor.explain.torch", "preprocess_image");
    notify(self, "Executing Torch model...");
    py::object torch = core::ml::torch();
    // Only None selects the default set; an empty list is passed on as it is.
    if (algorithms.is_none()) algorithms = default_codes(kTorchRows);

    py::object model = core::get<"model">(self);
    PyObject* first = PyIter_Next(py::iter(model.attr("parameters")()).ptr());
    if (!first) {
        // PyIter_Next returns null both at the end and on failure; only a set Python error tells
        // the two apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        core::raise(PyExc_ValueError,
                    "explain_torch needs a model with parameters: it runs on the device of the first one");
    }
    // PyIter_Next gave a new reference, so it is stolen here; borrowing it would leak the
    // parameter.
    py::object device = core::get<"device">(py::reinterpret_steal<py::object>(first));

    auto [original_image, width] = torch_picture(img_data, torch);
    // The input must be on the same device as the model's parameters, or torch refuses the forward
    // pass.
    py::object prep_img = preprocess_image(original_image, mean, std, "resize_im"_a = false).attr("to")(device);
    // the model runs before anything is sent, so a class it has not is refused first
    py::object outputs = core::invoke(model, prep_img);
    // argmax runs over the flattened outputs, so for a 1 x 1000 result the flat index 207 is class
    // 207. A class given by the caller is checked only when the outputs are a tensor with at least
    // one dimension.
    if (target_class.is_none())
        target_class = outputs.attr("argmax")().attr("item")();
    else if (core::truth(torch.attr("is_tensor")(outputs)) && py::int_(outputs.attr("dim")()).cast<long>() > 0)
        check_target(target_class, core::ml::classes_per_sample(outputs), PyExc_IndexError);
    // Scale times width stays equal to scale_factor: with a factor of 2, a picture 400 wide gets
    // 0.005 and one 200 wide gets 0.01.
    py::object new_scale = core::get<"scale_factor">(self) / width;
    // Brings 0..255 down to floats in 0..1, so 51 becomes 0.2.
    py::object np_img = np().attr("array")(original_image) / py::int_(255);
    core::get<"org_input_image">(self).attr("scale")(new_scale, new_scale, new_scale).attr("update")("data"_a = np_img);

    py::object label = class_name_or_fallback(class_dict, label_class);
    call<"update">(call<"text">(core::get<"wtxt_org_label">(self), concat(py::str("Label: "), label)));

    py::object wmodel = core::get<"wmodel">(self);
    // The layer list is read from the ONNX content in wmodel's proto, so it is taken after this
    // call and before the update() that sends the model.
    wmodel.attr("torch")(model, prep_img, "opset_version"_a = opset_version, "name"_a = py::none());
    self.attr("_populate_xai_layer_list")("predicate"_a = g.get<"_torch_layer">());
    call<"update">(wmodel.attr("position")(0, 4, 0));

    // Without a dictionary the class number serves as the name, 207 as "207". With one, this is a
    // plain lookup, so a dict that lacks the class raises KeyError.
    py::object class_name =
        class_dict.is_none() ? py::object(py::str(target_class)) : py::object(class_dict[target_class]);
    notify(self, "Computing XAI algorithms...");
    self.attr("_compute_xai_torch")(prep_img, algorithms, target_class, class_name, original_image, mean, std,
                                    "viz_class"_a = target_class);
    call<"_layout_xai">(self);
    // numpy() refuses tensors on another device or that require gradients, hence cpu() and
    // detach(). The row highlighted is the one of label_class, not of target_class.
    call<"_topk">(self, outputs.attr("cpu")().attr("detach")().attr("numpy")(), class_dict, label_class);
    core::print(g, py::str("done"));
    notify(self, "XAI done!");
    return {};
}

inline py::object compute_xai_torch(py::handle self, const Args& a) {
    auto fns = bind_functions(kTorchRows, "welkor.explain.torch");
    // Filled by position, so the order of the fields in TorchRun must match the arguments. a[1],
    // the algorithm codes, is left out because it goes to run_rows; the two empty objects are set
    // just below.
    TorchRun run{self, a[0], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], {}, {}};
    run.new_scale = result_scale(self, run.prep_img, 2, 0.4);
    run.layer_list = core::get<"layer_list">(self);
    // An empty list, from a graph in which no node was accepted, reaches the gradcam rows as None.
    if (!core::truth(run.layer_list)) run.layer_list = py::none();
    run_rows(kTorchRows, fns, a[1], run);
    return {};
}

}  // namespace welkor::explainboard
