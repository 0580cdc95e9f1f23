// Renaming the nodes of a serialized ONNX model without parsing or re-encoding the rest of it.
//
// A converter has already serialized the model once; the weights (most of a big model) are copied
// through as they are, and only the records that hold a node of the main graph are rewritten.
// Protocol-buffer wire format: ModelProto.graph is field 7, GraphProto.node field 1,
// NodeProto.name field 3 and NodeProto.op_type field 4.
#pragma once

#include "welkor/core/wire/protowire.hpp"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace welkor::render::model {

using core::wire::Field;
using core::wire::kBytes;
using core::wire::Reader;

// The next field of `r`, which is not done.
inline Field next(Reader& r) {
    Field f;
    if (!r.next(f)) throw std::invalid_argument("malformed ONNX model data");
    return f;
}

struct Node {
    Field record;  // the node's field in the graph
    std::string name, op_type;
};

struct Graph {
    Field record;  // the graph's field in the model
    std::vector<Node> nodes;
};

// The main graph(s) and their nodes, as they stand in the data.
inline std::vector<Graph> read_graphs(const unsigned char* d, std::size_t size) {
    std::vector<Graph> graphs;
    Reader model(d, 0, size);
    while (!model.done()) {
        Field f = next(model);
        if (f.number != 7 || f.type != kBytes) continue;
        Graph g{f, {}};
        Reader graph(d, f.value_begin, f.end);
        while (!graph.done()) {
            Field nf = next(graph);
            if (nf.number != 1 || nf.type != kBytes) continue;
            Node node{nf, {}, {}};
            Reader fields(d, nf.value_begin, nf.end);
            while (!fields.done()) {
                Field x = next(fields);
                if (x.type != kBytes) continue;
                std::string text(fields.payload(x));
                if (x.number == 3) node.name = std::move(text);
                else if (x.number == 4) node.op_type = std::move(text);
            }
            g.nodes.push_back(std::move(node));
        }
        graphs.push_back(std::move(g));
    }
    return graphs;
}

// Writes the model with node i of the graphs (in order) named names[i]. `put` takes byte runs.
template <class Put>
void write_renamed(const unsigned char* d, std::size_t size, const std::vector<Graph>& graphs,
                   const std::vector<std::string>& names, Put&& put) {
    // A node's new payload: its fields without the old name(s), the new name in the first one's place.
    auto node_size = [&](const Node& n, const std::string& name) {
        std::size_t s = 0;
        bool named = false;
        Reader r(d, n.record.value_begin, n.record.end);
        while (!r.done()) {
            Field x = next(r);
            if (x.number == 3) {
                if (!named && !name.empty()) s += core::wire::field_size(3, name.size());
                named = true;
            } else {
                s += x.end - x.start;
            }
        }
        if (!named && !name.empty()) s += core::wire::field_size(3, name.size());
        return s;
    };
    std::string head;
    auto put_head = [&](std::uint32_t number, std::size_t length) {
        head.clear();
        core::wire::put_head(head, number, length);
        put(reinterpret_cast<const unsigned char*>(head.data()), head.size());
    };
    auto put_name = [&](const std::string& name) {
        put_head(3, name.size());
        put(reinterpret_cast<const unsigned char*>(name.data()), name.size());
    };

    std::size_t copied = 0, k = 0;
    for (const Graph& g : graphs) {
        std::vector<std::size_t> sizes;
        std::size_t graph_size = g.record.end - g.record.value_begin;
        for (std::size_t i = 0; i < g.nodes.size(); ++i) {
            const Node& n = g.nodes[i];
            std::size_t s = node_size(n, names[k + i]);
            graph_size = graph_size - (n.record.end - n.record.start) + core::wire::field_size(1, s);
            sizes.push_back(s);
        }
        put(d + copied, g.record.start - copied);
        put_head(7, graph_size);
        std::size_t at = g.record.value_begin;
        for (std::size_t i = 0; i < g.nodes.size(); ++i, ++k) {
            const Node& n = g.nodes[i];
            put(d + at, n.record.start - at);
            put_head(1, sizes[i]);
            bool named = false;
            std::size_t run = n.record.value_begin;  // fields copied through in one run
            Reader r(d, n.record.value_begin, n.record.end);
            while (!r.done()) {
                Field x = next(r);
                if (x.number != 3) continue;
                put(d + run, x.start - run);
                if (!named && !names[k].empty()) put_name(names[k]);
                named = true;
                run = x.end;
            }
            put(d + run, n.record.end - run);
            if (!named && !names[k].empty()) put_name(names[k]);
            at = n.record.end;
        }
        put(d + at, g.record.end - at);
        copied = g.record.end;
    }
    put(d + copied, size - copied);
}

}  // namespace welkor::render::model
