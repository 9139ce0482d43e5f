#include "publishing/record_retry.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/json.h"
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

namespace orvane {

namespace {

// For messages only. Groups are keyed by the full path, so sheets of the same name in different
// folders stay apart although their labels look alike.
std::string file_label(const std::string& task_path) {
    const std::string name = path_text(path_from_text(task_path).filename());
    return name.empty() ? std::string("未知任务") : name;
}

// The outcome of one read, failed or not. Keeping the error as well means a sheet shared by
// several accounts is not read again after a failure.
struct SheetReading {
    TaskRows rows;
    std::optional<std::string> error;
};

}  // namespace

std::string retry_logical_task_id(long long stamp_ms, const std::string& account_name) {
    return fmt::format("retry:{}:{}", stamp_ms, account_name);
}

PublishRetryPlan plan_publish_retry(const std::vector<PublishRecord>& failures, const PublishRetrySources& sources,
                                    long long stamp_ms) {
    PublishRetryPlan plan;
    std::map<std::pair<std::string, std::string>, size_t> group_of;
    for (const auto& record : failures) {
        const std::string file = file_label(record.task_path);
        const std::string account = trim(record.account_name);
        if (record.task_path.empty() || !sources.sheet_exists(record.task_path)) {
            plan.skipped.push_back(file + "：任务表格不存在");
            continue;
        }
        if (!sources.account_exists(account)) {
            plan.skipped.push_back(fmt::format("{}：账号“{}”不存在", file, account));
            continue;
        }
        const auto key = std::make_pair(record.task_path, account);
        auto found = group_of.find(key);
        if (found == group_of.end()) {
            found = group_of.emplace(key, plan.groups.size()).first;
            PublishRetryGroup group;
            group.task_path = record.task_path;
            group.account_name = account;
            plan.groups.push_back(std::move(group));
        }
        plan.groups[found->second].row_indices.push_back(record.row_index);
    }

    std::map<std::string, SheetReading> sheets;
    std::vector<PublishRetryGroup> kept;
    for (auto& group : plan.groups) {
        const std::string file = file_label(group.task_path);
        auto sheet = sheets.find(group.task_path);
        if (sheet == sheets.end()) {
            SheetReading reading;
            try {
                reading.rows = sources.read_rows(group.task_path);
            } catch (const std::exception& error) {
                reading.error = operator_message(error);
            }
            sheet = sheets.emplace(group.task_path, std::move(reading)).first;
        }
        if (sheet->second.error) {
            plan.skipped.push_back(fmt::format("{}：读取失败（{}）", file, *sheet->second.error));
            continue;
        }
        const TaskRows& rows = sheet->second.rows;
        std::vector<long long> owned;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (trim(json_text(rows[i], ACCOUNT_NAME_HEADER)) == group.account_name) {
                owned.push_back(task_row_index(rows[i], static_cast<long long>(i)));
            }
        }
        std::vector<long long> valid;
        for (long long index : group.row_indices) {
            if (std::find(owned.begin(), owned.end(), index) != owned.end()) valid.push_back(index);
        }
        std::sort(valid.begin(), valid.end());
        valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
        if (valid.empty()) {
            plan.skipped.push_back(fmt::format("{} / {}：原任务行已变化", file, group.account_name));
            continue;
        }
        group.row_indices = std::move(valid);
        group.logical_task_id = retry_logical_task_id(stamp_ms, group.account_name);
        group.rows = rows;
        kept.push_back(std::move(group));
    }
    plan.groups = std::move(kept);
    return plan;
}

std::string retry_skip_log(const std::vector<std::string>& skipped) {
    if (skipped.empty()) return {};
    return "失败重发跳过：" + join(skipped, "；");
}

std::string retry_confirm_text(size_t count) {
    return fmt::format("即将按原账号和原任务设置重新发布 {} 条失败视频。\n只执行这些失败行，不会发布任务表中尚未执行的其他视频。\n\n是否继续真实发布？",
                       count);
}

std::string retry_queued_log(int accounts) { return fmt::format("已将 {} 个账号的失败视频加入重发队列", accounts); }

}  // namespace orvane
