#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace orvane {

// Runs jobs on one thread of its own, one at a time; a job asked for while
// another runs waits, and a newer one replaces it. A reader asked to redraw
// on every progress message thus costs its caller almost nothing and never
// piles up reads: it runs at most one behind the latest request.
//
// Jobs must not throw beyond themselves (what escapes is swallowed: the
// thread serves later requests).
class CoalescedRunner {
public:
    CoalescedRunner() = default;
    CoalescedRunner(const CoalescedRunner&) = delete;
    CoalescedRunner& operator=(const CoalescedRunner&) = delete;
    // Waits for the running job; a waiting one is dropped.
    ~CoalescedRunner();

    void request(std::function<void()> job);
    // Returns once no job runs or waits (for a caller about to take away
    // what the jobs read, and for tests).
    void wait_idle();
    bool idle() const;

private:
    void serve();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> waiting_;
    bool running_ = false;
    bool stopping_ = false;
    // Started by the first request: most pages never ask.
    std::thread thread_;
};

}  // namespace orvane
