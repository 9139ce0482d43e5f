// The tasks page of the real window (offscreen) starting a sheet whose
// worker runs the real publishing run: real Chromium on the account's
// signed-in profile, the creator-studio sandbox; the page follows the run
// through the window's 250 ms poll.
#include "gui/main_window.h"
#include "gui/records/records_page.h"
#include "gui/tasks/tasks_page.h"
#include "browser/browser_launcher.h"
#include "browser/browser_settings.h"
#include "common/app_info.h"
#include "net/cdp_client.h"
#include "publishing/record_retry.h"
#include "publishing/records_view.h"
#include "publishing/task_run_queue.h"
#include "sandbox/studio_sandbox.h"
#include "e2e_accounts.h"
#include "scripted_prompt.h"
#include "window_test_support.h"
#include "store/json_store.h"
#include "support/chromium_fixture.h"
#include "support/debug_port_lock.h"
#include "support/requirements.h"
#include "support/test_support.h"
#include "tasks/task_generation.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Readable failures: the text, not its UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << text.toStdString(); }

namespace fs = std::filesystem;

namespace orvane {
namespace {

using namespace orvane::testing;
using Clock = std::chrono::steady_clock;

// One account and one sheet of two rows, started by a click on the row's start button. The options
// hold raw pointers to the store, the prompt and the launcher, so these are declared before the
// window and outlive it.
TEST(TasksPageWithRealWorkers, StartFollowsTheRunToItsEnd) {
    ORVANE_REQUIRE(Requirement::chromium);
    // Its account takes a port of the accounts\' range (free_account_port).
    const DebugPortRangeLock ports;
    ::setenv("ORVANE_TEST_CLOCK_FACTOR", "10", 1);
    StudioSandbox sandbox;
    TempDir dir;
    JsonStore store(config_file(dir.path()));
    store.set_setting(SETTING_CHROME_PATH, find_chromium());
    store.set_setting(SETTING_PLATFORM_WEB_URL, sandbox.base_url());
    store.set_setting(SETTING_CREATOR_CENTER_HOST, sandbox.host());
    Account account;
    account.name = "acct1";
    account.profile_dir = path_text(profiles_root(dir.path()) / "acct1");
    account.port = free_account_port();
    account.status = "登录正常";
    store.upsert_account(account);
    sign_in(sandbox, account.profile_dir, "acct1");
    sandbox.reset();

    std::vector<TaskSheetRow> rows;
    for (int i = 0; i < 2; ++i) {
        const fs::path video = dir / ("clip" + std::to_string(i) + ".mp4");
        std::string bytes(120'000, '\0');
        // A repeating pattern of values below 251, shifted by the row: byte 0 is 131 in the first
        // clip and 262 % 251 = 11 in the second, so the two files differ from their first byte on.
        for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 17 + (i + 1) * 131) % 251);
        write_text(video, bytes);
        TaskSheetRow row{};
        // Column 0 names the account, 1 the video and 2 the caption. Columns not set here stay
        // empty, as row{} value-initialises the row.
        row[0] = "acct1";
        row[1] = path_text(video);
        row[2] = "窗口任务 第" + std::to_string(i) + "条";
        row[6] = "立即发布";
        row[7] = "本地发布";
        rows.push_back(row);
    }
    write_task_workbook(task_sheets_dir(dir.path()) / "窗口任务.xlsx", rows);
    store.register_task_batch("窗口任务", {"窗口任务.xlsx"}, "顺序发布", 1, Json{{"interval", "1-1"}}, {"acct1"});

    ScriptedPrompt prompt;
    ProcessWorkerLauncher launcher(PUBLISH_WORKER);
    MainWindowOptions options = orvane::testing::test_window_options(dir.path(), &store, &prompt);
    options.worker_launcher = &launcher;
    MainWindow window(options);
    window.switch_page(2);
    TasksPage* page = window.tasks_page;
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->task_table->rowCount(), 1);
    // The workbook has two rows, yet the page shows 0 / 0: the total comes with the run's progress
    // and isn't counted from the sheet beforehand.
    EXPECT_EQ(page->task_table->item(0, TASK_COL_PROGRESS)->text(), QStringLiteral("已发 0 / 未发 0"));

    // With dry run off the start asks "确认真实执行". The Yes is queued before the click because the box
    // comes up while the event loop turns, when the test can no longer step in.
    window.dry_run_check->setChecked(false);
    prompt.questions.push_back(true);
    QTest::mouseClick(page->row_button(0, TASK_BTN_START), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.last().title == "确认真实执行"; }));

    // What the page showed while the run went on.
    std::set<QString> states;
    std::set<QString> progress;
    const auto deadline = Clock::now() + std::chrono::seconds(180);
    // Sampling every 50 ms is finer than the window's 250 ms poll, so a text that stays for one
    // poll is met. The deadline ends the loop when a worker hangs.
    while (window.has_active_account_tasks() && Clock::now() < deadline) {
        QTest::qWait(50);
        if (page->task_table->rowCount() != 1) continue;
        states.insert(page->task_table->item(0, TASK_COL_STATE)->text());
        progress.insert(page->task_table->item(0, TASK_COL_PROGRESS)->text());
    }
    // Tells an ended run from an expired deadline; the texts below are final only after the
    // former.
    ASSERT_FALSE(window.has_active_account_tasks());
    QTest::qWait(50);
    EXPECT_TRUE(states.count(QStringLiteral("执行中")));
    EXPECT_TRUE(progress.count(QStringLiteral("已发 1 / 未发 1"))) << "the first row's report reached the page";
    EXPECT_EQ(page->task_table->item(0, TASK_COL_STATE)->text(), QStringLiteral("已完成"));
    EXPECT_EQ(page->task_table->item(0, TASK_COL_PROGRESS)->text(), QStringLiteral("已发 2 / 未发 0"));
    EXPECT_EQ(page->task_summary_labels[0]->text(), QStringLiteral("0"));
    EXPECT_TRUE(page->task_log->toPlainText().contains(QStringLiteral("全部排队任务已经执行结束。")));
    EXPECT_EQ(sandbox.posts().size(), 2u);
    // With no pair active the window closes without asking. The browser is closed after it and
    // before TempDir goes, as its profile lies in that folder.
    window.close();
    BrowserLauncher::_close_profile_chrome(account.profile_dir);
}

// The tasks page row of a sheet, -1 when it is not listed.
int sheet_row(TasksPage* page, const QString& file) {
    // Looked up by text each time, as a row's index may change when the page lists its sheets
    // again. The match is by substring, so "轮换" finds "轮换.xlsx"; the first hit wins, so no sheet
    // name in a test may contain another's.
    for (int r = 0; r < page->task_table->rowCount(); ++r)
        if (page->task_table->item(r, TASK_COL_FILE) && page->task_table->item(r, TASK_COL_FILE)->text().contains(file))
            return r;
    return -1;
}

// An unlisted sheet or a missing item gives a null QString, so a comparison fails with a readable
// message where a direct item() call would dereference null.
QString cell_text(TasksPage* page, const QString& file, int column) {
    const int r = sheet_row(page, file);
    return r < 0 || !page->task_table->item(r, column) ? QString() : page->task_table->item(r, column)->text();
}

// Two sheets of two accounts, limit 2, the first in interval mode with turns
// of one video, started from the tasks page; one post fails in the sandbox
// (its location has no candidate) and is published again from the records
// page.
TEST(TasksPageWithRealWorkers, TwoSheetsTwoAccountsThroughTheWindowAndARetry) {
    ORVANE_REQUIRE(Requirement::chromium);
    // Its account takes a port of the accounts\' range (free_account_port).
    const DebugPortRangeLock ports;
    ::setenv("ORVANE_TEST_CLOCK_FACTOR", "10", 1);
    StudioSandbox sandbox;
    TempDir dir;
    JsonStore store(config_file(dir.path()));
    store.set_setting(SETTING_CHROME_PATH, find_chromium());
    store.set_setting(SETTING_PLATFORM_WEB_URL, sandbox.base_url());
    store.set_setting(SETTING_CREATOR_CENTER_HOST, sandbox.host());
    const std::vector<std::string> names = {"acctA", "acctB"};
    for (const std::string& name : names) {
        Account account;
        account.name = name;
        account.profile_dir = path_text(profiles_root(dir.path()) / name);
        account.port = free_account_port();
        account.status = "登录正常";
        store.upsert_account(account);
        sign_in(sandbox, account.profile_dir, name);
    }
    sandbox.reset();

    // Every video distinct, its caption naming sheet, row and account. The
    // last row of acctB in the interval sheet alone names a location.
    const std::string failing = "轮换 第3条 acctB";
    // Shared by both sheets and not reset between them, so the six videos get seeds 1 to 6 and
    // start with the bytes (seed * 131) % 251: 131, 11, 142, 22, 153, 33. Distinct content is what
    // lets the sha256 check below spot a video posted twice.
    int seed = 0;
    auto write_sheet = [&](const std::string& sheet, const std::vector<std::string>& order) {
        std::vector<TaskSheetRow> rows;
        for (size_t i = 0; i < order.size(); ++i) {
            const fs::path video = dir / (sheet + std::to_string(i) + ".mp4");
            ++seed;
            std::string bytes(120'000, '\0');
            for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 29 + seed * 131) % 251);
            write_text(video, bytes);
            TaskSheetRow row{};
            row[0] = order[i];
            row[1] = path_text(video);
            // order[i] is the account of row i, so row 3 of {"acctA", "acctB", "acctA", "acctB"}
            // gets "轮换 第3条 acctB", the text in failing, and with it the location in column 4.
            row[2] = sheet + " 第" + std::to_string(i) + "条 " + order[i];
            if (row[2] == failing) row[4] = "西湖";
            row[6] = "立即发布";
            row[7] = "本地发布";
            rows.push_back(row);
        }
        write_task_workbook(task_sheets_dir(dir.path()) / (sheet + ".xlsx"), rows);
    };
    const Json settings{{"interval", "1-1"}, {"daily_count", 100}};
    write_sheet("轮换", {"acctA", "acctB", "acctA", "acctB"});
    store.register_task_batch("轮换", {"轮换.xlsx"}, "间隔发布", 1, settings, names);
    write_sheet("顺序", {"acctA", "acctB"});
    store.register_task_batch("顺序", {"顺序.xlsx"}, "顺序发布", 1, settings, names);
    // Set before the run. It can hit one row only, as no other row names a location.
    sandbox.set_switch("no_location_candidate", true);

    ScriptedPrompt prompt;
    ProcessWorkerLauncher launcher(PUBLISH_WORKER);
    MainWindowOptions options = orvane::testing::test_window_options(dir.path(), &store, &prompt);
    options.worker_launcher = &launcher;
    MainWindow window(options);
    window.worker_spin->setValue(2);
    window.headless_check->setChecked(true);
    window.dry_run_check->setChecked(false);
    window.switch_page(2);
    TasksPage* page = window.tasks_page;
    ASSERT_EQ(page->task_table->rowCount(), 2);
    const QString turns = QStringLiteral("轮换"), plain = QStringLiteral("顺序");
    EXPECT_EQ(cell_text(page, turns, TASK_COL_PROGRESS), QStringLiteral("已发 0 / 未发 0"));

    // The order of starting matters for the checks on the posts: 轮换 goes first, so acctA takes its
    // first turn; acctB can't join that sheet meanwhile, and the second slot goes to its 顺序 pair.
    for (const QString& sheet : {turns, plain}) {
        prompt.questions.push_back(true);
        // Both boxes carry the same title, so a wait for the title would be satisfied by the first
        // sheet's box; the count of boxes shows that a new one came up.
        const size_t before = prompt.shown.size();
        QTest::mouseClick(page->row_button(sheet_row(page, sheet), TASK_BTN_START), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.shown.size() > before; }));
        EXPECT_EQ(prompt.last().title, "确认真实执行");
    }

    // The window's own timer drives the queue; the rules are checked against
    // what runs after every turn of the event loop, and the page is read.
    std::map<QString, std::set<QString>> states;
    std::map<QString, std::vector<QString>> progress;
    // rules_held alone would also stay true for a queue that runs one worker at a time; the
    // highest count proves that two ran together.
    size_t most_running = 0;
    bool rules_held = true;
    // Turns the event loop until no pair is active or the time is up, and doesn't say which: the
    // caller asserts has_active_account_tasks() afterwards.
    auto follow = [&](int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (window.has_active_account_tasks() && Clock::now() < deadline) {
            QTest::qWait(50);
            std::set<std::string> accounts_running, tasks_running;
            // Every worker process counts, ending ones included, until reaped.
            const std::vector<std::string> workers = window.run_queue->worker_keys();
            // A key stands for a sheet and account pair. insert().second is false for a value
            // already in the set, so two workers on one account, or on one logical task, turn
            // rules_held false; &= keeps it false for good.
            for (const std::string& key : workers) {
                rules_held &= accounts_running.insert(account_task_parts(key).second).second;
                rules_held &= tasks_running.insert(window.run_queue->context_of(key)->logical_task_id).second;
            }
            rules_held &= workers.size() <= 2;
            most_running = std::max(most_running, workers.size());
            for (const QString& sheet : {turns, plain}) {
                states[sheet].insert(cell_text(page, sheet, TASK_COL_STATE));
                const QString shown = cell_text(page, sheet, TASK_COL_PROGRESS);
                // A text is added only when it differs from the last one, so five readings of 0 /
                // 0 leave one entry and the list shows the steps in order.
                if (progress[sheet].empty() || progress[sheet].back() != shown) progress[sheet].push_back(shown);
            }
        }
    };
    follow(240);
    ASSERT_FALSE(window.has_active_account_tasks()) << page->task_log->toPlainText().toStdString();
    QTest::qWait(50);
    EXPECT_TRUE(rules_held);
    EXPECT_EQ(most_running, 2u);
    EXPECT_TRUE(states[turns].count(QStringLiteral("执行中")));
    EXPECT_TRUE(states[plain].count(QStringLiteral("执行中")));
    // The interval sheet's count went up one turn at a time.
    for (const char* seen : {"已发 1 / 未发 3", "已发 2 / 未发 2", "已发 3 / 未发 1"})
        EXPECT_NE(std::find(progress[turns].begin(), progress[turns].end(), QString::fromUtf8(seen)),
                  progress[turns].end())
            << seen;
    // The failed row counts as unpublished: four rows, three posted, one left.
    EXPECT_EQ(cell_text(page, turns, TASK_COL_PROGRESS), QStringLiteral("已发 3 / 未发 1"));
    EXPECT_EQ(cell_text(page, plain, TASK_COL_PROGRESS), QStringLiteral("已发 2 / 未发 0"));
    EXPECT_EQ(window.run_queue->run_state(account_task_key(queue_sheet_path(path_text(task_sheets_dir(dir.path()) / "轮换.xlsx")), "acctB")),
              RUN_STATE_FAILED);
    // acctA has rows 0 and 2 in this sheet; with turns of one video its first turn leaves one,
    // hence the 1 in the text.
    EXPECT_TRUE(page->task_log->toPlainText().contains(
        QStringLiteral("间隔发布切换账号：acctA 本轮完成；该账号剩余 1 条，已排到任务队尾")));

    // Five posts, in an order the rules allow: each account's first post is
    // the one its first pair started with (轮换 for acctA; 顺序 for acctB,
    // whose 轮换 turn waited for its sheet), and each account's rows of the
    // interval sheet in row order.
    std::vector<SandboxPost> posts = sandbox.posts();
    ASSERT_EQ(posts.size(), 5u) << page->task_log->toPlainText().toStdString();
    std::map<std::string, std::vector<std::string>> by_account;
    std::set<std::string> shas;
    for (const SandboxPost& post : posts) {
        // A repeated sha256 means that a video went out twice. The caption ends with its account's
        // name, so the second check shows that no video was posted through the other account.
        EXPECT_TRUE(shas.insert(post.sha256).second) << post.caption;
        EXPECT_NE(post.caption.find(post.account), std::string::npos) << post.caption;
        by_account[post.account].push_back(post.caption);
    }
    // acctA has rows 0 and 2 of 轮换 and row 0 of 顺序; acctB has row 1 of each, its row 3 of 轮换
    // having failed.
    ASSERT_EQ(by_account["acctA"].size(), 3u);
    ASSERT_EQ(by_account["acctB"].size(), 2u);
    EXPECT_EQ(by_account["acctA"][0], "轮换 第0条 acctA");
    EXPECT_EQ(by_account["acctB"][0], "顺序 第1条 acctB");
    EXPECT_EQ(by_account["acctB"][1], "轮换 第1条 acctB");
    // Gives the index of a caption, or the size of the list when it is missing.
    auto at = [](const std::vector<std::string>& v, const std::string& c) {
        return std::find(v.begin(), v.end(), c) - v.begin();
    };
    EXPECT_LT(at(by_account["acctA"], "轮换 第0条 acctA"), at(by_account["acctA"], "轮换 第2条 acctA"));
    // An index below 3, the list's size, says that the post is there; where it falls among acctA's
    // posts is left open.
    EXPECT_LT(at(by_account["acctA"], "顺序 第0条 acctA"), 3);

    // The records page: five successes and the failure, which alone offers
    // "重发".
    window.switch_page(3);
    RecordsPage* records = window.records_page;
    records->refresh_publish_records();
    ASSERT_EQ(records->publish_record_table->rowCount(), 6);
    int failed_row = -1;
    int successes = 0;
    for (int r = 0; r < 6; ++r) {
        const QString status = records->publish_record_table->item(r, RECORD_STATUS_COLUMN)->text();
        if (status == QStringLiteral("成功")) {
            ++successes;
            EXPECT_EQ(records->row_action_text(r), QStringLiteral("—"));
        } else {
            EXPECT_EQ(status, QStringLiteral("失败"));
            failed_row = r;
        }
    }
    EXPECT_EQ(successes, 5);
    ASSERT_GE(failed_row, 0);
    EXPECT_EQ(records->publish_record_table->item(failed_row, RECORD_ACCOUNT_COLUMN)->text(), QStringLiteral("acctB"));
    EXPECT_EQ(records->row_action_text(failed_row), QString::fromUtf8(RECORD_RETRY_TEXT));

    // Published again from its row once the sandbox offers the location.
    sandbox.set_switch("no_location_candidate", false);
    QPushButton* retry = records->row_retry_button(failed_row);
    ASSERT_NE(retry, nullptr);
    ASSERT_TRUE(retry->isEnabled());
    prompt.questions.push_back(true);
    QTest::mouseClick(retry, Qt::LeftButton);
    // Checked without waiting: this box opens within the click, unlike the start's, which follows
    // the reading of the sheet.
    EXPECT_EQ(prompt.last().title, RETRY_CONFIRM_TITLE);
    // follow() returns at once when nothing is active, so the queued retry has to be seen first;
    // otherwise the checks would run before it starts.
    const auto queued_by = Clock::now() + std::chrono::seconds(10);
    while (!window.has_active_account_tasks() && Clock::now() < queued_by) QTest::qWait(20);
    ASSERT_TRUE(window.has_active_account_tasks());
    follow(120);
    ASSERT_FALSE(window.has_active_account_tasks()) << page->task_log->toPlainText().toStdString();
    QTest::qWait(50);

    posts = sandbox.posts();
    ASSERT_EQ(posts.size(), 6u);
    // Only the failed row goes out again: one post more, not the sheet's four.
    EXPECT_EQ(posts.back().caption, failing);
    EXPECT_EQ(posts.back().account, "acctB");
    window.switch_page(3);
    records->refresh_publish_records();
    // The retry adds a record and leaves the old failure in the table, where "已处理" replaces the
    // retry offer; handled makes sure that the failure row was met.
    ASSERT_EQ(records->publish_record_table->rowCount(), 7);
    bool handled = false;
    for (int r = 0; r < 7; ++r) {
        const QString status = records->publish_record_table->item(r, RECORD_STATUS_COLUMN)->text();
        if (status == QStringLiteral("失败")) {
            handled = true;
            EXPECT_EQ(records->row_action_text(r), QStringLiteral("已处理"));
        }
    }
    EXPECT_TRUE(handled);
    window.switch_page(2);
    // The retry counts for the sheet it came from: 3 / 1 becomes 4 / 0.
    EXPECT_EQ(cell_text(page, turns, TASK_COL_PROGRESS), QStringLiteral("已发 4 / 未发 0"));
    window.close();
    for (const std::string& name : names)
        BrowserLauncher::_close_profile_chrome(path_text(profiles_root(dir.path()) / name));
}

}  // namespace
}  // namespace orvane
