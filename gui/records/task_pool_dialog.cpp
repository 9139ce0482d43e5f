/*
 * Shows the rows of one task sheet next to their latest publish outcome and lets the user act on
 * the failed ones. reload() starts a thread that fills a Reading and posts it back;
 * finish_reading() then runs on the GUI thread, joins the thread and builds pool_. apply_filters()
 * puts the indices of the matching pool_ rows into shown_ and draws one table row for each, so an
 * action on a table row goes through shown_row() to reach its data. Copying a report and viewing a
 * picture work on the current row, while retrying takes the whole selection. Widgets are touched
 * on the GUI thread; the reading thread works on its Reading and the record store.
 */
#include "gui/records/task_pool_dialog.h"
#include "common/app_error.h"

#include "common/app_info.h"
#include "gui/records/failure_viewer.h"
#include "gui/widgets/screen_fit.h"
#include "gui/widgets/text.h"
#include "gui/widgets/widgets.h"
#include "publishing/publish_records.h"
#include "publishing/records_view.h"
#include "tasks/task_sheet_access.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <optional>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane {

namespace {

// The values double as table column indices, so their order must match the titles in POOL_COLUMNS.
// ROW_COLUMN is 0 and REASON_COLUMN is 6, which gives the count of 7 below; a new column changes
// all three.
enum PoolColumn { ROW_COLUMN, ACCOUNT_COLUMN, MEDIA_COLUMN, CAPTION_COLUMN, TIME_COLUMN, OUTCOME_COLUMN, REASON_COLUMN };
constexpr int POOL_COLUMN_COUNT = 7;
constexpr const char* POOL_COLUMNS[POOL_COLUMN_COUNT] = {"任务行",   "发布账号", "视频",    "视频描述",
                                                         "发布时间", "发布结果", "失败原因"};
constexpr const char* PENDING_COLOR = "#8791a5";

// Every cell carries its full text as a tooltip unless told another.
QTableWidgetItem* cell(const QString& text, const QString& tooltip = {}) {
    // With both arguments empty the tooltip is empty too, as in the reason column of a row that
    // has not failed.
    return read_only_cell(text, tooltip.isEmpty() ? text : tooltip);
}

QString outcome_color(TaskPoolOutcome outcome) {
    // Pending leaves the switch by break and shares the final return, which also gives any value
    // outside the three cases a colour.
    switch (outcome) {
    case TaskPoolOutcome::published:
        return QStringLiteral("#25a56a");
    case TaskPoolOutcome::failed:
        return QStringLiteral("#e6534d");
    case TaskPoolOutcome::pending:
        break;
    }
    return QString::fromLatin1(PENDING_COLOR);
}

}  // namespace

// Carries the result of one reading from the thread to the GUI. The thread fills it before posting
// and finish_reading() looks at it after joining, so it needs no lock.
struct TaskPoolDialog::Reading {
    TaskRows rows;
    std::vector<PublishRecord> latest;
    std::set<long long> pictured;
    // Set together with error, so the reader of this struct has to test in_use first to tell a
    // locked sheet from other failures.
    bool in_use = false;
    std::optional<std::string> error;
};

TaskPoolDialog::TaskPoolDialog(PublishRecordStore& records, std::string task_path, RecordRetry retry, Prompt& prompt,
                               QWidget* parent)
    : QDialog(parent), records_(records), task_path_(std::move(task_path)), retry_(std::move(retry)), prompt_(prompt) {
    const QString file = qs(path_text(path_from_text(task_path_).filename()));
    setWindowTitle(QStringLiteral("任务池 - %1").arg(file));
    fit_to_screen(this, QSize(1240, 720), QSize(960, 560));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(12);

    auto* heading = new QLabel(file);
    heading->setObjectName(QStringLiteral("title"));
    heading->setToolTip(qs(task_path_));
    layout->addWidget(heading);
    // Counts built from an empty value keep the label filled until the first reading arrives.
    counts_label = new QLabel(qs(task_pool_counts_text({})));
    counts_label->setStyleSheet(QStringLiteral("color: #4a5264; font-size: 16px;"));
    counts_label->setAccessibleName(QStringLiteral("任务池统计"));
    layout->addWidget(counts_label);
    source_label = new QLabel;
    source_label->setAccessibleName(QStringLiteral("任务池数据来源"));
    layout->addWidget(source_label);
    // The label starts out naming the real records; a caller showing rehearsal records has to say
    // so afterwards.
    set_rehearsal(false);

    auto* filters = new QHBoxLayout;
    filters->setSpacing(10);
    auto* account_label = new QLabel(QStringLiteral("发布账号"));
    account_filter = new QComboBox;
    account_filter->addItem(QString::fromUtf8(TASK_POOL_ALL_ACCOUNTS));
    account_filter->setMinimumWidth(180);
    account_filter->setAccessibleName(QStringLiteral("发布账号筛选"));
    account_label->setBuddy(account_filter);
    auto* outcome_label = new QLabel(QStringLiteral("发布结果"));
    outcome_filter = new QComboBox;
    for (const char* entry : TASK_POOL_OUTCOME_FILTERS) outcome_filter->addItem(QString::fromUtf8(entry));
    outcome_filter->setMinimumWidth(140);
    outcome_filter->setAccessibleName(QStringLiteral("发布结果筛选"));
    outcome_label->setBuddy(outcome_filter);
    filters->addWidget(account_label);
    filters->addWidget(account_filter);
    filters->addSpacing(8);
    filters->addWidget(outcome_label);
    filters->addWidget(outcome_filter);
    filters->addStretch(1);
    reload_button = new QPushButton(QStringLiteral("刷新"));
    open_button = new QPushButton(QStringLiteral("打开任务表格"));
    filters->addWidget(reload_button);
    filters->addWidget(open_button);
    layout->addLayout(filters);

    table = readable_table(new QTableWidget(0, POOL_COLUMN_COUNT));
    table->setAccessibleName(QStringLiteral("任务池列表"));
    QStringList headers;
    for (const char* h : POOL_COLUMNS) headers << QString::fromUtf8(h);
    table->setHorizontalHeaderLabels(headers);
    auto* header = table->horizontalHeader();
    for (int c = 0; c < POOL_COLUMN_COUNT; ++c) {
        // The three long-text columns share the width left over by the others. The horizontal
        // scroll bar is off, so text that does not fit is reached through the cell tooltips.
        const bool stretch = c == MEDIA_COLUMN || c == CAPTION_COLUMN || c == REASON_COLUMN;
        header->setSectionResizeMode(c, stretch ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    }
    table->setItemDelegateForColumn(MEDIA_COLUMN, new LeftElideDelegate(table));
    table->verticalHeader()->setVisible(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several rows can be selected for a retry, although the copy and picture buttons follow the
    // current row alone.
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setTabKeyNavigation(false);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setStyleSheet(QStringLiteral("QTableWidget { font-size: 15px; } QHeaderView::section { font-size: 15px; "
                                        "padding: 9px 6px; } QTableWidget::item { padding: 0px 8px; }"));
    layout->addWidget(table, 1);

    auto* actions = new QHBoxLayout;
    state_label = new QLabel;
    state_label->setObjectName(QStringLiteral("muted"));
    actions->addWidget(state_label, 1);
    picture_button = new QPushButton(QString::fromUtf8(RECORD_PICTURE_TEXT));
    copy_button = new QPushButton(QStringLiteral("复制失败报告"));
    retry_button = new QPushButton(QStringLiteral("重发所选失败项"));
    retry_button->setObjectName(QStringLiteral("primary"));
    close_button = new QPushButton(QStringLiteral("关闭"));
    actions->addWidget(picture_button);
    actions->addWidget(copy_button);
    actions->addWidget(retry_button);
    actions->addWidget(close_button);
    layout->addLayout(actions);
    // Push buttons in a QDialog are auto-default, so a focused one would take over the Enter key.
    // Turning that off keeps Enter with retry_button, made the default below.
    for (auto* button : {reload_button, open_button, picture_button, copy_button, retry_button, close_button}) {
        button->setAccessibleName(button->text());
        button->setAutoDefault(false);
    }
    // Must follow the loop, which gives this button its visible text as accessible name.
    picture_button->setAccessibleName(QStringLiteral("查看失败截图"));
    // Enter publishes the selected failures again, after its confirmation
    // (which itself defaults to No); Esc closes.
    retry_button->setDefault(true);
    // An empty std::function tests false, so a dialog created without a retry callback still works
    // for viewing. retry_selected_failures() checks the same condition again.
    if (!retry_) {
        retry_button->setEnabled(false);
        retry_button->setToolTip(QStringLiteral("失败重发将在任务队列就绪后可用"));
    }

    // The filters are connected after being filled. Adding the first entry to an empty combo box
    // changes its index from -1 to 0, and apply_filters() would then run before the table exists.
    connect(account_filter, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int) { apply_filters(); });
    connect(outcome_filter, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int) { apply_filters(); });
    connect(table, &QTableWidget::itemSelectionChanged, this, &TaskPoolDialog::update_buttons);
    connect(reload_button, &QPushButton::clicked, this, &TaskPoolDialog::reload);
    connect(open_button, &QPushButton::clicked, this, &TaskPoolDialog::open_sheet);
    connect(copy_button, &QPushButton::clicked, this, &TaskPoolDialog::copy_failure_report);
    connect(picture_button, &QPushButton::clicked, this, [this] { show_failure_picture(); });
    connect(retry_button, &QPushButton::clicked, this, &TaskPoolDialog::retry_selected_failures);
    connect(close_button, &QPushButton::clicked, this, &QDialog::reject);
    // No row is current yet, so this turns the copy and picture buttons off and gives them their
    // explaining tooltips.
    update_buttons();
}

TaskPoolDialog::~TaskPoolDialog() {
    // The reading posts its result to this dialog; it ends first (the post
    // is dropped with the dialog).
    if (reader_.joinable()) reader_.join();
    // loading_ is still true here when the posted finish_reading() has not run. The override
    // cursor set by reload() is application-wide and would outlive the dialog unless it is taken
    // back here.
    if (loading_) QApplication::restoreOverrideCursor();
}

// Changes the label and its style; it neither switches the record store nor starts a reading.
void TaskPoolDialog::set_rehearsal(bool rehearsal) {
    source_label->setText(rehearsal ? QStringLiteral("当前显示：演练记录（演练模式的发布结果，与真实发布记录分开保存）")
                                    : QStringLiteral("当前显示：真实发布记录"));
    source_label->setStyleSheet(rehearsal ? QStringLiteral("color: #8a4b00; font-weight: bold;") : QString());
}

void TaskPoolDialog::set_file_opener(std::function<void(const fs::path&)> open_file) {
    open_file_ = std::move(open_file);
}

void TaskPoolDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The first show starts the reading. Showing the dialog again keeps the old data, and so does
    // a first show after an explicit reload().
    if (!loaded_once_) reload();
}

void TaskPoolDialog::reload() {
    // Set before the early return below, so any call to reload() counts as the first reading for
    // showEvent().
    loaded_once_ = true;
    if (loading_) return;
    // Assigning to a std::thread that is still joinable ends the program, so an earlier thread is
    // joined before reader_ is reused.
    if (reader_.joinable()) reader_.join();
    loading_ = true;
    // Override cursors form a stack. This one push is matched by one restore, either in
    // finish_reading() or, if that does not run, in the destructor.
    QApplication::setOverrideCursor(Qt::BusyCursor);
    state_label->setText(QStringLiteral("正在读取任务表格…"));
    reload_button->setEnabled(false);
    auto reading = std::make_shared<Reading>();
    // The path is copied into the thread, and the Reading is shared with it. The thread still uses
    // this for records_ and for posting, which is why the destructor has to join it.
    reader_ = std::thread([this, reading, path = task_path_] {
        try {
            reading->rows = read_task_when_free(path);
            reading->latest = records_.latest_for_task(path_from_text(path));
            reading->pictured = records_.failure_pictures().ids();
        } catch (const TaskSheetInUse& error) {
            // Handlers are tried in order, so the locked sheet is picked out before the general
            // handler. It gets its own flag because the user can solve it by closing the sheet.
            reading->in_use = true;
            reading->error = operator_message(error);
        } catch (const std::exception& error) {
            reading->error = operator_message(error);
        } catch (...) {
            // An exception that leaves a thread function ends the program, so whatever else is
            // thrown is turned into an error text as well.
            reading->error = "未知错误";
        }
        // The queued call runs finish_reading() in the dialog's own thread, where widgets may be
        // touched. The captured shared pointer keeps the Reading alive after the thread function
        // has returned.
        QMetaObject::invokeMethod(this, [this, reading] { finish_reading(reading); }, Qt::QueuedConnection);
    });
}

void TaskPoolDialog::finish_reading(std::shared_ptr<Reading> reading) {
    // Posting was the thread's last step, so this join is short. It also leaves reader_ free for
    // the next reload().
    if (reader_.joinable()) reader_.join();
    // The flag, cursor and button are put back before any message appears, so a failed reading
    // leaves the dialog ready for another try.
    loading_ = false;
    QApplication::restoreOverrideCursor();
    reload_button->setEnabled(true);
    const QString file = qs(path_text(path_from_text(task_path_).filename()));
    // Tested before error, which is set in this case too. Both failure branches return without
    // touching pool_ or the table, so rows from an earlier successful reading stay visible.
    if (reading->in_use) {
        state_label->setText(QString::fromUtf8(TASK_SHEET_IN_USE_TITLE));
        prompt_.warning(this, QString::fromUtf8(TASK_SHEET_IN_USE_TITLE),
                        QStringLiteral("无法读取任务池。请先在 Excel 中保存并关闭表格，然后重试。"));
        emit loaded(false);
        return;
    }
    if (reading->error) {
        state_label->setText(QStringLiteral("任务池读取失败"));
        prompt_.warning(this, QStringLiteral("任务池读取失败"),
                         QStringLiteral("无法读取“%1”：%2\n\n").arg(file, qs(*reading->error)) +
                             QString::fromUtf8(TASK_SHEET_READ_FAILED_ADVICE));
        emit loaded(false);
        return;
    }
    pool_ = build_task_pool(reading->rows, reading->latest);
    pictured_ = std::move(reading->pictured);
    counts_label->setText(qs(task_pool_counts_text(count_task_pool(pool_))));
    {
        const QString current = account_filter->currentText();
        // Clearing and refilling the combo box changes its index several times, and each change
        // would run apply_filters() on a half-filled list. The blocker ends with this scope, and
        // one explicit call follows.
        QSignalBlocker block(account_filter);
        account_filter->clear();
        for (const auto& entry : task_pool_account_filters(pool_)) account_filter->addItem(qs(entry));
        // findText() gives -1 when the account chosen before no longer appears in the sheet; the
        // filter then falls back to its first entry.
        const int again = account_filter->findText(current);
        account_filter->setCurrentIndex(again >= 0 ? again : 0);
    }
    state_label->clear();
    apply_filters();
    emit loaded(true);
}

void TaskPoolDialog::apply_filters() {
    const std::string account = account_filter->currentText().toStdString();
    const std::string outcome = outcome_filter->currentText().toStdString();
    // The selection is kept by sheet row across a re-read or a filter change.
    std::set<std::pair<long long, std::string>> selected;
    for (const auto& index : table->selectionModel()->selectedRows()) {
        if (const TaskPoolRow* row = shown_row(index.row())) selected.insert({row->row_index, row->account_name});
    }
    shown_.clear();
    for (size_t i = 0; i < pool_.size(); ++i) {
        // shown_ stores positions instead of copies and keeps the order of pool_. If rows 0 and 3
        // match, shown_ is {0, 3} and table row 1 shows pool_[3].
        if (task_pool_row_matches(pool_[i], account, outcome)) shown_.push_back(i);
    }
    // Painting is held back while the cells are replaced, then switched on again before the
    // selection is restored.
    table->setUpdatesEnabled(false);
    table->clearContents();
    table->setRowCount(static_cast<int>(shown_.size()));
    for (int r = 0; r < static_cast<int>(shown_.size()); ++r) {
        const TaskPoolRow& row = pool_[shown_[r]];
        // row_index counts from zero, so an index of 4 is shown as 第 5 行.
        table->setItem(r, ROW_COLUMN, cell(QStringLiteral("第 %1 行").arg(row.row_index + 1)));
        table->setItem(r, ACCOUNT_COLUMN, cell(qs(row.account_name)));
        table->setItem(r, MEDIA_COLUMN, cell(qs(row.media_path)));
        table->setItem(r, CAPTION_COLUMN, cell(qs(row.caption)));
        table->setItem(r, TIME_COLUMN, cell(qs(row.publish_time)));
        QString outcome_tip;
        // An id above 0 marks a row that has a stored record. Without one the tip stays empty, and
        // cell() falls back to the outcome text.
        if (row.record.id > 0) outcome_tip = QStringLiteral("记录时间：%1").arg(qs(row.record.created_at));
        auto* outcome_item = cell(QString::fromUtf8(task_pool_outcome_text(row.outcome)), outcome_tip);
        outcome_item->setForeground(QColor(outcome_color(row.outcome)));
        table->setItem(r, OUTCOME_COLUMN, outcome_item);
        QString reason_tip;
        if (row.outcome == TaskPoolOutcome::failed) {
            // The tooltip joins the parts that are filled in, one per line. A failure with a stage
            // and advice but an empty reason gives two lines, with no blank line between them.
            QStringList parts;
            for (const std::string* part : {&row.record.failure_stage, &row.record.failure_reason,
                                            &row.record.failure_advice}) {
                if (!part->empty()) parts << qs(*part);
            }
            reason_tip = parts.join(QLatin1Char('\n'));
        }
        const QString reason = row.outcome == TaskPoolOutcome::failed ? qs(row.record.failure_reason) : QString();
        table->setItem(r, REASON_COLUMN, cell(reason, reason_tip));
    }
    // When a filter change moves a selected row, it is found again at its new table position by
    // sheet row and account together. Rows the filter hides drop out of the selection.
    std::vector<int> again;
    for (int r = 0; r < static_cast<int>(shown_.size()); ++r) {
        if (selected.count({pool_[shown_[r]].row_index, pool_[shown_[r]].account_name})) again.push_back(r);
    }
    table->setUpdatesEnabled(true);
    select_rows(again);
}

// The pointer leads into pool_, so it must not be kept beyond the next reading, which replaces
// that vector.
const TaskPoolRow* TaskPoolDialog::shown_row(int table_row) const {
    // currentRow() is -1 when nothing is current. Selection signals can also arrive while shown_
    // is already shorter than the table, so both ends are checked.
    if (table_row < 0 || table_row >= static_cast<int>(shown_.size())) return nullptr;
    return &pool_[shown_[table_row]];
}

void TaskPoolDialog::select_rows(const std::vector<int>& table_rows) {
    table->clearSelection();
    for (int r : table_rows) {
        // Select adds to the rows picked so far, and Rows widens the index in column 0 to its
        // whole row.
        table->selectionModel()->select(table->model()->index(r, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    if (!table_rows.empty()) {
        // NoUpdate moves the current row without changing the selection just made. Buttons that
        // depend on the current row then refer to the first of the given rows.
        table->selectionModel()->setCurrentIndex(table->model()->index(table_rows.front(), 0),
                                                 QItemSelectionModel::NoUpdate);
    }
    // The selection signals above fired before the current row moved, so the buttons are worked
    // out once more.
    update_buttons();
}

void TaskPoolDialog::update_buttons() {
    const TaskPoolRow* current = shown_row(table->currentRow());
    // A row can stay current after Ctrl+click has deselected it; requiring both keeps the buttons
    // from acting on a row that does not look chosen.
    const bool current_selected = current && table->selectionModel()->isRowSelected(table->currentRow(), {});
    copy_button->setEnabled(current_selected && current->outcome == TaskPoolOutcome::failed);
    copy_button->setToolTip(copy_button->isEnabled() ? QString() : QStringLiteral("请选择一条发布失败的任务行"));
    picture_button->setEnabled(current_selected && current_has_picture());
    picture_button->setToolTip(picture_button->isEnabled() ? QStringLiteral("查看失败时的页面截图")
                                                           : QStringLiteral("请选择一条有失败截图的任务行"));
}

bool TaskPoolDialog::current_has_picture() const {
    const TaskPoolRow* row = shown_row(table->currentRow());
    // pictured_ dates from the last reading, so a true result is a good hint rather than a
    // promise. show_failure_picture() asks the store again.
    return row && row->outcome == TaskPoolOutcome::failed && row->record.id > 0 && pictured_.count(row->record.id) > 0;
}

bool TaskPoolDialog::show_failure_picture() {
    const TaskPoolRow* row = shown_row(table->currentRow());
    if (!row || row->outcome != TaskPoolOutcome::failed || row->record.id <= 0) return false;
    const auto picture = records_.failure_pictures().find(row->record.id);
    if (!picture) {
        prompt_.information(this, QStringLiteral("没有失败截图"),
                            QStringLiteral("这一行的失败截图已不存在（可能已按磁盘上限清理）。"));
        // Forgetting the id turns the picture button off for this row without a new reading.
        pictured_.erase(row->record.id);
        update_buttons();
        return false;
    }
    FailureViewer viewer(*picture,
                         failure_viewer_summary(row->record.account_name, row->record.created_at,
                                                row->record.failure_stage, row->record.failure_reason),
                         this);
    if (open_file_) viewer.set_file_opener(open_file_);
    prompt_.exec_dialog(&viewer);
    return true;
}

void TaskPoolDialog::retry_selected_failures() {
    if (!retry_) return;
    // A set gives each table row once and in ascending order, so the record ids are passed on from
    // top to bottom.
    std::set<int> rows;
    for (const auto& index : table->selectionModel()->selectedRows()) rows.insert(index.row());
    if (rows.empty()) {
        prompt_.information(this, QStringLiteral("未选择任务行"), QStringLiteral("请先选择需要重新发布的失败行。"));
        return;
    }
    std::vector<long long> ids;
    for (int r : rows) {
        const TaskPoolRow* row = shown_row(r);
        // A mixed selection is allowed. With one failed, one published and one pending row
        // selected, ids holds just the failed row's record id.
        if (row && row->outcome == TaskPoolOutcome::failed && row->record.id > 0) ids.push_back(row->record.id);
    }
    if (ids.empty()) {
        prompt_.information(this, QStringLiteral("没有可重发内容"),
                            QStringLiteral("所选行中没有发布失败的视频；已发布和待发布的行不会在这里重发。"));
        return;
    }
    // A positive count means something was queued, so the dialog closes. With 0 it stays open and
    // reads again, so that the table shows the present state.
    if (retry_(ids) > 0) {
        // The tasks page shows the queued retry now.
        accept();
        return;
    }
    reload();
}

void TaskPoolDialog::copy_failure_report() {
    const int r = table->currentRow();
    const TaskPoolRow* row = shown_row(r);
    // The button is disabled for such rows, but this method is public and can be called directly.
    if (!row || row->outcome != TaskPoolOutcome::failed) return;
    QGuiApplication::clipboard()->setText(qs(task_pool_failure_report(*row, task_path_)));
    state_label->setText(QStringLiteral("已复制第 %1 行的失败报告").arg(row->row_index + 1));
}

void TaskPoolDialog::open_sheet() {
    const fs::path file = path_from_text(task_path_);
    // This overload reports file system errors through the code instead of throwing. A path that
    // cannot be examined is therefore treated like a missing file.
    std::error_code ignored;
    if (!fs::is_regular_file(file, ignored)) {
        prompt_.warning(this, QStringLiteral("任务表格不存在"),
                        QStringLiteral("找不到“%1”，它可能已被删除或移动。").arg(qs(path_text(file.filename()))));
        return;
    }
    // An injected opener takes the place of the desktop service; the existence check above applies
    // to both.
    if (open_file_) {
        open_file_(file);
    } else {
        QDesktopServices::openUrl(QUrl::fromLocalFile(qs(path_text(file))));
    }
}

}  // namespace orvane
