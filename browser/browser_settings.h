#pragma once

#include "common/json.h"

#include <string>
#include <vector>

namespace orvane {

// What the program relies on of the platform's pages, in one place: the
// debugging port range, the page paths on the platform's host and the texts
// that mark its login page. The host itself is a setting (BrowserSettings).

inline constexpr int TIKTOK_DEBUG_PORT_START = 11555;
inline constexpr int TIKTOK_DEBUG_PORT_END = 11999;

inline constexpr const char* CREATOR_HOME_PATH = "/tiktokstudio";
inline constexpr const char* CREATOR_PUBLISH_PATH = "/tiktokstudio/upload?from=webapp";
inline constexpr const char* CREATOR_MANAGE_PATH = "/tiktokstudio/content";

// Texts that mark the platform's login page in the visible body text.
extern const std::vector<std::string> LOGIN_PAGE_MARKERS;
// The creator studio home's own login markers (confirmation and re-read).
extern const std::vector<std::string> CREATOR_LOGIN_MARKERS;

// Hosts of the browser vendor's own services that Chrome reaches directly
// even when a proxy is set: component updates, its API and download domains,
// account sign-in, search and the device-client service. They carry a page's
// captcha, fonts and sign-in requests around the proxy too, so the list is
// the operator's setting ("proxy_bypass_hosts"), and may be empty.
inline constexpr const char* CHROME_BYPASS_UPDATE_CLIENT_HOST = "clients2.google.com";
inline constexpr const char* CHROME_BYPASS_API_DOMAIN = "*.googleapis.com";
inline constexpr const char* CHROME_BYPASS_DOWNLOAD_DOMAIN = "*.gvt1.com";
inline constexpr const char* CHROME_BYPASS_SIGN_IN_HOST = "accounts.google.com";
inline constexpr const char* CHROME_BYPASS_SEARCH_HOST = "www.google.com";
inline constexpr const char* CHROME_BYPASS_DEVICE_CLIENT_HOST = "android.clients.google.com";
extern const std::vector<std::string> DEFAULT_PROXY_BYPASS_HOSTS;
inline constexpr const char* SETTING_PROXY_BYPASS_HOSTS = "proxy_bypass_hosts";

// Why one entry of the bypass list cannot be used, in the operator's words;
// empty when it can. An entry is a host name ("fonts.example"), a wildcard
// domain ("*.cdn.example" or ".cdn.example"), an IPv4 address or an IPv4
// range ("10.0.0.0/8"), each optionally with ":PORT". Refused: schemes,
// paths, spaces, separators, a bare "*" and Chrome's special rules
// ("<local>", "<-loopback>"), because each of them sends more than the named
// hosts around the proxy or breaks the local bridge.
std::string proxy_bypass_host_error(const std::string& entry);
// Whether `entry` makes Chrome reach `host` around the proxy (the entry
// already accepted by proxy_bypass_host_error; letter case ignored).
bool proxy_bypass_entry_matches(const std::string& entry, const std::string& host);

// Keys of the configuration's "settings" object read by browser_settings_from.
inline constexpr const char* SETTING_CHROME_PATH = "chrome_path";
inline constexpr const char* SETTING_PLATFORM_WEB_URL = "platform_web_url";
inline constexpr const char* SETTING_CREATOR_CENTER_HOST = "creator_center_host";

inline constexpr const char* DEFAULT_PLATFORM_WEB_URL = "https://www.tiktok.com";
// The host the creator studio's account pages are served from.
inline constexpr const char* DEFAULT_CREATOR_CENTER_HOST = "www.tiktok.com";

// Where Chrome is and which host its pages come from. A plain value handed
// to whoever launches or reads a browser; nothing process-wide.
struct BrowserSettings {
    // Chrome executable chosen by the operator; empty: look for it.
    std::string chrome_path;
    // Scheme, host and optional port of the platform, no trailing slash.
    std::string platform_web_url = DEFAULT_PLATFORM_WEB_URL;
    std::string creator_center_host = DEFAULT_CREATOR_CENTER_HOST;
    // Hosts an account's Chrome reaches around its proxy.
    std::vector<std::string> proxy_bypass_hosts = DEFAULT_PROXY_BYPASS_HOSTS;

    // Platform pages on the configured host.
    std::string home_url() const;             // "/"
    std::string creator_home_url() const;     // "/tiktokstudio"
    std::string creator_publish_url() const;  // "/tiktokstudio/upload?from=webapp"
    std::string creator_manage_url() const;   // "/tiktokstudio/content"

    bool operator==(const BrowserSettings&) const = default;
};

// True for an http(s) address whose host is this machine's loopback.
bool is_loopback_url(const std::string& url);
// True when every page the settings lead to is on this machine.
bool stays_on_loopback(const BrowserSettings& settings);

// The settings trimmed and checked: the web address must be HTTPS, except on
// a loopback host (local replicas); an empty creator-center host becomes the
// web address's host. Raises AppError for a web address that is not allowed.
BrowserSettings checked_browser_settings(BrowserSettings settings);
// Reads the keys from a "settings" object (a "proxy_bypass_hosts" list of
// texts, possibly empty, replaces the six default hosts; an entry that
// proxy_bypass_host_error refuses, or that would send the creator center
// around the proxy, is left out, so a hand-edited file can only make fewer
// hosts bypass the proxy) (missing or empty keys take
// the defaults; without its own entry the creator-center host follows the web
// address) and checks the result as above.
BrowserSettings browser_settings_from(const Json& settings);

}  // namespace orvane
