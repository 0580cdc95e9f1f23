// The frame of one envelope, measured before anything large in it is serialized.
//
// The protobuf runtime serializes a message into a buffer that it grows by doubling and then
// copies into a bytes object; its ByteSize() does the same. An envelope far over the frame limit
// would be serialized in full before the limit could be checked, and where memory runs short the
// runtime's encoder crashes. So the envelope is surveyed first: the values of its bytes fields
// (arrays, models) are taken one at a time and counted exactly, everything else is counted at the
// least (numbers by element, texts by character), and the survey stops at the limit. An envelope
// with little in bytes values is then serialized whole by the runtime. One with more goes out
// from the values taken (no further copy), the fields between them serialized by the runtime in
// runs; fields keep their field-number order, so the frame is what SerializeToString() gives,
// map entries perhaps in another order. Before the runtime serializes much (numbers by the
// million), the memory its growing buffer and the bytes object take is asked for first: where it
// cannot be had, MemoryError, not the encoder's crash.
#pragma once

#include "welkor/core/binding/object.hpp"
#include "welkor/core/wire/alloc.hpp"
#include "welkor/core/wire/net.hpp"
#include "welkor/core/wire/protowire.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace welkor::socket {
namespace py = pybind11;
namespace wire = welkor::core::wire;
namespace net = welkor::core::net;

// The envelope cannot go in one frame: it holds `size` bytes, or at least that many.
struct TooLarge {
    std::size_t size;
    bool exact;
};

// FieldDescriptor.TYPE_* values.
enum : int { kDouble = 1, kFloat = 2, kFixed64 = 6, kFixed32 = 7, kString = 9, kGroup = 10, kMessage = 11,
             kBytes = 12, kSfixed32 = 15, kSfixed64 = 16 };

// Width of a fixed-size value; 1 (the least) for varints.
inline std::size_t width_of(int type) {
    switch (type) {
        case kDouble: case kFixed64: case kSfixed64: return 8;
        case kFloat: case kFixed32: case kSfixed32: return 4;
        default: return 1;
    }
}

struct TypeInfo {
    bool bytes = false;  // a bytes field somewhere inside
    bool grows = false;  // a repeated, string or bytes field somewhere inside: its size has no bound
};

struct FieldInfo {
    std::uint32_t number = 0;
    int type = 0;
    bool repeated = false, map = false;
    bool bulk = false;        // holds bytes, here or inside
    bool grows = false;       // a message field whose type grows
    bool string_keys = true;  // a map: keyed by strings
    PyObject* name = nullptr;
};

// Descriptors are looked at once; they are kept alive for good, so no address is reused.
inline TypeInfo type_info(PyObject* desc) {
    static std::unordered_map<PyObject*, TypeInfo> known;
    if (auto it = known.find(desc); it != known.end()) return it->second;
    TypeInfo info;
    std::vector<py::object> todo{py::reinterpret_borrow<py::object>(desc)};
    std::unordered_set<PyObject*> seen{desc};
    while (!todo.empty()) {
        py::object d = std::move(todo.back());
        todo.pop_back();
        for (py::handle fd : core::get<"fields">(d)) {
            int type = py::int_(core::get<"type">(fd));
            bool repeated = core::truth(core::get<"is_repeated">(fd));
            info.bytes |= type == kBytes;
            info.grows |= repeated || type == kBytes || type == kString;
            if (type != kMessage && type != kGroup) continue;
            py::object sub = core::get<"message_type">(fd);
            if (seen.insert(sub.ptr()).second) todo.push_back(sub);
        }
    }
    Py_INCREF(desc);
    known.emplace(desc, info);
    return info;
}

inline const FieldInfo& field_info(py::handle fd) {
    static std::unordered_map<PyObject*, FieldInfo> known;
    if (auto it = known.find(fd.ptr()); it != known.end()) return it->second;
    FieldInfo f;
    f.number = static_cast<std::uint32_t>(py::int_(core::get<"number">(fd)).cast<long>());
    f.type = py::int_(core::get<"type">(fd));
    f.repeated = core::truth(core::get<"is_repeated">(fd));
    f.bulk = f.type == kBytes;
    if (f.type == kMessage) {
        py::object sub = core::get<"message_type">(fd);
        f.map = core::truth(core::get<"map_entry">(core::call<"GetOptions">(sub)));
        TypeInfo t = type_info(sub.ptr());
        f.bulk = t.bytes;
        f.grows = t.grows;
        if (f.map)
            f.string_keys = py::int_(core::get<"type">(core::item(core::get<"fields_by_number">(sub), 1))) == kString;
    }
    f.name = core::get<"name">(fd).release().ptr();
    fd.inc_ref();
    return known.emplace(fd.ptr(), f).first->second;
}

// One (descriptor, value) pair of ListFields().
struct Listed {
    py::object fd, value;
};
inline Listed listed(py::handle item) {
    if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1))};
    return {core::item(item, 0), core::item(item, 1)};
}

inline Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

class Builder {
  public:
    explicit Builder(std::size_t limit) : limit_(limit) {}

    // Puts the frame of `msg` together; throws TooLarge when it would pass the limit.
    void build(py::handle msg) {
        survey(msg, 0);
        if (plain_ || taken_ < kGather || carries_unknown()) {
            values_.clear();  // small, or not to be taken apart: serialized whole
            visits_.clear();
            can_serialize(counted_);
            piece(root_, {}, core::call<"SerializeToString">(msg));
        } else {
            can_serialize(counted_ - std::min(counted_, taken_));  // the values taken go as they are
            encode(msg, root_);
        }
        if (root_.size > limit_) throw TooLarge{root_.size, true};
    }

    // A frame from bytes made elsewhere (an envelope that is no protobuf message).
    void build_from(py::object data) {
        if (!PyBytes_Check(data.ptr())) core::raise(PyExc_TypeError, "SerializeToString() did not return bytes");
        piece(root_, {}, std::move(data));
        if (root_.size > limit_) throw TooLarge{root_.size, true};
    }

    std::size_t size() const { return root_.size; }

    // The length and the body as buffers to write, valid while the builder lives.
    std::vector<iovec> buffers() {
        buf_.assign(4, '\0');
        segments_.clear();
        std::size_t from = 0;
        emit(root_, from);
        close_run(from);
        net::put_length(reinterpret_cast<unsigned char*>(buf_.data()), static_cast<std::uint32_t>(root_.size));
        std::vector<iovec> out;
        for (const Segment& s : segments_)
            out.push_back({s.external ? const_cast<char*>(s.data) : buf_.data() + s.offset, s.length});
        return out;
    }

  private:
    struct Node;
    struct Part {
        std::string head;             // tags and lengths before what follows
        py::object bytes;             // a value sent as it is
        std::unique_ptr<Node> child;  // or a nested message
    };
    struct Node {
        std::vector<Part> parts;
        std::size_t size = 0;
    };
    struct Segment {
        bool external;
        const char* data;
        std::size_t offset, length;
    };
    // A message that may hold bytes, as the survey found it: its fields, and how many values and
    // such messages lie inside it (itself excluded).
    struct Visit {
        py::object msg, fields;
        std::size_t values = 0, visits = 0;
    };
    static constexpr std::size_t kInline = 64 << 10;   // smaller values are copied into one buffer
    static constexpr std::size_t kGather = 256 << 10;  // less in bytes values: serialized whole

    // --- the survey: what the envelope weighs, before anything large is serialized ------------

    // The runtime's encoder grows its buffer by doubling, then copies it into a bytes object: about
    // three times what it serializes, at once. It crashes where that memory cannot be had.
    static void can_serialize(std::size_t least) {
        if (least >= core::kLargeFrame && !core::can_allocate(3 * least))
            core::raise(PyExc_MemoryError,
                        "not enough memory to serialize an envelope of at least " + std::to_string(least) + " bytes");
    }

    void check(std::size_t more) {
        counted_ += more;
        if (counted_ > limit_) throw TooLarge{counted_, false};
    }
    void take(py::object value, std::uint32_t number) {
        const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()));
        values_.push_back(std::move(value));
        taken_ += n;
        check(wire::field_size(number, n));
    }

    // What a field takes at the least, from counts and lengths at hand (nothing is copied).
    std::size_t least(const FieldInfo& f, py::handle value, int depth) {
        const std::size_t tag = wire::varint_size(wire::tag(f.number, wire::kVarint));
        if (f.map) return static_cast<std::size_t>(length(value)) * (tag + 1);
        if (f.repeated) {
            const auto n = static_cast<std::size_t>(length(value));
            if (f.type == kMessage && f.grows) {
                std::size_t sum = 0;
                for (py::handle e : value) sum += tag + 1 + least(e, depth + 1);
                return sum;
            }
            if (f.type == kMessage || f.type == kString || f.type == kBytes) return n * (tag + 1);
            return n ? tag + 1 + n * width_of(f.type) : 0;
        }
        if (f.type == kMessage) return tag + 1 + (f.grows ? least(value, depth + 1) : 0);
        if (f.type == kString) return tag + 1 + static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.ptr()));
        if (f.type == kBytes) return tag + 1 + static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()));
        return tag + width_of(f.type);
    }
    std::size_t least(py::handle msg, int depth) {
        if (depth > 64) return 0;
        std::size_t sum = 0;
        for (py::handle item : core::call<"ListFields">(msg)) {
            Listed l = listed(item);
            sum += least(field_info(l.fd), l.value, depth);
        }
        return sum;
    }

    // Counts `msg`: bytes values are taken (kept, in the order the frame puts them) and counted
    // exactly, everything else at the least.
    void survey(py::handle msg, int depth) {
        if (!type_info(core::get<"DESCRIPTOR">(msg).ptr()).bytes || depth > 64) {
            plain_ |= depth > 64;
            return check(least(msg, depth));
        }
        const std::size_t at = visits_.size(), values_before = values_.size();
        py::object fields = core::call<"ListFields">(msg);
        visits_.push_back({py::reinterpret_borrow<py::object>(msg), fields});  // grows as the survey goes in
        for (py::handle item : fields) {
            auto [fd, value] = listed(item);
            const FieldInfo& f = field_info(fd);
            if (!f.bulk) {
                check(least(f, value, depth));
                continue;
            }
            const std::size_t tag = wire::varint_size(wire::tag(f.number, wire::kVarint));
            if (f.type == kBytes && !f.repeated) {
                take(value, f.number);
            } else if (f.type == kBytes) {
                const Py_ssize_t n = length(value);
                for (Py_ssize_t i = 0; i < n; ++i)  // one value copied out at a time
                    take(core::steal_or_throw(PySequence_GetItem(value.ptr(), i)), f.number);
            } else if (f.map) {
                plain_ |= !f.string_keys;
                for (py::handle kv : core::call<"items">(value)) {
                    py::object key = core::item(kv, 0), v = core::item(kv, 1);
                    check(tag + 1 + least_key(key));
                    if (PyBytes_Check(v.ptr()))
                        take(v, 2);
                    else
                        survey(v, depth + 1);
                }
            } else if (f.repeated) {
                for (py::handle e : value) {
                    check(tag + 1);
                    survey(e, depth + 1);
                }
            } else {
                check(tag + 1);
                survey(value, depth + 1);
            }
        }
        visits_[at].values = values_.size() - values_before;
        visits_[at].visits = visits_.size() - at - 1;
    }
    static std::size_t least_key(py::handle key) {
        return PyUnicode_Check(key.ptr()) ? 2 + static_cast<std::size_t>(PyUnicode_GET_LENGTH(key.ptr())) : 2;
    }

    // Fields the schema does not know would be lost taking a message apart.
    bool carries_unknown() {
        static PyObject* unknown = py::module_::import("google.protobuf.unknown_fields")
                                       .attr("UnknownFieldSet").cast<py::object>().release().ptr();
        for (const Visit& v : visits_)
            if (v.values && length(core::invoke(unknown, v.msg)) > 0) return true;
        return false;
    }

    // --- the frame, from the survey ------------------------------------------------------------

    void piece(Node& node, std::string head, py::object bytes) {
        node.size += head.size() + static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()));
        node.parts.push_back({std::move(head), std::move(bytes), nullptr});
    }
    void nest(Node& node, std::uint32_t number, std::unique_ptr<Node> child) {
        std::string head;
        wire::put_head(head, number, child->size);
        node.size += head.size() + child->size;
        node.parts.push_back({std::move(head), py::object(), std::move(child)});
    }
    void value(Node& node, std::uint32_t number, std::string head = {}) {
        py::object v = std::move(values_[next_value_++]);
        wire::put_head(head, number, static_cast<std::size_t>(PyBytes_GET_SIZE(v.ptr())));
        piece(node, std::move(head), std::move(v));
    }
    void nested(Node& node, std::uint32_t number, py::handle msg) {
        auto sub = std::make_unique<Node>();
        encode(msg, *sub);
        nest(node, number, std::move(sub));
    }

    // `msg` as the survey visited it: its bytes values from the survey, runs of other fields
    // through a message of the same type, serialized.
    void encode(py::handle msg, Node& node) {
        const Visit& visit = visits_[next_visit_++];
        if (!visit.values) {  // holds no bytes: as it is
            next_visit_ += visit.visits;
            return piece(node, {}, core::call<"SerializeToString">(msg));
        }
        py::object run;
        auto flush = [&] {
            if (run) piece(node, {}, core::call<"SerializeToString">(run));
            run = py::object();
        };
        for (py::handle item : visit.fields) {
            auto [fd, value] = listed(item);
            const FieldInfo& f = field_info(fd);
            py::handle name(f.name);
            if (!f.bulk) {
                if (!run) run = core::invoke(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(msg.ptr()))));
                if (f.map) {
                    core::call<"MergeFrom">(py::getattr(run, name), value);
                } else if (f.repeated) {
                    core::call<"extend">(py::getattr(run, name), value);
                } else if (f.type == kMessage) {
                    py::object sub = py::getattr(run, name);
                    core::call<"CopyFrom">(sub, value);
                    core::call<"SetInParent">(sub);  // present though empty
                } else {
                    py::setattr(run, name, value);
                }
                continue;
            }
            flush();
            if (f.type == kBytes) {
                const Py_ssize_t n = f.repeated ? length(value) : 1;
                for (Py_ssize_t i = 0; i < n; ++i) this->value(node, f.number);
            } else if (f.map) {
                for (py::handle kv : core::call<"items">(value)) {
                    auto entry = std::make_unique<Node>();
                    py::object key = core::item(kv, 0), v = core::item(kv, 1);
                    Py_ssize_t k = 0;
                    const char* utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &k);
                    if (!utf8) throw py::error_already_set();
                    std::string head;
                    wire::put_head(head, 1, static_cast<std::size_t>(k));
                    head.append(utf8, static_cast<std::size_t>(k));
                    if (PyBytes_Check(v.ptr())) {
                        this->value(*entry, 2, std::move(head));
                    } else {
                        piece(*entry, std::move(head), py::bytes());
                        nested(*entry, 2, v);
                    }
                    nest(node, f.number, std::move(entry));
                }
            } else if (f.repeated) {
                for (py::handle e : value) nested(node, f.number, e);
            } else {
                nested(node, f.number, value);
            }
        }
        flush();
    }

    // --- the buffers ---------------------------------------------------------------------------

    void close_run(std::size_t& from) {
        if (buf_.size() > from) segments_.push_back({false, nullptr, from, buf_.size() - from});
        from = buf_.size();
    }
    void emit(const Node& node, std::size_t& from) {
        for (const Part& p : node.parts) {
            buf_ += p.head;
            if (p.child) {
                emit(*p.child, from);
                continue;
            }
            if (!p.bytes) continue;
            const char* data = PyBytes_AS_STRING(p.bytes.ptr());
            const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(p.bytes.ptr()));
            if (n < kInline) {
                buf_.append(data, n);
            } else {
                close_run(from);
                segments_.push_back({true, data, 0, n});
            }
        }
    }

    std::size_t limit_, counted_ = 0, taken_ = 0;
    bool plain_ = false;
    std::vector<py::object> values_;
    std::vector<Visit> visits_;
    std::size_t next_value_ = 0, next_visit_ = 0;
    Node root_;
    std::string buf_;
    std::vector<Segment> segments_;
};

}  // namespace welkor::socket
