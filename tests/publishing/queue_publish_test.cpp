// The run queue driving the real publishing run: worker processes of the
// publishing worker started through the real launcher, real headless
// Chromium on each account's own signed-in profile, the creator-studio
// sandbox receiving the posts. Two sheets, two accounts, limit 2, the first
// sheet in interval mode with turns of one video.
#include "queue_fixture.h"

#include "browser/browser_launcher.h"
#include "common/text.h"
#include "net/cdp_client.h"
#include "publishing/publish_records.h"
#include "sandbox/studio_sandbox.h"
#include "support/chromium_fixture.h"
#include "support/requirements.h"
#include "support/sandbox_tab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs two task workbooks through the queue and compares the outcome from several sides: run
// states, progress, received posts and stored records. Accounts have to be stored and signed in
// before a sheet is queued, and each sheet has to be written and registered before it is executed.
// The polling loop then drives the queue until nothing is active or the deadline passes, checking
// the concurrency rules on the way. The caption is the thread through it all: account_of_caption
// leads from a received post back to the account its row named.
TEST(QueuePublishing, TwoSheetsTwoAccountsLimitTwoIntervalTurns) {
    ORVANE_REQUIRE(Requirement::chromium);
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

    const std::vector<std::string> names = {"acctA", "acctB"};
    for (const std::string& name : names) {
        Account a;
        a.name = name;
        a.profile_dir = path_text(profiles_root(app.path()) / name);
        a.port = free_loopback_port();
        a.status = "登录正常";
        store.upsert_account(a);
        // An assertion, because the run publishes from this profile and every later check relies
        // on the account being signed in.
        ASSERT_TRUE(sign_in_profile(a.profile_dir, sandbox_signin_url(sandbox.base_url(), name))) << name;
    }
    sandbox.reset();

    // Every video distinct, its caption naming sheet, account and order.
    std::map<std::string, std::string> account_of_caption;
    // Shared by both calls of rows_of, so it runs 1 to 4 for the first sheet and 5 to 6 for the
    // second. Restarting it per sheet would repeat videos and break the sha256 check below.
    int seed = 0;
    auto rows_of = [&](const std::string& sheet, const std::vector<std::string>& order) {
        std::vector<TaskSheetRow> rows;
        for (size_t i = 0; i < order.size(); ++i) {
            const std::string file = sheet + std::to_string(i) + ".mp4";
            ++seed;
            std::string bytes(150'000, '\0');
            // The seed shifts the whole pattern: the first byte is 131 for seed 1, 262 % 251 = 11
            // for seed 2 and 142 for seed 3, so no two of the six files are equal.
            for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 31 + seed * 131) % 251);
            write_text(app / file, bytes);
            TaskSheetRow row{};
            row[0] = order[i];
            row[1] = path_text(app / file);
            row[2] = sheet + " 第" + std::to_string(i) + "条 " + order[i];
            row[6] = "立即发布";
            row[7] = "本地发布";
            // Sheet name plus row number keeps captions unique; a repeated caption would overwrite
            // the earlier row's account here.
            account_of_caption[row[2]] = order[i];
            rows.push_back(row);
        }
        const fs::path path = task_sheets_dir(app.path()) / (sheet + ".xlsx");
        write_task_workbook(path, rows);
        return path;
    };
    const Json settings{{"interval", "1-1"}, {"daily_count", 100}};
    const fs::path turns = rows_of("轮换", {"acctA", "acctB", "acctA", "acctB"});
    store.register_task_batch("轮换", {"轮换.xlsx"}, "间隔发布", 1, settings, names);
    const fs::path plain = rows_of("顺序", {"acctA", "acctB"});
    store.register_task_batch("顺序", {"顺序.xlsx"}, "顺序发布", 1, settings, names);

    // One yes for each sheet's confirmation, set before the calls that ask for it.
    host.answers = {true, true};
    queue.execute_task_file(path_text(turns));
    queue.execute_task_file(path_text(plain));
    ASSERT_EQ(host.boxes.size(), 2u);
    EXPECT_EQ(host.boxes[0].title, "确认真实执行");

    // The window's timer, with the rules checked after every poll.
    size_t most_running = 0;
    bool rules_held = true;
    // Bounds a run that hangs: the loop then ends with tasks still active and the assertion after
    // it prints the log.
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (queue.has_active_tasks() && Clock::now() < deadline) {
        queue.poll_account_workers();
        std::set<std::string> running_accounts;
        std::set<std::string> running_tasks;
        // Every worker process counts, ending ones included, until reaped.
        const std::vector<std::string> workers = queue.worker_keys();
        for (const std::string& key : workers) {
            // insert reports false when the account already has a worker in this poll, and &=
            // keeps that false through all later polls.
            rules_held &= running_accounts.insert(account_task_parts(key).second).second;
            rules_held &= running_tasks.insert(queue.context_of(key)->logical_task_id).second;
        }
        most_running = std::max(most_running, workers.size());
        rules_held &= workers.size() <= 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(queue.has_active_tasks()) << join(host.log, "\n");
    EXPECT_TRUE(rules_held);
    // The rules would also hold for a queue that ran one worker at a time; the peak of exactly two
    // shows that workers did overlap.
    EXPECT_EQ(most_running, 2u);

    for (const std::string& name : names) {
        EXPECT_EQ(queue.run_state(account_task_key(queue_sheet_path(path_text(turns)), name)), "已完成");
        EXPECT_EQ(queue.run_state(account_task_key(queue_sheet_path(path_text(plain)), name)), "已完成");
    }
    EXPECT_EQ(store.task_progress("轮换.xlsx", 4).completed, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(store.task_progress("顺序.xlsx", 2).completed, (std::vector<int>{0, 1}));
    EXPECT_EQ(store.task_daily_published("轮换.xlsx", 0, "acctA"), 2);
    // acctA owns rows 0 and 2, so its first turn of one video leaves one row, which goes behind
    // the other waiting work.
    EXPECT_TRUE(host.logged("间隔发布切换账号：acctA 本轮完成；该账号剩余 1 条，已排到任务队尾")) << join(host.log, "\n");
    EXPECT_TRUE(host.logged("全部排队任务已经执行结束。"));

    // Six posts, none twice, each from the account its row names; within
    // the interval sheet each account's rows in row order.
    const std::vector<SandboxPost> posts = sandbox.posts();
    ASSERT_EQ(posts.size(), 6u) << join(host.log, "\n");
    std::set<std::string> shas;
    std::map<std::string, std::vector<std::string>> turn_order;
    for (const SandboxPost& post : posts) {
        EXPECT_TRUE(shas.insert(post.sha256).second) << post.caption;
        // Checked before the lookup below, since operator[] would add an empty account for an
        // unknown caption.
        ASSERT_TRUE(account_of_caption.count(post.caption)) << post.caption;
        EXPECT_EQ(post.account, account_of_caption[post.caption]);
        // True only for captions that begin with the interval sheet's name; posts of the plain
        // sheet may fall in between and have no part in this order.
        if (post.caption.rfind("轮换", 0) == 0) turn_order[post.account].push_back(post.caption);
    }
    EXPECT_EQ(turn_order["acctA"], (std::vector<std::string>{"轮换 第0条 acctA", "轮换 第2条 acctA"}));
    EXPECT_EQ(turn_order["acctB"], (std::vector<std::string>{"轮换 第1条 acctB", "轮换 第3条 acctB"}));

    PublishRecordStore records(publish_records_db(app.path()));
    int successes = 0;
    for (const PublishRecord& r : records.list_records()) successes += r.status == "成功";
    EXPECT_EQ(successes, 6);

    // Chrome is closed while the profile folders still exist; they lie under app, which goes out
    // of scope at the end of the test.
    for (const std::string& name : names)
        BrowserLauncher::_close_profile_chrome(path_text(profiles_root(app.path()) / name));
}

}  // namespace
}  // namespace orvane::testing
