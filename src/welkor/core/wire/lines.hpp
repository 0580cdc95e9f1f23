// Counting the lines of a text file as Python's text-mode iteration does (universal newlines:
// "\n", "\r\n" and a lone "\r" each end a line; a last line without a break counts too),
// reading the file in big chunks with the GIL released and making no Python object per line.
//
// Text mode decodes with the locale's encoding. With UTF-8 the line breaks are the bytes 0x0A
// and 0x0D, so counting bytes gives Python's count; the bytes are checked to be valid UTF-8
// on the way. For a file that is not valid UTF-8, and under any other locale encoding, the
// count is left to Python's own iteration, so that the decoder's error (or count) is Python's.
#pragma once

#include <pybind11/pybind11.h>

#include "welkor/core/binding/object.hpp"
#include "welkor/core/wire/staging.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace welkor::core {
namespace py = pybind11;

namespace lines_detail {

// Strict UTF-8 (what Python's decoder accepts: no overlong forms, no surrogates, nothing past
// U+10FFFF) as a shift-based DFA: the row of a byte holds, for every state, the next state at
// that state's bit offset, so one step is a load and a shift. States are multiples of 6.
namespace utf8 {
enum State : unsigned {
    kAccept = 0,
    kReject = 6,
    kTail1 = 12,  // one continuation byte left
    kTail2 = 18,  // two left
    kAfterE0 = 24,  // then A0..BF
    kAfterED = 30,  // then 80..9F
    kAfterF0 = 36,  // then 90..BF
    kAfterF1 = 42,  // F1..F3, then 80..BF
    kAfterF4 = 48,  // then 80..8F
};

constexpr std::uint64_t row(unsigned b) {
    auto next = [b](unsigned state) -> unsigned {
        switch (state) {
        case kAccept:
            if (b < 0x80) return kAccept;
            if (b >= 0xc2 && b <= 0xdf) return kTail1;
            if (b == 0xe0) return kAfterE0;
            if (b == 0xed) return kAfterED;
            if (b >= 0xe1 && b <= 0xef) return kTail2;
            if (b == 0xf0) return kAfterF0;
            if (b >= 0xf1 && b <= 0xf3) return kAfterF1;
            if (b == 0xf4) return kAfterF4;
            return kReject;
        case kTail1: return b >= 0x80 && b <= 0xbf ? kAccept : kReject;
        case kTail2: return b >= 0x80 && b <= 0xbf ? kTail1 : kReject;
        case kAfterE0: return b >= 0xa0 && b <= 0xbf ? kTail1 : kReject;
        case kAfterED: return b >= 0x80 && b <= 0x9f ? kTail1 : kReject;
        case kAfterF0: return b >= 0x90 && b <= 0xbf ? kTail2 : kReject;
        case kAfterF1: return b >= 0x80 && b <= 0xbf ? kTail2 : kReject;
        case kAfterF4: return b >= 0x80 && b <= 0x8f ? kTail2 : kReject;
        default: return kReject;
        }
    };
    std::uint64_t r = 0;
    for (unsigned state = 0; state <= kAfterF4; state += 6) r |= std::uint64_t(next(state)) << state;
    return r;
}

struct Table {
    std::uint64_t rows[256];
    constexpr Table() : rows() {
        for (unsigned b = 0; b < 256; ++b) rows[b] = row(b);
    }
};
inline constexpr Table kTable{};

inline unsigned step(unsigned state, const unsigned char* p, std::size_t n) {
    std::uint64_t s = state;
    for (std::size_t i = 0; i < n; ++i) s = kTable.rows[p[i]] >> (s & 63);
    return unsigned(s & 63);
}
}  // namespace utf8

// One pass over a byte stream fed in pieces: its line breaks (every CR, and every LF not
// right after a CR) and whether it is valid UTF-8. A CR LF pair or a UTF-8 sequence may
// straddle two pieces. Blocks of pure ASCII skip the DFA.
class TextScan {
  public:
    void feed(const unsigned char* p, std::size_t n) {
        if (n == 0) return;
        // The first byte on its own, so that every block below has its previous byte in `p`.
        breaks_ += (p[0] == '\r') + (p[0] == '\n' && last_ != '\r');
        state_ = utf8::step(state_, p, 1);
        std::size_t i = 1;
#if defined(__SSE2__) && defined(__x86_64__)
        const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
        while (i + 16 <= n) {
            // Byte counters of 8 bits take at most 255 blocks before they are summed up.
            std::size_t blocks = (n - i) / 16;
            if (blocks > 255) blocks = 255;
            __m128i acc = zero;
            for (std::size_t k = 0; k < blocks; ++k, i += 16) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 1));
                __m128i is_cr = _mm_cmpeq_epi8(v, cr);
                __m128i lone_lf = _mm_andnot_si128(_mm_cmpeq_epi8(prev, cr), _mm_cmpeq_epi8(v, lf));
                acc = _mm_sub_epi8(acc, _mm_or_si128(is_cr, lone_lf));
                if (_mm_movemask_epi8(v) != 0 || state_ != utf8::kAccept) state_ = utf8::step(state_, p + i, 16);
            }
            __m128i sums = _mm_sad_epu8(acc, zero);
            breaks_ += std::uint64_t(_mm_cvtsi128_si64(sums)) +
                       std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
        }
#else
        while (i + 16 <= n) {
            std::uint64_t a, b;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, p + i + 8, 8);
            std::uint32_t block = 0;
            for (std::size_t k = i; k < i + 16; ++k)
                block += std::uint32_t(p[k] == '\r') + std::uint32_t((p[k] == '\n') & (p[k - 1] != '\r'));
            breaks_ += block;
            if (((a | b) & 0x8080808080808080ull) || state_ != utf8::kAccept) state_ = utf8::step(state_, p + i, 16);
            i += 16;
        }
#endif
        state_ = utf8::step(state_, p + i, n - i);
        for (; i < n; ++i) breaks_ += (p[i] == '\r') + (p[i] == '\n' && p[i - 1] != '\r');
        last_ = p[n - 1];
        seen_ = true;
    }
    // A last line without a break counts as a line.
    std::uint64_t lines() const { return breaks_ + (seen_ && last_ != '\n' && last_ != '\r'); }
    // False from the first invalid byte on.
    bool valid_so_far() const { return state_ != utf8::kReject; }
    // Valid, with no sequence left open at the end.
    bool valid_utf8() const { return state_ == utf8::kAccept; }

  private:
    std::uint64_t breaks_ = 0;
    unsigned state_ = utf8::kAccept;
    unsigned char last_ = 0;
    bool seen_ = false;
};

// Whether open() without an encoding decodes as UTF-8 (UTF-8 mode, or a UTF-8 locale).
inline bool default_text_is_utf8() {
    if (py::module_::import("sys").attr("flags").attr("utf8_mode").cast<int>()) return true;
    py::object encoding = py::module_::import("locale").attr("getencoding")();
    py::object name = py::module_::import("codecs").attr("lookup")(encoding).attr("name");
    return name.cast<std::string>() == "utf-8";
}

// Python's own count: sum(1 for _ in open(path)).
inline py::int_ python_count(py::handle path) {
    py::object file = py::module_::import("builtins").attr("open")(path);
    std::uint64_t n = 0;
    try {
        for (auto line : file) {
            (void)line;
            ++n;
        }
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
            // The first error is the one to report.
        }
        throw;
    }
    file.attr("close")();
    return py::int_(n);
}

}  // namespace lines_detail

inline constexpr std::size_t kLineChunk = std::size_t(1) << 20;

// The number of lines of the text file at `path` (str, bytes or path-like), as
// `sum(1 for _ in open(path))` counts them, with the errors open() and reading raise.
// Call with the GIL held; it is released while reading.
inline py::int_ count_lines(py::handle path, std::size_t chunk = kLineChunk) {
    namespace d = lines_detail;
    if (chunk == 0) raise(PyExc_ValueError, "chunk size must be positive");
    // open() reports the os.fspath() of the path it was given.
    auto name = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!name) throw py::error_already_set();
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(name.ptr(), &raw)) throw py::error_already_set();
    auto encoded = py::reinterpret_steal<py::object>(raw);
    const char* cpath = PyBytes_AS_STRING(encoded.ptr());

    if (!d::default_text_is_utf8()) return d::python_count(name);

    int fd = -1, err = 0;
    {
        py::gil_scoped_release unlocked;
        // Opening a named pipe waits for a writer: a signal (Ctrl-C) interrupts the wait, and
        // its handler runs before the open is tried again.
        for (;;) {
            fd = ::open(cpath, O_RDONLY | O_CLOEXEC);
            if (fd >= 0 || errno != EINTR) break;
            check_signals();
        }
        if (fd < 0) {
            err = errno;
        } else {
            struct stat st;
            if (::fstat(fd, &st) != 0)
                err = errno;
            else if (S_ISDIR(st.st_mode))
                err = EISDIR;
#if defined(POSIX_FADV_SEQUENTIAL)
            if (!err) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
        }
    }
    Fd file(fd);
    if (err) raise_os_error(err, name);

    std::unique_ptr<unsigned char[]> buffer(new unsigned char[chunk]);
    d::TextScan scan;
    for (;;) {
        ssize_t got;
        {
            py::gil_scoped_release unlocked;
            got = ::read(file.get(), buffer.get(), chunk);
            err = got < 0 ? errno : 0;
            if (got > 0) {
                scan.feed(buffer.get(), std::size_t(got));
            }
        }
        if (got == 0) break;
        if (got < 0) {
            if (err != EINTR) raise_os_error(err, name);
        } else if (!scan.valid_so_far()) {
            break;  // invalid UTF-8: Python's decoder has the last word
        }
        // Between chunks, so that Ctrl-C stops a long count.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    if (!scan.valid_utf8()) return d::python_count(name);
    return py::int_(scan.lines());
}

}  // namespace welkor::core
