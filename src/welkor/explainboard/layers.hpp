// The layer list of the per-layer algorithms: names of the converted graph's nodes that a
// predicate accepts, read from the model object's pending ONNX content.
#pragma once

#include "welkor/explainboard/common.hpp"

namespace welkor::explainboard {

inline py::object populate_xai_layer_list(py::handle self, const Args& a) {
    py::handle predicate = a[0];
    py::object onnx = py::module_::import("onnx");
    py::object content = core::get<"onnx">(core::get<"proto">(core::get<"wmodel">(self)));
    py::object path = core::get<"onnx_filepath">(content);
    py::object model = core::truth(path) ? onnx.attr("load")(path)
                                         : onnx.attr("load_from_string")(core::get<"onnx_bytes">(content));
    py::object nodes = core::get<"node">(core::get<"graph">(model));
    py::list layers;  // bound before the walk: a failing predicate leaves the names accepted so far
    core::set<"layer_list">(self, layers);
    for (py::handle node : nodes)
        if (core::truth(core::invoke(predicate, node))) layers.append(core::get<"name">(node));
    return {};
}

}  // namespace welkor::explainboard
