#include "tasks/task_settings.h"

#include "common/text.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace orvane {

namespace {

using K = TaskSettingKind;

std::vector<TaskSettingDescriptor> build_descriptors() {
    return {
        {"source_type", K::Text, "local", true},
        {"source_label", K::Text, "本地电脑素材", true},
        {"content_mode", K::Text, "视频", true},
        {"horizontal_cover", K::Text, "", true},
        {"vertical_cover", K::Text, "", true},
        {"music_mode", K::Text, "不添加音乐", true},
        {"music_names", K::List, Json::array(), true},
        {"caption", K::Text, "", true},
        {"topic", K::Text, "", true},
        {"copy_mode", K::Text, "手动统一文案", true},
        {"copy_write_rule", K::Text, "按文件名匹配，未匹配则顺序循环", true},
        {"copy_pool", K::List, Json::array(), true},
        {"ai_tone", K::Text, "自然亲切", true},
        {"mount", K::Text, "不挂载", true},
        {"mount_value", K::Text, "", true},
        {"hotspot", K::Text, "", true},
        {"location", K::Text, "", true},
        {"account_publish_mode", K::Text, "顺序发布", true},
        {"switch_count", K::Integer, 1, true},
        {"publish_mode", K::Text, PUBLISH_MODE_IMMEDIATE, true},
        {"timed_hour_counts", K::HourCounts, Json::object(), true},
        // Empty means today: the schedule builder starts today for a blank date.
        {"timed_start_date", K::Text, "", true},
        {"daily_count", K::Integer, 5, true},
        {"interval", K::Text, "30-50", true},
        {"delete_after_publish", K::Boolean, false, true},
        {"collection_enabled", K::Boolean, false, true},
        {"collection_name", K::Text, "", true},
        {"declaration", K::Text, "无需设置", true},
        {"source_folder", K::Text, "", true},
        {"cloud_items", K::List, Json::array(), true},
        {"cloud_task_ids", K::List, Json::array(), true},
        {"retry_row_indices", K::List, Json::array(), false},
    };
}

bool has_shape(const Json& value, TaskSettingKind kind) {
    switch (kind) {
    case K::Text:
        return value.is_string() || (value.is_number() && !value.is_boolean());
    case K::Integer: {
        long long v = 0;
        return json_as_int(value, v);
    }
    case K::Boolean:
        return value.is_boolean() || value.is_number() || value.is_string();
    case K::Object:
        return value.is_object();
    case K::HourCounts:
        return value.is_object() || value.is_array();
    case K::List:
        return value.is_array();
    }
    return false;
}

Json normalized(const Json& value, const TaskSettingDescriptor& descriptor) {
    switch (descriptor.kind) {
    case K::Text:
        return json_as_text(value);
    case K::Integer: {
        long long v = 0;
        json_as_int(value, v);
        return v;
    }
    case K::Boolean: {
        Json holder = Json::object();
        holder["v"] = value;
        return json_bool(holder, "v", descriptor.reader_default.get<bool>());
    }
    default:
        return value;
    }
}

int at_least_one(const Json& value) {
    long long v = value.is_number_integer() ? value.get<long long>() : 1;
    return static_cast<int>(std::clamp<long long>(v, 1, INT_MAX));
}

}  // namespace

const std::vector<TaskSettingDescriptor>& task_setting_descriptors() {
    static const std::vector<TaskSettingDescriptor> descriptors = build_descriptors();
    return descriptors;
}

const TaskSettingDescriptor& task_setting_descriptor(std::string_view key) {
    for (const auto& descriptor : task_setting_descriptors())
        if (key == descriptor.key) return descriptor;
    throw std::out_of_range("unknown task setting key: " + std::string(key));
}

Json task_setting_value(const Json& record, std::string_view key) {
    const TaskSettingDescriptor& descriptor = task_setting_descriptor(key);
    if (record.is_object()) {
        auto it = record.find(std::string(key));
        if (it != record.end() && !it->is_null() && has_shape(*it, descriptor.kind)) return normalized(*it, descriptor);
    }
    return descriptor.reader_default;
}

Json task_settings_with_defaults(const Json& record) {
    Json out = record.is_object() ? record : Json::object();
    for (const auto& descriptor : task_setting_descriptors()) {
        if (!descriptor.written_by_wizard) continue;
        out[descriptor.key] = task_setting_value(record, descriptor.key);
    }
    return out;
}

TaskSettings::TaskSettings(Json record) : record_(record.is_object() ? std::move(record) : Json::object()) {}

std::string TaskSettings::text(std::string_view key) const { return trim(value(key).get<std::string>()); }

std::string TaskSettings::source_type() const { return text("source_type"); }
bool TaskSettings::is_cloud_source() const { return source_type() == "cloud"; }

std::string TaskSettings::publish_mode() const {
    std::string mode = text("publish_mode");
    return mode.empty() ? std::string(PUBLISH_MODE_IMMEDIATE) : mode;
}

bool TaskSettings::is_timed() const { return publish_mode() == PUBLISH_MODE_TIMED; }
Json TaskSettings::timed_hour_counts() const { return value("timed_hour_counts"); }
HourCounts TaskSettings::hour_counts() const { return normalize_timed_hour_counts(timed_hour_counts()); }
Json TaskSettings::timed_start_date() const { return text("timed_start_date"); }
int TaskSettings::daily_count() const { return at_least_one(value("daily_count")); }
int TaskSettings::switch_count() const { return at_least_one(value("switch_count")); }
std::string TaskSettings::account_publish_mode() const { return text("account_publish_mode"); }
std::string TaskSettings::interval_text() const { return text("interval"); }

PublishInterval TaskSettings::interval() const {
    PublishInterval fallback = parse_publish_interval(task_setting_descriptor("interval").reader_default);
    return parse_publish_interval(Json(interval_text()), fallback);
}

bool TaskSettings::delete_after_publish() const { return value("delete_after_publish").get<bool>(); }
bool TaskSettings::collection_enabled() const { return value("collection_enabled").get<bool>(); }
std::string TaskSettings::collection_name() const { return text("collection_name"); }
std::string TaskSettings::music_mode() const { return text("music_mode"); }

std::vector<std::string> TaskSettings::music_names() const {
    std::vector<std::string> out;
    for (const auto& v : value("music_names")) {
        std::string name = trim(json_as_text(v));
        if (!name.empty()) out.push_back(name);
    }
    return out;
}

std::string TaskSettings::caption() const { return text("caption"); }
std::string TaskSettings::topic() const { return text("topic"); }
std::string TaskSettings::location() const { return text("location"); }
std::string TaskSettings::source_folder() const { return text("source_folder"); }
Json TaskSettings::cloud_items() const { return value("cloud_items"); }

std::vector<std::string> TaskSettings::cloud_task_ids() const {
    std::vector<std::string> out;
    for (const auto& v : value("cloud_task_ids")) {
        std::string id = trim(json_as_text(v));
        if (!id.empty()) out.push_back(id);
    }
    return out;
}

std::optional<std::vector<int>> TaskSettings::retry_row_indices() const {
    auto it = record_.find("retry_row_indices");
    if (it == record_.end() || !it->is_array()) return std::nullopt;
    std::vector<int> out;
    for (const auto& v : *it) {
        long long i = 0;
        if (v.is_number_float()) {
            double d = v.get<double>();
            if (d != static_cast<double>(static_cast<long long>(d))) continue;  // not a whole number
        }
        if (!json_as_int(v, i) || i < INT_MIN || i > INT_MAX) continue;
        out.push_back(static_cast<int>(i));
    }
    return out;
}

}  // namespace orvane
