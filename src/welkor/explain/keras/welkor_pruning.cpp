// welkor.explain.keras.welkor_pruning: magnitude pruning of a Keras classifier with
// tensorflow_model_optimization, under a polynomial sparsity schedule.
//
// The library wraps Keras 2 models only, so TensorFlow is loaded with Keras 2 behaviour
// (tf-keras); a Keras 3 model meets the library's own error. Nothing is imported before
// pruning_model runs.
#include "welkor/core/binding/ml.hpp"
#include "welkor/core/binding/prelude.hpp"

using namespace pybind11::literals;

namespace {

py::object prune(py::handle self, const Args& a) {
    py::object tempfile = py::module_::import("tempfile");
    py::object tf = core::ml::tensorflow();
    py::object sparsity = get<"keras">(get<"sparsity">(py::module_::import("tensorflow_model_optimization")));

    // Steps are the caller's, unchanged: nothing is derived from the data size or epochs.
    py::dict params;
    params["pruning_schedule"] = get<"PolynomialDecay">(sparsity)("initial_sparsity"_a = a[5],
                                                                  "final_sparsity"_a = a[6], "begin_step"_a = a[7],
                                                                  "end_step"_a = a[8]);
    py::object pruned = get<"prune_low_magnitude">(sparsity)(get<"model">(self), **params);

    py::object loss = get<"SparseCategoricalCrossentropy">(get<"losses">(get<"keras">(tf)))("from_logits"_a = true);
    py::list metrics;
    metrics.append(py::str("accuracy"));
    get<"compile">(pruned)("optimizer"_a = "adam", "loss"_a = loss, "metrics"_a = metrics);

    py::object logdir = core::invoke(get<"mkdtemp">(tempfile));  // left behind for the summaries
    py::list callbacks;
    callbacks.append(core::invoke(get<"UpdatePruningStep">(sparsity)));
    callbacks.append(get<"PruningSummaries">(sparsity)("log_dir"_a = logdir));
    get<"fit">(pruned)(a[0], a[1], "batch_size"_a = a[2], "epochs"_a = a[3], "validation_split"_a = a[4],
                       "callbacks"_a = callbacks);
    return pruned;
}

}  // namespace

WELKOR_MODULE(welkor_pruning, m) {
    m.doc() = "welkor_pruning: magnitude-based weight pruning of Keras classification models.";

    core::Class c(m, "welkor_pruning", py::make_tuple(),
                  "Prunes classification models, given the model and the training data.\n"
                  "\n"
                  "Works on pre-trained models, newly defined models and untrained ones: the model is\n"
                  "wrapped for pruning, compiled, and trained with the pruning callbacks.");
    c.def("__init__", {arg("model", py::none())}, [](py::handle self, const Args& a) -> py::object {
        set<"model">(self, a[0]);
        return {};
    });
    c.def("pruning_model",
          {arg("train_data"), arg("train_labels"), arg("batch_size", 128), arg("epochs", 2),
           arg("validation_split", 0.1), arg("initial_sparsity", 0.50), arg("final_sparsity", 0.80),
           arg("begin_step", 0), arg("end_step", 0)},
          prune,
          "Wraps the model for pruning under a polynomial sparsity schedule (initial_sparsity,\n"
          "final_sparsity, begin_step, end_step as given), compiles it (adam, sparse categorical\n"
          "cross-entropy on logits, accuracy), trains it on the data (batch_size, epochs,\n"
          "validation_split) and returns the trained, pruned model. Each call leaves a temporary\n"
          "directory of pruning summaries behind.");
}
