// Account browsers end to end: real Chromium, our DevTools client and the
// creator-studio sandbox.
#include "account_support.h"

#include "accounts/account_service.h"
#include "browser/browser_launcher.h"
#include "browser/profile_processes.h"
#include "common/app_error.h"
#include "common/text.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "publishing/publish_browser.h"
#include "sandbox/studio_sandbox.h"
#include "support/chromium_fixture.h"
#include "support/requirements.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::AccountEnvironment;
using orvane::testing::DebugPortRangeLock;
using orvane::testing::processes_naming_profile;
using orvane::testing::wait_until;
using orvane::StudioSandbox;

namespace {

// The browser process of a profile: the one whose arguments are still
// NUL-separated and carry no "--type=".
ProcessInfo browser_process(const std::string& profile) {
    // Helper processes can show their whole command line as one blank-joined argument, and the
    // size test drops those. The "--type=" test drops helpers whose arguments stayed separate.
    // What remains is the browser itself.
    for (const ProcessInfo& p : profile_chrome_processes(profile))
        if (p.arguments.size() > 1 && !command_line_contains(p.arguments, "--type=")) return p;
    // No match gives a default-constructed entry instead of an error, so a test that relies on the
    // pid first asserts that it is positive.
    return {};
}

// The size check has to come first: with a tail longer than the whole list, all.end() -
// tail.size() would point before the beginning. With 12 arguments and a tail of 7, the comparison
// starts at index 5 and whatever a wrapper put in front is ignored.
bool ends_with_arguments(const std::vector<std::string>& all, const std::vector<std::string>& tail) {
    return all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - tail.size());
}

// The operator signs in inside the account's browser.
void sign_in(const Account& account, const StudioSandbox& sandbox) {
    // Attaches through the port stored in the account, so the browser must already answer there.
    // The tests wait on wait_devtools_ready before they call this helper.
    auto browser = CdpBrowser::attach(account.port, Millis(10000));
    auto page = browser->latest_page(Millis(10000));
    page->navigate(sandbox.url("/login/signin"), LoadMode::eager, Millis(15000));
    // The sign-in page moves on to the studio by itself, so the address is polled until it
    // contains "/tiktokstudio". ASSERT_TRUE may only be used in a function returning void, and on
    // failure it leaves this helper, not the calling test.
    ASSERT_TRUE(wait_until([&] { return page->url(Millis(5000)).find("/tiktokstudio") != std::string::npos; }, std::chrono::seconds(10)))
        << page->url(Millis(5000)) << " " << page->body_text(Millis(5000));
    // Gives up the DevTools connection but leaves Chrome running, because the tests go on to
    // confirm, re-read or validate in this same browser. Contrast quit(), which ends the process.
    browser->disconnect();
}

// Fixture for the tests that need a real Chromium. The sandbox plays the platform, and the
// environment's browser settings point at it, so each launch, sign-in and identity read goes to a
// local server whose state the test can change and whose page hits it can count.
class AccountBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        // gtest does not run the test body when SetUp skips or fails fatally, so the requirement
        // belongs here and not at the top of each test.
        ORVANE_REQUIRE(orvane::testing::Requirement::chromium);
    }
    // Declared first so that it is built first and destroyed last: the debug port range stays
    // locked until the environment and the sandbox are gone.
    DebugPortRangeLock lock_;
    StudioSandbox sandbox_;
    // Its initializer reads sandbox_.base_url(), so it must stay declared after sandbox_.
    AccountEnvironment env_{sandbox_.base_url()};
};

// Takes one account through its whole life. Each stage passes on the record returned by the stage
// before, because confirming and re-reading return a changed copy with the new identity and cookie
// backup and leave the argument as it was.
TEST_F(AccountBrowser, CreateSignInConfirmRestoreRereadDelete) {
    AccountService& service = env_.service();
    Account created = service.create_and_launch(DEFAULT_GROUP, "账号1");
    EXPECT_EQ(fs::path(created.profile_dir), service.profile_root() / "账号1");
    EXPECT_TRUE(fs::is_directory(created.profile_dir));
    EXPECT_EQ(created.status, ACCOUNT_STATUS_WAITING);
    EXPECT_GE(created.port, TIKTOK_DEBUG_PORT_START);
    EXPECT_LE(created.port, TIKTOK_DEBUG_PORT_END);
    // The service keeps the launched pid under the account name; 0 stands for no process, which is
    // what the check after confirmation expects.
    EXPECT_GT(service.process_for("账号1"), 0);
    ASSERT_TRUE(BrowserLauncher::wait_devtools_ready(created.port, 20));

    // Chrome really runs with our command line (after what the test wrapper adds).
    std::vector<std::string> expected = service.first_login_command("", {}, created);
    // The first element is the program path, which says nothing about the switches, so it is
    // dropped before comparing.
    expected.erase(expected.begin());
    // Chromium lists the page address before its switches in /proc.
    std::vector<std::string> seen = browser_process(created.profile_dir).arguments;
    // The start address is the last element of the command. It is taken off the list and counted
    // on its own, since the running process shows it in another position, while the switches must
    // still match in order as the tail.
    std::string url = expected.back();
    expected.pop_back();
    EXPECT_TRUE(ends_with_arguments(seen, expected)) << join(seen, " | ");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), url), 1) << join(seen, " | ");

    sign_in(created, sandbox_);
    // Confirming reads the identity from the signed-in studio, stores it with an encrypted copy of
    // the cookies and then closes the browser. The checks below follow those effects in turn.
    Account confirmed = service.confirm_login(created);
    EXPECT_EQ(confirmed.name, "小店日常");
    EXPECT_EQ(confirmed.tiktok_id, "shop_01");
    EXPECT_EQ(confirmed.followers, "3.5万");
    EXPECT_EQ(confirmed.status, ACCOUNT_STATUS_OK);
    // Fatal, because the text is decrypted two lines further down. The next check makes sure that
    // the cookie name cannot be read in the stored form.
    ASSERT_TRUE(starts_with(confirmed.cookie_secret, "dpapi:"));
    EXPECT_EQ(confirmed.cookie_secret.find("sessionid"), std::string::npos);
    Json cookies = Json::parse(unprotect_local_secret(confirmed.cookie_secret));
    ASSERT_TRUE(cookies.is_array());
    bool has_session = false;
    // Once has_session is true it stays true, whatever cookies follow. The "" default covers an
    // entry without a name, which then simply does not match.
    for (const Json& c : cookies) has_session = has_session || c.value("name", "") == StudioSandbox::SESSION_COOKIE;
    EXPECT_TRUE(has_session);
    ASSERT_EQ(env_.store().accounts().size(), 1u);
    EXPECT_EQ(env_.store().accounts()[0], confirmed);
    // The service forgets the pid before it returns, while the operating system may need a moment
    // to end all Chrome processes. That is why the next check polls and this one does not.
    EXPECT_EQ(service.process_for("账号1"), 0);
    EXPECT_TRUE(wait_until([&] { return profile_chrome_processes(created.profile_dir).empty(); }, std::chrono::seconds(10)));

    // The session cookie is gone from the browser: the backup signs it in again.
    service.open_visual(confirmed);
    ASSERT_TRUE(PublishBrowser::_devtools_ready(confirmed.port));
    {
        auto browser = CdpBrowser::attach(confirmed.port, Millis(10000));
        browser->clear_cookies(Millis(10000));
        browser->disconnect();
    }
    // Taken after the cookies were cleared and before the second confirmation. An unchanged count
    // afterwards proves that the login came back from the stored cookies and not from a new
    // sign-in.
    int sessions = sandbox_.sessions_issued();
    Account restored = service.confirm_login(confirmed);
    EXPECT_EQ(restored.name, "小店日常");
    EXPECT_EQ(sandbox_.sessions_issued(), sessions);
    EXPECT_TRUE(wait_until([&] { return profile_chrome_processes(created.profile_dir).empty(); }, std::chrono::seconds(10)));

    // Re-reading through the avatar popover of the open studio tab.
    service.open_visual(restored);
    {
        auto browser = CdpBrowser::attach(restored.port, Millis(10000));
        // The re-read works on the page as it stands, so the studio must have rendered its account
        // text first. An open tab with the right address is not enough.
        ASSERT_TRUE(wait_until(
            [&] {
                // The tab list is fetched again on each poll, because a tab's address can still
                // change while the studio loads.
                for (const CdpTarget& t : browser->tabs(Millis(5000)))
                    if (starts_with(t.url, env_.browser_settings.creator_home_url()) &&
                        browser->page(t.id, Millis(5000))->body_text(Millis(5000)).find("TikTok账号") != std::string::npos)
                        return true;
                return false;
            },
            std::chrono::seconds(15)));
        browser->disconnect();
    }
    // Page loads before the re-read. The same number afterwards shows that it neither navigated
    // nor reloaded the operator's tab.
    int loads = sandbox_.hits("/tiktokstudio");
    Account reread = service.reread_account_from_current_page(restored);
    EXPECT_EQ(reread.name, "小店日常");
    EXPECT_EQ(reread.tiktok_id, "shop_01");
    EXPECT_EQ(reread.followers, "3.5万");
    // A re-read also takes a new cookie backup, so the secret may not be the one handed in.
    EXPECT_NE(reread.cookie_secret, restored.cookie_secret);
    EXPECT_EQ(sandbox_.hits("/tiktokstudio"), loads);
    // Unlike confirmation, a re-read leaves the operator's browser open.
    ASSERT_TRUE(PublishBrowser::_devtools_ready(reread.port));
    {
        auto browser = CdpBrowser::attach(reread.port, Millis(10000));
        for (const CdpTarget& t : browser->tabs(Millis(5000))) {
            if (!starts_with(t.url, env_.browser_settings.creator_home_url())) continue;
            // To read the identity the service opens the avatar popover; a computed display of
            // "none" shows that it closed it again.
            Json open = browser->page(t.id, Millis(5000))
                            ->evaluate("getComputedStyle(document.querySelector('.user-info-popper')).display", Millis(5000));
            EXPECT_EQ(open, "none");
        }
        browser->disconnect();
    }

    // The operator reloads the page after the platform changed the profile;
    // an id too short to be one keeps the stored id.
    StudioSandbox::Identity changed = sandbox_.identity();
    // These values are served by the sandbox only from the next page load on. As the re-read does
    // not reload, the test does so itself below.
    changed.nickname = "新昵称";
    changed.tiktok_id = "ab";
    changed.followers = "120";
    sandbox_.set_identity(changed);
    {
        auto browser = CdpBrowser::attach(reread.port, Millis(10000));
        for (const CdpTarget& t : browser->tabs(Millis(5000)))
            if (starts_with(t.url, env_.browser_settings.creator_home_url())) browser->page(t.id, Millis(5000))->reload(LoadMode::eager, Millis(15000));
        browser->disconnect();
    }
    // Nickname and follower count are replaced, while "ab" is refused as an id and "shop_01" from
    // the earlier record survives. The account is saved under its new name in place of the old
    // one, so the store still holds one record.
    Account renamed = service.reread_account_from_current_page(reread);
    EXPECT_EQ(renamed.name, "新昵称");
    EXPECT_EQ(renamed.tiktok_id, "shop_01");
    EXPECT_EQ(renamed.followers, "120");
    ASSERT_EQ(env_.store().accounts().size(), 1u);
    EXPECT_EQ(env_.store().accounts()[0].name, "新昵称");

    // The re-read left Chrome running on this profile, so deletion has to end those processes as
    // well as remove the folder and the record.
    service.delete_account(renamed);
    EXPECT_FALSE(fs::exists(created.profile_dir));
    EXPECT_TRUE(env_.store().accounts().empty());
    EXPECT_TRUE(processes_naming_profile(created.profile_dir).empty());
}

// Covers an account whose browser still shows the login page. Both operations must refuse with
// their own message, and the confirmation must leave browser and status untouched so that the
// operator can finish signing in.
TEST_F(AccountBrowser, ConfirmationAndRereadOnTheLoginPage) {
    AccountService& service = env_.service();
    Account created = service.create_and_launch(DEFAULT_GROUP, "未登录号");
    ASSERT_TRUE(BrowserLauncher::wait_devtools_ready(created.port, 20));
    try {
        service.confirm_login(created);
        // Reached only if nothing was thrown; without it a missing exception would pass unnoticed.
        // The other try blocks that contain ADD_FAILURE rely on the same pattern.
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "当前浏览器还没有完成登录，请扫码完成后再点击“已登录”。");
    }
    EXPECT_EQ(env_.store().accounts()[0].status, ACCOUNT_STATUS_WAITING);
    // The browser stays open for the operator to finish signing in.
    EXPECT_TRUE(PublishBrowser::_devtools_ready(created.port));
    // Only the copy handed to confirm_login carries the backup. Without a login in the browser the
    // service falls back to it.
    Account bad_backup = created;
    // Decrypts correctly, but to a JSON object where a list of cookies is expected, so the failure
    // comes from the format check and not from the decryption.
    bad_backup.cookie_secret = protect_local_secret(R"({"name": "sessionid"})");
    try {
        service.confirm_login(bad_backup);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "完整 Cookie 已保存，但恢复登录失败：Cookie 备份格式无效");
    }
    try {
        // The only tab is on the login page, not the studio, and the re-read reports this instead
        // of navigating there.
        service.reread_account_from_current_page(created);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(),
                     "没有找到已打开的TikTok Studio页面。请保持当前登录页面打开后重新读取，软件不会再自动跳转或刷新页面。");
    }
}

// A creator studio Chrome cannot reach at all is said to be unreachable,
// with Chrome's reason, not as a nickname that could not be read.
TEST_F(AccountBrowser, AnUnreachableStudioIsNamedAsSuch) {
    AccountEnvironment unreachable;  // port 9 of this machine: nothing listens
    AccountService& service = unreachable.service();
    Account created = service.create_and_launch(DEFAULT_GROUP, "断网号");
    unreachable.remember_profile(created.profile_dir);
    ASSERT_TRUE(BrowserLauncher::wait_devtools_ready(created.port, 20));
    const auto began = std::chrono::steady_clock::now();
    std::string message;
    try {
        service.confirm_login(created);
    } catch (const AppError& e) {
        message = e.what();
    }
    // Chrome refuses port 9 before connecting; any reason it gives is named.
    EXPECT_EQ(message, "无法打开创作者中心：浏览器禁止访问该端口（ERR_UNSAFE_PORT）。请检查网络或账号代理后重试，账号状态没有改变。");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
}

// A browser that dies while the confirmation waits for the studio ends the
// wait at once with the browser's error instead of spinning out the 30
// seconds on a dead connection.
TEST_F(AccountBrowser, ConfirmationEndsAtOnceWhenTheBrowserDies) {
    AccountService& service = env_.service();
    Account created = service.create_and_launch(DEFAULT_GROUP, "断开号");
    ASSERT_TRUE(BrowserLauncher::wait_devtools_ready(created.port, 20));
    sign_in(created, sandbox_);
    // The studio never finishes loading, so the confirmation keeps looking.
    sandbox_.set_home_state(StudioSandbox::HomeState::loading);
    // Counted before the confirmation starts, so that one further hit tells the thread below that
    // confirm_login has requested the studio page.
    const int loads = sandbox_.hits("/tiktokstudio");
    std::thread crash([&] {
        // If that request does not come within 20 seconds, the thread ends without killing
        // anything, and the message check below reports the failure.
        if (!wait_until([&] { return sandbox_.hits("/tiktokstudio") > loads; }, std::chrono::seconds(20))) return;
        // Gives the confirmation time to get from requesting the page to waiting for its content,
        // which is the phase under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (const ProcessInfo& p : profile_chrome_processes(created.profile_dir)) kill_process(p.pid);
    });
    auto began = std::chrono::steady_clock::now();
    std::string message;
    try {
        service.confirm_login(created);
    } catch (const AppError& e) {
        message = e.what();
    }
    auto took = std::chrono::steady_clock::now() - began;
    // Joined before the checks: the thread uses locals by reference, and destroying a std::thread
    // that is still joinable terminates the program.
    crash.join();
    EXPECT_TRUE(starts_with(message, "浏览器连接已断开")) << message;
    // The browser dies about 1.5 seconds after the page request, so 20 seconds leave room for a
    // slow machine and still lie clearly below the full 30-second wait.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(env_.store().accounts()[0].status, ACCOUNT_STATUS_WAITING);
}

// The same for the re-read while it waits for the avatar popover's nickname.
TEST_F(AccountBrowser, RereadEndsWithTheBrowserErrorWhenTheBrowserDies) {
    AccountService& service = env_.service();
    StudioSandbox::Identity nameless = sandbox_.identity();
    // Without a nickname the popover stays incomplete, which keeps the re-read waiting until the
    // browser is killed.
    nameless.nickname = "";
    sandbox_.set_identity(nameless);
    Account created = service.create_and_launch(DEFAULT_GROUP, "弹层号");
    ASSERT_TRUE(BrowserLauncher::wait_devtools_ready(created.port, 20));
    sign_in(created, sandbox_);
    std::thread crash([&] {
        // A re-read loads no page, so there is no hit to wait for as in the confirmation test, and
        // a fixed delay has to do.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (const ProcessInfo& p : profile_chrome_processes(created.profile_dir)) kill_process(p.pid);
    });
    std::string message;
    try {
        service.reread_account_from_current_page(created);
    } catch (const AppError& e) {
        message = e.what();
    }
    crash.join();
    // Accepts the text anywhere in the message, whereas the confirmation test requires it at the
    // start.
    EXPECT_NE(message.find("浏览器连接已断开"), std::string::npos) << message;
    EXPECT_EQ(env_.store().accounts()[0].status, ACCOUNT_STATUS_WAITING);
}

TEST_F(AccountBrowser, ValidateLoginObservesTargets) {
    AccountService& service = env_.service();
    Account account = service.create_and_launch(DEFAULT_GROUP, "检测号");
    ASSERT_TRUE(BrowserLauncher::wait_devtools_ready(account.port, 20));
    sign_in(account, sandbox_);
    // Remembered so that the check after validation can show that this very process survived, not
    // merely that some browser answers.
    int browser_pid = browser_process(account.profile_dir).pid;

    // A Chrome already answering is only watched, never closed.
    auto [ok, detail] = service.validate_login(account);
    EXPECT_TRUE(ok);
    // The caller gets the text with a leading "登录正常，"; the stored detail below has only the part
    // after it.
    EXPECT_EQ(detail, "登录正常，创作者中心账号路由可访问");
    EXPECT_EQ(env_.store().accounts()[0].status, ACCOUNT_STATUS_OK);
    EXPECT_EQ(env_.store().accounts()[0].status_detail, "创作者中心账号路由可访问");
    EXPECT_TRUE(process_alive(browser_pid));
    // The operator closes the window (Chrome writes its cookie store).
    CdpBrowser::attach(account.port, Millis(10000))->quit(Millis(10000));
    // The next validation must find neither a listener on the port nor a process using the
    // profile, otherwise it would watch the old browser again instead of starting its own.
    ASSERT_TRUE(wait_until([&] { return processes_naming_profile(account.profile_dir).empty(); }, std::chrono::seconds(10)));

    // Nothing answers: a headless check browser, always closed afterwards.
    std::tie(ok, detail) = service.validate_login(account);
    EXPECT_TRUE(ok) << detail;
    EXPECT_TRUE(processes_naming_profile(account.profile_dir).empty());

    // The cookies stay in the profile, but the sandbox no longer accepts them and sends the studio
    // address to the login page.
    sandbox_.revoke_sessions();
    // The record handed in has status OK. A redirect to the login page is a definite answer, so it
    // overrides that status with EXPIRED.
    std::tie(ok, detail) = service.validate_login(env_.store().accounts()[0]);
    EXPECT_FALSE(ok);
    EXPECT_EQ(detail, "登录失效，需要重新扫码登录");
    EXPECT_EQ(env_.store().accounts()[0].status, ACCOUNT_STATUS_EXPIRED);
    EXPECT_EQ(env_.store().accounts()[0].status_detail, "创作者中心已经跳转登录页");
    EXPECT_TRUE(processes_naming_profile(account.profile_dir).empty());
}

// An account whose studio cannot be reached is not signed in: Chrome's
// error page keeps the studio's address in the tab listing, so only the page
// itself tells.
TEST_F(AccountBrowser, ValidateLoginWithTheStudioUnreachableIsIncomplete) {
    AccountEnvironment unreachable("http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port()));
    AccountService& service = unreachable.service();
    Account account;
    account.name = "未登录号";
    account.group = DEFAULT_GROUP;
    account.profile_dir = (service.profile_root() / "未登录号").string();
    account.port = orvane::testing::free_loopback_port();
    fs::create_directories(account.profile_dir);
    unreachable.store().upsert_account(account);
    unreachable.remember_profile(account.profile_dir);

    auto [ok, detail] = service.validate_login(account);
    EXPECT_FALSE(ok);
    EXPECT_EQ(detail.rfind("本次独立检测未完成：", 0), 0u) << detail;
    EXPECT_NE(detail.find("ERR_CONNECTION_REFUSED"), std::string::npos) << detail;
    const Account stored = unreachable.store().accounts()[0];
    EXPECT_EQ(stored.status, ACCOUNT_STATUS_UNCHECKED);
    EXPECT_EQ(stored.status_detail, detail);
    EXPECT_TRUE(processes_naming_profile(account.profile_dir).empty());
}

// Another profile's Chromium on the account's port is never used: no
// attach, no cookie restored into it, no status read from it.
TEST_F(AccountBrowser, AForeignChromeOnTheAccountsPortIsRefused) {
    AccountService& service = env_.service();
    Account account;
    account.name = "被占端口号";
    account.group = DEFAULT_GROUP;
    account.profile_dir = (service.profile_root() / "被占端口号").string();
    account.port = orvane::testing::free_loopback_port();
    account.status = ACCOUNT_STATUS_WAITING;
    account.cookie_secret = protect_local_secret(
        R"([{"name":"sessionid","value":"secret-of-this-account","domain":"127.0.0.1","path":"/"}])");
    fs::create_directories(account.profile_dir);
    env_.store().upsert_account(account);

    orvane::testing::TempDir foreign_dir;
    orvane::testing::ChromiumOptions options;
    options.port = account.port;
    options.user_data_dir = foreign_dir.path() / "另一个账号";
    orvane::testing::ChromiumProcess foreign(options);
    const std::string expected = "127.0.0.1:" + std::to_string(account.port);

    std::string message;
    try {
        service.confirm_login(account);
    } catch (const AppError& e) {
        message = e.what();
    }
    EXPECT_NE(message.find(expected), std::string::npos) << message;
    EXPECT_NE(message.find((foreign_dir.path() / "另一个账号").string()), std::string::npos) << message;
    EXPECT_NE(message.find("已拒绝连接"), std::string::npos) << message;

    auto [ok, detail] = service.validate_login(account);
    EXPECT_FALSE(ok);
    EXPECT_NE(detail.find(expected), std::string::npos) << detail;
    EXPECT_EQ(env_.store().accounts()[0].status, ACCOUNT_STATUS_UNCHECKED);

    // The foreign browser got nothing of the account.
    auto look = CdpBrowser::attach(foreign.port(), Millis(10000));
    EXPECT_EQ(look->cookies(Millis(10000)).dump().find("secret-of-this-account"), std::string::npos);
    EXPECT_EQ(look->tabs(Millis(10000)).size(), 1u);
    look->disconnect();
    EXPECT_TRUE(foreign.running());
    EXPECT_TRUE(profile_chrome_processes(account.profile_dir).empty());
}

// Headless browsers of the installation's profiles that a killed window left
// behind are closed at the next start; anything else is left alone.
TEST(LeftoverBrowsers, HeadlessBrowsersOfTheInstallationAreClosedAtStart) {
    ORVANE_REQUIRE(orvane::testing::Requirement::chromium);
    AccountEnvironment env;
    Account account;
    account.name = "遗留号";
    account.profile_dir = (env.app_dir() / "账号文件夹" / "遗留号").string();
    account.port = orvane::testing::free_loopback_port();
    env.store().upsert_account(account);
    orvane::testing::TempDir elsewhere;
    auto headless = [](const fs::path& profile) {
        orvane::testing::ChromiumOptions options;
        options.user_data_dir = profile;
        return std::make_unique<orvane::testing::ChromiumProcess>(options);
    };
    auto leftover = headless(account.profile_dir);
    auto rehearsal = headless(env.app_dir() / "assets" / "rehearsal" / "profiles" / "遗留号");
    auto foreign = headless(elsewhere / "别的程序");

    EXPECT_EQ(close_leftover_headless_browsers(env.app_dir(), env.store()), 2);
    EXPECT_FALSE(leftover->running());
    EXPECT_FALSE(rehearsal->running());
    EXPECT_TRUE(foreign->running());
    EXPECT_EQ(close_leftover_headless_browsers(env.app_dir(), env.store()), 0);
}

// A listener whose DevTools address points elsewhere gets no connection,
// so the cookie backup never travels there.
TEST(DevtoolsAddress, OnlyTheProbedLoopbackPortIsFollowed) {
    std::atomic<int> elsewhere_hits{0};
    httplib::Server elsewhere;
    elsewhere.Get(".*", [&](const httplib::Request&, httplib::Response& r) {
        ++elsewhere_hits;
        r.status = 404;
    });
    const int elsewhere_port = elsewhere.bind_to_any_port("127.0.0.1");
    std::thread elsewhere_thread([&] { elsewhere.listen_after_bind(); });
    while (!elsewhere.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    StudioSandbox fake;
    const std::string self = std::to_string(fake.port());
    const std::string addresses[] = {
        "ws://127.0.0.1:" + std::to_string(elsewhere_port) + "/devtools/browser/x",
        "ws://localhost:" + self + "/devtools/browser/x",
        "ws://192.0.2.1:" + self + "/devtools/browser/x",
        "ws://127.0.0.1:" + self + "@127.0.0.1:" + std::to_string(elsewhere_port) + "/devtools/browser/x",
        "wss://127.0.0.1:" + self + "/devtools/browser/x",
    };
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        fake.add_page("/json/version", [&](const httplib::Request&, httplib::Response& r) {
            r.set_content(Json{{"webSocketDebuggerUrl", address}}.dump(), "application/json");
        });
        EXPECT_THROW(PublishBrowser::_devtools_ws(fake.port()), AppError);
        EXPECT_THROW(CdpBrowser::attach(fake.port(), Millis(3000)), AppError);
    }

    // The cookie restore against such a listener sends nothing anywhere.
    fake.add_page("/json/version", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content(Json{{"webSocketDebuggerUrl", addresses[0]}}.dump(), "application/json");
    });
    AccountEnvironment env(fake.base_url());
    Account account;
    account.name = "假监听号";
    account.profile_dir = (env.app_dir() / "账号文件夹" / "假监听号").string();
    account.port = fake.port();
    account.cookie_secret = protect_local_secret(R"([{"name":"sessionid","value":"v","domain":"127.0.0.1","path":"/"}])");
    std::string message;
    try {
        env.service().confirm_login(account);
    } catch (const AppError& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("已拒绝连接"), std::string::npos) << message;
    EXPECT_EQ(elsewhere_hits.load(), 0);
    elsewhere.stop();
    elsewhere_thread.join();
}

// The folder "账号 1" is a textual prefix of "账号 10", so matching by a plain substring would close
// both browsers. The test runs the two side by side and closes the shorter one.
TEST_F(AccountBrowser, ClosingOneProfileLeavesItsPrefixSiblingRunning) {
    AccountService& service = env_.service();
    // Blanks in the path: Chromium's child processes show it inside one
    // blank-joined command line.
    Account one = service.create_and_launch(DEFAULT_GROUP, "账号 1");
    Account ten = service.create_and_launch(DEFAULT_GROUP, "账号 10");
    ASSERT_TRUE(BrowserLauncher::wait_devtools_ready(one.port, 20));
    ASSERT_TRUE(BrowserLauncher::wait_devtools_ready(ten.port, 20));
    // More than two processes means that helpers are running beside the browser, so the close has
    // children to find.
    ASSERT_TRUE(wait_until([&] { return profile_chrome_processes(one.profile_dir).size() > 2; }, std::chrono::seconds(10)));
    std::vector<ProcessInfo> ten_before = profile_chrome_processes(ten.profile_dir);
    ASSERT_GT(ten_before.size(), 2u);
    size_t joined = 0;
    // Adds 1 for each process whose command line arrived as a single string. At least one is
    // needed, or the blank-joined form would go untested.
    for (const ProcessInfo& p : profile_chrome_processes(one.profile_dir)) joined += p.arguments.size() == 1;
    EXPECT_GT(joined, 0u) << "children with one blank-joined command line are matched too";

    PublishBrowser::_close_profile_chrome(one.profile_dir);
    EXPECT_TRUE(processes_naming_profile(one.profile_dir).empty());
    EXPECT_FALSE(PublishBrowser::_devtools_ready(one.port));
    EXPECT_TRUE(PublishBrowser::_devtools_ready(ten.port));
    EXPECT_TRUE(process_alive(browser_process(ten.profile_dir).pid));
    // Chromium starts and ends helper processes as it likes, so only ask that
    // the sibling still has its children, not the same number of them.
    EXPECT_GT(profile_chrome_processes(ten.profile_dir).size(), 2u);
}

TEST_F(AccountBrowser, OpenVisualReplacesAHeadlessBrowser) {
    AccountService& service = env_.service();
    Account account;
    account.name = "无窗口号";
    account.group = DEFAULT_GROUP;
    account.profile_dir = (service.profile_root() / "无窗口号").string();
    account.port = orvane::testing::free_loopback_port();
    fs::create_directories(account.profile_dir);
    env_.store().upsert_account(account);
    // As a publishing run leaves it.
    start_detached_process(service.headless_check_command(service.chrome_path(), {}, account));
    ASSERT_TRUE(BrowserLauncher::wait_devtools_ready(account.port, 20));
    int headless_pid = browser_process(account.profile_dir).pid;
    ASSERT_GT(headless_pid, 0);

    service.open_visual(account);
    EXPECT_FALSE(process_alive(headless_pid));
    ASSERT_TRUE(PublishBrowser::_devtools_ready(account.port));
    ProcessInfo visible = browser_process(account.profile_dir);
    ASSERT_GT(visible.pid, 0);
    EXPECT_FALSE(command_line_contains(visible.arguments, "--headless"));

    // A visible browser that answers is kept; the second start only asks it
    // for a window.
    auto began = std::chrono::steady_clock::now();
    service.open_visual(account);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_TRUE(process_alive(visible.pid));
}

TEST_F(AccountBrowser, PublishingBrowserReplacesTheOperatorsWindow) {
    AccountService& service = env_.service();
    Account account;
    account.name = "发布号";
    account.group = DEFAULT_GROUP;
    account.profile_dir = (service.profile_root() / "发布号").string();
    account.port = orvane::testing::free_loopback_port();
    fs::create_directories(account.profile_dir);
    env_.store().upsert_account(account);
    start_detached_process(service.visual_command(service.chrome_path(), {}, account));
    ASSERT_TRUE(BrowserLauncher::wait_devtools_ready(account.port, 20));
    int operator_pid = browser_process(account.profile_dir).pid;

    std::vector<std::string> lines;
    PublishBrowser run(env_.browser_settings, PublishBrowser::lookup_in(env_.store()), std::nullopt,
                       [&](const std::string& line) { lines.push_back(line); });
    BrowserSession session = run._browser(account, true);
    EXPECT_FALSE(process_alive(operator_pid));
    ProcessInfo own = browser_process(account.profile_dir);
    EXPECT_TRUE(command_line_contains(own.arguments, "--headless=new"));
    EXPECT_TRUE(starts_with(PublishBrowser::_devtools_ws(account.port), "ws://127.0.0.1:"));
    EXPECT_EQ(session.page->evaluate("1+1", Millis(5000)), 2);
    EXPECT_TRUE(lines.empty());
    session.browser->quit(Millis(5000));
    EXPECT_TRUE(wait_until([&] { return profile_chrome_processes(account.profile_dir).empty(); }, std::chrono::seconds(10)));
}

// The sandbox stands in for the DevTools endpoint, and a later add_page for the same path replaces
// the earlier answer. Ready means an object carrying a WebSocket address: valid JSON without one,
// or a list at the top level, counts as not ready and does not throw.
TEST(DevtoolsReady, NeedsAWebSocketAddress) {
    StudioSandbox sandbox;
    sandbox.add_page("/json/version", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"Browser": "Chrome/1"})", "application/json");
    });
    EXPECT_FALSE(PublishBrowser::_devtools_ready(sandbox.port()));
    try {
        PublishBrowser::_devtools_ws(sandbox.port());
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "浏览器没有返回 DevTools WebSocket 地址。");
    }
    sandbox.add_page("/json/version", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"webSocketDebuggerUrl": "ws://127.0.0.1:1/devtools/browser/x"})", "application/json");
    });
    // The reported address names port 1 and not the sandbox's port, yet the probe says ready: it
    // relies on the address being present and does not connect to it.
    EXPECT_TRUE(PublishBrowser::_devtools_ready(sandbox.port()));
    sandbox.add_page("/json/version", [](const httplib::Request&, httplib::Response& r) { r.set_content("[]", "application/json"); });
    EXPECT_FALSE(PublishBrowser::_devtools_ready(sandbox.port()));
}

}  // namespace
