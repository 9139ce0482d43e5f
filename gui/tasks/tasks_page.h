#pragma once

#include "gui/widgets/prompt.h"
#include "publishing/tasks_page_model.h"

#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace orvane {

class JsonStore;
class PaginationBar;
class RunMonitorView;
class TaskRunQueue;
class TaskService;

// What the page asks of the window. An empty hook leaves its button
// disabled with a tooltip saying why.
struct TasksPageHooks {
    std::function<void()> open_task_wizard;
    std::function<void(const std::string& path)> edit_task_settings;
    std::function<void(const std::string& path)> open_task_pool;
    // The system's file browser on a folder.
    std::function<void(const QString& folder)> open_folder;
    std::function<void(const QString& line)> log;
    std::function<void()> refresh_dashboard;
};

inline constexpr const char* TASK_WIZARD_PENDING_TIP = "新建发布任务将在任务向导就绪后可用";
inline constexpr const char* TASK_EDIT_PENDING_TIP = "编辑任务设置将在任务向导就绪后可用";
inline constexpr const char* TASK_POOL_PENDING_TIP = "任务池将在发布记录功能就绪后可用";

// Columns of the task table.
enum TaskColumn {
    TASK_COL_CHECK = 0,
    TASK_COL_FILE,
    TASK_COL_ACCOUNTS,
    TASK_COL_PROGRESS,
    TASK_COL_UPDATED,
    TASK_COL_FOLDER,
    TASK_COL_STATE,
    TASK_COL_ERROR,
    TASK_COL_ACTIONS,
    TASK_COLUMN_COUNT
};
// Buttons of a row's "任务操作" cell, in their order.
enum TaskButton { TASK_BTN_POOL = 0, TASK_BTN_EDIT, TASK_BTN_START, TASK_BTN_PAUSE, TASK_BTN_RESUME, TASK_BTN_STOP };
inline constexpr int TASK_BUTTON_COUNT = 6;

// The "发布任务" page: every task sheet with its accounts, progress, run state
// and last error, the per-task actions, deletion and the run log. Drawn from
// the store's bookkeeping and the queue's states only.
class TasksPage : public QWidget {
    Q_OBJECT
public:
    TasksPage(JsonStore& store, TaskService& tasks, TaskRunQueue& queue, Prompt& prompt, TasksPageHooks hooks,
              QWidget* parent = nullptr);

    void refresh_task_page();
    void toggle_all_tasks();
    void task_check_changed(const std::string& path, bool checked);
    void delete_selected_tasks();
    void open_task_folder();
    // Asks, for each attempt, whether the post is really not on the platform
    // (showing when it started; No by default), then queues its upload.
    void confirm_unpublished(const std::string& path, const std::vector<PendingAttempt>& attempts);
    // Hooks filled later (the wizard, the task pool) take effect at once.
    TasksPageHooks& hooks() { return hooks_; }
    void hooks_changed();

    const TaskSelection& selection() const { return selection_; }
    std::string row_path(int row) const;
    QPushButton* row_button(int row, TaskButton which) const;

    QPushButton* new_task_button = nullptr;
    std::array<QLabel*, 4> task_summary_labels{};
    // The live view of the pairs that run or wait (gui/tasks/run_monitor_view).
    RunMonitorView* run_monitor = nullptr;
    // Shown while rehearsal mode is on.
    QLabel* rehearsal_banner = nullptr;
    void set_rehearsal_banner(bool on);
    QPushButton* toggle_all_button = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* open_folder_button = nullptr;
    QTableWidget* task_table = nullptr;
    PaginationBar* task_pagination = nullptr;
    QPushButton* clear_log_button = nullptr;
    QPlainTextEdit* task_log = nullptr;

    // Lays the columns out again for the table's current width.
    void fit_columns();

signals:
    void refreshed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* make_actions_cell(const TaskPageRow& row);
    void item_changed(QTableWidgetItem* item);
    void log(const QString& line);

    JsonStore& store_;
    TaskService& tasks_;
    TaskRunQueue& queue_;
    Prompt& prompt_;
    TasksPageHooks hooks_;
    TaskSelection selection_;
    std::vector<std::string> page_paths_;
    bool filling_ = false;
};

}  // namespace orvane
