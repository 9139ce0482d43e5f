#pragma once

#include "publishing/publish_records.h"

#include <set>
#include <string>

namespace orvane {

// The records page's columns, in order.
inline constexpr int RECORD_COLUMN_COUNT = 9;
inline constexpr const char* RECORD_COLUMNS[RECORD_COLUMN_COUNT] = {
    "选择", "发布时间", "发布账号", "任务名称", "视频信息", "发布状态", "发布类型", "失败原因", "操作"};
enum RecordColumn {
    RECORD_CHECK_COLUMN = 0,
    RECORD_TIME_COLUMN,
    RECORD_ACCOUNT_COLUMN,
    RECORD_TASK_COLUMN,
    RECORD_MEDIA_COLUMN,
    RECORD_STATUS_COLUMN,
    RECORD_TYPE_COLUMN,
    RECORD_REASON_COLUMN,
    RECORD_ACTION_COLUMN,
};

inline constexpr const char* RECORD_SUCCESS_COLOR = "#25a56a";
inline constexpr const char* RECORD_FAILURE_COLOR = "#e6534d";
inline constexpr const char* RECORD_RETRY_TEXT = "重发";
// Opens the picture of the page as the row failed.
inline constexpr const char* RECORD_PICTURE_TEXT = "截图";
inline constexpr const char* RECORD_HANDLED_TEXT = "已处理";
inline constexpr const char* RECORD_HANDLED_TOOLTIP = "该视频已有更新的发布结果，无需再次重发这条旧记录。";
inline constexpr const char* RECORD_NO_ACTION_TEXT = "—";

inline constexpr const char* RECORD_SEARCH_PLACEHOLDER = "搜索账号、任务名称、视频路径或失败原因";
inline constexpr const char* RECORD_PENDING_COLOR = "#d99022";
inline constexpr const char* RECORD_VERIFY_TEXT = "重新核验";
inline constexpr const char* RECORD_UNPUBLISHED_TEXT = "确认未发布";
inline constexpr const char* RECORD_STATUS_FILTERS[] = {PUBLISH_STATUS_ALL, PUBLISH_STATUS_SUCCESS,
                                                        PUBLISH_STATUS_FAILED, PUBLISH_STATUS_PENDING};

// What the "操作" cell holds.
enum class RecordAction {
    retry,    // a "重发" button: the latest outcome of its row is this failure
    handled,  // "已处理": a later outcome of the same row exists
    none,     // "—": a success
    verify,   // "重新核验" and "确认未发布": the row's attempt is still of unknown outcome
};

// One table row of the records page.
struct PublishRecordRowView {
    long long id = 0;
    std::string created_at;
    std::string account_name;
    std::string task_name;
    std::string media_path;  // also its tooltip
    std::string status;
    std::string status_color;
    std::string publish_type;
    std::string failure_reason;
    // Stage, reason and advice, the non-empty ones, one per line.
    std::string failure_tooltip;
    RecordAction action = RecordAction::none;
    std::string action_text;     // empty for the button
    std::string action_tooltip;  // "已处理" explains itself
};

// `open_attempt`: the record's row still has an attempt of unknown outcome.
PublishRecordRowView publish_record_row_view(const PublishRecord& record, const std::set<long long>& retryable_ids,
                                             bool open_attempt = false);

// What one refresh of the records page reads of the store: the listing, and
// of its failures which can still be retried and which have a picture. Only
// the listed rows are asked about, so the cost follows the page, not the
// store. Raises what the store raises.
struct RecordsPageRead {
    std::vector<PublishRecord> shown;
    std::set<long long> retryable;
    std::set<long long> pictured;
};
RecordsPageRead read_records_page(PublishRecordStore& records, const std::string& keyword, const std::string& status);

// "确定删除所选 {count} 条发布记录吗？" and its second line.
std::string delete_records_question(size_t count);
inline constexpr const char* CLEAR_RECORDS_QUESTION = "确定清空全部发布历史吗？此操作不会删除任务表格或素材。";

}  // namespace orvane
