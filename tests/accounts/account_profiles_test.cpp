/*
 * Exercises the account service, the browser launcher and the publishing browser: command lines,
 * debugging ports, creating and deleting accounts, login checks, legacy import and ending browser
 * processes. The usual path is to build an AccountEnvironment, write its configuration or fill its
 * store, and only then call service(), because the service is made on that first call and settles
 * its settings and ports while it is constructed. Results are read back from the store, the disk
 * and the process list as well as from return values. Expected refusals arrive as AppError, and
 * where the operator sees the text it is compared word for word.
 */
#include "account_support.h"

#include "accounts/account_service.h"
#include "browser/browser_launcher.h"
#include "common/app_error.h"
#include "common/app_info.h"
#include "common/json.h"
#include "platform/process.h"
#include "publishing/publish_browser.h"
#include "store/browser_profile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::AccountEnvironment;
using orvane::testing::write_text;

namespace {

// The first list is taken by value, so it can grow and be returned while the caller's list stays
// as it was. The expected command lines nest two calls: fixed switches, then the shared ones, then
// the address.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A proxy that was never checked, so no account may start through it.
ProxyEndpoint untested_proxy() {
    ProxyEndpoint p;
    // The status is left at its default. Tests that bind a group to this endpoint rely on that to
    // get the refusal asking for a new proxy check.
    p.name = "p1";
    p.protocol = "http";
    p.host = "10.0.0.1";
    p.port = 8080;
    return p;
}

Account sample_account() {
    Account a;
    // The folder is only a name for command lines and does not belong to a test's application
    // folder, so tests that touch the disk replace it. Port 11600 lies inside the service's
    // debugging range.
    a.name = "账号1";
    a.group = DEFAULT_GROUP;
    a.profile_dir = "/srv/p/账号1";
    a.port = 11600;
    return a;
}

TEST(ChromeCommandLines, ExactSwitchesInOrder) {
    AccountEnvironment env("http://127.0.0.1:8123");
    const std::vector<std::string> proxy = {"--proxy-server=http://10.0.0.1:8080", "--disable-sync"};
    // Shared switches of the account browsers, extended by the sandbox switches. They stand
    // between a launch's own switches and its address in the expected lists below.
    std::vector<std::string> root = account_browser_switches();
    for (const std::string& s : no_sandbox_switches()) root.push_back(s);
    // Chrome refuses to start its sandbox as root, so the extra switches must be present exactly
    // when the effective user id is 0 and absent for other users.
    EXPECT_EQ(no_sandbox_switches().empty(), ::geteuid() != 0);
    Account a = sample_account();
    AccountService& service = env.service();

    // Whole lists are compared, so a missing, added or moved switch fails. Proxy switches come
    // right after the executable and the address comes last. The first login opens the platform's
    // root page, while the visible window and the headless check open the studio page.
    EXPECT_EQ(service.first_login_command("/opt/chrome", proxy, a),
              concat(concat({"/opt/chrome", "--proxy-server=http://10.0.0.1:8080", "--disable-sync",
                             "--user-data-dir=/srv/p/账号1", "--remote-debugging-port=11600", "--new-window",
                             "--no-first-run", "--no-default-browser-check"},
                            root),
                     {"http://127.0.0.1:8123/"}));
    // With an empty proxy list the profile switch follows the executable directly; no placeholder
    // is left behind.
    EXPECT_EQ(service.visual_command("/opt/chrome", {}, a),
              concat(concat({"/opt/chrome", "--user-data-dir=/srv/p/账号1", "--remote-debugging-port=11600",
                             "--new-window", "--no-first-run", "--no-default-browser-check"},
                            root),
                     {"http://127.0.0.1:8123/tiktokstudio"}));
    // The check uses the same profile folder and port as the visible launches, but has
    // --headless=new in the place of --new-window.
    EXPECT_EQ(service.headless_check_command("/opt/chrome", proxy, a),
              concat(concat({"/opt/chrome", "--proxy-server=http://10.0.0.1:8080", "--disable-sync",
                             "--user-data-dir=/srv/p/账号1", "--remote-debugging-port=11600", "--headless=new",
                             "--no-first-run", "--no-default-browser-check"},
                            root),
                     {"http://127.0.0.1:8123/tiktokstudio"}));
    // Publishing starts on about:blank instead of a platform page and sets the window to 1920 by
    // 1080. Its last argument decides whether --headless=new is added.
    EXPECT_EQ(publishing_command("/opt/chrome", {}, browser_profile(a), true),
              concat(concat({"/opt/chrome", "--user-data-dir=/srv/p/账号1", "--remote-debugging-port=11600", "--no-first-run",
                             "--no-default-browser-check", "--disable-popup-blocking", "--window-size=1920,1080",
                             "--headless=new"},
                            root),
                     {"about:blank"}));
    // The headless line above has eight fixed entries, the shared switches and the address, which
    // is 9 + root.size(). Dropping --headless=new leaves 8 + root.size().
    EXPECT_EQ(publishing_command("/opt/chrome", {}, browser_profile(a), false).size(), 8 + root.size());
    // Every account browser keeps Chrome's own background lookups off.
    for (const auto& line : {service.first_login_command("c", {}, a), service.visual_command("c", {}, a),
                             service.headless_check_command("c", {}, a),
                             publishing_command("c", {}, browser_profile(a), true)}) {
        EXPECT_TRUE(command_line_contains(line, "--disable-component-update"));
        // This name and the next are Chrome features rather than complete switches, so they are
        // looked for as part of a longer argument.
        EXPECT_TRUE(command_line_contains(line, "AutofillServerCommunication"));
        EXPECT_TRUE(command_line_contains(line, "OptimizationHints"));
    }
    // No launch opens the DevTools socket to other origins.
    for (const auto& line : {service.first_login_command("c", {}, a), service.visual_command("c", {}, a),
                             service.headless_check_command("c", {}, a),
                             publishing_command("c", {}, browser_profile(a), true)})
        for (const std::string& arg : line) EXPECT_EQ(arg.find("--remote-allow-origins"), std::string::npos);
}

TEST(ChromePlatform, ServiceUsesItsBrowserSettings) {
    AccountEnvironment env;
    EXPECT_EQ(env.service().chrome_path(), env.chrome_wrapper.string());
    EXPECT_EQ(env.service().browser_settings().creator_home_url(), "http://127.0.0.1:9/tiktokstudio");
    // A web address that is not allowed never reaches a service.
    env.browser_settings.platform_web_url = "http://www.example.com";
    // A separate service is constructed here because the environment has already made its own with
    // the earlier settings. The address is checked in the constructor, so the caller gets an
    // exception and no half-usable service.
    EXPECT_THROW(AccountService(env.app_dir(), env.store(), env.browser_settings), AppError);
}

TEST(ChromePlatform, ConfigurationSettingsApplyAtServiceStart) {
    AccountEnvironment env;
    write_text(config_file(env.app_dir()),
               Json{{"settings", {{"platform_web_url", "http://127.0.0.1:7777/"}, {"chrome_path", env.chrome_wrapper.string()}}}}
                   .dump());
    // The file was written behind the store's back, so it has to be loaded explicitly, and before
    // the service is constructed from the store's settings.
    env.store().load();
    // Without a settings argument the service takes them from the loaded configuration. Calling
    // env.service() would use env.browser_settings instead and miss the point of the test.
    AccountService service(env.app_dir(), env.store());
    // The configured address ends in a slash, yet the derived page has only one slash before the
    // path. The host below is kept without its port.
    EXPECT_EQ(service.browser_settings().creator_home_url(), "http://127.0.0.1:7777/tiktokstudio");
    EXPECT_EQ(service.browser_settings().creator_center_host, "127.0.0.1");
    EXPECT_EQ(service.chrome_path(), env.chrome_wrapper.string());
}

TEST(FreePort, SkipsListenersAndExcludedPorts) {
    orvane::testing::SilentListener busy;
    // First and last port are the same, so there is one candidate and the result is forced: it is
    // occupied, and the call must throw rather than return it.
    EXPECT_THROW(AccountService::free_port(busy.port(), busy.port()), AppError);
    try {
        AccountService::free_port(busy.port(), busy.port());
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "没有可用的 Chrome 调试端口。");
    }
    // The same one-port range succeeds when nothing listens there, and fails again once that port
    // is in the excluded set, although it is still idle.
    const int idle = orvane::testing::free_loopback_port();
    EXPECT_EQ(AccountService::free_port(idle, idle), idle);
    EXPECT_THROW(AccountService::free_port(idle, idle, {idle}), AppError);
}

TEST(PortMigration, MovesOutOfRangeAndSharedPorts) {
    AccountEnvironment env;
    // Rows b, c and d each need a new port for a different reason: b repeats the port of a, c lies
    // outside the range, and the port of d is not a number. Rows a and e are valid.
    write_text(config_file(env.app_dir()), R"({"accounts": [
      {"name": "a", "group": "未分组", "profile_dir": "/p/a", "port": 11600},
      {"name": "b", "group": "未分组", "profile_dir": "/p/b", "port": 11600},
      {"name": "c", "group": "未分组", "profile_dir": "/p/c", "port": 9222},
      {"name": "d", "group": "未分组", "profile_dir": "/p/d", "port": "abc"},
      {"name": "e", "group": "未分组", "profile_dir": "/p/e", "port": 11999}
    ]})");
    env.store().load();
    AccountService& service = env.service();  // migrates at construction
    // Read only after the service exists, since migration writes the new ports to the store during
    // construction.
    std::vector<Account> accounts = env.store().accounts();
    ASSERT_EQ(accounts.size(), 5u);
    // The first holder of a shared port keeps it, so a stays on 11600 and b moves. Row e keeps
    // 11999 although it comes last, so ports of later rows must not be handed to the earlier rows
    // that need one.
    EXPECT_EQ(accounts[0].port, 11600);
    EXPECT_EQ(accounts[4].port, 11999);
    std::set<int> ports;
    for (const Account& a : accounts) {
        EXPECT_GE(a.port, TIKTOK_DEBUG_PORT_START) << a.name;
        EXPECT_LE(a.port, TIKTOK_DEBUG_PORT_END) << a.name;
        ports.insert(a.port);
    }
    // A set drops repeats, so five entries for five accounts prove that no two share a port.
    EXPECT_EQ(ports.size(), 5u);
    // A second run has nothing left to move. Accounts therefore keep their ports from one start to
    // the next.
    EXPECT_EQ(service._migrate_saved_account_ports(), 0);
    // Constructing the service also creates the root folder for profiles.
    EXPECT_TRUE(fs::is_directory(env.app_dir() / "账号文件夹"));
}

TEST(PortMigration, ReturnsNumberMoved) {
    AccountEnvironment env;
    write_text(config_file(env.app_dir()), R"({"accounts": [
      {"name": "a", "group": "未分组", "profile_dir": "/p/a", "port": 11700},
      {"name": "b", "group": "未分组", "profile_dir": "/p/b", "port": 11700},
      {"name": "c", "group": "未分组", "profile_dir": "/p/c", "port": 80}
    ]})");
    env.store().load();
    JsonStore& store = env.store();
    // Construction already migrates the rows of the file and its count is not visible here. The
    // test therefore brings the store out of order again afterwards and calls the method itself.
    AccountService& service = env.service();
    // The account b goes back to 11700, which a still holds, and c gets port 1, outside the range.
    // Both are replaced in place in the store, so exactly two accounts have to move.
    Account b = store.accounts()[1];
    b.port = 11700;
    store.upsert_account(b);
    Account c = store.accounts()[2];
    c.port = 1;
    store.upsert_account(c);
    EXPECT_EQ(service._migrate_saved_account_ports(), 2);
}

TEST(PortMigration, MoreAccountsThanPortsStillStartsTheService) {
    AccountEnvironment env;
    Json rows = Json::array();
    // One account for each port fills the range completely. That makes 445 rows, so the two extra
    // accounts below sit at indexes 445 and 446.
    for (int port = TIKTOK_DEBUG_PORT_START; port <= TIKTOK_DEBUG_PORT_END; ++port)
        rows.push_back({{"name", "n" + std::to_string(port)}, {"profile_dir", "/p/" + std::to_string(port)},
                        {"port", port}});
    // One extra account has no usable port and the other repeats one that is taken; neither can be
    // given a free port.
    rows.push_back({{"name", "extra1"}, {"profile_dir", "/p/extra1"}, {"port", 0}});
    rows.push_back({{"name", "extra2"}, {"profile_dir", "/p/extra2"}, {"port", 11600}});
    write_text(config_file(env.app_dir()), Json{{"accounts", rows}}.dump());
    env.store().load();
    AccountService& service = env.service();
    // Nothing can be moved, so the count is 0. Running out of ports must not throw here, because
    // the same migration runs in the constructor and would keep the service from starting.
    EXPECT_EQ(service._migrate_saved_account_ports(), 0);
    std::vector<Account> accounts = env.store().accounts();
    ASSERT_EQ(accounts.size(), rows.size());
    // Accounts that cannot be placed keep the port they came with, even 0 or a duplicate.
    EXPECT_EQ(accounts[445].port, 0);
    EXPECT_EQ(accounts[446].port, 11600);
}

// A label given to account creation, paired with the complete message the refusal must carry.
struct LabelCase {
    const char* label;
    std::string message;
};

TEST(CreateAccount, RefusedLabelsWriteNothing) {
    AccountEnvironment env;
    AccountService& service = env.service();
    // The folder has no record, and the record added below has its folder elsewhere. Each of the
    // two duplicate checks can thus be set off only by its own label.
    fs::create_directories(service.profile_root() / "旧文件夹");
    Account existing = sample_account();
    existing.name = "已有账号";
    existing.profile_dir = (env.app_dir() / "elsewhere").string();
    env.store().upsert_account(existing);

    const std::string invalid = "账号备注名称不能包含 < > : \" / \\ | ? *，也不能以点或空格结尾。";
    // The label becomes a folder name, so separators, wildcards and a trailing dot are refused. A
    // label of blanks counts as not filled in and gets its own text. The label ending in a dot and
    // a space is invalid whether or not the outer blanks are trimmed first.
    const std::vector<LabelCase> cases = {
        {"   ", "请先填写账号备注名称。"},
        {"  测试号. ", invalid},
        {"a/b", invalid},
        {"..", invalid},
        {"a\\b", invalid},
        {"问号?", invalid},
        {"x*y", invalid},
        {"已有账号", "已经存在同名账号记录，请换一个备注名称。"},
        {"旧文件夹", "账号文件夹“旧文件夹”已经存在，请换一个备注名称。"},
    };
    for (const LabelCase& c : cases) {
        try {
            service.create_and_launch(DEFAULT_GROUP, c.label);
            // Reached only when the call did not throw. Without it an accepted label would pass
            // unnoticed; the other try blocks use the same guard.
            ADD_FAILURE() << c.label;
        } catch (const AppError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.label;
        }
    }
    // Only the record and the folder the test made itself are left, so a refusal has to come
    // before either is written.
    EXPECT_EQ(env.store().accounts().size(), 1u);
    size_t folders = 0;
    // Only the number of entries matters; the cast marks the loop variable as used and avoids a
    // compiler warning.
    for (auto& entry : fs::directory_iterator(service.profile_root())) (void)entry, ++folders;
    EXPECT_EQ(folders, 1u);
}

TEST(CreateAccount, GroupProxyMustExistAndBeValidated) {
    AccountEnvironment env;
    ProxyEndpoint untested = untested_proxy();
    // Both groups have their proxy switched on. One is bound to an id that no saved proxy has, the
    // other to a saved proxy that was not checked, and the two cases have different texts.
    write_text(config_file(env.app_dir()),
               Json{{"proxy_profiles", Json::array({untested.to_json()})},
                    {"groups", {"未分组", "绑定缺失", "未检测"}},
                    {"group_proxy_bindings", {{"绑定缺失", "0123456789abcdef0123456789abcdef"}, {"未检测", untested.proxy_id}}},
                    {"group_proxy_enabled", {{"绑定缺失", true}, {"未检测", true}}}}
                   .dump());
    env.store().load();
    AccountService& service = env.service();
    try {
        service.create_and_launch("绑定缺失", "新号");
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "分组绑定的代理已不存在，请先重新检测代理。");
    }
    try {
        service.create_and_launch("未检测", "新号");
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "请先重新检测代理");
    }
    // The proxy is settled before the account is recorded and its folder made, so the same label
    // can be used again once the proxy is in order.
    EXPECT_TRUE(env.store().accounts().empty());
    EXPECT_FALSE(fs::exists(service.profile_root() / "新号"));
}

TEST(CreateAccount, MissingChromeKeepsRecordAndFolder) {
    AccountEnvironment env;
    // Set before the first service() call, which takes the settings as they are at that moment; a
    // later change would not reach the service.
    env.browser_settings.chrome_path = (env.app_dir() / "no-such-chrome").string();
    AccountService& service = env.service();
    try {
        service.create_and_launch(DEFAULT_GROUP, "餐饮一号");
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "没有找到谷歌浏览器，请先安装 Google Chrome。");
    }
    // A missing Chrome is noticed later than a refused proxy: record, folder and port already
    // exist and are kept. The status remains waiting, which differs from the launch failure in the
    // next test.
    ASSERT_EQ(env.store().accounts().size(), 1u);
    Account a = env.store().accounts()[0];
    EXPECT_EQ(a.name, "餐饮一号");
    EXPECT_EQ(a.status, ACCOUNT_STATUS_WAITING);
    EXPECT_EQ(fs::path(a.profile_dir), service.profile_root() / "餐饮一号");
    EXPECT_TRUE(fs::is_directory(a.profile_dir));
    EXPECT_GE(a.port, TIKTOK_DEBUG_PORT_START);
}

TEST(CreateAccount, ChromeThatCannotStartMarksLaunchFailure) {
    AccountEnvironment env;
    fs::path broken = env.app_dir() / "broken-chrome";
    // The file exists and is executable, so it is accepted as the browser, but its interpreter
    // does not exist and the system cannot run it. This reaches the failed start rather than the
    // missing Chrome.
    write_text(broken, "#!/nonexistent/interpreter\n");
    fs::permissions(broken, fs::perms::owner_all);
    env.browser_settings.chrome_path = broken.string();
    AccountService& service = env.service();
    std::string message;
    // No failure is added after the call because the checks below cover that case: without an
    // exception the message stays empty and does not have the expected beginning.
    try {
        service.create_and_launch(DEFAULT_GROUP, "启动失败号");
    } catch (const AppError& e) {
        message = e.what();
    }
    ASSERT_EQ(env.store().accounts().size(), 1u);
    Account a = env.store().accounts()[0];
    EXPECT_EQ(a.status, ACCOUNT_STATUS_LAUNCH_FAILED);
    // The operator's message and the stored detail must be the same text, so the account table can
    // show later why the launch failed.
    EXPECT_EQ(a.status_detail, message);
    // Only the fixed beginning and the fixed advice are compared, not the reason that stands
    // between them.
    EXPECT_TRUE(message.rfind("Chrome 使用已保存代理启动失败：", 0) == 0) << message;
    EXPECT_TRUE(message.find("；请先重新检测代理。") != std::string::npos) << message;
    // Zero means that no process is known for the account.
    EXPECT_EQ(service.process_for("启动失败号"), 0);
}

TEST(ValidateLogin, RefusedLaunchIsAnIncompleteCheck) {
    AccountEnvironment env;
    ProxyEndpoint untested = untested_proxy();
    write_text(config_file(env.app_dir()),
               Json{{"proxy_profiles", Json::array({untested.to_json()})},
                    {"groups", {"未分组", "代理组"}},
                    {"group_proxy_bindings", {{"代理组", untested.proxy_id}}},
                    {"group_proxy_enabled", {{"代理组", true}}}}
                   .dump());
    env.store().load();
    AccountService& service = env.service();
    Account a = sample_account();
    a.group = "代理组";
    a.profile_dir = (service.profile_root() / "代理号").string();
    // A port picked by the service keeps the check from meeting some other browser that already
    // answers there.
    a.port = AccountService::free_port();
    a.status = ACCOUNT_STATUS_OK;
    env.store().upsert_account(a);

    const std::string detail = "本次独立检测未完成：请先重新检测代理；已阻止使用本机直连启动。";
    // The refused proxy does not surface as an exception here. The check returns false with the
    // reason and also writes the outcome to the store.
    auto [ok, text] = service.validate_login(a);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, detail);
    // A login confirmed by the last publishing session stays confirmed.
    EXPECT_EQ(env.store().accounts()[0].status, ACCOUNT_STATUS_OK);
    // The stored detail carries an addition about the last publishing session that the returned
    // text does not have.
    EXPECT_EQ(env.store().accounts()[0].status_detail, detail + "；最近一次发布会话登录验证正常");

    // Only the local copy changes; the stored account is still confirmed. The result below is
    // unchecked nevertheless, so the outcome follows the status of the account passed in, not the
    // stored one.
    a.status = ACCOUNT_STATUS_WAITING;
    std::tie(ok, text) = service.validate_login(a);
    EXPECT_FALSE(ok);
    EXPECT_EQ(env.store().accounts()[0].status, ACCOUNT_STATUS_UNCHECKED);
    EXPECT_EQ(env.store().accounts()[0].status_detail, detail);
    EXPECT_TRUE(orvane::testing::processes_naming_profile(a.profile_dir).empty());

    // The visible window is refused the same way, before anything starts.
    try {
        // Unlike the login check, opening the window throws, and its text lacks the words about an
        // incomplete check.
        service.open_visual(a);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "请先重新检测代理；已阻止使用本机直连启动。");
    }
    EXPECT_EQ(service.process_for(a.name), 0);
}

// Confirmation and re-read open the account's window when nothing answers on
// its port, and give up the same way when it still does not.
TEST(AttachAccountBrowser, BrowserThatNeverAnswers) {
    AccountEnvironment env;
    fs::path silent = env.app_dir() / "silent-chrome";
    // The script exits at once with success, so the launch itself works while nothing listens on
    // the port. The error must come from waiting for the browser, not from starting it.
    write_text(silent, "#!/bin/sh\nexit 0\n");
    fs::permissions(silent, fs::perms::owner_all);
    env.browser_settings.chrome_path = silent.string();
    AccountService& service = env.service();
    Account a = sample_account();
    a.profile_dir = (service.profile_root() / "无响应号").string();
    // Outside the debugging range, where the account browsers of other tests
    // running meanwhile never listen.
    a.port = orvane::testing::free_loopback_port();
    env.store().upsert_account(a);
    // Both operations take an account and return one, so a single table drives them through the
    // same expectations.
    const struct {
        const char* name;
        std::function<Account(const Account&)> operation;
    } cases[] = {
        {"confirm_login", [&](const Account& x) { return service.confirm_login(x); }},
        {"reread_account_from_current_page", [&](const Account& x) { return service.reread_account_from_current_page(x); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.operation(a);
            ADD_FAILURE() << "a browser that never answers cannot be read";
        } catch (const AppError& e) {
            EXPECT_STREQ(e.what(), "账号浏览器没有成功启动，请检查 Chrome 或代理连接后重试。");
        }
        // The process stays registered for the account after the failure, which shows that a
        // launch was tried before giving up.
        EXPECT_GT(service.process_for(a.name), 0) << "the window was opened first";
    }
    // The stored account still equals the one put in, so a failed read must not touch its status
    // or detail.
    EXPECT_EQ(env.store().accounts()[0], a);
}

TEST(DeleteAccount, NeverRemovesOutsideTheProfileRoot) {
    AccountEnvironment env;
    AccountService& service = env.service();
    // The folder lies in the application folder but beside the profile root, so belonging to the
    // application is not enough to allow deletion. The file in it shows whether something was
    // removed.
    fs::path outside = env.app_dir() / "旧版" / "账号A";
    fs::create_directories(outside);
    write_text(outside / "Cookies", "x");
    Account imported = sample_account();
    imported.profile_dir = outside.string();
    imported.port = 11998;
    env.store().upsert_account(imported);
    try {
        service.delete_account(imported);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "账号目录不在软件的“账号文件夹”内，为避免误删，仅取消账号记录失败。");
    }
    // The refusal covers both halves: the folder stays and so does the record.
    EXPECT_TRUE(fs::exists(outside / "Cookies"));
    EXPECT_EQ(env.store().accounts().size(), 1u);

    // A path that only looks inside after "..".
    Account tricky = imported;
    // The path begins with the profile root, but ".." leads out again to the folder above.
    // Comparing the beginnings of the paths would accept it, so it has to be resolved first.
    tricky.profile_dir = (service.profile_root() / ".." / "旧版" / "账号A").string();
    EXPECT_THROW(service.delete_account(tricky), AppError);
    EXPECT_TRUE(fs::exists(outside / "Cookies"));

    // Once the folder is gone nothing can be removed by mistake, and the same call that was
    // refused before now drops the record.
    fs::remove_all(outside);
    service.delete_account(imported);
    EXPECT_TRUE(env.store().accounts().empty());

    // Inside the root: the folder goes with the record.
    fs::path inside = service.profile_root() / "账号B";
    // The subfolder makes the profile non-empty, so its removal has to be recursive.
    fs::create_directories(inside / "Default");
    Account own = sample_account();
    own.name = "账号B";
    own.profile_dir = inside.string();
    own.port = 11997;
    env.store().upsert_account(own);
    service.delete_account(own);
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_TRUE(fs::exists(service.profile_root()));
    EXPECT_TRUE(env.store().accounts().empty());
}

TEST(LegacyImport, ImportsOnceWithFallbacks) {
    AccountEnvironment env;
    AccountService& service = env.service();
    Account existing = sample_account();
    existing.name = "已存在";
    existing.profile_dir = "/old/existing";
    existing.port = 11560;
    env.store().upsert_account(existing);

    fs::path legacy = env.app_dir() / "旧版配置.json";
    // Of the seven rows three are imported: 小厨, 备用路径 and 无组. The others lack a nickname or a
    // folder, use a nickname already in the store, or repeat 小厨, which is a repeat only after the
    // blanks around the first one are trimmed.
    write_text(legacy, R"({"账户管理": {
      "美食组": [
        {"昵称": " 小厨 ", "账号目录": "/old/小厨", "账号组": "美食", "TikTok账号": "chef_1", "粉丝": 1200},
        {"昵称": "备用路径", "账号目录": "", "用户路径": "/old/备用"},
        {"昵称": "", "账号目录": "/old/无名"},
        {"昵称": "无目录"},
        {"昵称": "已存在", "账号目录": "/old/dup"},
        {"昵称": "小厨", "账号目录": "/old/小厨2"}
      ],
      "": [ {"昵称": "无组", "用户路径": "/old/无组"} ]
    }})");
    EXPECT_EQ(service.import_legacy_accounts(legacy.string()), 3);
    std::vector<Account> accounts = env.store().accounts();
    ASSERT_EQ(accounts.size(), 4u);
    EXPECT_EQ(accounts[1].name, "小厨");
    // The row's own group wins over the key its list stands under. The follower count is a number
    // in the file and becomes text in the record.
    EXPECT_EQ(accounts[1].group, "美食");
    EXPECT_EQ(accounts[1].profile_dir, "/old/小厨");
    EXPECT_EQ(accounts[1].tiktok_id, "chef_1");
    EXPECT_EQ(accounts[1].followers, "1200");
    EXPECT_EQ(accounts[1].status, ACCOUNT_STATUS_OK);
    EXPECT_EQ(accounts[2].name, "备用路径");
    // This row names no group, so the key of its list is used; the empty folder entry gives way to
    // the second path. With an empty key as well, the last account falls into the default group.
    EXPECT_EQ(accounts[2].group, "美食组");
    EXPECT_EQ(accounts[2].profile_dir, "/old/备用");
    EXPECT_EQ(accounts[3].group, DEFAULT_GROUP);
    std::set<int> ports;
    for (const Account& a : accounts) ports.insert(a.port);
    // The old rows carry no ports, so each import has to pick one that differs from the existing
    // account's and from those just given out.
    EXPECT_EQ(ports.size(), 4u);

    // The accounts are in the store now, so the same file adds nothing the second time.
    EXPECT_EQ(service.import_legacy_accounts(legacy.string()), 0);
    EXPECT_EQ(env.store().accounts().size(), 4u);

    try {
        service.import_legacy_accounts((env.app_dir() / "nope.json").string());
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(std::string(e.what()), "没有找到旧版账号配置：" + (env.app_dir() / "nope.json").string());
    }
    fs::path broken = env.app_dir() / "broken.json";
    // The text breaks off before the outer braces close, but the row for x is complete. The
    // unchanged count below shows that a broken file is refused whole, not imported up to the
    // break.
    write_text(broken, R"({"账户管理": {"g": [{"昵称": "x", "账号目录": "/x"}] )");
    EXPECT_THROW(service.import_legacy_accounts(broken.string()), AppError);
    EXPECT_EQ(env.store().accounts().size(), 4u);
}

// Stand-in browsers (a program named "chrome") are enough to prove which
// processes closing a profile ends.
TEST(CloseProfileChrome, EndsExactlyThatProfile) {
    orvane::testing::TempDir dir;
    // Bash started through this link has a command line whose program is named chrome. The first
    // profile path is a prefix of the second, so matching by substring would wrongly end both.
    fs::create_symlink("/usr/bin/bash", dir.path() / "chrome");
    std::string one = (dir.path() / "账号1").string();
    std::string ten = (dir.path() / "账号10").string();
    auto start = [&](const std::string& profile) {
        // Arguments after the script only become its positional parameters, so the profile switch
        // shows on the command line without effect. The trailing command keeps bash from replacing
        // itself with sleep, which would lose that command line.
        return start_detached_process({(dir.path() / "chrome").string(), "-c", "sleep 30; true", "--user-data-dir=" + profile});
    };
    int p1 = start(one);
    int p10 = start(ten);
    // The call returns once the profile's processes are gone, with no pad.
    BrowserLauncher::_close_profile_chrome(one);
    EXPECT_FALSE(process_alive(p1));
    EXPECT_TRUE(process_alive(p10));
    AccountService::_terminate_process_tree(p10);
    EXPECT_FALSE(process_alive(p10));
    EXPECT_TRUE(orvane::testing::processes_naming_profile(ten).empty());
    // To the kill call 0 means the caller's own process group and -1 means every process it may
    // signal. Both calls must return without signalling; otherwise the test run itself would end.
    AccountService::_terminate_process_tree(0);
    AccountService::_terminate_process_tree(-1);
}

TEST(PublishBrowserProxy, WorkerWithoutHandedProxyRefusesToLaunch) {
    AccountEnvironment env;
    Account a = sample_account();
    a.profile_dir = (env.app_dir() / "账号文件夹" / "账号1").string();
    // A group without a binding: the account's own proxy id counts.
    a.group = "独立组";
    a.proxy_id = "0123456789abcdef0123456789abcdef";
    // The empty second argument leaves the worker without a lookup, and no proxy is handed to it
    // either. It knows only that the account names a proxy, so it must refuse rather than start
    // with a direct connection.
    PublishBrowser worker(env.browser_settings, {}, std::nullopt, {});
    try {
        worker._launch_profile_chrome(a, true);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "代理已删除，请为分组重新设置代理或明确选择本机直连；已阻止使用本机直连发布。");
    }
    // Through the configuration store the group binding decides.
    PublishBrowser gui(env.browser_settings, PublishBrowser::lookup_in(env.store()), std::nullopt, {});
    EXPECT_THROW(gui._launch_profile_chrome(a, true), AppError);
    // Both attempts were refused before a browser was left running on the profile.
    EXPECT_TRUE(orvane::testing::processes_naming_profile(a.profile_dir).empty());
}

TEST(DevtoolsProbes, PortsThatDoNotSpeakDevtools) {
    // Something listens on this port, so a successful connection is not enough to count as ready;
    // a DevTools answer is needed.
    orvane::testing::SilentListener silent;
    EXPECT_FALSE(PublishBrowser::_devtools_ready(silent.port()));
    const int idle = orvane::testing::free_loopback_port();
    EXPECT_FALSE(PublishBrowser::_devtools_ready(idle));
    // The readiness probe reports false, but calls that need an answer have nothing to return and
    // throw. The target list is checked only for a standard exception, not for an AppError.
    EXPECT_THROW(PublishBrowser::_devtools_ws(idle), AppError);
    EXPECT_THROW(AccountService::_devtools_targets(idle), std::exception);
    EXPECT_FALSE(PublishBrowser::_devtools_ready(0));
}

}  // namespace
