/*
 * Builds a page with a new-task banner, a rehearsal notice, four counters, a live run monitor, a
 * paged table of task sheets and a log box. The constructor creates the widgets and ends with the
 * first fill; from then on refresh_task_page rebuilds the visible rows from the task service and
 * the queue. Ticks live in selection_, keyed by sheet path, so they outlast the table items, and
 * filling_ tells the page's own edits from the user's. Row buttons carry a copy of the path and
 * hand their work to the queue or a hook through the event loop. Deletion asks first, then redraws
 * and reports what was left.
 */
#include "gui/tasks/tasks_page.h"

#include "common/app_info.h"
#include "common/text.h"
#include "gui/tasks/run_monitor_view.h"
#include "gui/widgets/pagination_bar.h"
#include "gui/widgets/row_actions_accessible.h"
#include "gui/widgets/text.h"
#include "gui/widgets/widgets.h"
#include "publishing/publish_verification.h"
#include "publishing/task_run_queue.h"
#include "store/json_store.h"
#include "tasks/task_service.h"

#include <fmt/format.h>

#include <QColor>
#include <QEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace orvane {

namespace {

// fit_columns reads the widths from task_column_widths by this page's TaskColumn numbers, so both
// numberings must agree. The build stops if the count or one of these three positions drifts
// apart; a column moved elsewhere in the list is not caught here.
static_assert(TASK_COLUMN_COUNT == TASK_TABLE_COLUMNS && TASK_COL_ACTIONS == TCOL_ACTIONS &&
              TASK_COL_FOLDER == TCOL_FOLDER && TASK_COL_UPDATED == TCOL_UPDATED);

// Kept on the check item of a row and read back by row_path and item_changed. Starting above
// Qt::UserRole keeps it clear of the roles Qt uses itself.
constexpr int PATH_ROLE = Qt::UserRole + 1;
constexpr const char* PATH_PROPERTY = "task_path";

// The button comes back without a parent, so the caller must put it into a layout or parent it, or
// nothing owns it. The optional name becomes the object name, which style sheets can select on.
QPushButton* button(const QString& text, const char* name = nullptr) {
    auto* b = new QPushButton(text);
    if (name) b->setObjectName(QString::fromLatin1(name));
    b->setAccessibleName(text);
    return b;
}

// The reason shows as a tooltip only while the button is disabled; enabling it clears the text, so
// an old reason does not linger.
void set_available(QPushButton* b, bool available, const char* why) {
    b->setEnabled(available);
    b->setToolTip(available ? QString() : QString::fromUtf8(why));
}

}  // namespace

TasksPage::TasksPage(JsonStore& store, TaskService& tasks, TaskRunQueue& queue, Prompt& prompt, TasksPageHooks hooks,
                     QWidget* parent)
    : QWidget(parent), store_(store), tasks_(tasks), queue_(queue), prompt_(prompt), hooks_(std::move(hooks)) {
    // On a short window the page scrolls instead of squeezing the table to
    // nothing: the table keeps room for three rows.
    QVBoxLayout* layout = scrolling_page(this);
    // The cards are parented to the scrolled content, not to the page itself, so that they move
    // with the scroll area.
    QWidget* content = layout->parentWidget();

    auto* banner = make_card(content);
    auto* banner_row = new QHBoxLayout(banner);
    banner_row->setContentsMargins(24, 12, 24, 12);
    auto* banner_text = new QVBoxLayout;
    banner_text->addWidget(named_label(QStringLiteral("发布任务"), "title"));
    banner_text->addWidget(
        named_label(QStringLiteral("按照账号、素材和发布规则创建任务，由调度器自动分配并发队列。"), "muted"));
    banner_row->addLayout(banner_text);
    banner_row->addStretch();
    new_task_button = button(QStringLiteral("＋ 新建发布任务"), "primary");
    // The hook is looked up at the click, not copied here, so one filled in later through hooks()
    // works without connecting again. The test matters because calling an empty std::function
    // throws.
    connect(new_task_button, &QPushButton::clicked, this, [this] {
        if (hooks_.open_task_wizard) hooks_.open_task_wizard();
    });
    banner_row->addWidget(new_task_button);
    layout->addWidget(banner);

    rehearsal_banner = new QLabel(QStringLiteral(
        "演练模式已开启：全部任务在本机模拟的创作者中心执行，不访问真实平台，不使用账号的真实登录信息和代理。"
        "演练的进度、每日计数和发布记录单独保存，不计入真实任务。"), content);
    rehearsal_banner->setObjectName(QStringLiteral("rehearsalBanner"));
    rehearsal_banner->setWordWrap(true);
    rehearsal_banner->setAccessibleName(QStringLiteral("演练模式已开启"));
    rehearsal_banner->setStyleSheet(QStringLiteral(
        "QLabel#rehearsalBanner { background: #fff4e5; color: #8a4b00; border: 2px solid #f0a030;"
        " border-radius: 8px; padding: 10px 16px; font-weight: bold; }"));
    rehearsal_banner->setVisible(false);
    layout->addWidget(rehearsal_banner);

    auto* counters = new QGridLayout;
    counters->setHorizontalSpacing(14);
    // The order is tied to the values array in refresh_task_page: running, queued, sheets, failed.
    // Changing one without the other puts numbers under the wrong captions.
    const char* captions[] = {"运行中", "待执行", "任务表格", "异常任务"};
    for (int i = 0; i < 4; ++i) {
        // Caption and number on one line: the table keeps the height.
        auto* card = make_card(content);
        auto* box = new QHBoxLayout(card);
        box->setContentsMargins(20, 10, 20, 10);
        box->addWidget(named_label(QString::fromUtf8(captions[i]), "muted"));
        box->addStretch();
        task_summary_labels[i] = named_label(QStringLiteral("0"), "title");
        task_summary_labels[i]->setAccessibleName(QString::fromUtf8(captions[i]));
        box->addWidget(task_summary_labels[i]);
        counters->addWidget(card, 0, i);
    }
    layout->addLayout(counters);
    run_monitor = new RunMonitorView(queue_, RunMonitorView::Form::full, content);
    layout->addWidget(run_monitor);

    auto* task_card = make_card(content);
    auto* task_box = new QVBoxLayout(task_card);
    task_box->setContentsMargins(20, 14, 20, 14);
    auto* header = new QHBoxLayout;
    auto* heading = new QLabel(QStringLiteral("<b>已生成的发布任务</b>"));
    heading->setTextFormat(Qt::RichText);
    header->addWidget(heading);
    toggle_all_button = button(QStringLiteral("全选 / 取消全选"));
    delete_button = button(QStringLiteral("删除所选任务"), "danger");
    open_folder_button = button(QStringLiteral("打开任务表格目录"));
    connect(toggle_all_button, &QPushButton::clicked, this, &TasksPage::toggle_all_tasks);
    connect(delete_button, &QPushButton::clicked, this, &TasksPage::delete_selected_tasks);
    connect(open_folder_button, &QPushButton::clicked, this, &TasksPage::open_task_folder);
    header->addWidget(toggle_all_button);
    header->addWidget(delete_button);
    header->addStretch();
    header->addWidget(open_folder_button);
    task_box->addLayout(header);

    task_table = readable_table(new QTableWidget(0, TASK_COLUMN_COUNT, task_card));
    // The names stand in TaskButton order, the same order in which make_actions_cell adds the
    // buttons.
    expose_row_actions(task_table, TASK_COL_ACTIONS, TASK_COL_FILE,
                       {QStringLiteral("任务池"), QStringLiteral("编辑"), QStringLiteral("开始"), QStringLiteral("暂停"),
                        QStringLiteral("继续"), QStringLiteral("停止")},
                       {}, QStringLiteral("任务"));
    task_table->setAccessibleName(QStringLiteral("已生成的发布任务"));
    task_table->setHorizontalHeaderLabels({QStringLiteral("选择"), QStringLiteral("任务表格"), QStringLiteral("账号"),
                                           QStringLiteral("已发 / 未发"), QStringLiteral("更新时间"),
                                           QStringLiteral("保存位置"), QStringLiteral("执行状态"),
                                           QStringLiteral("异常原因"), QStringLiteral("任务操作")});
    task_table->verticalHeader()->setVisible(false);
    task_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    task_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Tab leaves the table for the next widget instead of stepping through its cells.
    task_table->setTabKeyNavigation(false);
    // The columns follow the table's width (task_column_widths): the row
    // buttons always in view, never a horizontal scroll bar.
    QHeaderView* columns = task_table->horizontalHeader();
    columns->setStretchLastSection(false);
    // With the style's own minimum in force, a narrow width from fit_columns could be widened and
    // push the last column out of view. The Fixed mode below keeps the user from dragging
    // sections, so widths come from code alone.
    columns->setMinimumSectionSize(0);
    columns->setSectionResizeMode(QHeaderView::Fixed);
    task_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The viewport is watched rather than the table because its width already excludes the
    // vertical scroll bar. When added rows bring that bar up, the viewport shrinks and the columns
    // are fitted again.
    task_table->viewport()->installEventFilter(this);
    // The sheet's 48-pixel buttons would not fit a 60-pixel row; six of them
    // share one compact cell.
    task_table->setStyleSheet(QStringLiteral(
        "QTableWidget { font-size: 16px; } QHeaderView::section { font-size: 16px; padding: 9px 6px; } "
        "QTableWidget::item { padding: 0px 8px; } "
        "QPushButton { min-height: 38px; padding: 0px 6px; font-size: 15px; }"));
    // This signal also fires for changes made by code, which is why the methods that set check
    // states raise filling_ first.
    connect(task_table, &QTableWidget::itemChanged, this, &TasksPage::item_changed);
    // 238 pixels in all, of which 180 are the three rows of 60.
    task_table->setMinimumHeight(54 + 3 * 60 + 4);
    task_box->addWidget(task_table, 1);
    task_pagination = new PaginationBar(10, {10, 30, 50, 100, 0}, task_card);
    // A change in the pagination bar goes through the full redraw, which cuts a new slice of the
    // files.
    connect(task_pagination, &PaginationBar::changed, this, &TasksPage::refresh_task_page);
    task_box->addWidget(task_pagination);
    layout->addWidget(task_card, 1);

    auto* log_card = make_card(content);
    auto* log_box = new QVBoxLayout(log_card);
    log_box->setContentsMargins(20, 10, 20, 12);
    auto* log_header = new QHBoxLayout;
    auto* log_title = new QLabel(QStringLiteral("<b>运行日志</b>"));
    log_title->setTextFormat(Qt::RichText);
    log_header->addWidget(log_title);
    log_header->addStretch();
    clear_log_button = button(QStringLiteral("清空显示"));
    log_header->addWidget(clear_log_button);
    log_box->addLayout(log_header);
    task_log = new QPlainTextEdit(log_card);
    task_log->setReadOnly(true);
    task_log->setAccessibleName(QStringLiteral("运行日志"));
    task_log->setMinimumHeight(90);
    task_log->setMaximumHeight(140);
    task_log->setPlaceholderText(
        QStringLiteral("任务开始后，将在这里实时显示浏览器连接、素材处理、发布结果和错误原因。"));
    // This empties the widget's text and nothing else. The page's own messages go to the log hook,
    // not straight into this box.
    connect(clear_log_button, &QPushButton::clicked, task_log, &QPlainTextEdit::clear);
    log_box->addWidget(task_log);
    layout->addWidget(log_card);

    // Must stay last: it fills the table, the pagination slice and the counters, so those widgets
    // have to exist. The refreshed signal of this first fill goes out before a caller can connect
    // to the new page.
    hooks_changed();
}

// The event is passed on to the base class after the columns are fitted, so the table still
// handles its own resize. Returning true here would swallow it.
bool TasksPage::eventFilter(QObject* watched, QEvent* event) {
    if (task_table && watched == task_table->viewport() && event->type() == QEvent::Resize) fit_columns();
    return QWidget::eventFilter(watched, event);
}

// A width of 0 means the column is left out at this size. Visibility is settled before the width
// is compared, because Qt reports 0 as the width of a hidden column. Values that already match are
// skipped to spare needless layout work.
void TasksPage::fit_columns() {
    const auto widths = task_column_widths(task_table->viewport()->width());
    for (int c = 0; c < TASK_COLUMN_COUNT; ++c) {
        const bool hidden = widths[c] == 0;
        if (task_table->isColumnHidden(c) != hidden) task_table->setColumnHidden(c, hidden);
        if (!hidden && task_table->columnWidth(c) != widths[c]) task_table->setColumnWidth(c, widths[c]);
    }
}

// To be called after hooks are filled through hooks(). The wizard button is updated directly, but
// the pool and edit buttons take their state when their cell is built, so the table has to be
// redrawn as well.
void TasksPage::hooks_changed() {
    set_available(new_task_button, static_cast<bool>(hooks_.open_task_wizard), TASK_WIZARD_PENDING_TIP);
    refresh_task_page();
}

// Without a log hook the line is dropped silently.
void TasksPage::log(const QString& line) {
    if (hooks_.log) hooks_.log(line);
}

// The row counts within the visible page, not within the whole list of files. A row outside the
// table has no item and gives an empty string.
std::string TasksPage::row_path(int row) const {
    auto* item = task_table->item(row, TASK_COL_CHECK);
    return item ? item->data(PATH_ROLE).toString().toStdString() : std::string();
}

// Finds a button by its position among the cell's direct children, so it relies on
// make_actions_cell adding the six standard buttons first and in TaskButton order. Hidden buttons
// still count, and the two for pending rows come after them, so the positions hold. A row without
// a cell gives null.
QPushButton* TasksPage::row_button(int row, TaskButton which) const {
    QWidget* cell = task_table->cellWidget(row, TASK_COL_ACTIONS);
    if (!cell) return nullptr;
    const auto buttons = cell->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
    return which < buttons.size() ? buttons[which] : nullptr;
}

// Builds a fresh cell on every redraw. The row passed in is gone by the time a button is clicked,
// so the slots capture copies of what they need from it.
QWidget* TasksPage::make_actions_cell(const TaskPageRow& row) {
    auto* cell = new QWidget;
    cell->setProperty(PATH_PROPERTY, qs(row.path));
    auto* line = new QHBoxLayout(cell);
    line->setContentsMargins(4, 4, 4, 4);
    // The 314 pixels named below are 66 + 5 × 44 = 286 for the buttons, 5 × 4 = 20 for the gaps
    // and 2 × 4 = 8 for the side margins. A wider button, gap or margin has to be checked against
    // the 319 available.
    line->setSpacing(4);
    struct ButtonLook {
        const char* text;
        const char* style;
        int width;
    // The cell is the column less the items' padding (16 px) and the grid
    // line: 319 of the column's 336 px. The least widths with margins and
    // spacing (314 px) fit inside it, so no button is laid over another.
    } looks[TASK_BUTTON_COUNT] = {{"任务池", nullptr, 66}, {"编辑", nullptr, 44},    {"开始", "primary", 44},
                                  {"暂停", nullptr, 44},   {"继续", nullptr, 44},    {"停止", "danger", 44}};
    // Indexed with the same i as looks, so both lists must keep TaskButton order.
    const bool enabled[TASK_BUTTON_COUNT] = {row.actions.pool,  row.actions.edit,   row.actions.start,
                                             row.actions.pause, row.actions.resume, row.actions.stop};
    const std::string path = row.path;
    for (int i = 0; i < TASK_BUTTON_COUNT; ++i) {
        QPushButton* b = button(QString::fromUtf8(looks[i].text), looks[i].style);
        b->setParent(cell);
        b->setMinimumWidth(looks[i].width);
        // Keyboard focus stays off buttons that the next redraw deletes.
        b->setFocusPolicy(Qt::NoFocus);
        b->setEnabled(enabled[i]);
        line->addWidget(b);
        // Each action redraws the table, which deletes this button: it runs
        // once the click has returned.
        auto later = [this](std::function<void()> action) {
            // Passing the page as context drops the pending action if the page is destroyed before
            // the timer fires.
            QTimer::singleShot(0, this, std::move(action));
        };
        switch (i) {
            case TASK_BTN_POOL:
                // Comes after setEnabled so that a missing hook wins over the row's state. With
                // the hook present nothing is changed, and a button disabled by the row stays so.
                if (!hooks_.open_task_pool) set_available(b, false, TASK_POOL_PENDING_TIP);
                connect(b, &QPushButton::clicked, this, [this, later, path] {
                    later([this, path] {
                        // Tested again when the action runs, since hooks() lets the owner replace
                        // the hook after this cell was built.
                        if (hooks_.open_task_pool) hooks_.open_task_pool(path);
                    });
                });
                break;
            case TASK_BTN_EDIT:
                if (!hooks_.edit_task_settings) set_available(b, false, TASK_EDIT_PENDING_TIP);
                connect(b, &QPushButton::clicked, this, [this, later, path] {
                    later([this, path] {
                        if (hooks_.edit_task_settings) hooks_.edit_task_settings(path);
                    });
                });
                break;
            case TASK_BTN_START:
                connect(b, &QPushButton::clicked, this,
                        [this, later, path] { later([this, path] { queue_.execute_task_file(path); }); });
                break;
            case TASK_BTN_PAUSE:
                connect(b, &QPushButton::clicked, this,
                        [this, later, path] { later([this, path] { queue_.pause_task(path); }); });
                break;
            case TASK_BTN_RESUME:
                connect(b, &QPushButton::clicked, this,
                        [this, later, path] { later([this, path] { queue_.resume_task(path); }); });
                break;
            case TASK_BTN_STOP:
                connect(b, &QPushButton::clicked, this,
                        [this, later, path] { later([this, path] { queue_.stop_task(path); }); });
                break;
        }
    }
    // Rows whose outcome is not known: a look, or the operator's word that
    // the post is not on the platform. Neither uploads by itself.
    if (!row.pending.empty()) {
        // The cell has room for six buttons only. A pair that is not at work
        // cannot be paused, resumed or stopped, so those give their place to
        // the two that matter now; a pair at work keeps its own.
        const bool at_work = row.actions.pause || row.actions.resume || row.actions.stop;
        if (!at_work) {
            // At this point the cell holds the six standard buttons alone. The three are hidden,
            // not removed, so that row_button still finds the others at their positions.
            const auto buttons = cell->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
            for (int i : {TASK_BTN_PAUSE, TASK_BTN_RESUME, TASK_BTN_STOP})
                if (i < buttons.size()) buttons[i]->hide();
            // Two wider buttons for three narrow ones: the cell's side
            // margins and spacing give the last pixels.
            line->setContentsMargins(1, 4, 1, 4);
            line->setSpacing(3);
        }
        // Their own narrow padding lets the whole text show in what is left;
        // each is as wide as its text needs (its size hint), never less.
        const auto fit_text = [](QPushButton* b) { b->setStyleSheet(QStringLiteral("QPushButton { padding: 0px 2px; }")); };
        auto later = [this](std::function<void()> action) { QTimer::singleShot(0, this, std::move(action)); };
        QPushButton* verify = button(QStringLiteral("重新核验"), "primary");
        verify->setParent(cell);
        verify->setObjectName(QStringLiteral("verify_pending"));
        verify->setAccessibleName(QStringLiteral("重新核验"));
        verify->setToolTip(QStringLiteral("再次在作品列表中查找待核验的作品，不会上传任何视频"));
        verify->setFocusPolicy(Qt::NoFocus);
        fit_text(verify);
        line->addWidget(verify);
        connect(verify, &QPushButton::clicked, this, [this, later, path] {
            later([this, path] {
                // A result of 0 means nothing was queued. Without the message the click would seem
                // to do nothing.
                if (queue_.enqueue_verification(path) == 0)
                    prompt_.information(this, QStringLiteral("重新核验"),
                                        QStringLiteral("没有加入核验队列：该任务的账号正在执行或排队，请稍后再试。"));
            });
        });
        QPushButton* unpublished = button(QStringLiteral("确认未发布"), "danger");
        unpublished->setParent(cell);
        unpublished->setObjectName(QStringLiteral("confirm_unpublished"));
        unpublished->setAccessibleName(QStringLiteral("确认未发布，重新上传"));
        unpublished->setToolTip(QStringLiteral("确认待核验的视频没有发布后，重新上传它"));
        unpublished->setFocusPolicy(Qt::NoFocus);
        fit_text(unpublished);
        line->addWidget(unpublished);
        // Copied because the row belongs to the loop in refresh_task_page. The questions therefore
        // cover the attempts that were pending when the cell was drawn.
        const std::vector<PendingAttempt> attempts = row.pending;
        connect(unpublished, &QPushButton::clicked, this, [this, later, path, attempts] {
            later([this, path, attempts] { confirm_unpublished(path, attempts); });
        });
    }
    return cell;
}

// Puts one question per attempt, so the operator can confirm some and refuse others. Refusing
// moves on to the next attempt and leaves that one untouched. Rows count from 0 but are shown from
// 1: row 4 is announced as 第 5 条, while the queue is given 4.
void TasksPage::confirm_unpublished(const std::string& path, const std::vector<PendingAttempt>& attempts) {
    for (const PendingAttempt& a : attempts) {
        const QString text =
            QString::fromStdString(fmt::format(
                "账号“{}”第 {} 条于 {} 开始发布，至今没有在作品列表中找到。\n\n"
                "请先进入创作者中心查看：只有确认该视频确实没有发布时才重新上传，否则同一视频会发布两次。",
                a.account, a.row + 1, attempt_time_text(a.started_at)));
        if (!prompt_.ask(this, QStringLiteral("确认未发布，重新上传"), text, QStringLiteral("确认未发布，重新上传"),
                         QStringLiteral("取消"), DefaultAnswer::No))
            continue;
        // A refusal by the queue is shown and the loop goes on with the remaining attempts. It has
        // to be caught here, since this runs from a timer callback and Qt does not support
        // exceptions passing through its event loop.
        try {
            queue_.confirm_unpublished(path, a.account, a.row);
        } catch (const std::exception& e) {
            prompt_.warning(this, QStringLiteral("无法重新上传"), QString::fromUtf8(e.what()));
        }
    }
    // Runs even if every question was refused or failed, so the table shows the queue's state as
    // it now stands.
    refresh_task_page();
}

// Rebuilds the visible page from scratch: list the files, bring the selection in line, cut the
// slice, fill the rows, then update the counters. Existing items and buttons are not reused, so
// pointers to them must not be kept across a call.
void TasksPage::refresh_task_page() {
    if (!task_table) return;
    const std::vector<std::string> files = tasks_.task_files();
    // The selection gets the full list, not the slice, because delete_selected_tasks works from
    // selection_ and not from the visible rows.
    selection_.sync(files);
    page_paths_ = task_pagination->page_slice(files);

    // Inserting and changing items emits itemChanged; while the flag is up, item_changed ignores
    // it. Painting is held back as well, so half-filled rows do not show.
    filling_ = true;
    task_table->setUpdatesEnabled(false);
    task_table->clearContents();
    // Row r stands for page_paths_[r]. With no files the table ends up with no rows, and the
    // counters below are still updated.
    task_table->setRowCount(static_cast<int>(page_paths_.size()));
    for (int r = 0; r < static_cast<int>(page_paths_.size()); ++r) {
        // A rehearsal's progress and errors while the mode is on: the real
        // task's would stand still while the rehearsal runs.
        const TaskPageRow row = task_page_row(queue_, queue_.shown_bookkeeping(), page_paths_[r]);
        auto* check = new QTableWidgetItem;
        check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        check->setCheckState(selection_.is_checked(row.path) ? Qt::Checked : Qt::Unchecked);
        check->setData(PATH_ROLE, qs(row.path));
        task_table->setItem(r, TASK_COL_CHECK, check);
        // Listed in column order from TASK_COL_FILE: c = 0 lands in column 1, the file, and c = 4
        // in column 5, the folder. A column inserted between them needs its text added here.
        const std::string* texts[] = {&row.file, &row.accounts, &row.progress, &row.updated, &row.folder};
        for (int c = 0; c < 5; ++c) {
            auto* item = new QTableWidgetItem(qs(*texts[c]));
            item->setToolTip(item->text());
            task_table->setItem(r, TASK_COL_FILE + c, item);
        }
        // The folder and the time are left out of a narrow table.
        task_table->item(r, TASK_COL_FILE)
            ->setToolTip(QStringLiteral("%1\n保存位置：%2\n更新时间：%3").arg(qs(row.file), qs(row.folder), qs(row.updated)));
        auto* state = new QTableWidgetItem(qs(row.state));
        // The state cell also carries the error's tooltip, so the details can be read from either
        // column.
        state->setToolTip(row.error.tooltip.empty() ? state->text() : state->text() + "\n" + qs(row.error.tooltip));
        state->setForeground(QColor(qs(row.state_color)));
        task_table->setItem(r, TASK_COL_STATE, state);
        auto* error = new QTableWidgetItem(qs(row.error.text));
        error->setToolTip(qs(row.error.tooltip));
        if (!row.error.text.empty()) error->setForeground(QColor(QStringLiteral("#e6534d")));
        task_table->setItem(r, TASK_COL_ERROR, error);
        // The table takes ownership of the cell.
        task_table->setCellWidget(r, TASK_COL_ACTIONS, make_actions_cell(row));
    }
    task_table->setUpdatesEnabled(true);
    filling_ = false;

    // Counted over all files, not the visible page, so turning pages does not by itself change the
    // numbers.
    const TaskCounters counters = count_task_sheets(queue_, files);
    const int values[] = {counters.running, counters.queued, counters.sheets, counters.failed};
    for (int i = 0; i < 4; ++i) task_summary_labels[i]->setText(QString::number(values[i]));
    // Sent last, when rows and counters are complete and filling_ is down again, so a listener may
    // read or edit the table.
    emit refreshed();
}

// Takes in the user's ticks only: changes made while the page fills the table, and changes in
// other columns, are ignored. The path comes from the item itself, so this does not depend on the
// row number.
void TasksPage::item_changed(QTableWidgetItem* item) {
    if (filling_ || !item || item->column() != TASK_COL_CHECK) return;
    task_check_changed(item->data(PATH_ROLE).toString().toStdString(), item->checkState() == Qt::Checked);
}

// Records the tick without touching the check box. A caller other than item_changed sees the box
// follow at the next redraw.
void TasksPage::task_check_changed(const std::string& path, bool checked) { selection_.set_checked(path, checked); }

// Works on the visible page, not on the whole list. The selection is changed first and the boxes
// are then set from it, which spares a full rebuild of the rows.
void TasksPage::toggle_all_tasks() {
    if (page_paths_.empty()) return;
    selection_.toggle(page_paths_);
    // Without the flag, every box set below would come back through item_changed as if the user
    // had clicked it.
    filling_ = true;
    for (int r = 0; r < task_table->rowCount(); ++r)
        if (auto* item = task_table->item(r, TASK_COL_CHECK))
            item->setCheckState(selection_.is_checked(row_path(r)) ? Qt::Checked : Qt::Unchecked);
    filling_ = false;
}

// Acts on the whole selection, including ticked sheets that are not on the visible page. Sheets
// with a running key are set apart before the question, so the user confirms just the ones that
// will be tried; the rest are named in the closing message.
void TasksPage::delete_selected_tasks() {
    const std::vector<std::string> selected = selection_.sorted();
    if (selected.empty()) {
        prompt_.information(this, QStringLiteral("未选择任务"), QStringLiteral("请先勾选需要删除的任务。"));
        return;
    }
    const std::vector<std::string> blocked = running_task_sheets(queue_, selected);
    std::vector<std::string> deletable;
    for (const std::string& path : selected)
        if (!queue_.sheet_has_running_key(path)) deletable.push_back(path);
    if (deletable.empty()) {
        prompt_.warning(this, QStringLiteral("任务正在执行"),
                        QStringLiteral("所选任务都在执行、暂停或停止处理中，请等待任务线程结束后再删除。"));
        return;
    }
    QString text = QStringLiteral("确定删除以下 %1 个任务表格吗？\n\n").arg(deletable.size());
    for (const std::string& path : deletable) text += QStringLiteral("• ") + qs(path_text(path_from_text(path).filename())) + "\n";
    text += QStringLiteral("\n将删除任务 Excel 和对应发布进度，但不会删除账号或浏览器分身。");
    // No is the default answer, so deletion takes a deliberate choice.
    if (!prompt_.question(this, QStringLiteral("删除所选任务"), text, DefaultAnswer::No)) return;

    const TaskDeletion outcome = delete_task_sheets(queue_, store_, deletable);
    for (const std::string& path : deletable)
        if (!path_from_text(path).empty()) {
            // The outcome lists bare file names while the selection holds paths, so a path ending
            // in a.xlsx is looked up as a.xlsx. Sheets that could not be deleted are not unticked
            // here.
            const std::string file = path_text(path_from_text(path).filename());
            if (std::find(outcome.deleted.begin(), outcome.deleted.end(), file) != outcome.deleted.end())
                selection_.set_checked(path, false);
        }
    // Written before the redraw and the final message, and just when something was really deleted.
    if (!outcome.deleted.empty()) log(QStringLiteral("已删除任务：") + qs(join(outcome.deleted, "、")));
    refresh_task_page();
    if (hooks_.refresh_dashboard) hooks_.refresh_dashboard();
    queue_.pump_task_queue();

    // Reported last, so the message box opens over a table that already shows the result. Sheets
    // still at work and failed deletions form separate paragraphs, and an empty group is left out.
    if (!blocked.empty() || !outcome.failures.empty()) {
        QStringList parts;
        if (!blocked.empty()) {
            QString part = QStringLiteral("以下任务仍在执行，未删除：");
            for (const std::string& file : blocked) part += QStringLiteral("\n• ") + qs(file);
            parts << part;
        }
        if (!outcome.failures.empty()) {
            QString part = QStringLiteral("以下任务删除失败：");
            for (const std::string& failure : outcome.failures) part += "\n" + qs(failure);
            parts << part;
        }
        prompt_.warning(this, QStringLiteral("部分任务未删除"), parts.join(QStringLiteral("\n\n")));
    }
}

void TasksPage::open_task_folder() {
    const QString folder = qs(path_text(tasks_.task_dir()));
    // The hook takes precedence, which lets the owner handle the opening itself; the desktop's
    // default handler is the fallback. fromLocalFile turns the path into a proper file URL, which
    // a plain string with spaces or a drive letter would not be.
    if (hooks_.open_folder) {
        hooks_.open_folder(folder);
    } else {
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    }
}

// Shows or hides the notice and nothing more. The rows are not redrawn, so a caller that has
// switched modes needs refresh_task_page as well to show the other bookkeeping.
void TasksPage::set_rehearsal_banner(bool on) {
    if (rehearsal_banner) rehearsal_banner->setVisible(on);
}

}  // namespace orvane
