#include "platform/process.h"
#include "publishing/account_worker.h"
#include "publishing/account_works.h"
#include "common/app_error.h"
#include "publishing/process_task_controller.h"
#include "publishing/run_journal.h"
#include "store/json_store.h"
#include "support/test_support.h"

#include "store/records.h"
#include "support/requirements.h"
#include "common/app_info.h"
#include "common/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <thread>

#include <sys/stat.h>

using namespace orvane;
using orvane::testing::TempDir;
using orvane::testing::CommandResult;
using orvane::testing::run_command;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The time is derived from the row, attempt(3) giving 1700000003, so that a journal test can tell
// from the time alone that it got back the attempt it wrote.
Json attempt(int row) { return Json{{"op", "attempt"}, {"row", row}, {"at", 1.7e9 + row}}; }
// The inner braces make a one-element array: progress(0) sends "rows": [0].
Json progress(int row) { return Json{{"op", "progress"}, {"rows", {row}}}; }
Json hold() { return Json{{"op", "hold"}}; }

struct WorkerTest : ::testing::Test {
    TempDir dir;

    // The account name is part of the profile directory, so two workers in one test get separate
    // profiles and journals while sharing one sheet. Calling this again with the same account
    // describes the same pair, which is how a later worker meets an earlier one's journal.
    WorkerParameters parameters(const Json& script, const std::string& account = "账号甲") {
        WorkerParameters p;
        p.app_dir = dir.path();
        p.account.name = account;
        p.account.profile_dir = (dir / ("profile-" + account)).string();
        p.sheet_path = (dir / "任务一.xlsx").string();
        p.total = 5;
        // The script travels inside the ordinary settings, so it takes the same way into the child
        // process as real settings would.
        p.settings = Json{{"script", script}};
        // These three values come back word for word in the "settings" op's log line, which shows
        // that the browser parameters survive the trip into the worker.
        p.browser.chrome_path = "/usr/bin/chromium";
        p.browser.platform_web_url = "http://127.0.0.1:9";
        p.browser.creator_center_host = "127.0.0.1";
        return p;
    }

    // The close callback does nothing here; a test that cares about it calls
    // ProcessTaskController::start itself.
    std::unique_ptr<ProcessTaskController> start(const WorkerParameters& p) {
        return ProcessTaskController::start(SCRIPTED_WORKER, p, [](const std::string&) {});
    }

    // Polls as the window does until the last message or the time-out.
    static std::vector<Json> collect(ProcessTaskController& c, double seconds = 10) {
        // Returns at the first "finished" or "failed", without looking at what follows it in the
        // same batch. On a time-out it returns what has come so far, so the caller's size check is
        // what reports a silent worker.
        std::vector<Json> all;
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            for (Json& m : c.poll_messages()) {
                all.push_back(m);
                if (m["type"] == "finished" || m["type"] == "failed") return all;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return all;
    }

    // Keyed by controller, so that two workers waited on in one test do not mix their messages.
    std::map<ProcessTaskController*, std::deque<Json>> backlog;

    // Polls until a log line starting with `prefix` arrives; messages after
    // it stay for the next call.
    Json wait_log(ProcessTaskController& c, const std::string& prefix, double seconds = 10) {
        std::deque<Json>& queue = backlog[&c];
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            for (Json& m : c.poll_messages()) queue.push_back(std::move(m));
            while (!queue.empty()) {
                // Messages in front of the match are dropped for good, so waits have to be made in
                // the order in which the worker logs its lines.
                Json m = std::move(queue.front());
                queue.pop_front();
                if (m["type"] == "log" && json_text(m, "message").rfind(prefix, 0) == 0) return m;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Null stands for the time-out; callers assert on it before they read the message.
        return Json();
    }
};

TEST_F(WorkerTest, MessagesArriveInOrderEndingWithOneFinished) {
    auto p = parameters(Json::array({Json{{"op", "log"}, {"text", "第一行"}}, Json{{"op", "progress"}},
                                     Json{{"op", "account_update"}}, Json{{"op", "progress"}, {"rows", {1}}},
                                     Json{{"op", "progress"}, {"rows", {3}}}, Json{{"op", "settings"}}}));
    // Row 0 counts as done before the run, so the reported set grows from {0} to {0, 1} to {0, 1,
    // 3}. The increment covers just the rows of its own message: 0 for the progress without rows,
    // then 1 and 1.
    p.completed = {0};
    auto c = start(p);
    std::vector<Json> m = collect(*c);
    // Six ops give six messages, and the end of the script adds "finished".
    ASSERT_EQ(m.size(), 7u);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(m[0], (Json{{"type", "log"}, {"message", "第一行"}}));
    EXPECT_EQ(m[1]["type"], "progress");
    EXPECT_EQ(m[1]["daily_increment"], 0);
    EXPECT_EQ(m[1]["completed"], Json({0}));
    EXPECT_EQ(m[1]["task_name"], "任务一.xlsx");
    EXPECT_EQ(m[1]["account_name"], "账号甲");
    EXPECT_EQ(m[1]["total"], 5);
    EXPECT_EQ(m[2]["type"], "account_update");
    EXPECT_EQ(m[2]["account"]["status"], "登录正常");
    EXPECT_EQ(m[2]["account"]["followers"], "");
    EXPECT_EQ(m[2]["previous_name"], "");
    EXPECT_EQ(m[3]["daily_increment"], 1);
    EXPECT_EQ(m[3]["completed"], Json({0, 1}));
    EXPECT_EQ(m[4]["daily_increment"], 1);
    EXPECT_EQ(m[4]["completed"], Json({0, 1, 3}));
    EXPECT_EQ(m[5]["message"], "browser /usr/bin/chromium http://127.0.0.1:9 127.0.0.1");
    EXPECT_EQ(m[6]["type"], "finished");
    EXPECT_EQ(m[6]["result"][0]["account"], "账号甲");
    c->close();
    EXPECT_FALSE(c->alive());
    EXPECT_EQ(c->exit_code(), 0);
}

TEST_F(WorkerTest, RaisedErrorEndsWithFailedNamingItsKind) {
    auto c = start(parameters(Json::array({Json{{"op", "raise_login"}}})));
    std::vector<Json> m = collect(*c);
    // A raised error takes the place of "finished"; the two do not both arrive.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["type"], "failed");
    std::string error = json_text(m[0], "error");
    // The last line of the error text holds kind and message. Without any line break rfind gives
    // npos, npos + 1 wraps to 0, and the whole text is compared.
    EXPECT_EQ(error.substr(error.rfind('\n') + 1), "CreatorLoginRequired: 账号登录已失效，请重新扫码登录。");
    c->close();
}

TEST_F(WorkerTest, FlagsTravelBothWays) {
    auto c = start(parameters(Json::array({Json{{"op", "wait_pause"}}, Json{{"op", "set_stop"}},
                                           Json{{"op", "log"}, {"text", "done"}}})));
    // The flag may be set before the worker reaches wait_pause; it is a state that the worker
    // looks up, so nothing is lost by being early.
    c->pause();
    EXPECT_TRUE(c->pause_requested());
    // Resuming has to wait for this line: a resume sent sooner could clear the flag before the
    // worker had seen it.
    ASSERT_FALSE(wait_log(*c, "paused").is_null());
    c->resume();
    ASSERT_FALSE(wait_log(*c, "resumed").is_null());
    // The script logs "done" after set_stop, so once this line is here the flag has been set and
    // reading it is no race.
    ASSERT_FALSE(wait_log(*c, "done").is_null());
    // The worker's own stop is seen by the window.
    EXPECT_TRUE(c->stop_requested());
    c->close();
}

TEST_F(WorkerTest, StopClearsPauseAndEndsTheRun) {
    auto c = start(parameters(Json::array({Json{{"op", "wait_stop"}}})));
    c->pause();
    // Declared before the controller whose callback refers to it, so it outlives that controller.
    std::string closed;
    auto with_closer = ProcessTaskController::start(SCRIPTED_WORKER,
                                                    parameters(Json::array({Json{{"op", "wait_stop"}}}), "账号乙"),
                                                    [&](const std::string& d) { closed = d; });
    with_closer->pause();
    with_closer->stop();
    // Checked right after stop() with no polling in between: the callback has to run inside
    // stop(), and it receives the worker's profile directory.
    EXPECT_EQ(closed, (dir / "profile-账号乙").string());
    // A worker still told to pause might never get round to stopping, so stop has to take the
    // pause back.
    EXPECT_FALSE(with_closer->pause_requested());
    std::vector<Json> m = collect(*with_closer);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0]["message"], "stopped");
    EXPECT_EQ(m[1]["type"], "finished");
    with_closer->close();
    // The first worker was paused too and nobody has polled its messages; stop and close must end
    // it all the same.
    c->stop();
    c->close();
    EXPECT_FALSE(c->alive());
}

TEST_F(WorkerTest, CloseWithTerminateEndsAWorkerThatIgnoresTerm) {
    auto c = start(parameters(Json::array({Json{{"op", "ignore_term"}}, Json{{"op", "hold"}}})));
    // Ops run in order, so "holding" proves that the worker already ignores SIGTERM. Terminating
    // sooner could end it by that signal and give a different exit code.
    ASSERT_FALSE(wait_log(*c, "holding").is_null());
    auto begun = Clock::now();
    c->close(true);
    double took = std::chrono::duration<double>(Clock::now() - begun).count();
    EXPECT_FALSE(c->alive());
    // A death by signal is reported as the negative signal number, here -9.
    EXPECT_EQ(c->exit_code(), -SIGKILL);
    // The lower bound shows that close gave the worker time after the polite request before
    // killing it, the upper one that the wait has an end.
    EXPECT_GE(took, 7.5);
    EXPECT_LT(took, 10.5);
}

TEST_F(WorkerTest, PlainCloseLeavesARunningWorkerAlone) {
    auto c = start(parameters(Json::array({Json{{"op", "hold"}}})));
    ASSERT_FALSE(wait_log(*c, "holding").is_null());
    // Without the terminate argument close gives up on a worker that is still running and does not
    // signal it.
    c->close();
    EXPECT_TRUE(c->alive());
    // Dropping the handle of a live worker must not leave a zombie once it ends.
    const int pid = c->pid();
    c.reset();
    kill_process(pid);
    auto deadline = Clock::now() + std::chrono::seconds(3);
    // A zombie keeps its /proc entry until someone collects its exit status, so the entry going
    // away proves that it was reaped and not merely killed.
    while (fs::exists("/proc/" + std::to_string(pid)) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(WorkerTest, WorkerDiesWithItsParentAndItsJournalReachesTheNextWindow) {
    auto p = parameters(Json::array({attempt(0), progress(0), attempt(1), hold()}));
    // With --parent the program plays the window: it starts a worker from these parameters and
    // prints the worker's pid. The JSON stands in single quotes for the shell, so no parameter may
    // contain one.
    std::string command = std::string(SCRIPTED_WORKER) + " --parent '" + dump_compact(p.to_json()) + "'";
    FILE* pipe = ::popen(("exec " + command).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    int worker = 0;
    ASSERT_EQ(std::fscanf(pipe, "%d", &worker), 1);
    ASSERT_TRUE(process_alive(worker));
    ProcessInfo info;
    ASSERT_TRUE(read_process(worker, info));
    // popen gives no pid, so the process to kill is looked up as the worker's parent.
    int parent = info.parent_pid;
    // The window dies after the worker journalled row 0 and started row 1,
    // and before it applied any message.
    fs::path journal = run_journal_path(dir.path(), p.sheet_path, "账号甲");
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // The worker journals in script order, so an open attempt on row 1 means that row 0 is
    // confirmed in the file already.
    while (read_run_journal(journal).unresolved_attempts().count(1) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(kill_process(parent));
    // A worker that outlived its window would publish on for a minute; the
    // bound only keeps a loaded machine from failing the test.
    EXPECT_TRUE(wait_processes_exit({worker}, 10.0).empty());
    ::pclose(pipe);

    // This store has seen none of the worker's messages, so the completed row and the count of 1
    // below can come from nothing but the journal.
    JsonStore store(dir / "assets" / "config.json");
    std::vector<RunJournalReplay> replayed = replay_run_journals(store, dir.path());
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_EQ(replayed[0].applied, std::vector<int>{0});
    EXPECT_EQ(replayed[0].unresolved, 1);
    EXPECT_EQ(store.task_progress("任务一.xlsx", 5).completed, std::vector<int>{0});
    EXPECT_EQ(store.task_daily_published("任务一.xlsx", 0, "账号甲"), 1);
}

TEST_F(WorkerTest, NoWorkerHoldsAnotherWorkersDescriptors) {
    // The first worker stays alive in wait_stop while the second starts; a descriptor that leaked
    // from the controlling process into the second would show in its list.
    auto first = start(parameters(Json::array({Json{{"op", "fds"}}, Json{{"op", "wait_stop"}}}), "账号甲"));
    Json first_fds = wait_log(*first, "fds ");
    auto second = start(parameters(Json::array({Json{{"op", "fds"}}, Json{{"op", "wait_stop"}}}), "账号乙"));
    Json second_fds = wait_log(*second, "fds ");
    ASSERT_FALSE(first_fds.is_null());
    ASSERT_FALSE(second_fds.is_null());
    // Dropping the four characters of "fds " leaves a JSON object keyed by descriptor number.
    Json a = Json::parse(json_text(first_fds, "message").substr(4));
    Json b = Json::parse(json_text(second_fds, "message").substr(4));
    for (const Json* fds : {&a, &b}) {
        // Parameters and flag descriptors are closed once read (their numbers
        // may be reused by the journal); the channel stays, close-on-exec so
        // that browsers never hold it.
        ASSERT_TRUE(fds->contains("5"));
        EXPECT_TRUE((*fds)["5"]["cloexec"].get<bool>());
        for (const auto& [fd, info] : fds->items()) {
            int n = std::stoi(fd);
            // Standard input, output and error are shared on purpose and not part of the check.
            if (n <= 2) continue;
            EXPECT_TRUE(info["cloexec"].get<bool>()) << fd << " " << info["target"];
            if (n == 5) continue;
            const std::string target = json_text(info, "target");
            EXPECT_EQ(target.find("memfd:"), std::string::npos) << fd << " " << info;
            if (target.rfind("/proc/", 0) == 0) continue;  // the listing's own descriptor
            // The worker's own journal and its lock; nothing of the parent.
            EXPECT_NE(target.find("run_journal"), std::string::npos) << fd << " " << info;
        }
    }
    // Different targets under the same number 5 show that the workers do not share one channel.
    EXPECT_NE(a["5"]["target"], b["5"]["target"]);
    first->stop();
    second->stop();
    first->close(true);
    second->close(true);
}

TEST_F(WorkerTest, StartWithoutTheRoleIsRefused) {
    // The role argument by itself does not make a worker; the process has to give up with exit
    // code 2.
    CommandResult r = run_command({SCRIPTED_WORKER, ACCOUNT_WORKER_ROLE_ARGUMENT});
    EXPECT_EQ(r.exit_code, 2);
}

// ---- journal

struct JournalCase {
    // Also used as the test's name suffix, where GoogleTest accepts letters, digits and
    // underscores.
    const char* name;
    Json script;                  // ends in "hold": killed there
    bool window_applied_messages; // the window applied the progress messages before the kill
    std::vector<int> completed;   // store's completed set after the replay
    int daily;                    // today's count after the replay
    std::vector<int> unresolved;  // attempts the next run must look up
};

// Found by GoogleTest through the type's namespace; a failing case then prints its name instead of
// the struct's raw bytes.
void PrintTo(const JournalCase& k, std::ostream* out) { *out << k.name; }

class JournalReplay : public WorkerTest, public ::testing::WithParamInterface<JournalCase> {};


TEST_P(JournalReplay, KillNineThenReplayBringsTheStoreUpToDateOnce) {
    const JournalCase& k = GetParam();
    JsonStore store(dir / "assets" / "config.json");
    auto p = parameters(k.script);
    auto c = start(p);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    bool held = false;
    // Plays the window. "holding" comes last in each script, and the batch that contains it is
    // still worked through to its end, so the progress messages before it have been applied or
    // skipped by the time the loop stops.
    while (!held && Clock::now() < deadline) {
        for (Json& m : c->poll_messages()) {
            if (m["type"] == "log" && m["message"] == "holding") held = true;
            if (m["type"] == "progress" && k.window_applied_messages) {
                std::set<int> done(m["completed"].begin(), m["completed"].end());
                store.set_task_progress("任务一.xlsx", done, 5);
                // The completed set is stored whole, but the count is added to. That makes a
                // second application harmful: in confirmed_and_applied the replay has to notice
                // that row 0 is in the store and leave the count at 1 instead of 2.
                store.add_task_daily_published("任务一.xlsx", m["daily_increment"].get<int>(), "账号甲");
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(held);
    kill_process(c->pid());
    // Waits until the killed worker is gone; a live one would still hold the journal and the
    // replay would answer busy.
    c->close(true);

    fs::path journal = run_journal_path(dir.path(), p.sheet_path, "账号甲");
    // The second pass must change nothing, as a window may replay the same journal again on its
    // next start.
    for (int pass = 0; pass < 2; ++pass) {
        RunJournalReplay r = replay_run_journal(store, journal, false);
        EXPECT_FALSE(r.busy);
        EXPECT_EQ(store.task_progress("任务一.xlsx", 5).completed, k.completed) << pass;
        EXPECT_EQ(store.task_daily_published("任务一.xlsx", 0, "账号甲"), k.daily) << pass;
    }
    // With nothing left to look up the journal is deleted; an open attempt keeps it on disk.
    EXPECT_EQ(fs::exists(journal), !k.unresolved.empty());

    // The next run of the pair is told which rows to look up first.
    auto next = start(parameters(Json::array({Json{{"op", "unresolved"}}})));
    Json line = wait_log(*next, "unresolved ");
    ASSERT_FALSE(line.is_null());
    // Skips the eleven characters of "unresolved "; the rest maps row to start time.
    Json open = Json::parse(json_text(line, "message").substr(11));
    std::vector<int> rows;
    for (const auto& [row, at] : open.items()) {
        rows.push_back(std::stoi(row));
        // The start time has to survive the replay unchanged, so row 2 still reads 1700000002.
        EXPECT_DOUBLE_EQ(at.get<double>(), 1.7e9 + std::stoi(row));
    }
    EXPECT_EQ(rows, k.unresolved);
    next->close(true);
}

// The cases move the kill through the life of a row. In first_failed_second_open the failure
// settles row 0, leaving row 2 to look up. In retry_after_unresolved row 3 is attempted twice and
// confirmed once, and that one confirmation settles both attempts and counts 1.
INSTANTIATE_TEST_SUITE_P(
    Moments, JournalReplay,
    ::testing::Values(
        JournalCase{"before_any_attempt", Json::array({Json{{"op", "progress"}}, hold()}), false, {}, 0, {}},
        JournalCase{"attempt_started", Json::array({Json{{"op", "progress"}}, attempt(0), hold()}), false, {}, 0, {0}},
        JournalCase{"confirmed_not_applied", Json::array({attempt(0), progress(0), hold()}), false, {0}, 1, {}},
        JournalCase{"confirmed_and_applied", Json::array({attempt(0), progress(0), hold()}), true, {0}, 1, {}},
        JournalCase{"second_row_in_flight", Json::array({attempt(0), progress(0), attempt(1), hold()}), true, {0}, 1, {1}},
        JournalCase{"first_failed_second_open",
                    Json::array({attempt(0), Json{{"op", "failed_row"}, {"row", 0}}, attempt(2), hold()}), false, {}, 0,
                    {2}},
        JournalCase{"retry_after_unresolved", Json::array({attempt(3), attempt(3), progress(3), hold()}), false, {3}, 1,
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

Json raw(const std::string& text, long long repeat = 0, long long times = 1) {
    return Json{{"op", "raw"}, {"text", text}, {"repeat", repeat}, {"times", times}};
}

// A worker gone wrong: what it writes costs the window a bounded amount of
// memory and time per poll, and a message the window cannot take ends that
// worker as failed with the reason; what it reported before still counts.
TEST_F(WorkerTest, AWorkerThatFloodsTheChannelEndsAsFailed) {
    const std::string deep_finished =
        "{\"type\":\"finished\",\"result\":" + std::string(100000, '[') + std::string(100000, ']') + "}\n";
    struct Case {
        const char* name;
        Json script;
        std::string says;  // in the final "failed" message; empty: finished normally
    };
    const Case cases[] = {
        {"two_gib_without_a_newline", Json::array({Json{{"op", "log"}, {"text", "before"}}, raw("", 1 << 20, 2048), hold()}),
         "超过 16 MB"},
        {"one_line_just_over_the_limit",
         Json::array({Json{{"op", "log"}, {"text", "before"}}, raw("{\"type\":\"log\",\"message\":\"", MAX_WORKER_MESSAGE_BYTES), hold()}),
         "超过 16 MB"},
        {"finished_with_a_deep_result", Json::array({Json{{"op", "log"}, {"text", "before"}}, raw(deep_finished), hold()}),
         "嵌套超过 64 层"},
        {"long_but_allowed_lines_then_the_end",
         Json::array({Json{{"op", "log"}, {"text", "before"}},
                      raw("{\"type\":\"log\",\"message\":\"" + std::string(8 << 20, 'y') + "\"}\n", 0, 3)}),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = start(parameters(c.script));
        std::vector<Json> all;
        size_t longest_poll_ms = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        bool ended = false;
        while (!ended && Clock::now() < deadline) {
            const auto poll_start = Clock::now();
            std::vector<Json> got = controller->poll_messages();
            longest_poll_ms = std::max<size_t>(
                longest_poll_ms,
                static_cast<size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - poll_start).count()));
            for (Json& m : got) {
                ended = ended || m["type"] == "finished" || m["type"] == "failed";
                all.push_back(std::move(m));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(ended);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(json_text(all.front(), "message"), "before");
        if (c.says.empty()) {
            EXPECT_EQ(all.back()["type"], "finished");
            EXPECT_EQ(all.size(), 5u);
        } else {
            EXPECT_EQ(all.back()["type"], "failed");
            EXPECT_NE(json_text(all.back(), "error").find(c.says), std::string::npos) << json_text(all.back(), "error");
            // Killed, not asked: a worker that floods the channel listens to
            // nothing else either.
            const auto until = Clock::now() + std::chrono::seconds(2);
            while (controller->alive() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_FALSE(controller->alive());
            EXPECT_TRUE(controller->poll_messages().empty());
        }
        // Reading is bounded per poll: one poll never drains gigabytes.
        EXPECT_LT(longest_poll_ms, 500u);
        controller->close(true);
    }
}

// Numbers of a progress report are taken only as a sheet can have them,
// so that the poll's sums and conversions cannot overflow.
TEST(WorkerMessages, ProgressNumbersOutsideASheetAreDropped) {
    struct Case {
        const char* name;
        Json field;
        Json total, increment, completed;  // as the window sees them
    };
    const long long top = MAX_TASK_ROW_COUNT;
    const Case cases[] = {
        {"ordinary", Json{{"total", 5}, {"daily_increment", 1}, {"completed", {0, 3}}}, 5, 1, Json::array({0, 3})},
        {"int_maximum", Json{{"total", 2147483647}, {"daily_increment", 2147483647}, {"completed", {2147483647, 1}}}, 0, 0,
         Json::array({1})},
        {"long_maximum", Json{{"total", 9223372036854775807LL}, {"daily_increment", 9223372036854775807LL}}, 0, 0,
         Json::array()},
        {"unsigned_beyond_long", Json{{"daily_increment", 18446744073709551615ULL}}, 0, 0, Json::array()},
        {"negative", Json{{"total", -1}, {"daily_increment", -5}, {"completed", {-1}}}, 0, 0, Json::array()},
        {"texts_and_fractions", Json{{"total", "5"}, {"daily_increment", 1.5}, {"completed", {"2", 2.0, nullptr}}}, 0, 0,
         Json::array()},
        {"at_the_edge", Json{{"total", top}, {"daily_increment", top}, {"completed", {top - 1, top}}}, top, top,
         Json::array({top - 1})},
        {"completed_not_a_list", Json{{"completed", 3}}, 0, 0, Json::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json message = c.field;
        message["type"] = "progress";
        const Json checked = checked_worker_message(message);
        EXPECT_EQ(checked["total"], c.total);
        EXPECT_EQ(checked["daily_increment"], c.increment);
        EXPECT_EQ(checked["completed"], c.completed);
    }
    const Json log{{"type", "log"}, {"message", "x"}};
    EXPECT_EQ(checked_worker_message(log), log);
}

// Journal lines a damaged disk or a forged file may hold: numbers no sheet
// or clock can have are never taken for rows or times, so they neither
// overflow nor count against the daily limit after replay.
TEST(JournalReplayOfHostileLines, NumbersOutsideTheirRangeAreSkipped) {
    const double now = static_cast<double>(std::time(nullptr));
    auto line = [](const Json& j) { return dump_compact(j) + "\n"; };
    const std::string pair = line(Json{{"kind", "pair"}, {"sheet", "s.xlsx"}, {"task_name", "s.xlsx"}, {"account", "a"}, {"total", 4}});
    struct Case {
        const char* name;
        std::string lines;  // after the pair line
        std::vector<int> applied;
        int counted_today;
        int damaged = 1;  // lines left out and reported
    };
    const Case cases[] = {
        {"ordinary_row_today", line(Json{{"kind", "confirmed"}, {"row", 2}, {"at", now}}), {2}, 1, 0},
        {"row_int_maximum", line(Json{{"kind", "confirmed"}, {"row", 2147483647}, {"at", now}}), {}, 0},
        {"row_beyond_int", line(Json{{"kind", "confirmed"}, {"row", 4294967298LL}, {"at", now}}), {}, 0},
        {"row_beyond_long", "{\"kind\":\"confirmed\",\"row\":99999999999999999999,\"at\":1}\n", {}, 0},
        {"row_a_fraction", line(Json{{"kind", "confirmed"}, {"row", 1.5}, {"at", now}}), {}, 0},
        {"time_1e300", line(Json{{"kind", "confirmed"}, {"row", 1}, {"at", 1e300}}), {1}, 0, 0},
        {"time_negative_1e300", line(Json{{"kind", "confirmed"}, {"row", 1}, {"at", -1e300}}), {1}, 0, 0},
        {"time_nan_text", line(Json{{"kind", "confirmed"}, {"row", 1}, {"at", "nan"}}), {1}, 0, 0},
        {"time_infinite_text", line(Json{{"kind", "confirmed"}, {"row", 1}, {"at", "inf"}}), {1}, 0, 0},
        {"attempt_time_1e300_then_nothing", line(Json{{"kind", "attempt"}, {"row", 3}, {"started_at", 1e300}}), {}, 0, 0},
        {"deep_report", "{\"kind\":\"failed\",\"row\":1,\"at\":1,\"report\":" + std::string(100000, '[') +
                            std::string(100000, ']') + "}\n" + line(Json{{"kind", "confirmed"}, {"row", 0}, {"at", now}}),
         {0}, 1},
        {"nul_in_a_line", std::string("{\"kind\":\"confirmed\",\"row\":1,\0\"at\":1}\n", 37) +
                              line(Json{{"kind", "confirmed"}, {"row", 0}, {"at", now}}),
         {0}, 1},
        {"line_beyond_its_size", "{\"kind\":\"confirmed\",\"row\":1,\"pad\":\"" + std::string(MAX_JOURNAL_LINE_BYTES, 'p') + "\"}\n", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        JsonStore store(dir / "assets" / "config.json");
        const fs::path journal = run_journal_path(dir.path(), "s.xlsx", "a");
        fs::create_directories(journal.parent_path());
        orvane::testing::write_text(journal, pair + c.lines);
        std::vector<RunJournalReplay> replayed = replay_run_journals(store, dir.path());
        ASSERT_EQ(replayed.size(), 1u);
        EXPECT_EQ(replayed[0].applied, c.applied);
        EXPECT_EQ(replayed[0].counted_today, c.counted_today);
        EXPECT_EQ(store.task_progress("s.xlsx", 4).completed, c.applied);
        EXPECT_EQ(replayed[0].damaged_lines, c.damaged);
    }
}

TEST_F(WorkerTest, TornLastLineIsDroppedAndAppendsStayReadable) {
    fs::path journal = run_journal_path(dir.path(), "s.xlsx", "a");
    {
        // The block ends the RunJournal before the file is touched from outside; the blocks below
        // do the same between writers.
        RunJournal j = RunJournal::open(journal, "s.xlsx", "s.xlsx", "a", 4);
        j.attempt_started(1, 100);
    }
    {
        FILE* f = std::fopen(journal.c_str(), "a");
        // Half a record without a line break, as a process killed in the middle of a write leaves
        // it.
        std::fputs("{\"kind\":\"confirmed\",\"ro", f);
        std::fclose(f);
    }
    EXPECT_EQ(read_run_journal(journal).unresolved_attempts(), (std::map<int, double>{{1, 100}}));
    {
        // Opening has to deal with the torn tail before appending. A record written straight
        // behind it would share its line and be lost with it.
        RunJournal j = RunJournal::open(journal, "s.xlsx", "s.xlsx", "a", 4);
        j.row_confirmed(1, 101);
    }
    RunJournalContents c = read_run_journal(journal);
    EXPECT_TRUE(c.unresolved_attempts().empty());
    // The attempt and the confirmation; the torn record is not counted.
    ASSERT_EQ(c.entries.size(), 2u);
    EXPECT_EQ(c.entries[1].kind, "confirmed");
}

// The content page tells works apart by shown time and title only, so the
// journal keeps which work was confirmed last, through the window's rewrite,
// and a failure that may have reached the platform leaves its attempt open.
TEST_F(WorkerTest, MarkersAndPossiblySubmittedFailuresOutliveTheRewrite) {
    JsonStore store(dir / "assets" / "config.json");
    fs::path journal = run_journal_path(dir.path(), "s.xlsx", "a");
    {
        RunJournal j = RunJournal::open(journal, "s.xlsx", "s.xlsx", "a", 4);
        j.attempt_started(0, 100);
        j.row_confirmed(0, 101, "2025-03-01 18:30|第一条");
        EXPECT_TRUE(j.confirmed(0));
        // The third argument is the marker of the work confirmed before this attempt, kept with it
        // so that a later look-up knows what was already there.
        j.attempt_started(1, 102, "2025-03-01 18:30|第一条");
        // The final true says that the work may have reached the platform, so attempt 1 stays
        // open. Row 2 fails below without it and is settled.
        j.row_failed(1, 103, Json{{"stage", "发布结果核验"}}, true);
        j.attempt_started(2, 104, "2025-03-01 18:30|第一条");
        j.row_failed(2, 105, Json{{"stage", "位置挂载"}});
        EXPECT_FALSE(j.confirmed(1));
    }
    RunJournalReplay r = replay_run_journal(store, journal, true);
    EXPECT_EQ(r.applied, std::vector<int>{0});
    EXPECT_EQ(r.unresolved, 1);
    // Both failures are in the journal; the store ends up with the later one, of row 2.
    EXPECT_EQ(store.task_error("s.xlsx")["stage"], "位置挂载");
    RunJournalContents c = read_run_journal(journal);
    EXPECT_EQ(c.last_marker(), "2025-03-01 18:30|第一条");
    std::map<int, OpenAttempt> open = c.open_attempts();
    // Row 0 was confirmed and row 2 failed outright, which leaves row 1.
    ASSERT_EQ(open.size(), 1u);
    EXPECT_DOUBLE_EQ(open[1].started_at, 102);
    EXPECT_EQ(open[1].previous_marker, "2025-03-01 18:30|第一条");

    // Resolved attempts gone, the marker kept: the journal stays for it.
    {
        RunJournal j = RunJournal::open(journal, "s.xlsx", "s.xlsx", "a", 4);
        EXPECT_EQ(j.last_marker(), "2025-03-01 18:30|第一条");
        // Settles the open attempt and moves the marker on to the second work.
        j.row_confirmed(1, 110, "2025-03-01 18:31|第二条");
    }
    replay_run_journal(store, journal, false);
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_TRUE(read_run_journal(journal).open_attempts().empty());
    EXPECT_EQ(read_run_journal(journal).last_marker(), "2025-03-01 18:31|第二条");
    // Row 0 comes from the first replay and row 1 from the second, which must add to the stored
    // set and not replace it.
    EXPECT_EQ(store.task_progress("s.xlsx", 4).completed, (std::vector<int>{0, 1}));
}

// A poll that starts a pair's next run replays its journal inside the poll's
// batch, whose save goes behind: the journal must outlive every moment the
// store's copy of its rows is not yet on the disk, and a replay after a crash
// in that moment counts each row once.
TEST(JournalReplayInABatch, TheJournalStaysUntilStartUpAndARowIsCountedOnce) {
    TempDir dir;
    const fs::path config = dir / "assets" / "config.json";
    const std::string sheet = (dir / "任务表格目录" / "任务一.xlsx").string();
    const fs::path journal = run_journal_path(dir.path(), sheet, "账号甲");
    {
        RunJournal j = RunJournal::open(journal, sheet, "任务一.xlsx", "账号甲", 3);
        j.attempt_started(2, 100);
        j.row_confirmed(2, now_epoch_seconds());
    }
    for (JsonStore::Write write : {JsonStore::Write::now, JsonStore::Write::behind}) {
        SCOPED_TRACE(write == JsonStore::Write::now ? "now" : "behind");
        fs::remove(config);
        fs::remove(dir / "assets" / "before_the_save.json");
        JsonStore store(config);
        {
            JsonStore::SaveBatch batch(store, write);
            const RunJournalReplay replay = replay_pair_journal(store, dir.path(), sheet, "账号甲");
            EXPECT_EQ(replay.applied, std::vector<int>{2});
            EXPECT_EQ(replay.counted_today, 1);
            EXPECT_TRUE(fs::exists(journal)) << "the save has not reached the disk";
            // A crash now: the next window finds a store without the save
            // (its own file, so that its writes do not reach this one's).
            JsonStore after_crash(dir / "assets" / "before_the_save.json");
            EXPECT_EQ(replay_pair_journal(after_crash, dir.path(), sheet, "账号甲").applied, std::vector<int>{2});
        }
        store.flush();
        EXPECT_EQ(store.task_daily_published("任务一.xlsx", 0, "账号甲"), 1);
        // Started again: the journal holds nothing the store lacks.
        EXPECT_TRUE(replay_pair_journal(store, dir.path(), sheet, "账号甲").applied.empty());
        JsonStore reread(config);
        EXPECT_EQ(reread.task_progress("任务一.xlsx", 3).completed, std::vector<int>{2});
        EXPECT_EQ(reread.task_daily_published("任务一.xlsx", 0, "账号甲"), 1);
    }
    EXPECT_TRUE(fs::exists(journal));
    // Start-up shrinks it, its own flush first.
    JsonStore store(config);
    replay_run_journals(store, dir.path());
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(JsonStore(config).task_daily_published("任务一.xlsx", 0, "账号甲"), 1);
}

TEST_F(WorkerTest, ReplaySkipsAJournalALiveWorkerHolds) {
    JsonStore store(dir / "assets" / "config.json");
    auto p = parameters(Json::array({attempt(0), progress(0), hold()}));
    auto c = start(p);
    ASSERT_FALSE(wait_log(*c, "holding").is_null());
    fs::path journal = run_journal_path(dir.path(), p.sheet_path, "账号甲");
    // The worker is alive and has confirmed row 0, yet the replay must leave both journal and
    // store alone: the window still gets that row as a message.
    EXPECT_TRUE(replay_run_journal(store, journal, false).busy);
    EXPECT_TRUE(store.task_progress("任务一.xlsx", 5).completed.empty());
    kill_process(c->pid());
    c->close(true);
    std::vector<RunJournalReplay> all = replay_run_journals(store, dir.path());
    // The skipped replay cost nothing: after the worker's death the same journal still yields row
    // 0.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].applied, std::vector<int>{0});
}

// ---- success records carried by the journal

Json confirmed(int row) { return Json{{"op", "confirmed"}, {"row", row}}; }

// Successes of one account in the record database, by row.
std::map<long long, int> successes_by_row(const fs::path& app_dir, const std::string& account) {
    std::map<long long, int> rows;
    if (!fs::exists(publish_records_db(app_dir))) return rows;
    PublishRecordStore records(publish_records_db(app_dir));
    for (const PublishRecord& r : records.list_records("", PUBLISH_STATUS_SUCCESS, 10000))
        if (r.account_name == account) ++rows[r.row_index];
    return rows;
}

// A worker killed after the journal's "confirmed" lines and before any
// record insert: whoever reads the journal next (the pair's next worker, the
// window's start, or both in either order, each of them twice) writes each
// success record once.
TEST_F(WorkerTest, AJournalledSuccessRecordIsWrittenOnceByWhoeverReadsTheJournalNext) {
    struct Readers {
        const char* name;
        std::vector<const char*> order;  // "worker" or "start"
    };
    const Readers cases[] = {
        {"next_worker", {"worker", "worker"}},
        {"start_up", {"start", "start"}},
        {"start_up_then_worker", {"start", "worker", "start"}},
        {"worker_then_start_up", {"worker", "start", "worker"}},
    };
    for (const Readers& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string account = std::string("账号-") + k.name;
        JsonStore store(dir / "assets" / "config.json");
        auto first = start(parameters(
            Json::array({attempt(0), confirmed(0), progress(0), attempt(1), confirmed(1), progress(1), hold()}), account));
        ASSERT_FALSE(wait_log(*first, "holding").is_null());
        kill_process(first->pid());
        first->close(true);
        EXPECT_TRUE(successes_by_row(dir.path(), account).empty()) << "the worker wrote no record";

        int told = 0;
        for (const char* reader : k.order) {
            if (std::string(reader) == "start") {
                replay_run_journals(store, dir.path());
                continue;
            }
            auto next = start(parameters(Json::array({Json{{"op", "log"}, {"text", "done"}}}), account));
            for (const Json& m : collect(*next))
                if (json_text(m, "message").find("已从发布日志补写 2 条发布成功记录") != std::string::npos) ++told;
            next->close();
        }
        EXPECT_EQ(successes_by_row(dir.path(), account), (std::map<long long, int>{{0, 1}, {1, 1}}));
        EXPECT_LE(told, 1);
    }
}

// The database refuses the record at the start (it cannot be opened): the
// rows still count once, and the journal keeps the line until a start that
// can write it.
TEST_F(WorkerTest, ARecordTheDatabaseRefusesStaysInTheJournalForTheNextStart) {
    const std::string sheet = (dir / "任务一.xlsx").string();
    const fs::path journal = run_journal_path(dir.path(), sheet, "账号甲");
    {
        RunJournal j = RunJournal::open(journal, sheet, "任务一.xlsx", "账号甲", 3);
        NewPublishRecord r;
        r.task_name = "任务一";
        r.task_path = sheet;
        r.account_name = "账号甲";
        r.row_index = 1;
        r.media_path = "/videos/1.mp4";
        r.publish_type = PUBLISH_TYPE_VIDEO;
        r.created_at = "2027-01-02 08:00:00";
        r.attempt_key = publish_attempt_key(sheet, "账号甲", 1, 100);
        j.attempt_started(1, 100);
        j.row_confirmed(1, now_epoch_seconds(), "2027-01-02 08:00|第二条", journal_record_json(r));
    }
    // Where the database should be, a folder: no database can be opened.
    fs::create_directories(publish_records_db(dir.path()));
    for (int start = 0; start < 2; ++start) {
        JsonStore store(dir / "assets" / "config.json");
        std::vector<RunJournalReplay> r = replay_run_journals(store, dir.path());
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].records_written, 0);
        EXPECT_FALSE(r[0].records_failure.empty());
        EXPECT_EQ(store.task_progress("任务一.xlsx", 3).completed, std::vector<int>{1});
        EXPECT_EQ(store.task_daily_published("任务一.xlsx", 0, "账号甲"), 1) << "start " << start;
        RunJournalContents kept = read_run_journal(journal);
        ASSERT_EQ(kept.unrecorded_successes().size(), 1u);
        EXPECT_EQ(kept.unrecorded_successes()[0].media_path, "/videos/1.mp4");
        EXPECT_EQ(kept.last_marker(), "2027-01-02 08:00|第二条");
    }
    fs::remove(publish_records_db(dir.path()));
    JsonStore store(dir / "assets" / "config.json");
    std::vector<RunJournalReplay> r = replay_run_journals(store, dir.path());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].records_written, 1);
    EXPECT_TRUE(r[0].records_failure.empty());
    EXPECT_EQ(read_run_journal(journal).unrecorded_successes().size(), 0u);
    replay_run_journals(store, dir.path());
    EXPECT_EQ(successes_by_row(dir.path(), "账号甲"), (std::map<long long, int>{{1, 1}}));
    EXPECT_EQ(store.task_daily_published("任务一.xlsx", 0, "账号甲"), 1);
    PublishRecordStore records(publish_records_db(dir.path()));
    ASSERT_EQ(records.list_records().size(), 1u);
    EXPECT_EQ(records.list_records()[0].created_at, "2027-01-02 08:00:00");
    EXPECT_EQ(records.list_records()[0].task_name, "任务一");
}

// The window's start killed at every write it makes, one system call at a
// time (strace injects SIGKILL at the Nth call of each kind), then started
// again: after the second start each confirmed post is counted once for
// today, every confirmed row has exactly one success record, the open
// attempt is still there for the next run, and no journal temporary is left.
TEST(StartUpReplayKilled, AtAnyWriteEachPostCountsOnceAndIsRecordedOnce) {
    ORVANE_REQUIRE(orvane::testing::Requirement::strace);
    TempDir work;
    const fs::path model = work / "model";
    struct Pair {
        std::string account;
        std::vector<int> rows;  // confirmed today
    };
    const std::vector<Pair> pairs = {{"账号甲", {0, 1, 2}}, {"账号乙", {3, 4}}};
    // Built once; every round works on a copy (the journals name the
    // model's sheet, which is all they need of it).
    const std::string sheet = (model / "任务表格目录" / "任务一.xlsx").string();
    fs::create_directories(model / "任务表格目录");
    for (const Pair& pair : pairs) {
        RunJournal j = RunJournal::open(run_journal_path(model, sheet, pair.account), sheet, "任务一.xlsx",
                                        pair.account, 6);
        for (int row : pair.rows) {
            NewPublishRecord r;
            r.task_name = "任务一";
            r.task_path = sheet;
            r.account_name = pair.account;
            r.row_index = row;
            r.media_path = "/videos/" + std::to_string(row) + ".mp4";
            r.publish_type = PUBLISH_TYPE_VIDEO;
            r.status = PUBLISH_STATUS_SUCCESS;
            r.created_at = "2027-01-02 08:00:00";
            r.attempt_key = publish_attempt_key(r.task_path, r.account_name, row, 100 + row);
            j.attempt_started(row, 100 + row);
            j.row_confirmed(row, now_epoch_seconds(),
                            "2027-01-02 08:0" + std::to_string(row) + "|第" + std::to_string(row) + "条",
                            journal_record_json(r));
            // The first row's worker wrote its record before it was killed.
            if (row == pair.rows.front()) {
                PublishRecordStore(publish_records_db(model)).add(r);
                j.record_written(row, r.attempt_key);
            }
        }
        j.attempt_started(5, 200);  // left open: the next run looks first
    }
    // A rewrite of an earlier start killed before its rename (its writer's
    // process id is no running process).
    const std::string some = run_journal_path(model, sheet, "账号甲").filename().string();
    std::ofstream(model / "assets" / RUN_JOURNAL_FOLDER / ("." + some + ".999999999.0123456789abcdef0123456789abcdef.tmp"))
        << "{\"kind\":\"pair\"";

    auto check = [&](const fs::path& app, const std::string& moment) {
        SCOPED_TRACE(moment);
        JsonStore store(config_file(app));
        for (const Pair& pair : pairs) {
            EXPECT_EQ(store.task_daily_published("任务一.xlsx", 0, pair.account), static_cast<int>(pair.rows.size()))
                << pair.account;
            std::map<long long, int> once;
            for (int row : pair.rows) once[row] = 1;
            EXPECT_EQ(successes_by_row(app, pair.account), once) << pair.account;
            const RunJournalContents left = read_run_journal(run_journal_path(app, sheet, pair.account));
            EXPECT_EQ(left.open_attempts().count(5), 1u) << pair.account;
        }
        std::vector<int> all;
        for (const Pair& pair : pairs) all.insert(all.end(), pair.rows.begin(), pair.rows.end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(store.task_progress("任务一.xlsx", 6).completed, all);
        for (const auto& item : fs::directory_iterator(app / "assets" / RUN_JOURNAL_FOLDER))
            EXPECT_NE(item.path().extension(), ".tmp") << item.path();
    };

    int kills = 0;
    for (const char* call : {"rename", "fsync", "fdatasync", "pwrite64", "write", "openat", "unlink", "ftruncate"}) {
        for (int n = 1; n <= 400; ++n) {
            const fs::path app = work / (std::string(call) + "-" + std::to_string(n));
            fs::copy(model, app, fs::copy_options::recursive);
            const std::string at = std::string(call) + " #" + std::to_string(n);
            CommandResult killed = run_command({"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                                std::string("trace=") + call, "-e",
                                                std::string("inject=") + call + ":signal=SIGKILL:when=" + std::to_string(n),
                                                JOURNAL_REPLAY_START, app.string()},
                                               120);
            const bool reached = killed.exit_code == 128 + SIGKILL;
            ASSERT_TRUE(reached || killed.exit_code == 0) << at << ": " << killed.output;
            CommandResult again = run_command({JOURNAL_REPLAY_START, app.string()}, 120);
            ASSERT_EQ(again.exit_code, 0) << at << ": " << again.output;
            check(app, at);
            fs::remove_all(app);
            if (::testing::Test::HasFailure()) return;
            if (!reached) break;  // the start ran through: no Nth call of this kind
            ++kills;
        }
    }
    RecordProperty("kills", kills);
    EXPECT_GT(kills, 10);
}

}  // namespace

namespace orvane {
namespace {

// A journal belongs to one generation of its sheet; the operator's word
// closes an open attempt; a deleted sheet's journals go with it.
TEST(JournalGenerations, OtherGenerationsConfirmNothingAndTheOperatorClosesAttempts) {
    orvane::testing::TempDir dir;
    const fs::path path = run_journal_path(dir.path(), "s.xlsx", "a");
    {
        RunJournal j = RunJournal::open(path, "s.xlsx", "s.xlsx", "a", 3, "g1");
        j.attempt_started(0, 100);
        j.row_confirmed(0, 101, "2025-03-01 18:30|x");
        j.attempt_started(1, 200);
    }
    EXPECT_EQ(read_run_journal(path).generation, "g1");
    EXPECT_EQ(pending_attempts(dir.path()).size(), 1u);
    // Until the post button is pressed the attempt certainly posted nothing,
    // also after the window's rewrite.
    EXPECT_TRUE(read_run_journal(path).open_attempts().at(1).before_click);
    {
        RunJournal j = RunJournal::open(path, "s.xlsx", "s.xlsx", "a", 3, "g1");
        j.post_clicking(1, 201);
    }
    EXPECT_FALSE(read_run_journal(path).open_attempts().at(1).before_click);
    {
        // The same generation keeps what it knows.
        RunJournal j = RunJournal::open(path, "s.xlsx", "s.xlsx", "a", 3, "g1");
        EXPECT_TRUE(j.confirmed(0));
        EXPECT_EQ(j.open_attempts().count(1), 1u);
    }
    {
        // A new file at the path starts over.
        RunJournal j = RunJournal::open(path, "s.xlsx", "s.xlsx", "a", 3, "g2");
        EXPECT_FALSE(j.confirmed(0));
        EXPECT_TRUE(j.open_attempts().empty());
        EXPECT_TRUE(j.last_marker().empty());
        j.attempt_started(2, 300);
    }
    EXPECT_EQ(read_run_journal(path).generation, "g2");
    EXPECT_FALSE(discard_journal_of_other_generation(dir.path(), "s.xlsx", "a", "g2"));

    dismiss_open_attempt(dir.path(), "s.xlsx", "a", 2);
    EXPECT_TRUE(read_run_journal(path).open_attempts().empty());
    EXPECT_TRUE(pending_attempts(dir.path()).empty());
    {
        // A live worker's journal is not the window's to write.
        RunJournal j = RunJournal::open(path, "s.xlsx", "s.xlsx", "a", 3, "g2");
        j.attempt_started(1, 400);
        EXPECT_THROW(dismiss_open_attempt(dir.path(), "s.xlsx", "a", 1), AppError);
        EXPECT_EQ(remove_sheet_journals(dir.path(), "s.xlsx"), 0);
    }
    EXPECT_TRUE(discard_journal_of_other_generation(dir.path(), "s.xlsx", "a", "g3"));
    EXPECT_FALSE(fs::exists(path));
    { RunJournal j = RunJournal::open(path, "s.xlsx", "s.xlsx", "a", 3, "g3"); }
    { RunJournal j = RunJournal::open(run_journal_path(dir.path(), "t.xlsx", "a"), "t.xlsx", "t.xlsx", "a", 3); }
    EXPECT_EQ(remove_sheet_journals(dir.path(), "s.xlsx"), 1);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(run_journal_path(dir.path(), "t.xlsx", "a")));
}

// The account's confirmed works: every append on disk, a torn or damaged
// line skipped, the file bounded.
TEST(AccountWorks, AppendsSurviveDamageAndStayBounded) {
    orvane::testing::TempDir dir;
    const fs::path path = account_works_path(dir.path(), "/profiles/a1");
    EXPECT_EQ(path, account_works_path(dir.path(), "/profiles/A1"));
    EXPECT_NE(path, account_works_path(dir.path(), "/profiles/a10"));
    append_account_work(path, {"2025-03-01 18:30|x", 1, "s.xlsx", "g", 0, 100, 101});
    {
        FILE* f = std::fopen(path.c_str(), "a");
        std::fputs("not json\n{\"marker\":\"2025-03-01 18:31|y\",\"occ", f);
        std::fclose(f);
    }
    append_account_work(path, {"2025-03-01 18:30|x", 2, "s.xlsx", "g", 1, 200, 201});
    std::vector<ConfirmedWork> works = read_account_works(path);
    ASSERT_EQ(works.size(), 2u);
    EXPECT_EQ(known_work_markers(works), (std::map<std::string, int>{{"2025-03-01 18:30|x", 2}}));
    ASSERT_TRUE(work_of_attempt(works, "s.xlsx", "g", 1, 200));
    EXPECT_EQ(work_of_attempt(works, "s.xlsx", "g", 1, 200)->occurrence, 2);
    EXPECT_FALSE(work_of_attempt(works, "s.xlsx", "other", 1, 200));
    {
        // A file at its bound: the next append rewrites it to the newest.
        FILE* f = std::fopen(path.c_str(), "a");
        std::fputs("\n", f);
        for (size_t i = 0; i < MAX_ACCOUNT_WORK_LINES; ++i)
            std::fprintf(f, "{\"marker\":\"m%zu\",\"occurrence\":1,\"row\":2}\n", i);
        std::fclose(f);
    }
    append_account_work(path, {"last", 1, "s.xlsx", "g", 3, 500, 0});
    works = read_account_works(path);
    EXPECT_EQ(works.size(), KEPT_ACCOUNT_WORKS);
    EXPECT_EQ(works.back().marker, "last");
    // Two works before the 2000 lines, then "last": the newest 1000 begin at m1001.
    EXPECT_EQ(works.front().marker, "m" + std::to_string(MAX_ACCOUNT_WORK_LINES - KEPT_ACCOUNT_WORKS + 1));
}

}  // namespace
}  // namespace orvane
