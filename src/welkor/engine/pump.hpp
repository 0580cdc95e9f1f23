// welkor.engine: the thread of the script that drains a launched engine's output (engine/process.hpp).
// Standard output is kept for stop(); error output is passed on to the script's standard error as
// it comes (or dropped when the script has none), and the error lines of failed dumps are noted
// for scene().
#pragma once

#include "welkor/core/binding/scope.hpp"
#include "welkor/core/wire/fd.hpp"
#include "welkor/engine/base.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace welkor::engine {

struct Pump {
    std::mutex m;
    std::condition_variable changed;
    std::string out;  // standard output not yet taken
    std::string err;  // error output held back until forward() (for the error of a failed start)
    bool forwarding = false;
    int sink = -1;  // where error output goes once forwarded: 2, or nowhere (-1)
    bool done = false;
    std::string line;  // the error line being read, its first kLineKept bytes
    // The last dump the engine could not write: when it was taken (-1: none yet), and why.
    double failed_at = -1;
    std::string failed_why;

    static constexpr std::size_t kLineKept = 4096;

    static void write_all(int fd, const char* p, std::size_t n) {
        while (n) {
            ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;  // nowhere to write: the line is lost, the engine goes on
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    // Looks through error output for the lines that report a failed dump (with the lock held).
    void note_errors(const char* p, std::size_t n) {
        static constexpr std::string_view kPrefix = "welkor engine: ";
        for (const char* end = p + n; p < end; ++p) {
            if (*p != '\n') {
                if (line.size() < kLineKept) line += *p;
                continue;
            }
            std::string_view text(line);
            if (text.starts_with(kPrefix)) read_dump_failure(text.substr(kPrefix.size()), failed_at, failed_why);
            line.clear();
        }
    }

    // The thread's body: reads both pipes until the engine closes them. It never touches Python,
    // and takes no signals, so Ctrl-C and the interpreter's exit go on as without it.
    void run(int out_fd, int err_fd) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        std::unique_ptr<char[]> buf(new char[1 << 16]);
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (auto& f : fds) {
                if (f.fd < 0 || !f.revents) continue;
                ssize_t n = ::read(f.fd, buf.get(), 1 << 16);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    ::close(f.fd);
                    f.fd = -1;
                    continue;
                }
                std::unique_lock lock(m);
                auto size = static_cast<std::size_t>(n);
                if (&f == &fds[0]) {
                    out.append(buf.get(), size);
                } else {
                    note_errors(buf.get(), size);
                    if (!forwarding) {
                        err.append(buf.get(), size);
                    } else if (sink >= 0) {
                        lock.unlock();
                        write_all(sink, buf.get(), size);
                    }
                }
                changed.notify_all();
            }
        }
        for (auto& f : fds)
            if (f.fd >= 0) ::close(f.fd);
        std::lock_guard lock(m);
        done = true;
        changed.notify_all();
    }

    // From now on error output goes straight to this process's own standard error, what came
    // before first; or, when the script has none, nowhere.
    void forward(bool to_stderr) {
        std::lock_guard lock(m);
        sink = to_stderr ? 2 : -1;
        if (sink >= 0) write_all(sink, err.data(), err.size());
        err.clear();
        forwarding = true;
    }

    // The last failed dump: (when it was taken, why), taken_at -1 when none failed.
    std::pair<double, std::string> dump_failure() {
        std::lock_guard lock(m);
        return {failed_at, failed_why};
    }

    // Waits (without the GIL, Ctrl-C ends it) until `ready` holds or `seconds` pass.
    template <class Ready>
    void wait(double seconds, Ready ready) {
        net::Deadline deadline(seconds);
        for (;;) {
            {
                py::gil_scoped_release nogil;
                std::unique_lock lock(m);
                if (ready() || deadline.passed()) return;
                changed.wait_for(lock, std::chrono::milliseconds(deadline.slice()));
                if (ready() || deadline.passed()) return;
            }
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }

    std::string take_out() {
        std::lock_guard lock(m);
        return std::exchange(out, std::string());
    }
};

using PumpRef = std::shared_ptr<Pump>;

inline PumpRef& pump_of(py::handle self) {
    return *static_cast<PumpRef*>(py::reinterpret_borrow<py::capsule>(get<"_pump">(self)).get_pointer());
}

inline py::str decoded(const std::string& bytes) { return py::bytes(bytes).attr("decode")("utf-8", "replace"); }

}  // namespace welkor::engine
