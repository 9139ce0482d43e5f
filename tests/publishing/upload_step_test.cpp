// The upload step's pure parts and its waits, on a clock that advances only
// when the step sleeps: the 180 s and 45 s waits take no real time here.
#include "common/app_error.h"
#include "publishing/legacy_tiktok_v201.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::legacy_tiktok_v201;

namespace {

// Time moves only by sleeps (and by what an evaluation says it cost).
class SteppedClock : public WaitClock {
public:
    double now() override { return now_; }
    // Adds to the time and counts the call, whereas pass() adds without counting. The counter
    // therefore shows how often the wait itself paused, whatever the evaluations cost.
    void sleep(double seconds) override {
        now_ += seconds;
        ++sleeps;
    }
    void pass(double seconds) { now_ += seconds; }
    int sleeps = 0;

private:
    // Starts away from zero, so a wait that mistook its timeout for a point in time would be over
    // at once and fail these tests.
    double now_ = 1000;
};

TEST(WaitUntil, ReturnsTheFirstTrueValueAtOnce) {
    SteppedClock clock;
    int calls = 0;
    auto value = _wait_until(
        [&]() -> std::optional<int> {
            ++calls;
            if (calls == 3) return 42;
            return std::nullopt;
        },
        25, 0.4, clock);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 42);
    EXPECT_EQ(calls, 3);
    // Three evaluations with a pause between them make two sleeps: none before the first and none
    // after the value is found.
    EXPECT_EQ(clock.sleeps, 2);
}

struct LongWait {
    const char* name;
    double timeout;
    double interval;
    int evaluations;  // deadline tested before each evaluation
};

class LongWaits : public ::testing::TestWithParam<LongWait> {};

TEST_P(LongWaits, GiveNothingAfterTheDeadlineWithoutRealTime) {
    const LongWait& w = GetParam();
    SteppedClock clock;
    int calls = 0;
    auto started = std::chrono::steady_clock::now();
    bool seen = _wait_until(
        [&] {
            ++calls;
            return false;
        },
        w.timeout, w.interval, clock);
    EXPECT_FALSE(seen);
    EXPECT_EQ(calls, w.evaluations);
    // The last pause is not shortened to fit the deadline, so time ends on a whole number of
    // intervals: 1000 + 50 * 0.5 = 1025 for the upload entry. Intervals of 0.5 and 1.0 add up
    // without rounding, which this comparison relies on.
    EXPECT_DOUBLE_EQ(clock.now(), 1000 + w.evaluations * w.interval);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// The counts tie the constants to their intended lengths. With a 180 s timeout and a 1 s interval,
// evaluations start at 0 to 179 and the test at 180 stops the wait. Changing a constant means
// changing its count here.
INSTANTIATE_TEST_SUITE_P(Step, LongWaits,
                         ::testing::Values(LongWait{"upload_completion", UPLOAD_COMPLETION_WAIT_S, 1.0, 180},
                                           LongWait{"submission", SUBMISSION_WAIT_S, 1.0, 45},
                                           LongWait{"confirmed_submission", CONFIRMED_SUBMISSION_WAIT_S, 1.0, 20},
                                           LongWait{"upload_entry", UPLOAD_ENTRY_WAIT_S, 0.5, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WaitUntil, AnEarlyErrorIsRaisedAtTheDeadlineEvenAfterCleanEvaluations) {
    SteppedClock clock;
    int calls = 0;
    try {
        _wait_until(
            [&]() -> bool {
                // The error falls on the second of 180 evaluations and 178 clean ones follow, so
                // it must be kept to the end instead of being cleared by a later plain false.
                if (++calls == 2) throw AppError("页面脚本出错");
                return false;
            },
            180, 1.0, clock);
        FAIL() << "the remembered error was not raised";
    } catch (const AppError& error) {
        EXPECT_STREQ(error.what(), "页面脚本出错");
    }
    EXPECT_EQ(calls, 180);
}

TEST(WaitUntil, TheLatestErrorWins) {
    SteppedClock clock;
    int calls = 0;
    try {
        _wait_until(
            [&]() -> bool {
                ++calls;
                if (calls == 1) throw AppError("first");
                if (calls == 5) throw AppError("latest");
                return false;
            },
            10, 1.0, clock);
        FAIL();
    } catch (const AppError& error) {
        EXPECT_STREQ(error.what(), "latest");
    }
}

TEST(WaitUntil, AnErrorBeforeSuccessDoesNotHideTheSuccess) {
    SteppedClock clock;
    int calls = 0;
    bool seen = _wait_until(
        [&]() -> bool {
            if (++calls == 1) throw AppError("transient");
            return calls == 3;
        },
        10, 1.0, clock);
    // The error from the first call is dropped once the third returns true. If it were still
    // raised, it would leave the test as an uncaught exception.
    EXPECT_TRUE(seen);
}

TEST(WaitUntil, AnEvaluationThatWaitsMayOverrunByOne) {
    SteppedClock clock;
    int calls = 0;
    // Each evaluation costs 3 s (a _first over three locators at 1 s each).
    bool seen = _wait_until(
        [&] {
            ++calls;
            clock.pass(3);
            return false;
        },
        10, 0.4, clock);
    EXPECT_FALSE(seen);
    EXPECT_EQ(calls, 3);  // started at 0, 3.4, 6.8; 10.2 is past the deadline
    EXPECT_GT(clock.now() - 1000, 10);
    // The third evaluation ends at 9.8 and its pause at 10.2. The bound allows for the worst case,
    // an evaluation begun just before the deadline, which adds at most 3 + 0.4 s.
    EXPECT_LT(clock.now() - 1000, 10 + 3.4 + 0.01);
}

TEST(WaitUntil, ZeroTimeoutEvaluatesNothing) {
    SteppedClock clock;
    int calls = 0;
    // The lambda would return true on its first call, so a false result already means that it was
    // not run.
    EXPECT_FALSE(_wait_until([&] { return ++calls > 0; }, 0, 0.4, clock));
    EXPECT_EQ(calls, 0);
}

struct CaptionCase {
    const char* name;
    std::string description;
    std::string tags;
    std::string caption;
};

class Captions : public ::testing::TestWithParam<CaptionCase> {};

TEST_P(Captions, AreComposedFromDescriptionAndTags) {
    EXPECT_EQ(compose_caption(GetParam().description, GetParam().tags), GetParam().caption);
}

// Commas and white space separate tags, and empty pieces vanish, so ",,," adds nothing, not even a
// trailing space. A tag gets a "#" unless it begins with one, which is why "##b" stays as it is.
// The full-width comma counts as part of the tag.
INSTANTIATE_TEST_SUITE_P(
    Row, Captions,
    ::testing::Values(CaptionCase{"tags_alone", "", "a,b #c", "#a #b #c"},
                      CaptionCase{"full_width_comma_is_no_separator", "", "甲，乙", "#甲，乙"},
                      CaptionCase{"description_alone", "春天来了", "", "春天来了"},
                      CaptionCase{"neither", "", "", ""},
                      CaptionCase{"both", "春天来了 😀", "旅行, vlog", "春天来了 😀 #旅行 #vlog"},
                      CaptionCase{"runs_of_separators", "x", " ,,a \t b,, ", "x #a #b"},
                      CaptionCase{"only_commas", "x", ",,,", "x"},
                      CaptionCase{"hash_kept", "", "#a ##b", "#a ##b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LegacyAdapter, KeepsTheLastSettingsWhenARowBringsNone) {
    std::vector<std::string> lines;
    LegacyAdapter adapter([&](const std::string& line) { lines.push_back(line); });
    Json settings = {{"collection_enabled", true}, {"collection_name", "合集A"}};
    adapter.configure_for_row(Json{{"视频路径(必填)", "a.mp4"}}, settings);
    settings["collection_name"] = "changed later";
    EXPECT_EQ(adapter.task_settings["collection_name"], "合集A");  // a copy
    adapter.configure_for_row(Json{{"视频路径(必填)", "b.mp4"}});
    EXPECT_EQ(adapter.task_settings["collection_name"], "合集A");
    EXPECT_EQ(adapter.row()["视频路径(必填)"], "b.mp4");
    // New settings replace the old ones as a whole: the collection name is gone afterwards, not
    // merged in. The row, by contrast, is replaced on each call, with or without settings.
    adapter.configure_for_row(Json::object(), Json{{"collection_enabled", false}});
    EXPECT_EQ(adapter.task_settings, (Json{{"collection_enabled", false}}));

    adapter.ms.txt.emit("位置已选择：西湖");
    adapter.ms.txt2.emit("<b>原样</b>");
    // Both signals end in the same log callback, in the order of the calls and before emit()
    // returns, and markup passes through unchanged.
    EXPECT_EQ(lines, (std::vector<std::string>{"位置已选择：西湖", "<b>原样</b>"}));
}

TEST(LegacyAdapter, AHubWithoutLogSwallowsMessages) {
    LegacyAdapter adapter({});
    // Calling an empty std::function throws std::bad_function_call, so the adapter must not invoke
    // a missing log. The test passes if this line returns.
    adapter.ms.txt.emit("nothing listens");
}

}  // namespace
