#include "browser/browser_settings.h"
#include "browser/chrome_command.h"

#include "common/app_error.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane;

namespace {

TEST(BrowserSettings, PagesOnTheConfiguredHost) {
    BrowserSettings real;
    EXPECT_EQ(real.creator_home_url(), "https://www.tiktok.com/tiktokstudio");
    EXPECT_EQ(real.creator_publish_url(), "https://www.tiktok.com/tiktokstudio/upload?from=webapp");
    EXPECT_EQ(real.creator_manage_url(), "https://www.tiktok.com/tiktokstudio/content");
    EXPECT_EQ(real.home_url(), "https://www.tiktok.com/");
    EXPECT_EQ(real.creator_center_host, DEFAULT_CREATOR_CENTER_HOST);

    BrowserSettings read =
        browser_settings_from(Json{{"platform_web_url", "https://studio.example/"}, {"creator_center_host", ""}});
    EXPECT_EQ(read.creator_manage_url(), "https://studio.example/tiktokstudio/content");
    EXPECT_EQ(read.creator_center_host, "studio.example");

    BrowserSettings local = browser_settings_from(Json{{"platform_web_url", "http://127.0.0.1:7777/"}});
    EXPECT_EQ(local.creator_home_url(), "http://127.0.0.1:7777/tiktokstudio");
    // The derived host has no port, although the page address above keeps :7777.
    EXPECT_EQ(local.creator_center_host, "127.0.0.1");

    EXPECT_EQ(browser_settings_from(Json::object()), checked_browser_settings(BrowserSettings{}));
    // JSON that is not an object gives the plain defaults instead of an error.
    EXPECT_EQ(browser_settings_from(Json::array()), BrowserSettings{});
}

TEST(BrowserSettings, PlainHttpOnlyForALoopbackReplica) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://www.example.com", true},  {"HTTPS://Studio.Example/", true}, {"http://127.0.0.1:9", true},
        {"http://localhost:8080/", true},   {"http://[::1]:80", true},         {"http://www.example.com", false},
        {"ftp://127.0.0.1", false},         {"www.example.com", false},        {"http://127.0.0.1.example.com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        BrowserSettings s;
        s.platform_web_url = c.url;
        if (c.allowed) {
            EXPECT_NO_THROW(checked_browser_settings(s));
        } else {
            try {
                checked_browser_settings(s);
                ADD_FAILURE() << "accepted";
            } catch (const AppError& e) {
                EXPECT_STREQ(e.what(), "平台网页地址必须使用 HTTPS（本地测试地址除外）。");
            }
        }
    }
}

TEST(ChromeDiscovery, SettingThenPath) {
    orvane::testing::TempDir dir;
    fs::path own = dir / "my-chrome";
    orvane::testing::write_text(own, "#!/bin/sh\n");
    fs::permissions(own, fs::perms::owner_all);

    BrowserSettings s;
    s.chrome_path = own.string();
    EXPECT_EQ(locate_chrome(s), own.string());
    EXPECT_EQ(chrome_path(s), own.string());

    // A configured browser that does not exist is not replaced by another.
    s.chrome_path = (dir / "missing-chrome").string();
    // The two lookups report the same result differently: locate_chrome returns an empty text,
    // chrome_path throws the message meant for the user.
    EXPECT_EQ(locate_chrome(s), "");
    try {
        chrome_path(s);
        ADD_FAILURE() << "a configured browser that does not exist must not be replaced";
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "没有找到谷歌浏览器，请先安装 Google Chrome。");
    }

    // Without a setting: the names on PATH, in order.
    fs::path bin = dir / "bin";
    fs::create_directories(bin);
    // Both names exist at first, so the result shows their order: google-chrome wins, and chromium
    // is found once the other is removed.
    for (const char* name : {"chromium", "google-chrome"}) {
        orvane::testing::write_text(bin / name, "#!/bin/sh\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    // This file lacks the execute bit and must be passed over in both lookups below.
    orvane::testing::write_text(bin / "chrome", "not executable");
    const char* old_path = std::getenv("PATH");
    // The value is copied because the pointer from getenv may no longer hold the old text after
    // setenv.
    std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (":" + bin.string()).c_str(), 1);
    // PATH now starts with an empty entry, which POSIX reads as the current folder; the lookup
    // still has to arrive at the full path in bin.
    s.chrome_path.clear();
    EXPECT_EQ(locate_chrome(s), (bin / "google-chrome").string());
    fs::remove(bin / "google-chrome");
    EXPECT_EQ(locate_chrome(s), (bin / "chromium").string());
    ::setenv("PATH", saved.c_str(), 1);
}

TEST(ChromeCommands, PublishingLineAndTheRootSwitch) {
    EXPECT_EQ(running_as_root(), ::geteuid() == 0);
    const std::vector<std::string> root = no_sandbox_switches();
    EXPECT_EQ(root, running_as_root() ? std::vector<std::string>{"--no-sandbox"} : std::vector<std::string>{});

    BrowserProfile profile{"账号1", "/srv/p/账号 1", 11600};
    std::vector<std::string> expected = {"/opt/chrome",
                                         "--proxy-server=http://127.0.0.1:9000",
                                         "--user-data-dir=/srv/p/账号 1",
                                         "--remote-debugging-port=11600",
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-popup-blocking",
                                         "--window-size=1920,1080"};
    const std::vector<std::string> account = account_browser_switches();
    std::vector<std::string> visible = expected;
    visible.insert(visible.end(), account.begin(), account.end());
    visible.insert(visible.end(), root.begin(), root.end());
    visible.push_back("about:blank");
    EXPECT_EQ(publishing_command("/opt/chrome", {"--proxy-server=http://127.0.0.1:9000"}, profile, false), visible);
    expected.push_back("--headless=new");
    expected.insert(expected.end(), account.begin(), account.end());
    expected.insert(expected.end(), root.begin(), root.end());
    expected.push_back("about:blank");
    EXPECT_EQ(publishing_command("/opt/chrome", {"--proxy-server=http://127.0.0.1:9000"}, profile, true), expected);
}

}  // namespace
