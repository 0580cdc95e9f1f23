// The outline of an ONNX model: the node count, the graph inputs (weights aside) with their element
// types and shapes, the output names, the opset. It is decoded straight from the protobuf wire
// format, everything else skipped: weights and node bodies are never read, so a model of any size
// costs a few reads. The stand-in engine describes models by it (on its reader thread, turning only
// the small result into Python); the model object learns from it what its graph's input takes.
// The bytes come from core/wire/onnx_file.hpp (a file or memory), which also gives read_outline.
//
// What is kept is bounded whatever the model says: a shape keeps its first kShownDims dimensions
// and the graph its first kShownValues inputs and outputs, counting the rest, and what is kept
// (names of inputs, outputs, weights and dimensions) holds at most kMaxOutline bytes together.
// Repeated occurrences of a message field merge as the protobuf parser merges them; a field of an
// unexpected wire type is skipped as the parser skips unknown fields.
// Nothing here touches Python: it runs without the GIL or on another thread.
#pragma once

#include "welkor/core/wire/protowire.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace welkor::core::onnx {

// Dimensions a shape lists, and inputs and outputs a graph lists; the rest are counted.
constexpr std::size_t kShownDims = 64;
constexpr std::size_t kShownValues = 1000;
// What the outline may keep (names, with what holding them costs) altogether.
constexpr std::size_t kMaxOutline = std::size_t(64) << 20;
constexpr std::size_t kWeightCost = 64;  // a weight's name in the set, beside its characters
// Message nesting (the model itself is level 1) deeper than this is refused, as the parser does.
constexpr int kMaxDepth = 100;

// One dimension as the graph gives it: a number, a symbolic name, or neither.
struct Dim {
    enum class Kind : unsigned char { none, number, name } kind = Kind::none;
    std::int64_t value = 0;
    std::string param;
};

// A graph value's shape: `known` when the value is a tensor that declares one; then its first
// kShownDims dimensions and how many it has.
struct Shape {
    bool known = false;
    std::vector<Dim> dims;
    std::uint64_t rank = 0;
};

struct GraphValue {
    std::string name;
    Shape shape;
    std::int64_t elem_type = 0;  // a tensor's TensorProto.DataType; 0 for another value or none given
};

// The outline of a model, or why there is none.
struct Outline {
    long nodes = 0;
    std::vector<GraphValue> inputs;  // weights left out
    std::vector<std::string> outputs;
    std::uint64_t input_count = 0, output_count = 0;
    bool has_opset = false;
    std::int64_t opset = 0;
    std::string error;
};

// Walks the bytes of a serialized ModelProto. `Bytes` gives size(), view(at, n, p) (n bytes at
// offset `at`, false past the end) and read(at, n, out) (the same, copied into a string).
template <class Bytes>
class OutlineReader {
  public:
    explicit OutlineReader(Bytes& b) : b_(b) {}

    // Two walks: the weights first, since graph inputs that name one are no inputs, wherever the
    // weight comes; then the rest.
    Outline read() {
        Outline o;
        for (int walk = 0; walk < 2; ++walk) {
            std::uint64_t pos = 0;
            Field f;
            while (next(pos, b_.size(), f)) {
                if (f.type != wire::kBytes) continue;
                if (f.number == 7 && walk == 0) weights(f);  // graph
                if (f.number == 7 && walk == 1) graph(f, o);
                if (f.number == 8 && walk == 1) opset(f, o);  // opset_import
            }
        }
        if (failed_) {
            Outline e;
            e.error = std::move(error_);
            return e;
        }
        return o;
    }

  private:
    struct Field {
        std::uint32_t number = 0, type = 0;
        std::uint64_t value = 0;           // a varint's value
        std::uint64_t begin = 0, end = 0;  // the payload
    };

    // What a TypeProto says of its value's shape (`which`: the field of its `value` choice).
    struct Type {
        std::uint32_t which = 0;
        Shape shape;
        std::int64_t elem_type = 0;
    };

    Bytes& b_;
    std::size_t kept_ = 0;
    bool failed_ = false;
    std::string error_;
    std::unordered_set<std::string> weights_;

    bool fail(std::uint64_t at, const char* what) {
        if (!failed_) {
            failed_ = true;
            error_ = std::string(what) + " at byte " + std::to_string(at);
        }
        return false;
    }

    bool varint(std::uint64_t& pos, std::uint64_t end, std::uint64_t& v) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(10, end - pos));
        const unsigned char* p;
        if (n == 0 || !b_.view(pos, n, p)) return false;
        v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            v |= static_cast<std::uint64_t>(p[i] & 0x7f) << (7 * i);
            if (!(p[i] & 0x80)) {
                pos += i + 1;
                return true;
            }
        }
        return false;
    }

    // The next field in [pos, end); false at the end or on malformed data.
    bool next(std::uint64_t& pos, std::uint64_t end, Field& f) {
        if (failed_ || pos >= end) return false;
        std::uint64_t at = pos, tag, skip = 0;
        if (!varint(pos, end, tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) return fail(at, "malformed data");
        f.number = static_cast<std::uint32_t>(tag >> 3);
        f.type = static_cast<std::uint32_t>(tag & 7);
        f.value = 0;
        switch (f.type) {
            case wire::kVarint:
                if (!varint(pos, end, f.value)) return fail(at, "malformed data");
                break;
            case wire::kFixed64: skip = 8; break;
            case wire::kFixed32: skip = 4; break;
            case wire::kBytes:
                if (!varint(pos, end, skip)) return fail(at, "malformed data");
                break;
            default: return fail(at, "malformed data");
        }
        if (skip > end - pos) return fail(at, "data cut short");
        f.begin = pos;
        pos += skip;
        f.end = pos;
        return true;
    }

    // Whether a message at nesting `depth` may be read.
    bool enter(int depth, const Field& f) { return depth <= kMaxDepth || fail(f.begin, "model nested too deeply"); }

    // A string field's bytes (what is kept of them is charged by keep()).
    bool take(const Field& f, std::string& out) {
        std::size_t n = static_cast<std::size_t>(f.end - f.begin);
        if (n > kMaxOutline) return fail(f.begin, "graph names too large");
        if (n && !b_.read(f.begin, n, out)) return fail(f.begin, "cannot read the data");
        if (!n) out.clear();
        return true;
    }

    // Whether `n` more bytes may be kept.
    bool keep(std::size_t n, const Field& f) {
        if (n > kMaxOutline - kept_) return fail(f.begin, "graph names too large");
        kept_ += n;
        return true;
    }

    static std::size_t cost(const GraphValue& v) {
        std::size_t n = sizeof v + v.name.size() + v.shape.dims.size() * sizeof(Dim);
        for (const Dim& d : v.shape.dims) n += d.param.size();
        return n;
    }

    // A message of no interest but its well-formedness (the parser would read it).
    void plain(const Field& m, int depth) {
        if (!enter(depth, m)) return;
        std::uint64_t pos = m.begin;
        Field f;
        while (next(pos, m.end, f)) {
        }
    }

    // A tensor's name (field 8; the last one counts, as when parsing).
    std::string tensor_name(const Field& t) {
        std::string name;
        std::uint64_t pos = t.begin;
        Field f;
        while (next(pos, t.end, f))
            if (f.number == 8 && f.type == wire::kBytes) take(f, name);
        return name;
    }

    // The names of a graph's weights: its initializers and the values of its sparse ones.
    void weights(const Field& g) {
        if (!enter(2, g)) return;
        std::uint64_t pos = g.begin;
        Field f;
        while (next(pos, g.end, f)) {
            if (f.type != wire::kBytes || (f.number != 5 && f.number != 15)) continue;
            std::string name;
            if (f.number == 5) {
                name = tensor_name(f);
            } else {
                std::uint64_t p = f.begin;
                Field v;
                while (next(p, f.end, v))
                    if (v.number == 1 && v.type == wire::kBytes) name = tensor_name(v);
            }
            if (!weights_.count(name) && keep(name.size() + kWeightCost, f)) weights_.insert(std::move(name));
        }
    }

    // Nodes counted, inputs (weights aside) and outputs listed up to kShownValues and counted.
    void graph(const Field& g, Outline& o) {
        if (!enter(2, g)) return;
        std::uint64_t pos = g.begin;
        Field f;
        while (next(pos, g.end, f)) {
            if (f.type != wire::kBytes) continue;
            if (f.number == 1) ++o.nodes;  // node: counted, not read
            if (f.number != 11 && f.number != 12) continue;
            GraphValue v = value(f, 3);
            if (failed_) return;
            if (f.number == 11) {
                if (weights_.count(v.name)) continue;
                if (o.inputs.size() < kShownValues && keep(cost(v), f)) o.inputs.push_back(std::move(v));
                ++o.input_count;
            } else {
                if (o.outputs.size() < kShownValues && keep(cost(v), f)) o.outputs.push_back(std::move(v.name));
                ++o.output_count;
            }
        }
    }

    void opset(const Field& e, Outline& o) {
        if (!enter(2, e)) return;
        std::string domain;
        std::int64_t version = 0;
        std::uint64_t pos = e.begin;
        Field f;
        while (next(pos, e.end, f)) {
            if (f.number == 1 && f.type == wire::kBytes) take(f, domain);
            if (f.number == 2 && f.type == wire::kVarint) version = static_cast<std::int64_t>(f.value);
        }
        if (!failed_ && (domain.empty() || domain == "ai.onnx")) {
            o.has_opset = true;
            o.opset = version;
        }
    }

    // A ValueInfoProto: its name and, for a tensor, its shape.
    GraphValue value(const Field& v, int depth) {
        GraphValue out;
        if (!enter(depth, v)) return out;
        Type t;
        std::uint64_t pos = v.begin;
        Field f;
        while (next(pos, v.end, f)) {
            if (f.type != wire::kBytes) continue;
            if (f.number == 1) take(f, out.name);
            if (f.number == 2) type(f, depth + 1, t);
            if (f.number == 4) plain(f, depth + 1);  // metadata_props
        }
        if (t.which == 1 || t.which == 8) {  // a tensor or a sparse tensor
            out.shape = std::move(t.shape);
            out.elem_type = t.elem_type;
        }
        return out;
    }

    // A TypeProto, merged into `t`: another kind of value replaces what `t` held.
    void type(const Field& m, int depth, Type& t) {
        if (!enter(depth, m)) return;
        std::uint64_t pos = m.begin;
        Field f;
        while (next(pos, m.end, f)) {
            if (f.type != wire::kBytes) continue;
            std::uint32_t n = f.number;
            if (n != 1 && n != 4 && n != 5 && n != 7 && n != 8 && n != 9) continue;  // 6: denotation
            if (t.which != n) t = Type{n, {}, 0};
            if (n == 1 || n == 8)  // tensor_type, sparse_tensor_type
                tensor(f, depth + 1, t);
            else if (n == 7)  // opaque_type
                plain(f, depth + 1);
            else  // sequence_type, optional_type (element: field 1), map_type (value: field 2)
                element(f, depth + 1, n == 5 ? 2 : 1);
        }
    }

    // The element type of a sequence, map or optional: read for its well-formedness alone.
    void element(const Field& m, int depth, std::uint32_t number) {
        if (!enter(depth, m)) return;
        std::uint64_t pos = m.begin;
        Field f;
        while (next(pos, m.end, f)) {
            if (f.number != number || f.type != wire::kBytes) continue;
            Type scratch;
            type(f, depth + 1, scratch);
        }
    }

    void tensor(const Field& m, int depth, Type& t) {
        if (!enter(depth, m)) return;
        std::uint64_t pos = m.begin;
        Field f;
        while (next(pos, m.end, f)) {
            if (f.number == 1 && f.type == wire::kVarint) t.elem_type = static_cast<std::int64_t>(f.value);
            if (f.number != 2 || f.type != wire::kBytes) continue;
            t.shape.known = true;
            shape(f, depth + 1, t.shape);
        }
    }

    void shape(const Field& m, int depth, Shape& s) {
        if (!enter(depth, m)) return;
        std::uint64_t pos = m.begin;
        Field f;
        while (next(pos, m.end, f))
            if (f.number == 1 && f.type == wire::kBytes) dim(f, depth + 1, s);
    }

    // One dimension: the last of its value and its name counts. Past kShownDims it is only counted.
    void dim(const Field& m, int depth, Shape& s) {
        if (!enter(depth, m)) return;
        bool listed = s.dims.size() < kShownDims;
        Dim d;
        std::uint64_t pos = m.begin;
        Field f;
        while (next(pos, m.end, f)) {
            if (f.number == 1 && f.type == wire::kVarint) {
                d.kind = Dim::Kind::number;
                d.value = static_cast<std::int64_t>(f.value);
            } else if (f.number == 2 && f.type == wire::kBytes) {
                d.kind = Dim::Kind::name;
                if (listed) take(f, d.param);
            }
        }
        ++s.rank;
        if (listed) s.dims.push_back(std::move(d));
    }
};

}  // namespace welkor::core::onnx
