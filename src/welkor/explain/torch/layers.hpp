// Layer names of the converted graph mapped back to the model's modules, by the naming rule the
// model object renames the graph with (core/binding/torch_names.hpp): a name may come as the model
// object gives it ("/features/0/Conv", "/block/conv/Conv_1" for a second call) or as the exporter
// wrote it ("/features/features.0/Conv", "/block/conv_1/Conv", "/seq/seq.0/Conv" for block.seq.0
// when block's own forward never ran).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "welkor/core/binding/torch_names.hpp"
#include "welkor/explain/torch/run.hpp"

namespace welkor::explain::torch {

// Whether qualified name `q` ends with the dotted `tail` ("block.seq.0" ends with "seq.0").
inline bool ends_with_scope(const std::string& q, const std::string& tail) {
    return q == tail || (q.size() > tail.size() && q.compare(q.size() - tail.size(), tail.size(), tail) == 0 &&
                         q[q.size() - tail.size() - 1] == '.');
}

// The module a node name stands for: its path, else the module its scopes were called as, else the
// one module whose qualified name ends with the innermost scope. None for a node of the model's own
// forward (no module to hook); ValueError for a name that fits no module, or several.
inline py::object module_of(const core::ml::TorchModules& modules, py::handle name) {
    std::string text = py::str(name);
    std::vector<std::string> scopes;
    for (auto& part : core::ml::split(text, '/'))
        if (!part.empty()) scopes.push_back(part);
    if (scopes.size() < 2) return py::none();
    scopes.pop_back();  // the operator
    auto fail = [&](const char* why) {
        std::string msg = "layer " + py::repr(name).cast<std::string>() + " " + why;
        core::raise(PyExc_ValueError, msg.c_str());
    };

    std::string path = scopes.front();
    for (std::size_t i = 1; i < scopes.size(); ++i) path += "." + scopes[i];
    if (modules.has(path)) return modules.module(path);
    if (auto q = modules.resolve(scopes)) return modules.module(*q);

    std::vector<std::string> matches;
    std::string tail = core::ml::without_call_count(scopes.back());
    if (tail.empty()) tail = scopes.back();
    for (const std::string& q : modules.names())
        if (ends_with_scope(q, tail)) matches.push_back(q);
    if (matches.empty()) fail("names no module of the model");
    if (matches.size() > 1) fail("fits several modules of the model");
    return modules.module(matches.front());
}

// The layers to explain as (name, module) pairs, in order: those of `layer_list` that stand for a
// module, or, when it is None, every 2-D convolution under the names the model object gives it.
inline std::vector<std::pair<py::object, py::object>> layers_of(py::handle model, py::handle layer_list) {
    std::vector<std::pair<py::object, py::object>> layers;
    if (layer_list.is_none()) {
        py::object conv2d = core::ml::torch().attr("nn").attr("Conv2d");
        for (py::handle item : core::call<"named_modules">(model)) {
            if (!py::isinstance(item[py::int_(1)], conv2d)) continue;
            std::string q = py::str(item[py::int_(0)]);
            layers.emplace_back(py::str(core::ml::torch_node_name(q, "Conv")), item[py::int_(1)]);
        }
        return layers;
    }
    core::ml::TorchModules modules(model);
    for (py::handle name : layer_list) {
        py::object module = module_of(modules, name);
        if (!module.is_none()) layers.emplace_back(core::self_of(name), module);
    }
    return layers;
}

}  // namespace welkor::explain::torch
