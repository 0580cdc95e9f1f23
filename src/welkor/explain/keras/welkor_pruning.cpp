// welkor.explain.keras.welkor_pruning: magnitude pruning of a Keras classifier with
// tensorflow_model_optimization, under a polynomial sparsity schedule.
//
// The library wraps Keras 2 models only, so TensorFlow is loaded with Keras 2 behaviour
// (tf-keras); a Keras 3 model meets the library's own error. Nothing is imported before
// pruning_model runs.
#include "welkor/core/binding/ml.hpp"
#include "welkor/core/binding/prelude.hpp"

#include <algorithm>
#include <optional>
#include <string>

using namespace pybind11::literals;

namespace {

// A whole number as Python's operator.index reads it; none for anything else.
std::optional<long long> whole(py::handle v) {
    PyObject* i = PyNumber_Index(v.ptr());
    if (!i) {
        PyErr_Clear();
        return std::nullopt;
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    if (overflow || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return n;
}

// The training steps fit will run, as Keras counts them: epochs x ceil(training samples /
// batch_size), the samples being the first floor(n x (1 - validation_split)) of the data's n (32 a
// batch when batch_size is None). None when the data has no shape to count.
std::optional<long long> training_steps(py::handle data, py::handle batch_size, py::handle epochs,
                                        py::handle validation_split) {
    py::object shape = py::getattr(data, "shape", py::none());
    if (shape.is_none()) return std::nullopt;
    std::optional<long long> n, batch = batch_size.is_none() ? 32 : whole(batch_size), runs = whole(epochs);
    try {
        if (py::len(shape) > 0) n = whole(shape[py::int_(0)]);
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
    if (!n || !batch || *batch < 1 || !runs) return std::nullopt;
    double split = PyFloat_AsDouble(validation_split.ptr());
    if (split == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    long long samples = split > 0 && split < 1 ? static_cast<long long>(*n * (1.0 - split)) : *n;
    return std::max(0LL, *runs) * ((samples + *batch - 1) / *batch);
}

// A polynomial schedule prunes at steps begin_step, begin_step + frequency, ... while they are at
// most end_step, counting from 1 at the first training batch. Warns when no step of this fit is one:
// with the defaults (begin_step 0, end_step 0) training runs and nothing is pruned.
void warn_if_nothing_pruned(py::handle schedule, std::optional<long long> steps) {
    std::optional<long long> begin = whole(py::getattr(schedule, "begin_step", py::none())),
                             end = whole(py::getattr(schedule, "end_step", py::none())),
                             every = whole(py::getattr(schedule, "frequency", py::none()));
    if (!begin || !end || !every || *begin < 0 || *every < 1) return;
    long long first = *begin >= 1 ? *begin : *every;
    auto text = [](long long n) { return std::to_string(n); };
    std::string given = "begin_step=" + text(*begin) + ", end_step=" + text(*end), why;
    std::string trains = steps ? text(*steps) + " steps (epochs x ceil(training samples / batch_size))" : "";
    if (first > *end)
        why = given + " leave no such step" + (steps ? "; this fit trains " + trains : "");
    else if (steps && first > *steps)
        why = "with " + given + " the first is step " + text(first) + ", but this fit trains " + trains;
    else
        return;
    core::warn(PyExc_UserWarning,
               "pruning_model prunes nothing: the schedule prunes at step begin_step, then every " + text(*every) +
                   " steps up to end_step (steps count from 1, the first training batch), and " + why +
                   ". Give begin_step and end_step that put a pruning step within training.");
}

py::object prune(py::handle self, const Args& a) {
    py::object tempfile = py::module_::import("tempfile");
    py::object tf = core::ml::tensorflow();
    py::object sparsity = get<"keras">(get<"sparsity">(py::module_::import("tensorflow_model_optimization")));

    // Steps are the caller's, unchanged: the data size and epochs only decide whether to warn.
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
    warn_if_nothing_pruned(params["pruning_schedule"], training_steps(a[0], a[2], a[3], a[4]));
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
          "directory of pruning summaries behind. The schedule prunes at begin_step, then every 100\n"
          "steps up to end_step (steps count from 1, one a training batch): a UserWarning says so when\n"
          "no step of the fit is one, as with the defaults (begin_step=0, end_step=0).");
}
