// The run monitor of the tasks page and of the dashboard, fed through the
// window's own poll by workers the test plays: each stage as the worker
// reports it, the wait's next post, the pair's end, and the notice once
// every queued pair has ended.
#include "gui/main_window.h"
#include "gui/tasks/run_monitor_view.h"
#include "gui/tasks/tasks_page.h"
#include "common/app_info.h"
#include "publishing/queue_fixture.h"
#include "publishing/run_monitor.h"
#include "scripted_prompt.h"
#include "store/json_store.h"
#include "support/test_support.h"
#include "tasks/task_generation.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QTableWidget>
#include <QTest>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::ScriptedLauncher;
using orvane::testing::ScriptedPrompt;
using orvane::testing::TempDir;

class RunMonitorViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<JsonStore>(config_file(dir.path()));
        store->set_setting("chrome_path", path_text(dir / "no-chrome"));
        MainWindowOptions options;
        options.available_area = QRect(0, 0, 1920, 1040);
        options.app_dir = dir.path();
        options.store = store.get();
        options.prompt = &prompt;
        options.quit_on_close = false;
        options.worker_launcher = &launcher;
        window = std::make_unique<MainWindow>(options);
        ASSERT_NE(window->tasks_page, nullptr);
        ASSERT_NE(window->dashboard_monitor, nullptr);
    }
    void TearDown() override {
        if (window) window->close();
    }
    std::string sheet(const std::string& name, const std::string& account) {
        Account a;
        a.name = account;
        a.profile_dir = path_text(profiles_root(dir.path()) / account);
        a.port = 11555 + static_cast<int>(store->accounts().size());
        store->upsert_account(a);
        const fs::path path = task_sheets_dir(dir.path()) / (name + ".xlsx");
        std::vector<TaskSheetRow> rows(2);
        for (int i = 0; i < 2; ++i) {
            rows[i][0] = account;
            rows[i][1] = "/videos/" + account + std::to_string(i) + ".mp4";
        }
        write_task_workbook(path, rows);
        store->register_task_batch(name, {name + ".xlsx"}, "顺序发布", 1, Json{{"interval", "30-60"}}, {account});
        return queue_sheet_path(path_text(path));
    }
    static QString text(const RunMonitorView* view, int row, int column) {
        const QTableWidgetItem* item = view->table->item(row, column);
        return item ? item->text() : QString();
    }
    // The line of an account: running pairs come first, ended ones last.
    static int line_of(const RunMonitorView* view, const QString& account) {
        for (int r = 0; r < view->table->rowCount(); ++r)
            if (text(view, r, MONITOR_COL_ACCOUNT) == account) return r;
        return -1;
    }
    // Waits until the line of `account` shows `stage` in both monitors.
    bool both_show(const QString& account, const QString& stage) {
        return QTest::qWaitFor(
            [&] {
                for (const RunMonitorView* view : {window->tasks_page->run_monitor, window->dashboard_monitor}) {
                    bool found = false;
                    for (int r = 0; r < view->table->rowCount(); ++r)
                        found |= text(view, r, MONITOR_COL_ACCOUNT) == account &&
                                 text(view, r, MONITOR_COL_STAGE) == stage;
                    if (!found) return false;
                }
                return true;
            },
            3000);
    }
    static Json stage(const char* name, long long row, std::optional<double> next = std::nullopt) {
        RunStageReport r;
        r.stage = name;
        r.row = row;
        r.rows = 2;
        r.left = 3 - row;
        r.next_at = next;
        r.interval_lower = 30;
        r.interval_upper = 60;
        return worker_stage_message(r);
    }

    TempDir dir;
    std::unique_ptr<JsonStore> store;
    ScriptedPrompt prompt;
    ScriptedLauncher launcher;
    std::unique_ptr<MainWindow> window;
};

TEST_F(RunMonitorViewTest, FollowsEachPairToItsEndAndTellsWhenAllHaveEnded) {
    RunMonitorView* monitor = window->tasks_page->run_monitor;
    EXPECT_TRUE(monitor->table->isHidden());
    EXPECT_FALSE(monitor->empty_label->isHidden());
    const std::string first = sheet("甲任务", "X");
    const std::string second = sheet("乙任务", "Y");
    window->dry_run_check->setChecked(true);
    window->switch_page(2);
    window->execute_task_file(first);
    window->execute_task_file(second);
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.started.size() == 2; }));
    ASSERT_TRUE(both_show("X", QStringLiteral("启动中")));
    EXPECT_EQ(text(monitor, line_of(monitor, "X"), MONITOR_COL_TASK), QStringLiteral("甲任务"));
    EXPECT_EQ(text(monitor, line_of(monitor, "Y"), MONITOR_COL_TASK), QStringLiteral("乙任务"));
    EXPECT_FALSE(monitor->table->isHidden());
    EXPECT_TRUE(monitor->empty_label->isHidden());

    auto& x = *launcher.worker("X");
    auto& y = *launcher.worker("Y");
    x.send(stage(RUN_STAGE_CONNECTING, 1));
    ASSERT_TRUE(both_show("X", QStringLiteral("连接浏览器")));
    EXPECT_EQ(text(monitor, line_of(monitor, "X"), MONITOR_COL_ROW), QStringLiteral("第 1 / 2 条"));
    EXPECT_EQ(text(monitor, line_of(monitor, "X"), MONITOR_COL_END), QStringLiteral("估算中"));
    x.send(stage(RUN_STAGE_UPLOADING, 1));
    ASSERT_TRUE(both_show("X", QStringLiteral("上传中")));
    x.send(stage(RUN_STAGE_VERIFYING, 1));
    ASSERT_TRUE(both_show("X", QStringLiteral("核验中")));
    const double next = now_epoch_seconds() + 45;
    x.send(stage(RUN_STAGE_WAITING, 2, next));
    ASSERT_TRUE(both_show("X", QStringLiteral("等待下一条")));
    EXPECT_EQ(text(monitor, line_of(monitor, "X"), MONITOR_COL_ROW), QStringLiteral("第 2 / 2 条"));
    const QString next_text = text(monitor, line_of(monitor, "X"), MONITOR_COL_NEXT);
    EXPECT_TRUE(next_text.startsWith(QString::fromStdString(local_clock_text(next)))) << next_text.toStdString();
    EXPECT_TRUE(next_text.contains(QStringLiteral("秒后"))) << next_text.toStdString();
    // A timed row gives an estimate: after the wait, one more row.
    EXPECT_TRUE(text(monitor, line_of(monitor, "X"), MONITOR_COL_END).startsWith(QStringLiteral("约 ")));
    // A badly formed report changes nothing.
    x.send(Json{{"type", "stage"}, {"stage", "rebooting"}, {"row", 1}});
    QTest::qWait(700);
    EXPECT_EQ(text(monitor, line_of(monitor, "X"), MONITOR_COL_STAGE), QStringLiteral("等待下一条"));

    // One pair ends: it says so, while the other still runs.
    x.finish();
    ASSERT_TRUE(both_show("X", QStringLiteral("已结束：已完成")));
    EXPECT_EQ(text(monitor, line_of(monitor, "X"), MONITOR_COL_END), QStringLiteral("已结束"));
    // The pair still running comes first.
    EXPECT_EQ(line_of(monitor, "Y"), 0);
    EXPECT_TRUE(monitor->ended_label->isHidden());
    EXPECT_TRUE(window->notice_label == nullptr || window->notice_label->isHidden());
    y.send(stage(RUN_STAGE_UPLOADING, 1));
    ASSERT_TRUE(both_show("Y", QStringLiteral("上传中")));
    y.finish();
    ASSERT_TRUE(both_show("Y", QStringLiteral("已结束：已完成")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !monitor->ended_label->isHidden(); }, 2000));
    EXPECT_TRUE(monitor->ended_label->text().startsWith(QStringLiteral("全部排队任务已经执行结束（")));
    EXPECT_FALSE(window->dashboard_monitor->ended_label->isHidden());
    ASSERT_NE(window->notice_label, nullptr);
    EXPECT_FALSE(window->notice_label->isHidden());
    EXPECT_EQ(window->notice_label->text(), monitor->ended_label->text());

    // New work after the idle spell starts a fresh monitor.
    window->execute_task_file(second);
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.started.size() == 3; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor->table->rowCount() == 1; }, 2000));
    EXPECT_EQ(text(monitor, 0, MONITOR_COL_ACCOUNT), QStringLiteral("Y"));
    EXPECT_TRUE(monitor->ended_label->isHidden());
    launcher.worker("Y")->finish();
}

}  // namespace
}  // namespace orvane
