// A background thread of the stand-in engine that runs tasks in order, without Python (its tasks
// never touch Python objects) and with every signal blocked, so that signals reach the frame
// loop's thread. Each finished task bumps an eventfd the frame loop polls.
//
// The thread starts with the first task. When it cannot start, post() throws std::system_error
// and queues nothing (the caller decides what the task's work becomes), and the frame loop's
// thread keeps its signals. A task that throws ends itself, not the thread.
#pragma once

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace welkor::engine {

class Worker {
  public:
    explicit Worker(int wake_fd) : wake_fd_(wake_fd) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    ~Worker() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
            tasks_.clear();
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void post(std::function<void()> task) {
        if (!thread_.joinable()) start();
        {
            std::lock_guard<std::mutex> lock(m_);
            tasks_.push_back(std::move(task));
            ++pending_;
        }
        cv_.notify_all();
    }

    // Tasks queued or running.
    bool busy() const {
        std::lock_guard<std::mutex> lock(m_);
        return pending_ > 0;
    }

    // Blocks until every posted task has run (the caller releases the GIL first).
    void wait_idle() {
        std::unique_lock<std::mutex> lock(m_);
        idle_.wait(lock, [this] { return pending_ == 0; });
    }

  private:
    int wake_fd_;
    mutable std::mutex m_;
    std::condition_variable cv_, idle_;
    std::deque<std::function<void()>> tasks_;
    std::size_t pending_ = 0;
    bool stop_ = false;
    std::thread thread_;

    void start() {
        // The thread inherits the blocked set; the caller's own mask comes back however the start ends.
        struct Blocked {
            sigset_t old;
            Blocked() {
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_SETMASK, &all, &old);
            }
            ~Blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
        } blocked;
        thread_ = std::thread([this] { run(); });
    }

    void run() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (stop_) return;
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {  // what the task could not do is its own to report
            }
            task = nullptr;
            lock.lock();
            --pending_;
            if (pending_ == 0) idle_.notify_all();
            std::uint64_t one = 1;
            if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
                // the counter is full: the loop has a wake-up pending anyway
            }
        }
    }
};

}  // namespace welkor::engine
