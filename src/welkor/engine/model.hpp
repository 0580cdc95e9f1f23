// The stand-in engine's account of model objects (the `onnx` member): what the model is, the
// input sample it was last given and the per-layer maps it holds.
//
// A model object sends its model once (a file path, or bytes) and later only new inputs or maps,
// and its file may be a temporary one that is gone soon after: so the model is read when it
// arrives, and the account is kept by object until the object is removed. The ONNX library is
// imported when the first model arrives; without it the account says so.
#pragma once

#include "welkor/core/object.hpp"

#include <string>

namespace welkor::engine {
namespace py = pybind11;
using namespace pybind11::literals;

// One dimension as the graph gives it: a number, a symbolic name, or None.
inline py::object dimension(py::handle dim) {
    py::object which = dim.attr("WhichOneof")("value");
    if (which.is_none()) return py::none();
    return py::getattr(dim, which);
}

// Node count, graph inputs (initializers aside) with their shapes, output names and opset.
inline py::dict describe_model(py::handle path_or_bytes, bool is_path) {
    py::dict d;
    py::object onnx;
    try {
        onnx = py::module_::import("onnx");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        d["error"] = "the onnx library is not installed";
        return d;
    }
    py::object model;
    try {
        model = is_path ? onnx.attr("load")(path_or_bytes, "load_external_data"_a = false)
                        : onnx.attr("load_from_string")(path_or_bytes);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
        d["error"] = py::str("cannot read the model: {}").format(e.value());
        return d;
    }
    py::object graph = model.attr("graph");
    py::set weights;
    for (py::handle init : graph.attr("initializer")) weights.add(init.attr("name"));
    py::list inputs, shapes, outputs;
    for (py::handle value : graph.attr("input")) {
        if (weights.contains(value.attr("name"))) continue;
        inputs.append(value.attr("name"));
        py::list shape;
        for (py::handle dim : value.attr("type").attr("tensor_type").attr("shape").attr("dim"))
            shape.append(dimension(dim));
        shapes.append(shape);
    }
    for (py::handle value : graph.attr("output")) outputs.append(value.attr("name"));
    py::object opset = py::none();
    for (py::handle entry : model.attr("opset_import")) {
        std::string domain = py::str(entry.attr("domain"));
        if (domain.empty() || domain == "ai.onnx") opset = entry.attr("version");
    }
    if (is_path) d["file"] = path_or_bytes;
    d["nodes"] = py::len(graph.attr("node"));
    d["inputs"] = inputs;
    d["input_shapes"] = shapes;
    d["outputs"] = outputs;
    d["opset"] = opset;
    return d;
}

// The accounts of the scene's model objects, by object id.
class Records {
  public:
    // An envelope with an `onnx` member arrived for object `id`. `npy` summarises NPY bytes.
    template <class Npy>
    void note(py::handle id, py::handle member, Npy&& npy) {
        py::object rec = records_.attr("get")(id);
        if (rec.is_none()) {
            rec = py::dict("model"_a = py::none(), "input"_a = py::none(), "previews"_a = py::dict(),
                           "visualize_inputs"_a = py::none());
            records_[id] = rec;
        }
        py::str path = member.attr("onnx_filepath");
        py::bytes data = member.attr("onnx_bytes");
        if (core::truth(path)) rec["model"] = describe_model(path, true);
        else if (core::truth(data)) rec["model"] = describe_model(data, false);
        py::bytes input = member.attr("input");
        if (core::truth(input)) rec["input"] = npy(input);
        py::object previews = rec["previews"];
        py::object sent = member.attr("previews");
        for (py::handle key : sent) {  // a key sent again replaces that key's maps only
            py::list layers, shapes;
            for (py::handle entry : sent[key].attr("layers")) {
                layers.append(entry.attr("layer"));
                py::dict s = npy(entry.attr("map"));
                shapes.append(s.attr("get")("shape"));
            }
            previews[key] = py::dict("layers"_a = layers, "shapes"_a = shapes);
        }
        if (core::truth(member.attr("HasField")("visualize_inputs")))
            rec["visualize_inputs"] = member.attr("visualize_inputs").attr("value");
    }

    void forget(py::handle id) { records_.attr("pop")(id, py::none()); }

    // The account of object `id` (None when it never had a model member).
    py::object summary(py::handle id) const { return records_.attr("get")(id); }

  private:
    py::dict records_;
};

}  // namespace welkor::engine
