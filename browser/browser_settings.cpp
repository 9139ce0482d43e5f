/*
 * Turns the configuration's "settings" object into checked BrowserSettings and judges which hosts
 * may go around the proxy. browser_settings_from drives the work: it keeps the bypass entries that
 * proxy_bypass_host_error accepts, has checked_browser_settings trim and complete the addresses,
 * then removes entries that proxy_bypass_entry_matches finds to cover the platform's own hosts.
 * That order matters, because the matcher parses numbers without checks and the last step needs
 * the final host names. The functions share no changing state; the namespace-level lists are
 * constants.
 */
#include "browser/browser_settings.h"

#include "common/app_error.h"
#include "common/text.h"
#include "common/url_parts.h"

#include <algorithm>
#include <cctype>

namespace orvane {

// BrowserSettings copies this list as a member default, so it must be initialised before any
// settings object is built; a namespace-scope BrowserSettings in another source file has no such
// guarantee.
const std::vector<std::string> DEFAULT_PROXY_BYPASS_HOSTS = {
    CHROME_BYPASS_UPDATE_CLIENT_HOST, CHROME_BYPASS_API_DOMAIN,  CHROME_BYPASS_DOWNLOAD_DOMAIN,
    CHROME_BYPASS_SIGN_IN_HOST,       CHROME_BYPASS_SEARCH_HOST, CHROME_BYPASS_DEVICE_CLIENT_HOST};
const std::vector<std::string> LOGIN_PAGE_MARKERS = {"扫码登录", "验证码登录", "密码登录", "登录TikTok"};
const std::vector<std::string> CREATOR_LOGIN_MARKERS = {"扫码登录", "验证码登录", "登录后免费"};

namespace {

bool is_loopback_host(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "127.0.0.1";
}

std::string normalized_web_url(std::string url) {
    url = trim(url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.empty()) return DEFAULT_PLATFORM_WEB_URL;
    std::string lower = to_lower_ascii(url);
    bool https = starts_with(lower, "https://");
    bool http = starts_with(lower, "http://");
    if (!https && !(http && is_loopback_host(url_host(url))))
        throw AppError("平台网页地址必须使用 HTTPS（本地测试地址除外）。");
    return url;
}

// Takes unsigned char because std::isdigit is undefined for negative values, which a UTF-8 byte in
// a plain char can be. Empty text is not a number.
bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A decimal number in [low, high] without sign or leading zeros beyond "0".
bool number_in(const std::string& text, long low, long high) {
    // The length limit runs before std::stol, so the conversion cannot overflow, and the digit
    // test means it cannot throw for bad text. "0" passes; "08" and "+8" do not.
    if (!all_digits(text) || text.size() > 6 || (text.size() > 1 && text[0] == '0')) return false;
    const long value = std::stol(text);
    return value >= low && value <= high;
}

bool is_ipv4(const std::string& text) {
    const std::vector<std::string> parts = split(text, '.');
    if (parts.size() != 4) return false;
    return std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return number_in(p, 0, 255); });
}

// Labels of letters, digits and hyphens (1-63 characters, no hyphen at
// either end), at least one dot-separated label; not all digits at the end
// (that would be a malformed IPv4 address).
bool is_host_name(const std::string& text) {
    if (text.empty() || text.size() > 253) return false;
    const std::vector<std::string> labels = split(text, '.');
    for (const std::string& label : labels) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label)
            if (!std::isalnum(c) && c != '-') return false;
    }
    return !all_digits(labels.back());
}

// The entry without its port (":PORT" at the end); `port_ok` false when a
// port is written but is not one.
std::string without_port(const std::string& entry, bool& port_ok) {
    // The last colon splits the entry: "fonts.example:443" gives "fonts.example" with port_ok
    // true. "fonts.example:" and "fonts.example:0" give the same host with port_ok false, so the
    // caller must look at the flag.
    port_ok = true;
    const size_t colon = entry.rfind(':');
    if (colon == std::string::npos) return entry;
    port_ok = number_in(entry.substr(colon + 1), 1, 65535);
    return entry.substr(0, colon);
}

}  // namespace

std::string proxy_bypass_host_error(const std::string& raw) {
    const std::string entry = trim(raw);
    if (entry.empty()) return "内容为空";
    if (entry.find("://") != std::string::npos) return "只填写主机名，不要带 http:// 等协议";
    if (entry == "*" || entry == "*.*") return "“*” 会让全部网站绕过代理";
    if (entry.front() == '<') return "不支持 <local>、<-loopback> 这类特殊规则";
    for (unsigned char c : entry) {
        if (std::isspace(c)) return "不能包含空格";
        if (c == ';' || c == ',') return "每行只填写一个主机";
        if (c == '/' && entry.find('/') != entry.rfind('/')) return "不能包含路径";
        if (c == '[' || c == ']') return "暂不支持 IPv6 地址";
        if (c >= 0x80) return "主机名只能包含英文字母、数字、连字符和点（中文域名请填写 xn-- 开头的形式）";
    }
    bool port_ok = true;
    const std::string host = without_port(entry, port_ok);
    if (!port_ok) return "端口必须是 1 到 65535 的数字";
    if (const size_t slash = host.find('/'); slash != std::string::npos) {
        if (!is_ipv4(host.substr(0, slash)) || !number_in(host.substr(slash + 1), 0, 32))
            return "网段应写作 IPv4 地址/位数，例如 10.0.0.0/8；不能包含路径";
        // Comparing with "0" is enough, since number_in has already refused spellings such as
        // "00".
        if (host.substr(slash + 1) == "0") return "“/0” 会让全部网站绕过代理";
        return {};
    }
    // From here on, name differing from host means that a wildcard prefix was removed:
    // "*.cdn.example" and ".cdn.example" both leave "cdn.example".
    std::string name = host;
    if (starts_with(name, "*.")) name = name.substr(2);
    else if (starts_with(name, ".")) name = name.substr(1);
    if (name.find('*') != std::string::npos) return "通配符只能写在开头，例如 *.example.com";
    // An address counts only without a wildcard prefix. "*.10.0.0.1" goes on to is_host_name,
    // which refuses it for its all-digit last label.
    if (name == host && is_ipv4(name)) return {};
    if (!is_host_name(name)) return "不是有效的主机名或 IPv4 地址";
    // "*.com" would send a whole top-level domain around the proxy.
    if (name != host && name.find('.') == std::string::npos) return "通配符后至少要有两级域名，例如 *.example.com";
    return {};
}

bool proxy_bypass_entry_matches(const std::string& raw, const std::string& raw_host) {
    bool port_ok = true;
    const std::string entry = to_lower_ascii(without_port(trim(raw), port_ok));
    std::string host = to_lower_ascii(trim(raw_host));
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (entry.empty() || host.empty()) return false;
    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
        // Host names are not resolved, so a range matches only a host that is itself written as an
        // IPv4 address.
        if (!is_ipv4(host)) return false;
        auto value = [](const std::string& ip) {
            unsigned long v = 0;
            for (const std::string& p : split(ip, '.')) v = (v << 8) | std::stoul(p);
            return v;
        };
        const int bits = std::stoi(entry.substr(slash + 1));
        const unsigned long mask = bits == 0 ? 0 : (0xFFFFFFFFul << (32 - bits)) & 0xFFFFFFFFul;
        return (value(entry.substr(0, slash)) & mask) == (value(host) & mask);
    }
    if (starts_with(entry, "*.") || starts_with(entry, ".")) {
        // The first dot ends the prefix in both "*.example.com" and ".example.com". The suffix
        // test below puts the dot back, so "badexample.com" does not match.
        const std::string domain = entry.substr(entry.find('.') + 1);
        // Chrome's "*.example.com" also covers example.com itself.
        return host == domain || ends_with(host, "." + domain);
    }
    return host == entry;
}

std::string BrowserSettings::home_url() const { return platform_web_url + "/"; }
std::string BrowserSettings::creator_home_url() const { return platform_web_url + CREATOR_HOME_PATH; }
std::string BrowserSettings::creator_publish_url() const { return platform_web_url + CREATOR_PUBLISH_PATH; }
std::string BrowserSettings::creator_manage_url() const { return platform_web_url + CREATOR_MANAGE_PATH; }

// An address without an http or https scheme counts as not loopback, even plain "localhost".
bool is_loopback_url(const std::string& url) {
    const std::string lower = to_lower_ascii(trim(url));
    if (!starts_with(lower, "http://") && !starts_with(lower, "https://")) return false;
    return is_loopback_host(url_host(lower));
}

bool stays_on_loopback(const BrowserSettings& settings) {
    return is_loopback_url(settings.platform_web_url) && is_loopback_host(to_lower_ascii(trim(settings.creator_center_host)));
}

// The web address is normalised first because an empty creator-center host is derived from it.
BrowserSettings checked_browser_settings(BrowserSettings settings) {
    settings.chrome_path = trim(settings.chrome_path);
    settings.platform_web_url = normalized_web_url(settings.platform_web_url);
    settings.creator_center_host = trim(settings.creator_center_host);
    if (settings.creator_center_host.empty()) settings.creator_center_host = url_host(settings.platform_web_url);
    return settings;
}

// Anything but a JSON object gives the plain defaults, without an error. A web address that is not
// allowed still raises AppError through checked_browser_settings.
BrowserSettings browser_settings_from(const Json& settings) {
    BrowserSettings result;
    if (!settings.is_object()) return result;
    result.chrome_path = json_text(settings, SETTING_CHROME_PATH);
    std::string web = trim(json_text(settings, SETTING_PLATFORM_WEB_URL));
    if (!web.empty()) result.platform_web_url = web;
    // Assigned even when the key is empty, replacing the default host, so that
    // checked_browser_settings can fill in the host of a custom web address.
    result.creator_center_host = json_text(settings, SETTING_CREATOR_CENTER_HOST);
    auto bypass = settings.find(SETTING_PROXY_BYPASS_HOSTS);
    // Only a real list replaces the default hosts. An empty list therefore means no bypass at all,
    // while a missing key or a value of another type keeps the defaults.
    if (bypass != settings.end() && bypass->is_array()) {
        result.proxy_bypass_hosts.clear();
        for (const Json& host : *bypass)
            if (host.is_string() && proxy_bypass_host_error(host.get<std::string>()).empty())
                result.proxy_bypass_hosts.push_back(trim(host.get<std::string>()));
    }
    result = checked_browser_settings(result);
    // The studio itself never goes around the proxy, whatever the file says.
    const std::string web_host = url_host(result.platform_web_url);
    std::erase_if(result.proxy_bypass_hosts, [&](const std::string& entry) {
        return proxy_bypass_entry_matches(entry, result.creator_center_host) || proxy_bypass_entry_matches(entry, web_host);
    });
    return result;
}

}  // namespace orvane
