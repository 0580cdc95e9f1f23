// The Keras explanation run and its algorithm set (package welkor.explain.keras).
#pragma once

#include "welkor/core/binding/paths.hpp"
#include "welkor/explainboard/algorithms.hpp"
#include "welkor/explainboard/pictures.hpp"

namespace welkor::explainboard {

inline py::object keras_layer(const Args& a) { return py::bool_(conv_named<"BiasAdd">(a[0])); }

// A picture array of one image as the batch 1 x H x W x C the model gets (0..255): integers are
// taken as 0..255 (checked, made uint8), floats as 0..1 (multiplied by 255; values outside 0..1
// draw a warning, since they cannot be shown or fed as a picture). With `rgb` the picture must
// have three channels; otherwise the model declares its channel count, which the caller holds the
// picture to.
inline py::object keras_prepared(py::handle batch, bool rgb) {
    py::object numpy = np();
    py::object shape = core::get<"shape">(batch);
    py::ssize_t ndim = py::len(shape);
    bool one_image = ndim == 3 || (ndim == 4 && py::int_(shape[py::int_(0)]).cast<long long>() == 1);
    if (!one_image || (rgb && py::int_(shape[py::int_(-1)]).cast<long long>() != 3))
        core::raise(PyExc_ValueError, std::string("img_data must hold one image, ") +
                                          (rgb ? "an RGB picture H x W x 3 or 1 x H x W x 3"
                                               : "a picture H x W x C or 1 x H x W x C") +
                                          " (channels last), not an array of shape " + shape_text(batch));
    refuse_empty(batch);
    char kind = numeric_kind(batch, "integers (0..255) or floats (0..1)");
    py::object one = ndim == 3 ? numpy.attr("expand_dims")(batch, 0) : py::reinterpret_borrow<py::object>(batch);
    Span span(batch);
    if (kind != 'f') {
        if (!span.within(0, 255))
            core::raise(PyExc_ValueError, "img_data holds integers " + span.text() +
                                               "; integer pictures are taken as 0..255 and are not scaled");
        return one.attr("astype")(numpy.attr("uint8"));
    }
    if (!span.within(0, 1))
        core::warn(PyExc_UserWarning, "img_data holds floats " + span.text() +
                                          "; float pictures are taken as 0..1 and multiplied by 255 (integer "
                                          "pictures are taken as 0..255)");
    return one * py::int_(255);
}

// The prepared batch (1 x H x W x C, 0..255) and the display batch, from a path or an array of
// one image; the picture must fit the model's declared input, and have the channels it declares
// (three, RGB, when it declares none). Nothing is sent here.
inline std::pair<py::object, py::object> keras_batches(py::handle img_data, py::handle load_image,
                                                       py::handle model) {
    py::object numpy = np();
    py::object wanted = declared_input(model);
    py::object prep, display;
    if (PyUnicode_Check(img_data.ptr())) {
        core::refuse_null(img_data, "img_data");
        py::object picture = g.get<"Image">().attr("open")(img_data).attr("convert")("RGB");
        display = numpy.attr("expand_dims")(numpy.attr("array")(picture), 0);
        prep = load_image(img_data, "size"_a = py::make_tuple(224, 224));
        if (py::len(core::get<"shape">(prep)) == 3) prep = numpy.attr("expand_dims")(prep, 0);
    } else {
        py::object batch = py::reinterpret_borrow<py::object>(img_data);
        py::object ndarray = numpy.attr("ndarray");
        if (!is_instance(batch, ndarray) && has(batch, core::interned<"numpy">())) batch = batch.attr("numpy")();
        if (!is_instance(batch, ndarray)) {
            std::string msg = std::string("img_data must be an image file path, a numpy array or a tensor with a "
                                          "numpy() method, not ") + Py_TYPE(img_data.ptr())->tp_name;
            core::raise(PyExc_TypeError, msg.c_str());
        }
        prep = keras_prepared(batch, wanted.is_none() || wanted[py::int_(3)].is_none());
        // the values cut to whole numbers for the display
        display = prep.attr("astype")(numpy.attr("uint"));
    }
    py::object have = core::get<"shape">(prep);
    if (!wanted.is_none())
        for (int axis = 1; axis < 4; ++axis) {
            py::object size = wanted[py::int_(axis)];
            if (!size.is_none() && !size.equal(have[py::int_(axis)])) {
                std::string given = PyUnicode_Check(img_data.ptr()) ? "the file is loaded as 224 x 224 x 3"
                                                                     : "the picture is " + shape_text(prep);
                core::raise(PyExc_ValueError, "img_data does not fit the model: it takes pictures of shape " +
                                                   text_of(wanted) + " and " + given);
            }
        }
    return {prep, display};
}

// One call's values, for the rows of the Keras set.
struct KerasRun {
    py::handle self, prep_img, target_class, loss_fn, postprocess_fn;
    py::object model, layer_list, new_scale, result_dir;
    // The layer list paired with the maps: by name when they come keyed (the package's, in the
    // order the convolutions ran, which need not be the graph's), else position by position.
    void previews(py::handle result, const char* key) const {
        py::object mapping = py::module_::import("collections.abc").attr("Mapping");
        if (!is_instance(result, mapping)) {
            send_previews(self, py::dict(core::invoke(g.get<"zip">(), layer_list, result)), key);
            return;
        }
        py::dict maps;
        for (py::handle name : layer_list) {
            int found = PySequence_Contains(result.ptr(), name.ptr());
            if (found < 0) throw py::error_already_set();
            if (found) maps[name] = result[name];
        }
        send_previews(self, maps, key);
    }
};

// The call of the rows that take (model, img, result_dir, out_class, loss).
inline py::object gradient_row(const KerasRun& r, py::handle fn) {
    return fn("model"_a = r.model, "img"_a = r.prep_img, "result_dir"_a = r.result_dir,
              "out_class"_a = r.target_class, "loss"_a = r.loss_fn);
}

// The Keras set (package welkor.explain.keras); every call by keyword.
inline const Row<KerasRun> kKerasRows[] = {
    {"vbp", "Vanilla Backprop", "Building vanilla backprop..", 1, "keras_vanilla_backprop", gradient_row,
     Shown::NormalizedBlock},
    // the line says "smoothed" although smoothing is off: it is printed word for word
    {"visbp", "Visual Backprop", "Building smoothed visual backprop..", 0, "keras_visual_back_prop",
     [](const KerasRun& r, py::handle fn) {
         return fn("model"_a = r.model, "x"_a = r.prep_img, "result_dir"_a = r.result_dir, "smoothing"_a = false);
     },
     Shown::NormalizedBlock},
    {"ig", "Integrated Gradients", "Building integrated gradients..", 2, "keras_integrated_grad", gradient_row,
     Shown::NormalizedBlock},
    {"sg", "SmoothGrad", "Building smoothed gradients..", 4, "keras_smoothgrad", gradient_row,
     Shown::NormalizedBlock},
    {"gxi", "Grad x Image", "Building grad x image..", 5, "keras_gradximage",
     [](const KerasRun& r, py::handle fn) {
         return fn("model"_a = r.model, "img"_a = r.prep_img, "result_dir"_a = r.result_dir,
                   "out_class"_a = r.target_class, "use_guided_grads"_a = false, "loss"_a = r.loss_fn);
     },
     Shown::NormalizedBlock},
    {"os", "Occlusion Sensitivity", "Building occlusion sensitivity..", 6, "keras_occlusion_sensitivity",
     [](const KerasRun& r, py::handle fn) {
         return fn("model"_a = r.model, "img"_a = r.prep_img, "result_dir"_a = r.result_dir,
                   "out_class"_a = r.target_class, "postprocess_fn"_a = r.postprocess_fn);
     },
     Shown::NormalizedBlock},
    {"lime", "LIME", "Building LIME..", 3, "tf_lime",
     [](const KerasRun& r, py::handle fn) {
         return fn("model"_a = r.model, "img_path"_a = r.prep_img.attr("astype")(np().attr("uint8")),
                   "result_dir"_a = r.result_dir, "visualize"_a = true);
     },
     Shown::PairBlock},
    {"gb", "Guided Backprop", "Building guided backprop..", 7, "keras_guided_backprop", gradient_row,
     Shown::NormalizedBlock},
    {"gcam", "gradcam", "Building gradcam..", 8, "keras_gradcam", gradient_row, Shown::Previews},
    {"ggcam", "guided_gradcam", "Building guided gradcam..", 9, "keras_guided_gradcam", gradient_row,
     Shown::Previews},
};

// LIME explains RGB pictures only (its segmentation and the pictures it makes are RGB).
inline void refuse_lime_without_rgb(py::handle algorithms, py::handle prep_img) {
    long long channels = py::int_(core::get<"shape">(prep_img)[py::int_(-1)]);
    if (channels != 3 && selected(algorithms, "lime"))
        core::raise(PyExc_ValueError, "algorithms selects \"lime\", which explains RGB pictures (H x W x 3) only, "
                                       "and img_data has " + std::to_string(channels) + " channel" +
                                           (channels == 1 ? "" : "s") + ": leave \"lime\" out (the default "
                                       "list holds it)");
}

inline py::object explain_keras(py::handle self, const Args& a) {
    py::handle img_data = a[0], label_class = a[2], class_dict = a[3], loss_fn = a[5], postprocess_fn = a[6];
    py::object target_class = py::reinterpret_borrow<py::object>(a[1]);
    py::object algorithms = py::reinterpret_borrow<py::object>(a[4]);
    py::object load_image = core::name_from("welkor.explain.keras", "load_image");
    notify(self, "Executing Keras model...");
    if (algorithms.is_none()) algorithms = default_codes(kKerasRows);

    py::object model = core::get<"model">(self);
    auto [prep_img, display] = keras_batches(img_data, load_image, model);
    refuse_lime_without_rgb(algorithms, prep_img);
    // the model runs before anything is sent, so a class it has not is refused first
    py::object outputs = core::ml::predict(model, prep_img);
    if (target_class.is_none())
        target_class = np().attr("argmax")(outputs);
    else if (is_instance(outputs, np().attr("ndarray")))  // several outputs: the explainers check
        check_target(target_class, py::int_(core::get<"shape">(outputs)[py::int_(-1)]), PyExc_ValueError);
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
    wmodel.attr("keras")(model, spec, "output_path"_a = py::none());
    self.attr("_populate_xai_layer_list")("predicate"_a = g.get<"_keras_layer">());
    call<"update">(call<"inputs">(wmodel, prep_img));

    notify(self, "Computing XAI algorithms...");
    self.attr("_compute_xai_keras")(prep_img, algorithms, target_class, "layer_list"_a = py::none(),
                                    "loss_fn"_a = loss_fn, "postprocess_fn"_a = postprocess_fn);
    call<"_layout_xai">(self);
    if (is_instance(outputs, np().attr("ndarray"))) call<"_topk">(self, outputs, class_dict, label_class);
    notify(self, "XAI done!");
    return {};
}

inline py::object compute_xai_keras(py::handle self, const Args& a) {
    py::module_::import("os").attr("environ")["TF_KERAS"] = "1";
    core::ml::tensorflow();
    auto fns = bind_functions(kKerasRows, "welkor.explain.keras");
    KerasRun run{self, a[0], a[2], a[4], a[5], {}, py::reinterpret_borrow<py::object>(a[3]), {}, py::str("test")};
    run.new_scale = result_scale(self, run.prep_img, 2, 0.45);
    if (run.layer_list.is_none()) run.layer_list = core::get<"layer_list">(self);
    run.model = core::get<"model">(self);
    run_rows(kKerasRows, fns, a[1], run);
    return {};
}

}  // namespace welkor::explainboard
