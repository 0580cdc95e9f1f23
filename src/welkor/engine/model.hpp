// The stand-in engine's account of model objects (the `onnx` member): what the model is, the
// input sample it was last given and the per-layer maps it holds.
//
// A model object sends its model once (a file path, or bytes) and later only new inputs or maps,
// and its file may be a temporary one that is gone soon after: so a named file is opened when the
// envelope arrives, and its outline read on the reader thread while the frame loop goes on
// (core/wire/onnx_outline.hpp). The account is kept by object until the object is removed. The ONNX
// library is imported when the first outline is described; without it the account says so.
#pragma once

#include "welkor/core/binding/object.hpp"
#include "welkor/core/wire/onnx_outline.hpp"
#include "welkor/engine/worker.hpp"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace welkor::engine {
namespace py = pybind11;
using namespace pybind11::literals;
using core::ModelFile;
using core::open_model_file;
using core::Outline;
using core::read_outline;

// One dimension as the graph gives it: a number, a symbolic name, or None.
inline py::object dimension(py::handle dim) {
    py::object which = dim.attr("WhichOneof")("value");
    if (which.is_none()) return py::none();
    return py::getattr(dim, which);
}

// A graph value's shape: its dimensions, or None when it declares none or is no tensor.
// Every message on the way is held: an unset sub-message is a fresh object that only its
// holder keeps alive.
inline py::object value_shape(py::handle value) {
    py::object type = value.attr("type");
    py::object which = type.attr("WhichOneof")("value");
    if (which.is_none()) return py::none();
    std::string kind = py::str(which);
    if (kind != "tensor_type" && kind != "sparse_tensor_type") return py::none();
    py::object tensor = py::getattr(type, which);
    if (!core::truth(tensor.attr("HasField")("shape"))) return py::none();
    py::object shape = tensor.attr("shape");
    py::object dims = shape.attr("dim");
    py::list out;
    for (py::handle dim : dims) out.append(dimension(dim));
    return out;
}

// Node count, graph inputs (weights aside) with their shapes, output names and opset.
inline py::dict describe_outline(const Outline& outline, py::handle path) {
    py::dict d;
    if (!path.is_none()) d["file"] = path;
    if (!outline.error.empty()) {
        d["error"] = "cannot read the model: " + outline.error;
        return d;
    }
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
        model = onnx.attr("load_model_from_string")(py::bytes(outline.model));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
        d["error"] = py::str("cannot read the model: {}").format(e.value());
        return d;
    }
    py::object graph = model.attr("graph");
    py::set weights;
    py::object initializers = graph.attr("initializer"), sparse = graph.attr("sparse_initializer");
    for (py::handle init : initializers) weights.add(init.attr("name"));
    for (py::handle init : sparse) {
        py::object values = init.attr("values");
        weights.add(values.attr("name"));
    }
    py::list inputs, shapes, outputs;
    py::object graph_inputs = graph.attr("input"), graph_outputs = graph.attr("output");
    for (py::handle value : graph_inputs) {
        py::object name = value.attr("name");
        if (weights.contains(name)) continue;
        inputs.append(name);
        shapes.append(value_shape(value));
    }
    for (py::handle value : graph_outputs) outputs.append(value.attr("name"));
    py::object opset = py::none();
    py::object imports = model.attr("opset_import");
    for (py::handle entry : imports) {
        std::string domain = py::str(entry.attr("domain"));
        if (domain.empty() || domain == "ai.onnx") opset = entry.attr("version");
    }
    d["nodes"] = outline.nodes;
    d["inputs"] = inputs;
    d["input_shapes"] = shapes;
    d["outputs"] = outputs;
    d["opset"] = opset;
    return d;
}

// The accounts of the scene's model objects, by object id.
class Records {
  public:
    explicit Records(int wake_fd) : reader_(wake_fd) {}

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
        if (core::truth(path)) {
            read_file(id, rec, path);
        } else if (core::truth(data)) {
            latest_.erase(key(id));  // a file still being read is replaced
            char* bytes = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0) throw py::error_already_set();
            rec["model"] = describe_outline(read_outline(bytes, static_cast<std::uint64_t>(size)), py::none());
        }
        py::bytes input = member.attr("input");
        if (core::truth(input)) rec["input"] = npy(input);
        py::object previews = rec["previews"];
        py::object sent = member.attr("previews");
        for (py::handle k : sent) {  // a key sent again replaces that key's maps only
            py::list layers, shapes;
            py::object maps = sent[k];
            py::object entries = maps.attr("layers");
            for (py::handle entry : entries) {
                layers.append(entry.attr("layer"));
                py::dict s = npy(entry.attr("map"));
                shapes.append(s.attr("get")("shape"));
            }
            previews[k] = py::dict("layers"_a = layers, "shapes"_a = shapes);
        }
        if (core::truth(member.attr("HasField")("visualize_inputs"))) {
            py::object flag = member.attr("visualize_inputs");
            rec["visualize_inputs"] = flag.attr("value");
        }
    }

    void forget(py::handle id) {
        records_.attr("pop")(id, py::none());
        latest_.erase(key(id));
    }

    void forget_all() {
        records_.clear();
        latest_.clear();
    }

    // The account of object `id` (None when it never had a model member).
    py::object summary(py::handle id) const { return records_.attr("get")(id); }

    // Model files still being read.
    bool reading() const { return !latest_.empty(); }

    // Blocks until the reader thread is idle (the caller releases the GIL).
    void wait() { reader_.wait_idle(); }

    // Takes the outlines read since the last call into their accounts; returns the ids whose
    // account changed.
    py::list collect() {
        std::vector<std::pair<std::uint64_t, Outline>> done;
        {
            std::lock_guard<std::mutex> lock(done_->m);
            done.swap(done_->items);
        }
        py::list changed;
        for (auto& [token, outline] : done) {
            auto it = pending_.find(token);
            if (it == pending_.end()) continue;
            Pending p = std::move(it->second);
            pending_.erase(it);
            auto latest = latest_.find(key(p.id));
            if (latest == latest_.end() || latest->second != token) continue;  // removed or replaced since
            latest_.erase(latest);
            py::object rec = records_.attr("get")(p.id);
            if (rec.is_none()) continue;
            rec["model"] = describe_outline(outline, p.path);
            changed.append(p.id);
        }
        return changed;
    }

  private:
    struct Pending {
        py::object id, path;
    };
    struct Done {
        std::mutex m;
        std::vector<std::pair<std::uint64_t, Outline>> items;
    };

    py::dict records_;
    std::uint64_t next_token_ = 0;
    std::map<std::uint64_t, Pending> pending_;              // token -> what it reads
    std::unordered_map<std::uint64_t, std::uint64_t> latest_;  // object id -> its latest read
    std::shared_ptr<Done> done_ = std::make_shared<Done>();
    Worker reader_;  // last: it is stopped before the rest goes

    static std::uint64_t key(py::handle id) {
        return py::int_(py::reinterpret_borrow<py::object>(id)).cast<std::uint64_t>();
    }

    // Opens the file now (it may be gone soon) and reads its outline on the reader thread.
    void read_file(py::handle id, py::handle rec, py::handle path) {
        std::string name = py::bytes(py::module_::import("os").attr("fsencode")(path)).cast<std::string>();
        auto file = std::make_shared<ModelFile>(open_model_file(name));
        if (file->fd.get() < 0) {
            latest_.erase(key(id));
            Outline refused;
            refused.error = file->error;
            rec["model"] = describe_outline(refused, path);
            return;
        }
        std::uint64_t token = ++next_token_;
        pending_[token] = Pending{py::reinterpret_borrow<py::object>(id), py::reinterpret_borrow<py::object>(path)};
        latest_[key(id)] = token;
        rec["model"] = py::dict("file"_a = path, "reading"_a = true);
        reader_.post([file, token, done = done_] {
            Outline o = read_outline(*file);
            std::lock_guard<std::mutex> lock(done->m);
            done->items.emplace_back(token, std::move(o));
        });
    }
};

}  // namespace welkor::engine
