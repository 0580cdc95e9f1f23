// A read-only walk over a serialized ONNX ModelProto: what the graph tap needs to know (node
// types and outputs of the main graph, its output names and element types, whether any tensor
// keeps its data in an external file), without building Python objects for thousands of nodes.
// Repeated fields concatenate and singular ones take the last value, as the protobuf parsers
// do. Anything it cannot follow makes the walk fail, and the caller then goes the library's
// slower way.
#pragma once

#include "welkor/core/wire/protowire.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace welkor::node_tap {

struct Node {
    std::string_view op_type;
    std::vector<std::string_view> outputs;
};

struct ValueInfo {
    std::string_view name;
    int elem_type = 0;  // 0 (UNDEFINED) also when the type holds no tensor type
};

struct Model {
    std::vector<Node> nodes;          // main graph, stored order
    std::vector<ValueInfo> outputs;   // main graph outputs
    bool external = false;            // some tensor has data_location EXTERNAL
};

namespace detail {

constexpr int kMaxDepth = 64;

// Iterates the fields of one message; `fn(field, wire, value, payload)` returns false to fail.
template <class Fn>
bool fields(std::string_view s, Fn&& fn) {
    core::wire::Reader r(s);
    core::wire::Field f;
    while (r.next(f)) {
        std::string_view payload = f.type == core::wire::kBytes ? r.payload(f) : std::string_view();
        if (!fn(f.number, f.type, f.value, payload)) return false;
    }
    return !r.failed();
}

inline bool tensor(std::string_view s, Model& m) {  // TensorProto: data_location = 14
    std::uint64_t location = 0;
    bool ok = fields(s, [&](auto f, auto w, auto v, auto) {
        if (f == 14 && w == 0) location = v;
        return true;
    });
    if (location == 1) m.external = true;
    return ok;
}

inline bool sparse(std::string_view s, Model& m) {  // SparseTensorProto: values 1, indices 2
    return fields(s, [&](auto f, auto w, auto, auto p) { return w != 2 || (f != 1 && f != 2) || tensor(p, m); });
}

// TypeProto: the element type of its tensor type (1 -> elem_type 1); 0 when another member of
// the type's oneof was set last.
inline bool elem_type(std::string_view s, int& out) {
    return fields(s, [&](auto f, auto w, auto, auto p) {
        if (w != 2 || (f != 1 && f != 4 && f != 5 && f != 7 && f != 8 && f != 9)) return true;
        if (f != 1) {
            out = 0;
            return true;
        }
        return fields(p, [&](auto f2, auto w2, auto v2, auto) {
            if (f2 == 1 && w2 == 0) out = static_cast<int>(static_cast<std::int32_t>(v2));
            return true;
        });
    });
}

inline bool value_info(std::string_view s, ValueInfo& vi) {  // name 1, type 2
    return fields(s, [&](auto f, auto w, auto, auto p) {
        if (w != 2) return true;
        if (f == 1) vi.name = p;
        if (f == 2) return elem_type(p, vi.elem_type);
        return true;
    });
}

inline bool graph(std::string_view s, Model& m, bool main, int depth);

inline bool attribute(std::string_view s, Model& m, int depth) {
    return fields(s, [&](auto f, auto w, auto, auto p) {
        if (w != 2) return true;
        switch (f) {
            case 5: case 10: return tensor(p, m);                // t, tensors
            case 6: case 11: return graph(p, m, false, depth + 1);  // g, graphs
            case 22: case 23: return sparse(p, m);               // sparse_tensor(s)
            default: return true;
        }
    });
}

inline bool node(std::string_view s, Model& m, bool main, int depth) {
    Node n;
    bool ok = fields(s, [&](auto f, auto w, auto, auto p) {
        if (w != 2) return true;
        if (f == 2) n.outputs.push_back(p);
        else if (f == 4) n.op_type = p;
        else if (f == 5) return attribute(p, m, depth);
        return true;
    });
    if (main) m.nodes.push_back(std::move(n));
    return ok;
}

inline bool graph(std::string_view s, Model& m, bool main, int depth) {
    if (depth > kMaxDepth) return false;
    return fields(s, [&](auto f, auto w, auto, auto p) {
        if (w != 2) return true;
        switch (f) {
            case 1: return node(p, m, main, depth);
            case 5: return tensor(p, m);
            case 15: return sparse(p, m);
            case 12:
                if (main) {
                    m.outputs.emplace_back();
                    return value_info(p, m.outputs.back());
                }
                return true;
            default: return true;
        }
    });
}

}  // namespace detail

// Walks a serialized ModelProto (graph 7, functions 25 with their nodes 7); false when the
// bytes are not something it can follow.
inline bool read_model(std::string_view s, Model& m) {
    return detail::fields(s, [&](auto f, auto w, auto, auto p) {
        if (w != 2) return true;
        if (f == 7) return detail::graph(p, m, true, 0);
        if (f == 25)
            return detail::fields(p, [&](auto f2, auto w2, auto, auto p2) {
                return w2 != 2 || f2 != 7 || detail::node(p2, m, false, 1);
            });
        return true;
    });
}

// ValueInfoProto{name, type{tensor_type{elem_type}}, doc_string}: what
// onnx.helper.make_tensor_value_info(name, elem_type, None, doc) serializes to.
inline std::string value_info_bytes(std::string_view name, int elem_type, std::string_view doc) {
    core::wire::Writer tensor, type, vi;
    tensor.int_field(1, elem_type);
    type.bytes(1, tensor.str());
    vi.bytes(1, name);
    vi.bytes(2, type.str());
    if (!doc.empty()) vi.bytes(3, doc);
    return vi.str();
}

}  // namespace welkor::node_tap
