/*
 * Tests how running Chrome processes are matched to one profile folder. Pure checks on command
 * lines and process names come first, then a search among real processes started for the test. A
 * browser carries its switches as separate arguments, while a child process may show them as one
 * string joined by blanks, so matching has to handle both forms without confusing folders whose
 * names begin alike.
 */
#include "browser/profile_processes.h"

#include "support/fake_chrome.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace orvane;

namespace {

struct ProfileCase {
    const char* label;
    std::vector<std::string> arguments;
    std::string profile;
    bool expected;
};

TEST(CommandLineProfile, MatchesWholePathInBothForms) {
    // In a joined string the folder may contain blanks itself, so its value ends at the next
    // switch or at the end of the string: "/srv/my prof --x" belongs to /srv/my prof and not to
    // /srv/my. The whole path counts, so 账号1 and 账号10 never match each other. Dot segments and a
    // final separator are removed first: /srv/p/./账号1/ equals /srv/p/账号1.
    const std::vector<ProfileCase> cases = {
        {"separate argument", {"/usr/lib/chromium/chromium", "--user-data-dir=/srv/p/账号1", "about:blank"}, "/srv/p/账号1", true},
        {"longer sibling is not the profile", {"chromium", "--user-data-dir=/srv/p/账号10"}, "/srv/p/账号1", false},
        {"shorter sibling is not the profile", {"chromium", "--user-data-dir=/srv/p/账号1"}, "/srv/p/账号10", false},
        {"blank-joined child", {"/usr/lib/chromium/chromium --type=renderer --user-data-dir=/srv/p/账号1 --lang=en-US"}, "/srv/p/账号1", true},
        {"blank-joined child of a longer sibling", {"chromium --type=renderer --user-data-dir=/srv/p/账号10 --lang=en-US"}, "/srv/p/账号1", false},
        {"blank-joined path with blanks", {"chromium --type=gpu-process --user-data-dir=/srv/my prof --change-stack-guard-on-fork=enable"}, "/srv/my prof", true},
        {"prefix of a path with blanks", {"chromium --type=gpu-process --user-data-dir=/srv/my prof --x"}, "/srv/my", false},
        {"path with blanks at the end", {"chromium --type=zygote --user-data-dir=/srv/my prof"}, "/srv/my prof", true},
        {"separate argument with blanks", {"chromium", "--user-data-dir=/srv/my prof"}, "/srv/my prof", true},
        {"trailing separator and dot segments", {"chromium", "--user-data-dir=/srv/p/./账号1/"}, "/srv/p/账号1", true},
        {"letter case counts on this system", {"chromium", "--user-data-dir=/srv/P/a"}, "/srv/p/a", false},
        {"switch glued to another word", {"chromium --x--user-data-dir=/srv/p/a"}, "/srv/p/a", false},
        {"no switch", {"chromium", "--headless=new"}, "/srv/p/a", false},
        {"empty profile never matches", {"chromium", "--user-data-dir="}, "", false},
    };
    for (const ProfileCase& c : cases) {
        EXPECT_EQ(command_line_uses_profile(c.arguments, c.profile), c.expected) << c.label;
    }
}

TEST(ProcessNames, ChromeNames) {
    EXPECT_TRUE(is_chrome_process_name("chromium"));
    EXPECT_TRUE(is_chrome_process_name("chrome.exe"));
    EXPECT_TRUE(is_chrome_process_name("CHROME.EXE"));
    EXPECT_TRUE(is_chrome_process_name("/usr/lib/chromium/chromium"));
    // Linux cuts process names to 15 characters, so a rewritten command line can show up as this
    // text and google-chrome-s has to count too. chrome_crashpad is just as long but must not pass
    // as a browser.
    EXPECT_TRUE(is_chrome_process_name("chrome --type=r"));
    EXPECT_TRUE(is_chrome_process_name("google-chrome-s"));
    EXPECT_FALSE(is_chrome_process_name("chrome_crashpad"));
    EXPECT_FALSE(is_chrome_process_name("bash"));
    EXPECT_FALSE(is_chrome_process_name(""));
}

// Stand-ins for Chrome processes: a program named "chrome" (a link to bash)
// with the profile switch as a separate argument and a child, and one that
// rewrites its command line into one blank-joined string like Chromium's
// child processes do.
class FakeChrome : public orvane::testing::FakeChromeTest {
protected:
    void SetUp() override {
        FakeChromeTest::SetUp();
        // Linux names a process after the file that was started, so running perl through this link
        // gives a process called chromium.
        fs::create_symlink("/usr/bin/perl", dir_ / "chromium");
    }
    int start_child(const std::string& profile) {
        std::string joined = "chromium --type=renderer --user-data-dir=" + profile + " --lang=en-US";
        // Perl takes the joined text as its argument and assigns it to $0, which overwrites the
        // visible command line. The process ends by itself after 30 seconds.
        return started(start_detached_process({(dir_ / "chromium").string(), "-e", "$0 = shift; sleep 30", joined}));
    }
    static bool has_pid(const std::vector<ProcessInfo>& list, int pid) {
        return std::any_of(list.begin(), list.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
    }
    static void wait_for_rewrite(int pid) {
        // The process starts with four arguments and shows one after the rewrite. Polling stops
        // after 100 rounds of 20 ms, about 2 seconds, without an error; the checks in the test
        // then show the failure.
        for (int i = 0; i < 100; ++i) {
            ProcessInfo info;
            if (read_process(pid, info) && info.arguments.size() == 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

TEST_F(FakeChrome, FindsExactlyOneProfilesProcesses) {
    // One folder name is the beginning of the other, so a comparison by prefix would mix up their
    // processes.
    std::string one = (dir_ / "账号1").string();
    std::string ten = (dir_ / "账号10").string();
    std::string blanks = (dir_ / "my prof").string();
    int browser_one = start_browser(one);
    int browser_ten = start_browser(ten);
    int child_one = start_child(one);
    int child_blanks = start_child(blanks);
    wait_for_rewrite(child_one);
    wait_for_rewrite(child_blanks);

    auto found_one = profile_chrome_processes(one);
    EXPECT_TRUE(has_pid(found_one, browser_one));
    EXPECT_TRUE(has_pid(found_one, child_one));
    EXPECT_FALSE(has_pid(found_one, browser_ten));
    EXPECT_FALSE(has_pid(found_one, child_blanks));
    // The exact count also rules out helper processes that the fake browser started.
    EXPECT_EQ(found_one.size(), 2u);

    auto found_blanks = profile_chrome_processes(blanks);
    ASSERT_EQ(found_blanks.size(), 1u);
    EXPECT_EQ(found_blanks[0].pid, child_blanks);
    EXPECT_EQ(found_blanks[0].arguments.size(), 1u);

    auto found_ten = profile_chrome_processes(ten);
    ASSERT_EQ(found_ten.size(), 1u);
    EXPECT_EQ(found_ten[0].pid, browser_ten);
}

}  // namespace
