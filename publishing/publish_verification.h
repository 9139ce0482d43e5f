#pragma once

#include "common/json.h"

#include <compare>
#include <map>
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

// One work of the content page as its block shows it.
struct CreatorListedWork {
    std::string marker;  // "{date}|{title}", or "{date}" when the block shows no title
    std::string when;    // the date and time as shown
    std::string title;   // empty when the block shows none
    bool pinned = false;
    bool operator==(const CreatorListedWork&) const = default;
};

// Every dated work among the first `max_lines` lines after the count line,
// in the page's order (pinned ones flagged, not left out). With
// `own_block_titles` the title is looked for within the work's own block
// only: the walk upwards ends at a line that is wholly a date (the previous
// work's time), so a work without a title never borrows its neighbour's.
// Without it the walk passes over such lines, as the latest-work marker
// always read them.
std::vector<CreatorListedWork> creator_listed_works(std::string_view body, size_t max_lines = 400,
                                                    bool own_block_titles = true);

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

// The platform shows a caption shortened and normalised. A shown title is a
// row's own when, with both texts compared as `caption_comparison_form`
// gives them,
// - they are equal, or equal once the caption's hashtag words are left out
//   (a listing that shows the description alone);
// - the title ends in "…" (or "...") and what precedes it, at least
//   CAPTION_MIN_PREFIX characters, begins the caption (with or without its
//   hashtag words);
// - the caption is empty and the title is the video's file name, with or
//   without its extension.
// Nothing else matches: a title cut without an ellipsis, a prefix too short
// to tell two captions apart, or a different word.
inline constexpr size_t CAPTION_MIN_PREFIX = 4;
// Compatibility forms folded (full-width letters and digits, "…" as "..."),
// case folded, invisible format characters dropped, every run of white space
// one blank, trimmed.
std::string caption_comparison_form(std::string_view text);
bool caption_matches_title(std::string_view caption, std::string_view media_name, std::string_view shown_title);

// What the look for one row's own work knows.
struct OwnWorkQuery {
    std::string caption;     // as the step typed it
    std::string media_name;  // the video's file name
    std::time_t attempt_started = 0;
    // The account's confirmed works: marker → how many works showing it.
    std::map<std::string, int> known;
};

struct OwnWorkMatch {
    CreatorListedWork work;
    // Which of the works showing its marker it is (1 = the first confirmed).
    int occurrence = 1;
};

// The row's own work among the listed ones, or nothing. Only a non-pinned
// work shown no earlier than the minute before the attempt's minute counts.
// A work that shows a title must match the row's caption; one without a
// title is taken by its marker alone. Works are told apart by their marker
// and by how many works the page lists with it: a marker counts as new only
// while the page shows more works with it than the account has confirmed,
// so two same-caption works of one minute confirm two rows, and no earlier
// confirmed work of the account ever confirms another. Of several new ones
// the oldest is taken: it is the closest to the attempt.
std::optional<OwnWorkMatch> find_own_work(const std::vector<CreatorListedWork>& works, const OwnWorkQuery& query);

// "2025-03-01 08:05:09": the local time of an attempt as the operator reads it.
std::string attempt_time_text(double epoch_seconds);

// What the operator does about a row whose outcome is not known ("待核验").
inline constexpr const char* PENDING_VERIFICATION_ADVICE =
    "平台列出新作品可能有延迟，本条不会自动重新上传。请稍后在任务列表或发布记录中点击“重新核验”；"
    "若在创作者中心确认该视频确实没有发布，再点击“确认未发布，重新上传”。";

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
