#pragma once

#include "common/json.h"
#include "publishing/run_journal.h"
#include "store/json_store.h"

#include <set>
#include <array>
#include <string>
#include <vector>

namespace orvane {

class TaskRunQueue;

// The rules of the tasks page, without widgets: cell texts, colours, which
// row buttons a state allows, the counters, the selection and the deletion
// of sheets with their bookkeeping. Everything is read from the store's
// bookkeeping and the queue's run states; no workbook is opened.

// Which of a row's buttons are enabled ("任务池" always is).
// The task table's columns, in their order.
inline constexpr int TASK_TABLE_COLUMNS = 9;
enum TaskTableColumn { TCOL_CHECK = 0, TCOL_FILE, TCOL_ACCOUNTS, TCOL_PROGRESS, TCOL_UPDATED, TCOL_FOLDER, TCOL_STATE,
                       TCOL_ERROR, TCOL_ACTIONS };
// The row buttons' cell: six compact buttons.
inline constexpr int TASK_ACTIONS_CELL_WIDTH = 336;
// Widths of the columns for a table `available` pixels wide, never wider in
// sum: the row buttons are never behind a horizontal scroll bar. The fixed
// texts (tick, progress, state) and the buttons keep their width; the task,
// account, error and folder columns share the rest by weight, each kept at
// a readable least; when that does not fit, the folder (every task sits in
// the same folder), the time and then the error give way (0: hidden; the
// task's tooltip names the folder and the time, the state's the error).
std::array<int, TASK_TABLE_COLUMNS> task_column_widths(int available);

struct TaskRowActions {
    bool pool = true;
    bool edit = false;
    bool start = false;
    bool pause = false;
    bool resume = false;
    bool stop = false;
    bool operator==(const TaskRowActions&) const = default;
};
TaskRowActions task_row_actions(const std::string& state);

// Text colour of a state cell.
std::string task_state_color(const std::string& state);

// "已发 {published} / 未发 {pending}".
std::string task_progress_text(const TaskProgress& snapshot);
// The accounts joined by "、", or "未识别账号".
std::string task_accounts_text(const std::vector<std::string>& accounts);

struct TaskErrorCell {
    std::string text;
    std::string tooltip;
};
// Empty for no error; "第 {row} 条 · {stage}：{reason}" and, in the
// tooltip, "处理建议：{advice}" on a line of its own.
TaskErrorCell task_error_cell(const Json& error);

// The file's modification time, local, "2025-03-01 18:30"; empty when the
// file cannot be read.
std::string task_modified_text(const std::string& path);

struct TaskPageRow {
    std::string path;
    std::string file;
    std::string accounts;
    std::string progress;
    std::string updated;
    std::string folder;
    std::string state;
    std::string state_color;
    TaskErrorCell error;
    TaskRowActions actions;
    // Attempts whose outcome is not known ("待核验"): the row offers
    // "重新核验" and "确认未发布，重新上传" for them.
    std::vector<PendingAttempt> pending;
};
TaskPageRow task_page_row(const TaskRunQueue& queue, const JsonStore& store, const std::string& path);

struct TaskCounters {
    int running = 0;
    int queued = 0;
    int sheets = 0;
    int failed = 0;
    bool operator==(const TaskCounters&) const = default;
};
// Over every sheet of the folder, not only the page shown.
TaskCounters count_task_sheets(const TaskRunQueue& queue, const std::vector<std::string>& files);

// The ticked sheets, by path; kept across pages and refreshes, shrunk to the
// files that still exist at every refresh.
class TaskSelection {
public:
    void sync(const std::vector<std::string>& files);
    void set_checked(const std::string& path, bool checked);
    bool is_checked(const std::string& path) const { return selected_.count(path) > 0; }
    // Ticks every path of the page unless all are ticked, then unticks them.
    void toggle(const std::vector<std::string>& page_paths);
    std::vector<std::string> sorted() const { return {selected_.begin(), selected_.end()}; }
    bool empty() const { return selected_.empty(); }

private:
    std::set<std::string> selected_;
};

struct TaskDeletion {
    std::vector<std::string> deleted;   // file names
    std::vector<std::string> blocked;   // file names of sheets with a running pair
    std::vector<std::string> failures;  // "{file}：{error}"
};
// The sheets of `paths` that have a running pair, by file name.
std::vector<std::string> running_task_sheets(const TaskRunQueue& queue, const std::vector<std::string>& paths);
// Deletes every sheet of `paths` without a running pair: its keys leave the
// queue, the file is removed (one already gone is fine), then its progress,
// daily counts, task error and batch membership. A file that cannot be
// removed keeps its bookkeeping. A rehearsal's bookkeeping of the sheet goes
// with it.
TaskDeletion delete_task_sheets(TaskRunQueue& queue, JsonStore& store, const std::vector<std::string>& paths);

}  // namespace orvane
