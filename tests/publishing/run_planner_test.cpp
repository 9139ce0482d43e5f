// The run queue's rules on their own: no store, no sheets, no processes.
// Each case plays inputs into a planner and checks its decisions.
#include "publishing/daily_limit.h"
#include "publishing/run_planner.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvane::testing {
namespace {

using Pair = RunPlanner::Pair;

// "A/X": task A's pair of account X, in task A.
Pair pair(const std::string& task, const std::string& account, const std::string& logical = {}) {
    return Pair{task + "/" + account, account, logical.empty() ? "task:" + task : logical};
}

RunPlanner::Refusal offer(RunPlanner& p, const Pair& pair, bool completed = false, bool over_limit = false) {
    return p.enqueue(RunPlanner::Offer{pair, completed, over_limit});
}

// Starts pairs under `limit` until none may start; their keys in order.
std::vector<std::string> pump(RunPlanner& p, int limit) {
    std::vector<std::string> started;
    while (const auto next = p.next_start(limit)) {
        p.started(next->key);
        started.push_back(next->key);
    }
    return started;
}

RunPlanner::Report finished_clean() { return RunPlanner::Report{}; }

struct PlannerCase {
    const char* name;
    std::function<void(RunPlanner&)> run;
};

const PlannerCase CASES[] = {
    {"LimitTwoExample",
     [](RunPlanner& p) {
         const Pair a1 = pair("A", "X"), a2 = pair("A", "Y"), b1 = pair("B", "X");
         for (const Pair& q : {a1, a2, b1}) ASSERT_EQ(offer(p, q), RunPlanner::Refusal::none);
         // A2 waits for its task, B1 for its account, although a slot is free.
         EXPECT_EQ(pump(p, 2), std::vector<std::string>{"A/X"});
         EXPECT_EQ(p.state("A/Y"), "排队中");
         EXPECT_EQ(p.state("B/X"), "排队中");
         EXPECT_EQ(p.reported("A/X", finished_clean()), RunPlanner::Outcome::finished);
         EXPECT_EQ(p.state("A/X"), "已完成");
         // The last message is not the end: the process still runs.
         EXPECT_TRUE(pump(p, 2).empty());
         p.gone("A/X");
         EXPECT_EQ(pump(p, 2), (std::vector<std::string>{"A/Y", "B/X"}));
     }},
    {"AccountStaysBusyUntilReaped",
     [](RunPlanner& p) {
         ASSERT_EQ(offer(p, pair("A", "X")), RunPlanner::Refusal::none);
         ASSERT_EQ(offer(p, pair("B", "X")), RunPlanner::Refusal::none);
         EXPECT_EQ(pump(p, 5), std::vector<std::string>{"A/X"});
         p.reported("A/X", finished_clean());
         EXPECT_TRUE(p.account_busy("X"));
         EXPECT_TRUE(p.has_worker("A/X"));
         EXPECT_FALSE(p.is_running("A/X"));
         EXPECT_EQ(p.worker_count(), 1) << "an ending worker keeps its place under the limit";
         EXPECT_TRUE(pump(p, 5).empty());
         p.gone("A/X");
         EXPECT_FALSE(p.has_worker("A/X"));
         EXPECT_EQ(pump(p, 5), std::vector<std::string>{"B/X"});
     }},
    {"RetryRunsBesideItsTaskButNotOnItsAccount",
     [](RunPlanner& p) {
         ASSERT_EQ(offer(p, pair("A", "X")), RunPlanner::Refusal::none);
         ASSERT_EQ(offer(p, pair("A", "Y", "retry:1:Y")), RunPlanner::Refusal::none);
         ASSERT_EQ(offer(p, pair("B", "X", "retry:2:X")), RunPlanner::Refusal::none);
         EXPECT_EQ(pump(p, 5), (std::vector<std::string>{"A/X", "A/Y"}));
         EXPECT_EQ(p.state("B/X"), "排队中");
     }},
    {"Refusals",
     [](RunPlanner& p) {
         EXPECT_EQ(offer(p, pair("A", "X"), true), RunPlanner::Refusal::completed);
         EXPECT_EQ(p.state("A/X"), "已完成");
         EXPECT_EQ(offer(p, pair("A", "Y"), false, true), RunPlanner::Refusal::daily_limit);
         EXPECT_EQ(p.state("A/Y"), "今日已达上限");
         EXPECT_EQ(offer(p, pair("A", "Z")), RunPlanner::Refusal::none);
         EXPECT_EQ(offer(p, pair("A", "Z")), RunPlanner::Refusal::active) << "queued already";
         pump(p, 1);
         EXPECT_EQ(offer(p, pair("A", "Z")), RunPlanner::Refusal::active) << "running";
         EXPECT_TRUE(p.queued().empty());
     }},
    {"EndsDecideTheState",
     [](RunPlanner& p) {
         for (const char* account : {"W", "X", "Y", "Z"}) offer(p, pair(account, account));
         pump(p, 4);
         RunPlanner::Report failed_row;
         failed_row.failed_rows = 1;
         RunPlanner::Report limit;
         limit.limit_reached = true;
         RunPlanner::Report crash;
         crash.failed = true;
         EXPECT_EQ(p.reported("W/W", failed_row), RunPlanner::Outcome::finished);
         EXPECT_EQ(p.reported("X/X", limit), RunPlanner::Outcome::finished);
         EXPECT_EQ(p.reported("Y/Y", crash), RunPlanner::Outcome::finished);
         EXPECT_EQ(p.reported("Z/Z", finished_clean()), RunPlanner::Outcome::finished);
         EXPECT_EQ(p.state("W/W"), "异常");
         EXPECT_EQ(p.state("X/X"), "今日已达上限");
         EXPECT_EQ(p.state("Y/Y"), "异常");
         EXPECT_EQ(p.state("Z/Z"), "已完成");
         EXPECT_EQ(p.reported("Z/Z", crash), RunPlanner::Outcome::stopped) << "only the first last message counts";
         EXPECT_EQ(p.state("Z/Z"), "已完成");
     }},
    {"IntervalTurnGoesToTheEndAndWaitsForItsWorker",
     [](RunPlanner& p) {
         offer(p, pair("A", "X"));
         offer(p, pair("A", "Y"));
         pump(p, 2);
         RunPlanner::Report turn;
         turn.another_turn_wanted = true;
         EXPECT_EQ(p.reported("A/X", turn), RunPlanner::Outcome::requeued);
         EXPECT_EQ(p.state("A/X"), "排队中");
         EXPECT_EQ(p.queued(), (std::vector<std::string>{"A/Y", "A/X"}));
         p.gone("A/X");
         EXPECT_EQ(pump(p, 2), std::vector<std::string>{"A/Y"});
         p.reported("A/Y", finished_clean());
         EXPECT_TRUE(pump(p, 2).empty()) << "task A is busy until Y's worker is reaped";
         p.gone("A/Y");
         EXPECT_EQ(pump(p, 2), std::vector<std::string>{"A/X"});
         // A turn that hit the limit or failed is not queued again.
         RunPlanner::Report limited = turn;
         limited.limit_reached = true;
         EXPECT_EQ(p.reported("A/X", limited), RunPlanner::Outcome::finished);
         EXPECT_TRUE(p.queued().empty());
     }},
    {"StopWinsOverLaterReports",
     [](RunPlanner& p) {
         offer(p, pair("A", "X"));
         offer(p, pair("A", "Y"));
         pump(p, 2);
         const RunPlanner::StopPlan plan = p.stop({"A/X", "A/Y", "A/Q"});
         EXPECT_EQ(plan.stopped, std::vector<std::string>{"A/X"});
         EXPECT_EQ(plan.removed, std::vector<std::string>{"A/Y"});
         EXPECT_EQ(p.state("A/X"), "已停止");
         EXPECT_EQ(p.state("A/Y"), "已停止");
         EXPECT_EQ(p.state("A/Q"), "未开始");
         EXPECT_TRUE(p.pause({"A/X"}).empty()) << "a stopped pair is not paused";
         RunPlanner::Report turn;
         turn.another_turn_wanted = true;
         EXPECT_EQ(p.reported("A/X", turn), RunPlanner::Outcome::stopped);
         EXPECT_EQ(p.state("A/X"), "已停止");
         EXPECT_TRUE(p.queued().empty());
         p.gone("A/X");
         EXPECT_TRUE(pump(p, 2).empty()) << "the stopped Y is not started";
     }},
    {"PauseAndResumeOnlyRunningPairs",
     [](RunPlanner& p) {
         offer(p, pair("A", "X"));
         offer(p, pair("A", "Y"));
         pump(p, 2);
         EXPECT_EQ(p.pause({"A/X", "A/Y"}), std::vector<std::string>{"A/X"});
         EXPECT_EQ(p.state("A/X"), "已暂停");
         EXPECT_EQ(p.state("A/Y"), "排队中");
         EXPECT_EQ(p.resume({"A/X"}), std::vector<std::string>{"A/X"});
         EXPECT_EQ(p.state("A/X"), "执行中");
         p.reported("A/X", finished_clean());
         EXPECT_TRUE(p.pause({"A/X"}).empty()) << "an ending worker is not paused";
     }},
    {"RefusedStartFreesItsAccountAtOnce",
     [](RunPlanner& p) {
         offer(p, pair("A", "X"));
         offer(p, pair("B", "X"));
         const auto first = p.next_start(2);
         ASSERT_TRUE(first);
         p.start_refused(first->key);
         EXPECT_EQ(p.state("A/X"), "异常");
         EXPECT_FALSE(p.account_busy("X"));
         EXPECT_EQ(pump(p, 2), std::vector<std::string>{"B/X"});
     }},
    {"StopAllAndShutDown",
     [](RunPlanner& p) {
         offer(p, pair("A", "X"));
         offer(p, pair("A", "Y"));
         offer(p, pair("B", "Z"));
         pump(p, 5);
         const RunPlanner::StopPlan all = p.stop_all();
         EXPECT_EQ(all.removed, std::vector<std::string>{"A/Y"});
         EXPECT_EQ(all.stopped, (std::vector<std::string>{"A/X", "B/Z"}));
         RunPlanner q;
         offer(q, pair("A", "X"));
         offer(q, pair("A", "Y"));
         pump(q, 5);
         const RunPlanner::StopPlan closing = q.shut_down();
         EXPECT_EQ(closing.removed, std::vector<std::string>{"A/Y"});
         EXPECT_EQ(closing.stopped, std::vector<std::string>{"A/X"});
         EXPECT_TRUE(q.queued().empty());
         EXPECT_EQ(q.state("A/X"), "执行中") << "the close leaves the states as they are";
     }},
    {"ForgetLeavesRunningPairsAlone",
     [](RunPlanner& p) {
         offer(p, pair("A", "X"));
         offer(p, pair("A", "Y"));
         pump(p, 5);
         p.forget("A/X");
         p.forget("A/Y");
         EXPECT_EQ(p.state("A/X"), "执行中");
         EXPECT_EQ(p.state("A/Y"), "未开始");
         EXPECT_TRUE(p.queued().empty());
     }},
};

void PrintTo(const PlannerCase& c, std::ostream* os) { *os << c.name; }

class PlannerRules : public ::testing::TestWithParam<PlannerCase> {};

// The limit the window queues by and the worker stops at.
TEST(DailyLimit, ReachedAtTheLimitNeverBelowOneAndNeverForATimedRun) {
    struct Case {
        int published_today;
        int limit;
        bool timed;
        bool reached;
    } cases[] = {
        {4, 5, false, false}, {5, 5, false, true}, {6, 5, false, true}, {0, 0, false, false},
        {1, 0, false, true},  {1, -3, false, true}, {9, 5, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(daily_limit_reached(c.published_today, c.limit, c.timed), c.reached)
            << c.published_today << " of " << c.limit << (c.timed ? " timed" : "");
}

TEST_P(PlannerRules, Case) {
    RunPlanner planner;
    GetParam().run(planner);
}

INSTANTIATE_TEST_SUITE_P(Table, PlannerRules, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<PlannerCase>& info) { return std::string(info.param.name); });

TEST(SheetStates, CombinedFromItsKeys) {
    struct Row {
        std::vector<std::string> states;
        const char* sheet;
    } rows[] = {
        {{"已完成", "执行中"}, "执行中"}, {{"已完成", "已停止"}, "已停止"}, {{"已完成", "已完成"}, "已完成"},
        {{"异常", "已暂停"}, "已暂停"},   {{"今日已达上限", "异常"}, "异常"}, {{"未开始", "已完成"}, "未开始"},
        {{}, "未开始"},                   {{"排队中", "异常"}, "排队中"},
    };
    for (const Row& r : rows) EXPECT_EQ(combined_sheet_state(r.states), r.sheet) << r.sheet;
}

}  // namespace
}  // namespace orvane::testing
