// Layer names of the converted graph mapped back to the model's modules.
//
// The exporter names a node by the scopes of the modules it ran in, then the operator; a scope is
// named relative to an enclosing one, and a module called again gets "_1", "_2":
// "/features/features.0/Conv", "/block/conv_1/Conv", or "/seq/seq.0/Conv" for block.seq.0 when
// block's own forward never ran. The model object rewrites the names it can into the module path
// ("/features/0/Conv"), a repeated one as "/block/conv/Conv_1".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "welkor/explain/torch/run.hpp"

namespace welkor::explain::torch {

// "conv_1" -> "conv"; the scope itself when it has no call count.
inline std::string without_call_count(const std::string& scope) {
    std::size_t us = scope.rfind('_');
    if (us == std::string::npos || us == 0 || us + 1 == scope.size()) return scope;
    for (std::size_t i = us + 1; i < scope.size(); ++i)
        if (scope[i] < '0' || scope[i] > '9') return scope;
    return scope.substr(0, us);
}

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
        parts.push_back(s.substr(start, at - start));
    parts.push_back(s.substr(start));
    return parts;
}

// Whether qualified name `q` ends with the dotted `tail` ("block.seq.0" ends with "seq.0").
inline bool ends_with_scope(const std::string& q, const std::string& tail) {
    return q == tail || (q.size() > tail.size() && q.compare(q.size() - tail.size(), tail.size(), tail) == 0 &&
                         q[q.size() - tail.size() - 1] == '.');
}

// The module a node name stands for: found by walking the scopes down from the model (each scope a
// child's name, or a dotted name ending in one), else as the one module whose qualified name ends
// with the innermost scope. None for a node of the model's own forward (no module to hook);
// ValueError for a name that fits no module, or several.
inline py::object module_of(py::handle model, py::handle name) {
    std::string text = py::str(name);
    std::vector<std::string> scopes;
    for (auto& part : split(text, '/'))
        if (!part.empty()) scopes.push_back(part);
    if (scopes.size() < 2) return py::none();
    scopes.pop_back();  // the operator
    auto fail = [&](const char* why) {
        std::string msg = "layer " + py::repr(name).cast<std::string>() + " " + why;
        core::raise(PyExc_ValueError, msg.c_str());
    };

    py::object module = core::self_of(model);
    for (const auto& scope : scopes) {
        py::dict children(core::call<"named_children">(module));
        py::object found;
        for (const std::string& form : {scope, without_call_count(scope)}) {
            std::string child = form.substr(form.rfind('.') + 1);
            if (children.contains(py::str(child))) {
                found = children[py::str(child)];
                break;
            }
        }
        if (!found) {
            module = py::object();
            break;
        }
        module = found;
    }
    if (module) return module.is(model) ? py::none() : module;

    std::vector<py::object> matches;
    std::string tail = without_call_count(scopes.back());
    for (py::handle item : core::call<"named_modules">(model)) {
        std::string q = py::str(item[py::int_(0)]);
        if (!q.empty() && ends_with_scope(q, tail)) matches.push_back(core::self_of(item[py::int_(1)]));
    }
    if (matches.empty()) fail("names no module of the model");
    if (matches.size() > 1) fail("fits several modules of the model");
    return matches.front();
}

// The layers to explain as (name, module) pairs, in order: those of `layer_list` that stand for a
// module, or, when it is None, every 2-D convolution under the names the model object gives it.
inline std::vector<std::pair<py::object, py::object>> layers_of(py::handle model, py::handle layer_list) {
    std::vector<std::pair<py::object, py::object>> layers;
    if (layer_list.is_none()) {
        py::object conv2d = core::ml::torch().attr("nn").attr("Conv2d");
        for (py::handle item : core::call<"named_modules">(model)) {
            if (!py::isinstance(item[py::int_(1)], conv2d)) continue;
            py::str path = py::str(item[py::int_(0)]);
            py::str onnx_name =
                py::len(path) ? py::str("/{}/Conv").format(path.attr("replace")(".", "/")) : py::str("/Conv");
            layers.emplace_back(onnx_name, item[py::int_(1)]);
        }
        return layers;
    }
    for (py::handle name : layer_list) {
        py::object module = module_of(model, name);
        if (!module.is_none()) layers.emplace_back(core::self_of(name), module);
    }
    return layers;
}

}  // namespace welkor::explain::torch
