/*
 * Joins the rows of a task sheet with their publishing records and derives the counts, filters and
 * texts shown for them. build_task_pool does the matching and fixes each row's outcome; the other
 * functions work on its result and read neither sheet nor store. The outcome texts double as
 * filter values, so what is displayed and what is matched must stay the same strings.
 */
#include "publishing/task_pool.h"

#include "common/app_info.h"
#include "common/json.h"
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace orvane {

// Pending leaves the switch and shares the final return. With no default case, compilers can warn
// when an enumerator is added without a text.
const char* task_pool_outcome_text(TaskPoolOutcome outcome) {
    switch (outcome) {
    case TaskPoolOutcome::published:
        return TASK_POOL_PUBLISHED;
    case TaskPoolOutcome::failed:
        return TASK_POOL_FAILED;
    case TaskPoolOutcome::pending:
        break;
    }
    return TASK_POOL_PENDING;
}

// The map holds pointers into latest, which stay valid during the call; the chosen record is
// copied into the row, so the result does not depend on latest afterwards.
std::vector<TaskPoolRow> build_task_pool(const TaskRows& rows, const std::vector<PublishRecord>& latest) {
    std::map<std::pair<std::string, long long>, const PublishRecord*> by_row;
    for (const auto& record : latest) {
        const auto key = std::make_pair(trim(record.account_name), record.row_index);
        auto& slot = by_row[key];
        // The highest id wins whatever the input order: of ids 7 and 4 for the same account and
        // row, 7 stays.
        if (!slot || slot->id < record.id) slot = &record;
    }
    std::vector<TaskPoolRow> out;
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const TaskRow& cells = rows[i];
        TaskPoolRow row;
        row.row_index = task_row_index(cells, static_cast<long long>(i));
        row.account_name = trim(json_text(cells, ACCOUNT_NAME_HEADER));
        row.media_path = json_text(cells, MEDIA_PATH_HEADER);
        row.caption = json_text(cells, CAPTION_HEADER);
        row.publish_time = json_text(cells, PUBLISH_TIME_HEADER);
        if (auto found = by_row.find({row.account_name, row.row_index}); found != by_row.end()) {
            row.record = *found->second;
            // A status other than success counts as failed, so a row with a record is not pending.
            row.outcome = row.record.status == PUBLISH_STATUS_SUCCESS ? TaskPoolOutcome::published
                                                                       : TaskPoolOutcome::failed;
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Each row raises total and one other count, so published, failed and pending add up to total.
TaskPoolCounts count_task_pool(const std::vector<TaskPoolRow>& rows) {
    TaskPoolCounts counts;
    for (const auto& row : rows) {
        ++counts.total;
        switch (row.outcome) {
        case TaskPoolOutcome::published:
            ++counts.published;
            break;
        case TaskPoolOutcome::failed:
            ++counts.failed;
            break;
        case TaskPoolOutcome::pending:
            ++counts.pending;
            break;
        }
    }
    return counts;
}

std::vector<std::string> task_pool_account_filters(const std::vector<TaskPoolRow>& rows) {
    std::vector<std::string> out{TASK_POOL_ALL_ACCOUNTS};
    for (const auto& row : rows) {
        // The search starts after the first entry, the label for all accounts, so that the label
        // is not taken for an account already seen.
        if (std::find(out.begin() + 1, out.end(), row.account_name) == out.end()) out.push_back(row.account_name);
    }
    return out;
}

// Account names are compared exactly; the rows carry trimmed names from build_task_pool.
bool task_pool_row_matches(const TaskPoolRow& row, const std::string& account, const std::string& outcome) {
    if (account != TASK_POOL_ALL_ACCOUNTS && row.account_name != account) return false;
    if (outcome != TASK_POOL_ALL_OUTCOMES && outcome != task_pool_outcome_text(row.outcome)) return false;
    return true;
}

std::string task_pool_counts_text(const TaskPoolCounts& counts) {
    return fmt::format("共 {} 条 · 已发布 {} · 发布失败 {} · 待发布 {}", counts.total, counts.published, counts.failed,
                       counts.pending);
}

// Row indexes count from zero and the text counts from one, so row_index 0 reads as row 1. The
// video path comes from the record, or from the sheet when the record has none.
std::string task_pool_failure_report(const TaskPoolRow& row, const std::string& task_path) {
    if (row.outcome != TaskPoolOutcome::failed) return {};
    const PublishRecord& r = row.record;
    std::string text = fmt::format("任务表格：{}\n任务行：第 {} 行\n发布账号：{}\n视频：{}\n发布时间：{}\n",
                                   path_text(path_from_text(task_path).filename()), row.row_index + 1,
                                   row.account_name, r.media_path.empty() ? row.media_path : r.media_path,
                                   r.created_at);
    text += fmt::format("失败阶段：{}\n失败原因：{}\n处理建议：{}", r.failure_stage, r.failure_reason, r.failure_advice);
    return text;
}

}  // namespace orvane
