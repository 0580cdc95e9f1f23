// The stand-in engine's account of model objects (the `onnx` member): what the model is, the
// input sample it was last given and the per-layer maps it holds.
//
// A model object sends its model once (a file path, or bytes) and later only new inputs or maps,
// and its file may be a temporary one that is gone soon after: so a named file is opened when the
// envelope arrives, and its outline read on the reader thread while the frame loop goes on
// (core/wire/onnx_file.hpp). Bytes sent in the envelope are read there too: the frame loop only
// turns the bounded outline into Python. The account is kept by object until the object is
// removed.
#pragma once

#include "welkor/core/binding/object.hpp"
#include "welkor/core/wire/onnx_file.hpp"
#include "welkor/core/wire/protowire.hpp"
#include "welkor/engine/worker.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace welkor::engine {
namespace py = pybind11;
using namespace pybind11::literals;
using core::onnx::Dim;
using core::onnx::GraphValue;
using core::onnx::ModelFile;
using core::onnx::open_model_file;
using core::onnx::Outline;
using core::onnx::read_outline;
using core::onnx::Shape;

// Text from a model as str: bytes that are not UTF-8 show as replacement characters.
inline py::str model_text(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// A shape's dimensions (a number, a name or None each), then how many there are when it has more
// than it lists; None when the value declares none or is no tensor.
inline py::object shape_list(const Shape& s) {
    if (!s.known) return py::none();
    py::list out;
    for (const Dim& d : s.dims) {
        if (d.kind == Dim::Kind::number)
            out.append(py::int_(d.value));
        else if (d.kind == Dim::Kind::name)
            out.append(model_text(d.param));
        else
            out.append(py::none());
    }
    if (s.rank > s.dims.size()) out.append("... " + std::to_string(s.rank) + " dimensions in all");
    return out;
}

inline py::dict outline_dict(const Outline& outline, py::handle path) {
    py::dict d;
    if (!path.is_none()) d["file"] = path;
    if (!outline.error.empty()) {
        d["error"] = "cannot read the model: " + outline.error;
        return d;
    }
    py::list inputs, shapes, outputs;
    for (const GraphValue& v : outline.inputs) {
        inputs.append(model_text(v.name));
        shapes.append(shape_list(v.shape));
    }
    if (outline.input_count > outline.inputs.size())
        inputs.append("... " + std::to_string(outline.input_count) + " inputs in all");
    for (const std::string& name : outline.outputs) outputs.append(model_text(name));
    if (outline.output_count > outline.outputs.size())
        outputs.append("... " + std::to_string(outline.output_count) + " outputs in all");
    d["nodes"] = outline.nodes;
    d["inputs"] = inputs;
    d["input_shapes"] = shapes;
    d["outputs"] = outputs;
    d["opset"] = outline.has_opset ? py::object(py::int_(outline.opset)) : py::object(py::none());
    return d;
}

// Node count, graph inputs (weights aside) with their shapes, output names and opset; or the
// error that stopped the reading. Memory running out here is this model's error alone.
inline py::dict describe_outline(const Outline& outline, py::handle path) {
    py::dict d;
    if (within_memory([&] { d = outline_dict(outline, path); })) return d;
    Outline failed;
    failed.error = "out of memory";
    return outline_dict(failed, path);
}

// The accounts of the scene's model objects, by object id.
class Records {
  public:
    explicit Records(int wake_fd) : reader_(wake_fd) {
        py::object wobj = get<"DESCRIPTOR">(get<"Wobj">(py::module_::import("welkor.proto.wobj_wire")));
        py::object onnx = get<"fields_by_name">(wobj)["onnx"];
        onnx_field_ = get<"number">(onnx).cast<std::uint32_t>();
        py::object bytes = get<"fields_by_name">(get<"message_type">(onnx))["onnx_bytes"];
        bytes_field_ = get<"number">(bytes).cast<std::uint32_t>();
        py::object choice = get<"oneofs_by_name">(wobj)["data"];
        for (py::handle f : get<"fields">(choice)) data_fields_.insert(get<"number">(f).cast<std::uint32_t>());
    }

    // An envelope with an `onnx` member arrived for object `id` in `frame` (its serialized bytes).
    // `npy` summarises NPY bytes.
    template <class Npy>
    void note(py::handle id, py::handle member, py::handle frame, Npy&& npy) {
        py::object rec = records_.attr("get")(id);
        if (rec.is_none()) {
            rec = py::dict("model"_a = py::none(), "input"_a = py::none(), "previews"_a = py::dict(),
                           "visualize_inputs"_a = py::none());
            records_[id] = rec;
        }
        py::str path = member.attr("onnx_filepath");
        if (core::truth(path)) {
            read(id, rec, path, py::none(), {});
        } else if (auto at = model_bytes(frame)) {  // read where they came, not copied
            if (at->size()) read(id, rec, py::none(), frame, *at);
        } else {
            py::bytes data = member.attr("onnx_bytes");
            if (core::truth(data)) read(id, rec, py::none(), data, {PyBytes_AS_STRING(data.ptr()), py::len(data)});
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

    // Models still being read.
    bool reading() const { return !latest_.empty(); }

    // Blocks until the reader thread is idle (the caller releases the GIL).
    void wait() { reader_.wait_idle(); }

    // Takes the outlines read since the last call into their accounts; returns the ids whose
    // account changed.
    py::list collect() {
        py::list changed;
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (!it->second.result->done.load(std::memory_order_acquire)) {
                ++it;
                continue;
            }
            std::uint64_t token = it->first;
            Job job = std::move(it->second);
            it = jobs_.erase(it);
            auto latest = latest_.find(key(job.id));
            if (latest == latest_.end() || latest->second != token) continue;  // removed or replaced since
            latest_.erase(latest);
            py::object rec = records_.attr("get")(job.id);
            if (rec.is_none()) continue;
            rec["model"] = describe_outline(job.result->outline, job.path);
            changed.append(job.id);
        }
        return changed;
    }

  private:
    // What the reader thread hands back: made before the task is posted, so handing it back
    // allocates nothing.
    struct Result {
        Outline outline;
        std::atomic<bool> done{false};
    };
    // A read in progress; `keep` holds the bytes read until the thread is done with them.
    struct Job {
        py::object id, path, keep;
        std::shared_ptr<Result> result;
    };

    py::dict records_;
    std::uint32_t onnx_field_ = 0, bytes_field_ = 0;  // in the envelope, in its `onnx` member
    std::unordered_set<std::uint32_t> data_fields_;   // the members of the envelope's `data` choice
    std::uint64_t next_token_ = 0;
    std::map<std::uint64_t, Job> jobs_;                        // token -> what it reads
    std::unordered_map<std::uint64_t, std::uint64_t> latest_;  // object id -> its latest read
    Worker reader_;  // last: it is stopped before the rest goes

    static std::uint64_t key(py::handle id) {
        return py::int_(py::reinterpret_borrow<py::object>(id)).cast<std::uint64_t>();
    }

    // Where the model bytes (`onnx.onnx_bytes`) lie in a serialized envelope, found as the parser
    // finds them: the last occurrence counts, and another member of the `data` choice after the
    // `onnx` member clears it. Empty: none; nullopt: the bytes are not walked here (the member
    // gives them).
    std::optional<std::string_view> model_bytes(py::handle frame) const {
        if (!PyBytes_Check(frame.ptr())) return std::nullopt;
        const auto* d = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(frame.ptr()));
        core::wire::Reader env(d, 0, static_cast<std::size_t>(PyBytes_GET_SIZE(frame.ptr())));
        std::string_view found;
        core::wire::Field f, b;
        while (env.next(f)) {
            if (f.type != core::wire::kBytes || !data_fields_.count(f.number)) continue;
            if (f.number != onnx_field_) {
                found = {};
                continue;
            }
            core::wire::Reader member(d, f.value_begin, f.end);
            while (member.next(b))
                if (b.number == bytes_field_ && b.type == core::wire::kBytes) found = member.payload(b);
            if (member.failed()) return std::nullopt;
        }
        if (env.failed()) return std::nullopt;
        return found;
    }

    // The outline of a model file (`path`) or of model bytes (`bytes`, which `keep` holds), read
    // on the reader thread. A file is opened now: it may be gone soon.
    void read(py::handle id, py::handle rec, py::handle path, py::handle keep, std::string_view bytes) {
        latest_.erase(key(id));  // a model still being read is replaced
        std::shared_ptr<ModelFile> file;
        if (!path.is_none()) {
            std::string name = py::bytes(py::module_::import("os").attr("fsencode")(path)).cast<std::string>();
            file = std::make_shared<ModelFile>(open_model_file(name));
            if (file->fd.get() < 0) return refuse(rec, path, file->error);
        }
        auto result = std::make_shared<Result>();
        std::uint64_t token = ++next_token_;
        jobs_[token] = Job{py::reinterpret_borrow<py::object>(id), py::reinterpret_borrow<py::object>(path),
                           py::reinterpret_borrow<py::object>(keep), result};
        try {
            reader_.post([file, bytes, result] {
                try {
                    result->outline = file ? read_outline(*file) : read_outline(bytes.data(), bytes.size());
                } catch (...) {  // the reasons themselves could not be kept
                    result->outline = Outline{};
                    result->outline.error = "out of memory";
                }
                result->done.store(true, std::memory_order_release);
            });
        } catch (const std::system_error& e) {
            jobs_.erase(token);
            return refuse(rec, path, std::string("cannot start the reader thread: ") + e.what());
        } catch (const std::bad_alloc&) {
            jobs_.erase(token);
            return refuse(rec, path, "out of memory");
        }
        latest_[key(id)] = token;
        rec["model"] = path.is_none() ? py::dict("reading"_a = true) : py::dict("file"_a = path, "reading"_a = true);
    }

    static void refuse(py::handle rec, py::handle path, const std::string& why) {
        Outline refused;
        refused.error = why;
        rec["model"] = describe_outline(refused, path);
    }
};

}  // namespace welkor::engine
