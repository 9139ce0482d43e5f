/*
 * Each test drives the run log through its public calls and then checks the returned lines, the
 * file, or both. Together they cover the stamped line format, appending and folder creation, the
 * one-time failure notice, and several threads and processes writing at once. Only the append test
 * sets a clock. The failure and concurrency tests run on real time, so they check just the shape
 * of the stamp and compare the text after its 11 characters.
 */
#include "store/run_log.h"

#include "common/app_info.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

using namespace orvane;
using orvane::testing::read_text;
using orvane::testing::TempDir;

namespace {

// A moment of 2026-03-01, local time.
std::chrono::system_clock::time_point local_instant(int h, int mi, int s) {
    return std::chrono::system_clock::from_time_t(orvane::testing::local_epoch(2026, 3, 1, h, mi, s));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // The newline that ends the text adds no empty entry: "a\nb\n" gives two lines, so the size of
    // the result is the number of lines written.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "[HH:MM:SS] " followed by the message.
bool has_time_stamp(const std::string& line) {
    // The length test comes first because the index tests reach up to 10. A line with an empty
    // message is exactly 11 long and still passes.
    if (line.size() < 11 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line[9] != ']' || line[10] != ' ')
        return false;
    // Checks for digits only, not their range: "[99:99:99] " would pass.
    for (int i : {1, 2, 4, 5, 7, 8})
        if (line[i] < '0' || line[i] > '9') return false;
    return true;
}

}  // namespace

TEST(RunLog, LinesCarryTheLocalTimeInTwentyFourHourForm) {
    struct Case {
        int h, mi, s;
        const char* message;
        const char* line;
    } cases[] = {
        {0, 0, 0, "开始", "[00:00:00] 开始"},
        {9, 5, 7, "【账号A】第 1 条发布成功", "[09:05:07] 【账号A】第 1 条发布成功"},
        {23, 59, 59, "", "[23:59:59] "},
    };
    for (const Case& c : cases) EXPECT_EQ(run_log_line(c.message, local_instant(c.h, c.mi, c.s)), c.line);
}

TEST(RunLog, AppendsToTheFileAndCreatesItsFolder) {
    TempDir dir;
    const auto file = runtime_log_file(dir.path());  // assets/运行日志.txt, assets missing
    RunLog log(file);
    auto now = local_instant(14, 3, 2);
    // The clock reads now by reference, so assigning to now later moves the log's time without
    // setting the clock again.
    log.set_clock([&] { return now; });
    RunLogAppend first = log.append("第一行");
    EXPECT_EQ(first.line, "[14:03:02] 第一行");
    EXPECT_EQ(first.failure, "");
    now = local_instant(14, 3, 9);
    log.append("第二行");
    // Comparing the whole file also fixes the newline after each line and the order of the two.
    EXPECT_EQ(read_text(file), "[14:03:02] 第一行\n[14:03:09] 第二行\n");

    // Another writer on the same file (the window's) appends after them.
    append_run_log(file, "第三行");
    auto lines = lines_of(read_text(file));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(has_time_stamp(lines[2]));
    EXPECT_EQ(lines[2].substr(11), "第三行");
}

TEST(RunLog, AFileThatCannotBeWrittenIsReportedOnceWithItsCause) {
    struct Case {
        const char* name;
        // Sets up the obstacle as well as returning the path, so calling it a second time puts the
        // obstacle back.
        std::function<std::filesystem::path(const std::filesystem::path& dir)> target;
        const char* cause;
        // Undoes the obstacle, or nothing when it stays.
        std::function<void(const std::filesystem::path& dir)> mend;
    };
    const Case cases[] = {
        {"a folder where the file should be",
         [](const auto& dir) {
             std::filesystem::create_directories(dir / "运行日志.txt");
             return dir / "运行日志.txt";
         },
         "该位置是一个文件夹", [](const auto& dir) { std::filesystem::remove_all(dir / "运行日志.txt"); }},
        {"a full disk", [](const auto&) { return std::filesystem::path("/dev/full"); }, "磁盘空间不足", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Where the device does not exist the path could become an ordinary file and the write
        // succeed, so the case is left out.
        if (std::string(c.name) == "a full disk" && !std::filesystem::exists("/dev/full")) continue;
        TempDir dir;
        RunLog log(c.target(dir.path()));
        RunLogAppend first = log.append("丢失");
        EXPECT_TRUE(has_time_stamp(first.line));
        EXPECT_EQ(first.line.substr(11), "丢失");
        ASSERT_TRUE(has_time_stamp(first.failure)) << first.failure;
        EXPECT_NE(first.failure.find("运行日志无法写入文件"), std::string::npos) << first.failure;
        EXPECT_NE(first.failure.find(path_text(log.file())), std::string::npos) << first.failure;
        EXPECT_NE(first.failure.find(c.cause), std::string::npos) << first.failure;
        // Still failing: the views get their lines, the notice is not repeated.
        for (int i = 0; i < 3; ++i) {
            RunLogAppend again = log.append("仍然丢失");
            EXPECT_EQ(again.line.substr(11), "仍然丢失");
            EXPECT_EQ(again.failure, "");
        }
        // An empty std::function tests false, which ends the full-disk case here.
        if (!c.mend) continue;
        c.mend(dir.path());
        EXPECT_EQ(log.append("恢复").failure, "");
        // One line only: the four messages that failed earlier are not written later.
        EXPECT_EQ(lines_of(read_text(log.file())).size(), 1u);
        // A new failure after the file took lines again is a new notice.
        std::filesystem::remove(log.file());
        // Called for its side effect alone. The file had to go first, since a folder cannot be
        // created where a file of that name exists.
        c.target(dir.path());
        EXPECT_NE(log.append("又丢失").failure, "");
    }
}

// Threads of one process and separate processes append to one file at once:
// every line arrives whole, none is lost.
TEST(RunLog, ConcurrentWritersNeverCutIntoEachOthersLines) {
    TempDir dir;
    const auto file = dir / "运行日志.txt";
    const int per_writer = 200;
    // Long lines: a buffered writer would split them into several writes.
    auto message = [](const std::string& who, int i) { return who + "#" + std::to_string(i) + std::string(3000, 'x'); };

    std::vector<pid_t> children;
    // The children are forked before the threads start. A forked child has only the calling
    // thread, so a lock held by another thread at that moment would stay locked in it for good.
    for (int p = 0; p < 2; ++p) {
        pid_t pid = ::fork();
        // The child leaves through _exit, which runs no destructors, so it neither deletes the
        // folder the others still write to nor carries on with the test run.
        if (pid == 0) {
            RunLog log(file);
            for (int i = 0; i < per_writer; ++i) log.append(message("进程" + std::to_string(p), i));
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    // One object serves all four threads, while each child has a RunLog of its own on the same
    // path.
    RunLog shared(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_writer; ++i) shared.append(message("线程" + std::to_string(t), i));
        });
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::map<std::string, int> next;  // writer -> next expected number
    auto lines = lines_of(read_text(file));
    // Two processes and four threads with 200 lines each make 1200.
    ASSERT_EQ(lines.size(), 6u * per_writer);
    for (const std::string& line : lines) {
        ASSERT_TRUE(has_time_stamp(line)) << line.substr(0, 40);
        const std::string body = line.substr(11);
        const size_t hash = body.find('#');
        ASSERT_NE(hash, std::string::npos);
        const std::string who = body.substr(0, hash);
        // stoi stops at the first 'x', so "17xxx" gives 17.
        const int i = std::stoi(body.substr(hash + 1));
        // Building the message again from its name and number exposes missing or foreign bytes
        // anywhere in the 3000 characters of padding.
        EXPECT_EQ(body, message(who, i));
        EXPECT_EQ(i, next[who]++) << who;  // each writer's lines in its own order
    }
    // A damaged name would show up as a seventh key.
    EXPECT_EQ(next.size(), 6u);
}
