// How many samples one pass of the model takes, for the methods that run many copies of the image:
// as many as their activations fit in a fixed number of bytes, so a large model or picture goes a
// few samples at a time and a small one in one or two large batches.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include "welkor/core/scene/checks.hpp"
#include "welkor/explain/keras/tape.hpp"

namespace welkor::explain::keras {

// The activations one batch may hold by default: 3 GiB. The package's BATCH_BYTES, read at each
// call, says how many; one sample's activations are estimated from the model's layer outputs.
constexpr double kBatchBytes = 3.0 * 1024 * 1024 * 1024;

inline double batch_bytes() {
    py::object value = py::module_::import("welkor.explain.keras").attr("BATCH_BYTES");
    if (PyBool_Check(value.ptr()) || !PyNumber_Check(value.ptr()))
        core::raise_type("welkor.explain.keras.BATCH_BYTES must be a number of bytes", value);
    double bytes = py::float_(value).cast<double>();
    if (!(bytes > 0))
        core::raise(PyExc_ValueError, "welkor.explain.keras.BATCH_BYTES must be a positive number of bytes");
    return bytes;
}

// Bytes of one tensor beyond its first `skip` axes (its batch axis); -1 when its shape is unknown.
inline double tensor_bytes(py::handle tensor, int skip) {
    py::object shape = tensor.attr("shape");
    if (shape.attr("rank").is_none()) return -1;
    py::list dims = shape.attr("as_list")();
    double count = 1;
    for (std::size_t i = skip; i < py::len(dims); ++i) {
        if (dims[i].is_none()) return -1;
        count *= py::int_(dims[i]).cast<double>();
    }
    py::object dtype = tf().attr("as_dtype")(tensor.attr("dtype"));
    return count * py::int_(dtype.attr("size")).cast<double>();
}

// The outputs of every layer call in a Keras graph model, nested models included, for one sample,
// from the shapes Keras recorded when the model was built; -1 when it recorded none (a subclassed
// model) or a shape is unknown (an input of any size).
inline double graph_bytes(py::handle model) {
    py::object keras_model = core::ml::keras().attr("Model");
    py::object flatten = tf().attr("nest").attr("flatten");
    double total = 0;
    for (py::handle layer : get<"layers">(model)) {
        long calls = py::len(core::get_or<"inbound_nodes">(layer, py::list()));
        for (long i = 0; i < calls; ++i) {
            for (py::handle out : flatten(core::call<"get_output_at">(layer, py::int_(i)))) {
                double bytes = tensor_bytes(out, 1);
                if (bytes < 0) return -1;
                total += bytes;
            }
        }
        if (py::isinstance(layer, keras_model)) {
            double inner = graph_bytes(layer);
            if (inner < 0) return -1;
            total += inner;
        }
    }
    return total > 0 ? total : -1;
}

// The same from a traced forward pass of one sample: the outputs of every operation that depends
// on the input. A model that cannot be traced counts as filling a batch on its own.
inline double traced_bytes(py::handle model, py::handle sample, double budget) {
    py::object t = tf();
    try {
        py::object call = py::module_::import("functools").attr("partial")(model, "training"_a = false);
        py::object spec = t.attr("TensorSpec")(sample.attr("shape"), sample.attr("dtype"));
        py::object traced = core::call<"get_concrete_function">(t.attr("function")(call), spec);
        std::unordered_set<std::string> dependent{
            py::str(get<"inputs">(traced)[py::int_(0)].attr("op").attr("name")).cast<std::string>()};
        double total = 0;
        for (py::handle op : core::call<"get_operations">(get<"graph">(traced))) {
            bool depends = false;
            for (py::handle in : get<"inputs">(op))
                if (dependent.count(py::str(in.attr("op").attr("name")).cast<std::string>())) depends = true;
            if (!depends) continue;
            dependent.insert(py::str(get<"name">(op)).cast<std::string>());
            for (py::handle out : get<"outputs">(op)) {
                py::object dtype = out.attr("dtype");
                if (dtype.equal(t.attr("resource")) || dtype.equal(t.attr("variant"))) continue;
                total += std::max(0.0, tensor_bytes(out, 0));
            }
        }
        return total;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return budget;
    }
}

// Passes of the model over n copies of `sample` (a batch of one): as few as hold, each, no more
// activations than the batch bytes (a pass takes at least one image).
inline long passes_for(py::handle model, py::handle sample, long n) {
    if (n <= 1) return 1;
    double budget = batch_bytes();
    double bytes = py::isinstance(model, core::ml::keras().attr("Model")) ? graph_bytes(model) : -1;
    if (bytes < 0) bytes = traced_bytes(model, sample, budget);
    long most = bytes > 0 ? static_cast<long>(std::min<double>(n, std::floor(budget / bytes))) : n;
    return (n + std::max(1L, most) - 1) / std::max(1L, most);
}

}  // namespace welkor::explain::keras
