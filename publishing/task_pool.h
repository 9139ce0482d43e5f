#pragma once

#include "publishing/publish_records.h"
#include "tasks/task_sheet_format.h"

#include <string>
#include <vector>

namespace orvane {

// The latest outcome of one sheet row for the account the row names now.
enum class TaskPoolOutcome { published, failed, pending };

inline constexpr const char* TASK_POOL_PUBLISHED = "已发布";
inline constexpr const char* TASK_POOL_FAILED = "发布失败";
inline constexpr const char* TASK_POOL_PENDING = "待发布";
inline constexpr const char* TASK_POOL_ALL_ACCOUNTS = "全部账号";
inline constexpr const char* TASK_POOL_ALL_OUTCOMES = "全部结果";
inline constexpr const char* TASK_POOL_OUTCOME_FILTERS[] = {TASK_POOL_ALL_OUTCOMES, TASK_POOL_PUBLISHED,
                                                            TASK_POOL_FAILED, TASK_POOL_PENDING};

const char* task_pool_outcome_text(TaskPoolOutcome outcome);

// One row of the task pool: the sheet's cells and the record that decides
// its outcome.
struct TaskPoolRow {
    long long row_index = 0;
    std::string account_name;
    std::string media_path;
    std::string caption;
    std::string publish_time;
    TaskPoolOutcome outcome = TaskPoolOutcome::pending;
    // The latest record of (account, row); id 0 when there is none.
    PublishRecord record;
};

struct TaskPoolCounts {
    int total = 0;
    int published = 0;
    int failed = 0;
    int pending = 0;
};

// Every row of the sheet in sheet order, each with the latest record of
// (its account, its row index) from `latest` (PublishRecordStore::
// latest_for_task of the same sheet). A record of another account for the
// same row is not this row's outcome: the row changed hands since.
std::vector<TaskPoolRow> build_task_pool(const TaskRows& rows, const std::vector<PublishRecord>& latest);
TaskPoolCounts count_task_pool(const std::vector<TaskPoolRow>& rows);
// TASK_POOL_ALL_ACCOUNTS, then the rows' accounts in first-seen order.
std::vector<std::string> task_pool_account_filters(const std::vector<TaskPoolRow>& rows);
// `account` and `outcome` are entries of the two filters.
bool task_pool_row_matches(const TaskPoolRow& row, const std::string& account, const std::string& outcome);

// "共 {total} 条 · 已发布 {published} · 发布失败 {failed} · 待发布 {pending}"
std::string task_pool_counts_text(const TaskPoolCounts& counts);

// The failure report of a failed row as the operator pastes it into a
// message: sheet, row, account, video, time and the three parts of the
// explanation. Empty for a row that did not fail.
std::string task_pool_failure_report(const TaskPoolRow& row, const std::string& task_path);

}  // namespace orvane
