// The end-to-end proxy test against real upstreams (tinyproxy, microsocks),
// real headless Chromium and local stand-ins of the outside services. Every
// upstream leaves from its own loopback address, and the echo service
// reports the address a request came from, so "through the proxy" and
// "direct from this machine" (127.0.0.1) can be told apart.

#include "accounts/proxy_check_fixture.h"
#include "accounts/proxy_test_runner.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "proxy/proxy_text.h"
#include "common/text.h"
#include "proxy/proxy_fixture.h"
#include "support/requirements.h"
#include "support/service_fakes.h"
#include "sandbox/studio_sandbox.h"
#include "support/local_ca.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace orvane {
namespace {

namespace ot = orvane::testing;
using namespace std::chrono_literals;

using ot::OWN_ADDRESS;
using ot::Upstream;
using ot::UpstreamKind;
constexpr const char* USER = ot::UPSTREAM_USER;
constexpr const char* PASSWORD = ot::UPSTREAM_PASSWORD;
constexpr const auto& KINDS = ot::UPSTREAM_KINDS;
// These messages are compared in full, so a change of wording in the service has to be made here
// too. Having two texts lets the tests tell an upstream that fails from one that stays silent.
constexpr const char* EXIT_FAILED = "代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。";
constexpr const char* EXIT_TIMEOUT = "代理服务器连接超时，未能获取实际出口IP；请稍后重试或更换IP。";

using orvane::testing::error_of;
using orvane::testing::NO_ERROR;

class ProxyCheck : public ot::ProxyCheckFixture {
protected:
    ProxyCheck() : ProxyCheckFixture("Guangdong Sheng", "Shenzhen") {}

    void SetUp() override {
        ProxyCheckFixture::SetUp();
        // A skip or fatal failure inside the base SetUp only returns from that function, so it has
        // to be checked for here before the set-up goes on.
        if (IsSkipped() || HasFatalFailure()) return;
        studio.add_page("/tiktokstudio", [this](const httplib::Request& req, httplib::Response& res) {
            // The same mutex guards studio_seen(), which returns a copy, so a test can look at the
            // list while a request is being handled.
            std::lock_guard<std::mutex> lock(mutex);
            studio_sources.push_back(req.remote_addr);
            res.status = studio_status;
            res.set_content("<html><body>studio</body></html>", "text/html");
        });
    }

    // A profile saved the way the editor saves it.
    ProxyEndpoint save(const UpstreamKind& kind, int port, const std::string& password = PASSWORD,
                       const std::string& user = USER) {
        ProxyEndpoint p;
        // The counter keeps names unique within one test, because save_proxy refuses a second
        // profile of the same name. Saving one kind four times gives names ending in -1 to -4.
        p.name = std::string("线路-") + kind.name + "-" + std::to_string(++saved_);
        p.protocol = kind.protocol;
        p.host = "127.0.0.1";
        p.port = port;
        if (kind.credentials) {
            p.auth_mode = AUTH_USERNAME_PASSWORD;
            p.username = user;
        }
        service().save_proxy(p, kind.credentials ? std::optional<std::string>(password) : std::nullopt);
        // Returns the record as the service stored it, not the local draft, so tests start from
        // the status and the protected password that saving produced.
        return stored(p.proxy_id);
    }
    Account account_behind(const ProxyEndpoint& proxy) {
        Account a;
        a.name = "账号-" + proxy.name;
        a.profile_dir = (env.app_dir() / ("profile-" + proxy.proxy_id)).string();
        a.group = "组-" + proxy.proxy_id.substr(0, 8);
        std::vector<std::string> groups = env.store().groups();
        // The group name is derived from the proxy id, so a second call for the same proxy meets
        // an existing group and must not add it again.
        if (std::find(groups.begin(), groups.end(), a.group) == groups.end()) env.store().add_group(a.group);
        // The group and the account are given the same proxy, so the two settings cannot disagree
        // when the service resolves the account.
        env.store().set_group_proxy(a.group, proxy.proxy_id);
        a.proxy_id = proxy.proxy_id;
        env.store().upsert_account(a);
        return a;
    }
    std::vector<std::string> studio_seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return studio_sources;
    }

    // The test failed with `text`, wrote it to the record, and nothing left
    // this machine on its own address except the public-IP detection.
    void expect_failed_closed(const ProxyEndpoint& proxy, const std::string& text) {
        // The echo log is cleared so that the counts below belong to this one call. The studio log
        // is not cleared, so its size is noted and compared instead.
        echo.forget_requests();
        size_t studio_before = studio_seen().size();
        EXPECT_EQ(error_of([&] { service().test_proxy(proxy); }), text);
        ProxyEndpoint after = stored(proxy.proxy_id);
        EXPECT_EQ(after.status, PROXY_STATUS_FAILED);
        EXPECT_EQ(after.status_detail, text);
        // Without a validated fingerprint the record cannot pass for a tested one. The machine's
        // own address is stored all the same, since it is looked up before the proxy is tried.
        EXPECT_TRUE(after.validated_fingerprint.empty());
        EXPECT_EQ(after.local_public_ip, OWN_ADDRESS);
        EXPECT_EQ(echo.requests_from(OWN_ADDRESS), 1) << "only the public-IP detection goes direct";
        // Together with the count above, this shows that the failed exit lookup reached the echo
        // service by no route at all, neither through the proxy nor as a direct retry.
        EXPECT_EQ(echo.requests().size(), 1u);
        EXPECT_EQ(studio_seen().size(), studio_before);
        EXPECT_EQ(error_of([&] { service().resolve_proxy(account_behind(after)); }),
                  "请先重新检测代理；已阻止使用本机直连启动。");
    }

    std::mutex mutex;
    std::vector<std::string> studio_sources;
    int studio_status = 200;
    int saved_ = 0;
};

// Takes WithParamInterface and not TestWithParam, because ProxyCheck already derives from
// ::testing::Test and a second copy of that base would clash.
class EveryKind : public ProxyCheck, public ::testing::WithParamInterface<UpstreamKind> {};

TEST_P(EveryKind, PassingTestLeavesThroughTheProxyOnly) {
    const UpstreamKind& kind = GetParam();
    Upstream upstream(kind, env.app_dir());
    ProxyEndpoint proxy = save(kind, upstream.port());
    ASSERT_EQ(proxy.status, PROXY_STATUS_PENDING);

    ProxyTestResult result = service().test_proxy(proxy);
    EXPECT_EQ(result.public_ip, OWN_ADDRESS);
    EXPECT_EQ(result.exit_ip, kind.exit_address);
    EXPECT_EQ(result.creator_status, 200);
    EXPECT_GE(result.latency_ms, 1);
    // The result carries the region as the geolocation service gave it. The stored record below
    // holds the display form, in which "Guangdong Sheng" becomes "广东" while the city stays
    // "Shenzhen".
    EXPECT_EQ(result.region, "Guangdong Sheng");

    ProxyEndpoint after = stored(proxy.proxy_id);
    EXPECT_EQ(after.status, PROXY_STATUS_OK);
    EXPECT_EQ(after.last_ip, kind.exit_address);
    EXPECT_EQ(after.region, "广东 · Shenzhen");
    EXPECT_EQ(after.status_detail, "请求接口、TikTok Studio与真实谷歌浏览器均检测通过；实际地区：广东 · Shenzhen。");
    // The fingerprint kept at the time of the test must equal the one computed from the present
    // settings. This equality is what later edits break.
    EXPECT_EQ(after.validated_fingerprint, after.fingerprint());
    EXPECT_EQ(after.local_public_ip, OWN_ADDRESS);
    EXPECT_EQ(after.validation_error(), "");

    // The studio and both echo requests (our client's and Chrome's) came
    // from the proxy's exit; only the public-IP detection came direct.
    EXPECT_EQ(studio_seen(), std::vector<std::string>{kind.exit_address});
    EXPECT_EQ(echo.requests_from(OWN_ADDRESS), 1);
    EXPECT_EQ(echo.requests_from(kind.exit_address), 2);
    // The flag is needed because the loop would also pass if Chrome had sent nothing; the check
    // after it makes sure that a browser request was seen.
    bool chrome_seen = false;
    for (const ot::SeenRequest& r : echo.requests())
        if (r.user_agent.find("Chrome") != std::string::npos) {
            chrome_seen = true;
            EXPECT_EQ(r.source, kind.exit_address);
        }
    EXPECT_TRUE(chrome_seen);

    Account account = account_behind(after);
    std::optional<ProxyEndpoint> resolved = service().resolve_proxy(account);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->proxy_id, proxy.proxy_id);
}

TEST_P(EveryKind, StoppedUpstreamFailsClosed) {
    const UpstreamKind& kind = GetParam();
    Upstream upstream(kind, env.app_dir());
    ProxyEndpoint proxy = save(kind, upstream.port());
    // Stopped after saving, so the profile holds a port that was real but no longer has a
    // listener.
    upstream.stop();
    expect_failed_closed(proxy, EXIT_FAILED);
}

// A suite of its own, so that its test can be instantiated for a subset of kinds. GoogleTest binds
// TEST_P bodies to the suite they name, so the EveryKind tests are not run a second time through
// this class.
class WithCredentials : public EveryKind {};

TEST_P(WithCredentials, WrongPasswordFailsClosed) {
    const UpstreamKind& kind = GetParam();
    Upstream upstream(kind, env.app_dir());
    expect_failed_closed(save(kind, upstream.port(), "not-the-password"), EXIT_FAILED);
}

TEST_P(EveryKind, UpstreamThatNeverAnswersFailsWithinTheTimeOut) {
    const UpstreamKind& kind = GetParam();
    // Accepts the connection and reads without answering, which makes the client run into its own
    // read limit and not into a refused connection.
    ot::ScriptedServer silent([](int fd) { ot::read_all_fd(fd, 6s); });
    ProxyEndpoint proxy = save(kind, silent.port());
    auto started = std::chrono::steady_clock::now();
    expect_failed_closed(proxy, EXIT_TIMEOUT);
    // The fixture sets the exit read limit to 3 seconds and the server is given 6 for its reading.
    // Staying under 6 shows that the client gave up by itself and did not wait for the other end
    // to hang up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_GE(silent.connections(), 1);
}

TEST_P(EveryKind, EditedAfterPassingIsRefusedUntilTestedAgain) {
    const UpstreamKind& kind = GetParam();
    Upstream upstream(kind, env.app_dir());
    ProxyEndpoint passed = save(kind, upstream.port());
    service().test_proxy(passed);
    // Read again after the test, because the copy from save() still says pending. This passed
    // record is the starting point of each edit and is written back after it.
    passed = stored(passed.proxy_id);
    Account account = account_behind(passed);
    ASSERT_TRUE(service().resolve_proxy(account));

    struct Edit {
        const char* name;
        std::function<void(ProxyEndpoint&)> change;
        std::optional<std::string> password;
    };
    std::vector<Edit> edits = {
        {"host", [](ProxyEndpoint& p) { p.host = "localhost"; }, std::nullopt},
        {"port", [](ProxyEndpoint& p) { p.port += 1; }, std::nullopt},
    };
    // Handing over a password counts as a change even if it is the same one, so the status drops
    // to pending. The rename at the end passes no password and keeps its status.
    if (kind.credentials) edits.push_back({"same password again", [](ProxyEndpoint&) {}, std::string(PASSWORD)});
    for (const Edit& edit : edits) {
        ProxyEndpoint edited = passed;
        edit.change(edited);
        service().save_proxy(edited, edit.password);
        ProxyEndpoint now = stored(passed.proxy_id);
        EXPECT_EQ(now.status, PROXY_STATUS_PENDING) << edit.name;
        EXPECT_EQ(now.status_detail, "配置已修改，请重新检测代理。") << edit.name;
        EXPECT_EQ(error_of([&] { service().resolve_proxy(account); }), "请先重新检测代理；已阻止使用本机直连启动。")
            << edit.name;
        // Building the browser arguments must refuse with the same text as resolving, so neither
        // way leads to a start without a tested proxy.
        EXPECT_EQ(error_of([&] { service().proxy_args(account); }), "请先重新检测代理；已阻止使用本机直连启动。")
            << edit.name;
        env.store().upsert_proxy(passed);  // back to the tested settings
    }
    // A change behind the service's back (a hand-edited document) is caught too.
    ProxyEndpoint hand_edited = passed;
    hand_edited.port += 1;
    // Writing straight to the store leaves the status at passed and the old validated fingerprint
    // in place. Only the comparison with the fingerprint of the new port reveals the change, hence
    // a different message from the pending one above.
    env.store().upsert_proxy(hand_edited);
    EXPECT_EQ(error_of([&] { service().resolve_proxy(account); }),
              "代理配置已修改，请先重新检测代理；已阻止使用本机直连启动。");

    // A rename is no change: the test result stays.
    env.store().upsert_proxy(passed);
    ProxyEndpoint renamed = passed;
    renamed.name += "（新名）";
    service().save_proxy(renamed);
    EXPECT_EQ(stored(passed.proxy_id).status, PROXY_STATUS_OK);
    EXPECT_TRUE(service().resolve_proxy(account));
}

// The kind's name becomes the test name suffix, so names must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Upstreams, EveryKind, ::testing::ValuesIn(KINDS),
                         [](const auto& info) { return std::string(info.param.name); });
// Picked by position: entries 1 and 2 are the kinds with credentials. Reordering UPSTREAM_KINDS
// would change what this suite and OPEN below refer to.
INSTANTIATE_TEST_SUITE_P(Upstreams, WithCredentials, ::testing::Values(KINDS[1], KINDS[2]),
                         [](const auto& info) { return std::string(info.param.name); });

const UpstreamKind& OPEN = KINDS[0];

TEST_F(ProxyCheck, CreatorStudioStatusDecides) {
    Upstream upstream(OPEN, env.app_dir());
    struct Case {
        int status;
        const char* error;  // empty: passes
    } cases[] = {{403, ""}, {404, ""}, {502, "TikTok Studio返回 HTTP 502。"}, {500, "TikTok Studio返回 HTTP 500。"}};
    // Any answer from the studio below the server errors shown here is enough to prove it
    // reachable: 403 and 404 pass, 500 and 502 fail. Each round saves a new profile, so no status
    // is left over from the round before.
    for (const Case& c : cases) {
        studio_status = c.status;
        ProxyEndpoint proxy = save(OPEN, upstream.port());
        std::string got = error_of([&] { service().test_proxy(proxy); });
        EXPECT_EQ(got, *c.error ? c.error : NO_ERROR) << c.status;
        EXPECT_EQ(stored(proxy.proxy_id).status, *c.error ? PROXY_STATUS_FAILED : PROXY_STATUS_OK);
    }
}

TEST_F(ProxyCheck, RefusalsBeforeAnyTraffic) {
    Upstream upstream(OPEN, env.app_dir());
    ProxyEndpoint proxy = save(OPEN, upstream.port());

    // Disabled: refused, nothing written.
    ProxyEndpoint disabled = proxy;
    disabled.enabled = false;
    EXPECT_EQ(error_of([&] { service().test_proxy(disabled); }), "该代理已停用，请先启用后再检测。");
    // Compares the whole record, so even a changed detail text or time would show. The next
    // refusal differs in that it does write its failure down.
    EXPECT_EQ(stored(proxy.proxy_id), proxy);
    EXPECT_TRUE(echo.requests().empty());

    // No public address: the authorization stage fails and says so.
    echo.set_status(503);
    std::string got = error_of([&] { service().test_proxy(proxy); });
    // rfind with position 0 tests for a beginning. Just the beginning is fixed here because the
    // rest of the message carries the cause of the failed lookup.
    EXPECT_EQ(got.rfind("公网IP读取或白名单核验失败：无法读取本机公网出口IP：", 0), 0u) << got;
    EXPECT_EQ(stored(proxy.proxy_id).status, PROXY_STATUS_FAILED);
    EXPECT_EQ(stored(proxy.proxy_id).status_detail, got);
    echo.set_status(200);

    // An exit other than the required one.
    ProxyEndpoint expecting = proxy;
    // The blanks around the address are deliberate: the message below shows it without them, so
    // they do not take part in the comparison.
    expecting.expected_ip = " 198.51.100.9 ";
    service().save_proxy(expecting);
    EXPECT_EQ(error_of([&] { service().test_proxy(stored(proxy.proxy_id)); }),
              "实际出口IP为 127.0.0.3，与期望IP 198.51.100.9 不一致。");
    // The studio log is not cleared in this test, so this covers the two earlier refusals as well:
    // a wrong exit stops the test before the studio is asked.
    EXPECT_TRUE(studio_seen().empty());

    // A password that cannot be unprotected: the test stops with that
    // reason before any traffic and leaves the record as it was.
    ProxyEndpoint broken = save(KINDS[2], upstream.port());
    // Put in through the store because save_proxy would protect a given password itself and so
    // could not produce an unusable secret.
    broken.password_secret = "dpapi:bm90LWEtc2VjcmV0";
    env.store().upsert_proxy(broken);
    echo.forget_requests();
    got = error_of([&] { service().test_proxy(broken); });
    EXPECT_NE(got, NO_ERROR);
    EXPECT_EQ(stored(broken.proxy_id), broken);
    // One echo request is still expected, the same number as in expect_failed_closed, so the
    // promise of no traffic is about the proxy and not about this lookup.
    EXPECT_EQ(echo.requests().size(), 1u);
}

TEST_F(ProxyCheck, ChromeMustLeaveThroughTheSameExit) {
    Upstream upstream(OPEN, env.app_dir());
    ProxyEndpoint proxy = save(OPEN, upstream.port());

    // An exit that Chrome does not show.
    EXPECT_EQ(error_of([&] { service()._test_chrome_proxy_exit(proxy, "127.0.0.33"); }),
              "代理接口可访问，但谷歌浏览器未能使用该代理出口；已阻止使用本机IP启动账号。");
    EXPECT_EQ(echo.requests_from(OWN_ADDRESS), 0);

    // A page without the exit that names network errors: they are listed,
    // sorted and each once.
    echo.set_body("<html><body>net::ERR_TUNNEL_CONNECTION_FAILED ERR_PROXY_CONNECTION_FAILED "
                  "ERR_TUNNEL_CONNECTION_FAILED</body></html>");
    // The exit asked for is now the right one, but the fixed page does not show it. Of the three
    // names on the page two are equal once "net::" is dropped, so two remain, in alphabetical
    // order.
    EXPECT_EQ(error_of([&] { service()._test_chrome_proxy_exit(proxy, OPEN.exit_address); }),
              "代理接口可访问，但谷歌浏览器未能使用该代理出口（ERR_PROXY_CONNECTION_FAILED、ERR_TUNNEL_CONNECTION_"
              "FAILED）；已阻止使用本机IP启动账号。");
    echo.set_body("");

    // The upstream gone: Chrome fails (this Chromium prints no page for a
    // failed navigation, so there may be no names) and never goes direct.
    upstream.stop();
    std::string got = error_of([&] { service()._test_chrome_proxy_exit(proxy, OPEN.exit_address); });
    EXPECT_EQ(got.rfind("代理接口可访问，但谷歌浏览器未能使用该代理出口", 0), 0u) << got;
    // Beginning and end are checked apart because a list of error names may or may not stand
    // between them.
    EXPECT_TRUE(ends_with(got, "；已阻止使用本机IP启动账号。")) << got;
    EXPECT_EQ(echo.requests_from(OWN_ADDRESS), 0);
}

TEST_F(ProxyCheck, ChromeThatDoesNotFinishIsEndedAndItsProfileRemoved) {
    // The server's 8 seconds must stay longer than the 2 seconds given to Chrome below; otherwise
    // the connection could end first and the time-out would not be what is tested.
    ot::ScriptedServer silent([](int fd) { ot::read_all_fd(fd, 8s); });
    ProxyEndpoint proxy = save(OPEN, silent.port());
    service().proxy_check_timings.chrome_wait = 2s;
    // A temporary folder of this test only, so other test programs' checks
    // running at the same time are not counted.
    ot::TempDir tmp;
    const char* old_tmp = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer from getenv. The pointer itself is
    // later used only to tell an unset variable from one set to an empty value, so that each is
    // restored as it was.
    std::string restore = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto started = std::chrono::steady_clock::now();
    std::string got = error_of([&] { service()._test_chrome_proxy_exit(proxy, OPEN.exit_address); });
    if (old_tmp)
        ::setenv("TMPDIR", restore.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(got, "代理接口可访问，但谷歌浏览器连接代理超时；已阻止使用本机IP启动账号。");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    // Leaves killed processes a moment to disappear from the process list before it is searched.
    std::this_thread::sleep_for(500ms);
    // Chrome's profile lies below the temporary folder, so a browser process left behind would
    // have this path on its command line.
    for (const ProcessInfo& p : list_processes())
        EXPECT_FALSE(command_line_contains(p.arguments, tmp.path().string())) << p.pid << " " << p.name;
    // Looks at names that begin with the check's own folder name; other entries in the temporary
    // folder do not fail the test.
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
        EXPECT_NE(entry.path().filename().string().rfind("tiktok-proxy-check-", 0), 0u) << entry.path();
}

TEST_F(ProxyCheck, ManagedProxyIsWhitelistedFirst) {
    ot::ProxyAuthorizationService authority;
    authority.set_answer({{"exitIp", nullptr}, {"expiresAt", "2099-01-01T00:00:00Z"}});
    env.store().set_proxy_service_config(true, authority.base_url());
    const UpstreamKind& kind = KINDS[1];
    // The upstream and the profile must use the same managed user name, or the upstream would turn
    // the login down and the exit check would fail after the whitelisting.
    Upstream upstream(kind, env.app_dir(), MANAGED_PROXY_USERNAME);
    ProxyEndpoint proxy = save(kind, upstream.port(), PASSWORD, MANAGED_PROXY_USERNAME);

    ProxyTestResult result = service().test_proxy(proxy);
    EXPECT_TRUE(authority.whitelisted(OWN_ADDRESS));
    // An ASSERT, because the next lines index the first entry and must not run on an empty list.
    ASSERT_EQ(authority.received().size(), 1u);
    EXPECT_EQ(authority.received()[0]["accountLabel"], proxy.name);
    EXPECT_EQ(authority.received()[0]["requestedProxy"]["password"], PASSWORD);
    EXPECT_EQ(result.expires_at, "2099-01-01T00:00:00Z");
    ProxyEndpoint after = stored(proxy.proxy_id);
    EXPECT_EQ(after.status, PROXY_STATUS_OK);
    EXPECT_EQ(after.name, proxy.name);
    EXPECT_EQ(after.validation_error(), "");

    // The service refusing: recorded with its reason, no traffic through the proxy.
    authority.set_failure(ot::ProxyAuthorizationService::Failure::unauthorized);
    echo.forget_requests();
    EXPECT_EQ(error_of([&] { service().test_proxy(after); }),
              "公网IP读取或白名单核验失败：代理授权失败（UNAUTHORIZED）：客户端未授权");
    EXPECT_EQ(stored(proxy.proxy_id).status, PROXY_STATUS_FAILED);
    // The single request is the lookup of this machine's address, which has to come before the
    // service can be asked to whitelist it.
    EXPECT_EQ(echo.requests().size(), 1u);

    // The service switched off: a managed proxy is tested like any other.
    env.store().set_proxy_service_config(false, authority.base_url());
    service().test_proxy(stored(proxy.proxy_id));
    // Two in total: one from the passing test and one from the refused test. The third run added
    // none, so the switched-off service was not contacted.
    EXPECT_EQ(authority.received().size(), 2u);
    EXPECT_EQ(stored(proxy.proxy_id).status, PROXY_STATUS_OK);
}

TEST_F(ProxyCheck, SeveralTestsAtOnceAndTheWorkerBodies) {
    std::vector<std::unique_ptr<Upstream>> upstreams;
    std::vector<ProxyEndpoint> proxies;
    for (const UpstreamKind& kind : KINDS) {
        upstreams.push_back(std::make_unique<Upstream>(kind, env.app_dir()));
        proxies.push_back(save(kind, upstreams.back()->port()));
    }
    // The callbacks run on the batch's workers and push into shared vectors, so each takes this
    // lock. After wait() the vectors are read without it.
    std::mutex m;
    std::vector<std::string> exits, failures;
    {
        ProxyTestBatch batch(service());
        for (const ProxyEndpoint& p : proxies)
            batch.start(p, {[&](const ProxyTestResult& r) {
                                std::lock_guard<std::mutex> lock(m);
                                exits.push_back(r.exit_ip);
                            },
                            [&](const std::string& message) {
                                std::lock_guard<std::mutex> lock(m);
                                failures.push_back(message);
                            }});
        batch.wait();
        // A peak of three for three proxies shows that the tests overlapped and did not queue
        // behind one another.
        EXPECT_EQ(batch.peak_running(), 3);
        EXPECT_EQ(batch.running(), 0);
    }
    // GoogleTest evaluates the streamed part only when the expectation fails, so front() is not
    // called on an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
    // The tests finish in no fixed order, so the exits are sorted before they are compared.
    std::sort(exits.begin(), exits.end());
    EXPECT_EQ(exits, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
    for (const ProxyEndpoint& p : proxies) EXPECT_EQ(stored(p.proxy_id).status, PROXY_STATUS_OK);

    // The settings page's service test for an account.
    std::string failed;
    std::optional<ProxyEndpoint> reported;
    ProxyAuthorizationTestCallbacks callbacks{[&](const ProxyEndpoint& p) { reported = p; },
                                              [&](const std::string& message) { failed = message; }};
    // The call runs in this thread and reports through the callbacks before it returns, so the
    // results can be checked at once.
    run_proxy_authorization_test(service(), account_behind(proxies[0]), callbacks);
    ASSERT_TRUE(reported) << failed;
    EXPECT_EQ(reported->proxy_id, proxies[0].proxy_id);
    EXPECT_EQ(reported->status, PROXY_STATUS_OK);

    Account direct;
    direct.name = "直连账号";
    direct.profile_dir = (env.app_dir() / "direct").string();
    // Emptied so that the proxy reported for the previous account cannot be taken for an answer to
    // this one.
    reported.reset();
    run_proxy_authorization_test(service(), direct, callbacks);
    EXPECT_FALSE(reported);
    EXPECT_EQ(failed, "代理授权服务没有为该TikTok账号返回代理IP。");

    // A worker body reports a failure instead of throwing.
    upstreams[0]->stop();
    // Cleared so that the message from the direct account cannot stand in for the one expected
    // now.
    failed.clear();
    run_proxy_test(service(), proxies[0], {[](const ProxyTestResult&) {}, [&](const std::string& m) { failed = m; }});
    EXPECT_EQ(failed, EXIT_FAILED);
}

TEST(ServiceSettings, BuiltInAddressesUntilConfigured) {
    ot::TempDir dir;
    JsonStore store(dir / "config.json");
    store.load();
    EXPECT_EQ(store.setting(SETTING_IP_ECHO_URL), DEFAULT_IP_ECHO_URL);
    EXPECT_EQ(store.setting(SETTING_IP_ECHO_IPV4_URL), DEFAULT_IP_ECHO_IPV4_URL);
    EXPECT_EQ(store.setting(SETTING_IP_GEOLOCATION_URL), DEFAULT_IP_GEOLOCATION_URL);
    for (const char* url : {DEFAULT_IP_ECHO_URL, DEFAULT_IP_ECHO_IPV4_URL, DEFAULT_IP_GEOLOCATION_URL,
                            DEFAULT_PROXY_SERVICE_URL})
        EXPECT_EQ(std::string(url).rfind("https://", 0), 0u) << url;
    // The surrounding blanks are part of the case: the setting is read back without them.
    store.set_setting(SETTING_IP_ECHO_URL, " https://echo.self-hosted.example ");
    store.set_setting(SETTING_IP_GEOLOCATION_URL, "");
    EXPECT_EQ(store.setting(SETTING_IP_ECHO_URL), "https://echo.self-hosted.example");
    EXPECT_EQ(store.setting(SETTING_IP_GEOLOCATION_URL), DEFAULT_IP_GEOLOCATION_URL);
}

// Saving needs no network.
class SaveProxy : public ::testing::Test {
protected:
    ot::AccountEnvironment env;
    AccountService& service() { return env.service(); }
    // A profile that is valid as it stands, with the default protocol and authentication mode.
    // Each case below spoils it in one respect, so the message can be traced to that change.
    ProxyEndpoint base() {
        ProxyEndpoint p;
        p.name = "线路A";
        p.host = "1.2.3.4";
        p.port = 8080;
        return p;
    }
};

TEST_F(SaveProxy, Validation) {
    struct Case {
        const char* name;
        std::function<void(ProxyEndpoint&)> change;
        // nullopt means that no password was handed over, an empty string that an empty one was.
        // With username and password authentication both are refused for a new profile.
        std::optional<std::string> password;
        const char* error;
    } cases[] = {
        {"blank name", [](ProxyEndpoint& p) { p.name = "  "; }, std::nullopt, "请填写代理名称。"},
        {"blank host", [](ProxyEndpoint& p) { p.host = " "; }, std::nullopt, "请填写有效的代理IP/域名和端口。"},
        {"port 0", [](ProxyEndpoint& p) { p.port = 0; }, std::nullopt, "请填写有效的代理IP/域名和端口。"},
        {"port 70000", [](ProxyEndpoint& p) { p.port = 70000; }, std::nullopt, "请填写有效的代理IP/域名和端口。"},
        {"socks4", [](ProxyEndpoint& p) { p.protocol = "socks4"; }, std::nullopt,
         "代理协议只支持 HTTP、HTTPS 或 SOCKS5。"},
        {"mode", [](ProxyEndpoint& p) { p.auth_mode = "token"; }, std::nullopt, "代理认证方式无效。"},
        {"no password", [](ProxyEndpoint& p) { p.auth_mode = AUTH_USERNAME_PASSWORD; p.username = "u"; },
         std::nullopt, "请填写代理认证用户名和密码。"},
        {"empty password", [](ProxyEndpoint& p) { p.auth_mode = AUTH_USERNAME_PASSWORD; p.username = "u"; },
         std::string(), "请填写代理认证用户名和密码。"},
        {"no user", [](ProxyEndpoint& p) { p.auth_mode = AUTH_USERNAME_PASSWORD; }, std::string("pw"),
         "请填写代理认证用户名和密码。"},
    };
    for (const Case& c : cases) {
        ProxyEndpoint p = base();
        c.change(p);
        EXPECT_EQ(error_of([&] { service().save_proxy(p, c.password); }), c.error) << c.name;
    }
    // Checked once after all cases: a refused profile must not leave a partly saved record behind.
    EXPECT_TRUE(env.store().proxies().empty());

    service().save_proxy(base());
    // A second profile with the same name, not the first one saved again. Saving an existing
    // profile under its own name is allowed, as the edits in
    // EditedAfterPassingIsRefusedUntilTestedAgain rely on.
    ProxyEndpoint twin = base();
    EXPECT_EQ(error_of([&] { service().save_proxy(twin); }), "已经存在同名代理IP，请换一个名称。");
}

TEST_F(SaveProxy, NormalisesAndProtects) {
    ProxyEndpoint p = base();
    p.name = "  线路B ";
    p.host = " Proxy.example ";
    p.protocol = " SOCKS5 ";
    p.auth_mode = " USERNAME_PASSWORD ";
    p.username = "user@corp:1";
    service().save_proxy(p, std::string("clear-pw"));
    ProxyEndpoint s = env.store().proxies().at(0);
    EXPECT_EQ(s.name, "线路B");
    // Blanks go but the letter case of the host is kept, whereas protocol and authentication mode
    // are also lowered: " SOCKS5 " is stored as "socks5".
    EXPECT_EQ(s.host, "Proxy.example");
    EXPECT_EQ(s.protocol, "socks5");
    EXPECT_EQ(s.auth_mode, AUTH_USERNAME_PASSWORD);
    EXPECT_EQ(s.password_secret.rfind("dpapi:", 0), 0u);
    EXPECT_EQ(unprotect_local_secret(s.password_secret), "clear-pw");
    // Searches the saved file itself, since a clear password could reach the disk even if the
    // record in memory looked right.
    EXPECT_EQ(ot::read_text(env.store().path()).find("clear-pw"), std::string::npos);
    EXPECT_EQ(s.status, PROXY_STATUS_PENDING);

    // Whitelist mode drops the credentials.
    s.auth_mode = "";
    // A password is handed over on purpose here, to show that it is dropped together with the user
    // name and the secret stored before.
    service().save_proxy(s, std::string("ignored"));
    s = env.store().proxies().at(0);
    EXPECT_EQ(s.auth_mode, AUTH_IP_WHITELIST);
    EXPECT_EQ(s.username, "");
    EXPECT_EQ(s.password_secret, "");
}

}  // namespace
}  // namespace orvane
