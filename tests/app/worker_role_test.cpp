#include "publishing/process_task_controller.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace orvane;
using orvane::testing::TempDir;

namespace {

// The program's own executable in its worker role: the hidden argument
// selects the role before any window machinery starts, and the parameters
// arrive over the channel.
TEST(WorkerRole, TheProgramAnswersOverTheChannelWithoutAWindow) {
    TempDir dir;
    WorkerParameters p;
    p.app_dir = dir.path();
    p.account.name = "账号甲";
    p.sheet_path = (dir / "任务一.xlsx").string();
    auto c = ProcessTaskController::start(ORVANE_APP_EXECUTABLE, p, [](const std::string&) {});
    Json last;
    std::vector<Json> logs;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (last.is_null() && std::chrono::steady_clock::now() < deadline) {
        for (Json& m : c->poll_messages()) {
            if (m["type"] == "log") logs.push_back(m);
            if (m["type"] == "finished" || m["type"] == "failed") last = m;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(last.is_null());
    // The program's own publishing run: a sheet that is not there ends the
    // run with an empty result list, after saying so.
    EXPECT_EQ(last, (Json{{"type", "finished"}, {"result", Json::array()}}));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["message"], "【账号甲】未找到任务表：" + p.sheet_path);
    c->close();
    EXPECT_FALSE(c->alive());
    EXPECT_EQ(c->exit_code(), 0);
}

// Every worker starts from this executable, so whatever it links is mapped
// and relocated in every worker: the toolkit must not be among it. The
// loader's own listing of what a start maps is the proof.
TEST(WorkerRole, TheExecutableMapsNoQtLibrary) {
    orvane::testing::CommandResult r = orvane::testing::run_command(
        {ORVANE_APP_EXECUTABLE, ACCOUNT_WORKER_ROLE_ARGUMENT}, 60, {"LD_TRACE_LOADED_OBJECTS=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("libc.so"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("libstdc++"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("libQt"), std::string::npos) << r.output;
}

TEST(WorkerRole, TheHiddenArgumentAloneStartsNothing) {
    orvane::testing::CommandResult r = orvane::testing::run_command({ORVANE_APP_EXECUTABLE, ACCOUNT_WORKER_ROLE_ARGUMENT});
    EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
