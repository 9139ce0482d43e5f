/*
 * Turns one pasted line into the fields of a proxy profile and answers two small questions about
 * stored proxies. Parsing picks one of three formats by the separators it finds, fills a common
 * result and then runs one shared set of checks, so the protocol, port range and credential rules
 * hold whichever format was used. The password in the result is still clear text.
 */
#include "proxy/proxy_text.h"

#include "common/app_error.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/url_parts.h"


#include <limits>
#include <memory>

namespace orvane {

namespace {

constexpr const char* MSG_EMPTY = "请粘贴代理地址。";
constexpr const char* MSG_BAR_FORMAT = "竖线格式应为：IP|端口|用户名|密码。";
// For a port field of the bar format that is no integer; an integer outside 1-65535 gets
// MSG_HOST_PORT instead.
constexpr const char* MSG_PORT_NOT_NUMBER = "代理端口必须是数字。";
constexpr const char* MSG_UNKNOWN_FORMAT = "无法识别代理格式。请粘贴 HTTP/SOCKS5 地址、IP|端口|用户名|密码，或 IP:端口。";
constexpr const char* MSG_PROTOCOL = "代理协议只支持 HTTP、HTTPS 或 SOCKS5。";
constexpr const char* MSG_HOST_PORT = "代理 IP/域名或端口无效。";
constexpr const char* MSG_CREDENTIAL_PAIR = "代理用户名和密码必须同时存在。";
constexpr const char* MSG_SERVER_INCOMPLETE = "代理IP或端口不完整。";

// An integer as an operator may type it: optional sign, decimal digits.
// Values beyond int are clamped so that the range check reports them.
bool parse_integer(const std::string& text, long long& out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    long long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        // Once the value reaches 10^12, further digits are still checked but no longer added, so
        // it stays below 10^13 and cannot overflow.
        if (value < 1000000000000LL) value = value * 10 + (c - '0');
    }
    out = negative ? -value : value;
    return true;
}

struct HostPort {
    std::string host;
    std::string port;
};

// "([^:\s]+):(\d{1,5})" over the whole text, with Unicode white space.
std::optional<HostPort> match_host_port(const std::string& text) {
    // The host part admits no colon, so a bare IPv6 address with several colons does not match.
    static const Regex pattern("([^:\\s]+):([0-9]{1,5})");
    auto m = pattern.full_match(text);
    if (!m || m->groups.size() < 2 || !m->groups[0] || !m->groups[1]) return std::nullopt;
    return HostPort{*m->groups[0], *m->groups[1]};
}

}  // namespace

ParsedProxy parse_proxy_text(const std::string& value) {
    std::string text = trim(value);
    if (text.empty()) throw AppError(MSG_EMPTY);

    ParsedProxy result;
    long long port = 0;
    // Tested before the bar, so a URL whose password contains '|' is not split as the bar format.
    if (text.find("://") != std::string::npos) {
        UrlParts url = split_url(text);
        result.protocol = url.scheme.empty() ? "http" : url.scheme;
        result.host = url.host;
        // A URL without a port yields 0, which the range check below refuses; no default port is
        // assumed.
        port = url_port(url).value_or(0);
        // Decoded only after the split, so p%40ss becomes p@ss without its '@' being taken for the
        // end of the user-info.
        result.username = percent_decode(url.username);
        result.password = percent_decode(url.password);
    } else if (text.find('|') != std::string::npos) {
        std::vector<std::string> parts = split(text, '|');
        if (parts.size() != 4) throw AppError(MSG_BAR_FORMAT);
        for (std::string& part : parts) part = trim(part);
        result.host = parts[0];
        if (!parse_integer(parts[1], port)) throw AppError(MSG_PORT_NOT_NUMBER);
        result.username = parts[2];
        result.password = parts[3];
    } else {
        std::optional<HostPort> match = match_host_port(text);
        if (!match) throw AppError(MSG_UNKNOWN_FORMAT);
        result.host = match->host;
        // The result can be ignored because the pattern admits only one to five digits; 99999
        // parses here and fails the range check.
        parse_integer(match->port, port);
    }

    if (result.protocol != "http" && result.protocol != "https" && result.protocol != "socks5")
        throw AppError(MSG_PROTOCOL);
    if (result.host.empty() || port < 1 || port > 65535) throw AppError(MSG_HOST_PORT);
    if (result.username.empty() != result.password.empty()) throw AppError(MSG_CREDENTIAL_PAIR);
    result.port = static_cast<int>(port);
    // The pair check above makes the user name alone enough to tell whether there are credentials.
    result.auth_mode = result.username.empty() ? AUTH_IP_WHITELIST : AUTH_USERNAME_PASSWORD;
    return result;
}

std::string proxy_request_url(const ProxyEndpoint& proxy) {
    std::string server = proxy.server();
    if (server.empty()) throw AppError(MSG_SERVER_INCOMPLETE);
    return server;
}

bool is_managed_proxy(const std::optional<ProxyEndpoint>& proxy, const std::string& username) {
    if (!proxy) return false;
    std::string wanted = case_fold(trim(username));
    // An empty managed name would otherwise mark every proxy without
    // credentials as one of the service's.
    if (wanted.empty()) return false;
    return case_fold(trim(proxy->username)) == wanted;
}

}  // namespace orvane
