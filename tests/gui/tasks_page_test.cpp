/*
 * Drives the whole window and its tasks page with a scripted launcher in place of worker processes
 * and a scripted prompt in place of boxes. The fixture builds a store in a temporary folder and a
 * window that holds pointers to the store, the prompt and the launcher. A test writes sheets, run
 * states or a run journal, presses a button or calls the window, and turns the event loop until a
 * read on another thread or the 250 ms poll has reached the page. Run states go by sheet path and
 * account, the store's progress and errors by file name.
 */
#include "gui/main_window.h"
#include "gui/accounts/accounts_page.h"
#include "gui/tasks/tasks_page.h"
#include "gui/widgets/pagination_bar.h"
#include "common/app_info.h"
#include "publishing/queue_fixture.h"
#include "publishing/run_journal.h"
#include "scripted_prompt.h"
#include "store/json_store.h"
#include "support/test_support.h"
#include "tasks/task_generation.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QGuiApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::ScriptedLauncher;
using orvane::testing::ScriptedPrompt;
using orvane::testing::TempDir;

// A sheet whose read cannot end before the test lets it: a named pipe.
// Opening it for reading waits until a writer has it open too; once let go
// the read fails, for a pipe is no workbook. A window that read it on its own
// thread would wait for ever: after a minute the pipe is let go anyway, so
// that such a test fails rather than hangs.
class HeldSheet {
public:
    // mkfifo comes first and throws before the guard thread exists, so a failure leaves nothing to
    // join. The guard sleeps until release() sets released_ or 60 s pass; wait_for returns false
    // only in the latter case, with the lock held again, as open_writer() needs.
    explicit HeldSheet(fs::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        guard_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!wake_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; })) open_writer();
        });
    }
    // The order matters: release() wakes the guard, join() makes sure that it no longer touches
    // writer_, and only then is the descriptor closed. A std::thread destroyed while joinable
    // would end the process. The error code overload keeps remove() from throwing out of the
    // destructor.
    ~HeldSheet() {
        release();
        guard_.join();
        if (writer_ >= 0) ::close(writer_);
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    // May be called more than once: a later call, such as the destructor's, returns at released_.
    // The pipe is opened under the lock; the guard is woken after it, finds released_ set and
    // leaves. After a timeout writer_ is already open, and open_writer() then keeps that
    // descriptor.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (released_) return;
            released_ = true;
            open_writer();
        }
        wake_.notify_all();
    }

private:
    // Read and write at once: never waits, and lets every reader through
    // while it stays open.
    void open_writer() {
        // Called with mutex_ held. Opening a FIFO with O_RDWR doesn't block on Linux, whereas
        // O_WRONLY would wait for a reader. O_CLOEXEC keeps programs started by the process from
        // holding the pipe open.
        if (writer_ < 0) writer_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    }

    fs::path path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    int writer_ = -1;
    std::thread guard_;
};

// overrideCursor() is null when no override is set, which reads as not busy.
bool busy_cursor_shown() {
    const QCursor* cursor = QGuiApplication::overrideCursor();
    return cursor && cursor->shape() == Qt::BusyCursor;
}

// Pads to two digits, so 3 gives 批量任务03.xlsx and 12 gives 批量任务12.xlsx: up to 99 the names sort as
// text in the order of their numbers.
std::string fmt_name(int i) { return "批量任务" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".xlsx"; }

// Gives each test its own folder, store and window. The window is real; what it would start or ask
// goes to launcher and prompt, where the test reads it.
class TasksPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<JsonStore>(config_file(dir.path()));
        // The fixture makes no file at this path, so no browser can be started from it.
        store->set_setting("chrome_path", path_text(dir / "no-chrome"));
        MainWindowOptions options;
        options.available_area = QRect(0, 0, 1920, 1040);
        options.app_dir = dir.path();
        options.store = store.get();
        options.prompt = &prompt;
        // Closing a window mustn't quit the application, which the next tests in the process still
        // use.
        options.quit_on_close = false;
        options.worker_launcher = &launcher;
        window = std::make_unique<MainWindow>(options);
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so the tests may use
        // page unchecked.
        ASSERT_NE(window->tasks_page, nullptr);
        page = window->tasks_page;
    }
    void TearDown() override {
        if (window) window->close();
    }
    // A placeholder file: the page never opens it.
    std::string touch(const std::string& file, const std::vector<std::string>& accounts = {}) {
        // Without accounts no batch is registered: the sheet is listed, but its accounts aren't
        // known. The result is the path in the queue's form, the one that goes into
        // account_task_key().
        fs::create_directories(task_sheets_dir(dir.path()));
        const fs::path path = task_sheets_dir(dir.path()) / file;
        std::ofstream(path) << "x";
        if (!accounts.empty())
            store->register_task_batch(path_text(path.stem()), {file}, "顺序发布", 1, Json::object(), accounts);
        return queue_sheet_path(path_text(path));
    }
    // Writes a workbook that can be read, one row per account, for tests that start a run. The
    // videos are paths only; no such files are made. As with touch(), the queue's form of the path
    // comes back.
    std::string real_sheet(const std::string& name, const std::vector<std::string>& accounts) {
        const fs::path path = task_sheets_dir(dir.path()) / (name + ".xlsx");
        std::vector<TaskSheetRow> rows;
        for (const std::string& a : accounts) {
            TaskSheetRow row{};
            row[0] = a;
            row[1] = "/videos/" + a + ".mp4";
            rows.push_back(row);
        }
        write_task_workbook(path, rows);
        store->register_task_batch(name, {name + ".xlsx"}, "顺序发布", 1, Json::object(), accounts);
        return queue_sheet_path(path_text(path));
    }
    // Ports follow the number of accounts already stored: 11555 for the first, then 11556 and
    // 11557, distinct as long as each name is new.
    void add_account(const std::string& name) {
        Account a;
        a.name = name;
        a.profile_dir = path_text(profiles_root(dir.path()) / name);
        a.port = 11555 + static_cast<int>(store->accounts().size());
        store->upsert_account(a);
    }
    // Sets the state of one sheet and account pair in the queue, with no worker behind it. Tests
    // refresh or switch to the page before they read it there.
    void set_state(const std::string& path, const std::string& account, const std::string& state) {
        window->run_queue->set_run_state(account_task_key(path, account), state);
    }
    // Exact match on the file name, -1 when the table doesn't show it: a sheet on another page of
    // the pager isn't found.
    int row_of(const std::string& file) {
        for (int r = 0; r < page->task_table->rowCount(); ++r)
            if (page->task_table->item(r, TASK_COL_FILE)->text() == QString::fromStdString(file)) return r;
        return -1;
    }
    // No null check: the row and the column have to exist.
    QString cell(int r, int c) { return page->task_table->item(r, c)->text(); }
    // In the order of the labels: the first counts the sheets being run and the third all sheets,
    // as {1, 1, 27, 1} and {1, 0, 1, 0} below show.
    std::vector<int> counters() {
        std::vector<int> out;
        for (QLabel* label : page->task_summary_labels) out.push_back(label->text().toInt());
        return out;
    }

    TempDir dir;
    std::unique_ptr<JsonStore> store;
    ScriptedPrompt prompt;
    ScriptedLauncher launcher;
    // Members are destroyed in reverse order, so the window goes first, while the store, prompt
    // and launcher it points to still live. Keep it below them.
    std::unique_ptr<MainWindow> window;
    TasksPage* page = nullptr;
};

TEST_F(TasksPageTest, LayoutAndHooksThatWait) {
    window->switch_page(2);
    EXPECT_EQ(page->task_table->columnCount(), 9);
    QStringList headers;
    for (int c = 0; c < 9; ++c) headers << page->task_table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers.join("|"), QStringLiteral("选择|任务表格|账号|已发 / 未发|更新时间|保存位置|执行状态|异常原因|任务操作"));
    EXPECT_EQ(page->task_log->placeholderText(),
              QStringLiteral("任务开始后，将在这里实时显示浏览器连接、素材处理、发布结果和错误原因。"));
    EXPECT_EQ(window->task_log_view, page->task_log);
    EXPECT_EQ(page->task_pagination->size_combo()->count(), 5);
    EXPECT_EQ(page->task_pagination->size_combo()->currentText(), QStringLiteral("10 条/页"));
    // The window fills the wizard's hooks.
    EXPECT_TRUE(page->new_task_button->isEnabled());
    touch("任务A.xlsx", {"X"});
    // The sheet was written after the page was shown, so the page is told to list the sheets
    // again.
    window->refresh_task_page();
    QPushButton* edit = page->row_button(0, TASK_BTN_EDIT);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), QStringLiteral("编辑"));
    EXPECT_TRUE(edit->isEnabled());
    // An empty hook disables its buttons and says why.
    page->hooks().edit_task_settings = nullptr;
    page->hooks().open_task_wizard = nullptr;
    page->hooks_changed();
    // Fetched again after each change of the hooks: a rebuilt row has new buttons, and the old
    // pointer might dangle.
    edit = page->row_button(0, TASK_BTN_EDIT);
    EXPECT_FALSE(edit->isEnabled()) << "waits for the wizard";
    EXPECT_FALSE(edit->toolTip().isEmpty());
    EXPECT_FALSE(page->new_task_button->isEnabled());
    EXPECT_FALSE(page->new_task_button->toolTip().isEmpty());
    // A hook filled later takes effect at once.
    std::string edited;
    page->hooks().edit_task_settings = [&](const std::string& path) { edited = path; };
    page->hooks_changed();
    edit = page->row_button(0, TASK_BTN_EDIT);
    EXPECT_TRUE(edit->isEnabled());
    QTest::mouseClick(edit, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(edited, page->row_path(0));
    // The run log reaches the page's view; "清空显示" empties only the view.
    window->append_log(QStringLiteral("测试行"));
    EXPECT_TRUE(page->task_log->toPlainText().contains(QStringLiteral("测试行")));
    QTest::mouseClick(page->clear_log_button, Qt::LeftButton);
    EXPECT_TRUE(page->task_log->toPlainText().isEmpty());
    EXPECT_TRUE(window->settings_log_view->toPlainText().contains(QStringLiteral("测试行")));
}

TEST_F(TasksPageTest, RowButtonsStayInViewAndCutCellsKeepTheirText) {
    touch("夏季美妆推广第二季合集.xlsx", {"小店日常", "美妆研究所", "口红试色"});
    store->set_task_error("夏季美妆推广第二季合集.xlsx",
                          Json{{"stage", "账号登录"}, {"reason", "账号登录已失效，请重新扫码登录。"}, {"advice", "请重新登录"}});
    // Visibility and geometry mean something only for a shown window; before show() the scroll bar
    // would count as hidden whatever the width.
    window->show();
    window->switch_page(2);
    for (const QSize size : {QSize(1280, 760), QSize(1920, 1040)}) {
        window->resize(size);
        // Gives the resize time to reach the table and its cell widgets before they are measured.
        QTest::qWait(50);
        const std::string name = std::to_string(size.width()) + "x" + std::to_string(size.height());
        QTableWidget* table = page->task_table;
        EXPECT_FALSE(table->horizontalScrollBar()->isVisible()) << name;
        QWidget* viewport = table->viewport();
        for (int which = 0; which < TASK_BUTTON_COUNT; ++which) {
            QPushButton* button = page->row_button(0, static_cast<TaskButton>(which));
            ASSERT_NE(button, nullptr);
            // A button's own position is relative to its cell widget; mapped to the viewport it
            // can be compared with the visible area.
            const QRect rect(button->mapTo(viewport, QPoint(0, 0)), button->size());
            EXPECT_TRUE(viewport->rect().contains(rect)) << name << " row button " << which;
            EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text())) << name << " " << which;
            // Side by side, never one over the other.
            if (which > 0) {
                QPushButton* before = page->row_button(0, static_cast<TaskButton>(which - 1));
                // QRect::right() is x + width - 1: a button at 0 that is 40 wide ends at 39, so a
                // neighbour starting at 40 passes and one at 39 fails.
                EXPECT_LT(before->geometry().right(), button->geometry().left())
                    << name << " button " << which - 1 << " " << before->geometry().x() << "+" << before->width()
                    << " overlaps button " << which << " at " << button->geometry().x() << " in a cell "
                    << button->parentWidget()->width() << " wide";
            }
        }
        // The task column keeps more than a few characters.
        EXPECT_GE(table->columnWidth(TASK_COL_FILE), 120) << name;
    }
    // Whatever is left out or cut is in a tooltip: the task's names its folder
    // and time, the state's the error.
    EXPECT_TRUE(page->task_table->item(0, TASK_COL_FILE)->toolTip().contains(QStringLiteral("保存位置：")));
    EXPECT_TRUE(page->task_table->item(0, TASK_COL_STATE)->toolTip().contains(QStringLiteral("账号登录已失效")));
    EXPECT_EQ(page->task_table->item(0, TASK_COL_ACCOUNTS)->toolTip(), QStringLiteral("小店日常、美妆研究所、口红试色"));
}

TEST_F(TasksPageTest, CellsCountersAndPager) {
    // 25 numbered sheets, one with recorded progress and one without a batch: 27 in all.
    for (int i = 0; i < 25; ++i) touch(fmt_name(i), {"X"});
    const std::string ten = touch("十条任务.xlsx", {"账号甲", "账号乙"});
    touch("无记录.xlsx");
    // Four row indices of ten are published, which the page shows as 4 / 6.
    store->set_task_progress("十条任务.xlsx", {0, 1, 2, 3}, 10);
    store->set_task_error("十条任务.xlsx",
                          Json{{"stage", "素材上传"}, {"reason", "上传超时"}, {"advice", "检查网络"}, {"row", 3}});
    // One account has finished and the other still runs; the sheet as a whole has to read "执行中".
    set_state(ten, "账号甲", "已完成");
    set_state(ten, "账号乙", "执行中");
    const std::string first = queue_sheet_path(path_text(task_sheets_dir(dir.path()) / fmt_name(0)));
    set_state(first, "X", "异常");
    const std::string second = queue_sheet_path(path_text(task_sheets_dir(dir.path()) / fmt_name(1)));
    set_state(second, "X", "排队中");
    QComboBox* sizes = page->task_pagination->size_combo();
    // As the operator picks an entry.
    auto choose = [sizes](const QString& text) {
        const int index = sizes->findText(text);
        // setCurrentIndex() from code doesn't emit activated(), which Qt keeps for a choice made
        // by the user, so the test emits it.
        sizes->setCurrentIndex(index);
        emit sizes->activated(index);
    };
    window->switch_page(2);
    EXPECT_EQ(page->task_table->rowCount(), 10);
    choose(QStringLiteral("全部"));
    ASSERT_EQ(page->task_table->rowCount(), 27);
    const int r = row_of("十条任务.xlsx");
    ASSERT_GE(r, 0);
    EXPECT_EQ(cell(r, TASK_COL_ACCOUNTS), QStringLiteral("账号甲、账号乙"));
    EXPECT_EQ(cell(r, TASK_COL_PROGRESS), QStringLiteral("已发 4 / 未发 6"));
    EXPECT_EQ(cell(r, TASK_COL_STATE), QStringLiteral("执行中"));
    EXPECT_EQ(page->task_table->item(r, TASK_COL_STATE)->foreground().color().name(), QStringLiteral("#25a56a"));
    // The error's row number is shown as stored, without adding one: 3 gives "第 3 条".
    EXPECT_EQ(cell(r, TASK_COL_ERROR), QStringLiteral("第 3 条 · 素材上传：上传超时"));
    EXPECT_EQ(page->task_table->item(r, TASK_COL_ERROR)->toolTip(),
              QStringLiteral("第 3 条 · 素材上传：上传超时\n处理建议：检查网络"));
    EXPECT_EQ(cell(r, TASK_COL_FOLDER), QString::fromStdString(path_text(path_from_text(ten).parent_path())));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}$"))
                    .match(cell(r, TASK_COL_UPDATED))
                    .hasMatch());
    const int bare = row_of("无记录.xlsx");
    EXPECT_EQ(cell(bare, TASK_COL_ACCOUNTS), QStringLiteral("未识别账号"));
    EXPECT_EQ(cell(bare, TASK_COL_PROGRESS), QStringLiteral("已发 0 / 未发 0"));
    EXPECT_EQ(cell(bare, TASK_COL_STATE), QStringLiteral("未开始"));
    EXPECT_EQ(cell(bare, TASK_COL_ERROR), QString());
    EXPECT_EQ(counters(), (std::vector<int>{1, 1, 27, 1}));

    // Page size 10: the third page holds the last seven, the counters all.
    choose(QStringLiteral("10 条/页"));
    // 27 sheets at 10 a page make pages of 10, 10 and 7, so two presses reach the last.
    QTest::mouseClick(page->task_pagination->next_button(), Qt::LeftButton);
    QTest::mouseClick(page->task_pagination->next_button(), Qt::LeftButton);
    EXPECT_EQ(page->task_table->rowCount(), 7);
    EXPECT_EQ(page->task_pagination->page_label()->text(), QStringLiteral("第 3 / 3 页"));
    EXPECT_EQ(counters(), (std::vector<int>{1, 1, 27, 1}));
}

TEST_F(TasksPageTest, ButtonsFollowTheState) {
    const std::string path = touch("任务A.xlsx", {"X"});
    // One line per state of the pair, with what each button must then allow. "异常" is the one state
    // that offers both start and stop: a failed sheet can be run again or closed.
    struct Row {
        const char* state;
        bool edit, start, pause, resume, stop;
    } rows[] = {
        {"未开始", true, true, false, false, false},  {"排队中", false, false, false, false, true},
        {"执行中", false, false, true, false, true},  {"已暂停", false, false, false, true, true},
        {"已停止", true, true, false, false, false},  {"已完成", true, true, false, false, false},
        {"异常", true, true, false, false, true},     {"今日已达上限", true, true, false, false, false},
    };
    // A button with an empty hook is disabled whatever the state, so both hooks are filled to let
    // the state alone decide.
    page->hooks().edit_task_settings = [](const std::string&) {};
    page->hooks().open_task_pool = [](const std::string&) {};
    for (const Row& r : rows) {
        set_state(path, "X", r.state);
        window->refresh_task_page();
        ASSERT_EQ(page->task_table->rowCount(), 1);
        EXPECT_TRUE(page->row_button(0, TASK_BTN_POOL)->isEnabled()) << r.state;
        EXPECT_EQ(page->row_button(0, TASK_BTN_EDIT)->isEnabled(), r.edit) << r.state;
        EXPECT_EQ(page->row_button(0, TASK_BTN_START)->isEnabled(), r.start) << r.state;
        EXPECT_EQ(page->row_button(0, TASK_BTN_PAUSE)->isEnabled(), r.pause) << r.state;
        EXPECT_EQ(page->row_button(0, TASK_BTN_RESUME)->isEnabled(), r.resume) << r.state;
        EXPECT_EQ(page->row_button(0, TASK_BTN_STOP)->isEnabled(), r.stop) << r.state;
    }
    // "停止" on an idle failed sheet confirms it at once.
    set_state(path, "X", "异常");
    window->refresh_task_page();
    QTest::mouseClick(page->row_button(0, TASK_BTN_STOP), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(cell(0, TASK_COL_STATE), QStringLiteral("已停止"));
}

TEST_F(TasksPageTest, StartFromTheRowRunsTheSheet) {
    add_account("X");
    add_account("Y");
    real_sheet("真实任务", {"X", "Y"});
    // A dry run asks no confirmation, so no answer has to be queued.
    window->dry_run_check->setChecked(true);
    window->switch_page(2);
    QTest::mouseClick(page->row_button(0, TASK_BTN_START), Qt::LeftButton);
    // The sheet is read off the window's thread; the start follows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.started.empty(); }));
    // Two accounts but one worker: pairs of the same sheet run one after the other, and the second
    // waits until the first has ended.
    ASSERT_EQ(launcher.started.size(), 1u);
    EXPECT_TRUE(launcher.started[0]->parameters.dry_run);
    EXPECT_EQ(cell(0, TASK_COL_STATE), QStringLiteral("执行中"));
    EXPECT_EQ(counters(), (std::vector<int>{1, 0, 1, 0}));
    EXPECT_TRUE(page->task_log->toPlainText().contains(QStringLiteral("任务已加入账号队列：真实任务；2 个账号")));
    // The 250 ms poll carries the worker's end to the page.
    launcher.started[0]->finish();
    // 400 ms is longer than one poll of 250 ms, so a poll can see the ended worker and start the
    // next pair.
    QTest::qWait(400);
    ASSERT_EQ(launcher.started.size(), 2u);
    launcher.started[1]->finish();
    QTest::qWait(400);
    EXPECT_EQ(cell(0, TASK_COL_STATE), QStringLiteral("已完成"));
    EXPECT_TRUE(page->task_log->toPlainText().contains(QStringLiteral("全部排队任务已经执行结束。")));
}

TEST_F(TasksPageTest, ClosingWhilePairsRunOrWaitAsksFirstAndNoKeepsThemRunning) {
    add_account("X");
    add_account("Y");
    real_sheet("真实任务", {"X", "Y"});
    window->dry_run_check->setChecked(true);
    window->show();
    window->switch_page(2);
    QTest::mouseClick(page->row_button(0, TASK_BTN_START), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.started.empty(); }));
    ASSERT_EQ(window->active_pair_count(), 2u);  // one runs, one waits

    prompt.questions.push_back(false);
    EXPECT_FALSE(window->close());
    ASSERT_EQ(prompt.of_kind("question").size(), 1u);
    EXPECT_EQ(prompt.of_kind("question")[0].text, "有 2 个账号任务正在运行或排队，退出将停止它们。确定退出吗？");
    EXPECT_EQ(prompt.of_kind("question")[0].default_answer, DefaultAnswer::No);
    EXPECT_FALSE(window->is_closed());
    // The timer must outlive the refused close: without the poll the end of the running worker
    // would not reach the page and the waiting pair would not start.
    EXPECT_TRUE(window->worker_poll_timer->isActive());
    EXPECT_EQ(window->active_pair_count(), 2u);

    prompt.questions.push_back(true);
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(window->is_closed());
    EXPECT_EQ(window->active_pair_count(), 0u);
}

TEST_F(TasksPageTest, ClosingAnIdleWindowAsksNothing) {
    window->show();
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(prompt.of_kind("question").empty());
}

TEST_F(TasksPageTest, DeleteWithBookkeeping) {
    add_account("X");
    add_account("Y");
    const std::string running = real_sheet("运行中任务", {"X"});
    const std::string queued = real_sheet("排队任务", {"X"});
    const std::string idle = touch("空闲任务.xlsx", {"Y"});
    window->dry_run_check->setChecked(true);
    // Without rows the sheet is read off the window's thread first.
    ASSERT_TRUE(window->enqueue_account_task(running, store->accounts()[0], true, true));
    // The first pair has to be running before the second is added. Both use account X, so the
    // second then stays queued, and the test has one sheet of each kind: running, queued and idle.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->run_queue->is_running(account_task_key(running, "X")); }));
    ASSERT_TRUE(window->enqueue_account_task(queued, store->accounts()[0], true, true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->run_queue->is_queued(account_task_key(queued, "X")); }));
    // Three kinds of bookkeeping under the file name: the progress, the daily count, stored as
    // "排队任务.xlsx::X", and the error. All must go with the sheet, or a new sheet of that name would
    // start with them.
    store->set_task_progress("排队任务.xlsx", {0}, 1);
    store->add_task_daily_published("排队任务.xlsx", 1, "X");
    store->set_task_error("排队任务.xlsx", Json{{"reason", "旧错误"}});
    // The deleted sheet's journal goes with it: a sheet made again at the
    // path inherits none of its attempts.
    const fs::path journal = run_journal_path(dir.path(), queued, "X");
    {
        // The inner block closes the journal before the deletion. It is opened with the sheet's
        // current generation and left with one attempt that has no result.
        RunJournal j = RunJournal::open(journal, queued, "排队任务.xlsx", "X", 1, sheet_generation(*store, "排队任务.xlsx"));
        j.attempt_started(0, 100);
    }
    window->switch_page(2);

    page->delete_selected_tasks();
    EXPECT_EQ(prompt.last().title, "未选择任务");

    // With only the running sheet ticked nothing is left to delete, so a message comes instead of
    // the question.
    page->task_check_changed(running, true);
    page->delete_selected_tasks();
    EXPECT_EQ(prompt.last().title, "任务正在执行");

    // One of three rows is ticked: the toggle completes the selection rather than clearing or
    // inverting it.
    page->toggle_all_tasks();
    EXPECT_EQ(page->selection().sorted().size(), 3u) << "all rows of the page are ticked";
    prompt.questions.push_back(false);
    page->delete_selected_tasks();
    EXPECT_EQ(prompt.last().title, "删除所选任务");
    EXPECT_EQ(prompt.last().default_answer, DefaultAnswer::No);
    // The question names two of the three ticked sheets: the running one is left out before it is
    // asked.
    EXPECT_EQ(prompt.last().text,
              "确定删除以下 2 个任务表格吗？\n\n• 排队任务.xlsx\n• 空闲任务.xlsx\n\n将删除任务 Excel 和对应发布进度，但不会删除账号或浏览器分身。");
    EXPECT_TRUE(fs::exists(queued)) << "answered No";

    prompt.questions.push_back(true);
    page->delete_selected_tasks();
    EXPECT_FALSE(fs::exists(queued));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(idle));
    EXPECT_TRUE(fs::exists(running));
    // A pair left in the queue would later start a worker on a sheet that is gone.
    EXPECT_FALSE(window->run_queue->is_queued(account_task_key(queued, "X")));
    const Json doc = store->data_copy();
    EXPECT_FALSE(doc["task_progress"].contains("排队任务.xlsx"));
    EXPECT_FALSE(doc["task_daily_counts"].contains("排队任务.xlsx::X"));
    EXPECT_TRUE(store->task_error("排队任务.xlsx").empty());
    EXPECT_TRUE(store->task_batch("排队任务.xlsx").empty());
    EXPECT_TRUE(store->task_batch("空闲任务.xlsx").empty());
    EXPECT_FALSE(store->task_batch("运行中任务.xlsx").empty());
    // Comes after the deletion, as the running sheet was ticked too; its tick stays, while those
    // of the deleted sheets go.
    EXPECT_EQ(prompt.last().title, "部分任务未删除");
    EXPECT_EQ(prompt.last().text, "以下任务仍在执行，未删除：\n• 运行中任务.xlsx");
    EXPECT_TRUE(page->task_log->toPlainText().contains(QStringLiteral("已删除任务：排队任务.xlsx、空闲任务.xlsx")));
    EXPECT_EQ(page->task_table->rowCount(), 1);
    EXPECT_EQ(page->selection().sorted(), std::vector<std::string>{running});
}

TEST_F(TasksPageTest, StartReadsTheSheetOffTheWindowThread) {
    add_account("X");
    // Placed outside the sheets folder, so that listing that folder doesn't meet the pipe.
    HeldSheet held(dir / "管道任务.xlsx");
    const std::string path = path_text(held.path());
    // Returns while the read is blocked; a read on this thread would stay here until the guard
    // opens the pipe after 60 s.
    window->execute_task_file(path);
    // Back while the read still waits on the pipe: it runs on another thread.
    EXPECT_EQ(window->sheet_reads_active(), 1);
    EXPECT_TRUE(window->run_queue->is_reading(path));
    EXPECT_TRUE(busy_cursor_shown());
    // The event loop goes on meanwhile, and a second press adds no read.
    bool turned = false;
    // A zero timer fires only when the event loop turns, so turned shows that the window still
    // handles events.
    QTimer::singleShot(0, window.get(), [&] { turned = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return turned; }));
    window->execute_task_file(path);
    EXPECT_EQ(window->sheet_reads_active(), 1);
    EXPECT_TRUE(prompt.shown.empty()) << "boxes come after the read";

    held.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompt.shown.empty(); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->sheet_reads_active() == 0; }));
    ASSERT_EQ(prompt.shown.size(), 1u) << "one box for both presses";
    EXPECT_EQ(prompt.last().kind, "critical");
    EXPECT_EQ(prompt.last().title, "读取任务表格失败");
    // rfind(prefix, 0) == 0 tests for a start; the reason that follows isn't fixed here.
    EXPECT_EQ(prompt.last().text.rfind("无法读取“管道任务.xlsx”：", 0), 0u) << prompt.last().text;
    EXPECT_FALSE(window->run_queue->is_reading(path));
    EXPECT_FALSE(busy_cursor_shown());
}

TEST_F(TasksPageTest, SecondStartWhileTheSheetIsReadIsIgnored) {
    add_account("X");
    add_account("Y");
    add_account("Z");
    real_sheet("双击任务", {"X", "Y"});
    real_sheet("第二任务", {"Z"});
    window->dry_run_check->setChecked(true);
    window->switch_page(2);
    const int row = row_of("双击任务.xlsx");
    ASSERT_GE(row, 0);
    // Both clicks are taken before the first read is back.
    QTest::mouseClick(page->row_button(row, TASK_BTN_START), Qt::LeftButton);
    QTest::mouseClick(page->row_button(row, TASK_BTN_START), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.started.empty() && window->sheet_reads_active() == 0; }));
    QTest::qWait(0);
    EXPECT_EQ(launcher.started.size(), 1u);
    // One worker started and one pair waiting make up the two accounts of the sheet, so the second
    // click added nothing.
    EXPECT_EQ(window->run_queue->queued_keys().size(), 1u);
    EXPECT_TRUE(prompt.shown.empty()) << "the second press was no second start: " << prompt.last().title;
    EXPECT_EQ(page->task_log->toPlainText().count(QStringLiteral("任务已加入账号队列：双击任务；2 个账号")), 1);
    // Once it is back, "开始" says so as ever.
    window->execute_task_file(path_text(task_sheets_dir(dir.path()) / "双击任务.xlsx"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompt.shown.empty(); }));
    EXPECT_EQ(prompt.last().title, "任务已加入调度");

    // The ticked accounts' run, pressed twice before its reads are back.
    window->switch_page(1);
    window->accounts_page->toggle_all_account_checks();
    ASSERT_EQ(window->selected_accounts().size(), 3u);
    window->start_publish();
    window->start_publish();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->current_page() == 1 && window->sheet_reads_active() == 0 &&
                                             !window->run_queue->publish_reading(); }));
    const QString log = page->task_log->toPlainText();
    EXPECT_EQ(log.count(QStringLiteral("开始调度：账号 3 个")), 1);
    EXPECT_EQ(log.count(QStringLiteral("任务已进入队列：第二任务.xlsx")), 1);
    // The one box is the earlier "任务已加入调度"; the second start_publish() added none.
    EXPECT_EQ(prompt.shown.size(), 1u) << prompt.last().title;
}

TEST_F(TasksPageTest, ClosingWhileSheetsAreReadStartsNothing) {
    add_account("X");
    const std::string sheet = real_sheet("关闭前任务", {"X"});
    HeldSheet held(dir / "管道任务.xlsx");
    window->dry_run_check->setChecked(true);
    window->switch_page(1);
    window->accounts_page->toggle_all_account_checks();
    ASSERT_EQ(window->selected_accounts().size(), 1u);
    window->execute_task_file(sheet);                 // its result is on its way
    window->execute_task_file(path_text(held.path()));  // still reading
    window->start_publish();
    // Three reads: one whose result waits for the event loop, one stuck on the pipe, and that of
    // start_publish().
    EXPECT_EQ(window->sheet_reads_active(), 3);
    // No pair is active while the sheets are still being read, so close() asks nothing.
    window->close();
    ASSERT_TRUE(window->is_closed());
    // The results come back to a closed window: they must be counted off and the cursor restored,
    // but start nothing and show no box.
    held.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->sheet_reads_active() == 0; }));
    QTest::qWait(50);
    EXPECT_TRUE(launcher.started.empty());
    EXPECT_FALSE(window->has_active_account_tasks());
    EXPECT_TRUE(prompt.shown.empty()) << prompt.last().title;
    EXPECT_FALSE(page->task_log->toPlainText().contains(QStringLiteral("任务已进入队列")));
    EXPECT_FALSE(busy_cursor_shown());

    // Destroyed with a read in flight: the read is waited for, its result
    // dropped.
    window->execute_task_file(sheet);
    // page dangles from here on, and TearDown() finds a null window. The destructor mustn't return
    // while the read can still deliver to the window.
    window.reset();
    EXPECT_TRUE(launcher.started.empty());
    EXPECT_FALSE(busy_cursor_shown());
}

TEST_F(TasksPageTest, OpenTheTaskFolder) {
    QString opened;
    page->hooks().open_folder = [&](const QString& folder) { opened = folder; };
    QTest::mouseClick(page->open_folder_button, Qt::LeftButton);
    EXPECT_EQ(opened, QString::fromStdString(path_text(task_sheets_dir(dir.path()))));
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// An attempt whose outcome is not known reads "待核验" on its row; "重新核验"
// queues a look only; "确认未发布，重新上传" asks first (showing when the attempt
// started, No by default) and only a Yes closes the attempt and queues the
// row's upload.
TEST_F(TasksPageTest, PendingAttemptIsLookedForAndUploadedAgainOnlyOnTheOperatorsWord) {
    add_account("X");
    const std::string path = real_sheet("核验任务", {"X"});
    // Built from local time, so the time expected in the box is the same in any time zone.
    const double started = static_cast<double>(orvane::testing::local_epoch(2026, 5, 1, 9, 30, 5));
    {
        // The block closes the journal before the queue reads it. attempt_started() with no result
        // after it is what makes an attempt pending.
        RunJournal journal = RunJournal::open(run_journal_path(dir.path(), path, "X"), path, "核验任务.xlsx", "X", 1,
                                              sheet_generation(*store, "核验任务.xlsx"));
        journal.attempt_started(0, started);
    }
    // The window was built before the journal was written, so the queue is told to read the
    // attempts again before the page is drawn.
    window->run_queue->reread_pending_attempts();
    window->switch_page(2);
    page->refresh_task_page();
    ASSERT_EQ(page->task_table->rowCount(), 1);
    EXPECT_EQ(cell(0, TASK_COL_STATE), QStringLiteral("待核验"));
    QWidget* actions = page->task_table->cellWidget(0, TASK_COL_ACTIONS);
    ASSERT_NE(actions, nullptr);
    auto* verify = actions->findChild<QPushButton*>(QStringLiteral("verify_pending"));
    auto* unpublished = actions->findChild<QPushButton*>(QStringLiteral("confirm_unpublished"));
    ASSERT_TRUE(verify && unpublished);
    EXPECT_EQ(verify->accessibleName(), QStringLiteral("重新核验"));
    EXPECT_EQ(unpublished->accessibleName(), QStringLiteral("确认未发布，重新上传"));

    // No: nothing changes, nothing starts.
    prompt.questions.push_back(false);
    QTest::mouseClick(unpublished, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompt.shown.empty(); }));
    EXPECT_EQ(prompt.last().kind, "ask:确认未发布，重新上传");
    EXPECT_EQ(prompt.last().default_answer, DefaultAnswer::No);
    EXPECT_NE(prompt.last().text.find("2026-05-01 09:30:05"), std::string::npos) << prompt.last().text;
    // Time for a wrong start to show; a check right after the box could pass too early.
    QTest::qWait(50);
    EXPECT_TRUE(launcher.started.empty());
    EXPECT_EQ(window->run_queue->pending_attempts_of(path).size(), 1u);

    // A look only: the worker is told to upload nothing.
    verify = page->task_table->cellWidget(0, TASK_COL_ACTIONS)->findChild<QPushButton*>(QStringLiteral("verify_pending"));
    // The button was fetched afresh, since a refresh may have replaced the row's action cell.
    QTest::mouseClick(verify, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.started.empty(); }));
    EXPECT_TRUE(json_bool(launcher.started[0]->parameters.settings, "verify_only", false));
    EXPECT_EQ(launcher.started[0]->parameters.settings["retry_row_indices"], Json::array({0}));
    // The worker reports neither success nor failure but one pending row, so the attempt stays
    // open and the sheet returns to "待核验".
    launcher.started[0]->finish(Json::array({Json{{"account", "X"}, {"success", 0}, {"failed", 0},
                                                  {"pending_verification", 1},
                                                  {"error", Json{{"stage", "发布结果核验"}, {"reason", "待核验：仍未找到"}}}}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(0, TASK_COL_STATE) == QStringLiteral("待核验"); }));

    // Yes: the attempt is closed and the row is uploaded again.
    prompt.questions.push_back(true);
    unpublished =
        page->task_table->cellWidget(0, TASK_COL_ACTIONS)->findChild<QPushButton*>(QStringLiteral("confirm_unpublished"));
    QTest::mouseClick(unpublished, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.started.size() == 2; }));
    EXPECT_FALSE(json_bool(launcher.started[1]->parameters.settings, "verify_only", false));
    EXPECT_EQ(launcher.started[1]->parameters.settings["retry_row_indices"], Json::array({0}));
    // Read from the file, not from the queue: the attempt has to be closed on disk, or it would
    // read as pending again at the next reading.
    EXPECT_TRUE(read_run_journal(run_journal_path(dir.path(), path, "X")).open_attempts().empty());
}

// A row waiting for its check carries two more buttons: they too stay in
// view, side by side and readable, at a laptop's size.
TEST_F(TasksPageTest, PendingRowButtonsStayInView) {
    add_account("X");
    const std::string path = real_sheet("夏季美妆推广第二季核验", {"X"});
    {
        RunJournal journal = RunJournal::open(run_journal_path(dir.path(), path, "X"), path, "夏季美妆推广第二季核验.xlsx",
                                              "X", 1, sheet_generation(*store, "夏季美妆推广第二季核验.xlsx"));
        journal.attempt_started(0, 1.7e9);
    }
    window->run_queue->reread_pending_attempts();
    window->show();
    window->switch_page(2);
    page->refresh_task_page();
    for (const QSize size : {QSize(1280, 760), QSize(1366, 768), QSize(1920, 1040)}) {
        window->resize(size);
        QTest::qWait(50);
        const std::string name = std::to_string(size.width()) + "x" + std::to_string(size.height());
        QTableWidget* table = page->task_table;
        ASSERT_EQ(table->rowCount(), 1);
        EXPECT_FALSE(table->horizontalScrollBar()->isVisible()) << name;
        QWidget* viewport = table->viewport();
        QList<QPushButton*> buttons;
        for (QPushButton* b : table->cellWidget(0, TASK_COL_ACTIONS)->findChildren<QPushButton*>())
            if (b->isVisible()) buttons.push_back(b);
        // findChildren() gives no order by position, so the visible buttons are sorted by x; the
        // comparison of neighbours below relies on it.
        std::sort(buttons.begin(), buttons.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
        // Pause, resume and stop make room: the pair is not at work.
        ASSERT_EQ(buttons.size(), TASK_BUTTON_COUNT - 1) << name;
        // Three of the usual buttons give way to two, which makes TASK_BUTTON_COUNT - 1. The count
        // is asserted first, so that indices 3 and 4 exist.
        EXPECT_EQ(buttons[3]->accessibleName(), QStringLiteral("重新核验")) << name;
        EXPECT_EQ(buttons[4]->accessibleName(), QStringLiteral("确认未发布，重新上传")) << name;
        for (int i = 0; i < buttons.size(); ++i) {
            QPushButton* b = buttons[i];
            const QRect rect(b->mapTo(viewport, QPoint(0, 0)), b->size());
            EXPECT_TRUE(viewport->rect().contains(rect)) << name << " " << b->text().toStdString() << " " << rect.x() << "+" << rect.width() << " in " << viewport->width();
            EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text())) << name << " " << b->text().toStdString();
            if (i > 0) EXPECT_LT(buttons[i - 1]->geometry().right(), b->geometry().left()) << name << " " << b->text().toStdString();
        }
    }
}

}  // namespace
}  // namespace orvane
