#include "gui/records/records_page.h"

#include "gui/widgets/row_actions_accessible.h"

#include "common/app_error.h"

#include "common/app_info.h"
#include "common/text.h"
#include "gui/records/failure_viewer.h"
#include "gui/widgets/background_work.h"
#include "gui/widgets/text.h"
#include "gui/widgets/widgets.h"
#include "publishing/publish_records.h"
#include "publishing/publish_verification.h"
#include "publishing/records_view.h"
#include "store/json_store.h"
#include "tasks/task_sheet_access.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QResizeEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane {

namespace {

// Stored on the checkbox item of a row; row_id reads it back, so a row leads to its record without
// relying on visible text.
constexpr int ID_ROLE = Qt::UserRole + 1;
constexpr int RETRYABLE_ROLE = Qt::UserRole + 2;
constexpr const char* ID_PROPERTY = "record_id";
// Lower bound in pixels for the action column; the constructor takes the larger of this and the
// measured width of two buttons.
constexpr int ACTION_COLUMN_MIN_WIDTH = 104;
const char* RETRY_UNAVAILABLE = "失败重发将在任务队列就绪后可用";

QTableWidgetItem* cell(const QString& text, const QString& tooltip = {}) { return read_only_cell(text, tooltip); }

// Disables the button and puts the reason in its tooltip. Shared by the toolbar buttons and the
// retry buttons made per row, so both explain themselves the same way.
void unavailable(QPushButton* button, const QString& why) {
    button->setEnabled(false);
    button->setToolTip(why);
}

}  // namespace

RecordsPage::RecordsPage(PublishRecordStore* records, JsonStore& store, Prompt& prompt, fs::path app_dir,
                         RecordsPageActions actions, QWidget* parent)
    : QWidget(parent),
      records_(records),
      store_(store),
      prompt_(prompt),
      app_dir_(std::move(app_dir)),
      actions_(std::move(actions)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* banner = make_card();
    auto* banner_row = new QHBoxLayout(banner);
    banner_row->setContentsMargins(24, 16, 24, 16);
    auto* banner_text = new QVBoxLayout;
    banner_text->addWidget(named_label(QStringLiteral("发布记录"), "title"));
    banner_text->addWidget(named_label(
        QStringLiteral("逐条保留账号、视频、成功或失败状态及失败原因；失败项可按原任务设置重新发布。"), "muted"));
    record_source_label = named_label(QStringLiteral("当前显示：真实发布记录"), "muted");
    record_source_label->setAccessibleName(QStringLiteral("记录来源"));
    banner_text->addWidget(record_source_label);
    banner_row->addLayout(banner_text, 1);
    open_log_button = new QPushButton(QStringLiteral("打开运行日志"));
    banner_row->addWidget(open_log_button);
    layout->addWidget(banner);

    // Two halves in one row when the page is wide enough, else the actions
    // in a second row, right-aligned: the search field keeps room for its
    // whole placeholder.
    auto* toolbar_widget = new QWidget;
    toolbar_ = new QGridLayout(toolbar_widget);
    toolbar_->setContentsMargins(0, 0, 0, 0);
    toolbar_->setSpacing(10);
    toolbar_left_ = new QWidget;
    auto* left = new QHBoxLayout(toolbar_left_);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(10);
    toolbar_right_ = new QWidget;
    auto* right = new QHBoxLayout(toolbar_right_);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(10);
    publish_record_search = new QLineEdit;
    publish_record_search->setPlaceholderText(QString::fromUtf8(RECORD_SEARCH_PLACEHOLDER));
    publish_record_search->setAccessibleName(QStringLiteral("搜索发布记录"));
    publish_record_search->setClearButtonEnabled(true);
    publish_record_search->setMinimumWidth(
        publish_record_search->fontMetrics().horizontalAdvance(publish_record_search->placeholderText()) + 64);
    left->addWidget(publish_record_search, 1);
    publish_record_status = new QComboBox;
    for (const char* entry : RECORD_STATUS_FILTERS) publish_record_status->addItem(QString::fromUtf8(entry));
    publish_record_status->setAccessibleName(QStringLiteral("发布状态筛选"));
    publish_record_status->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    publish_record_status->setMinimumWidth(160);
    left->addWidget(publish_record_status);
    query_button = new QPushButton(QStringLiteral("查询"));
    retry_button = new QPushButton(QStringLiteral("一键重发失败"));
    retry_button->setObjectName(QStringLiteral("primary"));
    delete_button = new QPushButton(QStringLiteral("删除所选记录"));
    delete_button->setObjectName(QStringLiteral("danger"));
    clear_button = new QPushButton(QStringLiteral("清空记录"));
    clear_button->setObjectName(QStringLiteral("danger"));
    for (auto* button : {open_log_button, query_button, retry_button, delete_button, clear_button}) {
        button->setAccessibleName(button->text());
    }
    left->addWidget(query_button);
    for (auto* button : {retry_button, delete_button, clear_button}) right->addWidget(button);
    toolbar_->addWidget(toolbar_left_, 0, 0);
    toolbar_->addWidget(toolbar_right_, 0, 1, Qt::AlignRight);
    toolbar_->setColumnStretch(0, 1);
    layout->addWidget(toolbar_widget);

    publish_record_table = readable_table(new QTableWidget(0, RECORD_COLUMN_COUNT));
    publish_record_table->setAccessibleName(QStringLiteral("发布记录列表"));
    // The row buttons over the accessibility bus (built for the rows in view
    // only, so the bus builds the others on demand), named with the record's
    // account and video.
    expose_row_actions(
        publish_record_table, RECORD_ACTION_COLUMN, RECORD_ACCOUNT_COLUMN,
        {QString::fromUtf8(RECORD_RETRY_TEXT), QString::fromUtf8(RECORD_PICTURE_TEXT)},
        [this](int row) { return ensure_action_cell(row); }, QStringLiteral("发布记录"), [this](int row) {
            const QTableWidgetItem* account = publish_record_table->item(row, RECORD_ACCOUNT_COLUMN);
            const QTableWidgetItem* media = publish_record_table->item(row, RECORD_MEDIA_COLUMN);
            QString video = media ? media->text() : QString();
            video = video.mid(video.lastIndexOf(QLatin1Char('/')) + 1);
            video = video.mid(video.lastIndexOf(QLatin1Char('\\')) + 1);
            const QString name = account ? account->text() : QString();
            return video.isEmpty() ? name : QStringLiteral("%1 · %2").arg(name, video);
        });
    publish_record_table->setAccessibleDescription(QStringLiteral("空格勾选当前行"));
    QStringList headers;
    for (const char* h : RECORD_COLUMNS) headers << QString::fromUtf8(h);
    publish_record_table->setHorizontalHeaderLabels(headers);
    auto* header = publish_record_table->horizontalHeader();
    for (int c = 0; c < RECORD_COLUMN_COUNT; ++c) {
        const bool fits = c == RECORD_CHECK_COLUMN || c == RECORD_TIME_COLUMN || c == RECORD_STATUS_COLUMN ||
                          c == RECORD_TYPE_COLUMN;
        header->setSectionResizeMode(c, fits ? QHeaderView::ResizeToContents : QHeaderView::Stretch);
    }
    // The buttons are made for the rows in view only, so the column cannot
    // measure them: it is as wide as its button.
    header->setSectionResizeMode(RECORD_ACTION_COLUMN, QHeaderView::Fixed);
    publish_record_table->setItemDelegateForColumn(RECORD_MEDIA_COLUMN, new LeftElideDelegate(publish_record_table));
    publish_record_table->verticalHeader()->setVisible(false);
    publish_record_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    publish_record_table->setSelectionMode(QAbstractItemView::SingleSelection);
    publish_record_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    publish_record_table->setTabKeyNavigation(false);
    publish_record_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    publish_record_table->setStyleSheet(QStringLiteral(
        "QTableWidget { font-size: 15px; } QHeaderView::section { font-size: 15px; padding: 9px 6px; } "
        "QTableWidget::item { padding: 0px 8px; } "
        "QPushButton { min-height: 36px; padding: 0px 10px; font-size: 15px; }"));
    {
        // Wide enough for the fullest cell, "重发" and "截图" side by side in
        // the table's button style (15-pixel text, 10-pixel padding), with
        // room for the frames and the cell's margins.
        QFont font = publish_record_table->font();
        font.setPixelSize(15);
        const QFontMetrics metrics(font);
        const int buttons = metrics.horizontalAdvance(QString::fromUtf8(RECORD_RETRY_TEXT)) +
                            metrics.horizontalAdvance(QString::fromUtf8(RECORD_PICTURE_TEXT)) + 2 * (20 + 16);
        publish_record_table->setColumnWidth(RECORD_ACTION_COLUMN, std::max(ACTION_COLUMN_MIN_WIDTH, buttons + 8 + 8 + 6));
    }
    publish_record_table->installEventFilter(this);
    publish_record_table->viewport()->installEventFilter(this);
    layout->addWidget(publish_record_table, 1);

    connect(publish_record_table->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { ensure_visible_action_cells(); });
    connect(publish_record_search, &QLineEdit::returnPressed, this, &RecordsPage::refresh_publish_records);
    connect(publish_record_status, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int) { refresh_publish_records(); });
    connect(query_button, &QPushButton::clicked, this, &RecordsPage::refresh_publish_records);
    connect(retry_button, &QPushButton::clicked, this, [this] { retry_failed_publish_records(); });
    connect(delete_button, &QPushButton::clicked, this, &RecordsPage::delete_selected_publish_records);
    connect(clear_button, &QPushButton::clicked, this, &RecordsPage::clear_publish_records);
    connect(open_log_button, &QPushButton::clicked, this, &RecordsPage::open_run_log);

    if (!records_) {
        for (auto* button : {query_button, retry_button, delete_button, clear_button}) {
            unavailable(button, QStringLiteral("发布记录库未能打开，请查看运行日志"));
        }
    } else if (!actions_.enqueue_retry) {
        unavailable(retry_button, QString::fromUtf8(RETRY_UNAVAILABLE));
    }
}

// The log callback is optional; without one the line is dropped.
void RecordsPage::log(const QString& line) {
    if (actions_.log) actions_.log(line);
}

void RecordsPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange_toolbar();
}

// Compares the page width with the left half at its minimum, the gap, and the right half at its
// preferred width. For example 700 + 10 + 400 = 1110: a page of 1110 pixels keeps one row, one of
// 1109 does not.
void RecordsPage::arrange_toolbar() {
    const int needed = toolbar_left_->minimumSizeHint().width() + toolbar_->horizontalSpacing() +
                       toolbar_right_->sizeHint().width();
    place_toolbar_right(toolbar_, toolbar_right_, width() >= needed);
}

bool RecordsPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == publish_record_table->viewport() && event->type() == QEvent::Resize) {
        ensure_visible_action_cells();
    } else if (watched == publish_record_table && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const int row = publish_record_table->currentRow();
        // Space without modifiers toggles the current row's tick whichever column is current.
        // Returning true consumes the key, since the table's own handling can toggle a current
        // checkbox cell as well and undo the change.
        if (row >= 0 && key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
            set_row_checked(row, !row_checked(row));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

RecordsPage::~RecordsPage() {
    // A read still running posts to this page: it ends before the page does.
    reader_.reset();
}

void RecordsPage::refresh_publish_records() {
    if (!records_) return;
    ++read_epoch_;
    const unsigned long long sequence = ++read_requested_;
    RecordsPageRead read;
    try {
        read = read_records_page(*records_, publish_record_search->text().toStdString(),
                                 publish_record_status->currentText().toStdString());
    } catch (const std::exception& error) {
        // A refresh comes from the poll as well: a locked database is worth
        // a log line, not a box every 250 ms.
        log(QStringLiteral("读取发布记录失败：") + qs(operator_message(error)));
        return;
    }
    read_shown_ = sequence;
    show_read(std::move(read));
}

void RecordsPage::request_refresh() {
    if (!records_) return;
    if (!reader_) reader_ = std::make_unique<CoalescedRunner>();
    const unsigned long long epoch = read_epoch_;
    const unsigned long long sequence = ++read_requested_;
    reader_->request([this, records = records_, epoch, sequence, keyword = publish_record_search->text().toStdString(),
                      status = publish_record_status->currentText().toStdString()] {
        auto read = std::make_shared<RecordsPageRead>();
        std::string failure;
        try {
            *read = read_records_page(*records, keyword, status);
        } catch (const std::exception& error) {
            failure = operator_message(error);
        }
        // The page outlives this job (its destruction waits for it), and an
        // event still queued when it goes is dropped with it.
        QMetaObject::invokeMethod(
            this,
            [this, read, failure, epoch, sequence] {
                if (epoch != read_epoch_ || sequence <= read_shown_) return;
                if (!failure.empty()) {
                    // The poll asks every 250 ms: a locked database is worth
                    // a log line, not a box.
                    log(QStringLiteral("读取发布记录失败：") + QString::fromUtf8(failure.c_str()));
                    return;
                }
                read_shown_ = sequence;
                // A progress report without a new outcome reads the same
                // page again: a thousand rows rebuilt for nothing.
                const bool unchanged = read->shown == shown_ && read->retryable == shown_retryable_ &&
                                       read->pictured == shown_pictured_;
                if (!unchanged) show_read(std::move(*read));
                emit refreshed_in_background();
            },
            Qt::QueuedConnection);
    });
}

void RecordsPage::settle_refresh() {
    if (reader_) reader_->wait_idle();
    ++read_epoch_;
}

void RecordsPage::show_read(RecordsPageRead read) {
    std::set<long long> ticked;
    for (long long id : selected_publish_record_ids()) ticked.insert(id);
    std::vector<PublishRecord> shown = std::move(read.shown);
    const std::set<long long> retryable = std::move(read.retryable);
    const std::set<long long> pictured = std::move(read.pictured);

    publish_record_table->setUpdatesEnabled(false);
    // The old button cells belong to other records: rebuilt on demand.
    publish_record_table->clearContents();
    publish_record_table->setRowCount(static_cast<int>(shown.size()));
    publish_record_checks.clear();
    publish_record_checks.reserve(shown.size());
    for (int r = 0; r < static_cast<int>(shown.size()); ++r) {
        // The journals' open attempts, as the queue keeps them in memory.
        std::optional<double> open;
        if (shown[r].status == PUBLISH_STATUS_PENDING && actions_.open_attempt) open = actions_.open_attempt(shown[r]);
        const PublishRecordRowView view = publish_record_row_view(shown[r], retryable, open.has_value());
        publish_record_checks.push_back({view.id, view.status, view.action == RecordAction::retry,
                                         (view.status == PUBLISH_STATUS_FAILED || view.status == PUBLISH_STATUS_PENDING) &&
                                             pictured.count(view.id) > 0,
                                         view.action == RecordAction::verify, open.value_or(0)});
        auto* check = new QTableWidgetItem;
        check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        check->setCheckState(ticked.count(view.id) ? Qt::Checked : Qt::Unchecked);
        check->setData(ID_ROLE, QVariant::fromValue<qlonglong>(view.id));
        check->setData(RETRYABLE_ROLE, view.action == RecordAction::retry);
        check->setData(Qt::AccessibleTextRole,
                       QStringLiteral("选择 %1 %2").arg(qs(view.account_name), qs(view.created_at)));
        publish_record_table->setItem(r, RECORD_CHECK_COLUMN, check);
        publish_record_table->setItem(r, RECORD_TIME_COLUMN, cell(qs(view.created_at)));
        publish_record_table->setItem(r, RECORD_ACCOUNT_COLUMN, cell(qs(view.account_name), qs(view.account_name)));
        publish_record_table->setItem(r, RECORD_TASK_COLUMN, cell(qs(view.task_name), qs(view.task_name)));
        publish_record_table->setItem(r, RECORD_MEDIA_COLUMN, cell(qs(view.media_path), qs(view.media_path)));
        auto* status = cell(qs(view.status));
        status->setForeground(QColor(qs(view.status_color)));
        publish_record_table->setItem(r, RECORD_STATUS_COLUMN, status);
        publish_record_table->setItem(r, RECORD_TYPE_COLUMN, cell(qs(view.publish_type)));
        publish_record_table->setItem(r, RECORD_REASON_COLUMN,
                                      cell(qs(view.failure_reason), qs(view.failure_tooltip)));
        auto* action = cell(qs(view.action_text), qs(view.action_tooltip));
        action->setTextAlignment(Qt::AlignCenter);
        if (view.action == RecordAction::retry) action->setData(Qt::AccessibleTextRole, QString::fromUtf8(RECORD_RETRY_TEXT));
        publish_record_table->setItem(r, RECORD_ACTION_COLUMN, action);
    }
    shown_ = std::move(shown);
    shown_retryable_ = retryable;
    shown_pictured_ = pictured;
    ensure_visible_action_cells();
    publish_record_table->setUpdatesEnabled(true);
    emit refreshed();
}

void RecordsPage::ensure_visible_action_cells() {
    // A thousand failures would be a thousand buttons; the rows in view and
    // a screenful beyond get theirs.
    const int rows = publish_record_table->rowCount();
    if (rows == 0) return;
    // The lower bound of 1 guards the division below against a zero row height.
    const int row_height = std::max(1, publish_record_table->verticalHeader()->defaultSectionSize());
    const int in_view = publish_record_table->viewport()->height() / row_height + 1;
    const int first = std::max(0, publish_record_table->rowAt(0));
    // With a viewport of 400 and rows of 40, in_view is 400 / 40 + 1 = 11. If row 20 is on top,
    // rows 20 to 42 are covered; in a table of 30 rows the range stops at 29.
    const int last = std::min(rows - 1, first + 2 * in_view);
    for (int r = first; r <= last; ++r) ensure_action_cell(r);
}

QWidget* RecordsPage::ensure_action_cell(int row) {
    if (row < 0 || row >= static_cast<int>(publish_record_checks.size())) return nullptr;
    const RecordCheck& check = publish_record_checks[row];
    if (!check.retryable && !check.has_picture && !check.pending) return nullptr;
    if (QWidget* existing = publish_record_table->cellWidget(row, RECORD_ACTION_COLUMN)) return existing;
    auto* holder = new QWidget;
    // The cell's own text stays under the widget for the accessibility
    // tree and the tests; the widget covers it.
    holder->setAutoFillBackground(true);
    auto* box = new QHBoxLayout(holder);
    box->setContentsMargins(8, 6, 8, 6);
    box->setSpacing(6);
    const long long id = check.id;
    const QString account = publish_record_table->item(row, RECORD_ACCOUNT_COLUMN)->text();
    holder->setProperty(ID_PROPERTY, QVariant::fromValue<qlonglong>(id));
    if (check.retryable) {
        auto* button = new QPushButton(QString::fromUtf8(RECORD_RETRY_TEXT));
        button->setObjectName(QStringLiteral("retry"));
        button->setAccessibleName(button->text());
        button->setAccessibleDescription(QStringLiteral("账号：%1").arg(account));
        button->setFocusPolicy(Qt::NoFocus);
        if (!actions_.enqueue_retry) unavailable(button, QString::fromUtf8(RETRY_UNAVAILABLE));
        connect(button, &QPushButton::clicked, this, [this, id] { retry_failed_publish_records({id}); });
        box->addWidget(button);
    } else if (check.pending) {
        auto* verify = new QPushButton(QString::fromUtf8(RECORD_VERIFY_TEXT));
        verify->setObjectName(QStringLiteral("verify_pending"));
        verify->setAccessibleName(verify->text());
        verify->setAccessibleDescription(QStringLiteral("账号：%1").arg(account));
        verify->setToolTip(QStringLiteral("再次在作品列表中查找这条作品，不会上传任何视频"));
        verify->setFocusPolicy(Qt::NoFocus);
        connect(verify, &QPushButton::clicked, this, [this, id] { verify_pending_record(id); });
        box->addWidget(verify);
        auto* unpublished = new QPushButton(QString::fromUtf8(RECORD_UNPUBLISHED_TEXT));
        unpublished->setObjectName(QStringLiteral("confirm_unpublished"));
        unpublished->setAccessibleName(QStringLiteral("确认未发布，重新上传"));
        unpublished->setAccessibleDescription(QStringLiteral("账号：%1").arg(account));
        unpublished->setToolTip(QStringLiteral("确认该视频没有发布后，重新上传它"));
        unpublished->setFocusPolicy(Qt::NoFocus);
        const double started = check.attempt_started;
        connect(unpublished, &QPushButton::clicked, this, [this, id, started] { confirm_unpublished_record(id, started); });
        box->addWidget(unpublished);
    } else {
        // The cell's own text lies under the widget: the widget repeats it.
        auto* item = publish_record_table->item(row, RECORD_ACTION_COLUMN);
        auto* text = new QLabel(item ? item->text() : QString());
        text->setToolTip(item ? item->toolTip() : QString());
        text->setAlignment(Qt::AlignCenter);
        box->addWidget(text, 1);
    }
    if (check.has_picture) {
        auto* button = new QPushButton(QString::fromUtf8(RECORD_PICTURE_TEXT));
        button->setObjectName(QStringLiteral("picture"));
        button->setAccessibleName(QStringLiteral("查看失败截图"));
        button->setAccessibleDescription(QStringLiteral("账号：%1").arg(account));
        button->setToolTip(QStringLiteral("查看失败时的页面截图"));
        button->setFocusPolicy(Qt::NoFocus);
        connect(button, &QPushButton::clicked, this, [this, id] { show_failure_picture(id); });
        box->addWidget(button);
    }
    publish_record_table->setCellWidget(row, RECORD_ACTION_COLUMN, holder);
    return holder;
}

// Finds the button by the object name given in ensure_action_cell; a row that has just a retry
// button yields null.
QPushButton* RecordsPage::row_picture_button(int row) {
    QWidget* holder = ensure_action_cell(row);
    return holder ? holder->findChild<QPushButton*>(QStringLiteral("picture")) : nullptr;
}

// Looks the picture up again at click time, since it may have gone after the last refresh. In that
// case the user is told and the list is reloaded, so that the stale button can disappear.
bool RecordsPage::show_failure_picture(long long id) {
    if (!records_) return false;
    const auto picture = records_->failure_pictures().find(id);
    if (!picture) {
        prompt_.information(this, QStringLiteral("没有失败截图"),
                            QStringLiteral("这条记录的失败截图已不存在（可能已按磁盘上限清理）。"));
        refresh_publish_records();
        return false;
    }
    QString summary;
    // The summary comes from the records loaded by the last refresh, not from the store. An id
    // that is not among the shown rows still opens its picture, with an empty summary.
    for (const PublishRecord& record : shown_) {
        if (record.id != id) continue;
        summary = failure_viewer_summary(record.account_name, record.created_at, record.failure_stage,
                                         record.failure_reason);
    }
    FailureViewer viewer(*picture, summary, this);
    viewer.set_file_opener(actions_.open_file);
    prompt_.exec_dialog(&viewer);
    return true;
}

// Gives 0 when the row has no checkbox item, for instance when it is out of range.
long long RecordsPage::row_id(int row) const {
    auto* item = publish_record_table->item(row, RECORD_CHECK_COLUMN);
    return item ? item->data(ID_ROLE).toLongLong() : 0;
}

bool RecordsPage::row_checked(int row) const {
    auto* item = publish_record_table->item(row, RECORD_CHECK_COLUMN);
    return item && item->checkState() == Qt::Checked;
}

void RecordsPage::set_row_checked(int row, bool checked) {
    if (auto* item = publish_record_table->item(row, RECORD_CHECK_COLUMN)) {
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
}

QPushButton* RecordsPage::row_retry_button(int row) {
    QWidget* holder = ensure_action_cell(row);
    return holder ? holder->findChild<QPushButton*>(QStringLiteral("retry")) : nullptr;
}

// Answers from publish_record_checks for retryable rows and from the item otherwise, so no button
// has to be built to know the text.
QString RecordsPage::row_action_text(int row) const {
    if (row >= 0 && row < static_cast<int>(publish_record_checks.size()) && publish_record_checks[row].retryable) {
        return QString::fromUtf8(RECORD_RETRY_TEXT);
    }
    auto* item = publish_record_table->item(row, RECORD_ACTION_COLUMN);
    return item ? item->text() : QString();
}

// Collects ids in row order from the rows in the table; records hidden by the current filter are
// not included.
std::vector<long long> RecordsPage::selected_publish_record_ids() const {
    std::vector<long long> ids;
    for (int r = 0; r < publish_record_table->rowCount(); ++r) {
        if (row_checked(r)) ids.push_back(row_id(r));
    }
    return ids;
}

int RecordsPage::retry_failed_publish_records(std::vector<long long> ids) {
    if (!records_ || !actions_.enqueue_retry) return 0;
    if (ids.empty()) ids = selected_publish_record_ids();
    std::vector<PublishRecord> failures;
    try {
        failures = records_->retryable_failures(ids);
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("读取发布记录失败"), qs(operator_message(error)));
        return 0;
    }
    if (failures.empty()) {
        prompt_.information(this, QString::fromUtf8(RETRY_NOTHING_TITLE), QString::fromUtf8(RETRY_NOTHING_TEXT));
        return 0;
    }
    // Real publishing: Enter keeps to No.
    if (!prompt_.question(this, QString::fromUtf8(RETRY_CONFIRM_TITLE), qs(retry_confirm_text(failures.size())),
                          DefaultAnswer::No)) {
        return 0;
    }

    std::set<std::string> account_names;
    for (const auto& account : store_.accounts()) account_names.insert(trim(account.name));
    PublishRetrySources sources;
    sources.sheet_exists = [](const std::string& path) {
        std::error_code ignored;
        return fs::is_regular_file(path_from_text(path), ignored);
    };
    sources.account_exists = [&account_names](const std::string& name) { return account_names.count(name) > 0; };
    sources.read_rows = [](const std::string& path) { return read_task_when_free(path); };
    const long long stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const bool headless = actions_.headless ? actions_.headless() : true;
    PublishRetryPlan plan;
    // The sheets are read off the GUI thread: a large one takes a while.
    run_in_background(this, [&] { plan = plan_publish_retry(failures, sources, stamp); },
                      QStringLiteral("正在读取失败记录对应的任务表格…"));

    int queued = 0;
    for (const auto& group : plan.groups) {
        if (actions_.enqueue_retry(group, headless)) ++queued;
    }
    if (const std::string skipped = retry_skip_log(plan.skipped); !skipped.empty()) log(qs(skipped));
    if (queued > 0) {
        log(qs(retry_queued_log(queued)));
        if (actions_.show_tasks_page) actions_.show_tasks_page();
    } else {
        prompt_.warning(this, QString::fromUtf8(RETRY_NOT_QUEUED_TITLE), QString::fromUtf8(RETRY_NOT_QUEUED_TEXT));
    }
    refresh_publish_records();
    return queued;
}

void RecordsPage::delete_selected_publish_records() {
    if (!records_) return;
    const auto ids = selected_publish_record_ids();
    if (ids.empty()) {
        prompt_.information(this, QStringLiteral("未选择记录"), QStringLiteral("请先勾选需要删除的记录。"));
        return;
    }
    if (!prompt_.question(this, QStringLiteral("删除发布记录"), qs(delete_records_question(ids.size())),
                          DefaultAnswer::No)) {
        return;
    }
    try {
        // Workers may hold the database for a moment: the wait is not the
        // window's.
        run_in_background(this, [&] { records_->delete_records(ids); }, QStringLiteral("正在删除发布记录…"));
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("删除失败"), qs(operator_message(error)));
    }
    refresh_publish_records();
}

void RecordsPage::clear_publish_records() {
    if (!records_) return;
    if (!prompt_.question(this, QStringLiteral("清空发布记录"), QString::fromUtf8(CLEAR_RECORDS_QUESTION),
                          DefaultAnswer::No)) {
        return;
    }
    try {
        run_in_background(this, [&] { records_->clear(); }, QStringLiteral("正在清空发布记录…"));
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("清空失败"), qs(operator_message(error)));
    }
    refresh_publish_records();
}

void RecordsPage::open_run_log() {
    const fs::path file = runtime_log_file(app_dir_);
    const QString shown = QDir::toNativeSeparators(qs(path_text(file)));
    std::error_code ignored;
    // The button says what it did, or why it could not.
    if (!fs::is_regular_file(file, ignored)) {
        prompt_.information(this, QStringLiteral("运行日志尚未生成"),
                            QStringLiteral("还没有运行日志。软件写下第一行日志后会生成：") + shown);
        return;
    }
    bool opened = true;
    if (actions_.open_file) {
        actions_.open_file(file);
    } else {
        opened = QDesktopServices::openUrl(QUrl::fromLocalFile(qs(path_text(file))));
    }
    if (!opened) {
        prompt_.warning(this, QStringLiteral("无法打开运行日志"), QStringLiteral("没有可用的程序打开日志文件：") + shown);
        return;
    }
    if (actions_.log) actions_.log(QStringLiteral("已用系统默认程序打开运行日志：") + shown);
}

void RecordsPage::set_publish_record_source(PublishRecordStore* records, bool rehearsal) {
    // The store a read runs on may be about to go.
    settle_refresh();
    records_ = records;
    rehearsal_ = rehearsal;
    record_source_label->setText(rehearsal ? QStringLiteral("当前显示：演练记录（演练模式的发布结果，与真实发布记录分开保存）")
                                           : QStringLiteral("当前显示：真实发布记录"));
    record_source_label->setStyleSheet(rehearsal ? QStringLiteral("color: #8a4b00; font-weight: bold;") : QString());
    refresh_publish_records();
}

const PublishRecord* RecordsPage::shown_record(long long id) const {
    for (const PublishRecord& r : shown_)
        if (r.id == id) return &r;
    return nullptr;
}

void RecordsPage::verify_pending_record(long long id) {
    const PublishRecord* record = shown_record(id);
    if (!record || !actions_.verify_pending) return;
    const PublishRecord copy = *record;
    // The table is redrawn by what follows: the record is a copy.
    if (actions_.verify_pending(copy)) {
        if (actions_.show_tasks_page) actions_.show_tasks_page();
    } else {
        prompt_.information(this, QStringLiteral("重新核验"),
                            QStringLiteral("没有加入核验队列：该账号的任务正在执行或排队，请稍后再试。"));
    }
}

void RecordsPage::confirm_unpublished_record(long long id, double attempt_started) {
    const PublishRecord* record = shown_record(id);
    if (!record || !actions_.confirm_unpublished) return;
    const PublishRecord copy = *record;
    const QString text = QStringLiteral("账号“%1”的“%2”第 %3 条于 %4 开始发布，至今没有在作品列表中找到。\n\n"
                                        "请先进入创作者中心查看：只有确认该视频确实没有发布时才重新上传，"
                                        "否则同一视频会发布两次。")
                             .arg(qs(copy.account_name), qs(copy.task_name), QString::number(copy.row_index + 1),
                                  qs(attempt_time_text(attempt_started)));
    if (!prompt_.ask(this, QStringLiteral("确认未发布，重新上传"), text, QStringLiteral("确认未发布，重新上传"),
                     QStringLiteral("取消"), DefaultAnswer::No))
        return;
    try {
        if (actions_.confirm_unpublished(copy) && actions_.show_tasks_page) actions_.show_tasks_page();
    } catch (const std::exception& e) {
        prompt_.warning(this, QStringLiteral("无法重新上传"), QString::fromUtf8(e.what()));
    }
    refresh_publish_records();
}

}  // namespace orvane
