#pragma once

#include "common/json.h"
#include "tasks/publish_timing.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The shape a reader expects of a key; a stored value of another shape reads
// as the key's default, so a hand-edited record never makes a reader fail.
enum class TaskSettingKind { Text, Integer, Boolean, Object, HourCounts, List };

struct TaskSettingDescriptor {
    const char* key;
    TaskSettingKind kind;
    Json reader_default;
    bool written_by_wizard;  // false: added for a run only, never stored
};

// Every key of the task settings record with its reader default, in the order
// the wizard writes them. The one place that knows them.
const std::vector<TaskSettingDescriptor>& task_setting_descriptors();
// Throws std::out_of_range for a key that is not in the table.
const TaskSettingDescriptor& task_setting_descriptor(std::string_view key);

// The stored value of `key` when it has the expected shape, else its default.
Json task_setting_value(const Json& record, std::string_view key);

// A copy of the record with every stored key the wizard writes filled in:
// missing or misshapen entries take their defaults, unknown keys are kept.
Json task_settings_with_defaults(const Json& record);

// Typed reading of one task settings record. Holds a copy.
class TaskSettings {
public:
    TaskSettings() = default;
    explicit TaskSettings(Json record);

    const Json& record() const { return record_; }
    Json value(std::string_view key) const { return task_setting_value(record_, key); }

    std::string source_type() const;  // "local" or "cloud" (as stored, trimmed)
    bool is_cloud_source() const;
    std::string publish_mode() const;  // trimmed; "立即发布" when missing or empty
    bool is_timed() const;
    Json timed_hour_counts() const;    // object or list as stored
    HourCounts hour_counts() const;
    Json timed_start_date() const;     // text; empty means today
    int daily_count() const;           // at least 1
    int switch_count() const;          // at least 1
    std::string account_publish_mode() const;
    std::string interval_text() const;
    PublishInterval interval() const;
    bool delete_after_publish() const;
    bool collection_enabled() const;
    std::string collection_name() const;
    std::string music_mode() const;
    std::vector<std::string> music_names() const;
    std::string caption() const;
    std::string topic() const;
    std::string location() const;
    std::string source_folder() const;
    Json cloud_items() const;           // always an array
    std::vector<std::string> cloud_task_ids() const;
    // Present only on the copy a retry hands to a worker; whole numbers only.
    std::optional<std::vector<int>> retry_row_indices() const;

private:
    std::string text(std::string_view key) const;
    Json record_ = Json::object();
};

}  // namespace orvane
