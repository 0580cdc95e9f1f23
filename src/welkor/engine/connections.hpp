// welkor.engine: the connections and their frames, served by one thread in one poll() loop.
//
// Fairness: every round serves each connection in turn, a bounded number of frames and bytes each,
// so a client that floods the engine or sends a large frame does not keep the others waiting. A
// connection whose replies pile up unread is not read from until it takes them. Buffers grow as
// bytes arrive (a length prefix reserves nothing), stay with their connection for its next frame,
// and all connections together hold at most kMaxBuffered bytes of frame buffers. When that cap
// would be passed, a connection that stays within an equal share of it gets the room: the
// unfinished frames that hold more than their share give way, the one that has waited longest for
// its bytes first. A frame whose next bytes do not come within --frame-timeout seconds closes its
// connection, and so does one that memory cannot hold. When accept() fails for want of descriptors
// or memory the listener rests a while instead of spinning.
//
// With --parent the engine ends when the process that launched it does, however that ends.
#pragma once

#include "welkor/engine/scene.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <list>
#include <vector>

namespace welkor::engine {

// The launching process. Its end shows at once as the end of standard input, a pipe that only it
// holds; a changed parent pid catches the rest (say, a process it forked still holds the pipe).
// Both watch the process, not the thread that launched the engine.
struct ParentWatch {
    long pid = 0;
    int fd = -1;  // standard input, when it is a pipe
    net::Clock::time_point next_pid_check{};

    explicit ParentWatch(long parent) : pid(parent) {
        struct stat st;
        if (pid > 0 && ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) fd = 0;
    }

    // After a poll() that watched `fd`; bytes written to the pipe are dropped. The parent pid is
    // read at most every 100 ms (a busy frame loop would otherwise pay a system call per round).
    bool gone(short revents) {
        if (pid <= 0) return false;
        if (fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[512];
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
        }
        auto now = net::Clock::now();
        if (now < next_pid_check) return false;
        next_pid_check = now + std::chrono::milliseconds(100);
        return static_cast<long>(::getppid()) != pid;
    }

    // The engine's output went to the launching process: with it gone, nothing is written there.
    static void let_go_of_output() {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    }
};

struct Peer {
    int fd = -1;
    std::string name;
    unsigned char head[4];
    std::size_t have = 0;  // bytes of the header or the body read so far
    bool in_body = false;
    std::uint32_t need = 0;
    std::string body;  // grows as the bytes arrive
    std::size_t counted = 0;  // its share of Engine::buffered_
    net::Clock::time_point last_bytes = net::Clock::now();  // when the last bytes of a frame came
    std::string out;  // reply bytes not yet written
    std::size_t out_done = 0;
    bool deferred = false;  // a STOP reply waiting for its moment
    bool forever = false;  // ... for good: the pause has no limit
    net::Clock::time_point release_at;
    std::string held;
    bool dead = false;
};

inline std::string frame(const std::string& payload) {
    unsigned char head[4];
    net::put_length(head, static_cast<std::uint32_t>(payload.size()));
    return std::string(reinterpret_cast<char*>(head), 4) + payload;
}

class Engine {
  public:
    static constexpr int kFramesPerTurn = 8;  // frames one connection gets per round
    static constexpr std::size_t kBytesPerTurn = 4 << 20;  // ... and bytes of a large frame
    static constexpr std::size_t kReadChunk = 1 << 16;  // buffers grow by at most this per read
    static constexpr std::size_t kMaxBuffered = 1ull << 30;  // unfinished frames, all connections
    static constexpr std::size_t kMaxPendingOut = 4 << 20;  // unread replies before reading pauses
    static constexpr int kAcceptRestMs = 100;
    // poll() entries: the listener, the scene's helper threads, the parent, then the peers
    static constexpr std::size_t kFirstPeer = 3;

    explicit Engine(Options o) : opt_(std::move(o)), scene_(opt_), parent_(opt_.parent) {}

    int run() {
        auto [fd, port] = net::listen_on(opt_.host, opt_.port);
        listen_fd_ = fd;
        scene_.address = net::format_address(opt_.host, port);
        scene_.dump_now();  // scene() finds a dump from the start
        g.get<"print">()(std::string(kBanner) + scene_.address, "flush"_a = true);
        if (opt_.log_fd >= 0) {  // from now on errors go where the launching script's do
            ::dup2(opt_.log_fd, 2);
            ::close(opt_.log_fd);
        }
        bool stopping = parent_.gone(0);  // it may have ended before the engine started
        while (!stopping) {
            std::vector<pollfd> fds;
            auto now = net::Clock::now();
            bool listen = now >= accept_rest_until_;
            fds.push_back({listen ? listen_fd_ : -1, POLLIN, 0});
            fds.push_back({scene_.wake_fd(), POLLIN, 0});  // the dump's and the model reader's threads
            fds.push_back({parent_.fd, POLLIN, 0});
            int wait_ms = listen ? 100 : kAcceptRestMs;
            for (auto& p : peers_) {
                short ev = 0;
                if (!p.deferred && p.out.size() - p.out_done < kMaxPendingOut) ev |= POLLIN;
                if (p.out_done < p.out.size()) ev |= POLLOUT;
                fds.push_back({p.fd, ev, 0});
                if (p.deferred && !p.forever) wait_ms = std::min(wait_ms, ms_until(p.release_at, now));
            }
            wait_ms = scene_.wait_ms(wait_ms);
            {
                py::gil_scoped_release nogil;
                ::poll(fds.data(), fds.size(), wait_ms);
            }
            if (PyErr_CheckSignals() != 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw py::error_already_set();
                PyErr_Clear();
                break;
            }
            if (parent_.gone(fds[2].revents)) {
                ParentWatch::let_go_of_output();
                opt_.quiet = true;
                break;
            }
            if ((fds[0].revents & POLLIN) && !within_memory([&] { accept_all(); }))
                accept_rest_until_ = net::Clock::now() + std::chrono::milliseconds(kAcceptRestMs);  // they wait queued
            std::size_t i = kFirstPeer;
            for (auto& p : peers_) {
                if (i >= fds.size()) break;  // accepted in this round
                short rev = fds[i++].revents;
                try {
                    if (!within_memory([&] {
                            if (rev & (POLLIN | POLLHUP | POLLERR)) serve(p);
                            if (p.deferred && (rev & (POLLHUP | POLLERR))) p.dead = true;  // nobody left to answer
                        }))
                        out_of_memory(p, "what it sent");
                } catch (py::error_already_set& e) {
                    if (e.matches(PyExc_KeyboardInterrupt))
                        stopping = true;
                    else
                        log_error("error on " + p.name + ": " + e.what());
                }
            }
            close_stalled();
            for (auto& p : peers_) release_deferred(p), write_out(p);
            scene_.tend(fds[1].revents & POLLIN);  // the dump's work, once the replies are out
            peers_.remove_if([this](Peer& p) {
                if (!p.dead) return false;
                ::close(p.fd);
                release(p);
                return true;
            });
        }
        shutdown();
        return 0;
    }

    Scene& scene() { return scene_; }

  private:
    Options opt_;
    Scene scene_;
    int listen_fd_ = -1;
    ParentWatch parent_;
    std::list<Peer> peers_;
    std::size_t buffered_ = 0;  // capacity of all frame buffers
    net::Clock::time_point accept_rest_until_{};

    static int ms_until(net::Clock::time_point at, net::Clock::time_point now) {
        if (at <= now) return 0;
        auto left = at - now;
        if (left > std::chrono::milliseconds(100)) return 100;
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    }

    void accept_all() {
        for (;;) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // Out of descriptors or memory: the pending connection stays queued, and the
                    // listener would stay ready, so it rests instead of spinning.
                    accept_rest_until_ = net::Clock::now() + std::chrono::milliseconds(kAcceptRestMs);
                }
                return;
            }
            net::set_nodelay(fd);
            core::Fd owned(fd);  // closed if the connection cannot be kept
            Peer p;
            p.fd = fd;
            char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
            ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                          NI_NUMERICHOST | NI_NUMERICSERV);
            p.name = net::format_address(host, std::strtol(serv, nullptr, 10));
            peers_.push_back(std::move(p));
            owned.release();
        }
    }

    // Reads and handles up to kFramesPerTurn frames or kBytesPerTurn bytes of one connection; what
    // is left stays in the socket for the next round.
    void serve(Peer& p) {
        int frames = 0;
        std::size_t bytes = 0;
        while (!p.dead && !p.deferred && frames < kFramesPerTurn && bytes < kBytesPerTurn) {
            char* dst;
            std::size_t want;
            if (!p.in_body) {
                dst = reinterpret_cast<char*>(p.head) + p.have;
                want = 4 - p.have;
            } else {
                want = std::min<std::size_t>(p.need - p.have, kReadChunk);
                if (!grow(p, p.have + want)) return;
                dst = p.body.data() + p.have;
            }
            ssize_t r = want ? ::recv(p.fd, dst, want, 0) : 0;
            if (want && r == 0) {
                p.dead = true;  // the client went away
                return;
            }
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) p.dead = true;
                return;
            }
            p.have += static_cast<std::size_t>(r);
            bytes += static_cast<std::size_t>(r);
            if (r > 0) p.last_bytes = net::Clock::now();
            if (!p.in_body && p.have == 4) {
                p.need = net::get_length(p.head);
                if (p.need > opt_.max_frame) {
                    log_error("frame of " + std::to_string(p.need) + " bytes from " + p.name +
                              " exceeds the limit of " + std::to_string(opt_.max_frame) +
                              " bytes; closing the connection");
                    p.dead = true;
                    return;
                }
                p.in_body = true;
                p.have = 0;
            }
            if (p.in_body && p.have == p.need) {
                ++frames;
                process(p);
            }
        }
    }

    // Room for `size` bytes of p's frame, within the cap on all connections. A connection keeps
    // its buffer from frame to frame (its size never shrinks, so reuse costs no zeroing): large
    // frames land in memory already mapped instead of fresh pages.
    bool grow(Peer& p, std::size_t size) {
        if (size <= p.body.size()) return true;
        // Geometric growth: a frame arriving in chunks is not copied over and over.
        std::size_t room = std::max(size, 2 * p.body.size());
        room = std::min(room, std::max<std::size_t>(p.need, size));  // never past the frame
        if (!fits(p, room)) {
            room = size;  // no headroom while the cap is near
            if (!make_room(p, size)) {
                log_error("too much unfinished frame data across connections; closing " + p.name);
                p.dead = true;
                return false;
            }
        }
        if (!resize(p.body, room) && (room == size || !resize(p.body, room = size))) {  // then without headroom
            out_of_memory(p, "a frame of " + std::to_string(p.need) + " bytes");
            return false;
        }
        buffered_ += room - p.counted;
        p.counted = room;
        return true;
    }

    static bool resize(std::string& body, std::size_t size) {
        try {
            body.resize(size);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    bool fits(const Peer& p, std::size_t size) const { return buffered_ - p.counted + size <= kMaxBuffered; }

    // Room for p to hold `size` bytes. Buffers of connections between frames give way first; then,
    // if p stays within an equal share of the cap, unfinished frames that hold more than their
    // share, the one whose bytes came longest ago first.
    bool make_room(Peer& p, std::size_t size) {
        for (auto& q : peers_)
            if (&q != &p && (!q.in_body || q.dead)) release(q);
        if (fits(p, size)) return true;
        std::size_t holders = 1;
        for (auto& q : peers_)
            if (&q != &p && q.counted) ++holders;
        std::size_t share = kMaxBuffered / holders;
        if (size > share) return false;
        while (!fits(p, size)) {
            Peer* victim = nullptr;
            for (auto& q : peers_)
                if (&q != &p && q.counted > share && (!victim || q.last_bytes < victim->last_bytes)) victim = &q;
            if (!victim) return false;
            log_error("closing " + victim->name + ": its unfinished frame holds " + std::to_string(victim->counted) +
                      " bytes, more than its share of " + std::to_string(share) +
                      " bytes of the frame buffers, which " + p.name + " needs");
            victim->dead = true;
            release(*victim);
        }
        return true;
    }

    // Connections whose frame, once begun, waits too long for its next bytes: a client that stopped
    // mid-frame holds its buffer no longer.
    void close_stalled() {
        if (!net::is_bounded(opt_.frame_timeout)) return;
        auto limit = net::Clock::now() - net::duration_of(opt_.frame_timeout);
        for (auto& p : peers_) {
            if (p.dead || !(p.in_body || p.have) || p.last_bytes >= limit) continue;
            log_error("closing " + p.name + ": its frame got no bytes for " +
                      py::repr(py::float_(opt_.frame_timeout)).cast<std::string>() + " s (" + std::to_string(p.have) +
                      " of " + std::to_string(p.in_body ? p.need : 4u) + " bytes came)");
            p.dead = true;
            release(p);
        }
    }

    // Memory ran out for what p sent: p goes, the engine stays.
    void out_of_memory(Peer& p, const std::string& what) {
        p.dead = true;
        release(p);
        log_error("out of memory for " + what + " from " + p.name + "; closing the connection");
    }

    void release(Peer& p) {
        buffered_ -= p.counted;
        p.counted = 0;
        std::string().swap(p.body);
    }

    void release_deferred(Peer& p) {
        if (p.deferred && !p.forever && net::Clock::now() >= p.release_at) {
            p.deferred = false;
            p.out += p.held;
            p.held.clear();
        }
    }

    void write_out(Peer& p) {
        while (!p.dead && p.out_done < p.out.size()) {
            ssize_t w = ::send(p.fd, p.out.data() + p.out_done, p.out.size() - p.out_done, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) p.dead = true;
                return;
            }
            p.out_done += static_cast<std::size_t>(w);
        }
        if (p.out_done == p.out.size()) {
            p.out.clear();
            p.out_done = 0;
        }
    }

    // One complete frame: decode, apply, answer. Nothing a client sends ends the engine: a frame
    // that memory cannot hold closes its connection.
    void process(Peer& p) {
        std::size_t size = p.need;
        p.in_body = false;
        p.have = 0;
        p.need = 0;
        ++scene_.frames;
        std::string reply;
        double pause = 0;
        if (!within_memory([&] { handle(p, size, reply, pause); }))
            return out_of_memory(p, "a frame of " + std::to_string(size) + " bytes");
        std::string out = frame(reply);
        if (pause > 0) {  // NaN and negative pauses are none
            p.deferred = true;
            p.forever = !net::is_bounded(pause);
            if (!p.forever) p.release_at = net::Clock::now() + net::duration_of(pause);
            p.held = std::move(out);
        } else {
            p.out += out;
        }
    }

    // Decodes and applies p's frame of `size` bytes, and makes the reply; memory running out passes
    // to the caller.
    void handle(Peer& p, std::size_t size, std::string& reply, double& pause) {
        try {
            py::object body = py::bytes(p.body.data(), size);  // the buffer stays for the next frame
            py::object env;
            try {
                env = scene_.decode(body);
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_MemoryError)) throw;
                log_error("malformed frame from " + p.name + " (" + std::to_string(size) + " bytes): " + e.what());
            }
            if (env) {
                scene_.apply(env, body);
                reply = scene_.answer(env);
                if (scene_.is_stop(env)) pause = opt_.stop_pause;
                if (opt_.verbose) g.get<"print">()(scene_.frame_line(p.name, env, size), "flush"_a = true);
            }
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_MemoryError)) throw;
            log_error("cannot handle a frame from " + p.name + ": " + e.what());
        } catch (const std::bad_alloc&) {
            throw;  // the caller's, as a MemoryError is
        } catch (const std::exception& e) {
            log_error("cannot handle a frame from " + p.name + ": " + e.what());
        }
    }

    void shutdown() {
        for (auto& p : peers_) ::close(p.fd);
        peers_.clear();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        // a temporary dump is about to go
        if (!opt_.temporary_dump && !within_memory([&] { scene_.dump_now(); }))
            log_error("out of memory for the last dump");
        if (!opt_.quiet && !within_memory([&] { scene_.print_scene(); })) log_error("out of memory for the scene");
        g.get<"print">()("welkor engine stopped", "flush"_a = true);
    }
};

}  // namespace welkor::engine
