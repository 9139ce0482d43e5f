#include "publishing/publish_verification.h"

#include "browser/browser_settings.h"
#include "browser/page_locators.h"
#include "common/regex.h"
#include "common/text.h"
#include "platform/calendar.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

namespace orvane {

namespace {

// Digits are spelled [0-9] in the patterns below because \d with Unicode
// classes would also take full-width and other scripts' digits, which the
// page never uses for dates.
const Regex& work_count_pattern() {
    static const Regex pattern("共\\s*([0-9]+)\\s*个作品");
    return pattern;
}

// Captures year, month, day, hour, minute and second in that order; the time and its seconds are
// optional. Only the digit counts are limited here, so month 13 still matches and is rejected
// later by valid_date_time.
const Regex& date_pattern() {
    static const Regex pattern(
        "(20[0-9]{2})[年./-]([0-9]{1,2})[月./-]([0-9]{1,2})日?"
        "(?:\\s*([0-9]{1,2}):([0-9]{2})(?::([0-9]{2}))?)?");
    return pattern;
}

bool contains(std::string_view text, std::string_view fragment) { return text.find(fragment) != std::string_view::npos; }

bool is_one_of(const std::string& line, const std::vector<std::string>& labels) {
    return std::find(labels.begin(), labels.end(), line) != labels.end();
}

// Every run of white space as one blank, trimmed. The page's text mixes
// tabs, non-breaking and ideographic spaces.
std::string collapse_spaces(std::string_view line) {
    std::string out;
    bool in_space = false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
    const int32_t length = static_cast<int32_t>(line.size());
    int32_t i = 0;
    while (i < length) {
        int32_t begin = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // A negative code point means malformed UTF-8; those bytes are not treated as space and
        // are copied unchanged.
        if (c >= 0 && u_isUWhiteSpace(c)) {
            in_space = true;
            continue;
        }
        // The blank is written only when another visible character follows, so leading and
        // trailing space vanish: " a \t b " becomes "a b".
        if (in_space && !out.empty()) out += ' ';
        in_space = false;
        out.append(line.substr(static_cast<size_t>(begin), static_cast<size_t>(i - begin)));
    }
    return out;
}

// Blank lines are dropped, so the line distances in creator_latest_work_marker count only lines
// with text.
std::vector<std::string> content_lines(std::string_view body) {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin <= body.size()) {
        size_t end = body.find('\n', begin);
        if (end == std::string_view::npos) end = body.size();
        std::string line = collapse_spaces(body.substr(begin, end - begin));
        if (!line.empty()) lines.push_back(std::move(line));
        begin = end + 1;
    }
    return lines;
}

// The calendar check rejects days such as 30 February. A time the page left out arrives as zeros
// and passes as midnight.
bool valid_date_time(const LocalDateTime& t) {
    using namespace std::chrono;
    year_month_day date{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
    if (t.month < 1 || t.day < 1 || !date.ok()) return false;
    return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

// An optional group that did not match arrives as empty text and counts as 0, where std::stoi
// would throw.
int number(const std::string& digits) { return digits.empty() ? 0 : std::stoi(digits); }

}  // namespace

std::string attempt_time_text(double epoch_seconds) {
    const LocalDateTime t = local_date_time(static_cast<std::time_t>(epoch_seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

LocalDateTime local_date_time(std::time_t when) {
    std::tm tm{};
    local_time_parts(&when, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The URL is tested first, so a login address is recognised even when the body has no text yet.
bool creator_login_required(std::string_view url, std::string_view body) {
    if (contains(to_lower_ascii(url), "/login")) return true;
    const auto table = page_locators();
    const auto& markers = table->list("verify.login_texts");
    return std::any_of(markers.begin(), markers.end(), [&](const std::string& marker) { return contains(body, marker); });
}

// A count line takes precedence over the empty-list texts: with "共 3 个作品" in the body the result
// is 3 even if such a text also appears. A number that overflows gives nothing and does not fall
// through to those texts.
std::optional<long long> creator_work_count(std::string_view body) {
    if (auto m = work_count_pattern().search(body)) {
        try {
            return std::stoll(m->group);
        } catch (const std::exception&) {
            // A count too large for any real account: treat it as unreadable.
            return std::nullopt;
        }
    }
    const auto table = page_locators();
    for (const auto& text : table->list("verify.empty_list_texts")) {
        if (contains(body, text)) return 0;
    }
    return std::nullopt;
}

std::vector<CreatorListedWork> creator_listed_works(std::string_view body, size_t max_lines, bool own_block_titles) {
    std::vector<CreatorListedWork> works;
    const std::vector<std::string> lines = content_lines(body);
    if (lines.empty()) return works;
    const long n = static_cast<long>(lines.size());
    const auto table = page_locators();
    const auto& pin_labels = table->list("verify.pin_labels");
    const auto& ignored_labels = table->list("verify.ignored_labels");

    long start = 0;
    for (long i = 0; i < n; ++i) {
        if (work_count_pattern().search(lines[i])) {
            start = i + 1;
            break;
        }
    }

    const long last = std::min(n, start + static_cast<long>(max_lines));
    std::vector<long> dated;
    for (long i = start; i < last; ++i)
        if (date_pattern().search(lines[i])) dated.push_back(i);
    auto pin_between = [&](long from, long to) {  // lines from..to inclusive
        for (long j = std::max(from, start); j <= std::min(to, n - 1); ++j)
            if (is_one_of(lines[j], pin_labels)) return true;
        return false;
    };
    // A pin label belongs to one work only. Pinned works head the list, so
    // where the page puts the label shows in the first work: a label above
    // the first date means labels lead their work's block (above its title);
    // otherwise they follow its date. Either way the search stays within the
    // work's own block, never reaching into the block of its neighbour.
    const bool labels_lead = !dated.empty() && pin_between(start, dated.front() - 1);

    for (size_t k = 0; k < dated.size(); ++k) {
        const long i = dated[k];
        auto date = date_pattern().search(lines[i]);
        const long previous = k > 0 ? dated[k - 1] : start - 1;
        const long next = k + 1 < dated.size() ? dated[k + 1] : n;
        CreatorListedWork work;
        work.pinned = labels_lead ? pin_between(std::max(previous + 1, i - 5), i - 1)
                                  : pin_between(i + 1, std::min(next - 1, i + 11));
        for (long j = i - 1; j >= std::max(start, i - 7); --j) {
            const std::string& candidate = lines[j];
            if (is_one_of(candidate, ignored_labels)) continue;
            if (work_count_pattern().full_match(candidate)) continue;
            // A line that is wholly a date is the previous work's time: a
            // work's own title never lies above it.
            if (date_pattern().full_match(candidate)) {
                if (own_block_titles) break;
                continue;
            }
            work.title = candidate;
            break;
        }
        work.when = lines[i].substr(date->start, date->end - date->start);
        work.marker = work.title.empty() ? work.when : work.when + "|" + work.title;
        works.push_back(std::move(work));
    }
    return works;
}

std::string creator_latest_work_marker(std::string_view body) {
    // The first 80 lines after the count line hold the newest works.
    for (const CreatorListedWork& work : creator_listed_works(body, 80, false)) {
        if (work.pinned) continue;
        return work.marker;
    }
    return {};
}

std::optional<LocalDateTime> creator_marker_datetime(std::string_view text) {
    auto m = date_pattern().search(text);
    if (!m) return std::nullopt;
    // Index 0 is the year, the first capture. Groups that are absent or did not take part read as
    // empty text, which number() turns into 0.
    auto g = [&](size_t i) { return i < m->groups.size() && m->groups[i] ? *m->groups[i] : std::string(); };
    LocalDateTime t;
    try {
        t = {number(g(0)), number(g(1)), number(g(2)), number(g(3)), number(g(4)), number(g(5))};
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!valid_date_time(t)) return std::nullopt;
    return t;
}

bool creator_snapshot_is_recent(const CreatorSnapshot& snapshot, std::time_t attempt_started,
                                std::string_view previous_marker) {
    const std::string& marker = snapshot.marker;
    if (marker.empty() || marker == EMPTY_WORKS_MARKER || marker == previous_marker) return false;
    auto shown = creator_marker_datetime(snapshot.label.empty() ? marker : snapshot.label);
    if (!shown) return false;

    // The page shows minutes only: a work published in the minute before the
    // attempt's minute still counts, because clocks of the machine and the
    // platform differ by some seconds.
    std::tm tm{};
    local_time_parts(&attempt_started, &tm);
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::time_t minute_start = std::mktime(&tm);
    LocalDateTime threshold = local_date_time(minute_start - 60);
    return *shown >= threshold;
}

std::string caption_comparison_form(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* folding = icu::Normalizer2::getNFKCCasefoldInstance(status);
    std::string folded;
    if (U_SUCCESS(status) && folding) {
        icu::UnicodeString source = icu::UnicodeString::fromUTF8(
            icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
        icu::UnicodeString out = folding->normalize(source, status);
        if (U_SUCCESS(status)) out.toUTF8String(folded);
    }
    if (folded.empty()) folded = case_fold(text);
    // Format characters (zero-width joiners, direction marks) that the
    // folding kept.
    std::string visible;
    const auto* bytes = reinterpret_cast<const uint8_t*>(folded.data());
    const int32_t length = static_cast<int32_t>(folded.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t begin = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_charType(c) == U_FORMAT_CHAR) continue;
        visible.append(folded, static_cast<size_t>(begin), static_cast<size_t>(i - begin));
    }
    return collapse_spaces(visible);
}

namespace {

// The caption's words without its hashtag words ("#tag"), in the
// comparison form.
std::string without_hashtags(const std::string& compared) {
    std::vector<std::string> kept;
    for (const std::string& word : split(compared, ' '))
        if (!word.empty() && word[0] != '#') kept.push_back(word);
    return join(kept, " ");
}

std::string file_stem(std::string_view name) {
    const size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

}  // namespace

bool caption_matches_title(std::string_view caption, std::string_view media_name, std::string_view shown_title) {
    const std::string title = caption_comparison_form(shown_title);
    if (title.empty()) return false;
    const std::string full = caption_comparison_form(caption);
    if (full.empty()) {
        const std::string name = caption_comparison_form(media_name);
        return !name.empty() && (title == name || title == caption_comparison_form(file_stem(media_name)));
    }
    const std::string bare = without_hashtags(full);
    if (title == full || (!bare.empty() && title == bare)) return true;
    // "…" is "..." once folded.
    if (!ends_with(title, "...")) return false;
    const std::string prefix = trim(title.substr(0, title.size() - 3));
    if (char_count(prefix) < CAPTION_MIN_PREFIX) return false;
    return starts_with(full, prefix) || (!bare.empty() && starts_with(bare, prefix));
}

std::optional<OwnWorkMatch> find_own_work(const std::vector<CreatorListedWork>& works, const OwnWorkQuery& query) {
    // The minute before the attempt's minute, as creator_snapshot_is_recent has it.
    std::time_t started = query.attempt_started;
    std::tm tm{};
    local_time_parts(&started, &tm);
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const LocalDateTime threshold = local_date_time(std::mktime(&tm) - 60);

    // Newest first on the page: count each marker's works from the oldest
    // upwards, so that the n-th work showing a marker is the n-th confirmed.
    std::map<std::string, int> seen;
    std::vector<const CreatorListedWork*> candidates;
    for (const CreatorListedWork& work : works) {
        if (work.pinned) continue;
        const auto shown = creator_marker_datetime(work.when);
        if (!shown || *shown < threshold) continue;
        if (!work.title.empty() && !caption_matches_title(query.caption, query.media_name, work.title)) continue;
        candidates.push_back(&work);
    }
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        const CreatorListedWork& work = **it;
        const int occurrence = ++seen[work.marker];
        const auto known = query.known.find(work.marker);
        const int confirmed = known == query.known.end() ? 0 : known->second;
        if (occurrence > confirmed) return OwnWorkMatch{work, occurrence};
    }
    return std::nullopt;
}

CreatorSnapshot creator_snapshot_from_page(std::string_view body) {
    CreatorSnapshot snapshot;
    snapshot.marker = creator_latest_work_marker(body);
    if (snapshot.marker.empty()) {
        // An unreadable count compares unequal to 0, so such a page keeps both fields empty
        // instead of passing for an empty list.
        if (creator_work_count(body) == 0) {
            snapshot.marker = EMPTY_WORKS_MARKER;
            snapshot.label = "暂无作品";
        }
        return snapshot;
    }
    // Splits at the first bar only; the date part never holds one, so bars within the title
    // survive in the label.
    auto bar = snapshot.marker.find('|');
    snapshot.label = bar == std::string::npos
                         ? snapshot.marker
                         : snapshot.marker.substr(0, bar) + " " + snapshot.marker.substr(bar + 1);
    return snapshot;
}

Json PublishFailureReport::to_json() const {
    Json out = Json::object();
    out["stage"] = stage;
    out["reason"] = reason;
    out["advice"] = advice;
    if (row) out["row"] = *row;
    if (media) out["media"] = *media;
    return out;
}

namespace {

struct FailureRule {
    std::vector<const char*> fragments;        // searched in the reason as it is
    std::vector<const char*> latin_fragments;  // searched in the lower-cased reason
    const char* stage;
    const char* advice;
};

// Checked in order; the first rule with a matching fragment decides. Order
// matters: the browser start-up failure mentions "登录状态" and is a login
// problem, not a browser one.
const std::vector<FailureRule>& failure_rules() {
    static const std::vector<FailureRule> rules = {
        // Causes that say nothing about the video or the page: they come
        // first, whatever step was under way when they struck.
        {{"调试端口"},
         {},
         "浏览器",
         "该账号的调试端口被其他程序占用（例如另一套软件或其他账号的浏览器）。请关闭占用该端口的程序后重新开始任务；"
         "软件不会借用其他浏览器发布。"},
        {{"浏览器连接已断开", "浏览器已退出"},
         {},
         "浏览器",
         "账号浏览器在发布过程中断开或已退出（被关闭、崩溃或被系统结束）。请不要手动关闭任务中的浏览器，"
         "请先在创作者中心确认本条是否已经发布，再重新开始任务。"},
        {{"代理连接失败", "代理已删除", "代理已停用", "代理IP已停用", "代理IP已经不存在", "代理密码"},
         {},
         "代理",
         "请在“代理IP管理”中重新检测该账号分组的代理，确认代理在线、账号密码正确后再开始任务；软件不会改用本机直连。"},
        {{"网络连接失败"},
         {},
         "网络",
         "请检查本机网络能否打开创作者中心，恢复后重新开始任务。"},
        {{"云端素材"},
         {"cloud material"},
         "云端素材下载",
         "请检查网络和云端剪辑任务是否仍存在，然后继续任务重试；已下载成功的缓存不会重复下载。"},
        {{"位置输入框", "地理位置", "位置搜索结果"},
         {},
         "位置挂载",
         "请点击任务列表“编辑”，确认位置值可在发布页搜索；不需要权限选项时，将位置模式和位置范围设为“无”。"
         "若仍无候选，请缩短地点关键词后重试。"},
        {{"上传"},
         {"container-drag", "upload"},
         "素材上传",
         "请确认视频路径存在、文件可正常播放，并检查发布页是否已完整加载。"},
        {{"掉线", "登录"},
         {},
         "账号登录",
         "请在账号中心进入创作者中心重新扫码登录，然后执行运行前检测。"},
        {{"连接已断开", "浏览器"},
         {"websocket"},
         "浏览器连接",
         "请关闭该账号的浏览器窗口，在账号中心重新进入创作者中心后再试。"},
        {{"核验", "作品数"},
         {},
         "发布结果核验",
         "请进入创作者中心确认作品是否进入审核；确认未发布后再重新开始任务。"},
    };
    return rules;
}

constexpr const char* FALLBACK_STAGE = "发布页面操作";
constexpr const char* FALLBACK_ADVICE = "请切换为可视模式重试一次，并根据发布页提示修正任务表对应字段。";
constexpr const char* EMPTY_REASON = "发布流程没有返回成功结果";

}  // namespace

// Matching works on the trimmed reason, while the report keeps its letter case: "Upload timeout"
// hits the upload rule through "upload". Empty detail is replaced by EMPTY_REASON, which contains
// no rule's fragment and so ends at the fallback stage.
PublishFailureReport explain_publish_failure(std::string_view detail, const Json& /*row*/) {
    PublishFailureReport report;
    report.reason = trim(detail);
    if (report.reason.empty()) report.reason = EMPTY_REASON;
    const std::string lowered = to_lower_ascii(report.reason);
    for (const auto& rule : failure_rules()) {
        bool hit = std::any_of(rule.fragments.begin(), rule.fragments.end(),
                               [&](const char* f) { return contains(report.reason, f); }) ||
                   std::any_of(rule.latin_fragments.begin(), rule.latin_fragments.end(),
                               [&](const char* f) { return contains(lowered, f); });
        if (hit) {
            report.stage = rule.stage;
            report.advice = rule.advice;
            return report;
        }
    }
    report.stage = FALLBACK_STAGE;
    report.advice = FALLBACK_ADVICE;
    return report;
}

}  // namespace orvane
