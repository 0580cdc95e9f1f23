// The state of a Socket's connection to the engine: one TCP connection, shared by the copies of a
// Socket, one exchange at a time.
//
// A connection belongs to the process that opened it. A forked child (a DataLoader worker, a
// multiprocessing pool) that sent on the parent's descriptor would read replies meant for the
// parent, and the parent the child's; and a lock that a thread of the parent held at the fork
// stays held in the child for good, since that thread does not exist there. So in the child, at
// the fork itself, every connection gets a fresh lock and lets go of the descriptor it inherited:
// closed, never shut down (that would end the parent's connection too). The child's next send
// connects anew, and the engine sees one more client.
#pragma once

#include "welkor/core/wire/net.hpp"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

namespace welkor::socket {
namespace net = welkor::core::net;

struct Connection;

namespace detail {

// Every live connection of the process, for the fork handler: an intrusive list, so that the
// child walks it without allocating.
struct Live {
    std::mutex mu;
    Connection* head = nullptr;
};
inline Live live_connections;

void forget_inherited_connections();

// Runs in the child of every fork() (os.fork, multiprocessing, a library's own fork), in the
// forking thread, before any Python code; the registry lock is taken around the fork, so the
// list is whole there.
inline void watch_forks() {
    static const bool watched = [] {
        return ::pthread_atfork([] { live_connections.mu.lock(); }, [] { live_connections.mu.unlock(); },
                                forget_inherited_connections) == 0;
    }();
    (void)watched;
}

}  // namespace detail

struct Connection {
    std::mutex mu;          // one exchange at a time
    int fd = -1;
    bool blocking = false;  // reads and writes wait in slices (net::block_in_slices)
    std::string extra;      // bytes read after the last reply frame: a frame nobody asked for
    net::Spin spin;         // how replies have come on this connection

    Connection() {
        detail::watch_forks();
        std::lock_guard<std::mutex> lock(detail::live_connections.mu);
        next_ = detail::live_connections.head;
        if (next_) next_->prev_ = this;
        detail::live_connections.head = this;
    }
    ~Connection() {
        {
            std::lock_guard<std::mutex> lock(detail::live_connections.mu);
            (prev_ ? prev_->next_ : detail::live_connections.head) = next_;
            if (next_) next_->prev_ = prev_;
        }
        drop();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closes the connection; the next exchange opens a new one. Called with `mu` held.
    void drop() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        blocking = false;
        extra.clear();
        spin = {};
    }

    // In a forked child: the parent's connection is not this process's. Only what a fork handler
    // may do: no allocation, no waiting.
    void forget_inherited() {
        // Held: a thread of the parent was inside an exchange, and what it was changing may be
        // half done. The lock is not unlocked (it is not this thread's) but replaced.
        const bool idle = mu.try_lock();
        new (&mu) std::mutex;
        if (fd >= 0) ::close(fd);  // the child's copy only
        fd = -1;
        blocking = false;
        spin = {};
        if (idle)
            extra.clear();
        else
            new (&extra) std::string;  // left as it lay, its memory too
    }

  private:
    friend void detail::forget_inherited_connections();
    Connection* prev_ = nullptr;
    Connection* next_ = nullptr;
};

inline void detail::forget_inherited_connections() {
    for (Connection* c = live_connections.head; c; c = c->next_) c->forget_inherited();
    new (&live_connections.mu) std::mutex;  // taken by this thread before the fork
}

}  // namespace welkor::socket
