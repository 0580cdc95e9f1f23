// Renaming the nodes of a serialized ONNX model without parsing or re-encoding the rest of it.
//
// A converter has already serialized the model once; the weights (most of a big model) are copied
// through as they are, and only the records that hold a node of the main graph are rewritten.
// Protocol-buffer wire format: ModelProto.graph is field 7, GraphProto.node field 1,
// NodeProto.name field 3 and NodeProto.op_type field 4.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace welkor::model_wire {

struct Field {
    std::uint32_t number = 0, wire = 0;
    std::size_t start = 0;        // the tag
    std::size_t value_begin = 0;  // the payload (after the length, for length-delimited fields)
    std::size_t end = 0;
};

class Reader {
  public:
    Reader(const unsigned char* data, std::size_t begin, std::size_t end) : d_(data), pos_(begin), end_(end) {}
    bool done() const { return pos_ >= end_; }

    Field next() {
        Field f;
        f.start = pos_;
        std::uint64_t tag = varint();
        f.number = static_cast<std::uint32_t>(tag >> 3);
        f.wire = static_cast<std::uint32_t>(tag & 7);
        switch (f.wire) {
            case 0: varint(); break;
            case 1: skip(8); break;
            case 5: skip(4); break;
            case 2: {
                std::uint64_t n = varint();
                if (n > end_ - pos_) bad();
                f.value_begin = pos_;
                skip(static_cast<std::size_t>(n));
                break;
            }
            default: bad();  // groups: not used by ONNX
        }
        if (f.wire != 2) f.value_begin = pos_;
        f.end = pos_;
        return f;
    }

  private:
    const unsigned char* d_;
    std::size_t pos_, end_;

    [[noreturn]] static void bad() { throw std::invalid_argument("malformed ONNX model data"); }
    void skip(std::size_t n) {
        if (n > end_ - pos_) bad();
        pos_ += n;
    }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= end_) bad();
            unsigned char b = d_[pos_++];
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        bad();
    }
};

inline std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) v >>= 7, ++n;
    return n;
}

inline void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) out.push_back(static_cast<char>((v & 0x7f) | 0x80)), v >>= 7;
    out.push_back(static_cast<char>(v));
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
        Field f = model.next();
        if (f.number != 7 || f.wire != 2) continue;
        Graph g{f, {}};
        Reader graph(d, f.value_begin, f.end);
        while (!graph.done()) {
            Field nf = graph.next();
            if (nf.number != 1 || nf.wire != 2) continue;
            Node node{nf, {}, {}};
            Reader fields(d, nf.value_begin, nf.end);
            while (!fields.done()) {
                Field x = fields.next();
                if (x.wire != 2) continue;
                std::string text(reinterpret_cast<const char*>(d + x.value_begin), x.end - x.value_begin);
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
            Field x = r.next();
            if (x.number == 3) {
                if (!named && !name.empty()) s += 1 + varint_size(name.size()) + name.size();
                named = true;
            } else {
                s += x.end - x.start;
            }
        }
        if (!named && !name.empty()) s += 1 + varint_size(name.size()) + name.size();
        return s;
    };
    std::string head;
    auto put_head = [&](std::uint32_t number, std::size_t length) {
        head.clear();
        put_varint(head, (std::uint64_t(number) << 3) | 2);
        put_varint(head, length);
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
            graph_size = graph_size - (n.record.end - n.record.start) + (1 + varint_size(s) + s);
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
                Field x = r.next();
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

}  // namespace welkor::model_wire
