#include "platform/process.h"

#include "common/app_error.h"
#include "support/fake_chrome.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane;

namespace {

TEST(DetachedProcess, MissingProgramRaises) {
    EXPECT_THROW(start_detached_process({"/nonexistent/program-xyz"}), AppError);
    EXPECT_THROW(start_detached_process({}), AppError);
}

// A program that cannot start is named with the cause in Chinese, never
// with the C library's English.
TEST(ProcessStart, FailuresNameTheCauseInChinese) {
    orvane::testing::TempDir dir;
    const fs::path plain = dir / "not-a-program.txt";
    orvane::testing::write_text(plain, "hello");
    const fs::path folder = dir / "a-folder";
    fs::create_directories(folder);
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        const char* cause;
    } cases[] = {
        {"missing", {"/nonexistent/program-xyz"}, "找不到该程序文件"},
        {"not_executable", {plain.string()}, "没有运行该程序的权限"},
        {"a_folder", {folder.string()}, "没有运行该程序的权限"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int way = 0; way < 3; ++way) {
            std::string message;
            try {
                if (way == 0) start_detached_process(c.argv);
                if (way == 1) start_tied_process(c.argv);
                if (way == 2) run_capturing_output(c.argv, 5);
                ADD_FAILURE() << "started: way " << way;
            } catch (const AppError& e) {
                message = e.what();
            }
            EXPECT_EQ(message, "无法启动 " + c.argv[0] + "：" + c.cause) << "way " << way;
        }
    }
    EXPECT_EQ(system_reason(ENOSPC), "磁盘空间不足");
    EXPECT_EQ(system_reason(std::make_error_code(std::errc::permission_denied)), "没有访问权限");
    EXPECT_EQ(system_reason(100000), "系统错误（代码 100000）");
}

TEST(DetachedProcess, StartsInTheGivenFolderOrSaysWhyNot) {
    orvane::testing::TempDir dir;
    const fs::path folder = dir / "install";
    fs::create_directories(folder);
    // Writing under a temporary name and renaming keeps the polling loop from finding where.txt
    // before its content is complete.
    start_detached_process({"/bin/sh", "-c", "pwd > where.tmp && mv where.tmp where.txt"}, folder);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(folder / "where.txt") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The temporary path may contain symlinks, so it is resolved before being compared with what
    // the shell prints.
    EXPECT_EQ(orvane::testing::read_text(folder / "where.txt"), fs::canonical(folder).string() + "\n");
    EXPECT_THROW(start_detached_process({"/bin/sh", "-c", "true"}, dir / "missing"), AppError);
}

TEST(DetachedProcess, SignalsNeverReachGroups) {
    // kill() takes 0 as the caller's process group and -1 as every process it may signal, so these
    // values must be turned away before a signal is sent.
    EXPECT_FALSE(terminate_process(0));
    EXPECT_FALSE(terminate_process(-1));
    EXPECT_FALSE(kill_process(0));
    EXPECT_FALSE(kill_process(-1));
    EXPECT_FALSE(process_alive(0));
}

class FakeChrome : public orvane::testing::FakeChromeTest {};

TEST_F(FakeChrome, DetachedWithOutputDiscardedAndTreeTerminated) {
    int pid = start_browser((dir_ / "p").string());
    ProcessInfo info;
    ASSERT_TRUE(read_process(pid, info));
    EXPECT_NE(info.parent_pid, static_cast<int>(::getpid()));
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / "1"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / "2"), "/dev/null");
    EXPECT_NE(::getsid(pid), ::getsid(0));

    std::vector<int> children;
    // The child may appear a little after its parent, so this polls up to 100 times, 20 ms apart,
    // about two seconds.
    for (int i = 0; i < 100 && children.empty(); ++i) {
        children = process_descendants(pid);
        if (children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(children.size(), 1u);
    ProcessInfo sleeper;
    ASSERT_TRUE(read_process(children[0], sleeper));
    EXPECT_EQ(sleeper.name, "sleep");

    // The child was looked up while its parent was alive; after the parent exits it is re-parented
    // and can't be found from this pid.
    std::vector<int> all = children;
    all.push_back(pid);
    for (int p : all) EXPECT_TRUE(terminate_process(p));
    EXPECT_TRUE(wait_processes_exit(all, 3.0).empty());
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(terminate_process(pid) && process_alive(pid));
}

}  // namespace
