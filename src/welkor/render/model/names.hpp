// Node names of converted graphs, made the same whatever the converter: the layer predicates
// and the explanation packages find a model's layers by them.
//
//   torch: "/<module path>/<op>", the module's qualified name with "/" for "." ("/features/0/Conv"),
//          so a node name leads back to model.get_submodule("features.0"), by the rule the torch
//          explanations key their maps with (core/binding/torch_names.hpp).
//   Keras: each convolution "<layer>/BiasAdd", so a node name leads back to model.get_layer(layer).
//
// tf2onnx names a convolution after the TensorFlow op it fused ("model/conv/Conv2D"). Names that
// fit neither pattern are kept as the converter wrote them.
#pragma once

#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/torch_names.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace welkor::render::model {
namespace py = pybind11;

// The Keras name of one convolution node: the innermost path component that names a layer of
// the model, else the component before the op.
inline std::string keras_conv_name(const std::string& name, const std::unordered_set<std::string>& layers) {
    std::vector<std::string> parts = core::ml::split(name, '/');
    std::string layer;
    for (std::size_t i = parts.size(); i-- > 0;)
        if (layers.count(parts[i])) {
            layer = parts[i];
            break;
        }
    if (layer.empty()) layer = parts.size() >= 2 ? parts[parts.size() - 2] : name;
    return layer + "/BiasAdd";
}

// The new names of a graph's nodes: `rename` makes the name of each node `pick` selects; the
// others keep theirs. A name already taken gets "_1", "_2", ... so names stay unique.
template <class Pick, class Rename>
inline std::vector<std::string> renamed(const std::vector<std::string>& names, const std::vector<std::string>& ops,
                                        Pick&& pick, Rename&& rename) {
    std::vector<std::string> out = names;
    std::vector<bool> chosen(names.size());
    std::unordered_set<std::string> taken;
    for (std::size_t i = 0; i < names.size(); ++i) {
        chosen[i] = pick(ops[i]);
        if (!chosen[i]) taken.insert(names[i]);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!chosen[i]) continue;
        std::string base = rename(names[i]), fresh = base;
        for (int k = 1; taken.count(fresh); ++k) fresh = base + "_" + std::to_string(k);
        taken.insert(fresh);
        out[i] = std::move(fresh);
    }
    return out;
}

inline std::vector<std::string> torch_names(const std::vector<std::string>& names, const std::vector<std::string>& ops,
                                            const core::ml::TorchModules& modules) {
    return renamed(names, ops, [](const std::string&) { return true; },
                   [&](const std::string& n) { return modules.rename(n); });
}

// Every layer name of a Keras model, nested models' layers included.
inline void collect_layer_names(py::handle model, std::unordered_set<std::string>& out, int depth = 0) {
    if (depth > 64 || !py::hasattr(model, "layers")) return;
    for (py::handle layer : model.attr("layers")) {
        out.insert(py::str(layer.attr("name")).cast<std::string>());
        collect_layer_names(layer, out, depth + 1);
    }
}

inline std::vector<std::string> keras_names(const std::vector<std::string>& names, const std::vector<std::string>& ops,
                                            const std::unordered_set<std::string>& layers) {
    return renamed(names, ops, [](const std::string& op) { return op == "Conv"; },
                   [&](const std::string& n) { return keras_conv_name(n, layers); });
}

// Renames the nodes of an onnx.ModelProto in memory (through its Python API).
template <class Names>
inline void rename_in_proto(py::handle model_proto, Names&& new_names) {
    std::vector<py::object> nodes;
    std::vector<std::string> names, ops;
    for (py::handle n : model_proto.attr("graph").attr("node")) {
        nodes.push_back(py::reinterpret_borrow<py::object>(n));
        names.push_back(py::str(n.attr("name")).cast<std::string>());
        ops.push_back(py::str(n.attr("op_type")).cast<std::string>());
    }
    std::vector<std::string> fresh = new_names(names, ops);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (fresh[i] != names[i]) nodes[i].attr("name") = py::str(fresh[i]);
}

}  // namespace welkor::render::model
