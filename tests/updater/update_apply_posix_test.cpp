// The updater's waits on Linux: a target locked by file permissions (which
// bind only a user other than root) and a parent process that ends.

#include "updater/update_apply.h"

#include "support/test_support.h"
#include "updater/package_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace fs = std::filesystem;
using namespace updater_testing;
using updater::UpdateApplyError;

using orvane::testing::error_of;

namespace {

struct Report {
    int percent;
    std::string message;
    bool operator==(const Report& o) const { return percent == o.percent && message == o.message; }
};
// gtest uses this to print a Report when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Report& r) { return os << r.percent << " " << r.message; }

}  // namespace

// Runs the replacement in a forked child while this process controls the lock, which is a folder
// that other users may not write to. It covers a lock that outlasts the timeout, one that is
// lifted in time, and an error that has nothing to do with a lock.
TEST(ReplaceWithRetry, WaitsForALockedTargetAndGivesUpAtTheDeadline) {
    orvane::testing::TempDir dir;
    fs::path locked = dir / "locked";
    fs::create_directories(locked);
    put(dir / "source.txt", "new");
    put(locked / "target.txt", "old");
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "source.txt", fs::perms::all);
    // The refusal comes from file permissions, which bind only a user other
    // than root: the replacing side runs as "nobody".
    auto run_as_nobody = [&](double timeout) {
        pid_t child = ::fork();
        if (child == 0) {
            // The group goes first, because after setuid the process may no longer change it. Each
            // way out of the child is _exit, or it would carry on with the rest of the test beside
            // its parent.
            if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            try {
                updater::replace_with_retry(dir / "source.txt", locked / "target.txt", std::chrono::duration<double>(timeout));
                ::_exit(0);
            } catch (const UpdateApplyError& e) {
                // Exit codes: 0 replaced, 1 refused with the message for a file in use, 2 another
                // UpdateApplyError, 3 the user could not be changed, 4 any other exception.
                std::string what = e.what();
                ::_exit(what.rfind("文件被占用，无法替换：", 0) == 0 ? 1 : 2);
            } catch (...) {
                ::_exit(4);
            }
        }
        return child;
    };
    auto exit_code = [](pid_t child) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child killed by a signal gives -1, which matches none of the expected codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exit_code(run_as_nobody(1.0)), 1) << "locked for the whole time: the last permission error";
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(get(locked / "target.txt"), "old");

    pid_t child = run_as_nobody(10.0);
    // Leaves the child time to meet the lock first; 800 ms is well inside its 10 seconds, so it
    // can still succeed once the folder opens up.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    fs::permissions(locked, fs::perms::all);  // the lock goes away
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_EQ(get(locked / "target.txt"), "new");

    // Anything but a lock fails at once.
    put(dir / "other.txt", "x");
    // A folder that is not empty cannot be replaced by a file, and waiting does not change that.
    fs::create_directories(dir / "full" / "dir");
    put(dir / "full" / "dir" / "f", "x");
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { updater::replace_with_retry(dir / "other.txt", dir / "full" / "dir"); })
                  .rfind("无法替换文件：", 0),
              0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST(WaitForParent, ReturnsWhenTheProcessEndsAndTimesOutOtherwise) {
    std::vector<Report> reports;
    auto progress = [&](int p, const std::string& m) { reports.push_back({p, m}); };
    updater::wait_for_parent(0, std::chrono::seconds(1), progress);
    updater::wait_for_parent(-5, std::chrono::seconds(1), progress);
    EXPECT_TRUE(reports.empty()) << "no process id: no wait and no report";

    // The child lives about 700 ms. The lower bound below is only 500 because the clock starts
    // after the fork.
    pid_t child = ::fork();
    if (child == 0) {
        ::usleep(700 * 1000);
        ::_exit(0);
    }
    auto started = std::chrono::steady_clock::now();
    updater::wait_for_parent(child, std::chrono::seconds(10), progress);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::seconds(5)) << "an ended child that is not reaped yet counts as gone";
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (Report{5, "正在等待主程序安全退出…"}));
    ::waitpid(child, nullptr, 0);

    // This process cannot end while it waits for itself, so the 600 ms timeout is sure to be
    // reached.
    EXPECT_EQ(error_of([&] { updater::wait_for_parent(::getpid(), std::chrono::milliseconds(600), progress); }),
              "等待主程序退出超时。");
}
