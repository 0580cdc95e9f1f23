// The outline of an ONNX model (the node count, the names of the weights, the graph inputs and
// outputs, the opset), found by walking the protobuf wire format and skipping everything else.
// Weights and node bodies are never read, so a model of any size costs a few reads. The engine
// describes models by it; the model object learns from it what its graph's input takes.
//
// Files are opened only when they are regular files (stat first, then a non-blocking open, so a
// FIFO or a device is never waited on nor read) and no larger than kMaxModelFile.
// Nothing here touches Python: the file work may run without the GIL or on another thread.
#pragma once

#include "welkor/core/wire/fd.hpp"
#include "welkor/core/wire/protowire.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace welkor::core {

// A protobuf message cannot be larger; ONNX keeps bigger models' weights in separate files.
constexpr std::uint64_t kMaxModelFile = std::uint64_t(2) << 30;
// What the outline may keep of graph inputs, outputs, names and opsets together.
constexpr std::size_t kMaxOutline = std::size_t(64) << 20;

// A model file opened for reading (closed with the object), or why it was not.
struct ModelFile {
    core::Fd fd;
    std::uint64_t size = 0;
    std::string error;
};

namespace detail {
// Why a file is not read: anything but a regular file, or a file too large.
inline std::string refusal(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (static_cast<std::uint64_t>(st.st_size) > kMaxModelFile)
        return "larger than " + std::to_string(kMaxModelFile >> 30) + " GiB";
    return {};
}
}  // namespace detail

// Opens `path` without waiting on it: checked before the open (a FIFO's open would block) and
// after it (the name may have been swapped in between).
inline ModelFile open_model_file(const std::string& path) {
    ModelFile f;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        f.error = std::strerror(errno);
    } else if (f.error = detail::refusal(st); f.error.empty()) {
        f.fd = core::Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (f.fd.get() < 0 || ::fstat(f.fd.get(), &st) != 0)
            f.error = std::strerror(errno);
        else
            f.error = detail::refusal(st);
        if (f.error.empty())
            f.size = static_cast<std::uint64_t>(st.st_size);
        else
            f.fd.reset();
    }
    return f;
}

namespace detail {
// Bytes in memory, read at offsets.
class MemoryBytes {
  public:
    MemoryBytes(const char* data, std::uint64_t size) : d_(reinterpret_cast<const unsigned char*>(data)), size_(size) {}
    std::uint64_t size() const { return size_; }
    bool view(std::uint64_t at, std::size_t n, const unsigned char*& p) {
        if (at > size_ || n > size_ - at) return false;
        p = d_ + at;
        return true;
    }

  private:
    const unsigned char* d_;
    std::uint64_t size_;
};

// A file read at offsets through a small window (the walk reads field heads in order).
class FileBytes {
  public:
    static constexpr std::size_t kWindow = 1 << 16;

    FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const { return size_; }
    std::string error;

    bool view(std::uint64_t at, std::size_t n, const unsigned char*& p) {
        if (at > size_ || n > size_ - at) return false;
        if (at < start_ || at + n > start_ + buf_.size()) {
            std::size_t want = std::max(n, static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - at)));
            buf_.resize(want);
            std::size_t got = 0;
            while (got < want) {
                ssize_t r = ::pread(fd_, buf_.data() + got, want - got, static_cast<off_t>(at + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {  // an error, or the file shrank under us
                    if (r < 0) error = std::strerror(errno);
                    buf_.clear();
                    start_ = 0;
                    return false;
                }
                got += static_cast<std::size_t>(r);
            }
            start_ = at;
        }
        p = reinterpret_cast<const unsigned char*>(buf_.data()) + (at - start_);
        return true;
    }

  private:
    int fd_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::string buf_;
};
}  // namespace detail

// The outline of a model: a small ModelProto (opsets, and a graph with its name, inputs, outputs
// and weights reduced to their names) and the node count; or why there is none.
struct Outline {
    std::string model;
    long nodes = 0;
    std::string error;
};

namespace detail {
template <class Bytes>
class OutlineReader {
  public:
    explicit OutlineReader(Bytes& b) : b_(b) {}

    Outline read() {
        Outline o;
        std::uint64_t pos = 0;
        Field f;
        while (next(pos, b_.size(), f)) {
            if (f.type != wire::kBytes) continue;
            if (f.number == 8) {  // opset_import
                copy_field(o.model, f);
            } else if (f.number == 7) {  // graph
                std::string graph = read_graph(f, o.nodes);
                if (failed_) break;
                wire::put_head(o.model, 7, graph.size());
                o.model += graph;
            }
        }
        if (failed_) o.error = error_;
        return o;
    }

  private:
    struct Field {
        std::uint32_t number = 0, type = 0;
        std::uint64_t begin = 0, end = 0;  // the payload
    };

    Bytes& b_;
    std::size_t kept_ = 0;
    bool failed_ = false;
    std::string error_;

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
        std::uint64_t at = pos, tag, v;
        if (!varint(pos, end, tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) return fail(at, "malformed data");
        f.number = static_cast<std::uint32_t>(tag >> 3);
        f.type = static_cast<std::uint32_t>(tag & 7);
        std::uint64_t skip = 0;
        switch (f.type) {
            case wire::kVarint:
                if (!varint(pos, end, v)) return fail(at, "malformed data");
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

    bool take(const Field& f, std::string& out) {
        std::size_t n = static_cast<std::size_t>(f.end - f.begin);
        if (n > kMaxOutline - kept_) return fail(f.begin, "graph inputs and outputs too large");
        const unsigned char* p;
        if (n && !b_.view(f.begin, n, p)) return fail(f.begin, "cannot read the data");
        kept_ += n;
        out.assign(reinterpret_cast<const char*>(n ? p : nullptr), n);
        return true;
    }

    void copy_field(std::string& out, const Field& f) {
        std::string payload;
        if (!take(f, payload)) return;
        wire::put_head(out, f.number, payload.size());
        out += payload;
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

    std::string named_tensor(const std::string& name) {
        std::string t;
        wire::put_head(t, 8, name.size());
        return t + name;
    }

    std::string read_graph(const Field& g, long& nodes) {
        std::string out;
        std::uint64_t pos = g.begin;
        Field f;
        while (next(pos, g.end, f)) {
            if (f.type != wire::kBytes) continue;
            switch (f.number) {
                case 1: ++nodes; break;  // node: counted, not read
                case 2:                  // name
                case 11:                 // input
                case 12:                 // output
                    copy_field(out, f);
                    break;
                case 5: {  // initializer: its name only
                    std::string t = named_tensor(tensor_name(f));
                    wire::put_head(out, 5, t.size());
                    out += t;
                    break;
                }
                case 15: {  // sparse_initializer: the name of its values
                    std::string name;
                    std::uint64_t p = f.begin;
                    Field v;
                    while (next(p, f.end, v))
                        if (v.number == 1 && v.type == wire::kBytes) name = tensor_name(v);
                    std::string values = named_tensor(name), sparse;
                    wire::put_head(sparse, 1, values.size());
                    sparse += values;
                    wire::put_head(out, 15, sparse.size());
                    out += sparse;
                    break;
                }
                default: break;
            }
        }
        return out;
    }
};

}  // namespace detail

inline Outline read_outline(const char* data, std::uint64_t size) {
    detail::MemoryBytes b(data, size);
    return detail::OutlineReader<detail::MemoryBytes>(b).read();
}

// Reads the outline of an opened model file and closes it.
inline Outline read_outline(ModelFile& file) {
    detail::FileBytes b(file.fd.get(), file.size);
    Outline o = detail::OutlineReader<detail::FileBytes>(b).read();
    if (!b.error.empty()) o.error = b.error;
    file.fd.reset();
    return o;
}

}  // namespace welkor::core
