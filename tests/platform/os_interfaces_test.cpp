// The operating system's side of the program, through platform/ only, so the
// same tests hold on Linux and on Windows: processes started with a command
// line and found again by it, a worker that dies with its window, protected
// secrets, byte-range locks, and replacing a file another program holds open.
#include "common/app_error.h"
#include "common/app_info.h"
#include "common/base64.h"
#include "platform/file_lock.h"
#include "platform/file_replace.h"
#include "platform/local_secret.h"
#include "platform/port_listener.h"
#include "platform/process.h"
#include "platform/text_codecs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::read_text;
using orvane::testing::TempDir;
using orvane::testing::wait_until;
using namespace std::chrono_literals;

namespace {

const std::string HELPER = OS_HELPER;

// Ends a helper the test started, whatever the test's outcome.
struct Started {
    int pid = 0;
    ~Started() {
        if (pid > 0 && process_alive(pid)) {
            kill_process(pid);
            wait_processes_exit({pid}, 5);
        }
    }
};

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

TEST(ProcessCommandLine, EveryArgumentComesBackAsItWasGiven) {
    // Blanks, quotes, trailing backslashes and Chinese survive the trip
    // through the system's command line and the reading of another process.
    const std::string marker = "--marker=" + std::to_string(current_process_id()) + "-cmdline";
    const std::vector<std::string> argv{HELPER, "sleep", "30", marker, "两 个 词", "say \"hi\"", "", "trailing\\"};
    Started helper{start_detached_process(argv)};
    ASSERT_GT(helper.pid, 0);
    ProcessInfo found;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const ProcessInfo& p : list_processes())
                if (command_line_contains(p.arguments, marker)) {
                    found = p;
                    return true;
                }
            return false;
        },
        10s));
    EXPECT_EQ(found.pid, helper.pid);
    EXPECT_EQ(found.name, "os_helper");
    ASSERT_EQ(found.arguments.size(), argv.size());
    for (size_t i = 1; i < argv.size(); ++i) EXPECT_EQ(found.arguments[i], argv[i]) << "argument " << i;
    ProcessInfo again;
    ASSERT_TRUE(read_process(helper.pid, again));
    EXPECT_EQ(again.arguments, found.arguments);

    EXPECT_TRUE(terminate_process(helper.pid));
    EXPECT_TRUE(wait_processes_exit({helper.pid}, 10).empty());
    EXPECT_FALSE(process_alive(helper.pid));
    EXPECT_FALSE(read_process(helper.pid, again));
}

TEST(ProcessCommandLine, AMissingProgramSaysSo) {
    EXPECT_THROW(start_detached_process({HELPER + "-missing"}), AppError);
    EXPECT_THROW(run_capturing_output({HELPER + "-missing"}, 5), AppError);
}

TEST(CapturedRun, AProgramThatOverrunsIsHandedToTheCallerThenKilled) {
    int seen = 0;
    const auto start = std::chrono::steady_clock::now();
    CapturedRun run = run_capturing_output({HELPER, "sleep", "60"}, 0.5, [&](int pid) { seen = pid; });
    EXPECT_FALSE(run.finished);
    EXPECT_GT(seen, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(wait_processes_exit({seen}, 10).empty());

    CapturedRun unknown = run_capturing_output({HELPER, "no-such-part"}, 30);
    EXPECT_TRUE(unknown.finished);
    EXPECT_EQ(unknown.exit_code, 2);
}

TEST(WorkerMechanism, AWorkerDiesWithItsWindow) {
    // The window is killed outright, as a crash would end it: nothing of it
    // can stop the worker, yet the worker must not outlive it.
    TempDir dir;
    const fs::path ready = dir / "worker.pid";
    Started window{start_detached_process({HELPER, "window", path_text(ready)})};
    ASSERT_TRUE(wait_until([&] { return present(ready); }, 30s)) << "the window never started its worker";
    const int worker = std::stoi(read_text(ready));
    ASSERT_GT(worker, 0);
    EXPECT_TRUE(process_alive(worker));
    const std::vector<int> descendants = process_descendants(window.pid);
    EXPECT_NE(std::find(descendants.begin(), descendants.end(), worker), descendants.end());

    ASSERT_TRUE(kill_process(window.pid));
    EXPECT_TRUE(wait_processes_exit({window.pid}, 10).empty());
    EXPECT_TRUE(wait_processes_exit({worker}, 20).empty()) << "the worker outlived its window";
}

TEST(LocalSecret, RoundTripsAndRefusesAlteredBytes) {
    const std::string secret = "代理密码 p@ss🔑";
    const std::string stored = protect_local_secret(secret);
    ASSERT_EQ(stored.rfind("dpapi:", 0), 0u);
    EXPECT_EQ(stored.find(secret), std::string::npos);
    EXPECT_EQ(unprotect_local_secret(stored), secret);
    EXPECT_EQ(protect_local_secret(""), "");

    std::string blob;
    ASSERT_TRUE(base64_decode(stored.substr(6), blob));
    // No altered byte may ever yield another text; bytes the protector does
    // not cover may give the original back, the rest must be refused.
    int refused = 0;
    for (size_t i = 0; i < blob.size(); ++i) {
        std::string altered = blob;
        altered[i] = static_cast<char>(altered[i] ^ 0x5A);
        try {
            EXPECT_EQ(unprotect_local_secret("dpapi:" + base64_encode(altered)), secret) << "byte " << i;
        } catch (const AppError&) {
            ++refused;
        }
    }
    EXPECT_GT(refused, 0);
    // The protected bytes at the end carry the text itself.
    std::string cut = blob.substr(0, blob.size() - 1);
    EXPECT_THROW(unprotect_local_secret("dpapi:" + base64_encode(cut)), AppError);
    EXPECT_THROW(unprotect_local_secret(secret), AppError);
}

TEST(FileByteLock, AHeldLockIsWaitedForAndTakenOnceLetGo) {
    TempDir dir;
    const fs::path lock = dir / "任务A😀.xlsx.lock";
    const fs::path ready = dir / "held";
    Started holder{start_detached_process({HELPER, "hold-lock", path_text(lock), "1500", path_text(ready)})};
    ASSERT_TRUE(wait_until([&] { return present(ready); }, 30s));
    EXPECT_FALSE(FileByteLock::try_acquire(lock).has_value());
    EXPECT_THROW(FileByteLock::acquire(lock, 200ms, "等待超时"), AppError);

    const auto start = std::chrono::steady_clock::now();
    FileByteLock mine = FileByteLock::acquire(lock, 20s, "等待超时");
    EXPECT_TRUE(mine.held());
    EXPECT_GT(std::chrono::steady_clock::now() - start, 200ms);
    // Held by this process now: another handle of it is refused too.
    EXPECT_FALSE(FileByteLock::try_acquire(lock).has_value());
    mine.release();
    EXPECT_TRUE(FileByteLock::try_acquire(lock).has_value());
}

TEST(FileReplace, ATargetHeldOpenElsewhereIsReplacedOnceLetGo) {
    TempDir dir;
    const fs::path target = dir / "配置.json";
    replace_file(target, "old");
    const fs::path ready = dir / "held";
    Started holder{start_detached_process({HELPER, "hold-open", path_text(target), "1500", path_text(ready)})};
    ASSERT_TRUE(wait_until([&] { return present(ready); }, 30s));
    // Systems that refuse to rename over an open file say it is locked.
    try {
        replace_file(target, "first");
    } catch (const FileReplaceError& e) {
        EXPECT_TRUE(e.locked()) << e.what();
    }
    FileReplaceOptions patient;
    patient.locked_wait = 20s;
    replace_file(target, "second", patient);
    EXPECT_EQ(read_file_bytes(target), "second");
    // Nothing of the attempts is left beside it.
    std::vector<std::string> names = orvane::testing::names_in(dir.path());
    names.erase(std::remove(names.begin(), names.end(), "held"), names.end());
    EXPECT_EQ(names, std::vector<std::string>{"配置.json"});
}

}  // namespace

// The holder of a listening loopback port, for the check that a debugging
// port is the account's own Chrome: the processes, their user and, through
// them, their command lines.
TEST(LoopbackListener, TheProcessesHoldingAPortAndTheirCommandLinesAreFound) {
    orvane::testing::SilentListener own;
    LoopbackListener mine = loopback_listener(own.port());
    EXPECT_TRUE(mine.found);
    // Wine's TCP table names no owning process (its rows say 0): the holder
    // stays unknown there, and a caller that must know refuses.
    const bool owners_named = !orvane::testing::running_under_wine();
    auto expect_held_by = [&](const LoopbackListener& l, int pid) {
        if (owners_named) {
            EXPECT_EQ(l.pids, std::vector<int>{pid});
            EXPECT_EQ(l.owner, SocketOwner::this_user);
        } else {
            EXPECT_TRUE(l.pids.empty() || l.pids == std::vector<int>{pid});
            if (l.pids.empty()) EXPECT_EQ(l.owner, SocketOwner::unknown);
        }
    };
    expect_held_by(mine, current_process_id());

    TempDir dir;
    const fs::path ready = dir / "端口";
    const std::string marker = "listener-marker-" + std::to_string(current_process_id());
    Started child{start_detached_process({HELPER, "listen", path_text(ready), "30000", marker})};
    ASSERT_TRUE(wait_until([&] { return present(ready); }, 30s));
    const int port = std::stoi(read_text(ready));
    LoopbackListener theirs = loopback_listener(port);
    EXPECT_TRUE(theirs.found);
    expect_held_by(theirs, child.pid);
    ProcessInfo info;
    ASSERT_TRUE(read_process(child.pid, info));
    EXPECT_TRUE(command_line_contains(info.arguments, marker));

    EXPECT_FALSE(loopback_listener(orvane::testing::free_loopback_port()).found) << "nobody listens there";
    EXPECT_FALSE(loopback_listener(0).found);
}

// The conversions whose tables are the system's on Windows and ICU's on Linux
// give the same answers.
TEST(TextCodecs, Gb18030AndInternationalisedHostNames) {
    struct Gb {
        const char* name;
        std::string bytes;
        std::optional<std::string> text;
    } gb[] = {
        {"two-byte GBK", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7", std::string("你好，世界")},
        {"ASCII between", "a\xD6\xD0" "b", std::string("a中b")},

        {"lead byte without its trail", "\xC4", std::nullopt},
        {"byte no GB18030 sequence starts with", "\xFF\xFF", std::nullopt},
    };
    for (const Gb& c : gb) EXPECT_EQ(gb18030_to_utf8(c.bytes), c.text) << c.name;
    // Wine has GBK's code page but not GB18030's, whose four-byte forms
    // Windows itself decodes.
    if (!orvane::testing::running_under_wine()) {
        EXPECT_EQ(gb18030_to_utf8("\x81\x30\x81\x30"), std::string("\xC2\x80"));
        EXPECT_EQ(gb18030_to_utf8("\x90\x30\x81\x30"), std::string("\xF0\x90\x80\x80")) << "beyond the BMP";
    }

    struct Host {
        const char* name;
        const char* host;
        std::optional<std::string> ascii;
    } hosts[] = {
        {"ASCII stays", "example.com", std::string("example.com")},
        {"Latin letters", "bücher.example", std::string("xn--bcher-kva.example")},
        {"Chinese labels", "例子.测试", std::string("xn--fsqu00a.xn--0zwm56d")},
        {"empty", "", std::nullopt},
    };
    for (const Host& c : hosts) EXPECT_EQ(idna_to_ascii(c.host), c.ascii) << c.name;
}
