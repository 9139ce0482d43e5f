// The publish records page against a real record store and real task
// sheets: search and filter, the cells by state, delete, clear and the
// retry groups it hands to the run queue.
#include <QAccessible>
#include "gui/main_window.h"
#include "gui/records/records_page.h"
#include "publishing/queue_fixture.h"
#include "publishing/task_run_queue.h"
#include "publishing/records_view.h"
#include "records_fixture.h"
#include "scripted_prompt.h"
#include "support/requirements.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <regex>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::RecordsFixture;
using orvane::testing::ScriptedPrompt;

// Keeps one retry group as the page handed it over, with the headless flag passed beside it. The
// tests write records into a store, build a page on it and press its buttons or call its methods.
// What comes out is read from three places: the table's rows, the scripted prompt, and the lists
// that the page's callbacks fill. Answers to questions must be pushed before the click that asks
// them. The later tests put the same page inside a main window, where a scripted launcher takes
// the place of worker processes.
struct Offered {
    PublishRetryGroup group;
    bool headless = false;
};

class RecordsPageTest : public ::testing::Test, public RecordsFixture {
protected:
    // Builds the page, shows it and draws it once, so records added before the call are in the
    // table at once, while later ones need a refresh. Without the queue, enqueue_retry stays
    // empty, which the page takes as retrying being unavailable. The callbacks hold the fixture's
    // address, so the page must not outlive the test.
    std::unique_ptr<RecordsPage> make_page(bool with_queue = true) {
        RecordsPageActions actions;
        if (with_queue) {
            actions.enqueue_retry = [this](const PublishRetryGroup& group, bool headless) {
                // Noted before the answer is given, so a refused group shows up in the list as
                // well.
                offered.push_back({group, headless});
                return accept_groups;
            };
        }
        // Read when the page asks, not when it is built, so a test may change the flag at any time
        // before a retry.
        actions.headless = [this] { return headless; };
        actions.show_tasks_page = [this] { ++tasks_page_shown; };
        actions.log = [this](const QString& line) { log.push_back(line.toStdString()); };
        actions.open_file = [this](const fs::path& file) { opened.push_back(file); };
        auto page = std::make_unique<RecordsPage>(&records, store, prompt, dir.path(), std::move(actions));
        page->resize(1400, 800);
        page->show();
        page->refresh_publish_records();
        return page;
    }

    // Row of the page that shows record `id`.
    int row_of(RecordsPage& page, long long id) {
        for (int r = 0; r < page.publish_record_table->rowCount(); ++r)
            if (page.row_id(r) == id) return r;
        // A record that is filtered away or deleted has no row; tests use -1 to tell hidden from
        // shown.
        return -1;
    }

    // Ids from top to bottom, so comparing with a list checks the order as well as the content.
    std::vector<long long> shown_ids(RecordsPage& page) {
        std::vector<long long> ids;
        for (int r = 0; r < page.publish_record_table->rowCount(); ++r) ids.push_back(page.row_id(r));
        return ids;
    }

    ScriptedPrompt prompt;
    std::vector<Offered> offered;
    bool accept_groups = true;
    bool headless = true;
    int tasks_page_shown = 0;
    std::vector<std::string> log;
    std::vector<fs::path> opened;
};

TEST_F(RecordsPageTest, RowsShowEachStateNewestFirst) {
    // No workbook is written here: the records need only the path, and the task name is taken from
    // it without the extension.
    const std::string sheet = path_text(task_sheets_dir(dir.path()) / "夏季推广.xlsx");
    const long long ok = add(sheet, "甲", 0, PUBLISH_STATUS_SUCCESS, "", "2026-03-01 08:05:09");
    const long long old_failure = add(sheet, "甲", 1, PUBLISH_STATUS_FAILED);
    const long long later_success = add(sheet, "甲", 1, PUBLISH_STATUS_SUCCESS);
    // Same sheet and row index as the two records above but another account, so the later success
    // of 甲 does not settle this failure.
    const long long open_failure = add(sheet, "乙", 1, PUBLISH_STATUS_FAILED, "发布页没有提供位置输入框");
    auto page = make_page();
    auto* table = page->publish_record_table;
    EXPECT_EQ(shown_ids(*page), (std::vector<long long>{open_failure, later_success, old_failure, ok}));
    QStringList headers;
    for (int c = 0; c < table->columnCount(); ++c) headers << table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers.join(QLatin1Char('|')),
              QStringLiteral("选择|发布时间|发布账号|任务名称|视频信息|发布状态|发布类型|失败原因|操作"));

    // The action follows from the record and from what came after it, while the colour follows
    // from the record's own state: a handled failure stays red although it offers nothing to
    // press.
    struct Case {
        const char* name;
        long long id;
        const char* action;
        bool button;
        const char* status_color;
    } cases[] = {
        {"success", ok, "—", false, "#25a56a"},
        {"failure with a later success", old_failure, "已处理", false, "#e6534d"},
        {"latest failure", open_failure, "重发", true, "#e6534d"},
    };
    for (const auto& c : cases) {
        const int r = row_of(*page, c.id);
        ASSERT_GE(r, 0) << c.name;
        EXPECT_EQ(page->row_action_text(r).toStdString(), c.action) << c.name;
        // Handled and successful rows have no button at all, which is different from a button that
        // is disabled.
        EXPECT_EQ(page->row_retry_button(r) != nullptr, c.button) << c.name;
        EXPECT_EQ(table->item(r, RECORD_STATUS_COLUMN)->foreground().color(), QColor(c.status_color)) << c.name;
    }
    const int handled = row_of(*page, old_failure);
    EXPECT_EQ(table->item(handled, RECORD_ACTION_COLUMN)->toolTip(),
              QStringLiteral("该视频已有更新的发布结果，无需再次重发这条旧记录。"));
    EXPECT_EQ(table->item(handled, RECORD_ACTION_COLUMN)->textAlignment(), Qt::AlignCenter);
    const int first = row_of(*page, ok);
    EXPECT_EQ(table->item(first, RECORD_TIME_COLUMN)->text(), QStringLiteral("2026-03-01 08:05:09"));
    EXPECT_EQ(table->item(first, RECORD_ACCOUNT_COLUMN)->text(), QStringLiteral("甲"));
    EXPECT_EQ(table->item(first, RECORD_TASK_COLUMN)->text(), QStringLiteral("夏季推广"));
    EXPECT_EQ(table->item(first, RECORD_MEDIA_COLUMN)->toolTip(), QStringLiteral("/素材/甲/第1条.mp4"));
    EXPECT_EQ(table->item(first, RECORD_TYPE_COLUMN)->text(), QStringLiteral("本地视频"));
    const int open = row_of(*page, open_failure);
    EXPECT_EQ(table->item(open, RECORD_REASON_COLUMN)->text(), QStringLiteral("发布页没有提供位置输入框"));
    // The cell holds the bare reason; the tooltip puts the step in front of it and advice after
    // it, one per line.
    EXPECT_EQ(table->item(open, RECORD_REASON_COLUMN)->toolTip(),
              QStringLiteral("素材上传\n发布页没有提供位置输入框\n请确认视频路径存在、文件可正常播放，并检查发布页是否已完整加载。"));
}

// The poll's redraw: the request returns before the rows change, the rows
// come once the read ends, ticks survive it, and a read begun before the
// operator narrowed the list does not bring the wide list back.
TEST_F(RecordsPageTest, ABackgroundRefreshDrawsLaterAndNeverUndoesANewerSearch) {
    const std::string sheet = path_text(task_sheets_dir(dir.path()) / "夏季推广.xlsx");
    const long long first = add(sheet, "甲", 0, PUBLISH_STATUS_FAILED);
    auto page = make_page();
    // Ticked before the background read, to show that the redraw carries ticks over by record and
    // not by position: this record moves from row 0 to row 1 when the newer one is drawn above it.
    page->set_row_checked(row_of(*page, first), true);
    QSignalSpy drawn(page.get(), &RecordsPage::refreshed_in_background);
    const long long second = add(sheet, "乙", 1, PUBLISH_STATUS_FAILED);
    page->request_refresh();
    EXPECT_EQ(shown_ids(*page), std::vector<long long>{first}) << "drawn on the GUI thread only, after the read";
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawn.count() == 1; }, 5000));
    // Newest first, so the record added after the page was built is drawn on top.
    EXPECT_EQ(shown_ids(*page), (std::vector<long long>{second, first}));
    EXPECT_TRUE(page->row_checked(row_of(*page, first)));

    add(sheet, "乙", 2, PUBLISH_STATUS_FAILED);
    // Starts a read with no keyword, then narrows the list while that read is under way. The
    // direct refresh draws the narrow list at once, and the late result, which also holds the new
    // record of 乙, must not replace it.
    page->request_refresh();
    page->publish_record_search->setText(QStringLiteral("甲"));
    page->refresh_publish_records();
    EXPECT_EQ(shown_ids(*page), std::vector<long long>{first});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->refresh_in_flight(); }, 5000));
    // Lets anything the finished read left in the event loop run, so a wrong redraw would show
    // before the rows are compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(shown_ids(*page), std::vector<long long>{first}) << "the older read was dropped";
    // Still the one from the first request: a dropped read does not announce itself as drawn.
    EXPECT_EQ(drawn.count(), 1);
}

// A background read that finds the page as it is leaves the rows alone; one
// that finds a new outcome, or a failure that is no longer open, redraws.
TEST_F(RecordsPageTest, ABackgroundRefreshRedrawsOnlyWhatChanged) {
    const std::string sheet = path_text(task_sheets_dir(dir.path()) / "夏季推广.xlsx");
    const long long failure = add(sheet, "甲", 0, PUBLISH_STATUS_FAILED);
    auto page = make_page();
    QSignalSpy drawn(page.get(), &RecordsPage::refreshed_in_background);
    // Two signals are told apart here: refreshed_in_background comes at the end of each of these
    // reads, refreshed only when the rows were built again.
    QSignalSpy rebuilt(page.get(), &RecordsPage::refreshed);
    // The item's address serves as its identity. Building the rows again would put new items into
    // the table, so the same pointer afterwards means the row was left alone.
    const QTableWidgetItem* before = page->publish_record_table->item(0, RECORD_TIME_COLUMN);
    page->request_refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawn.count() == 1; }, 5000));
    EXPECT_EQ(rebuilt.count(), 0);
    EXPECT_EQ(page->publish_record_table->item(0, RECORD_TIME_COLUMN), before);
    EXPECT_EQ(page->row_action_text(0), QString::fromUtf8(RECORD_RETRY_TEXT));

    // The same row published again: the old failure is handled now.
    const long long success = add(sheet, "甲", 0, PUBLISH_STATUS_SUCCESS);
    // The failure's own record has not changed, yet its action must turn into handled, because the
    // newer success is for the same sheet, account and row.
    page->request_refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawn.count() == 2; }, 5000));
    EXPECT_EQ(rebuilt.count(), 1);
    EXPECT_EQ(shown_ids(*page), (std::vector<long long>{success, failure}));
    EXPECT_EQ(page->row_action_text(row_of(*page, failure)), QString::fromUtf8(RECORD_HANDLED_TEXT));
}

TEST_F(RecordsPageTest, SearchAndStatusFilterNarrowTheListAndTicksSurviveARefresh) {
    const std::string a = path_text(task_sheets_dir(dir.path()) / "夏季推广.xlsx");
    const std::string b = path_text(task_sheets_dir(dir.path()) / "探店合集.xlsx");
    const long long a_ok = add(a, "甲", 0, PUBLISH_STATUS_SUCCESS);
    const long long a_fail = add(a, "乙", 1, PUBLISH_STATUS_FAILED, "账号登录已失效，请重新扫码登录。");
    const long long b_fail = add(b, "甲", 0, PUBLISH_STATUS_FAILED);
    auto page = make_page();
    EXPECT_EQ(page->publish_record_search->placeholderText(), QStringLiteral("搜索账号、任务名称、视频路径或失败原因"));
    QStringList statuses;
    for (int i = 0; i < page->publish_record_status->count(); ++i) statuses << page->publish_record_status->itemText(i);
    EXPECT_EQ(statuses, (QStringList{QStringLiteral("全部状态"), QStringLiteral("成功"), QStringLiteral("失败"),
                                     QStringLiteral("待核验")}));

    // Only b_fail is ticked. The first five cases keep it in view and its tick must last through
    // each of them; the last two hide it.
    page->set_row_checked(row_of(*page, b_fail), true);
    struct Case {
        const char* name;
        const char* keyword;
        const char* status;
        std::vector<long long> ids;
    } cases[] = {
        {"everything", "", "全部状态", {b_fail, a_fail, a_ok}},
        {"task name", "探店", "全部状态", {b_fail}},
        {"account with blanks around it", "  甲 ", "全部状态", {b_fail, a_ok}},
        {"failures only", "", "失败", {b_fail, a_fail}},
        {"both", "甲", "失败", {b_fail}},
        {"failure reason", "扫码", "全部状态", {a_fail}},
        {"successes", "", "成功", {a_ok}},
    };
    // The cases run on one page and build on each other, so their order matters: a tick lost in
    // one would be missing in the next.
    for (const auto& c : cases) {
        page->publish_record_search->setText(QString::fromUtf8(c.keyword));
        // A change of the filter refreshes; Enter in the search field too.
        page->publish_record_status->setCurrentText(QString::fromUtf8(c.status));
        // Needed where the status does not change between two cases. From "everything" to "task
        // name" the box stays at 全部状态 and sends no change, so Enter alone applies the new keyword.
        QTest::keyClick(page->publish_record_search, Qt::Key_Return);
        EXPECT_EQ(shown_ids(*page), c.ids) << c.name;
        // The tick of b_fail stays while it is shown.
        const int r = row_of(*page, b_fail);
        // False for "failure reason" and "successes", where b_fail is filtered away and has no
        // tick to look at.
        if (r >= 0) {
            EXPECT_TRUE(page->row_checked(r)) << c.name;
        }
    }
    // Filtered away, its tick went with it: what is deleted or retried is
    // always what the operator sees ticked.
    page->publish_record_search->clear();
    // Index 0 is 全部状态, so with the empty keyword the query button brings all three records back,
    // and none of them may return ticked.
    page->publish_record_status->setCurrentIndex(0);
    QTest::mouseClick(page->query_button, Qt::LeftButton);
    EXPECT_EQ(shown_ids(*page).size(), 3u);
    EXPECT_TRUE(page->selected_publish_record_ids().empty());
}

TEST_F(RecordsPageTest, DeleteAsksWithNoAsDefaultAndRemovesOnlyTheTickedRecords) {
    const std::string sheet = path_text(task_sheets_dir(dir.path()) / "夏季推广.xlsx");
    const long long one = add(sheet, "甲", 0, PUBLISH_STATUS_SUCCESS);
    const long long two = add(sheet, "甲", 1, PUBLISH_STATUS_FAILED);
    const long long three = add(sheet, "乙", 0, PUBLISH_STATUS_SUCCESS);
    auto page = make_page();

    // Nothing is ticked yet, so the page has to answer with a notice and not ask about deleting
    // zero records.
    QTest::mouseClick(page->delete_button, Qt::LeftButton);
    EXPECT_EQ(prompt.last().kind, "information");
    EXPECT_EQ(prompt.last().title, "未选择记录");
    EXPECT_EQ(prompt.last().text, "请先勾选需要删除的记录。");

    page->set_row_checked(row_of(*page, one), true);
    page->set_row_checked(row_of(*page, three), true);
    // Answers are queued before the click because the question is asked and answered inside it.
    prompt.questions.push_back(false);
    QTest::mouseClick(page->delete_button, Qt::LeftButton);
    EXPECT_EQ(prompt.last().title, "删除发布记录");
    EXPECT_EQ(prompt.last().text, "确定删除所选 2 条发布记录吗？\n不会删除任务表格、账号或素材文件。");
    EXPECT_EQ(prompt.last().default_answer, DefaultAnswer::No);
    // Read from the store and not from the table, so a No is shown to have left the data itself
    // untouched.
    EXPECT_EQ(records.list_records().size(), 3u);

    prompt.questions.push_back(true);
    // The ticks are not set again: they must have survived the No, or this click would only bring
    // the notice about nothing being selected.
    QTest::mouseClick(page->delete_button, Qt::LeftButton);
    EXPECT_EQ(shown_ids(*page), (std::vector<long long>{two}));
    // Checks the store beside the table, since a row that is merely hidden would satisfy the line
    // above.
    ASSERT_EQ(records.list_records().size(), 1u);
    EXPECT_EQ(records.list_records()[0].id, two);
}

TEST_F(RecordsPageTest, ClearAsksWithNoAsDefaultThenEmptiesTheStore) {
    const std::string sheet = path_text(task_sheets_dir(dir.path()) / "夏季推广.xlsx");
    add(sheet, "甲", 0, PUBLISH_STATUS_SUCCESS);
    add(sheet, "甲", 1, PUBLISH_STATUS_FAILED);
    auto page = make_page();
    prompt.questions.push_back(false);
    QTest::mouseClick(page->clear_button, Qt::LeftButton);
    EXPECT_EQ(prompt.last().title, "清空发布记录");
    EXPECT_EQ(prompt.last().text, "确定清空全部发布历史吗？此操作不会删除任务表格或素材。");
    EXPECT_EQ(prompt.last().default_answer, DefaultAnswer::No);
    // A No keeps both rows. Nothing is ticked in this test, as clearing covers the whole history
    // and takes no selection.
    EXPECT_EQ(page->publish_record_table->rowCount(), 2);

    prompt.questions.push_back(true);
    QTest::mouseClick(page->clear_button, Qt::LeftButton);
    EXPECT_EQ(page->publish_record_table->rowCount(), 0);
    EXPECT_TRUE(records.list_records().empty());
}

TEST_F(RecordsPageTest, RetryAllGroupsEveryOpenFailurePerSheetAndAccount) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    add_account("甲");
    add_account("乙");
    const std::string summer = write_sheet("夏季推广.xlsx", {{"甲", "/v/0.mp4"}, {"甲", "/v/1.mp4"}, {"乙", "/v/2.mp4"},
                                                         {"甲", "/v/3.mp4"}, {"乙", "/v/4.mp4"}});
    const std::string food = write_sheet("探店合集.xlsx", {{"乙", "/v/a.mp4"}, {"乙", "/v/b.mp4"}});
    const std::string gone = path_text(task_sheets_dir(dir.path()) / "已删除.xlsx");
    // The rows of 甲 are added as 3 and then 0, to show below that a group sorts its indices.
    add(summer, "甲", 3, PUBLISH_STATUS_FAILED);
    add(summer, "乙", 2, PUBLISH_STATUS_FAILED);
    add(summer, "甲", 0, PUBLISH_STATUS_FAILED);
    add(food, "乙", 1, PUBLISH_STATUS_FAILED);
    // Published after its failure: not retried.
    add(summer, "甲", 1, PUBLISH_STATUS_FAILED);
    add(summer, "甲", 1, PUBLISH_STATUS_SUCCESS);
    // Row 4 is 乙's now.
    add(summer, "丙", 4, PUBLISH_STATUS_FAILED);
    // With the account present, the record of 丙 can only be skipped because its row now belongs to
    // 乙. 丁 is never added, so its record is skipped for the missing account instead.
    add_account("丙");
    // This workbook was never written, which gives the third reason to skip. The failure itself is
    // still open and so counts in the question.
    add(gone, "甲", 0, PUBLISH_STATUS_FAILED);
    // Shares sheet and row 0 with a failure of 甲. They remain two separate failures because the
    // account is part of what identifies one.
    add(summer, "丁", 0, PUBLISH_STATUS_FAILED);
    // The opposite of the fixture's default, so the check on each offer proves that the value came
    // from the callback.
    headless = false;
    auto page = make_page();

    prompt.questions.push_back(true);
    QTest::mouseClick(page->retry_button, Qt::LeftButton);
    ASSERT_EQ(prompt.of_kind("question").size(), 1u);
    EXPECT_EQ(prompt.of_kind("question")[0].title, "确认重发失败项");
    // Seven of the eight failures are still open: only row 1 of 甲 has a later success. The
    // question counts them before sheets and accounts are looked at, so the three that are skipped
    // afterwards are included: four videos go to the queue.
    EXPECT_EQ(prompt.of_kind("question")[0].text,
              "即将按原账号和原任务设置重新发布 7 条失败视频。\n只执行这些失败行，不会发布任务表中尚未执行的其他视频。\n\n"
              "是否继续真实发布？");
    EXPECT_EQ(prompt.of_kind("question")[0].default_answer, DefaultAnswer::No);

    // Groups are per sheet and account: 甲 has two failures in one sheet and gets one group, 乙 has
    // one in each of two sheets and gets two.
    struct Expected {
        std::string path;
        const char* account;
        std::vector<long long> indices;
    } expected[] = {{summer, "甲", {0, 3}}, {summer, "乙", {2}}, {food, "乙", {1}}};
    ASSERT_EQ(offered.size(), std::size(expected));
    std::string stamp;
    for (size_t i = 0; i < offered.size(); ++i) {
        const auto& g = offered[i].group;
        EXPECT_EQ(g.task_path, expected[i].path) << i;
        EXPECT_EQ(g.account_name, expected[i].account) << i;
        EXPECT_EQ(g.row_indices, expected[i].indices) << i;
        EXPECT_FALSE(offered[i].headless);
        std::smatch m;
        // The id is "retry:", thirteen digits and the account name. The digits are compared with
        // those of the first group, since one retry uses a single stamp for all its groups.
        ASSERT_TRUE(std::regex_match(g.logical_task_id, m, std::regex("retry:(\\d{13}):(.+)"))) << g.logical_task_id;
        EXPECT_EQ(m[2].str(), expected[i].account);
        if (i == 0) stamp = m[1].str();
        EXPECT_EQ(m[1].str(), stamp) << "one stamp for the whole retry";
        EXPECT_FALSE(g.rows.empty());
    }
    // The group carries both rows of the sheet although only row 1 failed: row_indices selects
    // what is to run, and the indices refer to positions in the full list.
    EXPECT_EQ(offered[2].group.rows.size(), 2u);
    ASSERT_EQ(log.size(), 2u);
    // All skipped records share a single log line, with the sheet, the account where it matters,
    // and the reason for each.
    EXPECT_EQ(log[0], "失败重发跳过：已删除.xlsx：任务表格不存在；夏季推广.xlsx：账号“丁”不存在；夏季推广.xlsx / 丙：原任务行已变化");
    // The 3 is the number of groups the queue accepted; 乙 appears in two of them.
    EXPECT_EQ(log[1], "已将 3 个账号的失败视频加入重发队列");
    // Once for the whole retry, not once per group. As some groups were queued, the skipped ones
    // are only logged and bring no warning.
    EXPECT_EQ(tasks_page_shown, 1);
    EXPECT_TRUE(prompt.of_kind("warning").empty());
}

TEST_F(RecordsPageTest, RetryTakesTheTickedOrTheRowsRecordAndReportsWhatCouldNotBeQueued) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    add_account("甲");
    const std::string sheet = write_sheet("夏季推广.xlsx", {{"甲", "/v/0.mp4"}, {"甲", "/v/1.mp4"}, {"甲", "/v/2.mp4"}});
    const long long handled = add(sheet, "甲", 0, PUBLISH_STATUS_FAILED);
    add(sheet, "甲", 0, PUBLISH_STATUS_SUCCESS);
    const long long one = add(sheet, "甲", 1, PUBLISH_STATUS_FAILED);
    const long long two = add(sheet, "甲", 2, PUBLISH_STATUS_FAILED);
    auto page = make_page();

    // A ticked "已处理" record is never retried.
    page->set_row_checked(row_of(*page, handled), true);
    // Two other failures are open, yet the page must not fall back to them: once something is
    // ticked, only the ticked records are looked at.
    QTest::mouseClick(page->retry_button, Qt::LeftButton);
    EXPECT_EQ(prompt.last().kind, "information");
    EXPECT_EQ(prompt.last().title, "没有可重发内容");
    EXPECT_EQ(prompt.last().text, "当前没有仍处于失败状态的最新发布记录。");
    EXPECT_TRUE(offered.empty());

    // No at the confirmation: nothing queued.
    page->set_row_checked(row_of(*page, handled), false);
    // This tick stays set for the rest of the test. The row's button has to ignore it, and the
    // last retry has to find it again.
    page->set_row_checked(row_of(*page, two), true);
    prompt.questions.push_back(false);
    QTest::mouseClick(page->retry_button, Qt::LeftButton);
    EXPECT_TRUE(offered.empty());

    // The row's own button retries that record alone, ticks aside.
    QPushButton* button = page->row_retry_button(row_of(*page, one));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("重发"));
    prompt.questions.push_back(true);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(offered.size(), 1u);
    // Row 1 is the record whose button was pressed; the ticked record, row 2, must not be added to
    // it.
    EXPECT_EQ(offered[0].group.row_indices, (std::vector<long long>{1}));
    EXPECT_TRUE(prompt.last().text.find("重新发布 1 条失败视频") != std::string::npos) << prompt.last().text;

    // The queue refuses (the pair is running): not counted, warned.
    accept_groups = false;
    offered.clear();
    log.clear();
    prompt.questions.push_back(true);
    // The return value counts accepted groups. The group is still offered, but the queue's refusal
    // leaves the count at 0 and brings the warning.
    EXPECT_EQ(page->retry_failed_publish_records(), 0);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].group.row_indices, (std::vector<long long>{2}));  // the ticked one
    EXPECT_EQ(prompt.last().kind, "warning");
    EXPECT_EQ(prompt.last().title, "重发未加入队列");
    EXPECT_EQ(prompt.last().text, "所选失败记录对应的任务、账号或任务行已变化，请查看运行日志。");
    // With nothing accepted and nothing skipped there is no line to write, neither about queued
    // accounts nor about skipped records.
    EXPECT_TRUE(log.empty());
    // The one time is from the accepted retry above; a refused one leaves the operator on the
    // records page.
    EXPECT_EQ(tasks_page_shown, 1);
}

TEST_F(RecordsPageTest, WithoutTheQueueRetryingIsShownAsUnavailable) {
    const std::string sheet = path_text(task_sheets_dir(dir.path()) / "夏季推广.xlsx");
    add(sheet, "甲", 0, PUBLISH_STATUS_FAILED);
    auto page = make_page(false);
    EXPECT_FALSE(page->retry_button->isEnabled());
    EXPECT_FALSE(page->retry_button->toolTip().isEmpty());
    // The table has a single record, an open failure. Its button is still built, only disabled, so
    // the row does not pass for a handled one.
    QPushButton* button = page->row_retry_button(0);
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isEnabled());
    // Called directly, past the disabled buttons: it must return before any question is asked or
    // notice shown.
    EXPECT_EQ(page->retry_failed_publish_records(), 0);
    EXPECT_TRUE(prompt.shown.empty());
}

TEST_F(RecordsPageTest, TheRunLogOpensOnlyWhenItExistsAndTheButtonSaysWhy) {
    auto page = make_page();
    QTest::mouseClick(page->open_log_button, Qt::LeftButton);
    EXPECT_TRUE(opened.empty());
    ASSERT_FALSE(prompt.shown.empty());
    EXPECT_EQ(prompt.last().title, "运行日志尚未生成");
    EXPECT_NE(prompt.last().text.find("运行日志.txt"), std::string::npos) << prompt.last().text;
    // The file appears while the page is open, and the same button then works without a refresh,
    // so its existence is looked up at each click.
    orvane::testing::write_text(runtime_log_file(dir.path()), "[08:00:00] 开始\n");
    QTest::mouseClick(page->open_log_button, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], runtime_log_file(dir.path()));
}

TEST_F(RecordsPageTest, TheWindowShowsTheStoreOnItsFourthPage) {
    const std::string sheet = path_text(task_sheets_dir(dir.path()) / "夏季推广.xlsx");
    MainWindowOptions options;
    options.app_dir = dir.path();
    options.store = &store;
    options.prompt = &prompt;
    // Closing the window at the end of the test must not make the test's own application quit.
    options.quit_on_close = false;
    options.available_area = QRect(0, 0, 1920, 1040);
    MainWindow window(options);
    ASSERT_NE(window.records_page, nullptr);
    ASSERT_NE(window.publish_record_store, nullptr);
    // The window opens a store of its own on the same database file, so a record written through
    // the fixture's store stands for one that came from another process.
    EXPECT_EQ(window.publish_record_store->path(), publish_records_db(dir.path()));
    // A worker process wrote it; the page shows it when it is opened.
    add(sheet, "甲", 0, PUBLISH_STATUS_FAILED);
    // The record exists already, but the hidden page has not read it; opening the page does.
    EXPECT_EQ(window.records_page->publish_record_table->rowCount(), 0);
    window.show();
    // Page indices start at 0, so 3 is the fourth page.
    window.switch_page(3);
    EXPECT_EQ(window.page_title->text(), QStringLiteral("发布记录"));
    EXPECT_EQ(window.records_page->publish_record_table->rowCount(), 1);
    window.close();
}

// A worker's progress redraws the records page only while it is the page
// shown (its reads cost the poll a tenth of a second over a large store);
// showing it redraws it anyway.
TEST_F(RecordsPageTest, ProgressRedrawsTheRecordsPageOnlyWhileItIsShown) {
    const Account a = add_account("甲");
    const std::string sheet = path_text(dir / "任务表格目录" / "进度任务.xlsx");
    fs::create_directories(path_from_text(sheet).parent_path());
    // The file only has to exist: the two task rows are handed to the queue directly further down.
    orvane::testing::write_text(sheet, "");
    orvane::testing::ScriptedLauncher launcher;
    MainWindowOptions options;
    options.app_dir = dir.path();
    options.store = &store;
    options.prompt = &prompt;
    options.quit_on_close = false;
    options.available_area = QRect(0, 0, 1920, 1040);
    // Keeps real processes out of the test. The test itself plays the worker, sending messages
    // through the handle it gets from the launcher.
    options.worker_launcher = &launcher;
    MainWindow window(options);
    window.switch_page(0);
    ASSERT_TRUE(window.enqueue_account_task(sheet, a, true, true, {}, std::nullopt,
                                            TaskRows{Json{{ACCOUNT_NAME_HEADER, "甲"}}, Json{{ACCOUNT_NAME_HEADER, "甲"}}}));
    const auto worker = launcher.worker("甲");
    ASSERT_TRUE(worker);
    QSignalSpy refreshed(&window, &MainWindow::refreshed);
    // The window announces each redraw with the page's name as the first argument, so only those
    // marked "records" are counted here.
    auto records_redraws = [&] {
        return std::count_if(refreshed.begin(), refreshed.end(),
                             [](const QList<QVariant>& args) { return args.at(0).toString() == QStringLiteral("records"); });
    };
    worker->send(worker_progress_message("进度任务.xlsx", {0}, 2, 1, "甲"));
    // The poll is called by hand, so the test decides when the message is taken in and does not
    // depend on a timer.
    window.poll_account_workers();
    // Shows that the message did arrive and was stored. Without this, the zero redraws checked
    // next could just mean that the progress was lost.
    EXPECT_EQ(store.task_progress("进度任务.xlsx", 2).completed, std::vector<int>{0});
    EXPECT_EQ(records_redraws(), 0) << "the dashboard is shown";
    window.switch_page(3);
    // Counted straight after the switch with no wait: opening the page draws it at once, unlike
    // the redraw a poll asks for.
    EXPECT_EQ(records_redraws(), 1);
    worker->send(worker_progress_message("进度任务.xlsx", {0, 1}, 2, 1, "甲"));
    window.poll_account_workers();
    // The poll only asks; the page draws once its read ends.
    EXPECT_TRUE(QTest::qWaitFor([&] { return records_redraws() == 2; }, 5000));
    // Ends the scripted worker while the window still exists, so the window does not go down with
    // a run still open.
    worker->finish();
}

TEST_F(RecordsPageTest, TheWindowsRetryRunsOnlyTheFailedRowsThroughTheRunQueue) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    add_account("甲");
    add_account("乙");
    const std::string sheet = write_sheet("夏季推广.xlsx", {{"甲", "/v/0.mp4"}, {"甲", "/v/1.mp4"}, {"甲", "/v/2.mp4"},
                                                        {"乙", "/v/3.mp4"}, {"乙", "/v/4.mp4"}});
    // Row 2 is recorded before row 0, so the sorted indices checked below cannot come from the
    // order of the records.
    add(sheet, "甲", 2, PUBLISH_STATUS_FAILED);
    add(sheet, "甲", 0, PUBLISH_STATUS_FAILED);
    add(sheet, "乙", 4, PUBLISH_STATUS_FAILED);
    orvane::testing::ScriptedLauncher launcher;
    MainWindowOptions options;
    options.app_dir = dir.path();
    options.store = &store;
    options.prompt = &prompt;
    options.quit_on_close = false;
    options.available_area = QRect(0, 0, 1920, 1040);
    options.worker_launcher = &launcher;
    MainWindow window(options);
    window.show();
    // Changes the window's own setting, which must travel through the page's callback and the
    // queue to the worker's parameters.
    window.headless_check->setChecked(false);
    window.switch_page(3);
    RecordsPage* page = window.records_page;
    ASSERT_TRUE(page->retry_button->isEnabled());

    // One answer is enough: a retry asks once for all its accounts, not once per group.
    prompt.questions.push_back(true);
    QTest::mouseClick(page->retry_button, Qt::LeftButton);
    // Two accounts, two logical ids of their own: both start at once.
    ASSERT_EQ(launcher.started.size(), 2u);
    const auto first = launcher.worker("甲");
    const auto second = launcher.worker("乙");
    ASSERT_TRUE(first && second);
    // The worker gets all five rows of the sheet but only these indices to run, so rows that did
    // not fail, such as row 1, stay out of it.
    EXPECT_EQ(first->parameters.settings["retry_row_indices"], Json::array({0, 2}));
    EXPECT_EQ(second->parameters.settings["retry_row_indices"], Json::array({4}));
    // A retry publishes for real, as its question says, so the run must not be started as a trial.
    EXPECT_FALSE(first->parameters.dry_run);
    EXPECT_FALSE(first->parameters.headless);
    EXPECT_EQ(first->parameters.rows.size(), 5u);
    // The queue knows a run by sheet path and account together, which is why the same pair can be
    // turned away further down.
    EXPECT_EQ(window.run_queue->run_state(account_task_key(queue_sheet_path(sheet), "甲")), RUN_STATE_RUNNING);
    // An accepted retry leads to the page with index 2, away from the records.
    EXPECT_EQ(window.current_page(), 2);
    EXPECT_TRUE(prompt.of_kind("warning").empty());

    // The same pairs again while they run: the queue refuses, nothing counts.
    window.switch_page(3);
    prompt.questions.push_back(true);
    // The failures are still open in the store, so they are offered again. The queue turns both
    // groups away while their runs go on, and the count of started workers stays at 2.
    EXPECT_EQ(page->retry_failed_publish_records(), 0);
    EXPECT_EQ(prompt.last().title, "重发未加入队列");
    EXPECT_EQ(launcher.started.size(), 2u);
    window.close();
}

// Over the accessibility bus a record's "重发" is named with its account and
// video; a record that cannot be retried does not offer it.
TEST_F(RecordsPageTest, RowActionsAreReachableByNameThroughTheAccessibleTable) {
    const std::string sheet = path_text(task_sheets_dir(dir.path()) / "夏季推广.xlsx");
    const long long ok = add(sheet, "甲", 0, PUBLISH_STATUS_SUCCESS);
    const long long failure = add(sheet, "乙", 1, PUBLISH_STATUS_FAILED, "发布页没有提供位置输入框");
    auto page = make_page();
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(page->publish_record_table);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->tableInterface(), nullptr);
    QAccessibleInterface* cell = table->tableInterface()->cellAt(row_of(*page, failure), RECORD_ACTION_COLUMN);
    ASSERT_NE(cell, nullptr);
    // The button is the cell's first child. Its name carries the account and the video, as the
    // bare label is the same in each row that offers it.
    ASSERT_EQ(cell->childCount(), 2);
    // Row indices start at 0 and the video names at 1, so row 1 shows as 第2条.
    EXPECT_EQ(cell->child(0)->text(QAccessible::Name), QStringLiteral("重发：乙 · 第2条.mp4"));
    EXPECT_EQ(cell->child(0)->text(QAccessible::Description), QStringLiteral("发布记录：乙 · 第2条.mp4"));
    EXPECT_FALSE(cell->child(0)->state().disabled);
    QAccessibleInterface* done = table->tableInterface()->cellAt(row_of(*page, ok), RECORD_ACTION_COLUMN);
    ASSERT_NE(done, nullptr);
    // A success has no buttons at all: nothing is built, so nothing is pressed.
    done->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The press is the button's: the retry asks first, and No (the default)
    // queues nothing.
    cell->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Waits for the question instead of checking it at once, as the press may be carried out only
    // when the event loop runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompt.of_kind("question").empty(); }, 2000));
    EXPECT_EQ(prompt.of_kind("question").back().title, "确认重发失败项");
    EXPECT_TRUE(offered.empty());
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A "待核验" record whose attempt is still open offers "重新核验" and
// "确认未发布，重新上传"; the second asks first, with the attempt's time and No
// as the default, and only a Yes reaches the queue. One whose attempt was
// settled since offers neither.
TEST_F(RecordsPageTest, PendingRecordsOfferALookAndTheOperatorsWord) {
    const std::string sheet = write_sheet("核验.xlsx", {{"甲", "/a.mp4", "x", ""}, {"甲", "/b.mp4", "y", ""}});
    const long long open_id = add(sheet, "甲", 0, PUBLISH_STATUS_PENDING);
    const long long settled_id = add(sheet, "甲", 1, PUBLISH_STATUS_PENDING);
    std::vector<long long> verified;
    std::vector<long long> confirmed;
    // Built here and not with make_page(), since the three callbacks for pending records belong to
    // this test alone. The lists they fill are declared before the page and so outlive it.
    RecordsPageActions actions;
    // Whether an attempt is open is decided by this answer, not by the record's state: both
    // records are pending, row 0 gets a time and row 1 none.
    actions.open_attempt = [](const PublishRecord& r) -> std::optional<double> {
        // A fixed local time, which the question has to show again as 2026-05-01 09:30:05.
        if (r.row_index == 0) return static_cast<double>(orvane::testing::local_epoch(2026, 5, 1, 9, 30, 5));
        return std::nullopt;
    };
    actions.verify_pending = [&](const PublishRecord& r) {
        verified.push_back(r.id);
        return true;
    };
    actions.confirm_unpublished = [&](const PublishRecord& r) {
        confirmed.push_back(r.id);
        return true;
    };
    actions.show_tasks_page = [this] { ++tasks_page_shown; };
    auto page = std::make_unique<RecordsPage>(&records, store, prompt, dir.path(), std::move(actions));
    page->resize(1400, 800);
    page->show();
    page->refresh_publish_records();

    // Finds a button by its object name and gives null both for a cell without widgets and for one
    // that lacks this button. It is called anew before each click, as a redraw may have replaced
    // the cell's widgets.
    auto buttons = [&](long long id, const char* name) -> QPushButton* {
        QWidget* cell = page->publish_record_table->cellWidget(row_of(*page, id), RECORD_ACTION_COLUMN);
        return cell ? cell->findChild<QPushButton*>(QString::fromUtf8(name)) : nullptr;
    };
    ASSERT_NE(buttons(open_id, "verify_pending"), nullptr);
    ASSERT_NE(buttons(open_id, "confirm_unpublished"), nullptr);
    EXPECT_EQ(buttons(open_id, "confirm_unpublished")->accessibleName(), QStringLiteral("确认未发布，重新上传"));
    // Without an open attempt there is nothing left to check, so the row reads as handled although
    // its record is still pending.
    EXPECT_EQ(buttons(settled_id, "verify_pending"), nullptr);
    EXPECT_EQ(page->publish_record_table->item(row_of(*page, settled_id), RECORD_ACTION_COLUMN)->text(),
              QStringLiteral("已处理"));

    // Looking again changes nothing that would need consent, so no answer is queued and the
    // request goes straight to the callback.
    QTest::mouseClick(buttons(open_id, "verify_pending"), Qt::LeftButton);
    EXPECT_EQ(verified, std::vector<long long>{open_id});

    prompt.questions.push_back(false);
    QTest::mouseClick(buttons(open_id, "confirm_unpublished"), Qt::LeftButton);
    // The recorded kind includes the label of the confirming button, so this also checks that the
    // operator reads the action itself there and not a bare Yes.
    EXPECT_EQ(prompt.last().kind, "ask:确认未发布，重新上传");
    EXPECT_EQ(prompt.last().default_answer, DefaultAnswer::No);
    EXPECT_NE(prompt.last().text.find("2026-05-01 09:30:05"), std::string::npos) << prompt.last().text;
    EXPECT_TRUE(confirmed.empty());
    prompt.questions.push_back(true);
    QTest::mouseClick(buttons(open_id, "confirm_unpublished"), Qt::LeftButton);
    // One entry after two clicks: the refused one must not be remembered and carried out together
    // with the second.
    EXPECT_EQ(confirmed, std::vector<long long>{open_id});
}

}  // namespace
}  // namespace orvane
