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
        core::call_kw<"keras">(get<"wmodel">(self), {get<"model">(self)}, {{core::id<"name">(), model_name}});
    call<"update">(call<"inputs">(w, sample));
}

// Whether `fn` takes a `verbose` keyword, as inspect.signature reads it: a parameter of that name,
// or **kwargs. A callable whose signature cannot be read is taken not to.
inline bool signature_takes_verbose(py::handle inspect, py::handle fn) {
    py::object signature;
    try {
        signature = call<"signature">(inspect, fn);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return false;
    }
    py::object parameter = get<"Parameter">(inspect);
    py::object named = py::make_tuple(get<"POSITIONAL_OR_KEYWORD">(parameter), get<"KEYWORD_ONLY">(parameter));
    py::object var_keyword = get<"VAR_KEYWORD">(parameter);
    for (py::handle p : call<"values">(get<"parameters">(signature))) {
        py::object kind = get<"kind">(p);
        if (core::equal(kind, var_keyword)) return true;
        if (core::equal(get<"name">(p), py::str("verbose")) && PySequence_Contains(named.ptr(), kind.ptr()) == 1)
            return true;
    }
    return false;
}

// The same answer, kept per function (a bound method's __func__) while the function lives: reading
// a signature costs more than the rest of showing a sample. A function that takes no weak
// reference is read each time.
inline bool takes_verbose(py::handle fn) {
    static const py::handle inspect = py::module_::import("inspect").release();  // for the process
    static const py::handle known = call<"WeakKeyDictionary">(py::module_::import("weakref")).release();
    py::object key = core::get_or<"__func__">(fn, fn);
    bool keep = true;
    try {
        py::object hit = call<"get">(known, key);
        if (!hit.is_none()) return core::truth(hit);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        keep = false;
    }
    const bool takes = signature_takes_verbose(inspect, fn);
    if (keep && PyObject_SetItem(known.ptr(), key.ptr(), py::bool_(takes).ptr()) != 0) throw py::error_already_set();
    return takes;
}

// model.predict(batch, verbose=verbose): Keras' progress bar as the caller chose. A model whose
// predict does not take `verbose` (a stand-in with predict(x) only) is called with the batch alone.
inline py::object keras_predict(py::handle model, py::handle batch, py::handle verbose) {
    py::object predict = get<"predict">(model);
    if (!takes_verbose(predict)) return core::invoke(predict, batch);
    return core::steal_or_throw(
        PyObject_Call(predict.ptr(), py::make_tuple(batch).ptr(), py::dict("verbose"_a = verbose).ptr()));
}

inline py::object keras_training(py::handle self, const Args& a) {
    py::handle data = a[0], data_id = a[1], model_name = a[4], validation_split = a[5], batch_size = a[6],
               epochs = a[7], verbose = a[8];
    if (!is_classification(a[3])) return {};
    const Py_ssize_t passes = core::range_count(epochs);
    for (Py_ssize_t i = 0; i < passes; ++i) {
        // One epoch per fit (Keras' default), so that each pass can be shown.
        core::call_kw<"fit">(get<"model">(self), {data, data_id},
                             {{core::id<"batch_size">(), batch_size},
                              {core::id<"verbose">(), verbose},
                              {core::id<"validation_split">(), validation_split},
                              {core::id<"shuffle">(), py::bool_(true)}});
        send_keras_model(self, model_name, one_sample(data, i));
    }
    return get<"model">(self);
}

inline py::object keras_inference(py::handle self, const Args& a) {
    py::handle test_data = a[0], test_data_id = a[1], image_table = a[2], model_name = a[3], verbose = a[4],
               debug = a[5];
    py::list all_top_k, all_top_k_prob, target_output_list;

    const Py_ssize_t samples = core::range_count(core::item(get<"shape">(test_data), 0));
    for (Py_ssize_t i = 0; i < samples; ++i) {
        py::int_ position(i);
        if (!core::equal(position, debug)) continue;
        send_keras_model(self, model_name, one_sample(test_data, position));
        py::object scores = keras_predict(get<"model">(self), one_sample(test_data, position), verbose);
        auto ranking = core::unpack(call<"postprocess">(self, scores), 2);
        const py::object &classes = ranking[0], &probabilities = ranking[1];
        py::list target;
        target.append(core::item(test_data_id, position));
        target_output_list.append(call<"image_map">(self, target, image_table));
        append_top_k(self, classes, probabilities, py::len(call<"keys">(image_table)), image_table, all_top_k,
                     all_top_k_prob);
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
