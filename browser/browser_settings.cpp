#include "browser/browser_settings.h"

#include "common/app_error.h"
#include "common/text.h"
#include "common/url_parts.h"

namespace orvane {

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

}  // namespace

std::string BrowserSettings::home_url() const { return platform_web_url + "/"; }
std::string BrowserSettings::creator_home_url() const { return platform_web_url + CREATOR_HOME_PATH; }
std::string BrowserSettings::creator_publish_url() const { return platform_web_url + CREATOR_PUBLISH_PATH; }
std::string BrowserSettings::creator_manage_url() const { return platform_web_url + CREATOR_MANAGE_PATH; }

bool is_loopback_url(const std::string& url) {
    const std::string lower = to_lower_ascii(trim(url));
    if (!starts_with(lower, "http://") && !starts_with(lower, "https://")) return false;
    return is_loopback_host(url_host(lower));
}

bool stays_on_loopback(const BrowserSettings& settings) {
    return is_loopback_url(settings.platform_web_url) && is_loopback_host(to_lower_ascii(trim(settings.creator_center_host)));
}

BrowserSettings checked_browser_settings(BrowserSettings settings) {
    settings.chrome_path = trim(settings.chrome_path);
    settings.platform_web_url = normalized_web_url(settings.platform_web_url);
    settings.creator_center_host = trim(settings.creator_center_host);
    if (settings.creator_center_host.empty()) settings.creator_center_host = url_host(settings.platform_web_url);
    return settings;
}

BrowserSettings browser_settings_from(const Json& settings) {
    BrowserSettings result;
    if (!settings.is_object()) return result;
    result.chrome_path = json_text(settings, SETTING_CHROME_PATH);
    std::string web = trim(json_text(settings, SETTING_PLATFORM_WEB_URL));
    if (!web.empty()) result.platform_web_url = web;
    result.creator_center_host = json_text(settings, SETTING_CREATOR_CENTER_HOST);
    auto bypass = settings.find(SETTING_PROXY_BYPASS_HOSTS);
    if (bypass != settings.end() && bypass->is_array()) {
        result.proxy_bypass_hosts.clear();
        for (const Json& host : *bypass)
            if (host.is_string() && !trim(host.get<std::string>()).empty())
                result.proxy_bypass_hosts.push_back(trim(host.get<std::string>()));
    }
    return checked_browser_settings(result);
}

}  // namespace orvane
