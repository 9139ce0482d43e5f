/*
 * Starts child processes that hold or fight over the one-byte lock file beside a workbook, and
 * checks that the lock excludes, times out and is handed on. A Helper runs the child with its
 * output on a pipe. A child told to hold or hammer the lock prints "locked" once it has it, and
 * the test waits for that line before its own attempt, so no start-up delay is guessed. The lock
 * is tried directly through FileByteLock and through TaskService, which guards a workbook by the
 * file of the same name plus ".lock".
 */
#include "common/app_error.h"
#include "platform/file_lock.h"
#include "tasks/task_service.h"
#include "tasks/xlsx/sheet_support.h"
#include "support/requirements.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// A helper process with its standard output on a pipe. Killed and reaped
// if the test leaves early.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& args) {
        int fds[2];
        // Both pipe ends are close-on-exec, so the child keeps just the copy that dup2 makes as
        // its standard output, and end of file comes when it exits.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> argv_text = {SHEET_HELPER};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        // These pointers lead into the strings of argv_text, which must be complete before the
        // loop and outlive the spawn.
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, SHEET_HELPER, &actions, nullptr, argv.data(), environ);
        // The parent's write end is closed right after the spawn: left open, it would keep the
        // pipe from reporting end of file, and read_all would sit out its 30 seconds.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("spawn");
    }
    ~Helper() {
        // wait() sets pid_ to -1, so a child already reaped is not signalled again under a number
        // the system may have reused.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // One line of output, or "" after `timeout`.
    std::string read_line(std::chrono::milliseconds timeout = 10s) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            // Reading single bytes leaves everything after the newline in the pipe for the next
            // call. At end of file the loop stops and the characters read so far are returned.
            char c;
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }
    // Stops at the first empty result, be it end of file, a blank line or a time-out, so it suits
    // output without blank lines.
    std::string read_all() {
        std::string all, line;
        while (!(line = read_line(30s)).empty()) all += line + "\n";
        return all;
    }
    // Blocks until the child ends by itself, with no time limit. A child ended by a signal gives
    // -1 instead of an exit code.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(WorkbookLock, HandlesOfOneProcessExcludeEachOther) {
    TempDir dir;
    const fs::path lock_file = dir / "新目录" / "任务A.xlsx.lock";
    std::optional<FileByteLock> first = FileByteLock::try_acquire(lock_file);
    ASSERT_TRUE(first.has_value());
    // Taking the lock has created the missing directory and a file of one zero byte.
    EXPECT_EQ(orvane::testing::file_bytes(lock_file), std::string(1, '\0'));
    EXPECT_FALSE(FileByteLock::try_acquire(lock_file).has_value());
    // A thread of this process is excluded just like another process.
    std::atomic<bool> got{false};
    std::thread other([&] { got = FileByteLock::try_acquire(lock_file).has_value(); });
    other.join();
    EXPECT_FALSE(got);
    // The object stays alive inside `first`; release() alone must free the lock for the next
    // attempt.
    first->release();
    std::optional<FileByteLock> second = FileByteLock::try_acquire(lock_file);
    EXPECT_TRUE(second.has_value());
    // The lock file is never grown past its one byte, nor removed.
    second.reset();
    EXPECT_EQ(orvane::testing::file_bytes(lock_file), std::string(1, '\0'));
}

TEST(WorkbookLock, AnotherProcessHoldsItUntilItExits) {
    TempDir dir;
    const fs::path workbook = dir / "任务A.xlsx";
    std::optional<Helper> holder;
    // Thirty seconds outlast both time-outs below, so the lock cannot come free by itself
    // meanwhile.
    holder.emplace(std::vector<std::string>{"hold", (dir / "任务A.xlsx.lock").string(), "30"});
    ASSERT_EQ(holder->read_line(), "locked");
    EXPECT_FALSE(FileByteLock::try_acquire(dir / "任务A.xlsx.lock").has_value());

    const auto start = std::chrono::steady_clock::now();
    try {
        TaskService::_workbook_edit_lock(workbook.string(), 1s);
        ADD_FAILURE() << "lock taken while held";
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "等待任务表格写入锁超时：任务A.xlsx");
    }
    const double waited = seconds_since(start);
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 5.0);
    // A time-out below one second still waits one second.
    const auto short_start = std::chrono::steady_clock::now();
    EXPECT_THROW(TaskService::_workbook_edit_lock(workbook.string(), 10ms), AppError);
    EXPECT_GE(seconds_since(short_start), 1.0);
    holder.reset();  // killed: the kernel drops its lock
    // Resetting the helper waits for the killed child to be reaped, so its lock is gone before
    // this attempt.
    EXPECT_TRUE(FileByteLock::try_acquire(dir / "任务A.xlsx.lock").has_value());
}

TEST(WorkbookLock, WaiterRetriesUntilTheHolderReleases) {
    TempDir dir;
    const fs::path workbook = dir / "任务B.xlsx";
    Helper holder({"hold", (dir / "任务B.xlsx.lock").string(), "0.6"});
    ASSERT_EQ(holder.read_line(), "locked");
    const auto start = std::chrono::steady_clock::now();
    WorkbookEditLock lock = TaskService::_workbook_edit_lock(workbook.string(), 10s);
    EXPECT_TRUE(lock.held());
    // The clock starts after "locked" was read, with most of the 0.6 seconds still to run. Half of
    // it as the lower bound proves a real wait and leaves slack for a slow start.
    EXPECT_GE(seconds_since(start), 0.3);
    EXPECT_EQ(holder.wait(), 0);
}

TEST(WorkbookLock, ProcessesClearingRowsAtOnceLoseNoUpdate) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path path = dir / "并发.xlsx";
    constexpr int ROWS = 48;
    constexpr int PROCESSES = 6;
    Json rows = Json::array();
    for (int i = 0; i < ROWS; ++i)
        rows.push_back({"账号" + std::to_string(i % 4), "/素材/" + std::to_string(i) + ".mp4", "描述" + std::to_string(i)});
    orvane::testing::make_openpyxl_workbook(path, orvane::testing::task_sheet_layout(rows));

    // Every process clears its own share of 6 rows; rows ≡ 0 mod 8 stay.
    std::vector<std::vector<int>> shares(PROCESSES);
    std::set<int> requested;
    // Rows are dealt in turn: 1 to 6 go to shares 0 to 5, 7 to share 0, 8 is skipped, 9 goes to
    // share 1. That makes 42 rows, 7 for each process, with neighbouring rows in different hands.
    for (int i = 0, k = 0; i < ROWS; ++i) {
        if (i % 8 == 0) continue;
        shares[static_cast<size_t>(k++ % PROCESSES)].push_back(i);
        requested.insert(i);
    }
    // Helper's destructor kills its process, so each one sits behind a unique_ptr and is not
    // copied when the vector grows. All are started before the first is read, so that they
    // compete.
    std::vector<std::unique_ptr<Helper>> helpers;
    for (const auto& share : shares) {
        std::vector<std::string> args = {"clear", path.string()};
        for (int i : share) args.push_back(std::to_string(i));
        helpers.push_back(std::make_unique<Helper>(args));
    }

    // Readers take no lock and must always see a whole workbook.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::string read_error;
    std::thread reader([&] {
        while (!done) {
            try {
                TaskService::read_task(path.string());
                ++reads;
            } catch (const std::exception& e) {
                // A plain string is enough here: the main thread looks at it after the join.
                read_error = e.what();
                return;
            }
        }
    });
    for (size_t h = 0; h < helpers.size(); ++h) {
        // The checks in this loop are non-fatal on purpose: leaving the test here would destroy
        // the running reader thread and terminate the program.
        const std::string output = helpers[h]->read_all();
        EXPECT_EQ(helpers[h]->wait(), 0) << output;
        std::string expected;
        // The helper prints the worksheet row it cleared: index 1 is row 3, as row 1 holds the
        // headers.
        for (int i : shares[h]) expected += std::to_string(i + 2) + "\n";
        EXPECT_EQ(output, expected);
    }
    done = true;
    reader.join();
    EXPECT_EQ(read_error, "");
    EXPECT_GT(reads.load(), 0);

    const TaskRows left = TaskService::read_task(path.string());
    // Indices 0, 8, 16, 24, 32 and 40 remain. Their texts are compared below because a clear must
    // not shift or mix up other rows.
    ASSERT_EQ(left.size(), static_cast<size_t>(ROWS / 8));
    for (const auto& row : left) {
        const long long index = task_row_index(row);
        EXPECT_EQ(index % 8, 0);
        EXPECT_EQ(row["视频路径(必填)"], "/素材/" + std::to_string(index) + ".mp4");
        EXPECT_EQ(row["视频描述(非必填)"], "描述" + std::to_string(index));
    }
    // And an independent reader agrees.
    const Json theirs = orvane::testing::dump_with_openpyxl(path)["sheets"][TASK_SHEET_TITLE]["rows"];
    // The dump counts rows from 0 with the headers first, so index i is found at i + 1.
    for (int i : requested)
        for (const auto& v : theirs[static_cast<size_t>(i + 1)]) EXPECT_TRUE(v.is_null()) << i;
    // Nothing but the workbook and its lock file is left.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);
}

// A process that takes the lock back to back, releasing it for no more than
// a moment, must not keep a waiter out for its whole time-out: the waiter is
// served in its turn.
TEST(WorkbookLock, BackToBackHolderDoesNotStarveAWaiter) {
    TempDir dir;
    const fs::path workbook = dir / "轮流.xlsx";
    // The hammer runs for 5 seconds, longer than the 4 seconds a waiter gets, so the first turn
    // cannot succeed just by outlasting it.
    Helper hammer({"hammer", (dir / "轮流.xlsx.lock").string(), "5"});
    ASSERT_EQ(hammer.read_line(), "locked");
    for (int turn = 0; turn < 3; ++turn) {
        try {
            WorkbookEditLock lock = TaskService::_workbook_edit_lock(workbook.string(), 4s);
            EXPECT_TRUE(lock.held());
        } catch (const AppError& e) {
            ADD_FAILURE() << "turn " << turn << ": " << e.what();
        }
    }
    // The "locked" line is already consumed, so the next one is the closing count.
    const std::string rounds = hammer.read_line(15s);
    EXPECT_EQ(rounds.rfind("rounds=", 0), 0u) << rounds;
    EXPECT_EQ(hammer.wait(), 0);
}
