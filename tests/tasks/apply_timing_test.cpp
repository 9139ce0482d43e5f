/*
 * Checks how apply_task_publish_timing rewrites the publish times of one account's rows. Each test
 * builds JSON rows, passes them with settings, the indexes of completed rows and a fixed current
 * time, and compares the returned copy. Timed mode fills placeholders from a schedule sized for
 * the whole account, while the immediate and monitor modes overwrite pending rows with the mode's
 * name. Rows of other accounts and completed rows must come back unchanged.
 */
#include "tasks/publish_timing.h"

#include "common/app_error.h"
#include "tasks/platform_config.h"

#include <gtest/gtest.h>

using namespace orvane;

namespace {

// The time is Json rather than a string so that a test can also pass null for an empty cell.
Json row(const std::string& account, long long index, const Json& time) {
    Json r = Json::object();
    r[ACCOUNT_NAME_HEADER] = account;
    r[MEDIA_PATH_HEADER] = "/v/" + std::to_string(index) + ".mp4";
    r[PUBLISH_TIME_HEADER] = time;
    r[TASK_ROW_INDEX_KEY] = index;
    return r;
}

std::vector<std::string> times(const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(json_text(r, PUBLISH_TIME_HEADER));
    return out;
}

// At 10:30 the 9 o'clock slot of this day has passed, so schedules built from TIMED begin at 14:01
// on 2026-03-01.
const LocalTime NOW = make_local_time(2026, 3, 1, 10, 30);
// One video at 9 and one at 14 gives two slots a day, at 09:01 and 14:01.
const Json TIMED = Json::parse(R"({"publish_mode": "定时发布", "timed_hour_counts": {"9": 1, "14": 1}})");

}  // namespace

TEST(ApplyTiming, TimedFillsPlaceholdersWithTheirPlaceInTheAccountsSchedule) {
    // Ten rows of 账号A, interleaved with 账号B; the first six are published.
    std::vector<Json> rows;
    std::set<long long> completed;
    long long index = 0;
    for (int j = 0; j < 10; ++j) {
        // The padded account name must still match "账号A" in the call below.
        rows.push_back(row(" 账号A ", index, j < 6 ? Json("2026-02-20 09:01") : Json("定时发布")));
        if (j < 6) completed.insert(index);
        ++index;
        rows.push_back(row("账号B", index++, "定时发布"));
    }
    auto out = apply_task_publish_timing(rows, "账号A", TIMED, completed, NOW);
    // Built for 10 entries, not for the 4 pending ones: row j of the account takes entry j, so
    // published rows use up their places too.
    auto schedule = build_timed_publish_schedule(TIMED["timed_hour_counts"], 10, NOW);
    for (int j = 0; j < 10; ++j) {
        // The accounts alternate, so row j of 账号A sits at 2j and its neighbour from 账号B at 2j + 1.
        const Json& r = out[static_cast<size_t>(2 * j)];
        EXPECT_EQ(json_text(r, PUBLISH_TIME_HEADER), j < 6 ? "2026-02-20 09:01" : schedule[static_cast<size_t>(j)]) << j;
        EXPECT_EQ(json_text(out[static_cast<size_t>(2 * j + 1)], PUBLISH_TIME_HEADER), "定时发布");  // other account
    }
    // Entry 0 is 03-01 14:01, entries 1 and 2 fall on 03-02, 3 and 4 on 03-03, 5 and 6 on 03-04;
    // entry 6 is therefore that day's 14:01.
    EXPECT_EQ(json_text(out[12], PUBLISH_TIME_HEADER), "2026-03-04 14:01");  // entry 6
    EXPECT_EQ(json_text(out[18], PUBLISH_TIME_HEADER), "2026-03-06 09:01");  // entry 9
    EXPECT_EQ(json_text(rows[12], PUBLISH_TIME_HEADER), "定时发布");        // the input is a copy
}

TEST(ApplyTiming, WholeAccountMustFitEvenWhenFewArePending) {
    Json settings = TIMED;
    // The 14 days from NOW end on 03-15 at 10:30: two slots on each of 03-12, 03-13 and 03-14,
    // plus 09:01 on 03-15.
    settings["timed_start_date"] = "2026-03-12";  // only 03-12 … 03-15 remain: 7 slots
    std::vector<Json> rows;
    std::set<long long> completed;
    for (long long i = 0; i < 10; ++i) {
        rows.push_back(row("账号A", i, i < 6 ? "2026-02-20 09:01" : "定时发布"));
        if (i < 6) completed.insert(i);
    }
    try {
        apply_task_publish_timing(rows, "账号A", settings, completed, NOW);
        FAIL() << "expected a schedule error";
    } catch (const AppError& e) {
        // The message counts all 10 rows although 6 are completed; the 4 pending ones alone would
        // have fitted into the 7 slots.
        EXPECT_STREQ(e.what(), "当前时刻数量在未来 14 天只能安排 7 条，少于待发布的 10 条；请增加时刻发送数量。");
    }
}

TEST(ApplyTiming, DateCellsWithSecondsArePlaceholdersConcreteTimesStay) {
    std::vector<Json> rows = {row("账号A", 0, "2026-03-02 09:01:00"), row("账号A", 1, "2026-03-09 08:00"),
                              row("账号A", 2, nullptr)};
    auto out = apply_task_publish_timing(rows, "账号A", TIMED, {}, NOW);
    // Row 1 keeps its own time yet still occupies entry 1 (03-02 09:01), so the null cell in row 2
    // receives entry 2, 03-02 14:01.
    EXPECT_EQ(times(out), (std::vector<std::string>{"2026-03-01 14:01", "2026-03-09 08:00", "2026-03-02 14:01"}));

    // Nothing to fill: no schedule is built, so even an impossible one is fine.
    Json impossible = Json::parse(R"({"publish_mode": "定时发布"})");
    // With no hour counts in the settings, building a schedule could not place this row; its
    // concrete time means none is needed.
    std::vector<Json> concrete = {row("账号A", 0, "2026-03-09 08:00")};
    EXPECT_EQ(apply_task_publish_timing(concrete, "账号A", impossible, {}, NOW), concrete);
}

TEST(ApplyTiming, ImmediateAndMonitorOverwritePendingRowsOnly) {
    std::vector<Json> rows = {row("账号A", 0, "2026-03-09 08:00"), row("账号A", 1, "2026-03-09 09:00"),
                              row("账号B", 2, "2026-03-09 10:00")};
    struct Case {
        Json settings;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {Json::parse(R"({"publish_mode": "立即发布"})"), {"2026-03-09 08:00", "立即发布", "2026-03-09 10:00"}},
        {Json::parse(R"({"publish_mode": " 监控发布 "})"), {"2026-03-09 08:00", "监控发布", "2026-03-09 10:00"}},
        // Without a stored mode the rows stay as they are: the reader's
        // display default "立即发布" must not overwrite concrete times.
        {Json::object(), {"2026-03-09 08:00", "2026-03-09 09:00", "2026-03-09 10:00"}},
        {Json::parse(R"({"publish_mode": null})"), {"2026-03-09 08:00", "2026-03-09 09:00", "2026-03-09 10:00"}},
        {Json::parse(R"({"publish_mode": "  "})"), {"2026-03-09 08:00", "2026-03-09 09:00", "2026-03-09 10:00"}},
        {Json::parse(R"({"publish_mode": "其他"})"), {"2026-03-09 08:00", "2026-03-09 09:00", "2026-03-09 10:00"}},
    };
    // Index 0 is completed in each case, which is why the first time survives even the modes that
    // overwrite.
    for (const auto& c : cases)
        EXPECT_EQ(times(apply_task_publish_timing(rows, "账号A", c.settings, {0}, NOW)), c.expected) << c.settings;
}

TEST(ApplyTiming, RowsWithoutIndexUseTheirPosition) {
    std::vector<Json> rows = {row("账号A", 0, "定时发布"), row("账号A", 0, "定时发布")};
    rows[0].erase(TASK_ROW_INDEX_KEY);
    rows[1].erase(TASK_ROW_INDEX_KEY);
    // With the index key erased, the completed index 1 can only refer to the second position, so
    // the first row is overwritten and the second stays.
    auto out = apply_task_publish_timing(rows, "账号A", Json::parse(R"({"publish_mode": "立即发布"})"), {1}, NOW);
    EXPECT_EQ(times(out), (std::vector<std::string>{"立即发布", "定时发布"}));
}
