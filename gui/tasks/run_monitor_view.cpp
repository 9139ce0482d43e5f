#include "gui/tasks/run_monitor_view.h"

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
constexpr int LINE_HEIGHT = 40;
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
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setMinimumSectionSize(LINE_HEIGHT);
    table->verticalHeader()->setDefaultSectionSize(LINE_HEIGHT);
    table->horizontalHeader()->setMinimumHeight(HEADER_HEIGHT);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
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
    const int shown = std::max(1, std::min(lines, form_ == Form::full ? FULL_LINES : COMPACT_LINES));
    const int height = table->horizontalHeader()->minimumHeight() + shown * LINE_HEIGHT + 2 * table->frameWidth();
    table->setFixedHeight(height);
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
        const std::string texts[MONITOR_COLUMN_COUNT] = {line.account,  line.task,      line.progress.empty() ? "—" : line.progress,
                                                         line.stage,    line.next_post, line.estimated_end};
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
