/*
 * Works out when a task's videos are published. Small parsers read dates, pauses and hourly counts
 * from settings; the schedule builder turns the counts into concrete minutes inside a time window;
 * and the last function writes those times, or the mode's own text, into a copy of the task rows.
 * The current time is handed to both of these as an argument, so one run is judged against a
 * single moment. Settings that cannot give a full schedule end in an AppError, while an unreadable
 * pause gives the caller's fallback.
 */
#include "tasks/publish_timing.h"

#include "common/app_error.h"
#include "common/text.h"
#include "tasks/task_sheet_format.h"
#include "tasks/task_settings.h"
#include "platform/calendar.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <ctime>

namespace orvane {

namespace chr = std::chrono;

// Adds the parts as durations, so values out of range roll over instead of failing: hour 24 is
// midnight of the next day.
LocalTime make_local_time(int year, int month, int day, int hour, int minute, int second) {
    return make_local_date(year, month, day) + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second);
}

// Does no validity check, so the caller must pass a real calendar date; parse_date tests its own
// before converting.
LocalDate make_local_date(int year, int month, int day) {
    return LocalDate(chr::year(year) / chr::month(static_cast<unsigned>(month)) / chr::day(static_cast<unsigned>(day)));
}

// floor rounds towards the past, so times before 1970 also fall on their own day, where a plain
// cast would round towards zero.
LocalDate date_of(LocalTime time) { return chr::floor<chr::days>(time); }

LocalTime local_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    local_time_parts(&t, &tm);
    // std::tm counts years from 1900 and months from 0.
    return make_local_time(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

LocalDate local_today() { return date_of(local_now()); }

std::string format_date(LocalDate date) {
    chr::year_month_day ymd{date};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

std::string format_schedule_time(LocalTime time) {
    LocalDate day = date_of(time);
    // The difference to midnight is 0 to 1439 minutes, with seconds cut off: 14:01:59 gives 841,
    // printed as 14:01.
    auto minutes = chr::duration_cast<chr::minutes>(time - day).count();
    return fmt::format("{} {:02d}:{:02d}", format_date(day), minutes / 60, minutes % 60);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..max_digits digits at pos into out.
bool read_digits(std::string_view s, size_t& pos, int min_digits, int max_digits, int& out) {
    // Stops at max_digits and leaves the rest for the caller's next check. On failure out is
    // untouched but pos may have moved, so callers give up at once.
    size_t start = pos;
    int value = 0;
    while (pos < s.size() && is_digit(s[pos]) && static_cast<int>(pos - start) < max_digits) {
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    int n = static_cast<int>(pos - start);
    if (n < min_digits) return false;
    out = value;
    return true;
}

// Blanks inside a typed interval: ASCII white space and the ideographic space.
size_t skip_blanks(std::string_view s, size_t pos) {
    for (;;) {
        if (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) {
            ++pos;
        } else if (s.substr(pos, 3) == "\u3000") {
            // The ideographic space takes three bytes in UTF-8.
            pos += 3;
        } else {
            return pos;
        }
    }
}

// A decimal number (digits, optionally a fraction), saturated and truncated to
// whole seconds.
bool read_seconds(std::string_view s, size_t& pos, long long& out) {
    size_t start = pos;
    long long value = 0;
    while (pos < s.size() && is_digit(s[pos])) {
        // Stops growing once the value has ten digits, so a very long number cannot overflow;
        // later digits are still consumed, and clamping brings the result into range.
        if (value < 1'000'000'000) value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos == start) return false;
    // A dot counts only when a digit follows. "1.9" gives 1, while in "20." the dot is left over
    // and the caller rejects the text.
    if (pos + 1 < s.size() && s[pos] == '.' && is_digit(s[pos + 1])) {
        ++pos;
        while (pos < s.size() && is_digit(s[pos])) ++pos;
    }
    out = value;
    return true;
}

// Returns the position after the separator, or npos if there is none. Each one's own size is used
// because the full-width tilde and 至 take several bytes.
size_t read_separator(std::string_view s, size_t pos) {
    for (std::string_view sep : {std::string_view("-"), std::string_view("~"), std::string_view("～"),
                                 std::string_view("至")}) {
        if (s.substr(pos, sep.size()) == sep) return pos + sep.size();
    }
    return std::string_view::npos;
}

// Clamping comes before the cast, so the value always fits an int.
int clamp_seconds(long long v) { return static_cast<int>(std::clamp<long long>(v, 0, PUBLISH_INTERVAL_MAX_SECONDS)); }

int clamp_count(long long v) { return static_cast<int>(std::clamp<long long>(v, 0, INT_MAX)); }

}  // namespace

std::optional<LocalDate> parse_date(std::string_view text) {
    size_t pos = 0;
    int y = 0, m = 0, d = 0;
    if (!read_digits(text, pos, 4, 4, y)) return std::nullopt;
    if (pos >= text.size() || text[pos] != '-') return std::nullopt;
    ++pos;
    if (!read_digits(text, pos, 1, 2, m)) return std::nullopt;
    if (pos >= text.size() || text[pos] != '-') return std::nullopt;
    ++pos;
    if (!read_digits(text, pos, 1, 2, d)) return std::nullopt;
    // Requires the whole text to be used up, so anything after the day makes it invalid.
    if (pos != text.size()) return std::nullopt;
    chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(m)), chr::day(static_cast<unsigned>(d))};
    // Rejects impossible dates such as 2026-02-30, which the digit checks let through.
    if (!ymd.ok()) return std::nullopt;
    return LocalDate(ymd);
}

// Reads a number, then optionally a separator and a second number, and must end exactly at the end
// of the text. "50 - 30" gives 30–50, and "90000" gives 86400–86400. "20 30" and "30s" give the
// fallback because no separator follows the first number.
PublishInterval parse_publish_interval(const Json& value, PublishInterval fallback) {
    std::string text = trim(json_as_text(value));
    std::string_view s = text;
    size_t pos = 0;
    long long first = 0;
    if (!read_seconds(s, pos, first)) return fallback;
    // A single number serves as both bounds.
    long long second = first;
    size_t after = skip_blanks(s, pos);
    if (after != s.size()) {
        size_t sep = read_separator(s, after);
        if (sep == std::string_view::npos) return fallback;
        pos = skip_blanks(s, sep);
        if (!read_seconds(s, pos, second) || pos != s.size()) return fallback;
    }
    PublishInterval out{clamp_seconds(first), clamp_seconds(second)};
    if (out.lower > out.upper) std::swap(out.lower, out.upper);
    return out;
}

HourCounts normalize_timed_hour_counts(const Json& value) {
    HourCounts counts{};
    // Skips a pair when either value is unreadable or the hour is outside 0 to 23, leaving that
    // hour's count as it was.
    auto take = [&](const Json& hour_value, const Json& count_value) {
        long long hour = 0, count = 0;
        if (!json_as_int(hour_value, hour) || !json_as_int(count_value, count)) return;
        if (hour < 0 || hour > 23) return;
        counts[static_cast<size_t>(hour)] = clamp_count(count);
    };
    if (value.is_array()) {
        // A list's position is its hour; wrapping it as Json lets both forms share the same
        // checks. A value that is neither list nor object leaves all counts at 0.
        for (size_t i = 0; i < value.size() && i < counts.size(); ++i) take(Json(static_cast<long long>(i)), value[i]);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) take(Json(it.key()), it.value());
    }
    return counts;
}

// Spreads the videos evenly over the hour, except that the first goes to minute 1 instead of 0. A
// count of 4 gives 1, 15, 30 and 45. The limit keeps the minutes distinct: with 30 the second is
// 60 / 30 = 2, but with 31 it would be 60 / 31 = 1, the same as the first.
std::vector<int> timed_minutes_for_hour(long long count) {
    count = std::max(0LL, count);
    if (count == 0) return {};
    if (count > TIMED_MAX_PER_HOUR) throw AppError("同一时刻最多设置 30 条，避免生成重复分钟。");
    std::vector<int> minutes{1};
    for (long long i = 1; i < count; ++i) minutes.push_back(static_cast<int>(60 * i / count));
    return minutes;
}

// Tests the shape only, through fixed digit counts, with v just a place to put the numbers.
// Stricter than parse_date: "2026-3-1 14:01" is not concrete, because month and day need two
// digits here.
bool is_concrete_publish_time(std::string_view raw) {
    std::string text = trim(raw);
    std::string_view s = text;
    size_t pos = 0;
    int v = 0;
    auto literal = [&](char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    if (!read_digits(s, pos, 4, 4, v) || !literal('-') || !read_digits(s, pos, 2, 2, v) || !literal('-') ||
        !read_digits(s, pos, 2, 2, v))
        return false;
    size_t blanks = pos;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    // At least one space or tab must separate date and time.
    if (pos == blanks) return false;
    if (!read_digits(s, pos, 2, 2, v) || !literal(':') || !read_digits(s, pos, 2, 2, v)) return false;
    return pos == s.size();
}

namespace {

LocalDate schedule_first_day(const Json& start_date, LocalDate today) {
    if (start_date.is_null()) return today;
    std::string text = trim(json_as_text(start_date));
    if (text.empty()) return today;
    // The first ten characters: a date-time text gives its date.
    std::string head = text.substr(0, std::min<size_t>(10, text.size()));
    auto day = parse_date(head);
    // A non-blank text that cannot be read is refused and does not fall back to today.
    if (!day) throw AppError("定时发布起始日期格式无效，应为 YYYY-MM-DD。");
    return *day;
}

}  // namespace

std::vector<std::string> build_timed_publish_schedule(const Json& hour_counts, long long item_count, LocalTime now,
                                                      const Json& start_date, const TimedScheduleOptions& options) {
    // A count of zero or less returns an empty schedule before any setting is checked, so bad hour
    // counts raise no error then.
    item_count = std::max(0LL, item_count);
    if (item_count == 0) return {};
    HourCounts counts = normalize_timed_hour_counts(hour_counts);
    if (std::all_of(counts.begin(), counts.end(), [](int c) { return c == 0; }))
        throw AppError("定时发布至少要在一个时刻填写发送数量。");
    // Check every hour first so that a count above the limit fails even when
    // the schedule would fill up before reaching that hour.
    std::array<std::vector<int>, 24> minutes;
    for (size_t h = 0; h < counts.size(); ++h) minutes[h] = timed_minutes_for_hour(counts[h]);

    const int max_days = std::max(1, options.maximum_days);
    // With the default options and now at 10:00 on 1 March, the window runs from 12:05 that day to
    // 10:00 on 15 March. An hour 12 with 4 videos then loses 12:01 on the first day and starts at
    // 12:15.
    const LocalTime earliest = now + chr::hours(std::max(0, options.minimum_delay_hours)) +
                               chr::minutes(std::max(0, options.safety_minutes));
    const LocalTime latest = now + chr::days(max_days);
    const LocalDate today = date_of(now);
    const LocalDate last_day = date_of(latest);

    LocalDate first_day = schedule_first_day(start_date, today);
    if (first_day < today) throw AppError("定时发布起始日期不能早于今天。");
    if (first_day > last_day) throw AppError(fmt::format("定时发布起始日期不能晚于 {}。", format_date(last_day)));

    std::vector<std::string> schedule;
    // Days, hours and minutes all rise, so the result is ascending without sorting. The break
    // below leaves only the minute loop; the conditions on the hour and day loops stop the rest.
    for (LocalDate day = first_day; day <= last_day && static_cast<long long>(schedule.size()) < item_count;
         day += chr::days(1)) {
        for (int h = 0; h < 24 && static_cast<long long>(schedule.size()) < item_count; ++h) {
            for (int minute : minutes[static_cast<size_t>(h)]) {
                LocalTime candidate = day + chr::hours(h) + chr::minutes(minute);
                if (candidate < earliest || candidate > latest) continue;
                schedule.push_back(format_schedule_time(candidate));
                if (static_cast<long long>(schedule.size()) == item_count) break;
            }
        }
    }
    // The window ended too early. A short list is never returned, because
    // apply_task_publish_timing indexes the result by row position.
    if (static_cast<long long>(schedule.size()) < item_count)
        throw AppError(fmt::format("当前时刻数量在未来 {} 天只能安排 {} 条，少于待发布的 {} 条；请增加时刻发送数量。", max_days,
                                   schedule.size(), item_count));
    return schedule;
}

std::vector<Json> apply_task_publish_timing(const std::vector<Json>& rows, const std::string& account_name,
                                            const Json& task_settings, const std::set<long long>& completed,
                                            LocalTime now) {
    std::vector<Json> out = rows;
    const TaskSettings settings(task_settings);
    // The stored mode itself, not the reader's display default: a record
    // without a mode must not turn concrete times into "立即发布".
    const std::string mode = trim(json_text(settings.record(), "publish_mode"));
    // An empty or unknown mode returns the copy unchanged.
    if (mode != PUBLISH_MODE_TIMED && mode != PUBLISH_MODE_MONITOR && mode != PUBLISH_MODE_IMMEDIATE) return out;

    const std::string account = trim(account_name);
    std::vector<size_t> own;      // positions in `out` of the account's rows
    std::vector<bool> pending;    // parallel to `own`
    for (size_t i = 0; i < out.size(); ++i) {
        if (trim(json_text(out[i], ACCOUNT_NAME_HEADER)) != account) continue;
        own.push_back(i);
        // Completed rows are recorded by task row index, not by their position among the account's
        // rows.
        pending.push_back(!completed.count(task_row_index(out[i], static_cast<long long>(i))));
    }

    // Immediate and monitor modes write the mode text itself as the publish time, replacing even
    // concrete times; completed rows keep what they had.
    if (mode != PUBLISH_MODE_TIMED) {
        for (size_t j = 0; j < own.size(); ++j)
            if (pending[j]) out[own[j]][PUBLISH_TIME_HEADER] = mode;
        return out;
    }
    // Concrete times already in the sheet are never moved.
    std::vector<bool> placeholder(own.size(), false);
    bool any = false;
    for (size_t j = 0; j < own.size(); ++j) {
        // Only rows still to be published and without a concrete time may be filled in.
        placeholder[j] = pending[j] && !is_concrete_publish_time(json_text(out[own[j]], PUBLISH_TIME_HEADER));
        any = any || placeholder[j];
    }
    // Leaves before the schedule is built, so a sheet whose times are all set does not fail on
    // missing or too small hour counts.
    if (!any) return out;
    // Asks for one time per row of the account, not per placeholder, so a row's slot depends on
    // its place alone. With three rows of which the first is published, the second still gets
    // entry 1 and the third entry 2; entry 0 goes unused.
    std::vector<std::string> schedule = build_timed_publish_schedule(
        settings.timed_hour_counts(), static_cast<long long>(own.size()), now, settings.timed_start_date());
    for (size_t j = 0; j < own.size(); ++j)
        if (placeholder[j]) out[own[j]][PUBLISH_TIME_HEADER] = schedule[j];
    return out;
}

}  // namespace orvane
