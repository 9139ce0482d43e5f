#include "publishing/coalesced_runner.h"

#include <utility>

namespace orvane {

CoalescedRunner::~CoalescedRunner() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_ = nullptr;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CoalescedRunner::request(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        waiting_ = std::move(job);
        if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    }
    changed_.notify_all();
}

void CoalescedRunner::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !running_ && !waiting_; });
}

bool CoalescedRunner::idle() const {
    std::lock_guard lock(mutex_);
    return !running_ && !waiting_;
}

void CoalescedRunner::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || waiting_; });
        if (stopping_) return;
        std::function<void()> job = std::move(waiting_);
        waiting_ = nullptr;
        running_ = true;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // The job reports its own failures; the thread stays for the
            // next request.
        }
        // Whatever the job captured goes before the runner says it is idle.
        job = nullptr;
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}

}  // namespace orvane
