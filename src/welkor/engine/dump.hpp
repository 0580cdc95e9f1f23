// welkor.engine: the dump file. The frame loop keeps each object's description as JSON text in a
// cache (made once per change, engine/describe.hpp); the writer thread joins the cached texts
// into the file, without Python and without holding up the frame loop: it takes the objects a
// few hundred at a time, so the loop never waits for more than that, however large the scene.
// An object that changes while a dump is being written shows in that dump as it was either
// before or after the change.
//
// The file is written under a fresh name beside the dump (created new: an existing name, a
// symlink planted there included, is never opened; core/wire/staging.hpp) and renamed over the
// dump, so a reader always finds a whole file.
#pragma once

#include "welkor/core/wire/staging.hpp"
#include "welkor/engine/base.hpp"
#include "welkor/engine/description.hpp"
#include "welkor/engine/worker.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <unistd.h>

namespace welkor::engine {

// A file written under a fresh name beside the dump and renamed into place by commit().
class FreshFile {
  public:
    explicit FreshFile(const std::string& path) : path_(path) {
        fd_ = core::open_staging_file(path, tmp_);
        if (fd_.get() < 0) error_ = "cannot create " + tmp_ + ": " + std::strerror(errno);
        buf_.reserve(kBuffer);
    }
    FreshFile(const FreshFile&) = delete;
    FreshFile& operator=(const FreshFile&) = delete;

    ~FreshFile() {
        if (fd_.get() >= 0) {
            ::unlink(tmp_.c_str());  // while its lock is still held
            fd_.reset();
        }
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    void write(const std::string& s) {
        if (!ok()) return;
        if (buf_.size() + s.size() > kBuffer) flush();
        if (s.size() >= kBuffer)
            put(s.data(), s.size());
        else
            buf_ += s;
    }

    // Renames the finished file over the dump.
    void commit() {
        flush();
        if (!ok()) return;
        if (int err = core::commit_staging_file(fd_.get(), tmp_, path_, false)) {
            error_ = "cannot write " + path_ + ": " + std::strerror(err);
            return;  // the destructor removes the file
        }
        fd_.reset();
    }

  private:
    static constexpr std::size_t kBuffer = 1 << 20;
    std::string path_, tmp_, error_, buf_;
    core::Fd fd_;

    void flush() {
        put(buf_.data(), buf_.size());
        buf_.clear();
    }

    void put(const char* p, std::size_t n) {
        while (ok() && n) {
            ssize_t w = ::write(fd_.get(), p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                error_ = "cannot write " + tmp_ + ": " + std::strerror(errno);
                return;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
};

class Dump {
  public:
    // Entries of the removed and command lists: the most recent ones.
    static constexpr std::size_t kListKept = 1000;

    Dump(std::string path, int wake_fd) : path_(std::move(path)), writer_(wake_fd) {}

    // ---- the cache (frame loop)

    // A new object takes its place at the end of the scene's order.
    void place(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(c_->m);
        std::uint64_t seq = c_->next++;
        c_->where[id] = seq;
        c_->objects[seq] = nullptr;
    }

    void put(std::uint64_t id, Shown text) {
        std::lock_guard<std::mutex> lock(c_->m);
        auto at = c_->where.find(id);
        if (at != c_->where.end()) std::swap(c_->objects[at->second], text);
    }

    void erase(std::uint64_t id) {
        Shown gone;  // freed outside the lock
        std::lock_guard<std::mutex> lock(c_->m);
        auto at = c_->where.find(id);
        if (at == c_->where.end()) return;
        auto it = c_->objects.find(at->second);
        gone = std::move(it->second);
        c_->objects.erase(it);
        c_->where.erase(at);
    }

    void clear() {
        std::map<std::uint64_t, Shown> gone;
        std::lock_guard<std::mutex> lock(c_->m);
        gone.swap(c_->objects);
        c_->where.clear();
    }

    void add_removed(Shown text) { add(c_->removed, std::move(text)); }
    void add_command(Shown text) { add(c_->commands, std::move(text)); }

    // The description of object `id` (null when it has none yet), for the printed scene.
    Shown described(std::uint64_t id) const {
        std::lock_guard<std::mutex> lock(c_->m);
        auto at = c_->where.find(id);
        return at == c_->where.end() ? nullptr : c_->objects.at(at->second);
    }

    // ---- writing (the writer thread)

    bool writing() const { return writer_.busy(); }

    // Writes the dump: `head` (the opening brace and the top-level numbers, each line ending in
    // a comma), then the objects, the removed and the commands. Returns at once, unless no thread
    // can start to write it: then it is written here. A dump that fails is reported with
    // `taken_at`, the time in its head, which its launcher waits on.
    void write(std::string head, std::string taken_at) {
        auto task = [c = c_, path = path_, head = std::move(head), taken_at = std::move(taken_at)] {
            auto t0 = std::chrono::steady_clock::now();
            FreshFile f(path);
            f.write(head);
            f.write("\n \"objects\": ");
            write_objects(*c, f);
            std::vector<Shown> removed, commands;
            {
                std::lock_guard<std::mutex> lock(c->m);
                removed.assign(c->removed.begin(), c->removed.end());
                commands.assign(c->commands.begin(), c->commands.end());
            }
            f.write(",\n \"removed\": ");
            write_list(removed, f);
            f.write(",\n \"commands\": ");
            write_list(commands, f);
            f.write("\n}\n");
            f.commit();
            std::lock_guard<std::mutex> lock(c->m);
            if (!f.ok()) c->errors.push_back(dump_failure(taken_at, f.error()));
            c->took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        };
        try {
            writer_.post(task);
        } catch (const std::system_error&) {
            task();
        }
    }

    // Blocks until the dumps asked for are written (the caller releases the GIL).
    void wait() { writer_.wait_idle(); }

    // Seconds the last dump took to write.
    double took() const {
        std::lock_guard<std::mutex> lock(c_->m);
        return c_->took;
    }

    // What went wrong since the last call.
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(c_->m);
        std::vector<std::string> out;
        out.swap(c_->errors);
        return out;
    }

  private:
    struct Cache {
        mutable std::mutex m;
        std::map<std::uint64_t, Shown> objects;  // by place in the order; null until described
        std::unordered_map<std::uint64_t, std::uint64_t> where;  // id -> place
        std::uint64_t next = 0;
        std::deque<Shown> removed, commands;
        std::vector<std::string> errors;
        double took = 0;
    };

    std::string path_;
    std::shared_ptr<Cache> c_ = std::make_shared<Cache>();
    Worker writer_;  // last: stopped before the rest goes

    void add(std::deque<Shown>& list, Shown text) {
        Shown gone;
        std::lock_guard<std::mutex> lock(c_->m);
        list.push_back(std::move(text));
        if (list.size() > kListKept) {
            gone = std::move(list.front());
            list.pop_front();
        }
    }

    static void write_list(const std::vector<Shown>& items, FreshFile& f) {
        if (items.empty()) return f.write("[]");
        f.write("[");
        for (std::size_t i = 0; i < items.size(); ++i) {
            f.write(i ? ",\n" : "\n");
            write_description(*items[i], [&](const std::string& s) { f.write(s); });
        }
        f.write("\n ]");
    }

    // The objects in order, a slice at a time: the lock is held only while a slice is taken.
    static void write_objects(Cache& c, FreshFile& f) {
        static constexpr std::size_t kSlice = 256;
        std::vector<Shown> slice;
        std::uint64_t cursor = 0;
        bool first = true;
        for (;;) {
            slice.clear();
            {
                std::lock_guard<std::mutex> lock(c.m);
                auto it = c.objects.lower_bound(cursor);
                for (; it != c.objects.end() && slice.size() < kSlice; ++it)
                    if (it->second) slice.push_back(it->second);
                cursor = it == c.objects.end() ? ~std::uint64_t(0) : it->first;
            }
            for (const Shown& t : slice) {
                f.write(first ? "[\n" : ",\n");
                write_description(*t, [&](const std::string& s) { f.write(s); });
                first = false;
            }
            if (cursor == ~std::uint64_t(0)) break;
            if (!f.ok()) break;
        }
        f.write(first ? "[]" : "\n ]");
    }
};

}  // namespace welkor::engine
