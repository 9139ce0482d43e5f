#include "updater/updater_run.h"

#include "support/test_support.h"
#include "updater/package_fixture.h"
#include "updater/screen_capture.h"
#include "updater/xvfb_display.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;
using namespace updater_testing;
using nlohmann::json;
using orvane::testing::wait_until;
using updater::UpdaterEvent;

namespace {

using Kind = UpdaterEvent::Kind;

// How often the waits look at the installation and the screen.
constexpr std::chrono::milliseconds POLL{50};

// Returns the text of the usage error, or an empty string if the options were accepted, so a case
// that wrongly parses shows up as a mismatch. Other exceptions pass through.
std::string usage_error(const std::vector<std::string>& args) {
    try {
        updater::parse_options(args);
    } catch (const updater::UsageError& e) {
        return e.what();
    }
    return "";
}

// An installation whose package brings a new main program that leaves a
// mark when it starts.
struct Installed {
    orvane::testing::TempDir dir;
    fs::path install = dir / "install";
    // The package lies in the installation's own cache folder, so the cleanup after a success has
    // to remove it, and a snapshot of the installation includes it.
    fs::path package = install / "assets" / "update_cache" / "delta-1000005-to-1000006.zip";
    // The script writes its mark beside itself, found through $0, and then adds its working
    // directory. The two lines together tell that it was started and from which folder.
    std::string program = "#!/bin/sh\necho started > \"$(dirname \"$0\")/started.txt\"\npwd >> \"$(dirname \"$0\")/started.txt\"\n";

    Installed() {
        make_installation(install);
        Member m;
        m.name = "files/zezirod.exe";
        m.text = program;
        m.executable = true;
        build_package(package, {m},
                      {{"format", "orvane-delta-v1"},
                       {"baseVersionCode", 1000005},
                       {"files", {{{"path", "zezirod.exe"}, {"sha256", sha256_text(program)}}}},
                       {"launchPath", "zezirod.exe"}});
    }
    // A pid of 0 means that there is no main program to wait for, so the worker begins with the
    // package at once.
    updater::UpdaterOptions options(long long pid = 0) const { return {package, install, pid, 1000005}; }
};

fs::path updater_program() { return ORVANE_UPDATER_EXECUTABLE; }

// Forks and replaces the child with the updater, pointing it at the given display. The child ends
// with 127 if the program cannot be run. The caller owns the returned pid and has to reap it,
// usually through wait_exit.
pid_t start_updater(const std::vector<std::string>& args, const std::string& display) {
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("DISPLAY", display.c_str(), 1);
        std::vector<std::string> argv = {updater_program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers refer into the strings of argv, which must not change before execv. The
        // list has to end with a null pointer.
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    return child;
}

// Returns the exit status, -1 if a signal ended the process, or -2 if the limit passed and it had
// to be killed. The process is reaped in each case, so the pid must not be used afterwards.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG the call returns 0 while the process is still running, so the loop can keep
        // an eye on the deadline.
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -2;
}

}  // namespace

TEST(UpdaterOptions, ParsesTheCommandLineAndRefusesMalformedOptions) {
    auto o = updater::parse_options({"--package", "/p/x.zip", "--install-dir", "/opt/app", "--parent-pid", "4242",
                                     "--current-code", "1000005"});
    EXPECT_EQ(o.package, "/p/x.zip");
    EXPECT_EQ(o.install_dir, "/opt/app");
    EXPECT_EQ(o.parent_pid, 4242);
    EXPECT_EQ(o.current_code, 1000005);
    // The options may come in any order, and the parent pid is the one that can be left out.
    EXPECT_EQ(updater::parse_options({"--current-code", "7", "--install-dir", "d", "--package", "p"}).parent_pid, 0);

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The whole value has to be an integer: "1.5" is refused rather than read as 1. An option at
    // the very end without a value gets its own message, different from that of an option not
    // given at all.
    const std::vector<Case> cases = {
        {{"--package", "p", "--install-dir", "d"}, "缺少选项 --current-code。"},
        {{"--install-dir", "d", "--current-code", "1"}, "缺少选项 --package。"},
        {{"--package", "p", "--current-code", "1"}, "缺少选项 --install-dir。"},
        {{"--package", "p", "--install-dir", "d", "--current-code"}, "选项 --current-code 缺少取值。"},
        {{"--package", "p", "--install-dir", "d", "--current-code", "1.5"},
         "选项 --current-code 需要一个整数，收到“1.5”。"},
        {{"--package", "p", "--install-dir", "d", "--current-code", "1", "--parent-pid", "abc"},
         "选项 --parent-pid 需要一个整数，收到“abc”。"},
        {{"--package", "p", "--install-dir", "d", "--current-code", "1", "--verbose"}, "未知选项：--verbose"},
    };
    for (const Case& c : cases) EXPECT_EQ(usage_error(c.args), c.message);
}

// Brings one model to 55 percent and then copies it for each outcome, so success, failed restart
// and failed update all start from the same state and cannot influence each other.
TEST(UpdateProgressModel, FollowsTheEventsAndTheCloseRules) {
    updater::UpdateProgressModel m;
    EXPECT_EQ(m.status, "正在准备更新…");
    EXPECT_EQ(m.percent_text(), "0%");
    // The exit code starts as a failure and turns to 0 only with the success event, so a window
    // that ends early does not pass for a finished update.
    EXPECT_EQ(m.exit_code, 1);

    m.apply({Kind::progress, 55, "正在生成更新文件：a.txt"});
    EXPECT_EQ(m.percent, 55);
    EXPECT_EQ(m.percent_text(), "55%");
    EXPECT_EQ(m.status, "正在生成更新文件：a.txt");
    // A refused request is not silent: it also replaces the status text, as the next line checks.
    EXPECT_FALSE(m.request_close()) << "the title bar cannot end a running update";
    EXPECT_EQ(m.status, "更新正在进行，请等待完成后自动重启软件。");

    updater::UpdateProgressModel ok = m;
    // In a success event the message carries the path of the program to start, not a text to show.
    // The model keeps it until restart hands it to the launcher.
    ok.apply({Kind::success, 100, "/opt/app/zezirod.exe"});
    EXPECT_EQ(ok.percent_text(), "100%");
    EXPECT_EQ(ok.status, "更新完成，正在重新打开软件…");
    EXPECT_EQ(ok.hint, "请稍候，软件将自动启动。");
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_TRUE(ok.request_close());
    std::vector<fs::path> launched;
    EXPECT_TRUE(ok.restart([&](const fs::path& p) { launched.push_back(p); }));
    EXPECT_EQ(launched, std::vector<fs::path>{"/opt/app/zezirod.exe"});
    EXPECT_EQ(ok.exit_code, 0);

    updater::UpdateProgressModel relaunch_fails = m;
    relaunch_fails.apply({Kind::success, 100, "/opt/app/zezirod.exe"});
    // The launcher's exception does not escape: restart returns false, puts its text into the hint
    // and sets the exit code back from 0 to 1, although the files were updated.
    EXPECT_FALSE(relaunch_fails.restart([](const fs::path&) { throw std::runtime_error("没有权限"); }));
    EXPECT_EQ(relaunch_fails.exit_code, 1);
    EXPECT_EQ(relaunch_fails.status, "更新已完成，但自动重启失败");
    EXPECT_EQ(relaunch_fails.hint, "请手动打开软件。原因：没有权限");
    EXPECT_TRUE(relaunch_fails.close_button_visible);

    updater::UpdateProgressModel failed = m;
    failed.apply({Kind::error, 0, "差分包包含越界路径。"});
    EXPECT_EQ(failed.status, "更新失败");
    EXPECT_EQ(failed.hint, "失败原因：差分包包含越界路径。");
    // The error event carries 0 percent, which the model must ignore.
    EXPECT_EQ(failed.percent, 55) << "the bar stays where the failure happened";
    EXPECT_TRUE(failed.close_button_visible);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(failed.request_close());
    EXPECT_FALSE(failed.pending_launch);
}

TEST(UpdateWorker, ReportsEveryStepAndCleansUpAfterSuccess) {
    Installed f;
    updater::EventQueue queue;
    // Runs in this thread and returns when the work is done, so the queue holds all events before
    // they are read.
    updater::run_update_worker(f.options(), queue);
    auto events = queue.take_all();
    std::vector<int> percents;
    for (const auto& e : events) percents.push_back(e.percent);
    // There is no 5 because no parent is waited for. The single file gives one building step, 70,
    // and one replacing step, 90. The steps up to 96 come from applying the update, then follow 98
    // for the cleanup and 100 for success.
    EXPECT_EQ(percents, (std::vector<int>{12, 20, 70, 90, 96, 98, 100}));
    EXPECT_EQ(events[5].message, "正在清理更新缓存和旧版本备份…");
    EXPECT_EQ(events.back().kind, Kind::success);
    EXPECT_EQ(events.back().message, (fs::canonical(f.install) / "zezirod.exe").string());
    EXPECT_FALSE(fs::exists(f.install / "assets/update_cache"));
    EXPECT_FALSE(fs::exists(f.install / "assets/update_backup"));
    EXPECT_FALSE(fs::exists(updater::update_error_file(f.install)));
    // take_all empties the queue, so a second call finds nothing.
    EXPECT_TRUE(queue.take_all().empty());
}

// The program the updater starts again cannot start: the cause in Chinese,
// never the C library's English.
TEST(LaunchApplication, AProgramThatCannotStartIsNamedWithItsCauseInChinese) {
    orvane::testing::TempDir dir;
    const fs::path plain = dir / "OrvaneTikTok";
    // The file exists but is written without the execute permission, so it fails for another
    // reason than the missing one.
    orvane::testing::write_text(plain, "not a program");
    const std::pair<fs::path, const char*> cases[] = {{dir / "missing", "找不到该程序文件"},
                                                      {plain, "没有运行该程序的权限"}};
    for (const auto& [program, cause] : cases) {
        try {
            updater::launch_application(program);
            // Needed because a launch that wrongly succeeds throws nothing, and the checks in the
            // handler would simply be skipped.
            ADD_FAILURE() << "started " << program;
        } catch (const updater::UpdateApplyError& e) {
            EXPECT_EQ(std::string(e.what()), "无法启动软件：" + program.string() + "（" + cause + "）");
        }
    }
    EXPECT_EQ(updater::system_reason(std::make_error_code(std::errc::no_space_on_device)), "磁盘空间不足");
}

TEST(UpdateWorker, FailureWritesTheErrorFileAndLeavesTheInstallation) {
    Installed f;
    const auto before = tree_state(f.install);
    pid_t parent = ::fork();
    if (parent == 0) {
        ::sleep(30);
        ::_exit(0);
    }
    updater::EventQueue queue;
    updater::run_update_worker(f.options(parent), queue, std::chrono::milliseconds(700));
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    auto events = queue.take_all();
    // Stops here on another count, since the lines below index both events: 5 percent for the
    // waiting, then the error.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].percent, 5);
    EXPECT_EQ(events[1].kind, Kind::error);
    EXPECT_EQ(events[1].message, "等待主程序退出超时。");
    EXPECT_EQ(get(updater::update_error_file(f.install)), "等待主程序退出超时。");
    auto after = tree_state(f.install);
    after.erase("assets/update_error.txt");
    // Only the error file may be new. The package lies inside the installation too, so this also
    // shows that a failure leaves it in the cache.
    EXPECT_EQ(after, before);
}

TEST(UpdaterProgram, UsageErrorEndsWithStatusTwoBeforeAnyWindow) {
    orvane::testing::TempDir dir;
    auto r = orvane::testing::run_command(
        {updater_program().string(), "--package", (dir / "p.zip").string(), "--install-dir", dir.path().string()}, 30,
        {"DISPLAY=:9999"});
    // No display answers at :9999, and opening a window there would end with 1, as the next test
    // shows. A status of 2 therefore means that the options were checked first.
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find("--current-code"), std::string::npos);
    // A usage error leaves no error file either, not even the folder for it.
    EXPECT_FALSE(fs::exists(dir / "assets"));
}

TEST(UpdaterProgram, WithoutADesktopRecordsWhyAndEndsWithOne) {
    orvane::testing::TempDir dir;
    auto r = orvane::testing::run_command({updater_program().string(), "--package", (dir / "p.zip").string(),
                                           "--install-dir", dir.path().string(), "--current-code", "1"},
                                          30, {"DISPLAY=:9999"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    // The temporary folder starts out empty, so the updater has to create assets itself before it
    // can record the reason.
    std::string text = get(dir / "assets/update_error.txt");
    // Finding the text at position 0 makes this a prefix check. The rest of the message is left
    // open.
    EXPECT_EQ(text.rfind("无法打开更新窗口：", 0), 0u) << text;
}

TEST(UpdaterProgram, WaitsForTheRealParentUpdatesAndStartsTheNewProgram) {
    XvfbDisplay display;
    REQUIRE_DISPLAY(display);
    Installed f;
    // Lives for 1200 ms. The updater gets this pid and must not touch the installation before the
    // process is gone.
    pid_t parent = ::fork();
    if (parent == 0) {
        ::usleep(1200 * 1000);
        ::_exit(0);
    }
    auto started = std::chrono::steady_clock::now();
    pid_t updater = start_updater({"--package", f.package.string(), "--install-dir", f.install.string(), "--parent-pid",
                                   std::to_string(parent), "--current-code", "1000005"},
                                  display.name());
    // The old program must still be in place while the parent runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Looks at 600 ms, halfway through the parent's life. The parent is then reaped by the waitpid
    // below, because an ended child keeps its pid until someone waits for it.
    EXPECT_EQ(get(f.install / "zezirod.exe"), "#!/bin/sh\necho old\n");
    ::waitpid(parent, nullptr, 0);

    EXPECT_EQ(wait_exit(updater, std::chrono::seconds(30)), 0);
    auto took = std::chrono::steady_clock::now() - started;
    // At least 3100 ms in all. The parent accounts for the first 1200, so the updater itself has
    // to spend no less than 1900 ms more before it ends.
    EXPECT_GE(took, std::chrono::milliseconds(1200 + 700 + 1200));
    EXPECT_EQ(get(f.install / "zezirod.exe"), f.program);
    // The new program runs on its own after the updater has ended, so its mark may appear a little
    // later.
    ASSERT_TRUE(wait_until([&] { return fs::exists(f.install / "started.txt"); }, std::chrono::seconds(10), POLL));
    EXPECT_EQ(get(f.install / "started.txt"), "started\n" + fs::canonical(f.install).string() + "\n")
        << "the new program runs in its own folder";
    EXPECT_FALSE(fs::exists(f.install / "assets/update_cache"));
    EXPECT_FALSE(fs::exists(updater::update_error_file(f.install)));
}

TEST(UpdaterProgram, AFailedUpdateKeepsTheWindowOpenAndRecordsTheReason) {
    XvfbDisplay display;
    REQUIRE_DISPLAY(display);
    Installed f;
    put(f.package, "not a zip archive");
    // Taken after the package was spoiled, so the broken file is part of what must stay unchanged.
    const auto before = tree_state(f.install);
    pid_t updater = start_updater(
        {"--package", f.package.string(), "--install-dir", f.install.string(), "--current-code", "1000005"},
        display.name());
    ASSERT_TRUE(wait_until([&] { return fs::exists(updater::update_error_file(f.install)); }, std::chrono::seconds(20), POLL));
    EXPECT_EQ(get(updater::update_error_file(f.install)).rfind("无法读取差分更新包：", 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // A result of 0 means that the process is still running, 2.5 seconds after the error was
    // recorded.
    EXPECT_EQ(::waitpid(updater, nullptr, WNOHANG), 0) << "the window waits for the user to close it";
    ::kill(updater, SIGTERM);
    wait_exit(updater, std::chrono::seconds(10));
    auto after = tree_state(f.install);
    after.erase("assets/update_error.txt");
    EXPECT_EQ(after, before);
}

TEST(UpdaterProgram, WindowShowsTheStepAndOnlyAfterAFailureTheCloseButton) {
    XvfbDisplay display;
    REQUIRE_DISPLAY(display);
    Installed f;
    put(f.package, "not a zip archive");
    // Holds the updater in its waiting step, at 5 percent, long enough to take a picture. Killing
    // this process later lets the updater go on to the broken package and fail.
    pid_t parent = ::fork();
    if (parent == 0) {
        ::sleep(30);
        ::_exit(0);
    }
    pid_t updater = start_updater({"--package", f.package.string(), "--install-dir", f.install.string(), "--parent-pid",
                                   std::to_string(parent), "--current-code", "1000005"},
                                  display.name());
    // Without a window manager the window sits exactly where it asked to:
    // centred on the 1280 x 800 screen.
    const int left = (1280 - 560) / 2, top = (800 - 260) / 2;
    const std::uint32_t RED = 0xff5757, BACKGROUND = 0xf5f7fb, WHITE = 0xffffff;
    ASSERT_TRUE(wait_until([&] { return capture_screen(display.name()).pixel(left + 5, top + 5) == BACKGROUND; },
                           std::chrono::seconds(10), POLL));
    // The first frames may still be drawing on a loaded machine: wait for the
    // card and the bar instead of a fixed time, then judge one picture.
    const int expected_bar = 396 * 5 / 100 * 20;
    // The result is not checked here: if the time runs out, the expectations on the picture below
    // fail and say which part was missing.
    wait_until(
        [&] {
            // One capture serves both conditions, so the card and the bar are judged on the same
            // frame.
            Screenshot s = capture_screen(display.name());
            return s.pixel(left + 30, top + 30) == WHITE &&
                   std::abs(s.count(RED, left + 48, top + 108, 396, 20) - expected_bar) <= 3 * 20;
        },
        std::chrono::seconds(10), POLL);
    Screenshot waiting = capture_screen(display.name());
    save_png(waiting, fs::current_path() / "updater_window_waiting.png");
    EXPECT_EQ(waiting.pixel(left + 30, top + 30), WHITE) << "the card";
    // The same area is counted again after the failure, when the button must be there, so this
    // zero is not just a wrong position.
    EXPECT_EQ(waiting.count(RED, left + 424, top + 188, 88, 30), 0) << "no close button during the update";
    const int bar_red = waiting.count(RED, left + 48, top + 108, 396, 20);
    EXPECT_NEAR(bar_red, expected_bar, 3 * 20) << "the bar shows 5 %";

    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(updater::update_error_file(f.install)); }, std::chrono::seconds(20), POLL));
    // The button area has 88 * 30 = 2640 pixels, and more than 1320 must be red. The error file
    // alone is not enough to go by, since the window may draw the button later than the file
    // appears.
    wait_until([&] { return capture_screen(display.name()).count(RED, left + 424, top + 188, 88, 30) > 88 * 30 / 2; },
               std::chrono::seconds(10), POLL);
    Screenshot failed = capture_screen(display.name());
    save_png(failed, fs::current_path() / "updater_window_failed.png");
    EXPECT_GT(failed.count(RED, left + 424, top + 188, 88, 30), 88 * 30 / 2) << "the close button is shown";
    ::kill(updater, SIGTERM);
    wait_exit(updater, std::chrono::seconds(10));
}
