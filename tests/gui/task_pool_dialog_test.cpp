// The task pool of one sheet against a real record store and a workbook
// written by openpyxl: outcomes, counts, filters, the retry through the
// records page, the failure report, and a sheet whose edit lock is held.
#include "gui/main_window.h"
#include "gui/records/records_page.h"
#include "gui/tasks/tasks_page.h"
#include "gui/records/task_pool_dialog.h"
#include "records_fixture.h"
#include "scripted_prompt.h"
#include "support/requirements.h"
#include "tasks/task_service.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <chrono>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::RecordsFixture;
using orvane::testing::ScriptedPrompt;

// Drives the dialog as a user would, by selecting rows and clicking buttons, and checks what its
// table, labels and prompts show. SetUp builds one five-row sheet and a publish history that
// yields two published rows, one failed row and two pending ones; the tests rest on that mix. A
// test opens a dialog, loads it and then acts, because reading is asynchronous and ends with the
// loaded signal. Retries, opened files and prompts land in fixture members, which outlive the
// dialogs the tests hold locally.
class TaskPoolDialogTest : public ::testing::Test, public RecordsFixture {
protected:
    void SetUp() override {
        ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
        add_account("甲");
        add_account("乙");
        // Cells are account, video, title and time, with trailing ones left out. Records refer to
        // rows by zero-based index while the dialog shows them from one, so index 2 here is 第 3 行
        // in the expectations.
        sheet = write_sheet("夏季推广.xlsx", {{"甲", "/v/0.mp4", "第一条"},
                                              {"甲", "/v/1.mp4", "第二条", "2026-03-01 10:05"},
                                              {"乙", "/v/2.mp4", "第三条", "立即发布"},
                                              {"乙", "/v/3.mp4"},
                                              {"甲", "/v/4.mp4"}});
        ok_id = add(sheet, "甲", 0, PUBLISH_STATUS_SUCCESS);
        // Row 1 failed, then was published: it is published.
        add(sheet, "甲", 1, PUBLISH_STATUS_FAILED);
        // Must come after the failure above: the later record decides the outcome, so swapping the
        // two calls would change the counts.
        add(sheet, "甲", 1, PUBLISH_STATUS_SUCCESS);
        // The only row whose outcome is a failure. Its reason and time are spelled out because the
        // tooltip and the copied report are compared with them word for word.
        fail_id = add(sheet, "乙", 2, PUBLISH_STATUS_FAILED, "等待视频上传完成超时", "2026-03-01 09:06:10");
        // Row 3 was 甲's when it failed; it belongs to 乙 now.
        add(sheet, "甲", 3, PUBLISH_STATUS_FAILED);
    }

    // With no retry given, the ids handed over are recorded and retry_result is returned, so a
    // test can play both "nothing queued" (0) and "queued" (1). The callbacks capture the fixture,
    // so the dialog must not outlive it.
    std::unique_ptr<TaskPoolDialog> open(RecordRetry retry = {}) {
        if (!retry) {
            retry = [this](const std::vector<long long>& ids) {
                retried.push_back(ids);
                return retry_result;
            };
        }
        auto dialog = std::make_unique<TaskPoolDialog>(records, sheet, retry, prompt);
        dialog->set_file_opener([this](const fs::path& file) { opened.push_back(file); });
        return dialog;
    }

    // The spy is set up before reload() so the signal cannot slip past it. False means either a
    // failed read or no signal within 10 seconds, so tests that expect a failure also check the
    // prompt to tell the two apart.
    bool load(TaskPoolDialog& dialog) {
        QSignalSpy spy(&dialog, &TaskPoolDialog::loaded);
        dialog.reload();
        if (!spy.wait(10000)) return false;
        return spy.takeFirst().at(0).toBool();
    }

    // Reads the rows the table holds at this moment, so a filtered-out row must be removed from
    // the table, not merely hidden. Each cell needs an item, since item() returns null for an
    // empty one.
    std::vector<std::string> column(TaskPoolDialog& dialog, int c) {
        std::vector<std::string> out;
        for (int r = 0; r < dialog.table->rowCount(); ++r) out.push_back(dialog.table->item(r, c)->text().toStdString());
        return out;
    }

    std::string sheet;
    long long ok_id = 0;
    long long fail_id = 0;
    ScriptedPrompt prompt;
    std::vector<std::vector<long long>> retried;
    int retry_result = 0;
    std::vector<fs::path> opened;
};

TEST_F(TaskPoolDialogTest, EveryRowWithItsLatestOutcomeAndTheCounts) {
    auto dialog = open();
    ASSERT_TRUE(load(*dialog));
    EXPECT_EQ(dialog->counts_label->text(), QStringLiteral("共 5 条 · 已发布 2 · 发布失败 1 · 待发布 2"));
    EXPECT_EQ(column(*dialog, 0), (std::vector<std::string>{"第 1 行", "第 2 行", "第 3 行", "第 4 行", "第 5 行"}));
    EXPECT_EQ(column(*dialog, 1), (std::vector<std::string>{"甲", "甲", "乙", "乙", "甲"}));
    EXPECT_EQ(column(*dialog, 2)[2], "/v/2.mp4");
    EXPECT_EQ(column(*dialog, 3)[1], "第二条");
    // SetUp gives a time only for the second and third rows. 立即发布 is shown as written, and the
    // rows without a time are expected to read 2026-03-01 09:05.
    EXPECT_EQ(column(*dialog, 4), (std::vector<std::string>{"2026-03-01 09:05", "2026-03-01 10:05", "立即发布",
                                                            "2026-03-01 09:05", "2026-03-01 09:05"}));
    // The fourth row is 待发布 although a failure exists for its index: that record carries 甲, and an
    // outcome counts only when the account matches the row's present one.
    EXPECT_EQ(column(*dialog, 5), (std::vector<std::string>{"已发布", "已发布", "发布失败", "待发布", "待发布"}));
    EXPECT_EQ(column(*dialog, 6), (std::vector<std::string>{"", "", "等待视频上传完成超时", "", ""}));
    // The cell holds just the reason; the tooltip puts the failed stage above it and the advice
    // below.
    EXPECT_EQ(dialog->table->item(2, 6)->toolTip(),
              QStringLiteral("素材上传\n等待视频上传完成超时\n请确认视频路径存在、文件可正常播放，并检查发布页是否已完整加载。"));
    EXPECT_EQ(dialog->table->item(2, 5)->foreground().color(), QColor(QStringLiteral("#e6534d")));
    EXPECT_EQ(dialog->pool()[0].record.id, ok_id);

    // A new outcome shows after 刷新.
    add(sheet, "乙", 3, PUBLISH_STATUS_SUCCESS);
    // Created before the click, as in load(). The new success moves the fourth row from pending to
    // published, so 2 and 2 become 3 and 1.
    QSignalSpy spy(dialog.get(), &TaskPoolDialog::loaded);
    QTest::mouseClick(dialog->reload_button, Qt::LeftButton);
    ASSERT_TRUE(spy.wait(10000));
    EXPECT_EQ(dialog->counts_label->text(), QStringLiteral("共 5 条 · 已发布 3 · 发布失败 1 · 待发布 1"));
}

TEST_F(TaskPoolDialogTest, FiltersByAccountAndOutcome) {
    auto dialog = open();
    ASSERT_TRUE(load(*dialog));
    QStringList accounts;
    for (int i = 0; i < dialog->account_filter->count(); ++i) accounts << dialog->account_filter->itemText(i);
    // Each account is listed once, though 甲 has three rows, after the entry that stands for all
    // accounts.
    EXPECT_EQ(accounts, (QStringList{QStringLiteral("全部账号"), QStringLiteral("甲"), QStringLiteral("乙")}));
    struct Case {
        const char* account;
        const char* outcome;
        std::vector<std::string> rows;
    } cases[] = {
        {"甲", "全部结果", {"第 1 行", "第 2 行", "第 5 行"}},
        {"全部账号", "待发布", {"第 4 行", "第 5 行"}},
        {"乙", "发布失败", {"第 3 行"}},
        {"甲", "发布失败", {}},
        {"全部账号", "全部结果", {"第 1 行", "第 2 行", "第 3 行", "第 4 行", "第 5 行"}},
    };
    // Both filters apply together and at once, with no reload between cases. 甲 with 发布失败 comes out
    // empty despite two failed records under that account: one was followed by a success, the
    // other sits on a row now owned by 乙. The last case resets both filters for the checks after
    // the loop.
    for (const auto& c : cases) {
        dialog->account_filter->setCurrentText(QString::fromUtf8(c.account));
        dialog->outcome_filter->setCurrentText(QString::fromUtf8(c.outcome));
        EXPECT_EQ(column(*dialog, 0), c.rows) << c.account << " " << c.outcome;
    }
    // The counts stay those of the whole sheet.
    EXPECT_EQ(dialog->counts_label->text(), QStringLiteral("共 5 条 · 已发布 2 · 发布失败 1 · 待发布 2"));
    // The account chosen survives a re-read.
    dialog->account_filter->setCurrentText(QStringLiteral("乙"));
    ASSERT_TRUE(load(*dialog));
    EXPECT_EQ(dialog->account_filter->currentText(), QStringLiteral("乙"));
    EXPECT_EQ(column(*dialog, 0), (std::vector<std::string>{"第 3 行", "第 4 行"}));
}

TEST_F(TaskPoolDialogTest, RetryHandsOnlyTheSelectedFailuresOn) {
    auto dialog = open();
    ASSERT_TRUE(load(*dialog));
    QTest::mouseClick(dialog->retry_button, Qt::LeftButton);
    EXPECT_EQ(prompt.last().title, "未选择任务行");
    // One published row and one pending row. The fourth row's old failure under 甲 must not make it
    // retryable.
    dialog->select_rows({0, 3});
    QTest::mouseClick(dialog->retry_button, Qt::LeftButton);
    EXPECT_EQ(prompt.last().title, "没有可重发内容");
    EXPECT_TRUE(retried.empty());

    dialog->select_rows({0, 2, 3});
    QTest::mouseClick(dialog->retry_button, Qt::LeftButton);
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0], (std::vector<long long>{fail_id}));
    // Zero is also the value of a fresh or rejected dialog, so this only proves that it was not
    // accepted.
    EXPECT_EQ(dialog->result(), 0);  // nothing queued: the dialog stays and reads again
    // The click started a new read; the selection can be judged only once that has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->loading(); }, 10000));
    // The re-read keeps the selection.
    EXPECT_EQ(dialog->table->selectionModel()->selectedRows().size(), 3);

    // A non-zero return means something was queued, which makes the dialog accept. The rows are
    // not selected again, so the second call also relies on the kept selection.
    retry_result = 1;
    dialog->show();
    QTest::mouseClick(dialog->retry_button, Qt::LeftButton);
    ASSERT_EQ(retried.size(), 2u);
    EXPECT_EQ(retried[1], (std::vector<long long>{fail_id}));
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_TRUE(dialog->retry_button->isDefault());
}

TEST_F(TaskPoolDialogTest, RetryGoesThroughTheRecordsPagesRetry) {
    std::vector<PublishRetryGroup> offered;
    RecordsPageActions actions;
    actions.enqueue_retry = [&](const PublishRetryGroup& group, bool) {
        offered.push_back(group);
        return true;
    };
    // The dialog's retry calls into this page by reference, so the page is declared first and
    // destroyed last.
    RecordsPage page(&records, store, prompt, dir.path(), actions);
    auto dialog = open([&](const std::vector<long long>& ids) { return page.retry_failed_publish_records(ids); });
    ASSERT_TRUE(load(*dialog));
    dialog->select_rows({2});
    // The answer to the confirmation has to be waiting before the click, because the question is
    // asked while the click is handled.
    prompt.questions.push_back(true);
    QTest::mouseClick(dialog->retry_button, Qt::LeftButton);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].task_path, sheet);
    EXPECT_EQ(offered[0].account_name, "乙");
    EXPECT_EQ(offered[0].row_indices, (std::vector<long long>{2}));
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the id open.
    EXPECT_EQ(offered[0].logical_task_id.rfind("retry:", 0), 0u);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(TaskPoolDialogTest, CopiesTheFailureReportOfTheCurrentRow) {
    auto dialog = open();
    ASSERT_TRUE(load(*dialog));
    dialog->select_rows({0});
    EXPECT_FALSE(dialog->copy_button->isEnabled());
    dialog->select_rows({2});
    ASSERT_TRUE(dialog->copy_button->isEnabled());
    QTest::mouseClick(dialog->copy_button, Qt::LeftButton);
    // Video and time are those of the failed attempt, not of the sheet, where this row has
    // /v/2.mp4 and 立即发布.
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("任务表格：夏季推广.xlsx\n任务行：第 3 行\n发布账号：乙\n视频：/素材/乙/第3条.mp4\n"
                             "发布时间：2026-03-01 09:06:10\n失败阶段：素材上传\n失败原因：等待视频上传完成超时\n"
                             "处理建议：请确认视频路径存在、文件可正常播放，并检查发布页是否已完整加载。"));
    EXPECT_EQ(dialog->state_label->text(), QStringLiteral("已复制第 3 行的失败报告"));
}

TEST_F(TaskPoolDialogTest, OpensTheSheetAndWarnsWhenItIsGone) {
    auto dialog = open();
    // No load comes first: opening needs only the sheet's path.
    QTest::mouseClick(dialog->open_button, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], path_from_text(sheet));
    fs::remove(path_from_text(sheet));
    QTest::mouseClick(dialog->open_button, Qt::LeftButton);
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(prompt.last().title, "任务表格不存在");
    EXPECT_FALSE(load(*dialog));
    EXPECT_EQ(prompt.last().kind, "warning");
    EXPECT_EQ(prompt.last().title, "任务池读取失败");
    // Only the beginning is compared, as the text after the colon is the underlying error.
    EXPECT_EQ(prompt.last().text.rfind("无法读取“夏季推广.xlsx”：", 0), 0u) << prompt.last().text;
}

TEST_F(TaskPoolDialogTest, ASheetLockedElsewhereGivesTheInUseWarning) {
    auto dialog = open();
    {
        // Held until the closing brace, so the whole read runs against a locked sheet. The dialog
        // has to give up before load()'s 10 seconds end for the warning to be there.
        WorkbookEditLock lock = TaskService::_workbook_edit_lock(sheet);
        EXPECT_FALSE(load(*dialog));
    }
    EXPECT_EQ(prompt.last().kind, "warning");
    EXPECT_EQ(prompt.last().title, "任务表格正在使用");
    EXPECT_EQ(prompt.last().text, "无法读取任务池。请先在 Excel 中保存并关闭表格，然后重试。");
    EXPECT_EQ(dialog->state_label->text(), QStringLiteral("任务表格正在使用"));
    EXPECT_EQ(dialog->table->rowCount(), 0);
    // Free again: 刷新 reads it.
    EXPECT_TRUE(load(*dialog));
    EXPECT_EQ(dialog->table->rowCount(), 5);
}

TEST_F(TaskPoolDialogTest, ReadingRunsOffTheGuiThreadUnderABusyCursor) {
    auto dialog = open();
    // On the heap so that the timer below can release it in the middle of the wait. That timer
    // fires on the GUI thread, so a read that blocked this thread would keep the lock from being
    // freed.
    auto lock = std::make_unique<WorkbookEditLock>(TaskService::_workbook_edit_lock(sheet));
    QSignalSpy spy(dialog.get(), &TaskPoolDialog::loaded);
    const auto started = std::chrono::steady_clock::now();
    dialog->reload();
    // The call returns at once although the sheet is still locked.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_TRUE(dialog->loading());
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
    EXPECT_FALSE(dialog->reload_button->isEnabled());
    // A writer that finishes within the wait is waited for, not reported.
    QTimer::singleShot(300, [&] { lock.reset(); });
    ASSERT_TRUE(spy.wait(10000));
    EXPECT_TRUE(spy.takeFirst().at(0).toBool());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(dialog->table->rowCount(), 5);
    EXPECT_TRUE(prompt.shown.empty());
}

TEST_F(TaskPoolDialogTest, EveryControlHasAnAccessibleNameAndEscCloses) {
    auto dialog = open();
    dialog->show();
    // Showing the dialog starts a read; waiting for it keeps the Esc check apart from closing
    // during a read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->loading(); }, 10000));
    QList<QWidget*> controls;
    for (auto* w : dialog->findChildren<QPushButton*>()) controls << w;
    for (auto* w : dialog->findChildren<QComboBox*>()) controls << w;
    for (QWidget* control : controls) {
        EXPECT_FALSE(control->accessibleName().trimmed().isEmpty()) << control->metaObject()->className();
    }
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    // Rejected is 0, the same as the initial result, so the visibility check below is what shows
    // that Esc closed the dialog.
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(TaskPoolDialogTest, TheTasksPageOpensThePoolOfItsRow) {
    // The tasks page lists registered batches, so the sheet needs one here; the other tests hand
    // its path straight to the dialog.
    store.register_task_batch("夏季推广", {"夏季推广.xlsx"}, "顺序发布", 1, Json::object(), {"甲", "乙"});
    MainWindowOptions options;
    options.app_dir = dir.path();
    options.store = &store;
    options.prompt = &prompt;
    options.quit_on_close = false;
    options.available_area = QRect(0, 0, 1920, 1040);
    MainWindow window(options);
    window.show();
    window.switch_page(2);
    ASSERT_NE(window.tasks_page, nullptr);
    QPushButton* pool_button = window.tasks_page->row_button(0, TASK_BTN_POOL);
    ASSERT_NE(pool_button, nullptr);
    ASSERT_TRUE(pool_button->isEnabled()) << pool_button->toolTip().toStdString();
    int rows = -1;
    QString counts;
    // Stands in for the user while the dialog is up, and must be queued before the click. show()
    // starts the read, and the results are copied out for the checks after the dialog has closed.
    // For any other kind of dialog rows stays -1 and the test fails.
    prompt.dialogs.push_back([&](QDialog* d) {
        auto* pool = qobject_cast<TaskPoolDialog*>(d);
        if (!pool) return int(QDialog::Rejected);
        pool->show();
        QTest::qWaitFor([&] { return !pool->loading(); }, 10000);
        rows = pool->table->rowCount();
        counts = pool->counts_label->text();
        return int(QDialog::Rejected);
    });
    QTest::mouseClick(pool_button, Qt::LeftButton);
    // The row's buttons act once the click has returned.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompt.shown.empty(); }, 5000));
    EXPECT_EQ(prompt.last().kind, "dialog");
    EXPECT_EQ(prompt.last().title, "任务池 - 夏季推广.xlsx");
    EXPECT_EQ(rows, 5);
    EXPECT_EQ(counts, QStringLiteral("共 5 条 · 已发布 2 · 发布失败 1 · 待发布 2"));
    window.close();
}

TEST_F(TaskPoolDialogTest, ClosingDuringTheReadingWaitsForIt) {
    auto dialog = open();
    dialog->show();  // the first showing reads
    EXPECT_TRUE(dialog->loading());
    // Destroys the dialog in mid-read. The busy cursor is application-wide, so it must already be
    // restored when the destructor returns.
    dialog.reset();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // Runs the event loop, so that a late delivery to the destroyed dialog would surface inside
    // this test.
    QTest::qWait(50);  // the dropped result reaches nobody
}

}  // namespace
}  // namespace orvane
