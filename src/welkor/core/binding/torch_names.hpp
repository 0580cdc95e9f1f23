// Node names of torch models converted by the TorchScript exporter, and the modules they stand for:
// the one naming rule of the model object (which renames the converted graph) and of the torch
// explanations (which key their per-layer maps by those names).
//
// The exporter writes one scope per module call, named after the module's qualified name from its
// last part that is not a number on ("features.0" for features.0, "body.0" for 1.0.body.0, "conv1"
// for layer1.0.conv1; the whole name when every part is a number: "1.1.0"), "_1", "_2" added for a
// module called again ("conv_1"), then the operator: "/1/1.0/body/body.0/Conv". The package names a
// node by its module's path instead, "/" for "." ("/1/0/body/0/Conv"), which leads back to
// model.get_submodule("1.0.body.0"); a node of the model's own forward keeps its name ("/Flatten").
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "welkor/core/binding/names.hpp"

namespace welkor::core::ml {

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
        parts.push_back(s.substr(start, at - start));
    parts.push_back(s.substr(start));
    return parts;
}

inline bool is_number(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "conv_1" -> "conv"; "" when the scope has no call count.
inline std::string without_call_count(const std::string& scope) {
    std::size_t us = scope.rfind('_');
    if (us == std::string::npos || us == 0 || !is_number(scope.substr(us + 1))) return {};
    return scope.substr(0, us);
}

// The scope the exporter writes for the module of qualified name `q`.
inline std::string exporter_scope(const std::string& q) {
    std::vector<std::string> parts = split(q, '.');
    std::size_t from = parts.size();
    while (from > 0 && is_number(parts[from - 1])) --from;
    if (from == 0) return q;
    std::string scope = parts[from - 1];
    for (std::size_t i = from; i < parts.size(); ++i) scope += "." + parts[i];
    return scope;
}

// The package's name of operator `op` of the module of qualified name `q` ("" for the model).
inline std::string torch_node_name(const std::string& q, const std::string& op) {
    std::string path = q;
    for (char& c : path)
        if (c == '.') c = '/';
    return q.empty() ? "/" + op : "/" + path + "/" + op;
}

// A torch model's modules, by qualified name (shared ones under their first name, as named_modules
// gives them to the exporter too).
class TorchModules {
  public:
    explicit TorchModules(py::handle model) {
        for (py::handle item : call<"named_modules">(model)) {
            std::string q = py::str(item[py::int_(0)]).cast<std::string>();
            if (q.empty()) continue;
            index_[q] = names_.size();
            names_.push_back(q);
            modules_.push_back(py::reinterpret_borrow<py::object>(item[py::int_(1)]));
            by_scope_[exporter_scope(q)].push_back(q);
        }
    }

    bool has(const std::string& q) const { return index_.count(q) != 0; }
    const std::vector<std::string>& names() const { return names_; }
    py::object module(const std::string& q) const { return modules_[index_.at(q)]; }

    // The qualified name an exported node's scopes stand for: each scope names the module it was
    // called as, below the one before (or anywhere, for a module called from outside its parent's
    // forward). None when a scope names no module, or several equally near.
    std::optional<std::string> resolve(const std::vector<std::string>& scopes) const {
        std::string at;
        for (const std::string& scope : scopes) {
            std::optional<std::string> q = called_as(at, scope);
            if (!q) {
                std::string base = without_call_count(scope);
                if (!base.empty()) q = called_as(at, base);
            }
            if (!q) return std::nullopt;
            at = *q;
        }
        if (at.empty()) return std::nullopt;
        return at;
    }

    // The package's name of an exported node ("/1/1.0/body/body.0/Conv" -> "/1/0/body/0/Conv");
    // the name as it stands when its scopes name no module.
    std::string rename(const std::string& node) const {
        if (node.size() < 2 || node[0] != '/') return node;
        std::vector<std::string> parts = split(node, '/');
        if (parts.size() < 3) return node;  // "/Flatten": the model's own forward
        std::optional<std::string> q = resolve({parts.begin() + 1, parts.end() - 1});
        return q ? torch_node_name(*q, parts.back()) : node;
    }

  private:
    // The module called as `scope` inside the call of `at`: the nearest of its descendants with
    // that scope, else the nearest of all modules.
    std::optional<std::string> called_as(const std::string& at, const std::string& scope) const {
        auto found = by_scope_.find(scope);
        if (found == by_scope_.end()) return std::nullopt;
        for (bool below : {true, false}) {
            if (!below && at.empty()) break;
            std::optional<std::string> best;
            std::size_t best_depth = 0;
            bool tie = false;
            for (const std::string& q : found->second) {
                if (below && !at.empty() && q.compare(0, at.size() + 1, at + ".") != 0) continue;
                std::size_t depth = static_cast<std::size_t>(std::count(q.begin(), q.end(), '.'));
                if (!best || depth < best_depth) {
                    best = q, best_depth = depth, tie = false;
                } else if (depth == best_depth) {
                    tie = true;
                }
            }
            if (best) return tie ? std::nullopt : best;
        }
        return std::nullopt;
    }

    std::vector<std::string> names_;
    std::vector<py::object> modules_;
    std::unordered_map<std::string, std::size_t> index_;
    std::unordered_map<std::string, std::vector<std::string>> by_scope_;
};

}  // namespace welkor::core::ml
