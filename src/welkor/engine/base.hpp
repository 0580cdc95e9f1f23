// welkor.engine: what its parts share: the module's globals, the options, the error log.
#pragma once

#include "welkor/core/binding/module.hpp"
#include "welkor/core/wire/net.hpp"
#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/prelude.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

namespace welkor::engine {

using namespace pybind11::literals;

inline core::Globals g;

inline const char* kBanner = "welkor engine listening on ";

// The error line of a dump that could not be written, as the engine logs it and its launcher
// reads it back (EngineProcess.scene() names it): "the dump taken at <taken_at> failed: <why>".
inline constexpr std::string_view kDumpFailed = "the dump taken at ";

inline std::string dump_failure(const std::string& taken_at, const std::string& why) {
    return std::string(kDumpFailed) + taken_at + " failed: " + why;
}

// Reads such a line (without the "welkor engine: " prefix) into `taken_at` and `why`.
inline bool read_dump_failure(std::string_view line, double& taken_at, std::string& why) {
    if (!line.starts_with(kDumpFailed)) return false;
    std::string_view rest = line.substr(kDumpFailed.size());
    double at = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), at);  // not the locale's
    std::string_view tail(end, static_cast<std::size_t>(rest.data() + rest.size() - end));
    constexpr std::string_view kFailed = " failed: ";
    if (err != std::errc() || !tail.starts_with(kFailed)) return false;
    taken_at = at;
    why = std::string(tail.substr(kFailed.size()));
    return true;
}

struct Options {
    std::string host = "127.0.0.1";
    int port = net::kDefaultPort;
    double stop_pause = 0;
    std::string dump;
    bool verbose = false, quiet = false;
    std::uint32_t max_frame = net::kMaxFrame;
    py::dict forms;  // type -> dict
    int log_fd = -1;  // after start, standard error goes there
    long parent = 0;  // the engine ends when this process (its parent) does; 0: no such tie
    bool temporary_dump = false;  // the dump (and its folder, once empty) goes when the engine ends
    double frame_timeout = 30;  // seconds an unfinished frame may wait for its next bytes (infinity: no limit)
};

// An error output that is gone (the launching script has ended), or memory too short to write
// the line, loses the line, not the engine.
inline void log_error(const std::string& text) {
    try {
        py::object sys = py::module_::import("sys");
        g.get<"print">()("welkor engine: " + text, "file"_a = get<"stderr">(sys), "flush"_a = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_MemoryError)) throw;
    } catch (const std::bad_alloc&) {
    }
}

// Runs `body`; false when memory ran out in it (MemoryError, std::bad_alloc): what failed is then
// the caller's to report, and the engine goes on. Other errors pass through.
template <class Body>
bool within_memory(Body&& body) {
    try {
        body();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_MemoryError)) throw;
    } catch (const std::bad_alloc&) {
    }
    return false;
}

// The shortest decimal that reads back as the same 32-bit float (0.18, not 0.18000000715255737).
inline double short_float(double v) {
    float f = static_cast<float>(v);
    char buf[40];
    for (int p = 1; p <= 9; ++p) {
        std::snprintf(buf, sizeof buf, "%.*g", p, static_cast<double>(f));
        if (std::strtof(buf, nullptr) == f) return std::strtod(buf, nullptr);
    }
    return v;
}

}  // namespace welkor::engine
