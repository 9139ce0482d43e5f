#include "publishing/tasks_page_model.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/text.h"
#include "publishing/task_run_queue.h"
#include "platform/calendar.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane {

TaskRowActions task_row_actions(const std::string& state) {
    auto is = [&](std::initializer_list<const char*> states) {
        return std::any_of(states.begin(), states.end(), [&](const char* s) { return state == s; });
    };
    TaskRowActions a;
    a.edit = !is({RUN_STATE_QUEUED, RUN_STATE_RUNNING, RUN_STATE_PAUSED});
    a.start = is({RUN_STATE_IDLE, RUN_STATE_STOPPED, RUN_STATE_DONE, RUN_STATE_FAILED, RUN_STATE_LIMIT, RUN_STATE_PENDING});
    a.pause = is({RUN_STATE_RUNNING});
    a.resume = is({RUN_STATE_PAUSED});
    a.stop = is({RUN_STATE_QUEUED, RUN_STATE_RUNNING, RUN_STATE_PAUSED, RUN_STATE_FAILED});
    return a;
}

std::string task_state_color(const std::string& state) {
    if (state == RUN_STATE_QUEUED) return "#7a63d2";
    if (state == RUN_STATE_RUNNING) return "#25a56a";
    if (state == RUN_STATE_PAUSED) return "#d99022";
    if (state == RUN_STATE_STOPPED) return "#e6534d";
    if (state == RUN_STATE_DONE) return "#3976c7";
    if (state == RUN_STATE_FAILED) return "#e6534d";
    if (state == RUN_STATE_LIMIT) return "#d18b19";
    if (state == RUN_STATE_PENDING) return "#d99022";
    return "#8c95a6";
}

std::string task_progress_text(const TaskProgress& snapshot) {
    // The clamp keeps the pending count from going negative: total 5 with published 7 gives 已发 7 /
    // 未发 0.
    return fmt::format("已发 {} / 未发 {}", snapshot.published, std::max(0, snapshot.total - snapshot.published));
}

std::string task_accounts_text(const std::vector<std::string>& accounts) {
    return accounts.empty() ? std::string("未识别账号") : join(accounts, "、");
}

TaskErrorCell task_error_cell(const Json& error) {
    TaskErrorCell cell;
    if (!error.is_object() || error.empty()) return cell;
    const long long row = json_int(error, "row");
    std::string stage = trim(json_text(error, "stage"));
    std::string reason = trim(json_text(error, "reason"));
    if (stage.empty()) stage = "任务执行";
    if (reason.empty()) reason = "未知异常";
    if (row > 0) cell.text = fmt::format("第 {} 条 · ", row);
    cell.text += fmt::format("{}：{}", stage, reason);
    // Copied before the advice is added, so the advice shows only in the tooltip. Row 3, stage 上传
    // and reason 超时 give "第 3 条 · 上传：超时" in both; a row of 0 or less drops the prefix.
    cell.tooltip = cell.text;
    const std::string advice = trim(json_text(error, "advice"));
    if (!advice.empty()) cell.tooltip += "\n处理建议：" + advice;
    return cell;
}

std::string task_modified_text(const std::string& path) {
    std::error_code ec;
    const fs::file_time_type stamp = fs::last_write_time(path_from_text(path), ec);
    if (ec) return {};
    const auto system = std::chrono::file_clock::to_sys(stamp);
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
    std::tm local{};
    local_time_parts(&t, &local);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min);
}

TaskPageRow task_page_row(const TaskRunQueue& queue, const JsonStore& store, const std::string& path) {
    TaskPageRow row;
    row.path = path;
    const fs::path file = path_from_text(path);
    row.file = path_text(file.filename());
    row.accounts = task_accounts_text(queue.cached_task_account_names(path));
    row.progress = task_progress_text(queue.shown_progress(path));
    row.updated = task_modified_text(path);
    row.folder = path_text(file.parent_path());
    row.state = queue.shown_task_state(path);
    row.state_color = task_state_color(row.state);
    row.error = task_error_cell(store.task_error(row.file));
    row.actions = task_row_actions(row.state);
    row.pending = queue.pending_attempts_of(path);
    return row;
}

TaskCounters count_task_sheets(const TaskRunQueue& queue, const std::vector<std::string>& files) {
    TaskCounters c;
    c.sheets = static_cast<int>(files.size());
    for (const std::string& path : files) {
        const std::string state = queue.shown_task_state(path);
        if (state == RUN_STATE_RUNNING) ++c.running;
        if (state == RUN_STATE_QUEUED) ++c.queued;
        if (state == RUN_STATE_FAILED) ++c.failed;
    }
    return c;
}

void TaskSelection::sync(const std::vector<std::string>& files) {
    const std::set<std::string> present(files.begin(), files.end());
    for (auto it = selected_.begin(); it != selected_.end();) {
        if (present.count(*it)) {
            ++it;
        } else {
            // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
            it = selected_.erase(it);
        }
    }
}

void TaskSelection::set_checked(const std::string& path, bool checked) {
    if (checked) {
        selected_.insert(path);
    } else {
        selected_.erase(path);
    }
}

void TaskSelection::toggle(const std::vector<std::string>& page_paths) {
    if (page_paths.empty()) return;
    // Decided once before the loop, because set_checked changes the set being tested. With a
    // ticked and b not, both end up ticked, and a second call unticks both; ticks on other pages
    // stay.
    const bool all = std::all_of(page_paths.begin(), page_paths.end(),
                                 [&](const std::string& p) { return selected_.count(p) > 0; });
    for (const std::string& p : page_paths) set_checked(p, !all);
}

std::vector<std::string> running_task_sheets(const TaskRunQueue& queue, const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& path : paths)
        if (queue.sheet_has_running_key(path)) out.push_back(path_text(path_from_text(path).filename()));
    return out;
}

TaskDeletion delete_task_sheets(TaskRunQueue& queue, JsonStore& store, const std::vector<std::string>& paths) {
    TaskDeletion outcome;
    for (const std::string& path : paths) {
        const std::string file = path_text(path_from_text(path).filename());
        if (queue.sheet_has_running_key(path)) {
            outcome.blocked.push_back(file);
            continue;
        }
        queue.forget_sheet(path);
        std::error_code ec;
        fs::remove(path_from_text(path), ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            outcome.failures.push_back(fmt::format("{}：{}", file, system_reason(ec)));
            continue;
        }
        store.delete_task_progress(file);
        store.clear_task_error(file);
        store.delete_task_batch_member(file);
        store.set_task_stopped(file, false);
        store.set_task_limit_reached(file, false);
        queue.forget_rehearsal_bookkeeping(file);
        // Its journals go with it: a sheet made again at this path inherits nothing.
        queue.remove_journals_of_sheet(path);
        outcome.deleted.push_back(file);
    }
    return outcome;
}

std::array<int, TASK_TABLE_COLUMNS> task_column_widths(int available) {
    std::array<int, TASK_TABLE_COLUMNS> widths{};
    // "已发 10 / 未发 120" and "今日已达上限" at the table's 16 px.
    widths[TCOL_CHECK] = 44;
    widths[TCOL_PROGRESS] = 136;
    widths[TCOL_STATE] = 112;
    widths[TCOL_ACTIONS] = TASK_ACTIONS_CELL_WIDTH;
    constexpr int UPDATED = 156;
    constexpr int READABLE = 150;  // about eight characters and an ellipsis
    int fixed = 0;
    for (int w : widths) fixed += w;
    struct Share {
        int column;
        int weight;
    };
    // What gives way first: the folder (every task sits in the same one),
    // the time, then the error (the state cell's tooltip carries it).
    struct Stage {
        bool folder, updated, error;
    };
    const Stage stages[] = {{true, true, true}, {false, true, true}, {false, false, true}, {false, false, false}};
    for (const Stage& stage : stages) {
        std::vector<Share> shares{{TCOL_FILE, 3}, {TCOL_ACCOUNTS, 3}};
        if (stage.error) shares.push_back({TCOL_ERROR, 4});
        if (stage.folder) shares.push_back({TCOL_FOLDER, 2});
        const int room = available - fixed - (stage.updated ? UPDATED : 0);
        const bool last = &stage == &stages[3];
        if (room < static_cast<int>(shares.size()) * READABLE && !last) continue;
        widths[TCOL_UPDATED] = stage.updated ? UPDATED : 0;
        int weights = 0;
        for (const Share& share : shares) weights += share.weight;
        const int left = std::max(0, room);
        int given = 0;
        for (const Share& share : shares) {
            widths[share.column] = left * share.weight / weights;
            given += widths[share.column];
        }
        widths[shares.front().column] += left - given;  // rounding
        break;
    }
    return widths;
}

}  // namespace orvane
