// welkor.predictboard: PredictBoard, a training and inference dashboard for PyTorch and Keras
// classifiers, and its base Metric.
//
// The board is handed an engine context and a model object. It lays out, in a super panel of the
// context, one IO panel: a bar (the index of the sample shown), an input panel (its picture) and
// an output panel (its five best classes with their probabilities, and its target). The training
// methods send the model through the model object; the inference methods also fill the panel.
//
// Every engine object comes from the context or is the caller's model object: the module imports
// no other part of the package, and torch only inside the PyTorch methods (TensorFlow never: the
// Keras methods only call the caller's model). Setters never send (automatic update stays off):
// each object goes out with an explicit update(), parents before what they hold.
//
// Topic headers beside this file: layout (panels and display objects), ranking (soft-max and
// class names), display (what inference shows), keras and torch (the framework paths).
#include "welkor/predictboard/common.hpp"
#include "welkor/predictboard/display.hpp"
#include "welkor/predictboard/keras.hpp"
#include "welkor/predictboard/layout.hpp"
#include "welkor/predictboard/ranking.hpp"
#include "welkor/predictboard/torch.hpp"

namespace pbd = welkor::predictboard;
using pbd::g;

namespace {
py::handle metric_class;  // for super(Metric, self)

// A method whose body is a function of (self, arguments) that returns nothing.
template <void (*F)(py::handle)>
py::object run(py::handle self, const Args&) {
    F(self);
    return {};
}
}  // namespace

WELKOR_MODULE(predictboard, m) {
    m.doc() = "PredictBoard: a training and inference dashboard for PyTorch and Keras classifiers.";
    g.bind(m);
    core::import_as(m, "os", "os");
    core::import_as(m, "numpy", "np");
    core::import_as(m, "time", "time");

    core::Class metric(m, "Metric", py::tuple(), "Base of the dashboard: builds the display objects of an IO panel.");
    metric_class = metric.handle();
    metric.def("__init__", {}, [](py::handle self, const Args&) -> py::object {
        // Tools that read TF_KERAS then take the Keras of TensorFlow.
        py::object environ = get<"environ">(g.get<"os">());
        if (PyObject_SetItem(environ.ptr(), py::str("TF_KERAS").ptr(), py::str("1").ptr()) != 0)
            throw py::error_already_set();
        core::call_super<"__init__">(metric_class, self);
        return {};
    });
    metric.def("_metric_initialization", {},
               [](py::handle self, const Args&) { return pbd::metric_initialization(self); },
               "Makes the nine texts and the image of one IO panel through wcontext (placed and styled,\n"
               "not routed, not sent), as (wtxt_1, ..., wtxt_5, wtxt_target, wtxt_prediction, wtxt_output,\n"
               "time_wtxt, wimg, wtxt_input).");

    core::Class c(m, "PredictBoard", py::make_tuple(metric.type()),
                  "A dashboard that trains, validates and runs a classifier and shows one input sample,\n"
                  "its five best classes and its target in engine panels.\n\n"
                  "PredictBoard(model, wcontext, wmodel): the Keras or PyTorch model, the engine context\n"
                  "whose panels, texts and images it uses, and the model object that sends the model.");
    c.def("__init__", {arg("model"), arg("wcontext"), arg("wmodel")},
          [](py::handle self, const Args& a) -> py::object {
              set<"model">(self, a[0]);
              set<"wcontext">(self, a[1]);
              set<"wmodel">(self, a[2]);
              call<"_initialize">(self);
              return {};
          });
    c.def("_initialize", {}, run<pbd::initialize>,
          "Empties the dashboard's lists and replaces its super panel (the old one is removed in the engine).");
    c.def("image_map", {arg("classes"), arg("image_table"), arg("N", 1)},
          [](py::handle, const Args& a) { return pbd::image_map(a[0], a[1], a[2]); },
          "The names of the classes at classes[0], ..., classes[N-1]: the keys of image_table name the\n"
          "classes by their position in its order (its values are not read).");
    c.def("softmax", {arg("x")}, [](py::handle, const Args& a) { return pbd::softmax(a[0]); },
          "Soft-max over all elements of x taken as one flat vector: a 1-D array of probabilities.");
    c.def("postprocess", {arg("scores")},
          [](py::handle self, const Args& a) { return pbd::postprocess(self, a[0]); },
          "Ranks a model's outputs: (class indices, probabilities), both best first. Outputs that are\n"
          "probabilities already (none negative, every row summing to 1) are ranked as they are;\n"
          "other scores go through softmax first.");
    c.def("_panel_initialization", {}, [](py::handle self, const Args&) { return pbd::panel_initialization(self); },
          "Makes the bar, input and output panels of one IO panel (not sent).");
    c.def("_delete_io_panels", {}, run<pbd::delete_io_panels>,
          "Removes the super panel, with every IO panel in it, and starts again from an empty dashboard.");
    c.def("_generate_io_panels", {arg("panel_count"), arg("panel_height", 0.2)},
          [](py::handle self, const Args& a) -> py::object {
              pbd::generate_io_panels(self, a[0], a[1]);
              return {};
          },
          "Sends the super panel and stacks `panel_count` IO panels in it from the top, each\n"
          "`panel_height` high, sent with their bar, input and output panels; makes their display\n"
          "objects and routes them into those panels without sending them.");
    c.def("keras_training",
          {arg("data"), arg("data_id"), arg("classes"), arg("model_type", "classification"),
           arg("model_name", "keras_model"), arg("validation_split", 0.2), arg("batch_size", 8), arg("epochs", 1),
           arg("verbose", 1)},
          pbd::keras_training,
          "Trains the Keras classifier `epochs` times for one epoch each; after pass i sends the\n"
          "model with training sample i through wmodel. Returns the model (None for a model_type\n"
          "other than classification).");
    c.def("keras_inference",
          {arg("test_data"), arg("test_data_id"), arg("image_table"), arg("model_name", "keras_model"),
           arg("verbose", 1), arg("debug_data_index", 0)},
          pbd::keras_inference,
          "Runs the Keras classifier on test sample `debug_data_index`, sends the model with it, and\n"
          "shows the sample's picture (values 0..255), its five best classes, its target and its\n"
          "index on the dashboard. Prints the best class; returns the model. `verbose` is Keras'\n"
          "verbosity for that predict (0: no progress bar).");
    c.def("pytorch_train",
          {arg("device"), arg("train_loader"), arg("optimizer"), arg("epochs"), arg("loss_criteria"),
           arg("test_loader"), arg("classes"), arg("model_name", "pytorch_model"),
           arg("model_type", "classification"), arg("opset_version", 12)},
          pbd::pytorch_train,
          "Trains the PyTorch classifier in one pass over train_loader (printing each batch's loss,\n"
          "then the average loss and accuracy); then, in each of `epochs` epochs, validates on\n"
          "test_loader and sends the model with sample e of the last training batch (sample 0 when\n"
          "that batch is shorter). Returns the model.");
    c.def("pytorch_test_loss", {arg("device"), arg("test_loader"), arg("loss_criteria")}, pbd::pytorch_test_loss,
          "Evaluates the model on test_loader without gradients, prints the validation line and\n"
          "returns (average loss per batch, accuracy as a fraction).");
    c.def("pytorch_inference",
          {arg("device"), arg("test_loader"), arg("loss_criteria"), arg("image_table"),
           arg("model_name", "pytorch_model"), arg("debug_data_index", 0), arg("opset_version", 12)},
          pbd::pytorch_inference,
          "Runs the model over test_loader without gradients; for every batch sends the model with\n"
          "sample `debug_data_index` of the batch and shows that sample's picture, five best classes,\n"
          "target and index on the dashboard. Returns the model.");
}
