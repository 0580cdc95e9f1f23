// Node names of converted graphs, made the same whatever the converter: the layer predicates
// and the explanation packages find a model's layers by them.
//
//   torch: "/<module path>/<op>", the module's qualified name with "/" for "." ("/features/0/Conv"),
//          so a node name leads back to model.get_submodule("features.0").
//   Keras: each convolution "<layer>/BiasAdd", so a node name leads back to model.get_layer(layer).
//
// The TorchScript exporter writes one scope per called module, each scope named relative to an
// enclosing one ("/block/seq/seq.0/Conv" for block.seq.0) and a module called again gets "_1",
// "_2" ("/block/conv_1/Conv"); tf2onnx names a convolution after the TensorFlow op it fused
// ("model/conv/Conv2D"). Names that fit neither pattern are kept as the converter wrote them.
#pragma once

#include "welkor/core/binding/object.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace welkor::render::model {
namespace py = pybind11;

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// "conv_1" -> "conv"; "" when there is no call-count suffix.
inline std::string without_call_count(const std::string& scope) {
    std::size_t us = scope.rfind('_');
    if (us == std::string::npos || us + 1 == scope.size() || us == 0) return {};
    for (std::size_t i = us + 1; i < scope.size(); ++i)
        if (scope[i] < '0' || scope[i] > '9') return {};
    return scope.substr(0, us);
}

// The qualified name a scope stands for: relative to the innermost enclosing module first.
inline std::string resolve_scope(const std::string& scope, const std::vector<std::string>& chain,
                                 const std::unordered_set<std::string>& modules) {
    for (std::size_t k = chain.size() + 1; k-- > 0;) {
        std::string candidate = k ? chain[k - 1] + "." + scope : scope;
        if (modules.count(candidate)) return candidate;
    }
    return {};
}

// The torch name of one exported node, or the name itself when its scopes name no module.
inline std::string torch_node_name(const std::string& name, const std::unordered_set<std::string>& modules) {
    if (name.size() < 2 || name[0] != '/') return name;
    std::vector<std::string> parts = split(name, '/');
    if (parts.size() < 3) return name;  // "/Flatten": the model's own forward
    std::vector<std::string> chain;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        std::string q = resolve_scope(parts[i], chain, modules);
        if (q.empty()) {
            std::string base = without_call_count(parts[i]);
            if (!base.empty()) q = resolve_scope(base, chain, modules);
        }
        if (q.empty()) return name;
        chain.push_back(q);
    }
    std::string path = chain.back();
    for (char& c : path)
        if (c == '.') c = '/';
    return "/" + path + "/" + parts.back();
}

// The Keras name of one convolution node: the innermost path component that names a layer of
// the model, else the component before the op.
inline std::string keras_conv_name(const std::string& name, const std::unordered_set<std::string>& layers) {
    std::vector<std::string> parts = split(name, '/');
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

// The qualified names of a torch model's submodules.
inline std::unordered_set<std::string> module_names(py::handle torch_model) {
    std::unordered_set<std::string> modules;
    for (py::handle item : torch_model.attr("named_modules")()) {
        std::string q = py::str(item[py::int_(0)]).cast<std::string>();
        if (!q.empty()) modules.insert(q);
    }
    return modules;
}

inline std::vector<std::string> torch_names(const std::vector<std::string>& names, const std::vector<std::string>& ops,
                                            const std::unordered_set<std::string>& modules) {
    return renamed(names, ops, [](const std::string&) { return true; },
                   [&](const std::string& n) { return torch_node_name(n, modules); });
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
