// The runner behind the records page's background reads: one job at a time,
// the newest request replacing a waiting one, the running one waited for.
#include "publishing/coalesced_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <vector>

namespace orvane {
namespace {

// A job that holds the runner's thread until it is let go.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are read and written under the mutex and are not set back, so a Gate serves one
    // hold and one release.
    bool entered = false;
    bool open = false;
    void hold() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        // The predicate lets a release that came before the hold pass straight through, and
        // ignores wake-ups caused by the entered flag, which shares this condition variable.
        changed.wait(lock, [this] { return open; });
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [this] { return entered; }));
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(CoalescedRunner, RequestsDuringARunCollapseIntoTheNewest) {
    CoalescedRunner runner;
    Gate gate;
    std::mutex ran_mutex;
    std::vector<int> ran;
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
    auto job = [&](int n) {
        // n is copied because the job runs after job() has returned; the other locals are shared
        // by reference with the runner's thread.
        return [&, n] {
            const int now = ++running;
            if (now > most_at_once) most_at_once = now;
            if (n == 1) gate.hold();
            {
                std::lock_guard lock(ran_mutex);
                ran.push_back(n);
            }
            --running;
        };
    };
    runner.request(job(1));
    // Without this wait, job 1 could still be waiting when job 2 arrives and be replaced by it.
    gate.wait_entered();
    EXPECT_FALSE(runner.idle());
    for (int n = 2; n <= 5; ++n) runner.request(job(n));
    gate.release();
    runner.wait_idle();
    EXPECT_TRUE(runner.idle());
    // Jobs 2, 3 and 4 were replaced while job 1 held the thread, so only 5 was left to follow it.
    EXPECT_EQ(ran, (std::vector<int>{1, 5}));
    EXPECT_EQ(most_at_once, 1);
    // The thread stays for later requests.
    runner.request(job(6));
    runner.wait_idle();
    EXPECT_EQ(ran.back(), 6);
}

TEST(CoalescedRunner, AJobThatThrowsLeavesTheRunnerServing) {
    CoalescedRunner runner;
    runner.request([] { throw std::runtime_error("locked"); });
    // Waiting here keeps the next request from replacing the throwing job before it has run.
    runner.wait_idle();
    bool ran = false;
    runner.request([&] { ran = true; });
    runner.wait_idle();
    EXPECT_TRUE(ran);
}

TEST(CoalescedRunner, DestructionWaitsForTheRunningJobAndDropsTheWaitingOne) {
    Gate gate;
    std::atomic<bool> first_ended{false};
    std::atomic<bool> second_ran{false};
    std::thread opener;
    {
        CoalescedRunner runner;
        runner.request([&] {
            gate.hold();
            // This pause after the gate opens keeps the job unfinished a little longer, so a
            // destructor that did not wait would leave first_ended false.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            first_ended = true;
        });
        gate.wait_entered();
        runner.request([&] { second_ran = true; });
        // The runner's destructor blocks this thread at the end of the scope, so another thread
        // has to open the gate. Its delay gives destruction time to begin while the second job is
        // still waiting.
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.release();
        });
    }
    EXPECT_TRUE(first_ended);
    EXPECT_FALSE(second_ran);
    opener.join();
}

}  // namespace
}  // namespace orvane
