#pragma once

#include <QFrame>
#include <QString>

#include <functional>

class QLabel;
class QTableWidget;
class QTimer;

namespace orvane {

class TaskRunQueue;

// Columns of the monitor's table.
enum RunMonitorColumn {
    MONITOR_COL_ACCOUNT = 0,
    MONITOR_COL_TASK,
    MONITOR_COL_ROW,
    MONITOR_COL_STAGE,
    MONITOR_COL_NEXT,
    MONITOR_COL_END,
    MONITOR_COLUMN_COUNT
};

// The live view of the run as a card: one line per pair that runs, waits in
// the queue or has ended since the queue was last idle (run_monitor_lines),
// and a line once every queued pair has ended. It looks at the queue's
// monitor twice a second and redraws when something changed or a countdown
// runs. The compact form (the dashboard's) shows fewer lines before it
// scrolls.
class RunMonitorView : public QFrame {
    Q_OBJECT
public:
    enum class Form { full, compact };
    RunMonitorView(const TaskRunQueue& queue, Form form, QWidget* parent = nullptr);

    // Redraws from the queue now (the timer does it by itself).
    void refresh();
    // The clock the lines are drawn at (tests fix it); real time by default.
    void set_clock(std::function<double()> now);

    QLabel* summary_label = nullptr;
    QLabel* empty_label = nullptr;
    QLabel* ended_label = nullptr;
    QTableWidget* table = nullptr;

private:
    void fit_height(int lines);

    const TaskRunQueue& queue_;
    Form form_;
    std::function<double()> now_;
    QTimer* timer_ = nullptr;
    unsigned long long drawn_revision_ = ~0ULL;
    bool counting_ = false;
};

}  // namespace orvane
