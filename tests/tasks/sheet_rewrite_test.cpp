// Rewriting default columns and publish times of existing sheets, checked
// through openpyxl.
#include "tasks/task_service.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/file_replace.h"
#include "tasks/workbook_examination.h"
#include "support/requirements.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::examine_workbook;
using orvane::testing::make_workbook;
using orvane::testing::accounts_named;
using orvane::testing::TempDir;

using orvane::testing::error_of;

namespace {

// Fixed so that schedules are reproducible: at 10:30 a 09:01 slot of the same day is gone, while
// 14:01 is still usable.
const LocalTime NOW = make_local_time(2026, 3, 1, 10, 30);


// Gives each test its own folder and a service working in it. Sheets are edited through
// TaskService and then read back with examine_workbook, so the result is judged by a different
// reader than the code that wrote it.
class SheetRewrite : public ::testing::Test {
protected:
    SheetRewrite() : service_(dir_.path()) {}

    // A generated sheet: 账号A gets v0–v2, 账号B v3–v4.
    std::string generated() {
        std::vector<std::string> files;
        for (int i = 0; i < 5; ++i) files.push_back("/v/v" + std::to_string(i) + ".mp4");
        SheetDefaults defaults = {{CAPTION_HEADER, "旧文案"}, {TAGS_HEADER, "#旧"}, {LOCATION_HEADER, "旧地点"},
                                  {MUSIC_HEADER, "旧音乐"},    {PUBLISH_TIME_HEADER, "立即发布"}};
        // Five files over two accounts are split into consecutive blocks of 3 and 2. The row
        // checks in the tests below depend on this split.
        auto out = service_.generate("", accounts_named({"账号A", "账号B"}), defaults, {}, "任务", Json::object(), files,
                                     {}, NOW);
        return out.begin()->second;
    }

    // Must stay declared before service_: members are initialised in declaration order, and
    // service_ takes its path from dir_.
    TempDir dir_;
    TaskService service_;
};

}  // namespace

// Published rows are given as zero-based data row indices, while the examined rows include the
// header. Published index 1 is therefore rows[2], the one row that keeps its old values.
TEST_F(SheetRewrite, EmptyDefaultsEmptyEveryControlledColumnOfUnpublishedRows) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    std::string path = generated();
    TaskService::update_task_defaults(path, {}, {1});
    Json seen = examine_workbook(path);
    const Json& rows = seen["rows"];
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[2], Json::array({"账号A", "/v/v1.mp4", "旧文案", "#旧", "旧地点", "旧音乐", "立即发布", "本地发布"}));
    for (int r : {1, 3, 4, 5}) {
        EXPECT_EQ(rows[r][0], r <= 3 ? "账号A" : "账号B") << r;
        EXPECT_EQ(rows[r][1], "/v/v" + std::to_string(r - 1) + ".mp4") << r;
        // Columns 2 to 7 are the ones an edit controls. A column without a default is emptied, not
        // left alone; account and media path in columns 0 and 1 stay.
        for (int c = 2; c < 8; ++c) EXPECT_TRUE(rows[r][c].is_null()) << r << "," << c;
    }
    // The layout survives the edit.
    EXPECT_EQ(seen["freeze_panes"], "A2");
    EXPECT_EQ(seen["auto_filter"], "A1:H6");
    EXPECT_EQ(seen["header_bold"][0], true);
    // The rewrite must leave one validation on the publish type column, not add another beside it.
    ASSERT_EQ(seen["validations"].size(), 1u);
    EXPECT_EQ(seen["validations"][0]["sqref"], "H2:H2000");
}

TEST_F(SheetRewrite, DefaultsMediaDefaultsAndMusicWithOffset) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    std::string path = generated();
    // The account name is not a controlled column, so "never" must not reach the sheet; the loop
    // below checks that the accounts are still there.
    SheetDefaults defaults = {{CAPTION_HEADER, "新文案"}, {PUBLISH_TIME_HEADER, "监控发布"},
                              {PUBLISH_TYPE_HEADER, "本地发布"}, {ACCOUNT_NAME_HEADER, "never"}};
    // The path is spelled differently from the sheet's /v/v3.mp4 and still has to match, so media
    // paths are compared in normalised form. It selects data row 3, which is rows[4].
    MediaDefaults own = {{"/v/../v/v3.mp4", {{CAPTION_HEADER, "第四条"}, {TAGS_HEADER, "#四"}}}};
    // Music names are trimmed and blanks dropped, leaving X, Y, Z. The index is the data row
    // index, counting published rows too: row 1 with offset 1 gives (1 + 1) mod 3 = 2, so Z, and
    // row 2 gives 0, so X.
    TaskService::update_task_defaults(path, defaults, {0}, {" X ", "", "Y", "Z"}, 1, own);
    const Json rows = examine_workbook(path)["rows"];
    EXPECT_EQ(rows[1][2], "旧文案");  // published row 0 untouched
    std::vector<std::string> music;
    for (int r = 2; r <= 5; ++r) {
        music.push_back(rows[r][5].get<std::string>());
        EXPECT_EQ(rows[r][6], "监控发布");
        EXPECT_EQ(rows[r][0], r <= 3 ? "账号A" : "账号B");
        EXPECT_TRUE(rows[r][4].is_null());
    }
    EXPECT_EQ(music, (std::vector<std::string>{"Z", "X", "Y", "Z"}));  // names[(1 + index) mod 3]
    // Defaults for a single media file win over the sheet-wide caption, while rows[3], which has
    // no entry of its own, takes the sheet-wide one.
    EXPECT_EQ(rows[4][2], "第四条");
    EXPECT_EQ(rows[4][3], "#四");
    EXPECT_EQ(rows[3][2], "新文案");
}

// Columns are found by their header, not by position: this sheet has six columns in another
// layout, with an unknown 备注 column in the middle that must survive.
TEST_F(SheetRewrite, OperatorWorkbookKeepsItsExtrasAndGetsTheValidation) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    fs::path path = dir_ / "operator.xlsx";
    make_workbook(path, Json::parse(R"J([
        ["TikTok昵称(必填)", "视频路径(必填)", "视频描述(非必填)", "备注", "发布时间", "发布类型"],
        ["账号A", "/v/a.mp4", "旧", "保留我", "2026-03-09 08:00", "本地发布"],
        [null, null, null, "空行备注"],
        ["账号A", "/v/b.mp4", "旧", "也保留", {"datetime": "2026-03-02 09:01:00"}, "云发布"]
    ])J"));
    TaskService::update_task_defaults(path.string(), {{CAPTION_HEADER, "新"}, {PUBLISH_TIME_HEADER, "立即发布"}});
    Json seen = examine_workbook(path);
    // The publish type has no default here, so its 本地发布 is emptied, while the remark next to the
    // caption stays.
    EXPECT_EQ(seen["rows"][1], Json::array({"账号A", "/v/a.mp4", "新", "保留我", "立即发布", nullptr}));
    // A row without account and media path is not a task, so no caption or publish time is written
    // into it.
    EXPECT_EQ(seen["rows"][2], Json::array({nullptr, nullptr, nullptr, "空行备注", nullptr, nullptr}));
    EXPECT_EQ(seen["rows"][3][3], "也保留");
    EXPECT_EQ(seen["header_fill"], "00FFFF00");
    EXPECT_EQ(seen["freeze_panes"], "A2");
    EXPECT_NEAR(seen["widths"]["B"].get<double>(), 40, 0.01);
    ASSERT_EQ(seen["validations"].size(), 1u);
    EXPECT_EQ(seen["validations"][0]["sqref"], "F2:F2000");  // the publish type column of this sheet
}

// Each account gets its own schedule, starting at 14:01, and published rows use up their slots in
// it. 账号A has 14:01, 14:30 and 20:01; row 0 is published and takes the first, so rows 1 and 2 get
// the other two. For 账号B row 3 takes 14:01 and row 4 gets 14:30.
TEST_F(SheetRewrite, TimedScheduleCountsPublishedRowsPerAccount) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    std::string path = generated();
    Json settings = Json::parse(R"({"publish_mode": "定时发布", "timed_hour_counts": {"9": 1, "14": 2, "20": 1},
                                    "timed_start_date": "2026-03-01"})");
    TaskService::update_task_publish_schedule(path, settings, {0, 3}, NOW);
    const Json rows = examine_workbook(path)["rows"];
    // 账号A rows 0–2 (0 published), 账号B rows 3–4 (3 published).
    EXPECT_EQ(rows[1][6], "立即发布");
    EXPECT_EQ(rows[2][6], "2026-03-01 14:30");
    EXPECT_EQ(rows[3][6], "2026-03-01 20:01");
    EXPECT_EQ(rows[4][6], "立即发布");
    EXPECT_EQ(rows[5][6], "2026-03-01 14:30");
}

// An unknown mode is written into the cells as it stands. Settings without a mode fall back to
// 立即发布, which the second half shows by overwriting the 其他 cells.
TEST_F(SheetRewrite, OtherModesWriteTheirTextIntoUnpublishedRows) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    std::string path = generated();
    TaskService::update_task_publish_schedule(path, Json::parse(R"({"publish_mode": "其他"})"), {4}, NOW);
    Json rows = examine_workbook(path)["rows"];
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(rows[r][6], "其他") << r;
    EXPECT_EQ(rows[5][6], "立即发布");
    TaskService::update_task_publish_schedule(path, Json::object(), {}, NOW);
    rows = examine_workbook(path)["rows"];
    for (int r = 1; r <= 5; ++r) EXPECT_EQ(rows[r][6], "立即发布") << r;
}

// Comparing the bytes before and after shows that a failed edit wrote nothing, not even an
// equivalent copy of the workbook.
TEST_F(SheetRewrite, FailuresLeaveTheWorkbookUnchanged) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    std::string path = generated();
    const std::string before = read_file_bytes(path);
    // From 14 March only 09:01 on the 14th and on the 15th lie before the window ends on the 15th
    // at 10:30. 账号A needs three slots, so the whole edit fails, although two would be enough for
    // 账号B.
    Json too_late = Json::parse(R"({"publish_mode": "定时发布", "timed_hour_counts": {"9": 1},
                                    "timed_start_date": "2026-03-14"})");
    EXPECT_EQ(error_of([&] { TaskService::update_task_publish_schedule(path, too_late, {}, NOW); }),
              "当前时刻数量在未来 14 天只能安排 2 条，少于待发布的 3 条；请增加时刻发送数量。");
    EXPECT_EQ(read_file_bytes(path), before);

    fs::path no_time = dir_ / "no_time.xlsx";
    make_workbook(no_time, Json::parse(R"J([["TikTok昵称(必填)", "视频路径(必填)"], ["账号A", "/v/a.mp4"]])J"));
    const std::string no_time_before = read_file_bytes(no_time);
    EXPECT_EQ(error_of([&] { TaskService::update_task_publish_schedule(no_time.string(), Json::object(), {}, NOW); }),
              "任务表格缺少TikTok昵称、素材路径或发布时间字段。");
    EXPECT_EQ(read_file_bytes(no_time), no_time_before);

    fs::path not_xlsx = dir_ / "broken.xlsx";
    orvane::testing::write_text(not_xlsx, "not a workbook");
    EXPECT_THROW(TaskService::update_task_defaults(not_xlsx.string(), {}), AppError);
    EXPECT_EQ(orvane::testing::read_text(not_xlsx), "not a workbook");
}

TEST_F(SheetRewrite, GenerateThroughTheServiceWritesIntoTheTaskFolder) {
    std::string path = generated();
    EXPECT_EQ(path_from_text(path).parent_path(), service_.task_dir());
    EXPECT_EQ(service_.task_files(), std::vector<std::string>{path});
    TaskRows rows = TaskService::read_task(path);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4][MEDIA_PATH_HEADER], "/v/v4.mp4");
    EXPECT_EQ(rows[4][TASK_ROW_INDEX_KEY], 4);
}

TEST_F(SheetRewrite, RewritingDoesNotUndoRowsClearedMeanwhile) {
    // A run clears finished rows while the operator saves an edit: both take
    // the edit lock, so no clear is lost to a rewrite of an older copy.
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i) files.push_back("/v/c" + std::to_string(i) + ".mp4");
    std::string path = service_.generate("", accounts_named({"账号A"}), {}, {}, "并发", Json::object(), files, {}, NOW)
                           .begin()
                           ->second;
    // Clears the even rows 0 to 10, six of twelve, while the main thread rewrites the captions six
    // times.
    std::thread clearer([&] {
        for (long long i = 0; i < 12; i += 2) TaskService::clear_task_row_contents(path, i, "账号A", files[i]);
    });
    for (int k = 0; k < 6; ++k) TaskService::update_task_defaults(path, {{CAPTION_HEADER, "第" + std::to_string(k)}});
    // Joined before reading, so that the last clear has finished; the thread also refers to path
    // and files by reference.
    clearer.join();
    TaskRows rows = TaskService::read_task(path);
    // Cleared rows are no longer read as tasks. The six left keep their original odd indices, and
    // their caption comes from the last rewrite, k = 5.
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& r : rows) {
        EXPECT_EQ(r[TASK_ROW_INDEX_KEY].get<long long>() % 2, 1) << r;
        EXPECT_EQ(r[CAPTION_HEADER], "第5");
    }
}
