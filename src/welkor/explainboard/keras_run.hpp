// The Keras explanation run and its algorithm set (package welkor.explain.keras).
#pragma once

#include "welkor/explainboard/common.hpp"

namespace explainboard {

inline py::object keras_layer(const Args& a) { return py::bool_(conv_named<"BiasAdd">(a[0])); }

// The prepared batch (1 x H x W x C, 0..255) and the display batch, from a path or an array of
// one image (values 0..1, with or without its batch axis).
inline std::pair<py::object, py::object> keras_batches(py::handle img_data, py::handle load_image) {
    py::object numpy = np();
    if (PyUnicode_Check(img_data.ptr())) {
        py::object picture = g.get<"Image">().attr("open")(img_data).attr("convert")("RGB");
        py::object display = numpy.attr("expand_dims")(numpy.attr("array")(picture), 0);
        py::object prep = load_image(img_data, "size"_a = py::make_tuple(224, 224));
        if (py::len(core::get<"shape">(prep)) == 3) prep = numpy.attr("expand_dims")(prep, 0);
        return {prep, display};
    }
    py::object batch = py::reinterpret_borrow<py::object>(img_data);
    py::object ndarray = numpy.attr("ndarray");
    if (!is_instance(batch, ndarray) && has(batch, core::id<"numpy">())) batch = batch.attr("numpy")();
    if (!is_instance(batch, ndarray)) {
        std::string msg = std::string("img_data must be an image file path, a numpy array or a tensor with a "
                                      "numpy() method, not ") + Py_TYPE(img_data.ptr())->tp_name;
        core::raise(PyExc_TypeError, msg.c_str());
    }
    py::ssize_t ndim = py::len(core::get<"shape">(batch));
    if (ndim != 3 && ndim != 4) {
        std::string msg = "img_data must hold one image, H x W x C or 1 x H x W x C, not an array of " +
                          std::to_string(ndim) + " axes";
        core::raise(PyExc_ValueError, msg.c_str());
    }
    if (ndim == 3) batch = numpy.attr("expand_dims")(batch, 0);
    py::object prep = batch * py::int_(255);
    // the caller's 0..1 values scaled once, then cut to whole numbers for the display
    return {prep, prep.attr("astype")(numpy.attr("uint"))};
}

inline py::object explain_keras(py::handle self, const Args& a) {
    py::handle img_data = a[0], label_class = a[2], class_dict = a[3], loss_fn = a[5], postprocess_fn = a[6];
    py::object target_class = py::reinterpret_borrow<py::object>(a[1]);
    py::object algorithms = py::reinterpret_borrow<py::object>(a[4]);
    py::object load_image = from_import("welkor.explain.keras", {"load_image"})[0];
    notify(self, "Executing Keras model...");
    if (algorithms.is_none())
        algorithms = py::list(py::make_tuple("vbp", "ig", "lime", "sg", "gxi", "os", "gb", "gcam", "ggcam"));

    auto [prep_img, display] = keras_batches(img_data, load_image);
    py::object shape = core::get<"shape">(prep_img);
    py::object s = core::get<"scale_factor">(self) / shape[py::int_(1)];
    py::object np_img = py::object(display[py::int_(0)]) / py::int_(255);
    core::get<"org_input_image">(self).attr("scale")(s, s, s).attr("update")("data"_a = np_img);

    py::object label = class_name_or_fallback(class_dict, label_class);
    call<"update">(call<"text">(core::get<"wtxt_org_label">(self), concat(py::str("Label: "), label)));

    py::object wmodel = core::get<"wmodel">(self);
    call<"visualize_inputs">(wmodel, py::bool_(false));
    py::object tf = core::ml::tensorflow();
    py::list spec;
    py::tuple spec_shape = py::make_tuple(py::none(), shape[py::int_(1)], shape[py::int_(2)], shape[py::int_(3)]);
    spec.append(tf.attr("TensorSpec")(spec_shape, tf.attr("float32"), "name"_a = "input"));
    py::object model = core::get<"model">(self);
    wmodel.attr("keras")(model, spec, "output_path"_a = py::none());
    self.attr("_populate_xai_layer_list")("predicate"_a = g.get<"_keras_layer">());
    call<"update">(call<"inputs">(wmodel, prep_img));

    py::object outputs = call<"predict">(model, prep_img);
    if (target_class.is_none()) target_class = np().attr("argmax")(outputs);
    notify(self, "Computing XAI algorithms...");
    self.attr("_compute_xai_keras")(prep_img, algorithms, target_class, "layer_list"_a = py::none(),
                                    "loss_fn"_a = loss_fn, "postprocess_fn"_a = postprocess_fn);
    call<"_layout_xai">(self);
    if (is_instance(outputs, np().attr("ndarray"))) call<"_topk">(self, outputs, class_dict, label_class);
    notify(self, "XAI done!");
    return {};
}

inline py::object compute_xai_keras(py::handle self, const Args& a) {
    py::handle prep_img = a[0], algorithms = a[1], target_class = a[2], loss_fn = a[4], postprocess_fn = a[5];
    py::object layer_list = py::reinterpret_borrow<py::object>(a[3]);
    py::module_::import("os").attr("environ")["TF_KERAS"] = "1";
    core::ml::tensorflow();
    auto fns = from_import("welkor.explain.keras",
                           {"keras_vanilla_backprop", "keras_visual_back_prop", "keras_integrated_grad",
                            "keras_smoothgrad", "keras_gradximage", "keras_occlusion_sensitivity", "tf_lime",
                            "keras_guided_backprop", "keras_gradcam", "keras_guided_gradcam"});
    py::object new_scale = result_scale(self, prep_img, 2, 0.45);
    if (layer_list.is_none()) layer_list = core::get<"layer_list">(self);

    py::object model = core::get<"model">(self);
    py::str result_dir("test");
    auto block = [&](const char* code, py::handle image, const char* caption) {
        call<"_build_block">(self, py::str(code), image, py::str(caption), new_scale);
    };
    auto normalized_block = [&](const char* code, py::handle result, const char* caption) {
        block(code, call<"normalize">(self, result), caption);
    };
    auto previews = [&](py::handle result, const char* key) {
        send_previews(self, py::dict(core::invoke(g.get<"zip">(), layer_list, result)), key);
    };
    // the rows that take (model, img, result_dir, out_class, loss)
    auto gradient = [&](py::handle fn) {
        return fn("model"_a = model, "img"_a = prep_img, "result_dir"_a = result_dir, "out_class"_a = target_class,
                  "loss"_a = loss_fn);
    };
    if (selected(algorithms, "vbp")) {
        say("Building vanilla backprop..");
        normalized_block("vbp", gradient(fns[0]), "Vanilla Backprop");
    }
    if (selected(algorithms, "visbp")) {
        say("Building smoothed visual backprop..");
        normalized_block("visbp", fns[1]("model"_a = model, "x"_a = prep_img, "result_dir"_a = result_dir,
                                         "smoothing"_a = false),
                         "Visual Backprop");
    }
    if (selected(algorithms, "ig")) {
        say("Building integrated gradients..");
        normalized_block("ig", gradient(fns[2]), "Integrated Gradients");
    }
    if (selected(algorithms, "sg")) {
        say("Building smoothed gradients..");
        normalized_block("sg", gradient(fns[3]), "SmoothGrad");
    }
    if (selected(algorithms, "gxi")) {
        say("Building grad x image..");
        normalized_block("gxi", fns[4]("model"_a = model, "img"_a = prep_img, "result_dir"_a = result_dir,
                                       "out_class"_a = target_class, "use_guided_grads"_a = false, "loss"_a = loss_fn),
                         "Grad x Image");
    }
    if (selected(algorithms, "os")) {
        say("Building occlusion sensitivity..");
        normalized_block("os", fns[5]("model"_a = model, "img"_a = prep_img, "result_dir"_a = result_dir,
                                      "out_class"_a = target_class, "postprocess_fn"_a = postprocess_fn),
                         "Occlusion Sensitivity");
    }
    if (selected(algorithms, "lime")) {
        say("Building LIME..");
        py::object pair = fns[6]("model"_a = model, "img_path"_a = prep_img.attr("astype")(np().attr("uint8")),
                                 "result_dir"_a = result_dir, "visualize"_a = true);
        // exactly two items, as `image, mask = pair` takes them
        py::list items(pair);
        if (py::len(items) != 2) {
            std::string msg = py::len(items) > 2 ? "too many values to unpack (expected 2)"
                                                 : "not enough values to unpack (expected 2, got " +
                                                       std::to_string(py::len(items)) + ")";
            core::raise(PyExc_ValueError, msg.c_str());
        }
        block("lime", items[0], "LIME");
    }
    if (selected(algorithms, "gb")) {
        say("Building guided backprop..");
        normalized_block("gb", gradient(fns[7]), "Guided Backprop");
    }
    if (selected(algorithms, "gcam")) {
        say("Building gradcam..");
        previews(gradient(fns[8]), "gradcam");
    }
    if (selected(algorithms, "ggcam")) {
        say("Building guided gradcam..");
        previews(gradient(fns[9]), "guided_gradcam");
    }
    return {};
}

}  // namespace explainboard
