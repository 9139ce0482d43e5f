// The rehearsal switch of the settings page as the window carries it out:
// the local studio started and stopped, the queue's workers pointed at it,
// the tasks page's banner, the records page's source, and the refusal to
// switch while tasks run.
#include "gui/main_window.h"
#include "gui/records/records_page.h"
#include "gui/settings/settings_page.h"
#include "gui/tasks/tasks_page.h"
#include "common/app_info.h"
#include "publishing/publish_records.h"
#include "sandbox/studio_sandbox.h"
#include "scripted_prompt.h"
#include "window_test_support.h"
#include "store/json_store.h"
#include "store/store_settings.h"
#include "support/test_support.h"
#include "tasks/task_generation.h"
#include "../publishing/queue_fixture.h"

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

// The store is created in SetUp, before any window, so a test can change settings or progress
// first and then see how a new window picks them up.
class RehearsalModeTest : public ::testing::Test {
protected:
    // Prepares one account and one sheet with two rows for it, registered as a batch with a daily
    // count of 1. One published video therefore uses up the day, which the first test relies on.
    void SetUp() override {
        store = std::make_unique<JsonStore>(config_file(dir.path()));
        // Nothing is ever created at this path, so the setting leads to no browser installed on
        // the machine.
        store->set_setting("chrome_path", path_text(dir / "no-chrome"));
        Account a;
        a.name = "acct1";
        a.profile_dir = path_text(profiles_root(dir.path()) / "acct1");
        a.port = 11555;
        a.status = "登录正常";
        store->upsert_account(a);
        sheet = task_sheets_dir(dir.path()) / "演练任务.xlsx";
        std::vector<TaskSheetRow> rows;
        for (int i = 0; i < 2; ++i) {
            // The braces empty all cells; only account and video path are filled in.
            TaskSheetRow row{};
            row[0] = "acct1";
            row[1] = "/videos/v" + std::to_string(i) + ".mp4";
            rows.push_back(row);
        }
        write_task_workbook(sheet, rows);
        store->register_task_batch("演练任务", {"演练任务.xlsx"}, "顺序发布", 1, Json{{"daily_count", 1}}, {"acct1"});
    }
    // The window borrows store, prompt and launcher from the fixture. The tests hold it in a local
    // variable, so it goes first.
    std::unique_ptr<MainWindow> make_window() {
        MainWindowOptions options = orvane::testing::test_window_options(dir.path(), store.get(), &prompt);
        options.worker_launcher = &launcher;
        return std::make_unique<MainWindow>(options);
    }
    // isVisibleTo asks whether the banner would show if the tasks page did. isVisible would be
    // false whenever another page is in front or the window itself isn't shown.
    bool banner_shown(MainWindow& w) {
        return w.tasks_page->rehearsal_banner && w.tasks_page->rehearsal_banner->isVisibleTo(w.tasks_page);
    }

    TempDir dir;
    std::unique_ptr<JsonStore> store;
    ScriptedPrompt prompt;
    ScriptedLauncher launcher;
    fs::path sheet;
};

TEST_F(RehearsalModeTest, SwitchStartsTheStudioAndPointsWorkersAtIt) {
    auto window = make_window();
    window->switch_page(2);
    QCheckBox* box = window->settings_page->rehearsal_check;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "演练模式：在本地模拟的创作者中心完整执行任务，不访问真实平台");
    EXPECT_FALSE(box->accessibleName().isEmpty());
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(banner_shown(*window));
    EXPECT_FALSE(window->rehearsal_mode());
    EXPECT_EQ(window->records_page->record_source_label->text().toStdString(), "当前显示：真实发布记录");

    box->click();
    ASSERT_TRUE(window->rehearsal_mode());
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(banner_shown(*window));
    EXPECT_TRUE(window->run_queue->rehearsal());
    EXPECT_TRUE(store_setting_value(store->settings(), SETTING_REHEARSAL_MODE).get<bool>());
    EXPECT_TRUE(window->records_page->showing_rehearsal_records());
    EXPECT_NE(window->records_page->record_source_label->text().toStdString().find("演练记录"), std::string::npos);
    const std::string studio = window->rehearsal_sandbox->base_url();
    EXPECT_EQ(studio.rfind("http://127.0.0.1:", 0), 0u);

    // No "确认真实执行" box; the worker is pointed at the studio with a
    // profile and port of its own and no proxy.
    window->execute_task_file(path_text(sheet));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.started.empty(); }));
    EXPECT_TRUE(prompt.of_kind("question").empty());
    ASSERT_EQ(launcher.started.size(), 1u);
    const WorkerParameters& p = launcher.started[0]->parameters;
    EXPECT_TRUE(p.rehearsal);
    EXPECT_EQ(p.browser.platform_web_url, studio);
    EXPECT_EQ(p.browser.creator_center_host, "127.0.0.1");
    EXPECT_EQ(p.signin_url, studio + "/login/signin?account=acct1");
    EXPECT_FALSE(p.proxy.has_value());
    EXPECT_EQ(p.app_dir, rehearsal_app_dir(dir.path()));
    EXPECT_EQ(p.account.profile_dir, path_text(rehearsal_profile_dir(dir.path(), store->accounts()[0])));
    EXPECT_NE(p.account.port, 11555);
    // The dashboard tells the rehearsal's story as well, and says so.
    window->refresh_dashboard();
    EXPECT_FALSE(window->dashboard_rehearsal_banner->isHidden());
    EXPECT_EQ(window->running_accounts_value->text(), "1");

    // Switching while the task runs is refused and the box stays as it is.
    box->click();
    EXPECT_TRUE(window->rehearsal_mode());
    EXPECT_TRUE(box->isChecked());
    ASSERT_EQ(prompt.of_kind("warning").size(), 1u);
    EXPECT_EQ(prompt.of_kind("warning")[0].title, "无法切换演练模式");

    // Its progress and daily count are the rehearsal's, and its account
    // update is not applied to the real account.
    Account changed = store->accounts()[0];
    changed.status = "登录失效";
    changed.profile_dir = p.account.profile_dir;
    launcher.started[0]->send(worker_account_update_message(changed, ""));
    launcher.started[0]->send(worker_progress_message("演练任务.xlsx", {0}, 2, 1, "acct1"));
    launcher.started[0]->finish(Json::array({Json{{"account", "acct1"}, {"success", 1}, {"failed", 0},
                                                  {"daily_limit_reached", true}}}));
    // The pair is over once the supervisor has reaped its worker.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        window->poll_account_workers();
        return !window->has_active_account_tasks();
    }));
    EXPECT_TRUE(store->task_progress("演练任务.xlsx", 2).completed.empty());
    EXPECT_EQ(store->task_daily_published("演练任务.xlsx", 0, "acct1"), 0);
    EXPECT_EQ(window->run_queue->rehearsal_store().task_progress("演练任务.xlsx", 2).completed, std::vector<int>{0});
    EXPECT_EQ(window->run_queue->rehearsal_store().task_daily_published("演练任务.xlsx", 0, "acct1"), 1);
    window->refresh_dashboard();
    EXPECT_EQ(window->published_today_value->text(), "1");
    EXPECT_EQ(window->running_accounts_value->text(), "0");
    EXPECT_EQ(window->run_queue->shown_task_state(path_text(sheet)), "今日已达上限");
    ASSERT_EQ(store->accounts().size(), 1u);
    EXPECT_EQ(store->accounts()[0].status, "登录正常");
    EXPECT_EQ(store->accounts()[0].profile_dir, path_text(profiles_root(dir.path()) / "acct1"));

    // The rehearsal's daily limit is its own: the real task may still run today.
    window->execute_task_file(path_text(sheet));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->sheet_reads_active() == 0; }));
    EXPECT_EQ(launcher.started.size(), 1u);

    box->click();
    EXPECT_FALSE(window->rehearsal_mode());
    EXPECT_FALSE(banner_shown(*window));
    EXPECT_FALSE(window->run_queue->rehearsal());
    EXPECT_FALSE(store_setting_value(store->settings(), SETTING_REHEARSAL_MODE).get<bool>());
    EXPECT_FALSE(window->records_page->showing_rehearsal_records());
    // The real world has not run the sheet: nothing of the rehearsal shows.
    EXPECT_TRUE(window->dashboard_rehearsal_banner->isHidden());
    EXPECT_EQ(window->published_today_value->text(), "0");
    EXPECT_EQ(window->run_queue->shown_task_state(path_text(sheet)), "未开始");
    prompt.questions = {true};
    window->execute_task_file(path_text(sheet));
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.started.size() == 2; }));
    EXPECT_FALSE(launcher.started[1]->parameters.rehearsal);
    EXPECT_EQ(launcher.started[1]->parameters.account.profile_dir, path_text(profiles_root(dir.path()) / "acct1"));
    window->close();
}

TEST_F(RehearsalModeTest, StoredModeIsOnAtStart) {
    // Has to be stored before the window is built, since the window takes up the mode while it
    // starts.
    store->set_setting(SETTING_REHEARSAL_MODE, true);
    auto window = make_window();
    EXPECT_TRUE(window->rehearsal_mode());
    EXPECT_TRUE(window->settings_page->rehearsal_check->isChecked());
    EXPECT_TRUE(banner_shown(*window));
    EXPECT_TRUE(window->records_page->showing_rehearsal_records());
    window->close();
}

// Gives the two stores different figures for the same sheet, 1 of 2 rows done for real and 2 of 2
// in rehearsal, so the table shows which store it reads.
TEST_F(RehearsalModeTest, TheTasksPageShowsTheBookkeepingOfTheMode) {
    store->set_task_progress("演练任务.xlsx", {0}, 2);
    store->set_task_error("演练任务.xlsx", Json{{"reason", "真实错误"}});
    auto window = make_window();
    JsonStore& rehearsal = window->run_queue->rehearsal_store();
    rehearsal.set_task_progress("演练任务.xlsx", {0, 1}, 2);
    rehearsal.set_task_error("演练任务.xlsx", Json{{"reason", "演练错误"}});
    window->switch_page(2);
    TasksPage& page = *window->tasks_page;
    // Refreshes before it reads, as the test changes the stores behind the page's back. With no
    // row or several it returns a text that matches no expectation, so the check fails instead of
    // reading a missing item.
    auto cell = [&](int column) {
        page.refresh_task_page();
        return page.task_table->rowCount() == 1 ? page.task_table->item(0, column)->text().toStdString()
                                                 : std::string("(no single row)");
    };
    EXPECT_EQ(cell(TASK_COL_PROGRESS), "已发 1 / 未发 1");
    EXPECT_EQ(cell(TASK_COL_ERROR), "任务执行：真实错误");

    // Switching the mode changes neither store, only which one the page reads.
    window->settings_page->rehearsal_check->click();
    ASSERT_TRUE(window->rehearsal_mode());
    EXPECT_EQ(cell(TASK_COL_PROGRESS), "已发 2 / 未发 0");
    EXPECT_EQ(cell(TASK_COL_ERROR), "任务执行：演练错误");

    // Deleting the sheet leaves no rehearsal progress for a later sheet of
    // that name, nor any real one.
    page.task_check_changed(queue_sheet_path(path_text(sheet)), true);
    // Answers the question asked by the deletion below, which runs while rehearsal mode is on.
    prompt.questions.push_back(true);
    page.delete_selected_tasks();
    EXPECT_FALSE(fs::exists(sheet));
    EXPECT_EQ(rehearsal.task_progress_snapshot("演练任务.xlsx").published, 0);
    EXPECT_TRUE(rehearsal.task_error("演练任务.xlsx").empty());
    // Rehearsal mode doesn't shield the real figures here: the sheet file itself is gone, so its
    // progress goes from both stores.
    EXPECT_EQ(store->task_progress_snapshot("演练任务.xlsx").published, 0);
    window->close();
}

// The counterpart of the deletion above, with a window that was never switched to rehearsal.
TEST_F(RehearsalModeTest, DeletingASheetCreatesNoRehearsalBookkeeping) {
    auto window = make_window();
    window->switch_page(2);
    window->tasks_page->task_check_changed(queue_sheet_path(path_text(sheet)), true);
    prompt.questions.push_back(true);
    window->tasks_page->delete_selected_tasks();
    EXPECT_FALSE(fs::exists(sheet));
    // Clearing rehearsal progress must not create the rehearsal folder merely to find nothing in
    // it.
    EXPECT_FALSE(fs::exists(rehearsal_app_dir(dir.path()))) << "no rehearsal ever ran";
    window->close();
}

}  // namespace
}  // namespace orvane
