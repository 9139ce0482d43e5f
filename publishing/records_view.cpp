#include "publishing/records_view.h"

#include <fmt/format.h>

namespace orvane {

RecordsPageRead read_records_page(PublishRecordStore& records, const std::string& keyword, const std::string& status) {
    RecordsPageRead read;
    read.shown = records.list_records(keyword, status);
    std::vector<long long> failures;
    for (const PublishRecord& record : read.shown)
        if (record.status == PUBLISH_STATUS_FAILED) failures.push_back(record.id);
    read.retryable = records.retryable_ids(failures);
    read.pictured = records.failure_pictures().ids();
    return read;
}

PublishRecordRowView publish_record_row_view(const PublishRecord& record, const std::set<long long>& retryable_ids,
                                             bool open_attempt) {
    PublishRecordRowView view;
    view.id = record.id;
    view.created_at = record.created_at;
    view.account_name = record.account_name;
    view.task_name = record.task_name;
    view.media_path = record.media_path;
    view.status = record.status;
    view.status_color = record.status == PUBLISH_STATUS_SUCCESS   ? RECORD_SUCCESS_COLOR
                        : record.status == PUBLISH_STATUS_PENDING ? RECORD_PENDING_COLOR
                                                                  : RECORD_FAILURE_COLOR;
    view.publish_type = record.publish_type;
    view.failure_reason = record.failure_reason;
    for (const std::string* part : {&record.failure_stage, &record.failure_reason, &record.failure_advice}) {
        if (part->empty()) continue;
        if (!view.failure_tooltip.empty()) view.failure_tooltip += "\n";
        view.failure_tooltip += *part;
    }
    if (record.status == PUBLISH_STATUS_FAILED && retryable_ids.count(record.id)) {
        view.action = RecordAction::retry;
    } else if (record.status == PUBLISH_STATUS_PENDING && open_attempt) {
        view.action = RecordAction::verify;
    } else if (record.status != PUBLISH_STATUS_SUCCESS) {
        // Also a status this program never writes: nothing to retry from it.
        view.action = RecordAction::handled;
        view.action_text = RECORD_HANDLED_TEXT;
        view.action_tooltip = RECORD_HANDLED_TOOLTIP;
    } else {
        view.action_text = RECORD_NO_ACTION_TEXT;
    }
    return view;
}

std::string delete_records_question(size_t count) {
    return fmt::format("确定删除所选 {} 条发布记录吗？\n不会删除任务表格、账号或素材文件。", count);
}

}  // namespace orvane
