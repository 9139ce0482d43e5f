/*
 * Checks how a task's stored settings record is read when it is complete, damaged or edited by
 * hand. TaskSettings wraps the JSON and answers through typed getters, which fall back or clamp
 * where a value cannot be used. The descriptor table lists the keys, and the last test ties it to
 * the single-value lookup and to the function that fills in defaults.
 */
#include "tasks/task_settings.h"

#include <gtest/gtest.h>

#include <set>

using namespace orvane;

TEST(TaskSettings, MissingRecordBehavesAsReaderDefaults) {
    // Null, text and an array stand in for a record that is no object at all; they must read
    // exactly like an empty object and must not throw.
    for (const Json& record : {Json::object(), Json(nullptr), Json("not an object"), Json::array()}) {
        TaskSettings s(record);
        EXPECT_EQ(s.publish_mode(), "立即发布");
        EXPECT_FALSE(s.is_timed());
        EXPECT_EQ(s.daily_count(), 5);
        EXPECT_EQ(s.interval(), (PublishInterval{30, 50}));
        EXPECT_EQ(s.source_type(), "local");
        EXPECT_FALSE(s.is_cloud_source());
        EXPECT_FALSE(s.delete_after_publish());
        EXPECT_FALSE(s.collection_enabled());
        EXPECT_EQ(s.switch_count(), 1);
        EXPECT_EQ(s.account_publish_mode(), "顺序发布");
        EXPECT_EQ(s.timed_start_date(), "");
        EXPECT_EQ(s.hour_counts(), HourCounts{});
        EXPECT_TRUE(s.cloud_items().is_array());
        EXPECT_TRUE(s.cloud_items().empty());
        // No value means that no retry was asked for, which callers can tell apart from a list
        // that is present but empty.
        EXPECT_FALSE(s.retry_row_indices().has_value());
    }
}

TEST(TaskSettings, HandEditedValuesReadLeniently) {
    struct Case {
        const char* name;
        Json record;
        int daily;
        PublishInterval interval;
        bool remove;
        std::string mode;
    };
    // A readable number outside the range is clamped, so 0 becomes 1, while unreadable text such
    // as "abc" falls back to the default 5. An interval may use a tilde as well as a hyphen. The
    // mode is not checked against known names here: the number 3 simply becomes the text "3".
    const std::vector<Case> cases = {
        {"zero daily count is raised to one", Json::parse(R"({"daily_count": 0})"), 1, {30, 50}, false, "立即发布"},
        {"digit text", Json::parse(R"({"daily_count": "7", "interval": "5~9"})"), 7, {5, 9}, false, "立即发布"},
        {"wrong types fall back",
         Json::parse(R"({"daily_count": "abc", "interval": [1], "delete_after_publish": [], "publish_mode": 3})"), 5,
         {30, 50}, false, "3"},
        {"unreadable interval text", Json::parse(R"({"interval": "fast"})"), 5, {30, 50}, false, "立即发布"},
        {"bool as text, mode trimmed",
         Json::parse(R"({"delete_after_publish": "true", "publish_mode": "  定时发布 "})"), 5, {30, 50}, true,
         "定时发布"},
        {"empty mode", Json::parse(R"({"publish_mode": ""})"), 5, {30, 50}, false, "立即发布"},
    };
    for (const auto& c : cases) {
        TaskSettings s(c.record);
        EXPECT_EQ(s.daily_count(), c.daily) << c.name;
        EXPECT_EQ(s.interval(), c.interval) << c.name;
        EXPECT_EQ(s.delete_after_publish(), c.remove) << c.name;
        EXPECT_EQ(s.publish_mode(), c.mode) << c.name;
    }
}

TEST(TaskSettings, HourCountsAcceptTextAndIntegerKeys) {
    // Read back from the document, keys are text; a list form is accepted too.
    TaskSettings text_keys(Json::parse(R"({"timed_hour_counts": {"9": 2, "14": "1"}})"));
    HourCounts expected{};
    expected[9] = 2;
    expected[14] = 1;
    EXPECT_EQ(text_keys.hour_counts(), expected);
    // In the list form the position is the hour: index 9 holds 2 and index 14 holds 1. The list
    // may stop before hour 23, and the remaining hours count as zero.
    TaskSettings list(Json::parse(R"({"timed_hour_counts": [0,0,0,0,0,0,0,0,0,2,0,0,0,0,1]})"));
    EXPECT_EQ(list.hour_counts(), expected);
    // Text in place of the map or list gives all zeros, not an error.
    TaskSettings broken(Json::parse(R"({"timed_hour_counts": "9:2"})"));
    EXPECT_EQ(broken.hour_counts(), HourCounts{});
}

TEST(TaskSettings, RetryIndicesKeepWholeNumbersOnly) {
    // Digit text and 4.0 count as whole numbers; 2.5, "x" and null are skipped one by one, so a
    // bad entry does not discard the good ones around it.
    TaskSettings s(Json::parse(R"({"retry_row_indices": [2, "3", 2.5, "x", 4.0, null]})"));
    ASSERT_TRUE(s.retry_row_indices().has_value());
    EXPECT_EQ(*s.retry_row_indices(), (std::vector<int>{2, 3, 4}));
    // A bare number is not taken as a list of one; the setting reads as absent.
    EXPECT_FALSE(TaskSettings(Json::parse(R"({"retry_row_indices": 2})")).retry_row_indices().has_value());
}

TEST(TaskSettings, OneTableKnowsEveryKey) {
    std::set<std::string> keys;
    // insert reports false for a key already in the set, so this catches a key described twice in
    // the table.
    for (const auto& descriptor : task_setting_descriptors()) EXPECT_TRUE(keys.insert(descriptor.key).second) << descriptor.key;
    for (const char* key : {"source_type", "publish_mode", "timed_hour_counts", "timed_start_date", "daily_count",
                            "interval", "delete_after_publish", "cloud_items", "cloud_task_ids", "copy_pool",
                            "declaration", "retry_row_indices"})
        EXPECT_TRUE(keys.count(key)) << key;
    // A key outside the table is a programming mistake and throws, unlike a missing record value,
    // which gets its default.
    EXPECT_THROW(task_setting_value(Json::object(), "no_such_key"), std::out_of_range);

    // Filling in defaults also normalises what is there, so the text "8" becomes the number 8.
    // Keys the table does not know, such as operator_note, pass through unchanged.
    Json filled = task_settings_with_defaults(Json::parse(R"({"daily_count": "8", "operator_note": "keep"})"));
    EXPECT_EQ(filled["daily_count"], 8);
    EXPECT_EQ(filled["operator_note"], "keep");
    EXPECT_EQ(filled["interval"], "30-50");
    EXPECT_EQ(filled["mount"], "不挂载");
    EXPECT_FALSE(filled.contains("retry_row_indices"));  // only ever added to a run's copy
    for (const auto& descriptor : task_setting_descriptors())
        if (descriptor.written_by_wizard) {
            EXPECT_TRUE(filled.contains(descriptor.key)) << descriptor.key;
        }
}
