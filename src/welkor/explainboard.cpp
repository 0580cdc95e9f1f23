// welkor.explainboard: ExplainBoard, a dashboard in the Welkor engine that explains one image
// classification by a PyTorch or Keras model.
//
// The board lays out a main panel (input image, top predictions, explanation blocks, per-layer
// switch) and a notification panel; explain_torch / explain_keras fill it. Torch, TensorFlow,
// ONNX and the explain packages are imported inside the methods that need them, at every call,
// so importing this module (and building a board) needs none of them.
//
// Topics live beside this file: explainboard/topk.hpp (rows, softmax, normalize),
// blocks.hpp (explanation blocks and their grid), algorithms.hpp (the algorithm tables'
// machinery), torch_run.hpp and keras_run.hpp (each run with its table), notify.hpp
// (notification panel) and layers.hpp (the per-layer algorithms' layer list).
#include "welkor/explainboard/blocks.hpp"
#include "welkor/explainboard/common.hpp"
#include "welkor/explainboard/keras_run.hpp"
#include "welkor/explainboard/layers.hpp"
#include "welkor/explainboard/notify.hpp"
#include "welkor/explainboard/topk.hpp"
#include "welkor/explainboard/torch_run.hpp"

namespace {
using namespace welkor::explainboard;  // the topic headers' names (their own namespace, outside this file's)

// The fixed layout: main panel, four sub-panels, their titles, the prediction rows, the radio
// form and the notification panel, sent in that order.
py::object init(py::handle self, const Args& a) {
    // The model is stored unchecked. A run reads this attribute when it starts, so a wrong object
    // fails there and not here.
    core::set<"model">(self, a[0]);
    py::object ctx = py::reinterpret_borrow<py::object>(a[1]);
    // The lookup goes through the module's globals, so a patched `wkr` is honoured. The board
    // keeps what launch() returns, not the Context object it was called on.
    if (ctx.is_none()) ctx = g.get<"wkr">().attr("Context")().attr("launch")();
    core::set<"wcontext">(self, ctx);
    // Numerator of the display scales: dividing by a pixel count gives pictures with more pixels a
    // smaller scale. For a prepared picture of 224 x 224, explain_keras scales the input image by
    // 60 / 224, about 0.268, and result_scale with factor 0.45 gives the result images about
    // 0.121.
    core::set<"scale_factor">(self, py::int_(60));
    core::set<"topk_list">(self, py::list());
    // Maps each block's caption object to its image object. The insertion order is the grid order:
    // layout_xai walks the items, and build_block adds an entry only for a new block, so a
    // refreshed block keeps its place.
    core::set<"images">(self, py::dict());
    // Names of the graph nodes whose maps can be previewed. The Keras run falls back on this list
    // when it gets no layer_list, and while it is empty the previews go out as an empty
    // dictionary.
    core::set<"layer_list">(self, py::list());
    py::tuple title = title_color();

    // The parent comes first because each sub-panel below is sent to it. Their size and offset
    // numbers tile it without gaps: heights 0.125 (radio), 0.525 (explanations) and 0.35 (input
    // image and predictions side by side, 0.5 wide each) add up to 1.0, with offsets 0, 0.125 and
    // 0.65. Changing one height means changing its neighbours too.
    py::object xai_panel = ctx.attr("panel")("xai_panel", 0.3, 1.0, 0.0, 0.0, "navigation"_a = "",
                                             "has_border"_a = false)
                               .attr("set_background_color")(py::make_tuple(10 / 255.0, 10 / 255.0, 20 / 255.0))
                               .attr("set_background_alpha")(1)
                               .attr("update")();
    // What is kept is the return value of the chain's last call, update(), so every setter in
    // these chains has to hand back the panel.
    core::set<"xai_panel">(self, xai_panel);
    // One model object serves the board for all its runs. It is not sent here: explain_keras
    // converts the classifier into it, attaches the inputs and updates it, and send_previews later
    // puts the per-layer maps on the same object.
    core::set<"wmodel">(self, ctx.attr("model")());

    // Position and aim share x and y (0.5, -0.7), so the camera looks straight along z from a
    // distance of 11. Moving one without the other tilts the view.
    py::object org_img_panel = ctx.attr("panel")("org_img_panel", 0.5, 0.35, 0, 0.65, "navigation"_a = "")
                                   .attr("set_camera")("position"_a = py::make_tuple(0.5, -0.7, 11),
                                                       "aim"_a = py::make_tuple(0.5, -0.7, 0))
                                   .attr("remove_background")()
                                   .attr("border")(3)
                                   .attr("set_border_alpha")(0.05)
                                   .attr("send_to")(xai_panel)
                                   .attr("update")();
    core::set<"org_img_panel">(self, org_img_panel);

    py::object org_title = ctx.attr("text")("Input Image").attr("font")("roboto-mono").attr("font_size")(0.3)
                               .attr("billboard")(true).attr("color")(title).attr("position")(-2.72, 3.09, 0)
                               .attr("align")("left");
    core::set<"wtxt_org_title">(self, org_title);
    // A run replaces this whole text and writes the "Label: " prefix again itself, so a new
    // wording has to be changed in explain_keras as well.
    py::object org_label = ctx.attr("text")("Label: ").attr("font")("roboto-mono-bold").attr("font_size")(0.25)
                               .attr("billboard")(true).attr("color")(title).attr("position")(-2.67, 2.51, 0)
                               .attr("align")("left");
    core::set<"wtxt_org_label">(self, org_label);
    // Unlike the panel chains, the text chains above do not end in update(): the texts are
    // attached to the panel first and sent by the two update calls that close this block.
    call<"add_wobj">(org_img_panel, org_title);
    call<"add_wobj">(org_img_panel, org_label);
    // Created without pixels and not updated here. The run supplies the scale and the data in one
    // go, once the picture has been accepted.
    py::object input_image = ctx.attr("image")().attr("position")(-2.7, -3.9, 0);
    core::set<"org_input_image">(self, input_image);
    call<"add_wobj">(org_img_panel, input_image);
    call<"update">(org_title);
    call<"update">(org_label);

    py::object topk_panel = ctx.attr("panel")("topk_panel", 0.5, 0.35, 0.5, 0.65, "navigation"_a = "")
                                .attr("remove_background")()
                                .attr("border")(3)
                                .attr("set_border_alpha")(0.05)
                                .attr("send_to")(xai_panel)
                                .attr("set_camera")("position"_a = py::make_tuple(0.5, -1.1, 12),
                                                    "aim"_a = py::make_tuple(0.5, -1.1, 0))
                                .attr("update")();
    core::set<"topk_panel">(self, topk_panel);
    // Called by name on the object, so an override in a subclass takes effect, and without k,
    // which gives the default of 5 rows. The rows go into the top-k panel, so topk_panel must be
    // stored before this call.
    call<"_set_topk">(self);
    py::object topk_title = ctx.attr("text")("Top Predictions").attr("font")("roboto-mono").attr("font_size")(0.3)
                                .attr("billboard")(true).attr("color")(title).attr("position")(-2.3, 3, 0);
    call<"add_wobj">(topk_panel, topk_title);
    call<"update">(topk_title);

    // The only sub-panel with a navigation mode. Its content grows downwards, one row 3.5 lower
    // for every two blocks, while the other three hold a fixed layout.
    py::object explain_panel = ctx.attr("panel")("explain_panel", 1.0, 0.525, 0.0, 0.125, "navigation"_a = "2d")
                                   .attr("set_camera")(py::make_tuple(2.5, -2.3, 127))
                                   .attr("set_background_alpha")(0)
                                   .attr("border")(3)
                                   .attr("set_border_alpha")(0.05)
                                   .attr("send_to")(xai_panel)
                                   .attr("update")();
    // build_block looks the panel up under this attribute name when it creates a block, long after
    // this method has returned.
    core::set<"explain_panel">(self, explain_panel);
    // The title's height of 3.1 leaves room for the first row of captions, which layout_xai puts
    // at 5.8 - 3.5 = 2.3. Moving the grid's start means checking this position too.
    py::object explain_title = ctx.attr("text")("Model Explainability").attr("font")("roboto-mono")
                                   .attr("font_size")(0.3).attr("billboard")(true).attr("color")(title)
                                   .attr("position")(-2.8, 3.1, 0);
    call<"add_wobj">(explain_panel, explain_title);
    call<"update">(explain_title);

    // Has to exist before the form is loaded below, since the form takes this panel as an
    // argument.
    py::object radio_panel = ctx.attr("panel")("radio_panel", 1.0, 0.125, 0.0, 0.0, "navigation"_a = "")
                                 .attr("remove_background")()
                                 .attr("border")(3)
                                 .attr("set_border_alpha")(0.05)
                                 .attr("set_camera")(py::make_tuple(2.26, -3.22, 12.32))
                                 .attr("send_to")(xai_panel)
                                 .attr("update")();
    core::set<"radio_panel">(self, radio_panel);
    // Sent straight to the panel with send_to and updated within the chain; the board keeps no
    // reference to it, so later code cannot reach this text through an attribute.
    ctx.attr("text")("Node Explainability (In-graph Visualization)").attr("font")("roboto-mono")
        .attr("font_size")(1).attr("billboard")(true).attr("color")(title).attr("position")(-20, 0, 0)
        .attr("send_to")(radio_panel).attr("chars_per_line")(50).attr("update")();
    // the engine's own form: radio buttons that switch the per-layer previews on the model
    ctx.attr("load")("forms/components/xai_radio_buttons.wkr", radio_panel, "parse_api_tags"_a = false,
                     "resolve_absolute_path"_a = false);

    // Starts from no panel: _make_notification_panel creates nothing while both panel and text
    // exist, so clearing them first makes the message below build a new pair.
    call<"_delete_notification_panel">(self);
    notify(self, "Initializing Explain Board...");
    return {};
}

py::object accept_every_node(const Args&) { return py::bool_(true); }

}  // namespace

// Runs at import. The order matters: the predicates are made before the class, because one of them
// is the default value of a method's argument.
WELKOR_MODULE(explainboard, m) {
    using namespace welkor::explainboard;
    m.doc() = "ExplainBoard: explains an image classifier's prediction on a dashboard in the Welkor engine.";
    // The headers fetch names such as `np`, `Image`, `wkr` and `_keras_layer` from this module as
    // strings. Renaming one here still compiles and fails only when a method looks it up.
    g.bind(m);
    core::import_as(m, "numpy", "np");
    core::import_as(m, "PIL.Image", "Image");
    core::import_as(m, "welkor.context", "wkr");
    // The layer predicates: the default (every node) and those of the two runs, made once.
    py::object every_node = core::def_function(m, "_every_node", {arg("node")}, accept_every_node,
                                               "Accepts every graph node (the default layer predicate).");
    core::def_function(m, "_torch_layer", {arg("node")}, torch_layer,
                       "A convolution of a torch model's graph: type \"Conv\" and \"Conv\" in its name.");
    // The type is tested first, then the name: a "Conv" node named "conv1/BiasAdd" passes, while a
    // "Conv" node named "conv1/Conv2D" and an "Add" node named "conv1/BiasAdd" do not.
    core::def_function(m, "_keras_layer", {arg("node")}, keras_layer,
                       "A convolution of a Keras model's graph: type \"Conv\" and \"BiasAdd\" in its name.");

    // Instances must accept new attributes, since blocks are stored under names known only at run
    // time: code "vbp" creates the attributes `vbp` and `vbp_txt`.
    core::Class c(m, "ExplainBoard", py::tuple(),
                  "A dashboard in the Welkor engine that explains an image classifier's prediction.\n\n"
                  "ExplainBoard(model, wcontext) lays the board out (wcontext None launches a context);\n"
                  "explain_torch(...) or explain_keras(...) then shows the input, the model, the top\n"
                  "predictions and one captioned image per explainability algorithm.");

    // wcontext has no default: a caller who wants a context launched has to pass None explicitly.
    c.def("__init__", {arg("model"), arg("wcontext")}, init);
    c.def(
        "set_model", {arg("model")},
        [](py::handle self, const Args& a) -> py::object {
            // Only the attribute changes. The graph, layer list and blocks on the board still
            // belong to the previous model until the next run replaces them.
            core::set<"model">(self, a[0]);
            return {};
        },
        "Replaces the classifier the next run explains; sends nothing.");
    c.def(
        "set_algorithms", {arg("algorithms")},
        [](py::handle self, const Args& a) -> py::object {
            core::set<"algorithms">(self, a[0]);
            return {};
        },
        "Keeps a list of algorithm codes in `algorithms`; the runs take theirs as an argument.");
    // run_rows calls this by name on the board for the rows marked NormalizedBlock. The LIME image
    // and the per-layer maps bypass it.
    c.def("normalize", {arg("x")}, normalize, "The array scaled to 0..1 by its overall minimum and maximum.");
    c.def("_set_topk", {arg("k", 5)}, set_topk, "Creates and sends k empty prediction rows in the top-k panel.");
    c.def("softmax", {arg("x")}, softmax, "Row-wise soft-max of a two-dimensional array of scores.");
    // explain_keras skips this when the model's prediction is not a single array, and the rows
    // then keep their earlier content.
    c.def("_topk", {arg("outputs"), arg("class_dict"), arg("label_class")}, topk,
          "Fills the prediction rows from row 0 of the outputs, best first; the label's row is highlighted.");
    // The name doubles as the test for an existing block, so an algorithm code must not equal
    // another attribute of the board. The scale counts only at creation; a refresh changes pixels
    // and caption and leaves the scale alone. Nothing is sent until _layout_xai runs.
    c.def("_build_block", {arg("propname"), arg("image"), arg("text", ""), arg("scale", 0.11)}, build_block,
          "Creates the captioned image block `propname`, or refreshes its pixels and caption.");
    // All functions of the table are imported before the first row runs, so one missing name stops
    // the call even if its algorithm was not selected. TF_KERAS is set before TensorFlow is
    // imported.
    c.def("_compute_xai_keras",
          {arg("prep_img"), arg("algorithms"), arg("target_class"), arg("layer_list", py::none()),
           arg("loss_fn", py::none()), arg("postprocess_fn", py::none())},
          compute_xai_keras,
          "Computes the explainability algorithms for the given image and list of layers with the Keras and\n"
          "TensorFlow framework.\n\n"
          "loss_fn None: categorical cross-entropy of the soft-maxed outputs (logits are soft-maxed,\n"
          "probabilities taken as they are). postprocess_fn None: index into the one-dimensional, soft-maxed\n"
          "outputs. layer_list None: the board's layer_list.");
    c.def("_compute_xai_torch",
          {arg("prep_img"), arg("algorithms"), arg("target_class", py::none()), arg("class_name", py::none()),
           arg("original_image", py::none()), arg("mean", py::none()), arg("std", py::none()),
           arg("viz_class", py::none()), arg("regularize", true), arg("smooth", false)},
          compute_xai_torch, "Computes the selected torch explainability algorithms and shows their results.");
    // The first block's caption lands at (-2.8, 2.3) and its image at (-3.0, -0.8); the second
    // shares those heights at x = 4.0; the third opens a row at -1.2 and -4.3. Blocks left from
    // earlier runs are placed and sent again too.
    c.def("_layout_xai", {}, layout_xai, "Places every block on the two-column grid and sends it.");
    c.def("explain_torch",
          {arg("img_data"), arg("target_class", py::none()), arg("label_class", py::none()),
           arg("class_dict", py::none()), arg("algorithms", py::none()), arg("mean", py::none()),
           arg("std", py::none()), arg("opset_version", 12)},
          explain_torch,
          "Explains the PyTorch model's prediction for one image and shows it on the board: a file path, a\n"
          "3 x H x W RGB array or tensor of values 0..255 (cast to uint8 without scaling; floats all within\n"
          "0..1 draw a warning), or a PIL image. A picture the board cannot take, or a target_class the model\n"
          "has not (IndexError), is refused before anything is sent.");
    // The picture checks and the prediction come before the input image, label and graph are
    // touched, so a refusal leaves those of the last run in place, though the notification has
    // already changed. A float pixel of 0.5 reaches the model as 127.5 and is cut to 127 for
    // display.
    c.def("explain_keras",
          {arg("img_data"), arg("target_class", py::none()), arg("label_class", py::none()),
           arg("class_dict", py::none()), arg("algorithms", py::none()), arg("loss_fn", py::none()),
           arg("postprocess_fn", py::none())},
          explain_keras,
          "Runs the explainability template on a Keras classification model: given an image path or data\n"
          "(a picture H x W x C or 1 x H x W x C of the channels the model declares, RGB when it declares\n"
          "none: integers 0..255 taken as they are, floats 0..1 multiplied by 255), computes the desired\n"
          "explainability algorithms and the top predicted classes, and shows them with the model and the\n"
          "input image. A picture the board or the model cannot take, \"lime\" selected for a picture that is\n"
          "not RGB, or a target_class the model has not (ValueError), is refused before anything is sent.");
    c.def("_set_notification_message", {arg("message")}, set_notification_message,
          "Shows `message` (a str or None) in the notification panel, creating the panel if needed.");
    // border_animation is called here, during module setup, and returns the method's body. The
    // form's path is a template argument, so the start and stop methods differ only in that path.
    c.def("_start_notification_border_animation", {},
          border_animation<"forms/components/panel/animate_border.wkr">(),
          "Loads the engine form that animates the notification panel's border.");
    c.def("_stop_notification_border_animation", {},
          border_animation<"forms/components/panel/stop_animate_border.wkr">(),
          "Loads the engine form that stops that animation.");
    c.def("_delete_notification_panel", {}, delete_notification_panel,
          "Removes the notification text and panel from the engine and the board.");
    c.def("_make_notification_panel", {}, make_notification_panel,
          "Creates the notification panel and its text unless both exist.");
    // explain_keras passes its predicate by keyword, so the argument name `predicate` is part of
    // the contract.
    c.def("_populate_xai_layer_list", {arg("predicate", every_node)}, populate_xai_layer_list,
          "Clears the layer list, then fills it with the names of the model object's ONNX nodes that\n"
          "`predicate` accepts. Call it after a conversion of the model object (torch, keras, onnx)\n"
          "and before its next update, which clears the ONNX content.");
    // a function default has no signature text: the signature object itself, for inspect
    py::object inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter"), kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::list params;
    // `self` is listed because the signature describes the function as found on the class; inspect
    // drops the first parameter for a bound method.
    params.append(parameter("self", kind));
    params.append(parameter("predicate", kind, "default"_a = every_node));
    // Must follow the definition of the method, which is fetched from the finished type. The
    // default shown is the same object as the real one, so the two cannot drift apart.
    c.type().attr("_populate_xai_layer_list").attr("__signature__") = inspect.attr("Signature")(params);
}
