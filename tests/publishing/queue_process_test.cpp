// The queue with real worker processes (the scripted worker executable)
// through the real launcher: messages cross the process boundary, the poll
// never waits, a worker killed from outside is reported by its exit code, an
// account's next pair waits until its previous worker has really ended, and
// a store that cannot be written neither ends the window nor its workers.
#include "queue_fixture.h"

#include "common/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct RealQueue : QueueFixture {
    ProcessWorkerLauncher real{SCRIPTED_WORKER, [](const std::string&) {}};
    explicit RealQueue(WorkerSupervisor::Timings timings = WorkerSupervisor::Timings{}) {
        queue = std::make_unique<TaskRunQueue>(dir.path(), *store, *accounts, *tasks, real, host, timings);
        store->set_run_options(3, true);
    }
    // Polls as the window's timer does, until `done` or the time-out; returns
    // the longest single poll.
    double poll_until(const std::function<bool()>& done, double seconds = 20) {
        double longest = 0;
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && Clock::now() < deadline) {
            const auto t0 = Clock::now();
            queue->poll_account_workers();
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
    ASSERT_EQ(f.queue->worker_count(), 3);

    const int z_pid = f.queue->worker_pid(f.key(c, "Z"));
    ASSERT_GT(z_pid, 0);
    f.poll_until([&] { return f.host.logged("holding"); });
    ::kill(z_pid, SIGKILL);

    f.poll_until([&] { return f.queue->worker_count() == 0; });
    ASSERT_EQ(f.queue->worker_count(), 0) << join(f.host.log, "\n");

    EXPECT_EQ(f.state(a, "X"), "已完成");
    EXPECT_TRUE(f.host.logged("【X】第 1 条发布成功"));
    EXPECT_EQ(f.store->task_progress("成功任务.xlsx", 2).completed, std::vector<int>{0});
    EXPECT_EQ(f.store->task_daily_published("成功任务.xlsx", 0, "X"), 1);

    EXPECT_EQ(f.state(b, "Y"), "异常");
    EXPECT_EQ(json_text(f.store->task_error("登录失效任务.xlsx"), "stage"), "账号登录");

    EXPECT_EQ(f.state(c, "Z"), "异常");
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
    const int y_pid = f.queue->worker_pid(f.key(b, "Y"));
    f.poll_until([&] { return f.host.logged("holding"); });

    f.host.answers.push_back(true);
    f.queue->stop_task(a);
    EXPECT_EQ(f.state(a, "X"), "已停止");
    f.poll_until([&] { return !f.queue->is_running(f.key(a, "X")); });
    EXPECT_FALSE(f.queue->is_running(f.key(a, "X")));
    EXPECT_TRUE(f.host.logged("stopped"));
    EXPECT_EQ(f.state(a, "X"), "已停止") << "the later finished message keeps the stop";

    // Y holds and never looks at its stop flag: the shut-down terminates it.
    f.queue->shutdown();
    EXPECT_EQ(f.queue->worker_count(), 0);
    EXPECT_NE(::kill(y_pid, 0), 0) << "the worker process is gone";
    EXPECT_TRUE(f.host.logged("软件关闭：已取消排队 0 个，停止运行 1 个账号任务。"));
}

// The supervisor on its own with a real worker: "gone" comes only once the
// process has ended and its profile's Chrome has been closed after that.
TEST(WorkerSupervisorWithRealWorkers, GoneOnlyAfterTheEndAndTheBrowserClose) {
    std::atomic<int> pid{0};
    std::atomic<int> closes{0};
    std::atomic<bool> closed_after_end{false};
    ProcessWorkerLauncher launcher(SCRIPTED_WORKER, [&](const std::string&) {
        ++closes;
        closed_after_end = ::kill(pid, 0) != 0;
    });
    TempDir dir;
    WorkerParameters parameters;
    parameters.app_dir = dir.path();
    parameters.account.name = "X";
    parameters.account.profile_dir = path_text(dir / "profile");
    parameters.sheet_path = path_text(dir / "任务.xlsx");
    parameters.settings = script({Json{{"op", "linger"}, {"ms", 500}}});
    WorkerSupervisor supervisor;
    supervisor.adopt("X", launcher.start(parameters));
    pid = supervisor.pid("X");
    ASSERT_GT(pid.load(), 0);
    bool finished = false;
    std::vector<WorkerSupervisor::Gone> gone;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (gone.empty() && Clock::now() < deadline) {
        for (const Json& message : supervisor.messages("X"))
            if (json_text(message, "type") == "finished") {
                finished = true;
                supervisor.retire("X", false);
                EXPECT_EQ(::kill(pid, 0), 0) << "still lingering after its last message";
            }
        gone = supervisor.take_gone();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(finished);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].key, "X");
    EXPECT_EQ(gone[0].exit_code, 0) << "it ended by itself within the grace";
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(closes.load(), 1);
    EXPECT_TRUE(closed_after_end);
    supervisor.release("X");
    EXPECT_FALSE(supervisor.has("X"));
}

// A worker that stays after its last message (closing its browser, say)
// still runs its account: the account's next pair starts only once that
// process has been reaped, and one that stays too long is terminated.
TEST(QueueWithRealWorkers, LingeringWorkerNeverOverlapsItsAccountsNextPair) {
    for (const int linger_ms : {0, 1000, 6000}) {
        SCOPED_TRACE(linger_ms);
        RealQueue f;
        f.add_account("X");
        const std::string first = f.add_sheet("先", {{"X"}}, "顺序发布", 1,
                                              script({Json{{"op", "linger"}, {"ms", linger_ms}}}));
        const std::string second = f.add_sheet("后", {{"X"}});
        ASSERT_TRUE(f.enqueue(first, "X"));
        ASSERT_TRUE(f.enqueue(second, "X"));
        const int first_pid = f.queue->worker_pid(f.key(first, "X"));
        ASSERT_GT(first_pid, 0);
        bool overlapped = false;
        double longest = 0;
        const auto t0 = Clock::now();
        double started_after = -1;
        longest = f.poll_until([&] {
            if (started_after < 0 && f.queue->worker_pid(f.key(second, "X")) > 0) {
                started_after = std::chrono::duration<double>(Clock::now() - t0).count();
                // The first worker is reaped, so its process id is gone.
                overlapped = ::kill(first_pid, 0) == 0;
            }
            return f.queue->worker_count() == 0 && !f.queue->has_active_tasks();
        });
        EXPECT_FALSE(overlapped);
        EXPECT_GE(started_after, 0) << join(f.host.log, "\n");
        EXPECT_EQ(f.state(first, "X"), "已完成");
        EXPECT_EQ(f.state(second, "X"), "已完成");
        // The poll never waits for a worker: its longest call stays far below
        // the wait a lingering worker causes (the bound is loose for a loaded
        // machine; the figure itself is the queue bench's).
        EXPECT_LT(longest, 500.0);
        if (linger_ms == 6000) {
            // Terminated after the grace of 3 s instead of overlapping for 6.
            EXPECT_LT(started_after, 5.5);
        }
    }
}

TEST(QueueWithRealWorkers, WorkerThatIgnoresTerminateIsKilled) {
    RealQueue f(WorkerSupervisor::Timings{0.3, 0.3, 0.01});
    f.add_account("X");
    const std::string a = f.add_sheet("任务A", {{"X"}}, "顺序发布", 1,
                                      script({Json{{"op", "ignore_term"}}, Json{{"op", "linger"}, {"ms", 60000}}}));
    ASSERT_TRUE(f.enqueue(a, "X"));
    const int pid = f.queue->worker_pid(f.key(a, "X"));
    f.poll_until([&] { return f.queue->worker_count() == 0; }, 20);
    EXPECT_EQ(f.queue->worker_count(), 0);
    EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
    EXPECT_EQ(f.state(a, "X"), "已完成") << "its last message said so";
}

// The configuration folder stops taking writes while pairs end (one with a
// failed row, one with a "failed" message): the failure is logged once, the
// queue and the other worker go on, and the task errors reach the disk once
// the folder takes writes again. Root ignores permissions, so the folder is
// moved away and a plain file stands in its place.
TEST(QueueWithRealWorkers, UnwritableStoreIsLoggedAndCaughtUpLater) {
    RealQueue f;
    f.add_account("X");
    f.add_account("Y");
    f.add_account("Z");
    const std::string go = path_text(f.dir / "go");
    const std::string a = f.add_sheet("失败行任务", {{"X"}}, "顺序发布", 1,
                                      script({Json{{"op", "wait_file"}, {"path", go}}, Json{{"op", "fail_row"}}}));
    const std::string b = f.add_sheet("登录失效任务", {{"Y"}}, "顺序发布", 1,
                                      script({Json{{"op", "wait_file"}, {"path", go}}, Json{{"op", "raise_login"}}}));
    const std::string c = f.add_sheet("常驻任务", {{"Z"}}, "顺序发布", 1, script({Json{{"op", "hold"}}}));
    ASSERT_TRUE(f.enqueue(a, "X"));
    ASSERT_TRUE(f.enqueue(b, "Y"));
    ASSERT_TRUE(f.enqueue(c, "Z"));
    const int z_pid = f.queue->worker_pid(f.key(c, "Z"));
    f.poll_until([&] { return f.host.logged("holding"); });
    f.queue->poll_account_workers();

    const std::filesystem::path assets = f.store->path().parent_path();
    const std::filesystem::path away = f.dir / "assets.away";
    std::filesystem::rename(assets, away);
    write_text(path_text(assets), "not a folder");
    write_text(go, "");
    f.poll_until([&] { return f.state(a, "X") == "异常" && f.state(b, "Y") == "异常"; });
    // A few more polls retry the write; the failure is said once.
    for (int i = 0; i < 10; ++i) {
        f.queue->poll_account_workers();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(f.state(a, "X"), "异常");
    EXPECT_EQ(f.state(b, "Y"), "异常");
    const long said = std::count_if(f.host.log.begin(), f.host.log.end(),
                                    [](const std::string& l) { return l.rfind("保存任务进度失败：", 0) == 0; });
    EXPECT_EQ(said, 1) << join(f.host.log, "\n");
    EXPECT_EQ(::kill(z_pid, 0), 0) << "the other worker still runs";
    EXPECT_TRUE(f.queue->is_running(f.key(c, "Z")));

    std::filesystem::remove(assets);
    std::filesystem::rename(away, assets);
    f.poll_until([&] { return f.host.logged("任务进度已重新写入配置文件。"); }, 5);
    EXPECT_TRUE(f.host.logged("任务进度已重新写入配置文件。"));
    // A write that failed while the folder was gone is not reported again.
    for (int i = 0; i < 5; ++i) {
        f.queue->poll_account_workers();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(std::count_if(f.host.log.begin(), f.host.log.end(),
                            [](const std::string& l) { return l.rfind("保存任务进度失败：", 0) == 0; }),
              1);
    const Json on_disk = Json::parse(read_text(f.store->path()));
    EXPECT_EQ(json_text(on_disk["task_errors"]["失败行任务.xlsx"], "reason"), "上传超时") << on_disk.dump();
    EXPECT_EQ(json_text(on_disk["task_errors"]["登录失效任务.xlsx"], "stage"), "账号登录");
    f.queue->shutdown();
}

}  // namespace
}  // namespace orvane::testing
