#include "proxy/chrome_proxy.h"

#include "common/app_error.h"
#include "platform/local_secret.h"
#include "proxy/proxy_bridge.h"
#include "proxy/proxy_fixture.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

class ChromeProxyArguments : public ::testing::Test {
protected:
    testing::SecretKeyScope secrets;

    // The lists are compared whole and in order, so adding, dropping or moving a switch has to be
    // repeated here.
    static std::vector<std::string> expected_with(const std::string& server) {
        return {"--proxy-server=" + server,
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--disable-default-apps",
                "--metrics-recording-only",
                "--disable-domain-reliability",
                "--proxy-bypass-list=clients2.google.com;*.googleapis.com;*.gvt1.com;accounts.google.com;"
                "www.google.com;android.clients.google.com"};
    }

    // "(accepted)" equals none of the expected messages, so a proxy that is wrongly let through
    // fails the comparison.
    static std::string error_of(const ProxyEndpoint& proxy) {
        try {
            chrome_proxy_arguments(proxy, "/profiles/a");
        } catch (const AppError& error) {
            return error.what();
        }
        return "(accepted)";
    }
};

// The bypass hosts are the operator's setting: the six vendor hosts when it
// is missing, any list it holds, and no bypass switch at all when empty.
TEST_F(ChromeProxyArguments, BypassHostsFollowTheSetting) {
    ProxyEndpoint proxy = testing::upstream_proxy("http", 8080);
    proxy.host = "10.1.2.3";
    struct Case {
        const char* name;
        Json settings;
        std::optional<std::string> bypass;  // the switch's value; none: no switch
    };
    const Case cases[] = {
        {"missing", Json::object(),
         "clients2.google.com;*.googleapis.com;*.gvt1.com;accounts.google.com;www.google.com;android.clients.google.com"},
        {"own_list", {{"proxy_bypass_hosts", {"fonts.example", " *.cdn.example "}}}, "fonts.example;*.cdn.example"},
        {"empty", {{"proxy_bypass_hosts", Json::array()}}, std::nullopt},
        // A hand-edited file can only make fewer hosts go around the proxy:
        // everything, a scheme, or the studio's own host are left out.
        {"refused_entries_left_out",
         {{"proxy_bypass_hosts", {"*", "fonts.example", "http://x.example", "*.tiktok.com", "<local>"}}},
         "fonts.example"},
        {"only_refused_entries", {{"proxy_bypass_hosts", {"www.tiktok.com"}}}, std::nullopt},
        {"not_a_list", {{"proxy_bypass_hosts", "x"}},
         "clients2.google.com;*.googleapis.com;*.gvt1.com;accounts.google.com;www.google.com;android.clients.google.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BrowserSettings settings = browser_settings_from(c.settings);
        const std::vector<std::string> switches =
            chrome_proxy_arguments(proxy, "/profiles/a", settings.proxy_bypass_hosts);
        std::optional<std::string> seen;
        for (const std::string& s : switches)
            if (s.rfind("--proxy-bypass-list=", 0) == 0) seen = s.substr(20);
        EXPECT_EQ(seen, c.bypass);
        EXPECT_EQ(switches.front(), "--proxy-server=http://10.1.2.3:8080");
    }
}

TEST_F(ChromeProxyArguments, NoProxyGivesNoSwitches) {
    EXPECT_TRUE(chrome_proxy_arguments(std::nullopt, "/profiles/a").empty());
}

TEST_F(ChromeProxyArguments, DisabledProxyFailsClosedInsteadOfGoingDirect) {
    // A caller that skipped resolution must not start Chrome on the machine's own connection.
    ProxyEndpoint proxy = testing::upstream_proxy("socks5", 1080, "user", "pass");
    proxy.enabled = false;
    // This proxy has credentials and would need a bridge if enabled; an unchanged count shows that
    // the refusal leaves none behind.
    size_t bridges = PROXY_BRIDGES().size();
    EXPECT_EQ(error_of(proxy), "账号绑定的代理IP已停用，已阻止使用本机直连启动。");
    ProxyEndpoint whitelist = testing::upstream_proxy("http", 8080);
    whitelist.enabled = false;
    EXPECT_EQ(error_of(whitelist), "账号绑定的代理IP已停用，已阻止使用本机直连启动。");
    // Disabled and incomplete at once: the message for a disabled proxy must win.
    proxy.host.clear();
    EXPECT_EQ(error_of(proxy), "账号绑定的代理IP已停用，已阻止使用本机直连启动。");
    EXPECT_EQ(PROXY_BRIDGES().size(), bridges);
}

TEST_F(ChromeProxyArguments, WhitelistProxyIsHandedOverAsItsServer) {
    // The protocol is given in capitals, but the switch must carry it in lower case.
    ProxyEndpoint proxy = testing::upstream_proxy("SOCKS5", 1080);
    proxy.host = "10.1.2.3";
    size_t bridges = PROXY_BRIDGES().size();
    EXPECT_EQ(chrome_proxy_arguments(proxy, "/profiles/a"), expected_with("socks5://10.1.2.3:1080"));
    EXPECT_EQ(PROXY_BRIDGES().size(), bridges);
}

TEST_F(ChromeProxyArguments, ProxyWithCredentialsGoesThroughOneLocalBridge) {
    ProxyEndpoint proxy = testing::upstream_proxy("https", 3128, "user", "s3cret");
    std::vector<std::string> first = chrome_proxy_arguments(proxy, "/profiles/a");
    ASSERT_EQ(first.size(), 8u);
    ASSERT_EQ(first[0].rfind("--proxy-server=http://127.0.0.1:", 0), 0u) << first[0];
    // Feeds the bridge address found in the first switch back into the expected list, so the other
    // seven are still compared exactly.
    EXPECT_EQ(first, expected_with(first[0].substr(std::string("--proxy-server=").size())));
    for (const std::string& arg : first) {
        EXPECT_EQ(arg.find("user"), std::string::npos);
        EXPECT_EQ(arg.find("s3cret"), std::string::npos);
    }
    ProxyEndpoint again = proxy;
    // Protecting the password again may store a different text. The same address for another
    // profile shows that neither that text nor the profile folder leads to a second bridge.
    again.password_secret = protect_local_secret("s3cret");
    EXPECT_EQ(chrome_proxy_arguments(again, "/profiles/b")[0], first[0]);
}

TEST_F(ChromeProxyArguments, UnusableProxiesFailClosed) {
    ProxyEndpoint no_host = testing::upstream_proxy("http", 8080);
    // Blanks alone must count as no host.
    no_host.host = "  ";
    ProxyEndpoint bad_port = testing::upstream_proxy("http", 70000, "u", "p");
    ProxyEndpoint clear_password = testing::upstream_proxy("socks5", 1080, "u", "p");
    // Clear text where a protected secret belongs: it must be refused with its own message, not
    // used as the password.
    clear_password.password_secret = "p";
    EXPECT_EQ(error_of(no_host), "账号绑定的代理IP配置不完整，已阻止使用本机直连启动。");
    EXPECT_EQ(error_of(bad_port), "账号绑定的代理IP配置不完整，已阻止使用本机直连启动。");
    EXPECT_EQ(error_of(clear_password), "代理密码不是受保护格式，请在代理设置中重新填写。");

    // A credential mode without credentials would reach the upstream anonymously.
    ProxyEndpoint no_user = testing::upstream_proxy("socks5", 1080, "u", "p");
    no_user.username.clear();
    ProxyEndpoint no_password = testing::upstream_proxy("http", 3128, "u", "p");
    no_password.password_secret.clear();
    EXPECT_EQ(error_of(no_user), "账号绑定的代理IP配置不完整，已阻止使用本机直连启动。");
    EXPECT_EQ(error_of(no_password), "账号绑定的代理IP配置不完整，已阻止使用本机直连启动。");
}

}  // namespace
}  // namespace orvane
