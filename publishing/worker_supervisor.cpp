#include "publishing/worker_supervisor.h"

#include <chrono>

namespace orvane {

double WorkerSupervisor::clock_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

WorkerSupervisor::WorkerSupervisor(Timings timings) : timings_(timings) {
    reaper_ = std::thread([this] { reaper_loop(); });
}

WorkerSupervisor::~WorkerSupervisor() {
    // A supervisor dropped without the window's close still leaves no worker
    // behind.
    try {
        end_all_and_wait();
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    reaper_.join();
    std::vector<Closer> closers;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closers = std::move(closers_);
    }
    for (Closer& closer : closers)
        if (closer.thread.joinable()) closer.thread.join();
}

void WorkerSupervisor::adopt(const std::string& key, std::unique_ptr<WorkerHandle> handle) {
    std::lock_guard<std::mutex> hold(mutex_);
    Child child;
    child.handle = std::shared_ptr<WorkerHandle>(std::move(handle));
    children_[key] = std::move(child);
}

bool WorkerSupervisor::has(const std::string& key) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return children_.count(key) > 0;
}

int WorkerSupervisor::pid(const std::string& key) const {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = children_.find(key);
    return it == children_.end() ? 0 : it->second.handle->pid();
}

std::vector<Json> WorkerSupervisor::messages(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = children_.find(key);
    if (it == children_.end()) return {};
    return it->second.handle->poll_messages();
}

void WorkerSupervisor::stop(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = children_.find(key);
    if (it == children_.end() || it->second.phase == Phase::gone) return;
    it->second.handle->request_stop();
    if (it->second.stopped) return;
    it->second.stopped = true;
    close_browser_then(key, it->second.handle, false);
}

void WorkerSupervisor::pause(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = children_.find(key);
    if (it != children_.end() && it->second.phase == Phase::running) it->second.handle->pause();
}

void WorkerSupervisor::resume(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = children_.find(key);
    if (it != children_.end() && it->second.phase == Phase::running) it->second.handle->resume();
}

void WorkerSupervisor::retire(const std::string& key, bool with_stop) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = children_.find(key);
    if (it == children_.end()) return;
    Child& child = it->second;
    if (with_stop && child.phase != Phase::gone) {
        child.handle->request_stop();
        if (!child.stopped) {
            child.stopped = true;
            close_browser_then(key, child.handle, false);
        }
    }
    if (child.phase != Phase::running) return;
    child.phase = Phase::retiring;
    child.deadline = clock_now() + timings_.grace_s;
    changed_.notify_all();
}

std::vector<WorkerSupervisor::Gone> WorkerSupervisor::take_gone() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Gone> out = std::move(gone_);
    gone_.clear();
    return out;
}

void WorkerSupervisor::release(const std::string& key) {
    std::shared_ptr<WorkerHandle> handle;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto it = children_.find(key);
        if (it == children_.end() || it->second.phase != Phase::gone) return;
        handle = std::move(it->second.handle);
        children_.erase(it);
    }
    try {
        handle->close_channel();
    } catch (...) {
    }
}

int WorkerSupervisor::live_count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    int live = 0;
    for (const auto& [key, child] : children_)
        if (child.phase != Phase::gone) ++live;
    return live;
}

void WorkerSupervisor::end_all_and_wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    const double now = clock_now();
    for (auto& [key, child] : children_) {
        if (child.phase == Phase::gone || child.phase == Phase::closing_browser) continue;
        child.handle->request_stop();
        if (!child.stopped) {
            child.stopped = true;
            close_browser_then(key, child.handle, false);
        }
        if (child.phase == Phase::running) {
            child.phase = Phase::retiring;
            child.deadline = now + timings_.grace_s;
        }
    }
    changed_.notify_all();
    changed_.wait(hold, [&] {
        for (const auto& [key, child] : children_)
            if (child.phase != Phase::gone) return false;
        return true;
    });
}

void WorkerSupervisor::close_browser_then(const std::string& key, std::shared_ptr<WorkerHandle> handle,
                                          bool mark_gone) {
    auto done = std::make_shared<bool>(false);
    std::thread thread([this, key, handle = std::move(handle), mark_gone, done] {
        try {
            handle->close_browser();
        } catch (...) {
            // A browser that cannot be ended must not keep the pair's end
            // from being reported.
        }
        std::lock_guard<std::mutex> hold(mutex_);
        *done = true;
        if (mark_gone) {
            const auto it = children_.find(key);
            if (it != children_.end() && it->second.phase == Phase::closing_browser) {
                it->second.phase = Phase::gone;
                gone_.push_back({key, it->second.exit_code});
            }
        }
        changed_.notify_all();
    });
    closers_.push_back({std::move(thread), done});
}

void WorkerSupervisor::join_finished_closers() {
    std::vector<std::thread> finished;
    for (auto it = closers_.begin(); it != closers_.end();) {
        if (*it->done) {
            finished.push_back(std::move(it->thread));
            it = closers_.erase(it);
        } else {
            ++it;
        }
    }
    // Each has set its flag and only returns now: joining is immediate.
    mutex_.unlock();
    for (std::thread& t : finished)
        if (t.joinable()) t.join();
    mutex_.lock();
}

void WorkerSupervisor::tick(double now) {
    for (auto& [key, child] : children_) {
        switch (child.phase) {
        case Phase::running:
        case Phase::retiring:
        case Phase::terminating:
        case Phase::killing:
            if (!child.handle->alive()) {
                child.exit_code = child.handle->exit_code();
                // The account's Chrome ends with its worker: a worker that
                // exited without closing it must not leave it to the
                // account's next run.
                child.phase = Phase::closing_browser;
                close_browser_then(key, child.handle, true);
            } else if (child.phase == Phase::retiring && now >= child.deadline) {
                child.handle->terminate();
                child.phase = Phase::terminating;
                child.deadline = now + timings_.terminate_wait_s;
            } else if (child.phase == Phase::terminating && now >= child.deadline) {
                child.handle->kill();
                child.phase = Phase::killing;
            }
            break;
        case Phase::closing_browser:
        case Phase::gone:
            break;
        }
    }
}

void WorkerSupervisor::reaper_loop() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!quit_) {
        tick(clock_now());
        join_finished_closers();
        changed_.wait_for(hold, std::chrono::duration<double>(timings_.tick_s));
    }
}

}  // namespace orvane
