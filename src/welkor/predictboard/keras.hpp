// Keras: training pass by pass with a model send after each, and inference on one debug sample.
#pragma once

#include "welkor/predictboard/display.hpp"
#include "welkor/predictboard/ranking.hpp"

namespace welkor::predictboard {

// Only a model type spelling "classification" (any case) is trained or run.
inline bool is_classification(py::handle model_type) {
    return core::equal(call<"upper">(model_type), py::str("CLASSIFICATION"));
}

// wmodel.keras(model, name=model_name).inputs(sample).update()
inline void send_keras_model(py::handle self, py::handle model_name, py::handle sample) {
    py::object w =
        core::call_kw<"keras">(get<"wmodel">(self), {get<"model">(self)}, {{core::interned<"name">(), model_name}});
    call<"update">(call<"inputs">(w, sample));
}

inline py::object keras_training(py::handle self, const Args& a) {
    py::handle data = a[0], data_id = a[1], model_name = a[4], validation_split = a[5], batch_size = a[6],
               epochs = a[7], verbose = a[8];
    core::refuse_null(model_name, "model_name");  // the model file's name, before any work
    if (!is_classification(a[3])) return {};
    const Py_ssize_t passes = core::range_count(epochs);
    for (Py_ssize_t i = 0; i < passes; ++i) {
        // One epoch per fit (Keras' default), so that each pass can be shown.
        core::call_kw<"fit">(get<"model">(self), {data, data_id},
                             {{core::interned<"batch_size">(), batch_size},
                              {core::interned<"verbose">(), verbose},
                              {core::interned<"validation_split">(), validation_split},
                              {core::interned<"shuffle">(), py::bool_(true)}});
        send_keras_model(self, model_name, one_sample(data, i));
    }
    return get<"model">(self);
}

inline py::object keras_inference(py::handle self, const Args& a) {
    py::handle test_data = a[0], test_data_id = a[1], image_table = a[2], model_name = a[3], verbose = a[4],
               debug = a[5];
    core::refuse_null(model_name, "model_name");  // the model file's name, before any work
    py::list all_top_k, all_top_k_prob, target_output_list;
    const Py_ssize_t keys = py::len(table_keys(image_table));  // checked before anything is sent

    const Py_ssize_t samples = core::range_count(core::item(get<"shape">(test_data), 0));
    for (Py_ssize_t i = 0; i < samples; ++i) {
        py::int_ position(i);
        if (!core::equal(position, debug)) continue;
        send_keras_model(self, model_name, one_sample(test_data, position));
        py::object scores = core::ml::predict(get<"model">(self), one_sample(test_data, position), verbose);
        auto ranking = core::unpack(call<"postprocess">(self, scores), 2);
        const py::object &classes = ranking[0], &probabilities = ranking[1];
        // Every class is ranked and named, before anything of the sample is shown.
        Py_ssize_t count = PyObject_Length(classes.ptr());
        if (count < 0) PyErr_Clear(), count = 1;  // a scalar: one class
        check_classes(count, keys, true);
        py::object target_id = core::item(test_data_id, position);
        check_target(target_id, keys, "test_data_id[" + std::to_string(i) + "]");
        py::list target;
        target.append(target_id);
        target_output_list.append(call<"image_map">(self, target, image_table));
        append_top_k(self, classes, probabilities, keys, image_table, all_top_k, all_top_k_prob);
    }

    ensure_io_panel(self);

    py::object np = g.get<"np">();
    py::object s = core::div(py::float_(kImageSize), core::item(get<"shape">(test_data), 2));
    py::object pixels = squeeze(np, one_sample(test_data, debug));
    pixels = core::div(call<"astype">(pixels, get<"float32">(np)), py::float_(255.0));
    show_image(self, s, py::float_(-5.5), pixels);

    py::object names = core::item(all_top_k, 0), probabilities = core::item(all_top_k_prob, 0);
    py::object best = core::item(core::item(names, 0), 0);
    core::print(g, py::str("This is top prediction"), py::str(best));
    py::object target = core::item(core::item(target_output_list, 0), 0);
    py::str sep(": ");
    auto row = [&](Py_ssize_t k) { return ranked_row(names, probabilities, k, sep); };
    // Both are keys of the class table, compared as the table holds them (3 with 3, not "3" with 3).
    show_ranking(self, row, best_colour(core::not_equal(best, target)), target, debug);
    return get<"model">(self);
}

}  // namespace welkor::predictboard
