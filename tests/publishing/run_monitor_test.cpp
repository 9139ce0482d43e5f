// The monitor's rules without workers: which "stage" reports the window
// takes, and how it times rows and estimates a pair's end.
#include "publishing/account_worker.h"
#include "publishing/run_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane {
namespace {

// A report the window must not take comes back as "ignored"; a good one
// comes back whole.
TEST(StageMessages, OnlyReportsARunCanSendAreTaken) {
    const Json good{{"type", "stage"}, {"stage", "waiting"}, {"row", 2}, {"rows", 5}, {"left", 4},
                    {"next_at", 1767340000.5}, {"interval_lower", 30}, {"interval_upper", 60}};
    struct Case {
        const char* name;
        const char* key;
        Json value;
        bool taken;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"as_sent", "type", "stage", true},
        {"unknown_stage", "stage", "rebooting", false},
        {"stage_not_text", "stage", 3, false},
        {"row_negative", "row", -1, false},
        {"row_beyond_a_sheet", "rows", 1048576, false},
        {"left_a_fraction", "left", 1.5, false},
        {"row_as_text", "row", "2", false},
        {"next_at_nan", "next_at", nan, false},
        {"next_at_negative", "next_at", -5.0, false},
        {"next_at_far_future", "next_at", 1e15, false},
        {"next_at_text", "next_at", "soon", false},
        {"interval_a_year", "interval_upper", 365LL * 24 * 3600, false},
        {"interval_huge", "interval_lower", 9223372036854775807LL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json message = good;
        message[c.key] = c.value;
        const Json checked = checked_worker_message(message);
        EXPECT_EQ(json_text(checked, "type"), c.taken ? "stage" : "ignored");
        EXPECT_EQ(run_stage_report(checked).has_value(), c.taken);
    }
    const std::optional<RunStageReport> report = run_stage_report(checked_worker_message(good));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->row, 2);
    EXPECT_EQ(report->rows, 5);
    EXPECT_EQ(report->left, 4);
    EXPECT_DOUBLE_EQ(*report->next_at, 1767340000.5);
    EXPECT_EQ(report->interval_upper, 60);
    // A report without a wait names no next post.
    EXPECT_FALSE(run_stage_report(worker_stage_message(RunStageReport{RUN_STAGE_UPLOADING, 1, 2, 2})).value().next_at);
}

RunStageReport at(const char* stage, long long row, long long left, std::optional<double> next = std::nullopt) {
    RunStageReport r;
    r.stage = stage;
    r.row = row;
    r.rows = 4;
    r.left = left;
    r.next_at = next;
    r.interval_lower = 20;
    r.interval_upper = 40;  // a mean wait of 30 s
    return r;
}

// A row is timed from its first upload to the report after it; the end is
// the rows left at that pace plus the mean wait between them.
TEST(RunMonitorEstimate, RowsTimedFromUploadToTheirWait) {
    RunMonitor monitor;
    const std::string key = "k";
    monitor.started(key, 1000);
    monitor.reported(key, at(RUN_STAGE_CONNECTING, 1, 4), 1000);
    EXPECT_FALSE(RunMonitor::estimated_end(*monitor.find(key), 1001)) << "nothing timed yet";
    monitor.reported(key, at(RUN_STAGE_UPLOADING, 1, 4), 1010);
    monitor.reported(key, at(RUN_STAGE_VERIFYING, 1, 4), 1050);
    EXPECT_FALSE(RunMonitor::estimated_end(*monitor.find(key), 1051));
    // Row 1 took 90 s; row 2 of 3 left is posted at 1130.
    monitor.reported(key, at(RUN_STAGE_WAITING, 2, 3, 1130.0), 1100);
    const MonitoredPair& pair = *monitor.find(key);
    EXPECT_EQ(pair.rows_timed, 1);
    EXPECT_DOUBLE_EQ(*RunMonitor::estimated_end(pair, 1101), 1130 + 3 * 90 + 2 * 30);
    // A second attempt at the same row does not restart its time.
    monitor.reported(key, at(RUN_STAGE_UPLOADING, 2, 3), 1130);
    monitor.reported(key, at(RUN_STAGE_VERIFYING, 2, 3), 1150);
    monitor.reported(key, at(RUN_STAGE_UPLOADING, 2, 3), 1160);
    EXPECT_DOUBLE_EQ(*RunMonitor::estimated_end(*monitor.find(key), 1161), 1130 + 90 + 2 * (30 + 90));
    // A row running late ends "now" at the earliest.
    EXPECT_DOUBLE_EQ(*RunMonitor::estimated_end(*monitor.find(key), 1300), 1300 + 2 * (30 + 90));
    // Row 2 took 80 s: the pace is now their mean, 85 s.
    monitor.reported(key, at(RUN_STAGE_WAITING, 3, 2, 1240.0), 1210);
    EXPECT_EQ(monitor.find(key)->rows_timed, 2);
    EXPECT_DOUBLE_EQ(*RunMonitor::estimated_end(*monitor.find(key), 1211), 1240 + 2 * 85 + 30);
    // The next turn of the pair keeps the pace but not the stage.
    monitor.started(key, 2000);
    EXPECT_FALSE(monitor.find(key)->report);
    EXPECT_EQ(monitor.find(key)->rows_timed, 2);
}

TEST(RunMonitorEstimate, KeepOnlyDropsEndedPairs) {
    RunMonitor monitor;
    monitor.seen("a");
    monitor.seen("b");
    monitor.seen("c");
    const unsigned long long before = monitor.revision();
    monitor.keep_only({"b"});
    EXPECT_EQ(monitor.keys(), (std::vector<std::string>{"b"}));
    EXPECT_GT(monitor.revision(), before);
    monitor.seen("a");
    // A pair seen again after it left comes after the ones still there.
    EXPECT_GT(monitor.find("a")->sequence, monitor.find("b")->sequence);
}

}  // namespace
}  // namespace orvane
