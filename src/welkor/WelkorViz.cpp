// welkor.WelkorViz: the shortest way to show a model and its inputs in the engine.
//
// WelkorViz opens a context of its own, prepares an image object for input pictures and the model
// object, and clears the scene. TorchViz, OnnxViz and KerasViz convert a model once (create_..._model)
// and then send new inputs to it for display (model_inference) or as a debug stop (model_debug).
// Nothing here imports torch, Keras or ONNX: tensors are reached through their own methods.
#include "welkor/core/binding/prelude.hpp"

using namespace pybind11::literals;

namespace {

core::Globals g;

// Where input pictures show, set again before every picture (position and scale go out once).
void place_input_image(py::handle iimage) {
    call<"position">(iimage, py::float_(-10.0), py::float_(2.5), py::float_(0.0));
    call<"scale">(iimage, py::float_(0.25), py::float_(0.25), py::float_(0.0));
}

py::object vmodel_of(py::handle self) { return get<"vmodel">(self); }

// vmodel.inputs(inputs).<send>(): update() for display, debug() for a debug stop.
template <core::Lit Send>
void send_inputs(py::handle self, py::handle inputs) {
    call<Send>(call<"inputs">(vmodel_of(self), inputs));
}

// The torch wrapper sends the tensor as a numpy array; when that fails (not a tensor, or the
// send itself), it sends the input as given once more. Only errors (Exception) take that path:
// an interrupt or a system exit reaches the caller at once.
template <core::Lit Send>
void send_torch_inputs(py::handle self, py::handle inputs) {
    py::object first;
    try {
        py::object array = call<"numpy">(call<"cpu">(call<"detach">(inputs)));
        send_inputs<Send>(self, array);
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        first = e.value();  // kept as the context of an error in the second attempt
    }
    try {
        send_inputs<Send>(self, inputs);
    } catch (py::error_already_set& e) {
        py::object second = e.value();
        if (!second.is(first) && py::getattr(second, "__context__", py::none()).is_none())
            PyException_SetContext(second.ptr(), first.release().ptr());
        throw;
    }
}

void pause(py::handle seconds) {
    if (!seconds.is_none()) core::invoke(get<"sleep">(g.get<"time">()), seconds);
}

constexpr const char* kInferenceDoc =
    "Sends a new input batch to the converted model for display, then pauses `sleep` seconds\n"
    "(None: no pause).";
constexpr const char* kDebugDoc = "Sends a new input batch to the converted model as a debug stop.";

// OnnxViz and KerasViz hand the inputs to the model object as they are.
void def_plain_sends(core::Class& c) {
    c.def(
        "model_inference", {arg("inputs"), arg("sleep", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            send_inputs<"update">(self, a[0]);
            pause(a[1]);
            return {};
        },
        kInferenceDoc);
    c.def(
        "model_debug", {arg("inputs")},
        [](py::handle self, const Args& a) -> py::object {
            send_inputs<"debug">(self, a[0]);
            return {};
        },
        kDebugDoc);
}

}  // namespace

WELKOR_MODULE(WelkorViz, m) {
    m.doc() = "Model visualisation wrappers: TorchViz, OnnxViz and KerasViz show a model and its inputs\n"
              "in the Welkor engine without a dashboard.";
    g.bind(m);
    core::import_from(m, "welkor", "Context");
    core::import_as(m, "welkor.utils", "wutils");
    core::import_as(m, "numpy", "np");
    core::import_as(m, "time", "time");

    py::object object_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    core::Class base(m, "WelkorViz", py::make_tuple(object_type),
                     "Base of the model wrappers: a context of its own, an image object for input pictures\n"
                     "and the model object; building one clears the engine's scene.");
    base.def("__init__", {}, [](py::handle self, const Args&) -> py::object {
        py::object context = core::invoke(g.get<"Context">());
        set<"context">(self, context);
        py::object iimage = call<"image">(context);
        place_input_image(iimage);
        set<"iimage">(self, iimage);
        set<"vmodel">(self, call<"model">(context));
        call<"clear_scene">(context);
        return {};
    });
    base.def(
        "show_input", {arg("inputs")},
        [](py::handle self, const Args& a) -> py::object {
            py::slice all;
            py::object first = a[0][py::make_tuple(0, all, all, all)];
            py::object array = call<"numpy">(call<"cpu">(call<"detach">(first)));
            array = get<"moveaxis">(g.get<"np">())(array, 0, -1);
            py::object picture = get<"remap">(g.get<"wutils">())(array);
            py::object iimage = get<"iimage">(self);
            place_input_image(iimage);
            core::call_kw<"update">(iimage, {}, {{core::interned<"data">(), picture}});
            return {};
        },
        "Shows the first picture of a torch batch (batch, channels, height, width) beside the model.");

    core::Class torch_viz(m, "TorchViz", py::make_tuple(base.type()), "Shows a PyTorch model and its inputs.");
    torch_viz.def(
        "create_torch_model", {arg("model"), arg("inputs")},
        [](py::handle self, const Args& a) -> py::object {
            py::object vmodel = vmodel_of(self);
            call<"update">(core::call_kw<"torch">(vmodel, {a[0], a[1]}, {{core::interned<"name">(), py::none()}}));
            return {};
        },
        "Converts the model once, with `inputs` (Input torch tensor(s)) as the sample, and sends it.");
    torch_viz.def(
        "model_inference", {arg("inputs"), arg("sleep", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            send_torch_inputs<"update">(self, a[0]);
            pause(a[1]);
            return {};
        },
        "Sends new inputs (Input torch tensor(s)) to the converted model for display, then pauses\n"
        "`sleep` seconds (None: no pause). Inputs that are not a tensor are sent as they are.");
    torch_viz.def(
        "model_debug", {arg("inputs")},
        [](py::handle self, const Args& a) -> py::object {
            send_torch_inputs<"debug">(self, a[0]);
            return {};
        },
        "Sends new inputs (Input torch tensor(s)) to the converted model as a debug stop.");

    core::Class onnx_viz(m, "OnnxViz", py::make_tuple(base.type()), "Shows an ONNX model and its inputs.");
    onnx_viz.def(
        "create_onnx_model", {arg("path")},
        [](py::handle self, const Args& a) -> py::object {
            call<"update">(call<"onnx">(vmodel_of(self), a[0]));
            return {};
        },
        "Loads the ONNX model file at `path` into the model object and sends it.");
    def_plain_sends(onnx_viz);

    core::Class keras_viz(m, "KerasViz", py::make_tuple(base.type()), "Shows a Keras model and its inputs.");
    keras_viz.def(
        "create_keras_model", {arg("model"), arg("input_spec")},
        [](py::handle self, const Args& a) -> py::object {
            py::object vmodel = vmodel_of(self);
            call<"update">(
                core::call_kw<"keras">(vmodel, {a[0], a[1]}, {{core::interned<"output_path">(), py::none()}}));
            return {};
        },
        "Converts the Keras model once (input_spec passed on as given) and sends it.");
    def_plain_sends(keras_viz);
}
