#include "proxy/proxy_text.h"

#include "common/app_error.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

const std::string FORMAT_MESSAGE = "无法识别代理格式。请粘贴 HTTP/SOCKS5 地址、IP|端口|用户名|密码，或 IP:端口。";
const std::string HOST_PORT_MESSAGE = "代理 IP/域名或端口无效。";
const std::string PAIR_MESSAGE = "代理用户名和密码必须同时存在。";

ParsedProxy parsed(std::string protocol, std::string host, int port, std::string user = {}, std::string password = {}) {
    ParsedProxy p;
    p.protocol = std::move(protocol);
    p.host = std::move(host);
    p.port = port;
    p.username = std::move(user);
    p.password = std::move(password);
    p.auth_mode = p.username.empty() ? AUTH_IP_WHITELIST : AUTH_USERNAME_PASSWORD;
    return p;
}

std::string error_of(const std::string& text) {
    try {
        parse_proxy_text(text);
    } catch (const AppError& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(ParseProxyText, AcceptedForms) {
    struct Case {
        std::string text;
        ParsedProxy expected;
    };
    std::vector<Case> cases = {
        {"socks5://user:pass@1.2.3.4:1080", parsed("socks5", "1.2.3.4", 1080, "user", "pass")},
        {"HTTP://Proxy.Example:8080", parsed("http", "proxy.example", 8080)},
        {"  https://a:b@host.test:443/ignored/path  ", parsed("https", "host.test", 443, "a", "b")},
        {"http://us%3Aer:p%40ss%25@host.test:3128", parsed("http", "host.test", 3128, "us:er", "p@ss%")},
        {"http://a@b:c@host.test:3128", parsed("http", "host.test", 3128, "a@b", "c")},
        {"socks5://[2001:DB8::1]:1080", parsed("socks5", "2001:db8::1", 1080)},
        {"1.2.3.4:8080", parsed("http", "1.2.3.4", 8080)},
        {"1.2.3.4|8080||", parsed("http", "1.2.3.4", 8080)},
        {" gw.example | 9000 | 用户 | 密码 ", parsed("http", "gw.example", 9000, "用户", "密码")},
        {"proxy.example:00080", parsed("http", "proxy.example", 80)},
    };
    for (const Case& c : cases) {
        ParsedProxy got = parse_proxy_text(c.text);
        EXPECT_EQ(got, c.expected) << c.text << " -> " << got.protocol << " " << got.host << " " << got.port << " "
                                   << got.username << " " << got.password << " " << got.auth_mode;
    }
}

TEST(ParseProxyText, RefusedTextsCarryTheirMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    std::vector<Case> cases = {
        {"   ", "请粘贴代理地址。"},
        {"1.2.3.4|8080|user", "竖线格式应为：IP|端口|用户名|密码。"},
        {"1.2.3.4|8080|user|pass|x", "竖线格式应为：IP|端口|用户名|密码。"},
        {"1.2.3.4|80a|user|pass", "代理端口必须是数字。"},
        {"1.2.3.4||user|pass", "代理端口必须是数字。"},
        {"1.2.3.4|8080|user|", PAIR_MESSAGE},
        {"1.2.3.4|8080||pass", PAIR_MESSAGE},
        {"1.2.3.4|0||", HOST_PORT_MESSAGE},
        {"|8080||", HOST_PORT_MESSAGE},
        {"1.2.3.4:8080:user:pass", FORMAT_MESSAGE},
        {"user:pass@1.2.3.4:8080", FORMAT_MESSAGE},
        {"1.2.3.4 :8080", FORMAT_MESSAGE},
        {"1.2.3.4:123456", FORMAT_MESSAGE},
        {"just-a-host", FORMAT_MESSAGE},
        {"socks4://1.2.3.4:1080", "代理协议只支持 HTTP、HTTPS 或 SOCKS5。"},
        {"ftp://1.2.3.4:21", "代理协议只支持 HTTP、HTTPS 或 SOCKS5。"},
        {"1.2.3.4:0", HOST_PORT_MESSAGE},
        {"1.2.3.4:99999", HOST_PORT_MESSAGE},
        {"http://1.2.3.4", HOST_PORT_MESSAGE},
        {"http://:8080", HOST_PORT_MESSAGE},
        {"http://user@1.2.3.4:8080", PAIR_MESSAGE},
        {"http://:pass@1.2.3.4:8080", PAIR_MESSAGE},
        {"http://1.2.3.4:80x", "代理地址中的端口不是数字：80x"},
        {"http://1.2.3.4:65536", "代理地址中的端口超出 0-65535 范围：65536"},
        {"http://[::1:8080", "代理地址中的 IPv6 地址格式无效。"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(ProxyRequestUrl, ServerOrRefusal) {
    ProxyEndpoint proxy;
    proxy.protocol = " SOCKS5 ";
    proxy.host = " 10.0.0.1 ";
    proxy.port = 1080;
    EXPECT_EQ(proxy_request_url(proxy), "socks5://10.0.0.1:1080");
    proxy.port = 0;
    try {
        proxy_request_url(proxy);
        FAIL();
    } catch (const AppError& error) {
        EXPECT_STREQ(error.what(), "代理IP或端口不完整。");
    }
}

TEST(IsManagedProxy, ComparesTrimmedNamesWithoutCase) {
    ProxyEndpoint proxy;
    proxy.username = "  QuorVik0731 ";
    EXPECT_TRUE(is_managed_proxy(proxy));
    EXPECT_TRUE(is_managed_proxy(proxy, " quorvik0731"));
    EXPECT_FALSE(is_managed_proxy(proxy, "someone-else"));
    EXPECT_FALSE(is_managed_proxy(std::nullopt));
    proxy.username.clear();
    EXPECT_FALSE(is_managed_proxy(proxy));
    EXPECT_FALSE(is_managed_proxy(proxy, "  "));
}

}  // namespace
}  // namespace orvane
