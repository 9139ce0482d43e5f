// The proxy authorization client against the local HTTPS stand-in of the
// service (throw-away authority, trusted by this client only), and the
// location lookup against the local geolocation stand-in.

#include "platform/local_secret.h"
#include "proxy/ip_location.h"
#include "proxy/proxy_authorization.h"
#include "proxy/proxy_fixture.h"
#include "support/service_fakes.h"
#include "support/local_ca.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using testing::GeolocationService;
using testing::IpEchoService;
using testing::ProxyAuthorizationService;
using Scheme = testing::LocalService::Scheme;

using orvane::testing::error_of;
using orvane::testing::NO_ERROR;

// Drives the proxy authorization client and the location lookup against local services that record
// each request and can be told how to fail. The client gets its echo URLs and certificate
// authority through ServiceEndpoints, so a test chooses both the answers and whether the HTTPS
// handshake succeeds. Errors are compared as text: error_of gives the message of what was thrown,
// and NO_ERROR stands for nothing thrown. A service keeps its recorded requests and its failure
// settings until they are changed, so within one test the order of the steps matters.
ServiceEndpoints endpoints_at(const IpEchoService& first, const IpEchoService& second) {
    ServiceEndpoints e;
    e.echo_url = first.base_url();
    e.echo_ipv4_url = second.base_url();
    e.ca_file = testing::local_certificates().ca;
    return e;
}

TEST(ProxyAuthorizationClient, AcceptsHttpsAndLoopbackHttpOnly) {
    struct Case {
        const char* url;
        const char* error;  // empty: accepted
    } cases[] = {
        {"http://127.0.0.1:8000/", ""},
        {"  https://proxy-auth.example.com/// ", ""},
        {"http://localhost:9", ""},
        {"http://[::1]:9", ""},
        {"http://10.0.0.5:8000", "本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"},
        {"http://127.0.0.2:8000", "本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"},
        {"ftp://127.0.0.1", "本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"},
        {"https://user:pw@example.com", "本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"},
        {"   ", "请填写代理授权服务地址。"},
        {"/", "请填写代理授权服务地址。"},
    };
    for (const Case& c : cases) {
        std::string got = error_of([&] { ProxyAuthorizationClient client(c.url); });
        // An empty expectation is swapped for NO_ERROR, so accepted and refused addresses go
        // through one comparison.
        EXPECT_EQ(got, *c.error ? c.error : NO_ERROR) << c.url;
    }
    ProxyAuthorizationClient client("http://127.0.0.1:8000/");
    // The trailing slash is dropped, so that a path can be appended without doubling it.
    EXPECT_EQ(client.base_url(), "http://127.0.0.1:8000");
    // A timeout of 1 is raised to 3 seconds, the value the slow-service test below passes as well.
    EXPECT_EQ(ProxyAuthorizationClient("https://x.example", nullptr, 1).timeout_seconds(), 3);
}

TEST(ProxyAuthorizationClient, DetectsPublicIpFromTheFirstEndpointThatAnswers) {
    IpEchoService first(Scheme::https), second(Scheme::https);
    // Detection talks to the echo endpoints, so the authorization service address may point at a
    // port where the test has started nothing.
    ProxyAuthorizationClient client("https://127.0.0.1:9", nullptr, 15, endpoints_at(first, second));
    EXPECT_EQ(client.detect_public_ip(), "127.0.0.1");
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].query, "format=json");
    // The second endpoint is a fallback and not a cross-check: a usable first answer must leave it
    // without a request.
    EXPECT_TRUE(second.requests().empty());

    // Each way the first endpoint can fail moves on to the second.
    for (auto breakage : {+[](IpEchoService& s) { s.set_status(503); },
                          +[](IpEchoService& s) { s.set_body("<html>busy</html>"); },
                          +[](IpEchoService& s) { s.set_reported_ip("999.1.1.1"); },
                          +[](IpEchoService& s) { s.set_reported_ip("   "); }}) {
        // Both services are new in each round, so the request count below starts at zero.
        IpEchoService broken(Scheme::https), good(Scheme::https);
        // The unary plus turned each lambda into a plain function pointer; the braced list needs
        // one common type, and lambdas have a distinct type each.
        breakage(broken);
        // The padding must be trimmed and IPv6 accepted: " 2001:db8::7 " comes back as
        // 2001:db8::7.
        good.set_reported_ip(" 2001:db8::7 ");
        ProxyAuthorizationClient c("https://127.0.0.1:9", nullptr, 15, endpoints_at(broken, good));
        EXPECT_EQ(c.detect_public_ip(), "2001:db8::7");
        // One request means that the broken endpoint was tried once and not repeated before the
        // client moved on.
        EXPECT_EQ(broken.requests().size(), 1u);
    }
}

TEST(ProxyAuthorizationClient, BothEchoEndpointsFailingNamesTheLastError) {
    IpEchoService first(Scheme::https), second(Scheme::https);
    first.set_status(500);
    second.set_reported_ip("not-an-ip");
    ProxyAuthorizationClient client("https://127.0.0.1:9", nullptr, 15, endpoints_at(first, second));
    // The first endpoint fails by status 500 and the second by an invalid address; only the later
    // reason follows the common prefix.
    EXPECT_EQ(error_of([&] { client.detect_public_ip(); }), "无法读取本机公网出口IP：公网IP检测接口返回的IP地址无效。");
}

TEST(ProxyAuthorizationClient, CertificatesAreVerified) {
    // Without the test authority the local HTTPS echo is not trusted.
    IpEchoService first(Scheme::https), second(Scheme::https);
    ServiceEndpoints e = endpoints_at(first, second);
    e.ca_file.clear();
    ProxyAuthorizationClient client("https://127.0.0.1:9", nullptr, 15, e);
    // rfind with position 0 is a prefix test. The detail of the TLS failure behind the prefix is
    // left open.
    EXPECT_EQ(error_of([&] { client.detect_public_ip(); }).rfind("无法读取本机公网出口IP：", 0), 0u);
    // The handshake fails before an HTTP request can be sent, so the service must have recorded
    // none.
    EXPECT_TRUE(first.requests().empty());
    // Plain HTTP of a host other than loopback is never asked.
    e = endpoints_at(first, second);
    // Both endpoints get the plain HTTP address, because a working second one would answer and
    // hide the refusal of the first. The address belongs to a range reserved for documentation.
    e.echo_url = "http://192.0.2.1:9";
    e.echo_ipv4_url = "http://192.0.2.1:9";
    ProxyAuthorizationClient plain("https://127.0.0.1:9", nullptr, 15, e);
    EXPECT_EQ(error_of([&] { plain.detect_public_ip(); }),
              "无法读取本机公网出口IP：公网IP检测接口地址必须使用 HTTPS。");
}

// GoogleTest builds a new fixture for each test, so recorded requests and failure switches do not
// carry over between tests.
class Authorize : public ::testing::Test {
protected:
    testing::SecretKeyScope secrets;
    ProxyAuthorizationService service;

    // Makes a new client per call, so nothing is kept between two requests of a test. The added
    // slash makes each call depend on the trimming of the base URL.
    ProxyAuthorizationClient client(int timeout = 15) {
        ServiceEndpoints e;
        e.ca_file = testing::local_certificates().ca;
        return ProxyAuthorizationClient(service.base_url() + "/", nullptr, timeout, e);
    }
    // The protocol and host are padded to show that the request normalises them. Expiry, exit
    // address and location are prefilled with values that differ from the service's answer, so a
    // kept value can be told from a new one.
    ProxyEndpoint managed() {
        ProxyEndpoint p = testing::upstream_proxy(" HTTP ", 8080, "quorvik0731", "s3cret:@x");
        p.host = " 1.2.3.4 ";
        p.name = "线路一";
        p.detected_country = "Japan";
        p.detected_region = "Tokyo";
        p.detected_city = "Tokyo";
        p.expires_at = "1700000000";
        p.last_ip = "198.51.100.1";
        return p;
    }
};

TEST_F(Authorize, WhitelistsThePublicIpAndCarriesTheAnswer) {
    ProxyEndpoint requested = managed();
    ProxyEndpoint result = client().authorize(" 账号A ", "203.0.113.50", requested);
    EXPECT_TRUE(service.whitelisted("203.0.113.50"));
    // ASSERT ends the test if nothing arrived, since the next line reads element 0.
    ASSERT_EQ(service.received().size(), 1u);
    Json sent = service.received()[0];
    EXPECT_EQ(sent["publicIp"], "203.0.113.50");
    EXPECT_EQ(sent["accountLabel"], "账号A");
    // The object is compared as a whole, so an additional field would fail too. The password goes
    // out in its readable form, not as the profile's password_secret, so the client has to
    // unprotect it first.
    EXPECT_EQ(sent["requestedProxy"],
              (Json{{"protocol", "http"}, {"host", "1.2.3.4"}, {"port", 8080}, {"username", "quorvik0731"},
                    {"password", "s3cret:@x"}}));

    EXPECT_EQ(result.status, PROXY_STATUS_WHITELISTED);
    EXPECT_EQ(result.status_detail, "本机出口IP 203.0.113.50 已同步到本软件代理白名单；服务提供方：测试代理商");
    EXPECT_EQ(result.last_ip, "203.0.113.7");
    EXPECT_EQ(result.expires_at, "2099-01-01T00:00:00Z");
    // region is the display label and detected_region keeps the service's wording: Guangdong Sheng
    // is shown as 广东, while Shenzhen stays as it is.
    EXPECT_EQ(result.region, "广东 · Shenzhen");
    EXPECT_EQ(result.detected_region, "Guangdong Sheng");
    // Unix time in seconds has been above 1.0e9 since 2001, so this separates a real timestamp
    // from an unset field without fixing the clock.
    EXPECT_GT(result.last_checked, 1.0e9);
    EXPECT_EQ(result.proxy_id, requested.proxy_id);
    EXPECT_EQ(result.password_secret, requested.password_secret);
}

TEST_F(Authorize, RefusalsCarryCodeAndMessage) {
    // Without a code in the body the error uses HTTP_ and the status, and without a message the
    // fixed text. Status and body must both agree to success: authorized true is refused at 400,
    // and the text "false" is refused at 200.
    struct Case {
        const char* name;
        int status;
        const char* body;
        const char* expected;
    } cases[] = {
        {"403 with code", 403, R"({"code":"IP_LIMIT","message":"白名单数量已满"})", "代理授权失败（IP_LIMIT）：白名单数量已满"},
        {"500 empty", 500, "", "代理授权失败（HTTP_500）：代理白名单验证失败"},
        {"200 not authorized", 200, R"({"authorized":false})", "代理授权失败（HTTP_200）：代理白名单验证失败"},
        {"text false is no", 200, R"({"authorized":"false"})", "代理授权失败（HTTP_200）：代理白名单验证失败"},
        {"JSON list", 200, R"([true])", "代理授权失败（HTTP_200）：代理白名单验证失败"},
        {"400 authorized", 400, R"({"authorized":true})", "代理授权失败（HTTP_400）：代理白名单验证失败"},
    };
    for (const Case& c : cases) {
        service.set_raw_answer(c.status, c.body);
        EXPECT_EQ(error_of([&] { client().authorize("a", "203.0.113.50", managed()); }), c.expected) << c.name;
    }
}

TEST_F(Authorize, ServiceFailureSwitches) {
    service.set_failure(ProxyAuthorizationService::Failure::unauthorized);
    EXPECT_EQ(error_of([&] { client().authorize("a", "203.0.113.50", managed()); }),
              "代理授权失败（UNAUTHORIZED）：客户端未授权");
    service.set_failure(ProxyAuthorizationService::Failure::server_error);
    EXPECT_EQ(error_of([&] { client().authorize("a", "203.0.113.50", managed()); }),
              "代理授权失败（HTTP_503）：代理白名单验证失败");
    service.set_failure(ProxyAuthorizationService::Failure::malformed_json);
    EXPECT_EQ(error_of([&] { client().authorize("a", "203.0.113.50", managed()); }).rfind("代理授权服务连接失败：", 0),
              0u);
    // HTML at status 200 counts as a connection failure, like malformed JSON, whereas the empty
    // body of a 500 above counts as a refusal with a status code.
    service.set_raw_answer(200, "<html><body>502 Bad Gateway</body></html>");
    EXPECT_EQ(error_of([&] { client().authorize("a", "203.0.113.50", managed()); }).rfind("代理授权服务连接失败：", 0),
              0u);
    service.set_raw_answer(0, "");

    service.set_failure(ProxyAuthorizationService::Failure::slow);
    // The service waits 4000 ms against a client timeout of 3 s. Returning before 3900 ms
    // therefore means that the client gave up by itself and did not wait for the answer.
    service.slow_delay = std::chrono::milliseconds(4000);
    auto started = std::chrono::steady_clock::now();
    std::string slow = error_of([&] { client(3).authorize("a", "203.0.113.50", managed()); });
    EXPECT_EQ(slow.rfind("代理授权服务连接失败：", 0), 0u) << slow;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3900));
}

TEST_F(Authorize, ArgumentChecks) {
    EXPECT_EQ(error_of([&] { client().authorize("  ", "203.0.113.50", managed()); }),
              "TikTok账号名称为空，无法分配代理IP。");
    EXPECT_EQ(error_of([&] { client().authorize("a", "999.1.1.1", managed()); }), "本机公网出口IP格式无效。");
    // A missing local proxy is reported only after the service has answered. The call can thus
    // throw although the address is already on the whitelist.
    EXPECT_EQ(error_of([&] { client().authorize("a", "203.0.113.50", std::nullopt); }),
              "白名单同步成功，但本地没有可使用的代理配置。");
    EXPECT_FALSE(service.received().back().contains("requestedProxy"));
    EXPECT_EQ(service.received().size(), 1u);  // the bad label and address never left the machine
}

TEST_F(Authorize, ExpiryAndExitInEveryForm) {
    // The answers are laid over the service's defaults, so a null is needed to uncover an
    // alternative name such as expireTime. Milliseconds stay milliseconds, as 1735689600000 comes
    // back digit for digit, and text is only trimmed. A null exitIp gives way to proxyIp, but an
    // invalid one keeps the profile's 198.51.100.1.
    struct Case {
        const char* name;
        Json answer;
        const char* expiry;
        const char* exit_ip;
    } cases[] = {
        {"epoch milliseconds", {{"expiresAt", nullptr}, {"expireTime", 1735689600000LL}}, "1735689600000", "203.0.113.7"},
        {"epoch seconds as text", {{"expiresAt", " 1735689600 "}}, "1735689600", "203.0.113.7"},
        {"snake case", {{"expiresAt", nullptr}, {"expires_at", "2030-05-01 08:00:00"}}, "2030-05-01 08:00:00",
         "203.0.113.7"},
        {"none keeps the previous", {{"expiresAt", nullptr}}, "1700000000", "203.0.113.7"},
        {"an object is no expiry", {{"expiresAt", {{"at", 1}}}}, "1700000000", "203.0.113.7"},
        {"proxyIp", {{"exitIp", nullptr}, {"proxyIp", "203.0.113.9"}}, "2099-01-01T00:00:00Z", "203.0.113.9"},
        {"an exit that is no address", {{"exitIp", "999.1.1.1"}}, "2099-01-01T00:00:00Z", "198.51.100.1"},
    };
    for (const Case& c : cases) {
        ProxyAuthorizationService fresh;
        fresh.set_answer(c.answer);
        ServiceEndpoints e;
        e.ca_file = testing::local_certificates().ca;
        ProxyEndpoint got = ProxyAuthorizationClient(fresh.base_url(), nullptr, 15, e).authorize("a", "203.0.113.50", managed());
        EXPECT_EQ(got.expires_at, c.expiry) << c.name;
        EXPECT_EQ(got.last_ip, c.exit_ip) << c.name;
    }
}

TEST_F(Authorize, WithoutLocationTheProxyKeepsItsOwn) {
    service.set_answer({{"country", nullptr}, {"region", nullptr}, {"city", nullptr}});
    ProxyEndpoint p = managed();
    // The old label must not survive: region is rebuilt from the detected fields. Japan, Tokyo and
    // Tokyo become "Japan · Tokyo", as equal neighbours are shown once.
    p.region = "旧标签";
    ProxyEndpoint got = client().authorize("a", "203.0.113.50", p);
    EXPECT_EQ(got.detected_country, "Japan");
    EXPECT_EQ(got.region, "Japan · Tokyo");

    // Fields are merged one by one. The province fills in for the region that was nulled above,
    // while the city is still null in the answer and stays Tokyo from the profile, hence the mixed
    // label.
    service.set_answer({{"province", "Sichuan Sheng"}, {"country", "China"}});
    got = client().authorize("a", "203.0.113.50", p);
    EXPECT_EQ(got.region, "四川 · Tokyo");
}

TEST(IpLocation, LabelsFromTheTable) {
    // Locations in China lose the country and use Chinese names, and Chongqing Shi with Chongqing
    // collapses into one 重庆. Elsewhere the parts are joined as given, less a suffix: Los Angeles
    // City becomes Los Angeles. A region that is just "City" is kept, as cutting it would leave
    // nothing.
    struct Case {
        IpLocation location;
        const char* label;
    } cases[] = {
        {{"China", "Chongqing Shi", "Chongqing"}, "重庆"},
        {{"Japan", "Tokyo", "Tokyo"}, "Japan · Tokyo"},
        {{"United States", "California", "Los Angeles City"}, "United States · California · Los Angeles"},
        {{" China ", "Guangdong Province", "Yuzhong"}, "广东 · 渝中"},
        {{"Hong Kong", "", ""}, "香港"},
        {{"", "", ""}, ""},
        {{"中国", "北京", "北京"}, "北京"},
        {{"", "City", ""}, "City"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_ip_location(c.location), c.label) << c.location.region;
    EXPECT_EQ(format_ip_location(std::nullopt), "");
}

TEST(IpLocation, LookupReadsTheServiceAndNeverFails) {
    GeolocationService geo(Scheme::https);
    geo.set_location("203.0.113.7", " China ", "Guangdong", " Shenzhen ");
    GeolocationOptions options{geo.base_url() + "/", testing::local_certificates().ca};
    EXPECT_EQ(lookup_ip_location(" 203.0.113.7 ", options), (IpLocation{"China", "Guangdong", "Shenzhen"}));
    // The base URL in the options ends in a slash and the address was padded, yet the path has one
    // slash and no spaces.
    EXPECT_EQ(geo.requests().back().path, "/203.0.113.7");
    EXPECT_EQ(geo.requests().back().query, "lang=zh");
    EXPECT_EQ(lookup_ip_location("203.0.113.8", options), IpLocation{});  // "success": false

    // Service failures come back as an empty location and not as an error, so a caller can carry
    // on without a label.
    geo.set_status(500);
    EXPECT_EQ(lookup_ip_location("203.0.113.7", options), IpLocation{});
    // The status returns to 200 so that the unreadable body is the only fault left.
    geo.set_status(200);
    geo.set_body("<html>");
    EXPECT_EQ(lookup_ip_location("203.0.113.7", options), IpLocation{});

    GeolocationOptions untrusted{geo.base_url(), {}};
    EXPECT_EQ(lookup_ip_location("203.0.113.7", untrusted), IpLocation{});
    // A malformed address is the caller's mistake and throws, unlike the service failures above.
    EXPECT_EQ(error_of([&] { lookup_ip_location("999.1.1.1", options); }), "IP地址格式无效：999.1.1.1");
}

}  // namespace
}  // namespace orvane
