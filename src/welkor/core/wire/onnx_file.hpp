// Where the ONNX outline reader (core/wire/onnx_outline.hpp) takes its bytes from: a model file,
// read at offsets through a small window, or bytes in memory; and read_outline over either.
//
// Files are opened only when they are regular files (stat first, then a non-blocking open, so a
// FIFO or a device is never waited on nor read) and no larger than kMaxModelFile; a name holding
// a NUL is refused, as Python refuses it, rather than cut there. A failure while reading (memory
// running out included) becomes the outline's error.
// Nothing here touches Python: it runs without the GIL or on another thread.
#pragma once

#include "welkor/core/wire/fd.hpp"
#include "welkor/core/wire/onnx_outline.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace welkor::core::onnx {

// A protobuf message cannot be larger; ONNX keeps bigger models' weights in separate files.
constexpr std::uint64_t kMaxModelFile = std::uint64_t(2) << 30;

// A model file opened for reading (closed with the object), or why it was not.
struct ModelFile {
    Fd fd;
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
    if (path.find('\0') != std::string::npos) {
        f.error = "embedded null byte";
    } else if (::stat(path.c_str(), &st) != 0) {
        f.error = std::strerror(errno);
    } else if (f.error = detail::refusal(st); f.error.empty()) {
        f.fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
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
    bool read(std::uint64_t at, std::size_t n, std::string& out) {
        const unsigned char* p;
        if (!view(at, n, p)) return false;
        out.assign(reinterpret_cast<const char*>(p), n);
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
            start_ = at;
            if (!fill(buf_.data(), want, at)) {
                buf_.clear();
                start_ = 0;
                return false;
            }
        }
        p = reinterpret_cast<const unsigned char*>(buf_.data()) + (at - start_);
        return true;
    }

    // A long string goes straight into `out`, not through the window.
    bool read(std::uint64_t at, std::size_t n, std::string& out) {
        if (at > size_ || n > size_ - at) return false;
        const unsigned char* p;
        if (n <= kWindow) {
            if (!view(at, n, p)) return false;
            out.assign(reinterpret_cast<const char*>(p), n);
            return true;
        }
        out.resize(n);
        return fill(out.data(), n, at);
    }

  private:
    int fd_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::string buf_;

    bool fill(char* dst, std::size_t n, std::uint64_t at) {
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd_, dst + got, n - got, static_cast<off_t>(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {  // an error, or the file shrank under us
                if (r < 0) error = std::strerror(errno);
                return false;
            }
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
};

// The outline, or the reason there is none: a failed allocation fails this model alone.
template <class Bytes>
Outline outline_of(Bytes& b) {
    Outline o;
    try {
        o = OutlineReader<Bytes>(b).read();
    } catch (const std::bad_alloc&) {
        o = Outline{};
        o.error = "out of memory";
    } catch (const std::exception& e) {
        o = Outline{};
        o.error = e.what();
    }
    return o;
}

inline Outline read_outline(const char* data, std::uint64_t size) {
    MemoryBytes b(data, size);
    return outline_of(b);
}

// Reads the outline of an opened model file and closes it.
inline Outline read_outline(ModelFile& file) {
    FileBytes b(file.fd.get(), file.size);
    Outline o = outline_of(b);
    if (!b.error.empty()) o.error = b.error;
    file.fd.reset();
    return o;
}

}  // namespace welkor::core::onnx
