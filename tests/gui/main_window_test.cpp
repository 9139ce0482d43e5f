#include "gui/accounts/accounts_page.h"
#include "gui/main_window.h"
#include "gui/widgets/pagination_bar.h"
#include "gui/widgets/widgets.h"
#include "common/app_info.h"
#include "scripted_prompt.h"
#include "store/json_store.h"
#include "store/run_log.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QVBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::ScriptedPrompt;
using orvane::testing::TempDir;

// Builds an account in memory only; the caller decides whether to store it. The profile folder is
// derived from the name, so the same root and name give the same folder again.
Account stored_account(const fs::path& root, const std::string& name, const std::string& status,
                       const std::string& group = "") {
    Account a;
    a.name = name;
    a.group = group;
    a.profile_dir = path_text(root / path_from_text(name));
    a.status = status;
    a.port = 11555;
    return a;
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<JsonStore>(config_file(dir.path()));
    }
    // The offscreen screen is 800 x 600; the window is laid out for a
    // 1920 x 1080 one unless a test says otherwise.
    std::unique_ptr<MainWindow> make_window(QRect area = QRect(0, 0, 1920, 1040)) {
        MainWindowOptions options;
        options.available_area = area;
        options.app_dir = dir.path();
        // The window gets plain pointers to the store and the prompt. Both are fixture members and
        // outlive the window, which is local to each test.
        options.store = store.get();
        options.prompt = &prompt;
        // Closing a window must not end the QApplication, which the remaining tests still need.
        options.quit_on_close = false;
        return std::make_unique<MainWindow>(options);
    }
    void touch_sheet(const std::string& name) {
        fs::create_directories(task_sheets_dir(dir.path()));
        // The content is no real workbook. The dashboard tests depend on the file's name and
        // presence alone.
        std::ofstream(task_sheets_dir(dir.path()) / path_from_text(name)) << "x";
    }
    // A cell without an item reads as an empty string, so a comparison fails instead of
    // dereferencing null.
    QString cell(QTableWidget* table, int r, int c) {
        auto* item = table->item(r, c);
        return item ? item->text() : QString();
    }

    TempDir dir;
    std::unique_ptr<JsonStore> store;
    ScriptedPrompt prompt;
};

TEST_F(MainWindowTest, FrameAsLaidOut) {
    auto window = make_window();
    EXPECT_EQ(window->windowTitle().toStdString(), app_window_title());
    EXPECT_EQ(window->size(), QSize(1740, 980));
    EXPECT_EQ(window->minimumSize(), QSize(1280, 760));
    EXPECT_EQ(window->sidebar->width(), 290);
    ASSERT_EQ(window->nav_buttons.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(window->nav_buttons[i]->text(), QString::fromUtf8(PAGE_NAMES[i]));
        EXPECT_EQ(window->nav_buttons[i]->objectName(), "nav");
        EXPECT_EQ(window->nav_buttons[i]->isChecked(), i == 0);
    }
    EXPECT_EQ(window->page_stack->count(), 5);
    EXPECT_EQ(window->page_stack->sizePolicy().verticalPolicy(), QSizePolicy::Ignored);
    auto [page, layout] = window->page_container();
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 14, 0, 0));
    delete page;
    EXPECT_EQ(window->current_page(), 0);
    EXPECT_EQ(window->page_title->text(), QStringLiteral("运行总览"));
    // Without assets/brand.png the sidebar shows the product's name, never
    // a note about the missing file.
    auto* brand = window->sidebar->findChild<BrandImageLabel*>();
    ASSERT_NE(brand, nullptr);
    EXPECT_FALSE(brand->has_image());
    EXPECT_EQ(brand->text(), QString::fromUtf8(APP_NAME));
    EXPECT_FALSE(brand->text().contains(QStringLiteral("brand.png")));
    // The pre-run check works; the task wizard exists and the top bar opens it.
    EXPECT_TRUE(window->preflight_button->isEnabled());
    EXPECT_TRUE(window->new_task_button->isEnabled());
}

TEST_F(MainWindowTest, BrandImageIsShownWhenPresent) {
    fs::create_directories(assets_dir(dir.path()));
    // Twice the display size in both directions: 520 x 168 is shown as 260 x 84. The fill is
    // needed because a new QPixmap has undefined content.
    QPixmap image(520, 168);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(path_text(brand_image(dir.path())))));
    auto window = make_window();
    auto* brand = window->sidebar->findChild<BrandImageLabel*>();
    ASSERT_NE(brand, nullptr);
    EXPECT_TRUE(brand->has_image());
    EXPECT_EQ(brand->size(), QSize(260, 84));
}

TEST_F(MainWindowTest, SwitchingPagesRefreshesInOrder) {
    auto window = make_window();
    std::vector<std::string> seen;
    // Connected after construction, so the refreshes made while the window was being built are not
    // in the list.
    QObject::connect(window.get(), &MainWindow::refreshed,
                     [&](const QString& what) { seen.push_back(what.toStdString()); });
    QTest::mouseClick(window->nav_buttons[2], Qt::LeftButton);
    // The order is part of the check: accounts and dashboard are refreshed before the tasks page.
    EXPECT_EQ(seen, (std::vector<std::string>{"accounts", "dashboard", "tasks"}));
    EXPECT_EQ(window->page_title->text(), QStringLiteral("发布任务"));
    EXPECT_EQ(window->current_page(), 2);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(window->nav_buttons[i]->isChecked(), i == 2);

    // Expected refreshes for the remaining pages. The last one refreshes nothing, so its list
    // stays empty after the clear.
    const std::pair<int, std::vector<std::string>> cases[] = {
        {0, {"dashboard"}}, {1, {"accounts", "dashboard"}}, {3, {"records"}}, {4, {}}};
    for (const auto& [index, expected] : cases) {
        seen.clear();
        QTest::mouseClick(window->nav_buttons[index], Qt::LeftButton);
        EXPECT_EQ(seen, expected) << index;
        EXPECT_EQ(window->page_title->text(), QString::fromUtf8(PAGE_NAMES[index]));
    }
}

TEST_F(MainWindowTest, EmptyDashboard) {
    auto window = make_window();
    EXPECT_EQ(window->published_today_value->text(), "0");
    EXPECT_EQ(window->running_accounts_value->text(), "0");
    EXPECT_EQ(window->queued_value->text(), "0");
    // With nothing published there is no rate to compute, and a dash is shown instead of a
    // misleading 0%.
    EXPECT_EQ(window->success_rate_value->text(), QStringLiteral("—"));
    EXPECT_EQ(window->dashboard_table->rowCount(), 0);
    EXPECT_EQ(window->dashboard_table->columnCount(), 5);
}

TEST_F(MainWindowTest, DashboardFiguresAndRows) {
    const fs::path root = profiles_root(dir.path());
    store->upsert_account(stored_account(root, "甲", ACCOUNT_STATUS_OK));
    store->upsert_account(stored_account(root, "乙", ACCOUNT_STATUS_WAITING));
    store->upsert_account(stored_account(root, "丙", ACCOUNT_STATUS_OK));
    touch_sheet("夏季推广.xlsx");
    touch_sheet("秋季.xlsx");
    touch_sheet("~$夏季推广.xlsx");  // the spreadsheet program's lock file
    auto window = make_window();
    // Logged in is not running: no worker runs for any of them.
    EXPECT_EQ(window->running_accounts_value->text(), "0");
    EXPECT_EQ(window->queued_value->text(), "2");
    ASSERT_EQ(window->dashboard_table->rowCount(), 3);
    EXPECT_EQ(cell(window->dashboard_table, 0, 0), QStringLiteral("甲"));
    EXPECT_EQ(cell(window->dashboard_table, 0, 1), QStringLiteral("暂无任务"));  // sheets without batch records
    EXPECT_EQ(cell(window->dashboard_table, 0, 2), QStringLiteral("0 / 0"));
    EXPECT_EQ(cell(window->dashboard_table, 1, 3), QStringLiteral("等待登录"));
    EXPECT_EQ(cell(window->dashboard_table, 2, 4), QStringLiteral("无窗口"));  // no settings page yet

    // A later refresh sees the store's changes.
    store->delete_account(stored_account(root, "丙", ACCOUNT_STATUS_OK).profile_dir);
    QTest::mouseClick(window->nav_buttons[0], Qt::LeftButton);
    EXPECT_EQ(window->dashboard_table->rowCount(), 2);
    EXPECT_EQ(cell(window->dashboard_table, 1, 0), QStringLiteral("乙"));
}

TEST_F(MainWindowTest, DashboardReadsBatchRecordsAndTodaysCounters) {
    const fs::path root = profiles_root(dir.path());
    store->upsert_account(stored_account(root, "甲", ACCOUNT_STATUS_OK));
    store->upsert_account(stored_account(root, "乙", ACCOUNT_STATUS_OK));
    store->upsert_account(stored_account(root, "丙", ACCOUNT_STATUS_WAITING));
    for (const char* name : {"a夏季.xlsx", "b秋季.xlsx", "c冬季.xlsx", "d无记录.xlsx"}) touch_sheet(name);
    // The batches cover three forms of daily_count: 7, 0 and absent. The last two behave
    // differently in the total: 0 counts as 1 and absent as 5.
    Json zero = Json::object();
    zero["daily_count"] = 0;
    Json seven = Json::object();
    seven["daily_count"] = 7;
    store->register_task_batch("夏季", {"a夏季.xlsx"}, "顺序发布", 1, seven, {"甲", "乙"});
    store->register_task_batch("秋季", {"b秋季.xlsx"}, "顺序发布", 1, zero, {"甲", "乙", "外部账号"});
    store->register_task_batch("冬季", {"c冬季.xlsx"}, "顺序发布", 1, Json::object(), {"甲"});
    // One instant is taken and both clocks below derive from it, so "yesterday" and "today" stay a
    // day apart however long the test runs.
    const auto now = std::chrono::system_clock::now();
    store->set_clock([now] { return now - std::chrono::hours(24); });
    store->add_task_daily_published("a夏季.xlsx", 9, "甲");  // yesterday's: reads as 0 today
    // The clock is put back before the remaining counters are added and before the window reads
    // them, so these carry today's date.
    store->set_clock([now] { return now; });
    store->add_task_daily_published("b秋季.xlsx", 2, "甲");
    store->add_task_daily_published("a夏季.xlsx", 1, "乙");
    store->add_task_daily_published("b秋季.xlsx", 4, "外部账号");  // not a stored account: still counted

    auto window = make_window();
    // 2 + 1 + 4 from today's three entries; the 9 from yesterday is not included.
    EXPECT_EQ(window->published_today_value->text(), "7");
    // The four sheet files, including the one that belongs to no batch.
    EXPECT_EQ(window->queued_value->text(), "4");
    // 甲 is in three batches, but only two sheets are named, without extension, and an ellipsis
    // stands for the third. 乙 has exactly two and gets no ellipsis.
    EXPECT_EQ(cell(window->dashboard_table, 0, 1), QStringLiteral("a夏季、b秋季…"));
    EXPECT_EQ(cell(window->dashboard_table, 0, 2), QStringLiteral("2 / 13"));  // 7 + 1 (for 0) + 5 (none)
    EXPECT_EQ(cell(window->dashboard_table, 1, 1), QStringLiteral("a夏季、b秋季"));
    // Published 1 + 0 against 7 + 1, the second sheet's 0 again counting as 1.
    EXPECT_EQ(cell(window->dashboard_table, 1, 2), QStringLiteral("1 / 8"));
    EXPECT_EQ(cell(window->dashboard_table, 2, 1), QStringLiteral("暂无任务"));

    // The refresh read each counter the way the store does: a missing one is
    // created at 0 and yesterday's starts again at 0, dated today.
    const std::string today = store->_today_key();
    // data_copy() returns a temporary, so the section is copied into its own value instead of
    // being held by reference.
    Json daily = store->data_copy()["task_daily_counts"];
    // Counters are keyed by sheet and account joined with "::". Yesterday's 9 has been replaced,
    // not added to.
    EXPECT_EQ(daily["a夏季.xlsx::甲"], (Json{{"date", today}, {"published", 0}}));
    EXPECT_EQ(daily["c冬季.xlsx::甲"], (Json{{"date", today}, {"published", 0}}));
    EXPECT_EQ(daily["b秋季.xlsx::乙"], (Json{{"date", today}, {"published", 0}}));
    EXPECT_EQ(store->task_daily_published("b秋季.xlsx", 5, "甲"), 2);
    // ... and saved them: a fresh store on the same file sees them.
    JsonStore reopened(config_file(dir.path()));
    // The second store shares nothing with the first but the file, so finding the counter proves
    // that the refresh wrote to disk.
    EXPECT_TRUE(reopened.data_copy()["task_daily_counts"].contains("c冬季.xlsx::甲"));
}

TEST_F(MainWindowTest, AppendLogWritesViewsAndFile) {
    auto window = make_window();
    window->append_log(QStringLiteral("【甲】开始发布"));  // no views yet: only the file
    QPlainTextEdit settings_view, task_view;
    // The window writes through these pointers when they are set. Before this line both are unset
    // and append_log() must cope with that.
    window->settings_log_view = &settings_view;
    window->task_log_view = &task_view;
    window->append_log(QStringLiteral("第二行"));
    const std::string text = orvane::testing::read_text(runtime_log_file(dir.path()));
    // regex_match has to cover the whole text, so the file must hold exactly these two lines, each
    // with its own time stamp and newline.
    const std::regex line(R"(\[\d{2}:\d{2}:\d{2}\] 【甲】开始发布\n\[\d{2}:\d{2}:\d{2}\] 第二行\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_TRUE(settings_view.toPlainText().endsWith(QStringLiteral("] 第二行")));
    EXPECT_EQ(task_view.toPlainText(), settings_view.toPlainText());
}

TEST_F(MainWindowTest, TheLogViewsKeepTheNewestLinesAndAFileFailureIsShownOnce) {
    auto window = make_window();
    ASSERT_NE(window->settings_log_view, nullptr);
    ASSERT_NE(window->task_log_view, nullptr);
    for (int i = 0; i < RUN_LOG_VIEW_MAX_LINES + 25; ++i) window->append_log(QStringLiteral("第%1行").arg(i));
    for (QPlainTextEdit* view : {window->settings_log_view, window->task_log_view}) {
        EXPECT_EQ(view->blockCount(), RUN_LOG_VIEW_MAX_LINES);
        EXPECT_TRUE(view->document()->firstBlock().text().endsWith(QStringLiteral("] 第25行")));
        EXPECT_TRUE(view->document()->lastBlock().text().endsWith(
            QStringLiteral("] 第%1行").arg(RUN_LOG_VIEW_MAX_LINES + 24)));
    }
    // The file keeps every line.
    const std::string text = orvane::testing::read_text(runtime_log_file(dir.path()));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), RUN_LOG_VIEW_MAX_LINES + 25);

    // The file becomes a folder: the next line brings one notice with it,
    // the ones after it none.
    fs::remove(runtime_log_file(dir.path()));
    fs::create_directories(runtime_log_file(dir.path()));
    window->task_log_view->clear();
    window->append_log(QStringLiteral("甲"));
    window->append_log(QStringLiteral("乙"));
    const QStringList lines = window->task_log_view->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 3) << window->task_log_view->toPlainText().toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("] 甲")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("运行日志无法写入文件"))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("] 乙")));
}

TEST_F(MainWindowTest, CloseStopsThePollTimer) {
    auto window = make_window();
    // Polling starts with construction, before the window is shown.
    EXPECT_TRUE(window->worker_poll_timer->isActive());
    EXPECT_EQ(window->worker_poll_timer->interval(), 250);
    window->show();
    // close() returns true only when the close event is accepted, so this also shows that nothing
    // held the window open.
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->worker_poll_timer->isActive());
}

TEST_F(MainWindowTest, AnEmptyInstallationGuidesTheFirstStepsAndOpensNoWizard) {
    auto window = make_window();
    window->show();
    EXPECT_TRUE(window->first_start_card->isVisible());
    EXPECT_EQ(window->first_start_buttons[0]->objectName(), "primary");  // add an account first
    EXPECT_FALSE(window->dashboard_banner_label->text().contains(QStringLiteral("运行中")));

    // Without accounts the wizard does not open; the operator is told why.
    QTest::mouseClick(window->first_start_buttons[2], Qt::LeftButton);
    ASSERT_EQ(prompt.of_kind("warning").size(), 1u);
    EXPECT_EQ(prompt.of_kind("warning")[0].title, "尚无账号");
    EXPECT_EQ(prompt.of_kind("warning")[0].text, "请先在账号中心添加并登录账号。");
    EXPECT_TRUE(prompt.of_kind("dialog").empty());

    // "添加账号" goes to the accounts page and opens its dialog.
    QTest::mouseClick(window->first_start_buttons[0], Qt::LeftButton);
    EXPECT_EQ(window->current_page(), 1);
    ASSERT_EQ(prompt.of_kind("dialog").size(), 1u);

    // Signed in and with a task, the guide is gone.
    store->upsert_account(stored_account(profiles_root(dir.path()), "甲", ACCOUNT_STATUS_OK));
    touch_sheet("任务.xlsx");
    window->switch_page(0);
    EXPECT_FALSE(window->first_start_card->isVisible());
}

TEST_F(MainWindowTest, ThePreRunCheckWithoutAccountsLeadsToTheAccountsPage) {
    store->set_setting("chrome_path", path_text(dir / "no-chrome"));
    auto window = make_window();
    prompt.questions.push_back(true);
    window->preflight();
    ASSERT_FALSE(prompt.of_kind("information").empty());
    EXPECT_NE(prompt.of_kind("information")[0].text.find("尚未添加账号。"), std::string::npos);
    ASSERT_EQ(prompt.of_kind("question").size(), 1u);
    EXPECT_EQ(prompt.of_kind("question")[0].title, "尚未添加账号");
    EXPECT_EQ(window->current_page(), 1);
}

TEST_F(MainWindowTest, EditingAMissingSheetIsRefusedWithItsName) {
    store->upsert_account(stored_account(profiles_root(dir.path()), "甲", ACCOUNT_STATUS_OK));
    auto window = make_window();
    const std::string path = path_text(task_sheets_dir(dir.path()) / path_from_text("不见了.xlsx"));
    EXPECT_FALSE(window->open_task_wizard_for(path));
    ASSERT_EQ(prompt.of_kind("warning").size(), 1u);
    EXPECT_EQ(prompt.of_kind("warning")[0].title, "任务不存在");
    EXPECT_EQ(prompt.of_kind("warning")[0].text, "找不到任务表格：不见了.xlsx");
    EXPECT_TRUE(prompt.of_kind("dialog").empty());
}

TEST(SharedWidgets, ReadableTable) {
    QTableWidget table(3, 2);
    // The same pointer comes back, which lets a caller wrap the creation of a table in the call.
    EXPECT_EQ(readable_table(&table), &table);
    EXPECT_EQ(table.verticalHeader()->defaultSectionSize(), 60);
    EXPECT_EQ(table.verticalHeader()->minimumSectionSize(), 60);
    EXPECT_EQ(table.horizontalHeader()->minimumHeight(), 54);
    EXPECT_FALSE(table.wordWrap());
}

TEST(SharedWidgets, PaginationBarButtonsLabelsAndSignal) {
    // Starts at 15 rows a page. The 0 among the sizes is the entry for everything on one page,
    // labelled 全部.
    PaginationBar bar(15, {15, 30, 50, 100, 0});
    QSignalSpy changed(&bar, &PaginationBar::changed);
    EXPECT_EQ(bar.total_label()->text(), QStringLiteral("共 0 条"));
    EXPECT_EQ(bar.page_label()->text(), QStringLiteral("第 1 / 1 页"));
    EXPECT_FALSE(bar.previous_button()->isEnabled());
    EXPECT_FALSE(bar.next_button()->isEnabled());
    ASSERT_EQ(bar.size_combo()->count(), 5);
    EXPECT_EQ(bar.size_combo()->currentText(), QStringLiteral("15 条/页"));
    EXPECT_EQ(bar.size_combo()->itemText(4), QStringLiteral("全部"));

    std::vector<int> rows(31);
    // page_slice() also takes the total from the list it is given, which is why the labels read
    // afterwards have changed: 31 rows at 15 make 3 pages.
    EXPECT_EQ(bar.page_slice(rows).size(), 15u);
    EXPECT_EQ(bar.page_label()->text(), QStringLiteral("第 1 / 3 页"));
    EXPECT_EQ(changed.count(), 0);  // only the operator's actions signal
    QTest::mouseClick(bar.next_button(), Qt::LeftButton);
    QTest::mouseClick(bar.next_button(), Qt::LeftButton);
    EXPECT_EQ(changed.count(), 2);
    // The two clicks lead to page 3, which holds what is left after 15 + 15 of the 31 rows.
    EXPECT_EQ(bar.page_slice(rows).size(), 1u);
    EXPECT_FALSE(bar.next_button()->isEnabled());
    EXPECT_TRUE(bar.previous_button()->isEnabled());

    bar.size_combo()->setCurrentIndex(4);
    // Changing the index in code does not emit activated(), which Qt reserves for a choice by the
    // user, so the signal is sent by hand.
    emit bar.size_combo()->activated(4);
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(bar.page_slice(rows).size(), 31u);
    // The bar was on page 3 before the size changed; with everything on one page it has to return
    // to the first.
    EXPECT_EQ(bar.page_label()->text(), QStringLiteral("第 1 / 1 页"));
    EXPECT_EQ(bar.total_label()->text(), QStringLiteral("共 31 条"));

    bar.set_total(5);
    bar.reset();
    // Setting the total and resetting from code emit nothing, so a page that does so while
    // refreshing does not trigger another refresh.
    EXPECT_EQ(changed.count(), 3);
}

}  // namespace
}  // namespace orvane
