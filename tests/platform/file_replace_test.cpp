/*
 * Checks that a file's content is swapped by way of a hidden temporary in the same folder, so that
 * a failed or refused write leaves the old content in place and nothing beside it. The temporary's
 * name carries the writer's process id, which is how leftovers of ended processes can be told from
 * files still being written. Several tests therefore compare the complete folder listing and not
 * just the target. Failures are told apart through the exception: target already there, target
 * locked, or another error code.
 */
#include "platform/file_replace.h"

#include "common/app_info.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::read_text;
using orvane::testing::TempDir;
using orvane::testing::write_text;

using orvane::testing::names_in;

namespace {


// Keeps the permission, set-id and sticky bits and drops the file type. Zero means stat() failed;
// no test expects that mode, so a missing file fails the comparison.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The process id of a process that has ended.
int dead_process_id() {
    // The reaping matters: until waitpid() collects it, an ended child is a zombie that still
    // holds its id and looks alive to a check by signal.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return static_cast<int>(pid);
}

// Thirty-two lowercase hexadecimal digits, the length and alphabet that
// is_temporary_sibling_name() demands of the part after the process id.
const std::string HEX32 = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(FileReplace, ReplacesKeepingTheTargetsModeAndLeavesNothingBeside) {
    TempDir dir;
    const fs::path target = dir / "config.json";
    write_text(target, "old");
    ::chmod(target.c_str(), 0640);
    // The new content arrives under the old name, so the mode has to be carried over. 0640 differs
    // from the 0644 that a common umask of 022 gives a new file, which makes a lost mode visible.
    replace_file(target, "new content");
    EXPECT_EQ(read_text(target), "new content");
    EXPECT_EQ(mode_of(target), 0640u);
    // The listing has to match exactly, so a temporary left behind would fail here.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});

    // A mode the umask would have cut is kept all the same.
    ::chmod(target.c_str(), 0666);
    // With a umask of 022, a file created with 0666 ends up as 0644, so the mode must be set again
    // after creation.
    replace_file(target, "again");
    EXPECT_EQ(mode_of(target), 0666u);

    const fs::path fresh = dir / "fresh.bin";
    // There is no old file to take a mode from, so options.mode decides. The content starts with a
    // zero byte and is built with an explicit length, to show that nothing treats it as a C
    // string.
    FileReplaceOptions options;
    options.mode = fs::perms::owner_read | fs::perms::owner_write;
    replace_file(fresh, std::string("\0\1\2", 3), options);
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(read_text(fresh), std::string("\0\1\2", 3));
}

TEST(FileReplace, TemporaryNamesAreUniquePerWriterAndNeverLookReal) {
    const fs::path folder = "/data/任务表格目录";
    // Gathers the names of all rounds. insert() reports false for a duplicate, so the twelve
    // names, three for each of four targets, must all differ.
    std::set<fs::path> seen;
    for (const char* name : {"任务A.xlsx", "config.json", "updater", "combo_arrow.svg"}) {
        for (int i = 0; i < 3; ++i) {
            const fs::path temporary = temporary_sibling(folder / path_from_text(name));
            const std::string file = path_text(temporary.filename());
            EXPECT_EQ(temporary.parent_path(), folder);
            EXPECT_TRUE(seen.insert(temporary).second) << file;
            EXPECT_EQ(file.front(), '.') << file;
            EXPECT_TRUE(file.ends_with(".tmp")) << file;
            // Whoever picks files by their ending would take a temporary with the target's ending
            // for a real file.
            EXPECT_FALSE(file.ends_with(".xlsx") || file.ends_with("config.json")) << file;
            EXPECT_NE(file.find("." + std::to_string(current_process_id()) + "."), std::string::npos) << file;
            // Starts at zero, which is not the id of this process, so the comparison below holds
            // only if the call filled it in.
            int pid = 0;
            EXPECT_TRUE(is_temporary_sibling_name(file, &pid)) << file;
            EXPECT_EQ(pid, current_process_id());
        }
    }
    // A very long task name still gives a name the file system accepts.
    const std::string long_name(120, 'x');
    // Each 任务 takes 6 bytes in UTF-8, so this comes to 90 + 25 × 6 = 240 bytes, and 245 with
    // .xlsx. The dots, process id, 32 digits and .tmp would push it past 255, so the target's part
    // has to be shortened.
    std::string cjk_name(90, 'a');
    for (int i = 0; i < 25; ++i) cjk_name += "任务";  // 245 bytes with the ending: near the limit
    cjk_name += ".xlsx";
    TempDir dir;
    for (const std::string& name : {long_name, cjk_name}) {
        const fs::path target = dir / name;
        EXPECT_LE(path_text(temporary_sibling(target).filename()).size(), 255u);
        replace_file(target, "x");
        EXPECT_EQ(read_text(target), "x");
    }
}

TEST(FileReplace, RecognisesOnlyTemporaryNames) {
    const int pid = 4242;
    // The accepted names have a leading dot, the target's name, a process id, 32 digits and a
    // known ending. The later refused ones break a single rule each: a digit short, capital
    // digits, a letter before the id, no leading dot, no target name, or a process id of zero.
    struct Case {
        std::string name;
        bool temporary;
    } cases[] = {
        {fmt::format(".任务A.xlsx.{}.{}.tmp", pid, HEX32), true},
        {fmt::format(".config.json.{}.{}.tmp", pid, HEX32), true},
        {fmt::format(".任务K.{}.{}.xlsx", pid, HEX32), true},  // the older form of a workbook's temporary
        {"任务A.xlsx", false},
        {"config.json", false},
        {"任务A.xlsx.lock", false},
        {"~$任务A.xlsx", false},
        {"config.tmp", false},
        {".hidden", false},
        {fmt::format(".x.{}.{}.tmp", pid, HEX32.substr(1)), false},           // 31 digits
        {fmt::format(".x.{}.{}.tmp", pid, "0123456789ABCDEF0123456789ABCDEF"), false},  // not our digits
        {fmt::format(".x.p{}.{}.tmp", pid, HEX32), false},
        {fmt::format("x.{}.{}.tmp", pid, HEX32), false},
        {fmt::format(".{}.{}.tmp", pid, HEX32), false},  // no name before the id
        {fmt::format(".x.0.{}.tmp", HEX32), false},
    };
    for (const auto& c : cases) {
        int found = 0;
        EXPECT_EQ(is_temporary_sibling_name(c.name, &found), c.temporary) << c.name;
        // The id is compared for accepted names only; what found holds after a refusal is left
        // open.
        if (c.temporary) {
            EXPECT_EQ(found, pid) << c.name;
        }
    }
}

TEST(FileReplace, NewFileOnlyNeverReplacesAndExactlyOneOfTwoWritersWins) {
    TempDir dir;
    const fs::path target = dir / "任务A.xlsx";
    write_text(target, "first");
    FileReplaceOptions options;
    options.replace_existing = false;
    try {
        replace_file(target, "second", options);
        FAIL() << "an existing file was replaced";
    } catch (const FileReplaceError& e) {
        // target_exists() separates a name already taken from other failures, and the writers
        // below count on it.
        EXPECT_TRUE(e.target_exists());
    }
    EXPECT_EQ(read_text(target), "first");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"任务A.xlsx"});

    // A fresh name in each round gives the race twenty chances to go wrong.
    for (int round = 0; round < 20; ++round) {
        const fs::path contested = dir / fmt::format("并发{}.xlsx", round);
        std::atomic<int> wins{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            // w is copied because the loop changes it while the threads run. Everything else is
            // shared by reference and outlives the threads, which are joined in the same round.
            writers.emplace_back([&, w] {
                try {
                    replace_file(contested, std::string(4096, static_cast<char>('a' + w)), options);
                    ++wins;
                } catch (const FileReplaceError& e) {
                    // A failure for another reason is not counted, so the expected three refusals
                    // would not be reached.
                    if (e.target_exists()) ++refused;
                }
            });
        }
        for (auto& t : writers) t.join();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(refused.load(), 3);
        const std::string content = read_text(contested);
        EXPECT_EQ(content.size(), 4096u);
        // Each writer fills its 4096 bytes with its own letter, so finding only the first letter
        // proves that the file comes whole from one writer.
        EXPECT_EQ(std::count(content.begin(), content.end(), content.front()), 4096);
    }
}

TEST(FileReplace, AFailedWriterLeavesTheTargetAndNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "任务A.xlsx";
    write_text(target, "kept");
    EXPECT_THROW(replace_file_with(target,
                                   [](const fs::path& temporary) {
                                       // The temporary already holds data when the writer throws,
                                       // so there is something to clean up, and the writer's own
                                       // exception must still come out.
                                       write_text(temporary, "half");
                                       throw AppError("writer failed");
                                   }),
                 AppError);
    EXPECT_EQ(read_text(target), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"任务A.xlsx"});

    // A rename that cannot happen (a folder holds the name) fails at once.
    fs::create_directories(dir / "busy" / "inside");
    try {
        replace_file(dir / "busy", "x");
        FAIL() << "a folder was replaced";
    } catch (const FileReplaceError& e) {
        // Not being marked as locked tells the caller that waiting would not help.
        EXPECT_FALSE(e.locked());
        EXPECT_NE(std::string(e.what()).find("busy"), std::string::npos);
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "任务A.xlsx"}));
}

// A folder that refuses changes for a while stands for a locked target: the
// retry waits it out when asked to, and only then.
TEST(FileReplace, RefusedAttemptsAreRetriedOnlyWhenAsked) {
    // Another user is needed because root may write to a folder whatever its mode, and the refusal
    // would never occur. Each failure has its own number, so the code names the step: 10 no
    // folder, 1 replaced despite the refusal, 2 not reported as locked, 3 wrong content, 4 the
    // waiting attempt threw, 5 wrong folder listing. A later failure overwrites an earlier one.
    int code = orvane::testing::run_as_other_user([] {
        char pattern[] = "/tmp/orvane-replace-XXXXXX";
        if (!::mkdtemp(pattern)) return 10;
        const fs::path dir(pattern);
        const fs::path target = dir / "updater";
        write_text(target, "old");
        // Without write permission on the folder, no entry can be created or renamed in it, even
        // though the file itself may still be written.
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        int result = 0;
        try {
            replace_file(target, "new");
            result = 1;
        } catch (const FileReplaceError& e) {
            if (!e.locked()) result = 2;
        }
        // The folder opens after 500 ms, well inside the 5 seconds allowed below. With 50 ms
        // between tries, around ten are refused before one succeeds.
        std::thread unlock([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            fs::permissions(dir, fs::perms::owner_all);
        });
        FileReplaceOptions options;
        options.locked_wait = std::chrono::seconds(5);
        options.locked_retry = std::chrono::milliseconds(50);
        try {
            replace_file(target, "new", options);
            if (read_text(target) != "new") result = 3;
        } catch (...) {
            // Nothing may escape before the join below: destroying a std::thread that is still
            // joinable ends the process.
            result = 4;
        }
        unlock.join();
        if (names_in(dir) != std::vector<std::string>{"updater"}) result = 5;
        // With an error code, a failed clean-up does not throw and the result still gets returned.
        std::error_code ec;
        fs::remove_all(dir, ec);
        return result;
    });
    EXPECT_EQ(code, 0);
}

TEST(FileReplace, StaleTemporariesOfEndedWritersAreRemoved) {
    TempDir dir;
    const int dead = dead_process_id();
    const std::string stale = fmt::format(".任务A.xlsx.{}.{}.tmp", dead, HEX32);
    const std::string stale_old_form = fmt::format(".任务K.{}.{}.xlsx", dead, HEX32);
    const std::string live = fmt::format(".config.json.{}.{}.tmp", current_process_id(), HEX32);
    // The parent process is alive but is not this one, so a check that spared only its own id
    // would wrongly delete this file.
    const std::string live_other = fmt::format(".任务B.xlsx.{}.{}.tmp", static_cast<int>(::getppid()), HEX32);
    for (const std::string& name : {stale, stale_old_form, live, live_other, std::string("任务A.xlsx"),
                                    std::string("任务A.xlsx.lock"), std::string("config.tmp")})
        write_text(dir / name, "x");
    // A folder stays even when its name fits and its process has ended, so the count below is two:
    // the stale file in the current form and the one in the older form.
    fs::create_directories(dir / fmt::format(".folder.{}.{}.tmp", dead, HEX32));

    EXPECT_EQ(remove_stale_temporaries(dir.path()), 2);
    std::vector<std::string> expected = {fmt::format(".folder.{}.{}.tmp", dead, HEX32), live, live_other,
                                         "config.tmp", "任务A.xlsx", "任务A.xlsx.lock"};
    // Names are compared by position, and the process ids in them change from run to run, so the
    // order is settled by sorting.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0);
}

TEST(FileReplace, ReadsWholeFilesAndNamesWhatFailed) {
    TempDir dir;
    write_text(dir / "a.bin", std::string("x\0y", 3));
    std::string out;
    // The result is an error code, so false means success. The zero byte in the middle must not
    // cut the content short.
    EXPECT_FALSE(read_whole_file(dir / "a.bin", out));
    EXPECT_EQ(out, std::string("x\0y", 3));
    EXPECT_EQ(read_whole_file(dir / "missing", out), std::errc::no_such_file_or_directory);
    // A folder exists and can even be opened for reading, so it gets an error of its own, distinct
    // from a missing file.
    EXPECT_EQ(read_whole_file(dir.path(), out), std::errc::invalid_argument);
    EXPECT_THROW(read_file_bytes(dir / "missing"), fs::filesystem_error);
}

TEST(FileReplace, PromotingAPartialFileReplacesTheTargetInOneStep) {
    TempDir dir;
    fs::path target = dir / "0001-0123456789abcdef.mp4";
    fs::path partial = dir / "0001-0123456789abcdef.mp4.part";
    write_text(target, "old");
    write_text(partial, "new video bytes");
    // Promotion uses up the partial file, which is why the same call repeated below is the failing
    // case.
    promote_partial_file(partial, target);
    EXPECT_EQ(read_text(target), "new video bytes");
    EXPECT_FALSE(fs::exists(partial));

    // A partial file that is gone fails with the names, the target untouched.
    try {
        promote_partial_file(partial, target);
        FAIL() << "no error";
    } catch (const FileReplaceError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find(".part"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_text(target), "new video bytes");
}
