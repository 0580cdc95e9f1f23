// The wire between a script and the Welkor engine: TCP, one frame per envelope.
//
// Frame: a 4-byte unsigned length in little-endian order, then that many bytes (a serialized
// welkor.Wobj envelope). Each frame the client sends is answered by exactly one frame; a frame
// of length 0 means "no reply". Frames above kMaxFrame are refused by both ends.
//
// These helpers do blocking-with-deadline I/O on a socket descriptor and run without the GIL;
// they throw net::Error, which the caller turns into a Python exception once it holds the GIL.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace welkor::core::net {

constexpr std::uint32_t kMaxFrame = 256u << 20;  // 256 MiB
constexpr int kDefaultPort = 5557;
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr const char* kAddressVariable = "WELKOR_ENGINE_ADDRESS";

// "host:port", with an IPv6 host in brackets.
inline std::string format_address(const std::string& host, long port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

inline void put_length(unsigned char out[4], std::uint32_t n) {
    out[0] = static_cast<unsigned char>(n);
    out[1] = static_cast<unsigned char>(n >> 8);
    out[2] = static_cast<unsigned char>(n >> 16);
    out[3] = static_cast<unsigned char>(n >> 24);
}
inline std::uint32_t get_length(const unsigned char in[4]) {
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 | std::uint32_t(in[3]) << 24;
}

struct Error : std::runtime_error {
    enum Kind { Refused, Connect, Closed, Reset, Timeout, Frame, Protocol };
    Kind kind;
    Error(Kind k, const std::string& what) : std::runtime_error(what), kind(k) {}
};

// Called while a wait goes on (about every 100 ms and after a signal), so the caller can check
// for Ctrl-C; it may throw to abandon the wait.
using Interrupt = std::function<void()>;

using Clock = std::chrono::steady_clock;

// The longest a single wait lasts before interrupts are looked at again.
constexpr int kSliceMs = 100;

// Waits longer than this (about 31 years) have no limit: the clock's nanosecond count would
// overflow near 9.2e9 s, and no wait is meant to end that late.
constexpr double kNoLimitAbove = 1e9;

// Whether `seconds` bounds a wait: a negative value, NaN, infinity or anything above
// kNoLimitAbove means none.
inline bool is_bounded(double seconds) { return seconds >= 0 && seconds <= kNoLimitAbove; }

// `seconds` as a clock duration; call only for bounded values.
inline Clock::duration duration_of(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A deadline of `seconds` from now, or none (see is_bounded).
struct Deadline {
    bool bounded;
    Clock::time_point at;
    explicit Deadline(double seconds)
        : bounded(is_bounded(seconds)), at(Clock::now() + (bounded ? duration_of(seconds) : Clock::duration{})) {}
    // Milliseconds for one wait: at most kSliceMs, so that interrupts are looked at.
    int slice() const {
        if (!bounded) return kSliceMs;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
        if (left <= 0) return 0;
        return left > kSliceMs ? kSliceMs : static_cast<int>(left);
    }
    bool passed() const { return bounded && Clock::now() >= at; }
};

// Waits until fd is ready for `events`; throws Timeout once the deadline has passed.
inline void wait_for(int fd, short events, const Deadline& d, const Interrupt& interrupt, const char* what) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, d.slice());
        if (r > 0) return;  // ready, or an error that the next read/write reports
        if (r < 0 && errno != EINTR) throw Error(Error::Reset, std::string("poll: ") + std::strerror(errno));
        if (interrupt) interrupt();
        if (r == 0 && d.passed()) throw Error(Error::Timeout, what);
    }
}

inline void set_nodelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Makes plain reads and writes on a connected socket block for at most kSliceMs: a reply then
// costs one recv instead of a recv that finds nothing, a poll and a recv again, and a large frame
// goes out as the peer takes it, without a poll between writes. Returns whether it did; if any
// call fails the socket stays non-blocking and reads and writes poll as before.
inline bool block_in_slices(int fd) {
    timeval tv{kSliceMs / 1000, (kSliceMs % 1000) * 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return false;
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A connected, non-blocking TCP socket to host:port.
inline int connect_to(const std::string& host, int port, double timeout, const Interrupt& interrupt) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) throw Error(Error::Connect, std::string("cannot resolve the host: ") + ::gai_strerror(rc));
    std::string last = "no address";
    Error::Kind kind = Error::Connect;
    Deadline d(timeout);
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        int err = r == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            try {
                wait_for(fd, POLLOUT, d, interrupt, "timed out while connecting");
            } catch (...) {
                ::close(fd);
                ::freeaddrinfo(res);
                throw;
            }
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
        if (err == 0) {
            ::freeaddrinfo(res);
            set_nodelay(fd);
            return fd;
        }
        ::close(fd);
        last = std::strerror(err);
        kind = err == ECONNREFUSED ? Error::Refused : Error::Connect;
    }
    ::freeaddrinfo(res);
    throw Error(kind, last);
}

// A non-blocking TCP socket listening on host:port (port 0: a free one); returns it and the port
// it got. Throws Error(Connect) with the reason when no address of the host can be bound.
inline std::pair<int, int> listen_on(const std::string& host, int port, int backlog = 64) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) throw Error(Error::Connect, "cannot resolve " + host + ": " + ::gai_strerror(rc));
    std::string err = "no address";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = std::strerror(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
            int bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
            ::freeaddrinfo(res);
            return {fd, bound};
        }
        err = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(res);
    throw Error(Error::Connect, "cannot listen on " + format_address(host, port) + ": " + err);
}

inline Error::Kind kind_of(int err) {
    return (err == ECONNRESET || err == EPIPE || err == ENOTCONN) ? Error::Reset : Error::Closed;
}

// Writes all of the buffers; `timeout` bounds each wait for the peer to take more. On a socket
// made by block_in_slices (`blocking`) the write itself waits, a slice at a time, while a
// slice is left.
inline void send_all(int fd, iovec* iov, int n, double timeout, const Interrupt& interrupt, bool blocking = false) {
    Deadline progress(timeout);
    while (n > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(n < IOV_MAX ? n : IOV_MAX);  // the rest on the next turn
        // A wait in the call may last a whole slice: only while that much is left.
        const bool waits = blocking && progress.slice() >= kSliceMs;
        ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (waits ? 0 : MSG_DONTWAIT));
        if (w < 0) {
            if (errno == EINTR) {
                if (interrupt) interrupt();
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waits) {
                    wait_for(fd, POLLOUT, progress, interrupt, "timed out while sending");
                } else {
                    if (interrupt) interrupt();
                    if (progress.passed()) throw Error(Error::Timeout, "timed out while sending");
                }
                continue;
            }
            throw Error(kind_of(errno), std::strerror(errno));
        }
        progress = Deadline(timeout);
        std::size_t done = static_cast<std::size_t>(w);
        while (n > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --n;
        }
        if (n > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
}

// Whether bytes wait to be read on fd: before a request, a connection that is in step with its
// peer has nothing to read. One non-blocking peek; the end of the stream or an error is left to
// the send to report.
inline bool has_unread(int fd) {
    char c;
    ssize_t n;
    do {
        n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Reads at least one and at most n bytes before the deadline and returns the count. On a socket
// made by block_in_slices the recv itself waits (a slice at most) while more than a slice is left.
inline std::size_t recv_some(int fd, void* buf, std::size_t n, const Deadline& d, const Interrupt& interrupt) {
    for (;;) {
        ssize_t r = ::recv(fd, buf, n, d.slice() < kSliceMs ? MSG_DONTWAIT : 0);
        if (r > 0) return static_cast<std::size_t>(r);
        if (r == 0) throw Error(Error::Closed, "the connection was closed");
        if (errno == EINTR) {
            if (interrupt) interrupt();
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(fd, POLLIN, d, interrupt, "timed out waiting for the reply");
            continue;
        }
        throw Error(kind_of(errno), std::strerror(errno));
    }
}

// Reads exactly n bytes before the deadline.
inline void recv_all(int fd, void* buf, std::size_t n, const Deadline& d, const Interrupt& interrupt) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        std::size_t r = recv_some(fd, p, n, d, interrupt);
        p += r;
        n -= r;
    }
}

// How long a reply is awaited by polling the socket before the thread sleeps on it. A reply from
// an engine on this machine usually comes within tens of microseconds; a thread that sleeps for
// it is woken late and finds its caches cold, which costs about as much again. Only where the
// process may run on more than one CPU (on one, polling would hold back the engine it waits
// for). WELKOR_SPIN_US sets the time in microseconds (0: never poll).
inline constexpr long kSpinDefaultUs = 50;
inline constexpr const char* kSpinVariable = "WELKOR_SPIN_US";

inline long spin_budget_us() {
    static const long budget = [] {
        if (const char* v = std::getenv(kSpinVariable)) {
            char* end = nullptr;
            long us = std::strtol(v, &end, 10);
            if (end != v && *end == '\0') return us < 0 ? 0L : (us > 100000 ? 100000L : us);
        }
        cpu_set_t set;
        if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 2) return 0L;
        return kSpinDefaultUs;
    }();
    return budget;
}

// What polling has brought on one connection, so that it polls only while a reply is likely to
// come within the poll: after two polls in a row that ended without the reply, not for the next
// exchange, then (after a third) the next 3, 7 ... (up to 63), until a poll catches a reply again.
// An engine that answers late (a large frame, a busy or stopped engine) then costs a poll only now
// and then, while one late reply costs nothing more. Each poll lasts the whole budget: replies to
// envelopes of different kinds come at different times.
struct Spin {
    int skip = 0;    // exchanges to sleep through before polling again
    int misses = 0;  // polls in a row that ended without the reply
};

// Polls fd for up to spin_budget_us() as `spin` allows, never past the deadline, and returns what
// the first read got (0: nothing yet, or the end of the stream or an error, which the read that
// follows reports).
inline std::size_t spin_for_reply(int fd, char* buf, std::size_t n, const Deadline& d, Spin& spin) {
    const long budget = spin_budget_us();
    if (budget <= 0) return 0;
    if (spin.skip > 0) {
        --spin.skip;
        return 0;
    }
    auto until = Clock::now() + std::chrono::microseconds(budget);
    if (d.bounded && d.at < until) until = d.at;
    do {
        ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
        if (r > 0) {
            spin.misses = 0;
            return static_cast<std::size_t>(r);
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return 0;
    } while (Clock::now() < until);
    spin.misses = std::min(spin.misses + 1, 7);
    spin.skip = (1 << (spin.misses - 1)) - 1;
    return 0;
}

// Reads one frame and returns its body, polling first as `spin` allows. The first read takes
// whatever is there (the length and a small body usually come in one), so a reply costs one recv
// unless it is large; the rest of a
// large body is read straight into the returned string. Bytes that came after the frame in that
// first read (a frame nobody asked for) are put in `extra`. `head` bounds the wait for the
// length, `timeout` (seconds, see is_bounded) the wait for the rest once the length came.
inline std::string recv_frame(int fd, const Deadline& head, double timeout, const Interrupt& interrupt,
                              std::string& extra, Spin& spin) {
    char first[16384];
    std::size_t have = spin_for_reply(fd, first, sizeof first, head, spin);
    while (have < 4) have += recv_some(fd, first + have, sizeof first - have, head, interrupt);
    std::uint32_t n = get_length(reinterpret_cast<const unsigned char*>(first));
    if (n > kMaxFrame)
        throw Error(Error::Frame, "length " + std::to_string(n) + " exceeds the limit of " +
                                      std::to_string(kMaxFrame) + " bytes");
    std::size_t got = have - 4;
    std::size_t now = got < n ? got : n;
    std::string body(first + 4, now);
    if (got > n) extra.assign(first + 4 + n, got - n);
    if (now < n) {
        body.resize(n);
        recv_all(fd, body.data() + now, n - now, Deadline(timeout), interrupt);
    }
    return body;
}

}  // namespace welkor::core::net
