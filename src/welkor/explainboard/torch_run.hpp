// The PyTorch explanation run and its algorithm set (package welkor.explain.torch).
#pragma once

#include "welkor/explainboard/common.hpp"

namespace explainboard {

inline py::object torch_layer(const Args& a) { return py::bool_(conv_named<"Conv">(a[0])); }

// The input picture and its width from a path, a C x H x W array or tensor (0..255), or a
// Pillow image.
inline std::pair<py::object, py::object> torch_picture(py::handle img_data, py::handle torch) {
    py::object image_mod = g.get<"Image">();
    if (PyUnicode_Check(img_data.ptr())) {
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
    if (chw) {
        py::object hwc = chw.attr("transpose")(1, 2, 0).attr("astype")("uint8");
        py::object picture = image_mod.attr("fromarray")(hwc);
        if (!core::get<"mode">(picture).equal(py::str("RGB"))) picture = picture.attr("convert")("RGB");
        return {picture, core::get<"shape">(chw)[py::int_(2)]};
    }
    if (is_instance(img_data, image_mod.attr("Image")))
        return {py::reinterpret_borrow<py::object>(img_data), core::get<"width">(img_data)};
    std::string msg = std::string("img_data must be a file path, a numpy array or torch tensor (C x H x W) or a "
                                  "PIL image, not ") + Py_TYPE(img_data.ptr())->tp_name;
    core::raise(PyExc_TypeError, msg.c_str());
}

inline py::object explain_torch(py::handle self, const Args& a) {
    py::handle img_data = a[0], class_dict = a[3], mean = a[5], std = a[6], opset_version = a[7];
    py::object target_class = py::reinterpret_borrow<py::object>(a[1]);
    py::object label_class = py::reinterpret_borrow<py::object>(a[2]);
    py::object algorithms = py::reinterpret_borrow<py::object>(a[4]);
    py::object preprocess_image = from_import("welkor.explain.torch", {"preprocess_image"})[0];
    notify(self, "Executing Torch model...");
    py::object torch = core::ml::torch();
    if (algorithms.is_none()) algorithms = py::list(py::make_tuple("vbp", "gxi", "ig", "lime", "gbp", "gcam", "ggcam"));

    py::object model = core::get<"model">(self);
    PyObject* first = PyIter_Next(py::iter(model.attr("parameters")()).ptr());
    if (!first) {
        if (PyErr_Occurred()) throw py::error_already_set();
        core::raise(PyExc_ValueError,
                    "explain_torch needs a model with parameters: it runs on the device of the first one");
    }
    py::object device = core::get<"device">(py::reinterpret_steal<py::object>(first));

    auto [original_image, width] = torch_picture(img_data, torch);
    py::object prep_img = preprocess_image(original_image, mean, std, "resize_im"_a = false).attr("to")(device);
    py::object new_scale = core::get<"scale_factor">(self) / width;
    py::object np_img = np().attr("array")(original_image) / py::int_(255);
    core::get<"org_input_image">(self).attr("scale")(new_scale, new_scale, new_scale).attr("update")("data"_a = np_img);

    py::object label = class_name_or_fallback(class_dict, label_class);
    call<"update">(call<"text">(core::get<"wtxt_org_label">(self), concat(py::str("Label: "), label)));

    py::object wmodel = core::get<"wmodel">(self);
    wmodel.attr("torch")(model, prep_img, "opset_version"_a = opset_version, "name"_a = py::none());
    self.attr("_populate_xai_layer_list")("predicate"_a = g.get<"_torch_layer">());
    call<"update">(wmodel.attr("position")(0, 4, 0));

    py::object outputs = core::invoke(model, prep_img);
    if (target_class.is_none()) target_class = outputs.attr("argmax")().attr("item")();
    py::object class_name =
        class_dict.is_none() ? py::object(py::str(target_class)) : py::object(class_dict[target_class]);
    notify(self, "Computing XAI algorithms...");
    self.attr("_compute_xai_torch")(prep_img, algorithms, target_class, class_name, original_image, mean, std,
                                    "viz_class"_a = target_class);
    call<"_layout_xai">(self);
    call<"_topk">(self, outputs.attr("cpu")().attr("detach")().attr("numpy")(), class_dict, label_class);
    core::print(g, py::str("done"));
    notify(self, "XAI done!");
    return {};
}

// One selected algorithm: its printed line (if any), its call, then the block or previews.
inline py::object compute_xai_torch(py::handle self, const Args& a) {
    py::handle prep_img = a[0], algorithms = a[1], target_class = a[2], class_name = a[3], original_image = a[4],
               mean = a[5], std = a[6], viz_class = a[7], regularize = a[8], smooth = a[9];
    auto fns = from_import("welkor.explain.torch",
                           {"image_generation", "vanilla_backprop", "guided_backprop", "guided_gradcam", "gradcam",
                            "inverted_representation", "integrated_gradients", "lime_picture"});
    py::object &image_generation = fns[0], &vanilla_backprop = fns[1], &guided_backprop = fns[2],
               &guided_gradcam = fns[3], &gradcam = fns[4], &inverted_representation = fns[5],
               &integrated_gradients = fns[6], &lime_picture = fns[7];

    py::object new_scale = result_scale(self, prep_img, 2, 0.4);
    py::object layer_list = core::get<"layer_list">(self);
    if (!core::truth(layer_list)) layer_list = py::none();

    auto model = [&] { return core::get<"model">(self); };
    auto block = [&](const char* code, py::handle result, const char* caption) {
        call<"_build_block">(self, py::str(code), result, py::str(caption), new_scale);
    };

    if (selected(algorithms, "img_gen"))
        block("img_gen", image_generation(model(), viz_class, regularize), "Image Generation");
    if (selected(algorithms, "lime")) {
        say("building LIME...");
        block("lime", lime_picture(model(), original_image, target_class, "min_weight"_a = 0.0), "LIME");
    }
    if (selected(algorithms, "vbp")) {
        say("building vanilla backprop..");
        block("vbp", vanilla_backprop(model(), prep_img, target_class, class_name, "grad_times_image"_a = false),
              "Vanilla Backprop");
    }
    if (selected(algorithms, "gxi")) {
        say("building grad x..");
        block("gxi", vanilla_backprop(model(), prep_img, target_class, class_name, "grad_times_image"_a = true),
              "Grad X Image");
    }
    if (selected(algorithms, "gbp")) {
        say("building guided backprop..");
        block("gbp", guided_backprop(model(), prep_img, target_class, class_name, "map_type"_a = "default",
                                     "smooth_grad"_a = smooth),
              "Guided Backprop");
    }
    if (selected(algorithms, "gcam")) {
        say("building gradcam..");
        send_previews(self,
                      gradcam(model(), target_class, class_name, prep_img, original_image,
                              "layer_list"_a = layer_list, "map_type"_a = "heatmap"),
                      "gradcam");
    }
    if (selected(algorithms, "ggcam")) {
        say("building guided gradcam..");
        send_previews(self,
                      guided_gradcam(model(), target_class, class_name, prep_img, "layer_list"_a = layer_list,
                                     "map_type"_a = "grayscale"),
                      "guided_gradcam");
    }
    if (selected(algorithms, "inv_rep")) {
        say("building inverted representation..");
        // -mean and 1/std undo the preprocessing normalisation
        py::object inv_mean = py::none(), inv_std = py::none();
        if (!mean.is_none()) {
            py::list l;
            for (py::handle m : py::iter(mean)) l.append(m * py::int_(-1));
            inv_mean = l;
        }
        if (!std.is_none()) {
            py::list l;
            for (py::handle s : py::iter(std)) l.append(py::int_(1) / py::reinterpret_borrow<py::object>(s));
            inv_std = l;
        }
        block("inv_rep",
              inverted_representation(model(), prep_img, inv_mean, inv_std,
                                      "image_size"_a = py::make_tuple(224, 224), "layer_list"_a = py::none()),
              "Inverted Representation");
    }
    if (selected(algorithms, "ig")) {
        say("building integrated gradients..");
        block("ig", integrated_gradients(model(), target_class, class_name, prep_img, "steps"_a = 100),
              "Integrated Gradients");
    }
    return {};
}

}  // namespace explainboard
