// The run monitor as the window's poll feeds it: two real worker processes
// of the publishing run, each in its own headless Chromium signed in to the
// creator-studio sandbox, two rows each with a wait between them. Every
// stage is seen in the order the run goes through it, the wait names the
// time of the next post and keeps it, and each pair's end is in the monitor.
#include "queue_fixture.h"

#include "browser/browser_launcher.h"
#include "common/text.h"
#include "publishing/run_monitor.h"
#include "sandbox/studio_sandbox.h"
#include "store/records.h"
#include "support/chromium_fixture.h"
#include "support/requirements.h"
#include "support/sandbox_tab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the test saw of one pair, poll by poll.
struct Seen {
    std::vector<std::string> stages;  // each change of stage text
    std::vector<std::string> progress;
    std::optional<double> wait_reported_at;  // when the wait's line first showed
    std::optional<double> next_post_at;
    std::optional<double> second_upload_at;
    bool estimate_in_second_row = false;
    std::string last_stage;
};

TEST(QueueMonitor, TwoWorkersShowEveryStageAndTheNextPostOfTheirWait) {
    ORVANE_REQUIRE(Requirement::chromium);
    // The run's own long waits pass ten times faster; the wait between the
    // rows is 30 clock seconds, 3 real ones.
    ::setenv("ORVANE_TEST_CLOCK_FACTOR", "10", 1);
    StudioSandbox sandbox;
    TempDir app;
    JsonStore store(config_file(app.path()));
    BrowserSettings browser;
    browser.chrome_path = find_chromium();
    browser.platform_web_url = sandbox.base_url();
    browser.creator_center_host = sandbox.host();
    AccountService accounts(app.path(), store, browser);
    TaskService tasks(app.path());
    ProcessWorkerLauncher launcher(PUBLISH_WORKER);
    RecordingHost host;
    host.options = RunOptions{2, true, false};
    TaskRunQueue queue(app.path(), store, accounts, tasks, launcher, host);

    const std::vector<std::string> names = {"monA", "monB"};
    for (const std::string& name : names) {
        Account a;
        a.name = name;
        a.profile_dir = path_text(profiles_root(app.path()) / name);
        a.port = free_loopback_port();
        a.status = "登录正常";
        store.upsert_account(a);
        ASSERT_TRUE(sign_in_profile(a.profile_dir, sandbox_signin_url(sandbox.base_url(), name))) << name;
    }
    sandbox.reset();

    // One sheet per account, so that both pairs run at once.
    int seed = 0;
    std::map<std::string, std::string> key_of;
    std::vector<fs::path> sheets;
    for (const std::string& name : names) {
        std::vector<TaskSheetRow> rows;
        for (int i = 0; i < 2; ++i) {
            const std::string file = name + std::to_string(i) + ".mp4";
            ++seed;
            std::string bytes(120'000, '\0');
            for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 29 + seed * 137) % 251);
            write_text(app / file, bytes);
            TaskSheetRow row{};
            row[0] = name;
            row[1] = path_text(app / file);
            row[2] = name + " 第" + std::to_string(i) + "条";
            row[6] = "立即发布";
            row[7] = "本地发布";
            rows.push_back(row);
        }
        const std::string sheet = "监控" + name;
        const fs::path path = task_sheets_dir(app.path()) / (sheet + ".xlsx");
        write_task_workbook(path, rows);
        store.register_task_batch(sheet, {sheet + ".xlsx"}, "顺序发布", 1,
                                  Json{{"interval", "30-30"}, {"daily_count", 100}}, {name});
        sheets.push_back(path);
        key_of[account_task_key(queue_sheet_path(path_text(path)), name)] = name;
    }

    host.answers = {true, true};
    for (const fs::path& sheet : sheets) queue.execute_task_file(path_text(sheet));
    // Both wait in the queue or run, each with a line of its own.
    std::vector<MonitorLine> lines = run_monitor_lines(queue, now_epoch_seconds());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].account, "monA");
    EXPECT_EQ(lines[0].task, "监控monA");
    EXPECT_TRUE(lines[0].active && lines[1].active);

    std::map<std::string, Seen> seen;
    const auto deadline = Clock::now() + std::chrono::seconds(240);
    while (queue.has_active_tasks() && Clock::now() < deadline) {
        queue.poll_account_workers();
        const double now = now_epoch_seconds();
        for (const MonitorLine& line : run_monitor_lines(queue, now)) {
            Seen& s = seen[line.account];
            if (line.stage != s.last_stage) {
                s.stages.push_back(line.stage);
                s.last_stage = line.stage;
                if (line.stage == "等待下一条") {
                    s.wait_reported_at = now;
                    s.next_post_at = line.next_post_at;
                    EXPECT_NE(line.next_post.find(local_clock_text(*line.next_post_at)), std::string::npos)
                        << line.next_post;
                }
                if (line.stage == "上传中" && s.wait_reported_at && !s.second_upload_at) s.second_upload_at = now;
            }
            if (s.progress.empty() || s.progress.back() != line.progress) s.progress.push_back(line.progress);
            // The wait keeps the time it named.
            if (line.stage == "等待下一条") EXPECT_EQ(line.next_post_at, s.next_post_at);
            if (s.second_upload_at && line.active && line.estimated_end_at) s.estimate_in_second_row = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(queue.has_active_tasks()) << join(host.log, "\n");

    const std::vector<std::string> road = {"连接浏览器", "上传中", "核验中", "等待下一条", "上传中", "核验中"};
    for (const std::string& name : names) {
        const Seen& s = seen[name];
        // The stages in the order the run goes through them, perhaps after a
        // moment as "排队中" or "启动中" before the worker first reports.
        std::vector<std::string> stages = s.stages;
        std::erase_if(stages, [](const std::string& t) { return t == "排队中" || t == "启动中"; });
        ASSERT_GE(stages.size(), road.size() + 1) << name << ": " << join(s.stages, " → ");
        EXPECT_EQ(std::vector<std::string>(stages.begin(), stages.begin() + road.size()), road)
            << name << ": " << join(s.stages, " → ");
        EXPECT_EQ(stages.back(), "已结束：已完成") << join(s.stages, " → ");
        // The next post about three seconds after the wait began, and the
        // second upload no earlier than that (the poll's quarter second aside).
        ASSERT_TRUE(s.next_post_at && s.wait_reported_at) << name;
        EXPECT_GT(*s.next_post_at - *s.wait_reported_at, 1.5) << name;
        EXPECT_LT(*s.next_post_at - *s.wait_reported_at, 3.5) << name;
        ASSERT_TRUE(s.second_upload_at) << name;
        EXPECT_GE(*s.second_upload_at, *s.next_post_at - 0.3) << name;
        // A timed first row gives the second an estimate of the pair's end.
        EXPECT_TRUE(s.estimate_in_second_row) << name;
        EXPECT_NE(std::find(s.progress.begin(), s.progress.end(), "第 1 / 2 条"), s.progress.end()) << name;
        EXPECT_NE(std::find(s.progress.begin(), s.progress.end(), "第 2 / 2 条"), s.progress.end()) << name;
    }

    // The ended pairs stay in the monitor, and the window was told once.
    lines = run_monitor_lines(queue, now_epoch_seconds());
    ASSERT_EQ(lines.size(), 2u);
    for (const MonitorLine& line : lines) {
        EXPECT_FALSE(line.active);
        EXPECT_EQ(line.stage, "已结束：已完成");
        EXPECT_EQ(line.estimated_end, "已结束");
    }
    ASSERT_EQ(host.notices.size(), 1u);
    EXPECT_EQ(host.notices[0].rfind("全部排队任务已经执行结束（", 0), 0u) << host.notices[0];
    EXPECT_TRUE(queue.monitor().all_ended_at().has_value());
    EXPECT_EQ(sandbox.posts().size(), 4u);

    for (const std::string& name : names)
        BrowserLauncher::_close_profile_chrome(path_text(profiles_root(app.path()) / name));
}

}  // namespace
}  // namespace orvane::testing
