#include "publishing/publish_verification.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ctime>

namespace orvane {
namespace {

// The readings compare wall-clock times; a fixed zone keeps the expected
// values independent of the machine's.
class ShanghaiTime : public ::testing::Environment {
public:
    // Runs before the first test but after static initialisation, so local times must be computed
    // inside test bodies; a file-level local_epoch value would still use the machine's zone.
    void SetUp() override {
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
    }
};
// Registered during static initialisation, ahead of the test run. Googletest takes ownership of
// the object, so it must not be deleted here.
const auto* const shanghai = ::testing::AddGlobalTestEnvironment(new ShanghaiTime);

using orvane::testing::local_epoch;

struct LoginCase {
    const char* name;
    const char* url;
    const char* body;
    bool expected;
};

// Either sign is enough: a login path in the address, whatever its letter case, or a login phrase
// in the body, even on a studio page. The word 登录 alone must not count, since 登录状态正常 reports a
// working login.
TEST(CreatorReadings, LoginPage) {
    const LoginCase cases[] = {
        {"studio_page", "https://studio.example/tiktokstudio/upload?from=webapp", "上传视频\n作品描述", false},
        {"login_path", "https://studio.example/login?redirect=x", "", true},
        {"login_path_in_capitals", "https://studio.example/LOGIN/phone", "上传视频", true},
        {"marker_on_any_page", "https://studio.example/tiktokstudio", "欢迎\n密码登录\n", true},
        {"scan_marker", "https://studio.example/", "请使用扫码登录", true},
        {"brand_marker", "https://studio.example/", "登录TikTok", true},
        {"plain_login_word_is_not_a_marker", "https://studio.example/tiktokstudio", "登录状态正常", false},
        {"empty", "", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(creator_login_required(c.url, c.body), c.expected) << c.name;
    }
}

struct CountCase {
    const char* name;
    const char* body;
    std::optional<long long> expected;
};

// nullopt (no usable count) is kept apart from 0 (the page says there are no works). A count line
// beats an empty-list phrase even when it comes later, so 暂未发布作品 followed by 共 4 个作品 gives 4. A
// number too large for long long gives nullopt, not a clamped value.
TEST(CreatorReadings, WorkCount) {
    const CountCase cases[] = {
        {"count_line", "作品管理\n共 12 个作品\n我的视频", 12},
        {"count_without_blanks", "共3个作品", 3},
        {"count_with_wide_spaces", "共\u3000 7\u00a0个作品", 7},
        {"first_count_wins", "共 2 个作品\n共 9 个作品", 2},
        {"empty_list", "作品管理\n暂无作品", 0},
        {"empty_list_other_text", "还没有发布过作品", 0},
        {"count_beats_empty_text", "暂未发布作品\n共 4 个作品", 4},
        {"neither", "作品管理\n加载中", std::nullopt},
        {"huge_number", "共 99999999999999999999999 个作品", std::nullopt},
        {"empty_body", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(creator_work_count(c.body), c.expected) << c.name;
    }
}

struct MarkerCase {
    const char* name;
    const char* body;
    const char* expected;
};

TEST(CreatorReadings, LatestWorkMarker) {
    const MarkerCase cases[] = {
        {"title_above_date", "作品管理\n共 2 个作品\nMy trip\n2025-03-01 18:30\n已发布\n", "2025-03-01 18:30|My trip"},
        {"pinned_work_skipped",
         "共 2 个作品\nOld pinned\n2025-01-01 09:00\n已置顶\n播放 10\n点赞 2\n评论 0\n分享 0\nNew one\n2025-03-02 10:15\n已发布",
         "2025-03-02 10:15|New one"},
        {"pin_label_after_a_date_pins_that_work_only",
         "共 2 个作品\nOld\n2025-01-01 09:00\n已置顶\nNew\n2025-03-02 10:15\n已发布", "2025-03-02 10:15|New"},
        {"pin_label_above_a_short_pinned_block_pins_that_work_only",
         "共 2 个作品\n置顶\nOld\n2025-01-01 09:00\n已发布\nNew\n2025-03-02 10:15\n已发布", "2025-03-02 10:15|New"},
        {"two_pinned_works_with_labels_above_their_titles",
         "共 3 个作品\n置顶\nA\n2025-01-01 09:00\n已发布\n置顶\nB\n2025-01-02 09:00\n已发布\nC\n2025-03-02 10:15\n已发布",
         "2025-03-02 10:15|C"},
        {"two_pinned_works_with_labels_below_their_dates",
         "共 3 个作品\nA\n2025-01-01 09:00\n置顶\nB\n2025-01-02 09:00\n置顶\nC\n2025-03-02 10:15\n已发布",
         "2025-03-02 10:15|C"},
        {"pin_label_eleven_lines_below",
         "共 2 个作品\nA\n2025-03-01 10:00\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n置顶\nx1\nx2\nx3\nx4\nx5\nB\n"
         "2025-02-01 10:00",
         "2025-02-01 10:00|B"},
        {"pin_label_five_lines_above",
         "共 2 个作品\n置顶\n1\n2\n3\nA\n2025-03-01 10:00\nx1\nx2\nx3\nx4\nx5\nx6\nB\n2025-02-01 10:00",
         "2025-02-01 10:00|B"},
        {"pin_label_twelve_lines_below_is_another_work",
         "共 2 个作品\nA\n2025-03-01 10:00\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n置顶", "2025-03-01 10:00|A"},
        {"pin_label_before_start_not_counted", "置顶\n共 1 个作品\nA\n2025-03-01 10:00", "2025-03-01 10:00|A"},
        {"ignored_labels_passed_over", "共 1 个作品\nMy trip\n审核中\n查看详情\n2025-03-01 18:30", "2025-03-01 18:30|My trip"},
        {"count_line_passed_over", "共 1 个作品\nTitle\n共 1 个作品\n2025-03-01 10:00", "2025-03-01 10:00|Title"},
        {"pinned_date_line_passed_over",
         "共 2 个作品\nMy title\n置顶\n2025-01-01 09:00\n审核中\n审核中\n审核中\n审核中\n2025-03-01 18:30",
         "2025-03-01 18:30|My title"},
        {"no_title_above_start", "Trip\n共 1 个作品\n2025年3月1日 18:30:05", "2025年3月1日 18:30:05"},
        {"title_at_most_seven_lines_up", "共 1 个作品\nFar title\n审核中\n审核中\n审核中\n审核中\n审核中\n审核中\n审核中\n2025-03-01 18:30",
         "2025-03-01 18:30"},
        {"title_seven_lines_up", "共 1 个作品\nNear title\n审核中\n审核中\n审核中\n审核中\n审核中\n审核中\n2025-03-01 18:30",
         "2025-03-01 18:30|Near title"},
        {"no_count_line_starts_at_top", "Title\n2025.3.1 8:05", "2025.3.1 8:05|Title"},
        {"white_space_collapsed", "共 1 个作品\n  My \t  trip \n 2025-03-01\u00a0 18:30 ", "2025-03-01 18:30|My trip"},
        {"date_inside_a_line", "共 1 个作品\n标题\n发布于 2025-03-01 18:30 · 公开", "2025-03-01 18:30|标题"},
        {"no_dated_work", "共 0 个作品\n暂无作品", ""},
        {"only_pinned_works", "共 1 个作品\nA\n2025-03-01 10:00\n置顶", ""},
        {"empty_body", "", ""},
        {"blank_lines_only", "\n \n\t\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(creator_latest_work_marker(c.body), c.expected) << c.name;
    }
}

TEST(CreatorReadings, MarkerLooksAtMostEightyLinesAfterTheCount) {
    std::string body = "共 1 个作品\n";
    for (int i = 0; i < 80; ++i) body += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(creator_latest_work_marker(body + "2025-03-01 10:00\n"), "");
    std::string within = "共 1 个作品\n";
    for (int i = 0; i < 79; ++i) within += "line " + std::to_string(i) + "\n";
    // With 79 fillers the date is the 80th line after the count and is still read; one more
    // filler, as above, puts it out of range.
    EXPECT_EQ(creator_latest_work_marker(within + "2025-03-01 10:00\n"), "2025-03-01 10:00|line 78");
}

struct DateCase {
    const char* name;
    const char* text;
    std::optional<LocalDateTime> expected;
};

// Impossible values are rejected, not carried over: 2025-02-30 must not become 2 March, and 25:00
// must not fall back to the bare date. A missing time reads as 00:00:00.
TEST(CreatorReadings, MarkerDateTime) {
    const DateCase cases[] = {
        {"chinese_date", "2025年3月1日 18:30|标题", LocalDateTime{2025, 3, 1, 18, 30, 0}},
        {"seconds", "2025-03-01 18:30:05", LocalDateTime{2025, 3, 1, 18, 30, 5}},
        {"slashes_date_only", "2025/03/01", LocalDateTime{2025, 3, 1, 0, 0, 0}},
        {"mixed_separators_no_blank", "2025.3-1 8:05", LocalDateTime{2025, 3, 1, 8, 5, 0}},
        {"label_text_around", "发布于 2024-12-31 23:59 · 公开", LocalDateTime{2024, 12, 31, 23, 59, 0}},
        {"leap_day", "2024-02-29 10:00", LocalDateTime{2024, 2, 29, 10, 0, 0}},
        {"february_thirtieth", "2025-02-30 10:00", std::nullopt},
        {"not_a_leap_year", "2025-02-29", std::nullopt},
        {"month_thirteen", "2025-13-01", std::nullopt},
        {"day_thirty_two", "2025-01-32", std::nullopt},
        {"hour_twenty_five", "2025-01-05 25:00", std::nullopt},
        {"minute_sixty", "2025-01-05 10:60", std::nullopt},
        {"not_this_century", "1999-01-05 10:00", std::nullopt},
        {"no_date", "__EMPTY__", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(creator_marker_datetime(c.text), c.expected) << c.name;
    }
}

struct RecentCase {
    const char* name;
    CreatorSnapshot snapshot;
    const char* previous;
    bool expected;
};

// A label that is not empty supplies the time, so a label without a date fails even beside a good
// marker. The marker must still be present, must not be the empty-page one, and must differ from
// the last confirmed one, or an older work could pass for the new one.
TEST(CreatorReadings, SnapshotIsRecent) {
    // The 40 seconds matter, because whole minutes are compared with one minute of allowance: the
    // start drops to 18:30, so 18:29 passes although it began 100 seconds earlier, and 18:28
    // fails.
    const std::time_t started = local_epoch(2025, 3, 1, 18, 30, 40);
    const RecentCase cases[] = {
        {"one_minute_before", {"2025-03-01 18:29|A", "A 2025-03-01 18:29"}, "", true},
        {"same_minute", {"2025-03-01 18:30|A", ""}, "", true},
        {"later", {"2025-03-01 19:05|A", ""}, "", true},
        {"two_minutes_before", {"2025-03-01 18:28|A", "A 2025-03-01 18:28"}, "", false},
        {"label_wins_over_marker", {"2025-03-01 18:31|A", "2025-03-01 18:00"}, "", false},
        {"label_without_time_fails", {"2025-03-01 18:31|A", "A"}, "", false},
        {"marker_used_when_label_empty", {"2025-03-01 18:31|A", ""}, "", true},
        {"equal_to_last_confirmed", {"2025-03-01 18:31|A", ""}, "2025-03-01 18:31|A", false},
        {"empty_marker", {"", "2025-03-01 18:31"}, "", false},
        {"empty_page", {EMPTY_WORKS_MARKER, "2025-03-01 18:31"}, "", false},
        {"date_only_same_day", {"2025-03-01|A", ""}, "", false},
        {"invalid_date", {"2025-02-30 18:31|A", ""}, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(creator_snapshot_is_recent(c.snapshot, started, c.previous), c.expected) << c.name;
    }
}

TEST(CreatorReadings, DateOnlyWorkIsRecentJustAfterMidnight) {
    // Reads as 00:00:00. A start at 00:01:59 drops to 00:01, less one minute is 00:00, and the
    // work passes; at 00:02:00 the limit becomes 00:01 and it fails.
    CreatorSnapshot date_only{"2025-03-01|A", ""};
    EXPECT_TRUE(creator_snapshot_is_recent(date_only, local_epoch(2025, 3, 1, 0, 1, 59)));
    EXPECT_FALSE(creator_snapshot_is_recent(date_only, local_epoch(2025, 3, 1, 0, 2, 0)));
    // The minute before the attempt may lie on the previous day.
    CreatorSnapshot late{"2025-02-28 23:59|A", ""};
    EXPECT_TRUE(creator_snapshot_is_recent(late, local_epoch(2025, 3, 1, 0, 0, 30)));
}

struct SnapshotCase {
    const char* name;
    const char* body;
    CreatorSnapshot expected;
};

// The empty-page marker needs a page that says it has no works, by phrase or by a zero count. A
// page still loading, or with pinned works alone, gives two empty strings, which keeps "unknown"
// apart from "empty".
TEST(CreatorReadings, SnapshotFromPage) {
    const SnapshotCase cases[] = {
        {"titled_work", "共 1 个作品\nMy trip\n2025-03-01 18:30\n已发布", {"2025-03-01 18:30|My trip", "2025-03-01 18:30 My trip"}},
        {"untitled_work", "共 1 个作品\n2025-03-01 18:30", {"2025-03-01 18:30", "2025-03-01 18:30"}},
        {"empty_page", "作品管理\n暂无作品", {EMPTY_WORKS_MARKER, "暂无作品"}},
        {"zero_count", "共 0 个作品", {EMPTY_WORKS_MARKER, "暂无作品"}},
        {"only_pinned_works", "共 1 个作品\nA\n2025-03-01 10:00\n置顶", {"", ""}},
        {"still_loading", "作品管理\n加载中", {"", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(creator_snapshot_from_page(c.body), c.expected) << c.name;
    }
}

TEST(CreatorReadings, DateLikeTitleIsNotReadAsThePublishTime) {
    // A pinned work whose title carries a date, then the newest work without a
    // title of its own: the pinned one's title line is the nearest title.
    auto snapshot = creator_snapshot_from_page(
        "共 2 个作品\n回顾 2020-01-01 00:00 之前\n置顶\n审核中\n审核中\n审核中\n审核中\n审核中\n2025-03-01 18:31");
    // 置顶 is one line below the 2020 date and six above the 2025 one, so it pins just the first.
    // The title lies seven lines up, the furthest still searched.
    EXPECT_EQ(snapshot.marker, "2025-03-01 18:31|回顾 2020-01-01 00:00 之前");
    EXPECT_EQ(snapshot.label, "2025-03-01 18:31 回顾 2020-01-01 00:00 之前");
    // The label now holds two dates and the publish time stands first; reading 2020 instead would
    // make this false.
    EXPECT_TRUE(creator_snapshot_is_recent(snapshot, local_epoch(2025, 3, 1, 18, 30, 0)));
}

struct ExplainCase {
    const char* name;
    const char* detail;
    const char* stage;
};

// ---- a row's own work

struct CaptionCase {
    const char* name;
    const char* caption;
    const char* media;
    const char* title;
    bool matches;
};

TEST(OwnWork, CaptionMatchingRule) {
    const CaptionCase cases[] = {
        {"same_text", "春日 出游 #旅行 #vlog", "a.mp4", "春日 出游 #旅行 #vlog", true},
        {"white_space_collapsed", "春日  出游\n#旅行", "a.mp4", " 春日 出游 #旅行 ", true},
        {"letter_case", "Spring Trip #Travel", "a.mp4", "spring trip #travel", true},
        {"full_width_forms", "ＡＢＣ１２３ 出游", "a.mp4", "ABC123 出游", true},
        {"invisible_characters", "春日\u200b出游", "a.mp4", "春日出游", true},
        {"hashtags_left_out", "春日出游 #旅行 #vlog", "a.mp4", "春日出游", true},
        {"truncated_with_ellipsis", "第一条 春日出游去西湖看花", "a.mp4", "第一条 春日出游…", true},
        {"truncated_with_three_dots", "第一条 春日出游去西湖看花", "a.mp4", "第一条 春日出游...", true},
        {"truncated_inside_the_tags", "春日出游 #旅行 #vlog", "a.mp4", "春日出游 #旅…", true},
        {"prefix_too_short_to_tell", "第一条 春日出游", "a.mp4", "第一…", false},
        {"cut_without_ellipsis", "第一条 春日出游去西湖看花", "a.mp4", "第一条 春日出游", false},
        {"another_caption", "第0条 春日", "a.mp4", "第1条 春日", false},
        {"another_caption_same_prefix", "第一条 春日出游", "a.mp4", "第一条 秋日…", false},
        {"caption_longer_than_title", "春日出游 去西湖", "a.mp4", "春日出游", false},
        {"empty_caption_file_name", "", "clip0.mp4", "clip0.mp4", true},
        {"empty_caption_file_stem", "", "clip0.mp4", "clip0", true},
        {"empty_caption_other_title", "", "clip0.mp4", "clip1.mp4", false},
        {"empty_title", "春日", "a.mp4", "", false},
    };
    for (const CaptionCase& c : cases)
        EXPECT_EQ(caption_matches_title(c.caption, c.media, c.title), c.matches) << c.name;
}

struct OwnWorkCase {
    const char* name;
    const char* body;
    const char* caption;
    std::map<std::string, int> known;
    const char* expected_marker;  // nullptr: nothing found
    int expected_occurrence;
};

TEST(OwnWork, FindsOnlyTheRowsOwnWork) {
    // The attempt started at 18:30:40; works from 18:29 on may be its own.
    const std::time_t started = local_epoch(2025, 3, 1, 18, 30, 40);
    const OwnWorkCase cases[] = {
        {"own_caption_first", "共 2 个作品\n第1条\n2025-03-01 18:31\n已发布\n第0条\n2025-03-01 18:20\n已发布", "第1条",
         {}, "2025-03-01 18:31|第1条", 1},
        // The other task's post came later and heads the list.
        {"other_task_post_above", "共 2 个作品\n别的任务\n2025-03-01 18:35\n已发布\n第1条\n2025-03-01 18:31\n已发布",
         "第1条", {}, "2025-03-01 18:31|第1条", 1},
        // Only the other task's post is new: it never confirms this row.
        {"only_another_caption_new", "共 2 个作品\n别的任务\n2025-03-01 18:31\n已发布\n第1条\n2025-03-01 18:00\n已发布",
         "第1条", {}, nullptr, 0},
        {"own_caption_too_old", "共 1 个作品\n第1条\n2025-03-01 18:28\n已发布", "第1条", {}, nullptr, 0},
        {"pinned_own_caption", "共 1 个作品\n置顶\n第1条\n2025-03-01 18:31\n已发布", "第1条", {}, nullptr, 0},
        // No titles shown: the marker rule, and an earlier confirmed work of
        // the account is never taken again.
        {"no_titles_new_work", "共 2 个作品\n2025-03-01 18:31\n已发布\n2025-03-01 18:10\n已发布", "第1条", {},
         "2025-03-01 18:31", 1},
        {"no_titles_known_work", "共 1 个作品\n2025-03-01 18:31\n已发布", "第1条", {{"2025-03-01 18:31", 1}}, nullptr,
         0},
        // Two same-caption works of one minute: the second row is told apart
        // by how many of them the page lists.
        {"same_caption_same_minute_second", "共 2 个作品\n同款\n2025-03-01 18:31\n已发布\n同款\n2025-03-01 18:31\n已发布",
         "同款", {{"2025-03-01 18:31|同款", 1}}, "2025-03-01 18:31|同款", 2},
        {"same_caption_same_minute_not_yet_listed", "共 1 个作品\n同款\n2025-03-01 18:31\n已发布", "同款",
         {{"2025-03-01 18:31|同款", 1}}, nullptr, 0},
        {"no_titles_two_in_a_minute", "共 2 个作品\n2025-03-01 18:31\n已发布\n2025-03-01 18:31\n已发布", "x",
         {{"2025-03-01 18:31", 1}}, "2025-03-01 18:31", 2},
        // Of two new works the oldest, the closest to the attempt, is taken.
        {"oldest_new_one", "共 2 个作品\n同款\n2025-03-01 18:33\n已发布\n同款\n2025-03-01 18:31\n已发布", "同款", {},
         "2025-03-01 18:31|同款", 1},
        {"truncated_title", "共 1 个作品\n第一条 春日出游…\n2025-03-01 18:31\n已发布", "第一条 春日出游去西湖看花 #旅行",
         {}, "2025-03-01 18:31|第一条 春日出游…", 1},
        {"empty_page", "暂无作品", "第1条", {}, nullptr, 0},
    };
    for (const OwnWorkCase& c : cases) {
        OwnWorkQuery query;
        query.caption = c.caption;
        query.media_name = "clip.mp4";
        query.attempt_started = started;
        query.known = c.known;
        const std::optional<OwnWorkMatch> found = find_own_work(creator_listed_works(c.body), query);
        if (!c.expected_marker) {
            EXPECT_FALSE(found) << c.name << ": " << found->work.marker;
            continue;
        }
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->work.marker, c.expected_marker) << c.name;
        EXPECT_EQ(found->occurrence, c.expected_occurrence) << c.name;
    }
}

// A work without a title never borrows the title of the work above it.
TEST(OwnWork, ListedWorksKeepTitlesInTheirOwnBlock) {
    const auto works = creator_listed_works("共 2 个作品\n第1条\n2025-03-01 18:31\n已发布\n查看详情\n2025-03-01 18:20\n已发布");
    ASSERT_EQ(works.size(), 2u);
    EXPECT_EQ(works[0].marker, "2025-03-01 18:31|第1条");
    EXPECT_EQ(works[1].marker, "2025-03-01 18:20");
}

TEST(PublishFailure, StageByFirstMatchingRule) {
    const ExplainCase cases[] = {
        {"cloud_download", "云端素材下载失败：网络请求超时", "云端素材下载"},
        {"cloud_latin_any_case", "Cloud Material missing", "云端素材下载"},
        {"cloud_before_upload", "云端素材上传中断", "云端素材下载"},
        {"location_box", "发布页没有提供位置输入框", "位置挂载"},
        {"location_results", "没有位置搜索结果", "位置挂载"},
        {"geo_location", "地理位置不可用", "位置挂载"},
        {"location_candidate_falls_through", "没有搜索到位置候选：东京塔", "发布页面操作"},
        {"upload_timeout", "等待视频上传完成超时", "素材上传"},
        {"upload_entry", "TikTok Studio 没有找到视频上传入口", "素材上传"},
        {"upload_latin", "Element container-drag not found", "素材上传"},
        {"upload_latin_capitals", "UPLOAD stalled", "素材上传"},
        {"account_dropped", "账号掉线", "账号登录"},
        {"browser_start_mentions_login", "浏览器启动失败，请检查登录状态", "账号登录"},
        {"browser_lost_whatever_the_step", "TikTok 发布自动化异常：浏览器连接已断开，无法调用 DOM：上传入口", "浏览器"},
        {"browser_lost_mid_locator_wait", "浏览器连接已断开，调用 Runtime.evaluate 失败：end of stream", "浏览器"},
        {"foreign_debug_port", "账号“a”的调试端口 127.0.0.1:11555 被进程 9（chromium）占用", "浏览器"},
        {"proxy_down_before_the_login_check",
         "代理连接失败：账号“a”经代理“家宽1”（http://10.0.0.1:8080）打不开创作者中心：代理服务器无法连接（ERR_PROXY_CONNECTION_FAILED）",
         "代理"},
        {"proxy_removed", "账号分组绑定的代理IP已经不存在，已阻止使用本机直连发布。", "代理"},
        {"proxy_password_unreadable", "AppError: 代理密码无法由当前 Windows 用户解密：the data was protected under another key", "代理"},
        {"direct_network_down", "网络连接失败：账号“a”打不开创作者中心：连接被拒绝（ERR_CONNECTION_REFUSED）。", "网络"},
        {"browser_word_alone", "浏览器窗口异常", "浏览器连接"},
        {"connection_closed", "连接已断开", "浏览器连接"},
        {"websocket", "WebSocket closed unexpectedly", "浏览器连接"},
        {"verification", "连续两次未识别到本次提交后的新作品，核验失败", "发布结果核验"},
        {"work_count", "作品数没有变化", "发布结果核验"},
        {"caption_editor", "视频已选择，但没有找到作品描述输入框", "发布页面操作"},
        {"anything_else", "something odd", "发布页面操作"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(explain_publish_failure(c.detail).stage, c.stage) << c.name;
    }
}

TEST(PublishFailure, ReportCarriesTrimmedReasonAndTheRulesAdvice) {
    auto report = explain_publish_failure("  等待视频上传完成超时\n");
    EXPECT_EQ(report.reason, "等待视频上传完成超时");
    EXPECT_EQ(report.advice, "请确认视频路径存在、文件可正常播放，并检查发布页是否已完整加载。");

    // Text that is blank after trimming gets a fixed reason, so the report still has something to
    // show.
    auto empty = explain_publish_failure(" \n\t ");
    EXPECT_EQ(empty.reason, "发布流程没有返回成功结果");
    EXPECT_EQ(empty.stage, "发布页面操作");
    EXPECT_EQ(empty.advice, "请切换为可视模式重试一次，并根据发布页提示修正任务表对应字段。");

    auto location = explain_publish_failure("发布页没有提供位置输入框");
    EXPECT_EQ(location.advice,
              "请点击任务列表“编辑”，确认位置值可在发布页搜索；不需要权限选项时，将位置模式和位置范围设为“无”。"
              "若仍无候选，请缩短地点关键词后重试。");
}

TEST(PublishFailure, RowDoesNotChangeTheResultAndJsonKeepsKeyOrder) {
    Json row = {{"视频路径(必填)", "/v/a.mp4"}, {"__task_row_index", 3}};
    auto with_row = explain_publish_failure("WebSocket 连接已断开", row);
    auto without = explain_publish_failure("WebSocket 连接已断开");
    EXPECT_EQ(with_row.to_json(), without.to_json());
    EXPECT_EQ(dump_compact(without.to_json()),
              R"({"stage":"浏览器连接","reason":"WebSocket 连接已断开","advice":"请关闭该账号的浏览器窗口，在账号中心重新进入创作者中心后再试。"})");
    with_row.row = 4;
    with_row.media = "a.mp4";
    Json j = with_row.to_json();
    EXPECT_EQ(j["row"], 4);
    EXPECT_EQ(j["media"], "a.mp4");
}

TEST(PublishFailure, MultiLineAndDamagedTextNeverThrow) {
    EXPECT_EQ(explain_publish_failure("Traceback:\n  at step\nWebSocket gone").stage, "浏览器连接");
    // The bytes ff and fe cannot occur in UTF-8. The length 9 counts both, the blank and the six
    // letters of upload.
    EXPECT_NO_THROW(explain_publish_failure(std::string("\xff\xfe upload", 9)));
    EXPECT_NO_THROW(creator_latest_work_marker(std::string("共 1 个作品\n\xff\n2025-03-01 10:00")));
}

}  // namespace
}  // namespace orvane
