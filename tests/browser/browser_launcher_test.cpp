/*
 * Checks how the launcher starts Chrome for a profile, learns its DevTools address and refuses a
 * browser that is not the profile's own. Shell scripts posing as Chrome give exact control over
 * output, exit and timing; a real Chromium is used where its own behaviour matters. A launch first
 * asks a callback for extra switches, then starts the process, reads the address from its standard
 * error and falls back to polling the port. The later tests tell apart who holds a debugging port,
 * count UDP packets sent by a WebRTC page, and check the preferences written into a profile.
 */
#include "browser/browser_launcher.h"

#include "browser/chrome_command.h"
#include "browser/profile_processes.h"
#include "common/app_error.h"
#include "platform/process.h"
#include "support/chromium_fixture.h"
#include "support/requirements.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane;
namespace ot = orvane::testing;

namespace {

using ot::SilentListener;

TEST(DevtoolsProbe, ReadyExactlyWhereABrowserAnswers) {
    ORVANE_REQUIRE(ot::Requirement::chromium);
    ot::ChromiumProcess& chromium = ot::shared_chromium();
    EXPECT_TRUE(BrowserLauncher::_devtools_ready(chromium.port()));
    // A wait of 0 seconds still probes once, so a browser that is already up is found.
    EXPECT_TRUE(BrowserLauncher::wait_devtools_ready(chromium.port(), 0));
    EXPECT_EQ(BrowserLauncher::_devtools_ws(chromium.port()), chromium.websocket_url());

    // Here the port is open but gives no DevTools answer, so a successful connection alone must
    // not count as ready.
    SilentListener silent;
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(BrowserLauncher::_devtools_ready(silent.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3)) << "the probe has its 1 s limit";
    const int idle = ot::free_loopback_port();
    // Besides an idle port, values outside 1 to 65535 must give false and not throw, so callers
    // may pass a port they have not checked.
    for (int port : {idle, 0, -1, 70000}) EXPECT_FALSE(BrowserLauncher::_devtools_ready(port)) << port;
    // The two probes differ on failure: _devtools_ws() throws where _devtools_ready() returns
    // false.
    EXPECT_THROW(BrowserLauncher::_devtools_ws(idle), AppError);
    EXPECT_FALSE(BrowserLauncher::wait_devtools_ready(idle, 0.3));
}

TEST(DevtoolsProbe, AnAnswerWithoutAddressIsNotReady) {
    httplib::Server server;
    std::string body = R"({"Browser": "Chrome/1"})";
    // The handler reads body by reference, so the loop below changes the answer without a new
    // server. It runs on the server's thread, so body may only be written between two probes.
    server.Get("/json/version", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content(body, "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop() is called, so it gets a thread of its own, and
    // stop() has to come before the join at the end.
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Only a non-empty string under webSocketDebuggerUrl counts. A number, a list at the top level
    // and text that is not JSON all mean "not ready" and must not raise an error.
    const struct {
        const char* body;
        bool ready;
    } cases[] = {
        {R"({"Browser": "Chrome/1"})", false},
        {R"({"webSocketDebuggerUrl": ""})", false},
        {R"({"webSocketDebuggerUrl": 7})", false},
        {"[]", false},
        {"not json", false},
        {R"({"webSocketDebuggerUrl": "ws://127.0.0.1:1/devtools/browser/x"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        body = c.body;
        EXPECT_EQ(BrowserLauncher::_devtools_ready(port), c.ready);
    }
    server.stop();
    thread.join();
}

class Launching : public ::testing::Test {
protected:
    // A "chrome" that notes its command line and exits without opening DevTools.
    BrowserSettings fake_chrome() {
        fs::path chrome = dir_ / "chrome";
        // "$@" writes all arguments on one line, in order and separated by blanks, which lets a
        // test compare the start of the command line as text. The file itself is the sign that a
        // launch took place.
        ot::write_text(chrome, "#!/bin/sh\necho \"$@\" > '" + (dir_ / "started").string() + "'\n");
        fs::permissions(chrome, fs::perms::owner_all);
        BrowserSettings settings;
        settings.chrome_path = chrome.string();
        return settings;
    }
    bool started() const { return fs::exists(dir_ / "started"); }
    // Picks a new free port on every call, so a test that compares addresses must keep one copy of
    // the profile.
    BrowserProfile profile() const { return {"发布号", (dir_ / "发布号").string(), ot::free_loopback_port()}; }

    ot::TempDir dir_;
};

TEST_F(Launching, RefusedProxyStartsNothing) {
    BrowserLauncher launcher(fake_chrome());
    // The callback that supplies the proxy switches throws when the proxy is refused. It has to
    // run before the process is started, or Chrome would come up without its proxy.
    auto refuse = [] () -> std::vector<std::string> { throw AppError("代理未通过检测"); };
    // Covers both ways in, the whole session and the bare launch. ADD_FAILURE does not end the
    // test, so the check that nothing started still runs after a wrong launch.
    for (bool whole_session : {false, true}) {
        SCOPED_TRACE(whole_session);
        try {
            if (whole_session)
                launcher._browser(profile(), refuse, true);
            else
                launcher._launch_profile_chrome(profile(), refuse, true);
            ADD_FAILURE() << "launched without its proxy";
        } catch (const AppError& e) {
            EXPECT_STREQ(e.what(), "代理未通过检测");
        }
        EXPECT_FALSE(started());
    }
}

TEST_F(Launching, BrowserThatNeverAnswersTimesOut) {
    BrowserLauncher launcher(fake_chrome());
    launcher.launch_wait_seconds = 0.5;
    BrowserProfile p = profile();
    try {
        launcher._launch_profile_chrome(p, [] { return std::vector<std::string>{"--proxy-server=socks5://127.0.0.1:1"}; },
                                        true);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(),
                     "账号“发布号”的浏览器启动超时。请进入账号中心打开该账号，确认登录状态后重试。"
                     "如该账号使用代理，请先重新检测代理。");
    }
    ASSERT_TRUE(started());
    std::string line = ot::read_text(dir_ / "started");
    // rfind with position 0 matches only at the start of the line, so the proxy switch must come
    // first and the profile folder right after it.
    EXPECT_EQ(line.rfind("--proxy-server=socks5://127.0.0.1:1 --user-data-dir=" + p.profile_dir, 0), 0u) << line;
    EXPECT_NE(line.find("--headless=new"), std::string::npos) << line;

    BrowserSettings missing;
    missing.chrome_path = (dir_ / "no-chrome").string();
    BrowserLauncher without(missing);
    EXPECT_THROW(without._launch_profile_chrome(p, {}, true), AppError);
}

// The address comes from what the started Chrome itself prints, and only
// ws://127.0.0.1 at the profile's own port is taken from it.
TEST_F(Launching, TheAddressPrintedByTheStartedChromeIsCheckedAndTaken) {
    const BrowserProfile p = profile();
    const std::string own = "ws://127.0.0.1:" + std::to_string(p.port) + "/devtools/browser/4a1f";
    const struct {
        const char* name;
        std::string output;
        std::string address;  // "" for a refusal
    } cases[] = {
        {"own address after other lines", "[0102/1:ERROR:x.cc(1)] noise\nDevTools listening on " + own + "\n", own},
        {"carriage return", "DevTools listening on " + own + "\r\n", own},
        {"another port", "DevTools listening on ws://127.0.0.1:" + std::to_string(p.port + 1) + "/devtools/browser/x\n",
         ""},
        {"another host", "DevTools listening on ws://[::1]:" + std::to_string(p.port) + "/devtools/browser/x\n", ""},
        {"a prefix that only looks alike", "  DevTools listening on ws://10.0.0.1:1/devtools/browser/x\n"
                                           "DevTools listening on ws://10.0.0.1:" + std::to_string(p.port) + "/x\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path chrome = dir_ / "chrome";
        // The output goes through a file and cat, so quotes, brackets and carriage returns reach
        // standard error unchanged by the shell.
        ot::write_text(dir_ / "output", c.output);
        // Stays running like a browser; its standard error is all it says.
        ot::write_text(chrome, "#!/bin/sh\ncat '" + (dir_ / "output").string() + "' >&2\nsleep 3\n");
        fs::permissions(chrome, fs::perms::owner_all);
        BrowserSettings settings;
        settings.chrome_path = chrome.string();
        BrowserLauncher launcher(settings);
        // Shorter than the script's 3 s sleep, so the process is still running when the wait would
        // end and its exit cannot decide the result.
        launcher.launch_wait_seconds = 2;
        std::string got;
        std::string error;
        try {
            got = launcher._launch_profile_chrome(p, {}, true);
        } catch (const AppError& e) {
            error = e.what();
        }
        // The script may still be sleeping, so it is closed after both outcomes, before the next
        // case uses the same profile folder and port.
        BrowserLauncher::_close_profile_chrome(p.profile_dir);
        if (c.address.empty()) {
            EXPECT_TRUE(got.empty()) << got;
            EXPECT_NE(error.find("返回的 DevTools 地址不在本机该端口上"), std::string::npos) << error;
        } else {
            EXPECT_EQ(got, c.address) << error;
        }
    }
}

// The account windows and the login check start their Chrome through the
// same reading of its output: ready the moment it prints its own address,
// not ready when it prints another, and a silent start that exits falls back
// to the port for what is left of the time.
TEST_F(Launching, AStartedAccountBrowserIsReadyWhenItPrintsItsOwnAddress) {
    const BrowserProfile p = profile();
    const std::string own = "ws://127.0.0.1:" + std::to_string(p.port) + "/devtools/browser/4a1f";
    // The time limits show which path was taken. With a wait of 2 s, an answer within 1.5 s must
    // come from the printed line. The script that exits silently leaves only the port to poll,
    // which uses up the 2 s and must end by 2.5 s.
    const struct {
        const char* name;
        std::string script;
        bool ready;
        double at_most_s;
    } cases[] = {
        {"own address", "echo 'DevTools listening on " + own + "' >&2\nsleep 3\n", true, 1.5},
        {"another port",
         "echo 'DevTools listening on ws://127.0.0.1:" + std::to_string(p.port + 1) + "/x' >&2\nsleep 3\n", false, 1.5},
        {"exits without a word, nothing on the port", "exit 0\n", false, 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path chrome = dir_ / "chrome";
        ot::write_text(chrome, "#!/bin/sh\n" + c.script);
        fs::permissions(chrome, fs::perms::owner_all);
        const auto start = std::chrono::steady_clock::now();
        int pid = -1;
        const bool ready =
            BrowserLauncher::start_and_wait_devtools({chrome.string(), "--user-data-dir=" + p.profile_dir}, p.port, 2.0, &pid);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(ready, c.ready);
        // The process id is handed out even when the browser is not ready, because the caller has
        // to end the process in both cases.
        EXPECT_GT(pid, 0);
        EXPECT_LT(took, c.at_most_s);
        BrowserLauncher::terminate_process_tree(pid);
    }
}

// The pipe for Chrome's standard error is closed once the address is read:
// a Chrome that keeps writing there afterwards (verbose logging) must go on
// working, and the address it printed is the one its port reports.
TEST(LaunchingChromium, ChromeOutlivesItsClosedOutputAndTheAddressIsItsOwn) {
    ORVANE_REQUIRE(ot::Requirement::chromium);
    ot::TempDir dir;
    BrowserSettings settings;
    settings.chrome_path = ot::find_chromium();
    BrowserLauncher launcher(settings);
    const BrowserProfile p{"发布号", (dir / "发布号").string(), ot::free_loopback_port()};
    // Passed through the same callback that normally brings the proxy switches. They make Chrome
    // log to standard error long after it has printed its address.
    const auto logging = [] { return std::vector<std::string>{"--enable-logging=stderr", "--v=1"}; };
    const std::string ws = launcher._launch_profile_chrome(p, logging, true);
    EXPECT_EQ(ws, BrowserLauncher::_devtools_ws(p.port));
    BrowserLauncher::_close_profile_chrome(p.profile_dir);

    BrowserSession session = launcher._browser(p, logging, true);
    // Notes the browser's processes before the load starts; the same ids must still be alive
    // afterwards, which rules out a silent restart. Processes listed with a single argument are
    // left out.
    std::vector<int> browsers;
    for (const ProcessInfo& one : profile_chrome_processes(p.profile_dir))
        if (one.arguments.size() > 1) browsers.push_back(one.pid);
    ASSERT_FALSE(browsers.empty());
    // Writing to a pipe without a reader ends a process that does not handle SIGPIPE. Each round
    // logs 500 lines of 400 characters twice, about 400,000 characters, or 2 million over five
    // rounds. That is far more than the 64 KiB a Linux pipe holds by default, so a pipe left open
    // but unread would show up too.
    for (int round = 0; round < 5; ++round) {
        session.page->navigate("data:text/html,<title>r" + std::to_string(round) + "</title><script>for (let i = 0; i < "
                               "500; i++) console.log('x'.repeat(400))</script>",
                               LoadMode::full, Millis(15000));
        session.page->evaluate("for (let i = 0; i < 500; i++) console.error('y'.repeat(400)); 1", Millis(15000));
    }
    // "r4" is the title of the last round, so the page still navigated and ran scripts after all
    // the logging.
    EXPECT_EQ(session.page->evaluate("document.title", Millis(15000)), "r4");
    for (int pid : browsers) EXPECT_TRUE(process_alive(pid)) << pid;
    EXPECT_TRUE(BrowserLauncher::_devtools_ready(p.port));
    // Lets go of the session before its browser is closed.
    session = {};
    BrowserLauncher::_close_profile_chrome(p.profile_dir);
    EXPECT_TRUE(profile_chrome_processes(p.profile_dir).empty());
}

// A stop that arrives while the browser comes up ends the work there: the
// wait gives up and no second Chrome is started for the rebuild.
TEST_F(Launching, AStopDuringTheLaunchWaitStartsNoFurtherChrome) {
    fs::path chrome = dir_ / "chrome";
    // Appends with >>, so the file holds one line per start and a second launch would show.
    ot::write_text(chrome, "#!/bin/sh\necho started >> '" + (dir_ / "starts").string() + "'\n");
    fs::permissions(chrome, fs::perms::owner_all);
    BrowserSettings settings;
    settings.chrome_path = chrome.string();
    BrowserLauncher launcher(settings);
    launcher.launch_wait_seconds = 4;
    // Written by the stopper thread and read by the launcher through stop_requested, hence atomic.
    std::atomic<bool> stop{false};
    launcher.stop_requested = [&] { return stop.load(); };
    std::thread stopper([&] {
        // Inside the launch wait: this "chrome" prints nothing, so the port is polled.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        stop = true;
    });
    auto began = std::chrono::steady_clock::now();
    std::string message;
    try {
        launcher._browser(profile(), {}, true);
    } catch (const AppError& e) {
        message = e.what();
    }
    stopper.join();
    EXPECT_EQ(message, "任务已停止，没有启动账号浏览器。");
    // The stop comes at 1.5 s and the launch wait would last 4 s, so ending earlier shows that the
    // stop ended the wait and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4000));
    EXPECT_EQ(ot::read_text(dir_ / "starts"), "started\n");

    // Stopped before anything: nothing starts at all.
    fs::remove(dir_ / "starts");
    // The flag is still set from the first part, so this call meets the stop before it has
    // launched a process.
    EXPECT_THROW(launcher._browser(profile(), {}, true), AppError);
    EXPECT_FALSE(fs::exists(dir_ / "starts"));
}

// A Chromium of another profile on the account's port (another installation
// sharing the port range, say) is never attached: the launch is refused with
// the port and what holds it, and the account's own Chrome is not left
// listening elsewhere.
TEST(ForeignPort, AnotherProfilesChromeOnThePortIsRefused) {
    ORVANE_REQUIRE(ot::Requirement::chromium);
    ot::TempDir dir;
    ot::ChromiumOptions options;
    options.port = ot::free_loopback_port();
    options.user_data_dir = dir / "别的账号";
    ot::ChromiumProcess foreign(options);
    BrowserSettings settings;
    settings.chrome_path = ot::find_chromium();
    BrowserLauncher launcher(settings);
    BrowserProfile own{"发布号", (dir / "发布号").string(), foreign.port()};

    DebugPortHolder holder = debug_port_holder(own.profile_dir, own.port);
    EXPECT_EQ(holder.kind, DebugPortHolder::Kind::foreign);
    EXPECT_NE(holder.holder.find((dir / "别的账号").string()), std::string::npos) << holder.holder;
    // Ownership depends on the profile that asks: the same port and the same browser are "own"
    // when the question comes with that browser's folder.
    EXPECT_EQ(debug_port_holder(options.user_data_dir.string(), own.port).kind, DebugPortHolder::Kind::own);

    // Counted before and after, because a launcher that attached for a moment could have opened a
    // tab in the other profile's browser.
    const size_t tabs_before = CdpBrowser::attach(foreign.port(), Millis(10000))->tabs(Millis(10000)).size();
    try {
        launcher._browser(own, {}, true);
        ADD_FAILURE() << "attached to another profile's browser";
    } catch (const DebugPortRefused& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("127.0.0.1:" + std::to_string(own.port)), std::string::npos) << message;
        EXPECT_NE(message.find((dir / "别的账号").string()), std::string::npos) << message;
    }
    // The refusal has to clean up its own side and leave the other side alone: no Chrome of the
    // account remains, and the foreign one still runs.
    EXPECT_TRUE(profile_chrome_processes(own.profile_dir).empty());
    EXPECT_TRUE(foreign.running());
    EXPECT_EQ(CdpBrowser::attach(foreign.port(), Millis(10000))->tabs(Millis(10000)).size(), tabs_before);
    EXPECT_THROW(require_own_debug_port("发布号", own.profile_dir, own.port), DebugPortRefused);
}

// A listener of another system user is named as such and refused.
TEST(ForeignPort, AnotherUsersListenerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    const int port = ot::free_loopback_port();
    // The program sleeps for 30 s and then exits, so it does not stay behind for long if the test
    // stops early.
    const std::string script =
        "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('127.0.0.1'," + std::to_string(port) + "))\ns.listen(4)\ntime.sleep(30)\n";
    // setpriv changes user and group and then replaces itself with python3, so pid is the listener
    // itself and can be killed directly below.
    int pid = start_detached_process(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", script});
    bool listening = false;
    // Polls for up to 5 s (100 times 50 ms) until the port has a holder. No Chrome uses the
    // profile "/nowhere", so a holder cannot be taken for its own.
    for (int i = 0; i < 100 && !listening; ++i) {
        listening = debug_port_holder("/nowhere", port).kind != DebugPortHolder::Kind::nobody;
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening);
    DebugPortHolder holder = debug_port_holder("/nowhere", port);
    EXPECT_EQ(holder.kind, DebugPortHolder::Kind::foreign);
    // The message names neither program nor process number; it says only that another system
    // user's program holds the port.
    EXPECT_EQ(holder.holder, "本机另一个系统用户的程序");
    kill_process(pid);
}

// Nothing on the port is "nobody"; this test's own listener is a process of
// this user that is no Chrome.
TEST(ForeignPort, HoldersAreToldApart) {
    const int idle = ot::free_loopback_port();
    EXPECT_EQ(debug_port_holder("/p", idle).kind, DebugPortHolder::Kind::nobody);
    SilentListener silent;
    DebugPortHolder holder = debug_port_holder("/p", silent.port());
    EXPECT_EQ(holder.kind, DebugPortHolder::Kind::foreign);
    EXPECT_NE(holder.holder.find("进程 " + std::to_string(::getpid())), std::string::npos) << holder.holder;
    EXPECT_NE(holder.holder.find("不是 Chrome"), std::string::npos) << holder.holder;
}

}  // namespace

namespace {

// UDP datagrams that reach a local "STUN server" while a page gathers ICE
// candidates in a Chromium with the given switches.
int stun_datagrams(const std::vector<std::string>& switches, bool account_profile) {
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system choose a free port; getsockname() below reads back which one, and the
    // page needs it for its STUN address.
    address.sin_port = 0;
    EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length);
    const int stun_port = ntohs(address.sin_port);

    httplib::Server pages;
    // Without a data channel or media the offer has nothing to gather candidates for, and
    // setLocalDescription() is what starts the gathering. The local server sends no STUN answer,
    // since only the arrival of packets counts.
    const std::string page =
        "<script>const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:127.0.0.1:" + std::to_string(stun_port) +
        "'}]}); pc.createDataChannel('x'); pc.createOffer().then(o => pc.setLocalDescription(o));</script>";
    pages.Get("/rtc", [&](const httplib::Request&, httplib::Response& r) { r.set_content(page, "text/html"); });
    const int page_port = pages.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { pages.listen_after_bind(); });
    while (!pages.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    int datagrams = 0;
    {
        // Declared before the browser, so it is destroyed after it and the folder outlives the
        // process that writes into it.
        ot::TempDir profile;
        ot::ChromiumOptions options;
        options.extra_switches = switches;
        options.user_data_dir = profile / "账号";
        // Has to happen before the start, because Chrome reads its preferences when it comes up.
        if (account_profile) apply_account_browser_preferences(options.user_data_dir.string());
        options.start_url = "http://127.0.0.1:" + std::to_string(page_port) + "/rtc";
        ot::ChromiumProcess chromium(options);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // recv() would block for good when no packet comes, which is the expected result for an
        // account profile. The 200 ms limit lets the loop look at its 5 s deadline again.
        timeval wait{0, 200000};
        ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[1500];
        while (std::chrono::steady_clock::now() < until)
            if (::recv(udp, buffer, sizeof buffer, 0) > 0) ++datagrams;
    }
    pages.stop();
    serving.join();
    ::close(udp);
    return datagrams;
}

}  // namespace

// A page's WebRTC sends no UDP around the account's proxy: without the
// account's preference the same page reaches the STUN server over UDP.
TEST(AccountBrowserSwitches, WebRtcSendsNoUdpAroundTheProxy) {
    ORVANE_REQUIRE(ot::Requirement::chromium);
    // No proxy listens on this port. The page loads all the same, because Chrome by default goes
    // to loopback addresses without a proxy.
    std::vector<std::string> proxied = {"--proxy-server=http://127.0.0.1:" + std::to_string(ot::free_loopback_port())};
    // This is the control run: the same page and proxy without the account's settings must produce
    // packets, or a count of 0 in the second run would mean nothing.
    const int without = stun_datagrams(proxied, false);
    std::vector<std::string> account = account_browser_switches();
    account.insert(account.end(), proxied.begin(), proxied.end());
    const int with = stun_datagrams(account, true);
    EXPECT_GT(without, 0) << "the page did not gather candidates at all: the check proves nothing";
    EXPECT_EQ(with, 0);
}

TEST(AccountBrowserSwitches, ThePreferenceKeepsWhatChromeWrote) {
    ot::TempDir dir;
    const fs::path prefs = dir / "账号" / "Default" / "Preferences";
    fs::create_directories(prefs.parent_path());
    // The file already has a webrtc object. The policy must be added inside it, since replacing
    // the object would lose multiple_routes_enabled.
    ot::write_text(prefs, R"({"profile":{"name":"x"},"webrtc":{"multiple_routes_enabled":false}})");
    apply_account_browser_preferences((dir / "账号").string());
    Json written = Json::parse(ot::read_text(prefs));
    EXPECT_EQ(written["profile"]["name"], "x");
    EXPECT_EQ(written["webrtc"]["multiple_routes_enabled"], false);
    EXPECT_EQ(written["webrtc"]["ip_handling_policy"], "disable_non_proxied_udp");
}

// A file the reading rule refuses is replaced like a damaged one rather than
// kept or left to stop the launch; one just within the rule is kept.
TEST(AccountBrowserSwitches, ARefusedPreferencesFileIsReplacedLikeADamagedOne) {
    // The outer object is one level and the arrays give the rest, so nested(64) is one object
    // around 63 arrays.
    auto nested = [](int levels) {
        return R"({"profile":{"name":"x"},"deep":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    struct Case {
        const char* name;
        std::string text;
        bool kept;
    };
    // The text around the padding is 33 bytes long. With 40 bytes less padding than 16 MB
    // (16,777,216) the file is 7 bytes under the limit, and with the full padding it is 33 bytes
    // over. The NUL is appended as a single character, because a C string would end there and lose
    // the rest.
    const std::vector<Case> cases = {
        {"not JSON", "{not json", false},
        {"not an object", "[1, 2]", false},
        {"64 levels", nested(64), true},
        {"65 levels", nested(65), false},
        {"NUL byte", std::string(R"({"profile":{"name":"x"}})") + '\0' + "{}", false},
        {"just under 16 MB", R"({"profile":{"name":"x"},"pad":")" + std::string((16 << 20) - 40, 'a') + "\"}", true},
        {"over 16 MB", R"({"profile":{"name":"x"},"pad":")" + std::string(16 << 20, 'a') + "\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ot::TempDir dir;
        const fs::path prefs = dir / "账号" / "Default" / "Preferences";
        fs::create_directories(prefs.parent_path());
        ot::write_text(prefs, c.text);
        ASSERT_NO_THROW(apply_account_browser_preferences((dir / "账号").string()));
        Json written = Json::parse(ot::read_text(prefs));
        EXPECT_EQ(written["webrtc"]["ip_handling_policy"], "disable_non_proxied_udp");
        // The profile entry was in the file beforehand, so it shows whether the old content was
        // merged or thrown away.
        EXPECT_EQ(written.contains("profile"), c.kept);
    }
}
