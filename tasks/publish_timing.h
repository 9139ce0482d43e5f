#pragma once

#include "common/json.h"

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// Local wall-clock time (no zone attached): schedules are written and compared
// as the operator reads them on this machine.
using LocalTime = std::chrono::local_seconds;
using LocalDate = std::chrono::local_days;

inline constexpr const char* PUBLISH_MODE_IMMEDIATE = "立即发布";
inline constexpr const char* PUBLISH_MODE_MONITOR = "监控发布";
inline constexpr const char* PUBLISH_MODE_TIMED = "定时发布";

inline constexpr int PUBLISH_INTERVAL_MAX_SECONDS = 86400;
inline constexpr int TIMED_MAX_PER_HOUR = 30;

struct PublishInterval {
    int lower = 30;
    int upper = 50;
    bool operator==(const PublishInterval&) const = default;
};

using HourCounts = std::array<int, 24>;

// The current local time, to the second. Callers take it once and pass it on.
LocalTime local_now();
LocalDate local_today();
LocalTime make_local_time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
LocalDate make_local_date(int year, int month, int day);
LocalDate date_of(LocalTime time);

// "2026-03-01 14:01" (minutes, zero-padded) and "2026-03-01".
std::string format_schedule_time(LocalTime time);
std::string format_date(LocalDate date);
// "YYYY-MM-DD" (month and day may have one digit) as a valid calendar date.
std::optional<LocalDate> parse_date(std::string_view text);

// The pause between two publishes: one number or two separated by "-", "~",
// "～" or "至"; anything else gives the fallback.
// Texts and numbers are read alike (20 and "20" give 20–20).
PublishInterval parse_publish_interval(const Json& value, PublishInterval fallback = {});

// An object of hour text → count or a list of up to 24 counts; unreadable
// entries are skipped, negative counts become 0.
HourCounts normalize_timed_hour_counts(const Json& value);

// The minutes at which `count` videos of one hour are placed.
std::vector<int> timed_minutes_for_hour(long long count);

// True when the cell text is a concrete time "YYYY-MM-DD HH:MM" (a time with
// seconds, a mode text or an empty cell is a placeholder).
bool is_concrete_publish_time(std::string_view text);

struct TimedScheduleOptions {
    int minimum_delay_hours = 2;
    int maximum_days = 14;
    int safety_minutes = 5;
};

// Exactly `item_count` times "YYYY-MM-DD HH:MM", ascending, inside the window
// now + 2 h 5 min … now + 14 days, or an AppError with the operator's message.
// `start_date`: null or blank → today; text → its first 10 characters.
std::vector<std::string> build_timed_publish_schedule(const Json& hour_counts, long long item_count, LocalTime now,
                                                      const Json& start_date = nullptr,
                                                      const TimedScheduleOptions& options = {});

// A run's copy of the task rows with the publish times of one account's
// pending rows set for the task's mode: "立即发布"/"监控发布" overwrite them;
// timed mode fills only placeholders, with entry j of one schedule for all the
// account's rows (published ones included). Other modes change nothing.
std::vector<Json> apply_task_publish_timing(const std::vector<Json>& rows, const std::string& account_name,
                                            const Json& task_settings, const std::set<long long>& completed,
                                            LocalTime now);

}  // namespace orvane
