/*
 * Tests how a browser launch decides that DevTools is reachable and what happens when it is not.
 * The probe tests turn to a real Chromium, a listener that stays silent, unusable ports and a
 * small HTTP server whose answer changes from case to case. The launch tests run a shell script in
 * place of Chrome. The script writes its arguments to the file "started", so that file tells both
 * whether a process ran and with which switches.
 */
#include "browser/browser_launcher.h"

#include "common/app_error.h"
#include "support/chromium_fixture.h"
#include "support/requirements.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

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
    // A wait of 0 seconds still has to probe once, or a browser that is already up would count as
    // not ready.
    EXPECT_TRUE(BrowserLauncher::wait_devtools_ready(chromium.port(), 0));
    EXPECT_EQ(BrowserLauncher::_devtools_ws(chromium.port()), chromium.websocket_url());

    // The connection opens but no answer follows, so only the probe's own time limit can end this
    // call.
    SilentListener silent;
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(BrowserLauncher::_devtools_ready(silent.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3)) << "the probe has its 1 s limit";
    const int idle = ot::free_loopback_port();
    // Ports outside 1 to 65535 must give false, not an exception or a shortened number: 70000 cut
    // to 16 bits would probe port 4464.
    for (int port : {idle, 0, -1, 70000}) EXPECT_FALSE(BrowserLauncher::_devtools_ready(port)) << port;
    EXPECT_THROW(BrowserLauncher::_devtools_ws(idle), AppError);
    EXPECT_FALSE(BrowserLauncher::wait_devtools_ready(idle, 0.3));
}

TEST(DevtoolsProbe, AnAnswerWithoutAddressIsNotReady) {
    httplib::Server server;
    std::string body = R"({"Browser": "Chrome/1"})";
    // The handler holds body by reference, so assigning it in the loop below changes the next
    // answer without a new server.
    server.Get("/json/version", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content(body, "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Ready takes a non-empty string under webSocketDebuggerUrl; a wrong type, a wrong top level
    // or broken JSON means false, not an error.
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
        ot::write_text(chrome, "#!/bin/sh\necho \"$@\" > '" + (dir_ / "started").string() + "'\n");
        fs::permissions(chrome, fs::perms::owner_all);
        BrowserSettings settings;
        settings.chrome_path = chrome.string();
        return settings;
    }
    bool started() const { return fs::exists(dir_ / "started"); }
    // Each call picks a port anew, so a test that compares against the profile later must keep one
    // copy.
    BrowserProfile profile() const { return {"发布号", (dir_ / "发布号").string(), ot::free_loopback_port()}; }

    ot::TempDir dir_;
};

TEST_F(Launching, RefusedProxyStartsNothing) {
    BrowserLauncher launcher(fake_chrome());
    // The proxy switches come from a callback. Its exception has to reach the caller unchanged and
    // before any process is started.
    auto refuse = [] () -> std::vector<std::string> { throw AppError("代理未通过检测"); };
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
    // The script never opens DevTools, so the full wait always runs out; half a second keeps the
    // test short.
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
    // Searching backwards from position 0 makes this a prefix check: the proxy switch comes first,
    // then the profile folder.
    EXPECT_EQ(line.rfind("--proxy-server=socks5://127.0.0.1:1 --user-data-dir=" + p.profile_dir, 0), 0u) << line;
    EXPECT_NE(line.find("--headless=new"), std::string::npos) << line;

    BrowserSettings missing;
    missing.chrome_path = (dir_ / "no-chrome").string();
    BrowserLauncher without(missing);
    EXPECT_THROW(without._launch_profile_chrome(p, {}, true), AppError);
}

}  // namespace
