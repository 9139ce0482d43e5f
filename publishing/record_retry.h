#pragma once

#include "publishing/publish_records.h"
#include "tasks/task_sheet_format.h"

#include <functional>
#include <string>
#include <vector>

namespace orvane {

// The failed rows of one (task sheet, account) pair to publish again, as the
// run queue takes them: only these rows run, under a logical task id of
// their own so that the retry may run beside the task it comes from.
struct PublishRetryGroup {
    std::string task_path;
    std::string account_name;
    // Stable row indices, ascending, each once.
    std::vector<long long> row_indices;
    // "retry:{stamp}:{account}".
    std::string logical_task_id;
    // The sheet's rows as read for this retry.
    TaskRows rows;
};

struct PublishRetryPlan {
    std::vector<PublishRetryGroup> groups;
    // One text per group or record left out, in the order they were met.
    std::vector<std::string> skipped;
};

// What the plan looks up outside itself.
struct PublishRetrySources {
    std::function<bool(const std::string& task_path)> sheet_exists;
    std::function<bool(const std::string& account_name)> account_exists;
    // The sheet's rows; throws with the reason when it cannot be read.
    std::function<TaskRows(const std::string& task_path)> read_rows;
};

std::string retry_logical_task_id(long long stamp_ms, const std::string& account_name);

// Groups the failures per (sheet path, account) in the order first met,
// leaving out "{file}：任务表格不存在" and "{file}：账号“{account}”不存在";
// then reads each sheet once and keeps of every group the indices whose row
// still belongs to the account ("{file}：读取失败（{error}）",
// "{file} / {account}：原任务行已变化" otherwise).
PublishRetryPlan plan_publish_retry(const std::vector<PublishRecord>& failures, const PublishRetrySources& sources,
                                    long long stamp_ms);

// "失败重发跳过：" and the texts joined by "；"; empty when there are none.
std::string retry_skip_log(const std::vector<std::string>& skipped);

// The texts of the retry's boxes and log lines.
inline constexpr const char* RETRY_NOTHING_TITLE = "没有可重发内容";
inline constexpr const char* RETRY_NOTHING_TEXT = "当前没有仍处于失败状态的最新发布记录。";
inline constexpr const char* RETRY_CONFIRM_TITLE = "确认重发失败项";
inline constexpr const char* RETRY_NOT_QUEUED_TITLE = "重发未加入队列";
inline constexpr const char* RETRY_NOT_QUEUED_TEXT = "所选失败记录对应的任务、账号或任务行已变化，请查看运行日志。";
std::string retry_confirm_text(size_t count);
std::string retry_queued_log(int accounts);

}  // namespace orvane
