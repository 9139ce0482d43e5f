#pragma once

#include "common/json.h"

#include <compare>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Readings of the creator studio's content page. They work on the page URL
// and the body's rendered text only, never on elements, and never raise:
// odd text gives an empty marker, nothing or false.

// The marker of a content page that lists no works at all.
inline constexpr const char* EMPTY_WORKS_MARKER = "__EMPTY__";

// The first non-pinned work of the content page as last read. Empty fields
// mean that nothing could be read.
struct CreatorSnapshot {
    std::string marker;  // "{date}|{title}", "{date}", EMPTY_WORKS_MARKER or empty
    std::string label;   // display text; carries the work's visible publish time
    bool operator==(const CreatorSnapshot&) const = default;
};

// A wall-clock time as the page shows it, without a time zone.
struct LocalDateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    auto operator<=>(const LocalDateTime&) const = default;
};

// The local time of a moment given in seconds since the epoch.
LocalDateTime local_date_time(std::time_t when);

// The texts read below come from the page locators table: the lines that
// are never a work's title ("verify.ignored_labels"), the lines that mark the
// work next to them as pinned ("verify.pin_labels"), the texts of an empty
// works list ("verify.empty_list_texts") and of a login page
// ("verify.login_texts").

// True on a login page: "/login" in the URL (any letter case) or a login
// marker anywhere in the body.
bool creator_login_required(std::string_view url, std::string_view body);

// The number of the first "共 N 个作品"; 0 when the body shows an empty-list
// text instead; nothing when it shows neither.
std::optional<long long> creator_work_count(std::string_view body);

// The marker of the first dated, non-pinned work after the count line, or
// empty text when there is none.
std::string creator_latest_work_marker(std::string_view body);

// The first date (and optional time) in a marker or label, or nothing when
// there is none or its values form no valid date.
std::optional<LocalDateTime> creator_marker_datetime(std::string_view text);

// Whether the snapshot shows a work newer than the previous confirmed one and
// published no earlier than the whole minute before the attempt started.
bool creator_snapshot_is_recent(const CreatorSnapshot& snapshot, std::time_t attempt_started,
                                std::string_view previous_marker = {});

// The snapshot of a content page's text: the latest-work marker with the
// label "{date} {title}" (the date first, so that a date-like title is never
// read as the publish time); EMPTY_WORKS_MARKER with the label "暂无作品" for a
// page that shows no works; both empty when nothing dated could be read.
CreatorSnapshot creator_snapshot_from_page(std::string_view body);

// The message of CreatorLoginRequired.
inline constexpr const char* CREATOR_LOGIN_EXPIRED_TEXT = "账号登录已失效，请重新扫码登录。";

// The three-part explanation of a failed publish attempt, plus the row number
// and file name that the publishing run adds.
struct PublishFailureReport {
    std::string stage;
    std::string reason;
    std::string advice;
    std::optional<long long> row;  // 1-based row number
    std::optional<std::string> media;
    // {"stage", "reason", "advice"[, "row"][, "media"]}: the task error and
    // the publish record's failure columns use this form.
    Json to_json() const;
};

// Stage and advice for any failure text, by the first rule whose fragment
// the trimmed text contains. The row does not change the result.
PublishFailureReport explain_publish_failure(std::string_view detail, const Json& row = Json::object());

}  // namespace orvane
