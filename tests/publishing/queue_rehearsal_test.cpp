// Rehearsal mode through the run queue: real worker processes of the
// publishing run, real headless Chromium, the program's own local studio.
// A two-account interval task publishes every row there while the platform
// (a second studio standing in for it) sees nothing, the real accounts,
// progress, daily counts and records stay as they were, the operator's
// videos stay on disk, and the rehearsal's records and counts are its own.
#include "queue_fixture.h"

#include "browser/browser_launcher.h"
#include "browser/profile_processes.h"
#include "common/app_error.h"
#include "common/text.h"
#include "publishing/publish_records.h"
#include "publishing/run_journal.h"
#include "sandbox/studio_sandbox.h"
#include "support/chromium_fixture.h"
#include "support/debug_port_lock.h"
#include "support/requirements.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(QueueRehearsal, TwoAccountIntervalTaskStaysInTheLocalStudio) {
    ORVANE_REQUIRE(Requirement::chromium);
    // Its accounts take ports of the accounts' range: held so that no other
    // test or bench on this machine starts an account's Chrome on them.
    const DebugPortRangeLock ports;
    ::setenv("ORVANE_TEST_CLOCK_FACTOR", "10", 1);
    StudioSandbox rehearsal_studio;
    // The configured platform: any request reaching it is a leak.
    StudioSandbox platform;
    TempDir app;
    JsonStore store(config_file(app.path()));
    BrowserSettings browser;
    browser.chrome_path = find_chromium();
    browser.platform_web_url = platform.base_url();
    browser.creator_center_host = platform.host();
    AccountService accounts(app.path(), store, browser);
    TaskService tasks(app.path());
    ProcessWorkerLauncher launcher(PUBLISH_WORKER);
    RecordingHost host;
    host.options = RunOptions{2, true, false};
    TaskRunQueue queue(app.path(), store, accounts, tasks, launcher, host);
    queue.set_rehearsal(RehearsalTarget{rehearsal_studio.base_url(), rehearsal_studio.host()});
    ASSERT_TRUE(queue.rehearsal());

    // Never signed in anywhere: the rehearsal signs them in by itself.
    const std::vector<std::string> names = {"账号甲", "acct B"};
    for (const std::string& name : names) {
        Account a;
        a.name = name;
        a.profile_dir = path_text(profiles_root(app.path()) / name);
        a.port = AccountService::free_port();
        a.status = "等待登录";
        store.upsert_account(a);
    }
    const std::vector<Account> accounts_before = store.accounts();

    std::map<std::string, std::string> account_of_caption;
    std::vector<fs::path> videos;
    std::vector<TaskSheetRow> rows;
    const std::vector<std::string> order = {names[0], names[1], names[0], names[1]};
    for (size_t i = 0; i < order.size(); ++i) {
        const fs::path file = app / ("clip" + std::to_string(i) + ".mp4");
        std::string bytes(120'000, '\0');
        for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 37 + i * 101) % 251);
        write_text(file, bytes);
        videos.push_back(file);
        TaskSheetRow row{};
        row[0] = order[i];
        row[1] = path_text(file);
        row[2] = "演练 第" + std::to_string(i) + "条";
        row[6] = "立即发布";
        row[7] = "本地发布";
        account_of_caption[row[2]] = order[i];
        rows.push_back(row);
    }
    const fs::path sheet = task_sheets_dir(app.path()) / "轮换.xlsx";
    write_task_workbook(sheet, rows);
    // Deleting published videos is asked for; a rehearsal must not do it.
    const Json settings{{"interval", "1-1"}, {"daily_count", 100}, {"delete_after_publish", true}};
    store.register_task_batch("轮换", {"轮换.xlsx"}, "间隔发布", 1, settings, names);
    // Real bookkeeping from an earlier real day, to be left exactly so.
    store.set_task_progress("轮换.xlsx", {}, 4);

    queue.execute_task_file(path_text(sheet));
    // No "确认真实执行": nothing real is about to happen.
    EXPECT_TRUE(host.boxes.empty()) << (host.boxes.empty() ? "" : host.boxes[0].title);

    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (queue.has_active_tasks() && Clock::now() < deadline) {
        queue.poll_account_workers();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(queue.has_active_tasks()) << join(host.log, "\n");
    const std::string path = queue_sheet_path(path_text(sheet));
    for (const std::string& name : names)
        EXPECT_EQ(queue.run_state(account_task_key(path, name)), "已完成") << join(host.log, "\n");
    EXPECT_TRUE(host.logged("间隔发布切换账号：账号甲 本轮完成；该账号剩余 1 条，已排到任务队尾")) << join(host.log, "\n");
    EXPECT_TRUE(host.logged("演练模式：已自动登录本地模拟创作者中心"));

    // Every row reached the local studio, from the account its row names,
    // in turn order.
    const std::vector<SandboxPost> posts = rehearsal_studio.posts();
    ASSERT_EQ(posts.size(), 4u) << join(host.log, "\n");
    std::map<std::string, std::vector<std::string>> by_account;
    for (const SandboxPost& post : posts) {
        ASSERT_TRUE(account_of_caption.count(post.caption)) << post.caption;
        EXPECT_EQ(post.account, account_of_caption[post.caption]);
        by_account[post.account].push_back(post.caption);
    }
    EXPECT_EQ(by_account[names[0]], (std::vector<std::string>{"演练 第0条", "演练 第2条"}));
    EXPECT_EQ(by_account[names[1]], (std::vector<std::string>{"演练 第1条", "演练 第3条"}));

    // The platform saw nothing; the real profiles were never opened.
    EXPECT_TRUE(platform.posts().empty());
    for (const char* page : {"/tiktokstudio", "/tiktokstudio/upload", "/tiktokstudio/content", "/login/signin"})
        EXPECT_EQ(platform.hits(page), 0) << page;
    for (const Account& a : accounts_before) {
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(path_from_text(a.profile_dir), ec) || fs::is_empty(path_from_text(a.profile_dir), ec))
            << a.profile_dir;
        EXPECT_TRUE(fs::is_directory(rehearsal_profile_dir(app.path(), a))) << a.name;
    }

    // Real bookkeeping untouched; the rehearsal's own counts what it did.
    EXPECT_TRUE(store.task_progress("轮换.xlsx", 4).completed.empty());
    for (const std::string& name : names) EXPECT_EQ(store.task_daily_published("轮换.xlsx", 0, name), 0) << name;
    EXPECT_EQ(queue.rehearsal_store().task_progress("轮换.xlsx", 4).completed, (std::vector<int>{0, 1, 2, 3}));
    for (const std::string& name : names)
        EXPECT_EQ(queue.rehearsal_store().task_daily_published("轮换.xlsx", 0, name), 2) << name;
    EXPECT_TRUE(queue.rehearsal_store().accounts().empty());

    // The accounts are as they were: no status from the studio's sign-in,
    // no record of a rehearsal profile.
    const std::vector<Account> accounts_after = store.accounts();
    ASSERT_EQ(accounts_after.size(), accounts_before.size());
    for (size_t i = 0; i < accounts_after.size(); ++i) {
        EXPECT_EQ(accounts_after[i].profile_dir, accounts_before[i].profile_dir);
        EXPECT_EQ(accounts_after[i].status, "等待登录");
        EXPECT_EQ(accounts_after[i].port, accounts_before[i].port);
    }

    // Records: none among the real ones, four successes among the rehearsal's.
    {
        PublishRecordStore real(publish_records_db(app.path()));
        EXPECT_TRUE(real.list_records().empty());
        PublishRecordStore rehearsal(publish_records_db(rehearsal_app_dir(app.path())));
        int successes = 0;
        for (const PublishRecord& r : rehearsal.list_records()) successes += r.status == "成功";
        EXPECT_EQ(successes, 4);
    }
    for (const fs::path& video : videos) EXPECT_TRUE(fs::is_regular_file(video)) << video;
    const TaskRows after = TaskService::read_task(path_text(sheet));
    ASSERT_EQ(after.size(), 4u);
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(json_text(after[i], MEDIA_PATH_HEADER), path_text(videos[i]));

    for (const Account& a : accounts_before)
        BrowserLauncher::_close_profile_chrome(path_text(rehearsal_profile_dir(app.path(), a)));
}

// The pre-run check in rehearsal mode looks at the rehearsal profiles in the
// local studio (each signs in there as its worker would), never at the real
// profiles or the platform, and changes no account record; with the local
// studio unreachable it is "检测未完成" with the cause, never "登录正常".
TEST(QueueRehearsal, PreflightChecksTheRehearsalProfilesOnly) {
    ORVANE_REQUIRE(Requirement::chromium);
    // The rehearsal ports come from the accounts' range.
    DebugPortRangeLock ports;
    StudioSandbox rehearsal_studio;
    StudioSandbox platform;  // any request reaching it is a leak
    TempDir app;
    JsonStore store(config_file(app.path()));
    BrowserSettings browser;
    browser.chrome_path = find_chromium();
    browser.platform_web_url = platform.base_url();
    browser.creator_center_host = platform.host();
    AccountService accounts(app.path(), store, browser);
    TaskService tasks(app.path());
    ProcessWorkerLauncher launcher(PUBLISH_WORKER);
    RecordingHost host;
    host.check_login = [&](const LoginCheckRequest& r) { return run_login_check(accounts, r); };
    TaskRunQueue queue(app.path(), store, accounts, tasks, launcher, host);
    for (const std::string name : {"账号甲", "acct B"}) {
        Account a;
        a.name = name;
        a.profile_dir = path_text(profiles_root(app.path()) / name);
        a.port = AccountService::free_port();
        a.status = "登录失效";
        a.status_detail = "创作者中心已经跳转登录页";
        store.upsert_account(a);
    }
    const std::vector<Account> before = store.accounts();

    struct Case {
        const char* name;
        std::string studio;  // the local studio's address
        bool signed_in;
    };
    const Case cases[] = {
        {"studio up", rehearsal_studio.base_url(), true},
        {"studio unreachable", "http://127.0.0.1:" + std::to_string(free_loopback_port()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queue.set_rehearsal(RehearsalTarget{c.studio, "127.0.0.1"});
        host.boxes.clear();
        queue.preflight();
        ASSERT_EQ(host.boxes.size(), 1u);
        const std::string report = host.boxes[0].text;
        EXPECT_NE(report.find("逐账号登录检测（演练浏览器资料，本机模拟创作者中心）："), std::string::npos) << report;
        for (const Account& a : before) {
            if (c.signed_in) {
                EXPECT_NE(report.find("✓ " + a.name + "：登录正常，创作者中心账号路由可访问"), std::string::npos)
                    << report;
            } else {
                EXPECT_NE(report.find("✗ " + a.name + "：本次独立检测未完成：无法打开创作者中心"), std::string::npos)
                    << report;
                EXPECT_EQ(report.find("：登录正常"), std::string::npos) << report;
            }
            // The check's own browser is gone afterwards.
            EXPECT_TRUE(profile_chrome_processes(path_text(rehearsal_profile_dir(app.path(), a))).empty());
        }
        queue.set_rehearsal(std::nullopt);
    }
    EXPECT_EQ(rehearsal_studio.hits("/login/signin"), 2);
    EXPECT_EQ(rehearsal_studio.sessions_issued(), 2);
    for (const char* page : {"/", "/tiktokstudio", "/login", "/login/signin"}) EXPECT_EQ(platform.hits(page), 0) << page;
    for (const Account& a : before) {
        std::error_code ec;
        EXPECT_FALSE(fs::exists(path_from_text(a.profile_dir), ec)) << "a real profile was opened: " << a.profile_dir;
    }
    EXPECT_EQ(store.accounts(), before);
    EXPECT_TRUE(queue.rehearsal_store().accounts().empty());
}

// A worker handed a rehearsal that leads anywhere but this machine refuses
// to start.
TEST(QueueRehearsal, WorkerRefusesARehearsalOffLoopback) {
    WorkerParameters p;
    p.rehearsal = true;
    p.signin_url = "http://127.0.0.1:8080/login/signin?account=a";
    p.browser.platform_web_url = "http://127.0.0.1:8080";
    p.browser.creator_center_host = "127.0.0.1";
    EXPECT_NO_THROW(WorkerParameters::from_json(p.to_json()));

    struct Case {
        const char* name;
        std::string web;
        std::string host;
        std::string signin;
    };
    const std::vector<Case> cases = {
        {"platform web address", "https://www.tiktok.com", "127.0.0.1", p.signin_url},
        {"creator-center host", "http://127.0.0.1:8080", "www.tiktok.com", p.signin_url},
        {"sign-in address", "http://127.0.0.1:8080", "127.0.0.1", "https://www.tiktok.com/login"},
    };
    for (const Case& c : cases) {
        WorkerParameters bad = p;
        bad.browser.platform_web_url = c.web;
        bad.browser.creator_center_host = c.host;
        bad.signin_url = c.signin;
        EXPECT_THROW(WorkerParameters::from_json(bad.to_json()), AppError) << c.name;
        bad.rehearsal = false;
        EXPECT_NO_THROW(WorkerParameters::from_json(bad.to_json())) << c.name;
    }
}

TEST(QueueRehearsal, JournalsLeftByAKilledWindowReachTheRehearsalBookkeeping) {
    TempDir app;
    JsonStore store(config_file(app.path()));
    replay_rehearsal_run_journals(app.path());
    EXPECT_FALSE(fs::exists(rehearsal_app_dir(app.path()))) << "no rehearsal ever ran";

    const std::string sheet = path_text(task_sheets_dir(app.path()) / "演练.xlsx");
    const fs::path journal = run_journal_path(rehearsal_app_dir(app.path()), sheet, "账号甲");
    {
        RunJournal j = RunJournal::open(journal, sheet, "演练.xlsx", "账号甲", 3);
        j.attempt_started(1, 100);
        j.row_confirmed(1, 110);
    }
    replay_rehearsal_run_journals(app.path());
    JsonStore rehearsal(config_file(rehearsal_app_dir(app.path())));
    EXPECT_EQ(rehearsal.task_progress("演练.xlsx", 3).completed, std::vector<int>{1});
    EXPECT_TRUE(store.task_progress("演练.xlsx", 3).completed.empty()) << "the real task is untouched";
    EXPECT_FALSE(fs::exists(journal)) << "an applied journal is removed";
}

}  // namespace
}  // namespace orvane::testing
