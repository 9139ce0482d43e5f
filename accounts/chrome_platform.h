#pragma once

#include "common/json.h"

#include <string>
#include <vector>

namespace orvane {

// What the program relies on of Chrome and of the platform's pages, in one
// place. The addresses are settings ("settings" of config.json, or set
// directly by a worker or a test); the defaults name the real platform.

inline constexpr const char* SETTING_CHROME_PATH = "chrome_path";
inline constexpr const char* SETTING_PLATFORM_WEB_URL = "platform_web_url";
inline constexpr const char* SETTING_CREATOR_CENTER_HOST = "creator_center_host";

inline constexpr const char* DEFAULT_PLATFORM_WEB_URL = "https://www.tiktok.com";
// The host the creator studio's account pages are served from.
inline constexpr const char* DEFAULT_CREATOR_CENTER_HOST = "www.tiktok.com";

inline constexpr int TIKTOK_DEBUG_PORT_START = 11555;
inline constexpr int TIKTOK_DEBUG_PORT_END = 11999;

inline constexpr const char* CREATOR_HOME_PATH = "/tiktokstudio";
inline constexpr const char* CREATOR_PUBLISH_PATH = "/tiktokstudio/upload?from=webapp";
inline constexpr const char* CREATOR_MANAGE_PATH = "/tiktokstudio/content";

struct ChromePlatformSettings {
    // Chrome executable chosen by the operator; empty: look for it.
    std::string chrome_path;
    // Scheme, host and optional port of the platform, no trailing slash.
    std::string platform_web_url = DEFAULT_PLATFORM_WEB_URL;
    std::string creator_center_host = DEFAULT_CREATOR_CENTER_HOST;
};

// The settings in force for this process.
ChromePlatformSettings chrome_platform_settings();
// Replaces them. The web address must be HTTPS, except on a loopback host
// (local replicas); otherwise raises AppError and keeps the old settings.
void set_chrome_platform_settings(const ChromePlatformSettings& settings);
// Reads the three keys from a "settings" object; missing or empty keys take
// the defaults (the creator-center host that of the web address).
ChromePlatformSettings chrome_platform_settings_from(const Json& settings);

// Platform pages on the configured host.
std::string home_url();             // "/"
std::string creator_home_url();     // "/tiktokstudio"
std::string creator_publish_url();  // "/tiktokstudio/upload?from=webapp"
std::string creator_manage_url();   // "/tiktokstudio/content"
std::string creator_center_host();

// Chrome executable: the setting, then PATH ("google-chrome", "chromium", ...),
// then the Windows install locations. Empty when none exists.
std::string locate_chrome();
// Switches this machine needs on every Chrome command line: "--no-sandbox"
// only when running as root (Chromium refuses to start as root without it).
std::vector<std::string> chrome_platform_switches();

// ---- DevTools probes and profile processes, shared by the account service
// and the publishing browser ----

// GET "/json/version" on 127.0.0.1:port (1 s): true exactly when it answers a
// JSON object with a non-empty "webSocketDebuggerUrl".
bool devtools_ready(int port);
// Polls devtools_ready every 0.25 s for at most `seconds`.
bool wait_devtools_ready(int port, double seconds);
// The browser's WebSocket address (2 s); an HTTP error raises, a missing
// address raises "浏览器没有返回 DevTools WebSocket 地址。".
std::string devtools_ws(int port);
// Ends every Chrome process of exactly this profile (the whole
// "--user-data-dir=" path), waits until they are gone, killing any that
// outlive 3 seconds, and waits at least 1 second in all. Never raises.
void close_profile_chrome(const std::string& profile_dir);
// Terminates the processes, waits up to 3 seconds, kills survivors.
void end_processes(const std::vector<int>& pids);

// Texts that mark the platform's login page in the visible body text.
extern const std::vector<std::string> LOGIN_PAGE_MARKERS;
// The creator studio home's own login markers (confirmation and re-read).
extern const std::vector<std::string> CREATOR_LOGIN_MARKERS;

}  // namespace orvane
