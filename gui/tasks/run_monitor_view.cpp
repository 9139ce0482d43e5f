#include "gui/tasks/run_monitor_view.h"

#include "common/text.h"
#include "gui/widgets/text.h"
#include "gui/widgets/widgets.h"
#include "publishing/run_monitor.h"
#include "publishing/task_run_queue.h"
#include "store/records.h"

#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace orvane {

namespace {

// Lines shown before the table scrolls.
constexpr int FULL_LINES = 4;
constexpr int COMPACT_LINES = 3;
// The monitor's lines are short texts; the tables' usual 60-pixel rows
// would leave room for half as many of them on a laptop screen.
constexpr int FULL_LINE_HEIGHT = 40;
constexpr int COMPACT_LINE_HEIGHT = 34;
constexpr int HEADER_HEIGHT = 40;

}  // namespace

RunMonitorView::RunMonitorView(const TaskRunQueue& queue, Form form, QWidget* parent)
    : QFrame(parent), queue_(queue), form_(form), now_([] { return now_epoch_seconds(); }) {
    setObjectName(QStringLiteral("card"));
    setAccessibleName(QStringLiteral("运行监控"));
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(20, form == Form::full ? 12 : 10, 20, form == Form::full ? 12 : 10);
    box->setSpacing(6);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("<b>运行监控</b>"));
    title->setTextFormat(Qt::RichText);
    header->addWidget(title);
    summary_label = named_label(QString(), "muted");
    summary_label->setAccessibleName(QStringLiteral("运行监控概况"));
    header->addWidget(summary_label);
    header->addStretch();
    ended_label = new QLabel;
    ended_label->setAccessibleName(QStringLiteral("运行结束通知"));
    ended_label->setStyleSheet(QStringLiteral("color: #25a56a; font-weight: 600;"));
    ended_label->setVisible(false);
    header->addWidget(ended_label);
    box->addLayout(header);

    empty_label = named_label(QStringLiteral("当前没有运行或排队的账号任务。点击任务的“开始”后，这里实时显示每个账号的进度。"),
                              "muted");
    empty_label->setWordWrap(true);
    box->addWidget(empty_label);

    table = readable_table(new QTableWidget(0, MONITOR_COLUMN_COUNT, this));
    table->setAccessibleName(QStringLiteral("运行监控"));
    table->setHorizontalHeaderLabels({QStringLiteral("账号"), QStringLiteral("任务"), QStringLiteral("当前条目"),
                                      QStringLiteral("阶段"), QStringLiteral("下一条发布"),
                                      QStringLiteral("预计结束")});
    const int line_height = form == Form::full ? FULL_LINE_HEIGHT : COMPACT_LINE_HEIGHT;
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setMinimumSectionSize(line_height);
    table->verticalHeader()->setDefaultSectionSize(line_height);
    QHeaderView* columns = table->horizontalHeader();
    columns->setMinimumHeight(HEADER_HEIGHT);
    columns->setFixedHeight(HEADER_HEIGHT);
    // The dashboard's lines say what each figure is; a header would take
    // the room of a line.
    columns->setVisible(form == Form::full);
    // Names share the width; the short figures keep theirs whole.
    for (int c = 0; c < MONITOR_COLUMN_COUNT; ++c)
        columns->setSectionResizeMode(c, c == MONITOR_COL_ACCOUNT || c == MONITOR_COL_TASK ? QHeaderView::Stretch
                                                                                           : QHeaderView::ResizeToContents);
    if (form == Form::compact) table->setColumnHidden(MONITOR_COL_END, true);
    table->setStyleSheet(QStringLiteral("QHeaderView::section { padding: 2px 10px; } "
                                        "QTableWidget::item { padding: 0px 10px; }"));
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setTabKeyNavigation(false);
    table->setFocusPolicy(Qt::NoFocus);
    box->addWidget(table);

    timer_ = new QTimer(this);
    timer_->setInterval(500);
    connect(timer_, &QTimer::timeout, this, [this] {
        if (counting_ || queue_.monitor().revision() != drawn_revision_) refresh();
    });
    timer_->start();
    refresh();
}

void RunMonitorView::set_clock(std::function<double()> now) {
    now_ = std::move(now);
    refresh();
}

void RunMonitorView::fit_height(int lines) {
    const bool full = form_ == Form::full;
    const int shown = std::max(1, std::min(lines, full ? FULL_LINES : COMPACT_LINES));
    const int header = full ? HEADER_HEIGHT : 0;
    table->setFixedHeight(header + shown * (full ? FULL_LINE_HEIGHT : COMPACT_LINE_HEIGHT) + 2 * table->frameWidth());
}

void RunMonitorView::refresh() {
    const double now = now_();
    const std::vector<MonitorLine> lines = run_monitor_lines(queue_, now);
    drawn_revision_ = queue_.monitor().revision();
    counting_ = false;
    int running = 0;
    int waiting = 0;
    int ended = 0;
    table->setUpdatesEnabled(false);
    table->setRowCount(static_cast<int>(lines.size()));
    for (int r = 0; r < static_cast<int>(lines.size()); ++r) {
        const MonitorLine& line = lines[r];
        if (!line.active) {
            ++ended;
        } else if (line.stage == "排队中" || line.stage == "等待下一轮") {
            ++waiting;
        } else {
            ++running;
        }
        // Countdowns and estimates move with the clock.
        counting_ |= line.active;
        std::string next = line.next_post;
        std::string end = line.estimated_end;
        if (form_ == Form::compact) {
            // Without a header each figure says what it is; the two times
            // share a column, so the names keep their room.
            std::vector<std::string> times;
            if (line.next_post_at) times.push_back("下一条 " + local_clock_text(*line.next_post_at));
            if (line.estimated_end_at) {
                times.push_back("约 " + local_clock_text(*line.estimated_end_at).substr(0, 5) + " 结束");
            } else if (line.active) {
                times.push_back("结束时间估算中");
            }
            next = join(times, " · ");
            end.clear();
        }
        const std::string texts[MONITOR_COLUMN_COUNT] = {
            line.account, line.task, line.progress.empty() ? "—" : line.progress, line.stage, next, end};
        for (int c = 0; c < MONITOR_COLUMN_COUNT; ++c) {
            QTableWidgetItem* item = table->item(r, c);
            if (!item) {
                item = new QTableWidgetItem;
                table->setItem(r, c, item);
            }
            const QString text = qs(texts[c]);
            if (item->text() != text) {
                item->setText(text);
                item->setToolTip(text);
            }
        }
        table->item(r, MONITOR_COL_STAGE)->setForeground(QColor(qs(line.stage_color)));
    }
    table->setUpdatesEnabled(true);
    const bool any = !lines.empty();
    table->setVisible(any);
    empty_label->setVisible(!any);
    if (any) fit_height(static_cast<int>(lines.size()));
    summary_label->setText(any ? QStringLiteral("运行中 %1 · 排队 %2 · 已结束 %3").arg(running).arg(waiting).arg(ended)
                               : QString());
    const std::optional<double> all_ended = queue_.monitor().all_ended_at();
    ended_label->setVisible(all_ended.has_value());
    if (all_ended) ended_label->setText(qs(all_pairs_ended_text(*all_ended)));
}

}  // namespace orvane
