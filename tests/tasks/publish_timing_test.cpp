/*
 * Checks the rules that turn typed publish settings into times: intervals in seconds, counts per
 * hour, minutes within an hour, and the dated schedule built from them. Most tests are tables run
 * through a loop, with the case name or input printed on failure. The smaller steps are tested
 * first, and the schedule tests then rely on the same rules, such as the first minute of an hour
 * being 01. The current time is passed in as an argument, so results do not depend on when the
 * tests run.
 */
#include "tasks/publish_timing.h"

#include "common/app_error.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvane;

using orvane::testing::error_of;

namespace {


}  // namespace

// The value is Json rather than text because the parser must also take plain numbers and null, as
// stored settings may hold either.
struct IntervalCase {
    const char* name;
    Json value;
    PublishInterval expected;
};

// Input is accepted whole or not at all: "30-" and "1-2-3" give the default pair, not the numbers
// that could be read. Accepted pairs are put in ascending order and capped at 86400, so "10 至
// 90000" becomes {10, 86400}.
TEST(PublishInterval, ParsesTypedIntervals) {
    const PublishInterval def{30, 50};
    const std::vector<IntervalCase> cases = {
        {"range", "30-50", {30, 50}},
        {"reversed tilde", "50~30", {30, 50}},
        {"single", "20", {20, 20}},
        {"chinese separator, upper clamped", "10 至 90000", {10, 86400}},
        {"full-width tilde with blanks", " 12 ～ 15 ", {12, 15}},
        {"fraction truncated", "5.7-9", {5, 9}},
        {"number value", 20, {20, 20}},
        {"huge number saturates", "999999999999999999999", {86400, 86400}},
        {"unit suffix", "30-50秒", def},
        {"letters", "abc", def},
        {"empty", "", def},
        {"absent", nullptr, def},
        {"negative", "-5", def},
        {"three numbers", "1-2-3", def},
        {"separator without second number", "30-", def},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_publish_interval(c.value), c.expected) << c.name;
    }
    // The caller's own fallback replaces the built-in {30, 50} when the text cannot be read.
    EXPECT_EQ(parse_publish_interval(Json("x"), PublishInterval{1, 2}), (PublishInterval{1, 2}));
}

TEST(TimedHourCounts, NormalisesMapsAndLists) {
    // Only hour 9 survives: the text "2" is read as 2, hour 25 lies outside 0–23, "x" is no hour,
    // and -4 counts as 0.
    HourCounts counts = normalize_timed_hour_counts(Json::parse(R"({"9": "2", "25": 1, "x": 3, "10": -4})"));
    for (int h = 0; h < 24; ++h) EXPECT_EQ(counts[h], h == 9 ? 2 : 0) << h;

    // In a list the position is the hour. Of the 30 entries the first 24 are used, so hour 23
    // holds 24 and the entries 25 to 30 are ignored.
    Json list = Json::array();
    for (int i = 0; i < 30; ++i) list.push_back(i + 1);
    counts = normalize_timed_hour_counts(list);
    for (int h = 0; h < 24; ++h) EXPECT_EQ(counts[h], h + 1);

    // Unreadable list elements become 0 but still hold their place, so "3" stays at hour 1. The
    // fraction 2.9 is cut to 2, not rounded.
    counts = normalize_timed_hour_counts(Json::parse(R"([null, "3", "x", 2.9])"));
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], 3);
    EXPECT_EQ(counts[2], 0);
    EXPECT_EQ(counts[3], 2);

    counts = normalize_timed_hour_counts(Json::parse(R"({"14": 2})"));
    HourCounts by_int = normalize_timed_hour_counts(Json::parse(R"({"14": "2"})"));
    EXPECT_EQ(counts, by_int);
    EXPECT_EQ(normalize_timed_hour_counts(Json("text")), HourCounts{});
}

// The expected minutes equal i * 60 / count rounded down, with the first raised from 0 to 1. For 7
// that gives 1, 8, 17, 25, 34, 42, 51. At 31 the second minute would be 60 / 31 = 1, the same as
// the first, which is why 30 is the limit.
TEST(TimedMinutes, SpreadsCountsOverTheHour) {
    struct Case {
        long long count;
        std::vector<int> minutes;
    };
    std::vector<int> thirty{1};
    for (int i = 1; i < 30; ++i) thirty.push_back(2 * i);
    const std::vector<Case> cases = {
        {-3, {}}, {0, {}}, {1, {1}}, {2, {1, 30}}, {3, {1, 20, 40}}, {4, {1, 15, 30, 45}},
        {7, {1, 8, 17, 25, 34, 42, 51}}, {30, thirty},
    };
    for (const auto& c : cases) EXPECT_EQ(timed_minutes_for_hour(c.count), c.minutes) << c.count;
    EXPECT_EQ(error_of([] { timed_minutes_for_hour(31); }), "同一时刻最多设置 30 条，避免生成重复分钟。");
}

// Blanks around and between date and time are tolerated, tabs included, but the digits must be
// zero-padded and end at the minute. Text with seconds therefore counts as a placeholder.
TEST(PublishTimeCell, TellsConcreteTimesFromPlaceholders) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"2026-03-01 09:05", true},    {"  2026-03-01   09:05 ", true}, {"2026-03-01\t09:05", true},
        {"2026-03-02 09:01:00", false}, {"定时发布", false},             {"立即发布", false},
        {"", false},                    {"2026-3-1 09:05", false},       {"2026-03-0109:05", false},
        {"2026-03-01 9:05", false},     {"2026-03-01 09:05x", false},
    };
    for (const auto& [text, concrete] : cases) EXPECT_EQ(is_concrete_publish_time(text), concrete) << text;
}

// At 10:30 the 09:01 slot of the first day has passed, so the day offers 14:01, 14:30 and 20:01.
// The remaining two items move on to the next day, which starts again at 09:01.
TEST(TimedSchedule, WorkedExample) {
    Json counts = Json::parse(R"({"9": 1, "14": 2, "20": 1})");
    auto schedule = build_timed_publish_schedule(counts, 5, make_local_time(2026, 3, 1, 10, 30), "2026-03-01");
    EXPECT_EQ(schedule, (std::vector<std::string>{"2026-03-01 14:01", "2026-03-01 14:30", "2026-03-01 20:01",
                                                  "2026-03-02 09:01", "2026-03-02 14:01"}));
}

// One schedule request with its outcome. An empty error means success is expected, and expected[0]
// and expected[1] are then read unless items is 0.
struct ScheduleCase {
    const char* name;
    Json counts;
    long long items;
    LocalTime now;
    Json start;
    std::vector<std::string> expected;  // first and last entry, or empty when `error` is set
    std::string error;
};

// The window closes 14 days after now. At 08:30 on 1 March today's 09:01 is too near and 09:01 on
// the 15th is too late, which leaves the 2nd to the 14th, 13 slots. With now at 09:01 the 15th
// fits exactly, giving 14. A start date moves the first day but not the end. Zero items return an
// empty schedule even with an unreadable start date.
TEST(TimedSchedule, WindowAndStartDateRules) {
    const Json nine = Json::parse(R"({"9": 1})");
    const LocalTime morning = make_local_time(2026, 3, 1, 8, 30);
    const std::vector<ScheduleCase> cases = {
        {"thirteen fit into the window", nine, 13, morning, "2026-03-01", {"2026-03-02 09:01", "2026-03-14 09:01"}, ""},
        {"fourteen do not fit", nine, 14, morning, "2026-03-01", {},
         "当前时刻数量在未来 14 天只能安排 13 条，少于待发布的 14 条；请增加时刻发送数量。"},
        {"latest is inclusive", nine, 14, make_local_time(2026, 3, 1, 9, 1), nullptr,
         {"2026-03-02 09:01", "2026-03-15 09:01"}, ""},
        {"one second short of the last slot", nine, 14, make_local_time(2026, 3, 1, 9, 0, 30), nullptr, {},
         "当前时刻数量在未来 14 天只能安排 13 条，少于待发布的 14 条；请增加时刻发送数量。"},
        {"start yesterday", nine, 1, morning, "2026-02-28", {}, "定时发布起始日期不能早于今天。"},
        {"start twenty days ahead", nine, 1, morning, "2026-03-21", {}, "定时发布起始日期不能晚于 2026-03-15。"},
        {"start on the last day", nine, 1, make_local_time(2026, 3, 1, 9, 30), "2026-03-15", {"2026-03-15 09:01", "2026-03-15 09:01"}, ""},
        {"start as date-time text", nine, 1, morning, "2026-03-05 10:00:00", {"2026-03-05 09:01", "2026-03-05 09:01"},
         ""},
        {"blank start is today", nine, 1, make_local_time(2026, 3, 1, 6, 0), "  ", {"2026-03-01 09:01", "2026-03-01 09:01"},
         ""},
        {"unreadable start", nine, 1, morning, "2026/03/01", {}, "定时发布起始日期格式无效，应为 YYYY-MM-DD。"},
        {"impossible date", nine, 1, morning, "2026-02-30", {}, "定时发布起始日期格式无效，应为 YYYY-MM-DD。"},
        {"no counts", Json::object(), 1, morning, nullptr, {}, "定时发布至少要在一个时刻填写发送数量。"},
        {"zero items need no counts", Json::object(), 0, morning, "garbage", {}, ""},
        {"too many per hour", Json::parse(R"({"10": 31})"), 1, morning, nullptr, {},
         "同一时刻最多设置 30 条，避免生成重复分钟。"},
        {"month boundary", Json::parse(R"({"0": 1})"), 2, make_local_time(2026, 2, 28, 23, 0), nullptr,
         {"2026-03-02 00:01", "2026-03-03 00:01"}, ""},
        {"list of counts", Json::parse("[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2]"), 3,
         morning, nullptr, {"2026-03-01 23:01", "2026-03-02 23:01"}, ""},
    };
    for (const auto& c : cases) {
        if (!c.error.empty()) {
            EXPECT_EQ(error_of([&] { build_timed_publish_schedule(c.counts, c.items, c.now, c.start); }), c.error)
                << c.name;
            continue;
        }
        auto schedule = build_timed_publish_schedule(c.counts, c.items, c.now, c.start);
        ASSERT_EQ(static_cast<long long>(schedule.size()), c.items) << c.name;
        // front() and back() on an empty vector are undefined, so the zero-item case has to stop
        // here.
        if (c.items == 0) continue;
        EXPECT_EQ(schedule.front(), c.expected[0]) << c.name;
        EXPECT_EQ(schedule.back(), c.expected[1]) << c.name;
        // Comparing as text is enough, because zero-padded year-first times sort in time order.
        EXPECT_TRUE(std::is_sorted(schedule.begin(), schedule.end())) << c.name;
        for (const auto& t : schedule) EXPECT_TRUE(is_concrete_publish_time(t)) << c.name << ": " << t;
    }
}

// With {2, 0, 5} the 12:01 slot is still too early and the window ends at 10:00 the next day. That
// leaves 13:01 to 23:01, 11 slots, and 00:01 to 09:01, 10 slots: 21 fit and a 22nd fails.
TEST(TimedSchedule, OptionsWidenOrNarrowTheWindow) {
    Json every_hour = Json::object();
    for (int h = 0; h < 24; ++h) every_hour[std::to_string(h)] = 1;
    LocalTime now = make_local_time(2026, 3, 1, 10, 0);
    auto no_delay = build_timed_publish_schedule(every_hour, 1, now, nullptr, {0, 14, 0});
    EXPECT_EQ(no_delay.front(), "2026-03-01 10:01");
    auto one_day = build_timed_publish_schedule(every_hour, 21, now, nullptr, {2, 0, 5});
    EXPECT_EQ(one_day.back(), "2026-03-02 09:01");  // maximum_days is raised to 1
    EXPECT_EQ(error_of([&] { build_timed_publish_schedule(every_hour, 22, now, nullptr, {2, 0, 5}); }),
              "当前时刻数量在未来 1 天只能安排 21 条，少于待发布的 22 条；请增加时刻发送数量。");
}

// Formatting drops the seconds without rounding. Parsing is more lenient than the publish time
// check: it takes an unpadded month and day, but still needs a four-digit year and a real month.
TEST(LocalTimeText, FormatsAndParses) {
    EXPECT_EQ(format_schedule_time(make_local_time(2026, 1, 2, 3, 4, 59)), "2026-01-02 03:04");
    EXPECT_EQ(format_date(make_local_date(2026, 12, 31)), "2026-12-31");
    EXPECT_EQ(parse_date("2026-3-1"), make_local_date(2026, 3, 1));
    EXPECT_FALSE(parse_date("2026-13-01"));
    EXPECT_FALSE(parse_date("26-03-01"));
}
