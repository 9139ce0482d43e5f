// The queue with real worker processes (the scripted worker executable)
// through the real launcher: messages cross the process boundary, the poll
// never waits, and a worker killed from outside is reported by its exit code.
#include "queue_fixture.h"

#include "common/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Drives the task queue through worker processes that follow a JSON script, so each test decides
// how its worker ends. The fixture replaces the inherited queue with one built on the real
// launcher, and its run options let the three tasks of the first test run side by side. Nothing
// advances by itself: the tests call the poll loop until a log line appears or an entry leaves the
// running map, then compare run states, stored progress and log.
struct RealQueue : QueueFixture {
    ProcessWorkerLauncher real{SCRIPTED_WORKER, [](const std::string&) {}};
    RealQueue() {
        queue = std::make_unique<TaskRunQueue>(dir.path(), *store, *accounts, *tasks, real, host);
        store->set_run_options(3, true);
    }
    // Polls as the window's timer does, until `done` or the time-out; returns
    // the longest single poll.
    double poll_until(const std::function<bool()>& done, double seconds = 20) {
        double longest = 0;
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        // The condition is tested before the first poll, and a time-out returns without failing,
        // so callers have to assert the condition again afterwards.
        while (!done() && Clock::now() < deadline) {
            const auto t0 = Clock::now();
            queue->poll_account_workers();
            // Measured in milliseconds, although the time-out is in seconds; the sleep below stays
            // outside the measurement.
            longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return longest;
    }
};

Json script(std::vector<Json> steps) {
    Json list = Json::array();
    for (Json& step : steps) list.push_back(std::move(step));
    return Json{{"script", list}};
}

TEST(QueueWithRealWorkers, FinishedFailedAndKilled) {
    RealQueue f;
    f.add_account("X");
    f.add_account("Y");
    f.add_account("Z");
    const std::string a = f.add_sheet("成功任务", {{"X"}, {"X"}}, "顺序发布", 1,
                                      script({Json{{"op", "log"}, {"text", "【X】第 1 条发布成功"}},
                                              Json{{"op", "progress"}, {"rows", {0}}}}));
    const std::string b = f.add_sheet("登录失效任务", {{"Y"}}, "顺序发布", 1, script({Json{{"op", "raise_login"}}}));
    const std::string c = f.add_sheet("被杀任务", {{"Z"}}, "顺序发布", 1, script({Json{{"op", "hold"}}}));
    ASSERT_TRUE(f.enqueue(a, "X"));
    ASSERT_TRUE(f.enqueue(b, "Y"));
    ASSERT_TRUE(f.enqueue(c, "Z"));
    ASSERT_EQ(f.queue->running_tasks.size(), 3u);

    // Read the pid while the entry exists: at() throws once the queue has dropped the finished
    // task.
    const int z_pid = f.queue->running_tasks.at(f.key(c, "Z")).scheduler->pid();
    ASSERT_GT(z_pid, 0);
    // Waiting for the hold step makes sure the kill hits a worker that is already running its
    // script.
    f.poll_until([&] { return f.host.logged("holding"); });
    ::kill(z_pid, SIGKILL);

    f.poll_until([&] { return f.queue->running_tasks.empty(); });
    ASSERT_TRUE(f.queue->running_tasks.empty()) << join(f.host.log, "\n");

    EXPECT_EQ(f.state(a, "X"), "已完成");
    EXPECT_TRUE(f.host.logged("【X】第 1 条发布成功"));
    // The sheet has two rows but the script reports only row 0, so progress holds one row of two.
    EXPECT_EQ(f.store->task_progress("成功任务.xlsx", 2).completed, std::vector<int>{0});
    EXPECT_EQ(f.store->task_daily_published("成功任务.xlsx", 0, "X"), 1);

    EXPECT_EQ(f.state(b, "Y"), "异常");
    EXPECT_EQ(json_text(f.store->task_error("登录失效任务.xlsx"), "stage"), "账号登录");

    EXPECT_EQ(f.state(c, "Z"), "异常");
    // Death by a signal is reported as the negative signal number: SIGKILL is 9, hence -9.
    EXPECT_EQ(json_text(f.store->task_error("被杀任务.xlsx"), "reason"), "账号工作进程异常退出，退出码：-9");
    EXPECT_TRUE(f.host.logged("任务执行异常：被杀任务.xlsx / Z"));
}

TEST(QueueWithRealWorkers, StopAndShutDownEndTheProcesses) {
    RealQueue f;
    f.add_account("X");
    f.add_account("Y");
    const Json wait_stop = script({Json{{"op", "wait_stop"}}});
    const std::string a = f.add_sheet("任务A", {{"X"}}, "顺序发布", 1, wait_stop);
    const std::string b = f.add_sheet("任务B", {{"Y"}}, "顺序发布", 1, script({Json{{"op", "hold"}}}));
    ASSERT_TRUE(f.enqueue(a, "X"));
    ASSERT_TRUE(f.enqueue(b, "Y"));
    const int y_pid = f.queue->running_tasks.at(f.key(b, "Y")).scheduler->pid();
    f.poll_until([&] { return f.host.logged("holding"); });

    // Queued before the stop so that a question put to the host during the call finds its answer.
    f.host.answers.push_back(true);
    f.queue->stop_task(a);
    // The state changes at once, before another poll; the process itself is collected by the loop
    // below.
    EXPECT_EQ(f.state(a, "X"), "已停止");
    f.poll_until([&] { return !f.queue->is_running(f.key(a, "X")); });
    EXPECT_FALSE(f.queue->is_running(f.key(a, "X")));
    EXPECT_TRUE(f.host.logged("stopped"));
    EXPECT_EQ(f.state(a, "X"), "已停止") << "the later finished message keeps the stop";

    // Y holds and never looks at its stop flag: the shut-down terminates it.
    f.queue->shutdown();
    EXPECT_TRUE(f.queue->running_tasks.empty());
    // Signal 0 delivers nothing and only tests whether the pid exists. An unreaped child would
    // still count as existing, so this also requires the shut-down to have reaped it.
    EXPECT_NE(::kill(y_pid, 0), 0) << "the worker process is gone";
    EXPECT_TRUE(f.host.logged("软件关闭：已取消排队 0 个，停止运行 1 个账号任务。"));
}

}  // namespace
}  // namespace orvane::testing
