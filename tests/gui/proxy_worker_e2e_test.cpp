// The proxy manager's "检测" and the settings page's proxy-service test
// through their worker threads, against real upstreams (tinyproxy,
// microsocks) leaving from their own loopback addresses, real headless
// Chromium and local stand-ins of the outside services.
#include "accounts/proxy_check_fixture.h"
#include "gui/proxy/proxy_manager_dialog.h"
#include "gui/proxy/proxy_test_workers.h"
#include "gui/settings/settings_page.h"
#include "proxy/proxy_fixture.h"
#include "proxy/proxy_text.h"
#include "sandbox/studio_sandbox.h"
#include "scripted_prompt.h"
#include "support/local_ca.h"
#include "support/requirements.h"
#include "support/service_fakes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

namespace orvane {
namespace {

namespace ot = orvane::testing;
using namespace std::chrono_literals;

using ot::OWN_ADDRESS;
using ot::Upstream;
using ot::UPSTREAM_KINDS;
using ot::UpstreamKind;

// Drives the proxy check on its worker threads against running upstreams. Each test starts an
// upstream first, since its port is known only then, saves a profile for that port with save(),
// and starts the check through a bare worker, the manager dialog or the settings page. It then
// spins the Qt event loop until the thread is done, because results reach the GUI thread through
// that loop. The assertions compare what was reported with what the store holds for the same proxy
// id.
class ProxyWorkerTest : public ot::ProxyCheckFixture {
protected:
    ProxyWorkerTest() : ProxyCheckFixture("Chongqing Shi", "Chongqing") {}
    // Runs before the fixture's members are destroyed, also when an ASSERT ended the test early,
    // so a check still under way does not outlive the service it was given.
    void TearDown() override { wait_for_proxy_test_workers(); }

    // The profile as the editor saves it from a pasted line.
    ProxyEndpoint save(const UpstreamKind& kind, int port, const std::string& user = ot::UPSTREAM_USER) {
        std::string line = std::string(kind.protocol) + "://";
        if (kind.credentials) line += user + ":" + ot::UPSTREAM_PASSWORD + "@";
        line += "127.0.0.1:" + std::to_string(port);
        const ParsedProxy parsed = parse_proxy_text(line);
        ProxyEndpoint p;
        p.name = std::string("线路-") + kind.name;
        p.protocol = parsed.protocol;
        p.host = parsed.host;
        p.port = parsed.port;
        p.auth_mode = parsed.auth_mode;
        p.username = parsed.username;
        // The password is handed over beside the profile, not in it. The id is read from p after
        // this call, and the caller gets the profile looked up by that id instead of the local p.
        env.service().save_proxy(p, parsed.password);
        return stored(p.proxy_id);
    }
    ot::ScriptedPrompt prompt;
};

TEST_F(ProxyWorkerTest, TheWorkerReportsTheResultOfTheRealTest) {
    Upstream upstream(UPSTREAM_KINDS[2], env.app_dir());
    ProxyEndpoint proxy = save(UPSTREAM_KINDS[2], upstream.port());
    register_proxy_metatypes();
    ProxyTestWorker worker(env.service(), proxy);
    // Both spies are attached before start(), or a quick result could be missed.
    QSignalSpy passed(&worker, &ProxyTestWorker::succeeded);
    QSignalSpy failed(&worker, &ProxyTestWorker::failed);
    worker.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.isFinished(); }, 90000));
    // The thread can count as finished while something it queued still waits in the event loop;
    // this short wait lets it arrive before the counts are read.
    QTest::qWait(20);
    ASSERT_EQ(passed.count(), 1) << (failed.isEmpty() ? "" : failed[0][0].toString().toStdString());
    EXPECT_EQ(failed.count(), 0);
    const auto result = passed[0][0].value<ProxyTestResult>();
    // The two addresses differ on purpose: the exit is the upstream's own loopback address, the
    // public IP is the one this machine shows without a proxy.
    EXPECT_EQ(result.exit_ip, "127.0.0.2");
    EXPECT_EQ(result.public_ip, OWN_ADDRESS);
    EXPECT_EQ(stored(proxy.proxy_id).validation_error(), "");

    // The upstream gone: the failure text, and nothing left this machine on
    // its own address but the public-IP detection.
    upstream.stop();
    // Drops the requests of the first check, so the totals below belong to the second one alone.
    echo.forget_requests();
    ProxyTestWorker again(env.service(), stored(proxy.proxy_id));
    QSignalSpy failed_again(&again, &ProxyTestWorker::failed);
    again.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return again.isFinished(); }, 60000));
    QTest::qWait(20);
    ASSERT_EQ(failed_again.count(), 1);
    EXPECT_EQ(failed_again[0][0].toString(),
              QStringLiteral("代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。"));
    // Equal counts mean that no request came from another address, such as the stopped upstream's
    // 127.0.0.2. No requests at all would satisfy this too.
    EXPECT_EQ(echo.requests().size(), static_cast<size_t>(echo.requests_from(OWN_ADDRESS)));
    EXPECT_EQ(stored(proxy.proxy_id).status, PROXY_STATUS_FAILED);
}

TEST_F(ProxyWorkerTest, TheManagerTestsEveryKindAtOnceAndShowsTheOutcome) {
    std::vector<std::unique_ptr<Upstream>> upstreams;
    std::vector<ProxyEndpoint> proxies;
    for (const UpstreamKind& kind : UPSTREAM_KINDS) {
        upstreams.push_back(std::make_unique<Upstream>(kind, env.app_dir()));
        proxies.push_back(save(kind, upstreams.back()->port()));
    }
    ProxyManagerDialog dialog(env.service(), env.store(), prompt);
    for (const ProxyEndpoint& p : proxies) QTest::mouseClick(dialog.row_button(p.proxy_id, 1), Qt::LeftButton);
    // Counted before the event loop is given time to run, so the three checks must be held side by
    // side and not one after another.
    EXPECT_EQ(dialog.test_workers.size(), 3u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.test_workers.empty(); }, 120000));
    const auto boxes = prompt.of_kind("information");
    ASSERT_EQ(boxes.size(), 3u) << (prompt.shown.empty() ? "" : prompt.last().text);
    std::vector<std::string> exits;
    for (const auto& box : boxes) {
        EXPECT_EQ(box.title, "代理检测通过");
        EXPECT_NE(box.text.find("本机公网IP：127.0.0.1\n"), std::string::npos) << box.text;
        EXPECT_NE(box.text.find("\n识别地区：重庆\n"), std::string::npos) << box.text;
        EXPECT_NE(box.text.find("\n有效期：接口未返回\n"), std::string::npos) << box.text;
        EXPECT_NE(box.text.find(" ms\n"), std::string::npos) << box.text;
        // The verdict has to end the box: its last occurrence starts at the text's length minus
        // its own when nothing follows it.
        EXPECT_TRUE(box.text.size() > 3 && box.text.rfind("白名单、TikTok Studio、真实 Chrome 出口：全部通过") ==
                                               box.text.size() - std::string("白名单、TikTok Studio、真实 Chrome 出口：全部通过").size());
        const size_t at = box.text.find("实际出口IP：");
        ASSERT_NE(at, std::string::npos);
        // Offsets and lengths are in bytes, so the multi-byte label is skipped by its std::string
        // size. Nine is the length of an address such as 127.0.0.2.
        exits.push_back(box.text.substr(at + std::string("实际出口IP：").size(), 9));
    }
    // The checks finish in no fixed order, so the exits are sorted before they are compared.
    std::sort(exits.begin(), exits.end());
    EXPECT_EQ(exits, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
    for (int r = 0; r < dialog.proxy_table->rowCount(); ++r) {
        EXPECT_TRUE(dialog.proxy_table->item(r, 7)->text().startsWith(QStringLiteral("正常 · 127.0.0.")));
        EXPECT_EQ(dialog.proxy_table->item(r, 4)->text(), QStringLiteral("重庆"));
    }

    // An upstream that stopped: the warning with the reason, the row red.
    upstreams[1]->stop();
    // Empties the list of boxes, so that the single one expected below can only come from this
    // second check.
    prompt.shown.clear();
    QTest::mouseClick(dialog.row_button(proxies[1].proxy_id, 1), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.test_workers.empty(); }, 60000));
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.last().title, "代理检测失败");
    EXPECT_EQ(prompt.last().text, "代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。");
    for (int r = 0; r < dialog.proxy_table->rowCount(); ++r) {
        if (dialog.proxy_table->item(r, 0)->text().toStdString() != proxies[1].name) continue;
        EXPECT_EQ(dialog.proxy_table->item(r, 7)->text(), QStringLiteral("检测失败"));
        EXPECT_EQ(dialog.proxy_table->item(r, 7)->foreground().color(), QColor("#e6534d"));
    }
}

TEST_F(ProxyWorkerTest, TheSettingsPageServiceTestPassesForAManagedProxy) {
    ot::ProxyAuthorizationService authority;
    authority.set_answer({{"exitIp", nullptr}, {"expiresAt", "2099-01-01T00:00:00Z"}});
    env.store().set_proxy_service_config(true, authority.base_url());
    // The upstream and the saved profile must share this user name, or the login at the upstream
    // would not match.
    Upstream upstream(UPSTREAM_KINDS[1], env.app_dir(), MANAGED_PROXY_USERNAME);
    ProxyEndpoint proxy = save(UPSTREAM_KINDS[1], upstream.port(), MANAGED_PROXY_USERNAME);
    env.store().add_group("本软件代理");
    // The account reaches the proxy only through its group; resolve_proxy at the end follows that
    // same link.
    env.store().set_group_proxy("本软件代理", proxy.proxy_id);
    Account account;
    account.name = "本软件号";
    account.group = "本软件代理";
    account.profile_dir = (env.app_dir() / "managed-account").string();
    env.store().upsert_account(account);

    std::vector<QThread*> ai_workers;
    // The page reports its running thread through this pointer: set after the click, null again
    // when the test is over. It and ai_workers are declared before the page, so they outlive it.
    QThread* running = nullptr;
    SettingsPage page(env.store(), prompt, ai_workers);
    page.set_proxy_test_service(&env.service(), &running);
    page.proxy_service_url_edit->setText(QString::fromStdString(authority.base_url()));
    QTest::mouseClick(page.test_proxy_service_button, Qt::LeftButton);
    ASSERT_NE(running, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return running == nullptr; }, 90000));
    ASSERT_EQ(prompt.shown.size(), 1u);
    const std::string status = "验证通过：代理 线路-http_credentials（127.0.0.1:" + std::to_string(upstream.port()) +
                               "）已保存完整检测结果，出口IP 127.0.0.4。";
    EXPECT_EQ(prompt.last().kind, "information") << prompt.last().text;
    EXPECT_EQ(prompt.last().title, "自动白名单测试通过");
    EXPECT_EQ(prompt.last().text, status + "\n\n代理平台主账号和密码未保存在客户端。");
    EXPECT_EQ(page.proxy_service_status_label->text().toStdString(), status);
    EXPECT_TRUE(authority.whitelisted(OWN_ADDRESS));
    EXPECT_EQ(stored(proxy.proxy_id).expires_at, "2099-01-01T00:00:00Z");
    EXPECT_EQ(env.service().resolve_proxy(account)->proxy_id, proxy.proxy_id);
}

}  // namespace
}  // namespace orvane
