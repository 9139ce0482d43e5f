/*
 * Holds one process-wide set of Chrome and platform settings behind a mutex, builds the page
 * addresses from it and looks for a Chrome executable. Settings are read from JSON first, and are
 * normalized and checked only when they are put in force. The address builders rely on that check
 * and just append a path to the stored address. Readers receive copies, so one call sees a
 * consistent set, while two calls may straddle a change.
 */
#include "accounts/chrome_platform.h"

#include "common/app_error.h"
#include "common/text.h"
#include "common/url_parts.h"
#include "platform/environment.h"
#include "platform/process.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace orvane {

const std::vector<std::string> LOGIN_PAGE_MARKERS = {"扫码登录", "验证码登录", "密码登录", "登录TikTok"};
const std::vector<std::string> CREATOR_LOGIN_MARKERS = {"扫码登录", "验证码登录", "登录后免费"};

namespace {

// Not recursive: code that holds it must not call base_url or the public getters and setter, which
// lock it again.
std::mutex settings_mutex;
ChromePlatformSettings current_settings;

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

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string base_url() {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return current_settings.platform_web_url;
}

}  // namespace

ChromePlatformSettings chrome_platform_settings() {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return current_settings;
}

void set_chrome_platform_settings(const ChromePlatformSettings& settings) {
    // Everything is checked in a local copy before the lock is taken, so an exception from
    // normalized_web_url leaves the settings in force untouched.
    ChromePlatformSettings checked;
    checked.chrome_path = trim(settings.chrome_path);
    checked.platform_web_url = normalized_web_url(settings.platform_web_url);
    checked.creator_center_host = trim(settings.creator_center_host);
    // Needs the normalized web address, so it has to follow that step.
    if (checked.creator_center_host.empty()) checked.creator_center_host = url_host(checked.platform_web_url);
    std::lock_guard<std::mutex> lock(settings_mutex);
    current_settings = checked;
}

ChromePlatformSettings chrome_platform_settings_from(const Json& settings) {
    ChromePlatformSettings result;
    // A non-object keeps the default creator-center host, whereas an object without that key
    // leaves it empty for set_chrome_platform_settings to fill in.
    if (!settings.is_object()) return result;
    result.chrome_path = trim(json_text(settings, SETTING_CHROME_PATH));
    std::string web = trim(json_text(settings, SETTING_PLATFORM_WEB_URL));
    if (!web.empty()) result.platform_web_url = web;
    // Without its own entry the creator-center host follows the web address.
    result.creator_center_host = trim(json_text(settings, SETTING_CREATOR_CENTER_HOST));
    return result;
}

std::string home_url() { return base_url() + "/"; }
std::string creator_home_url() { return base_url() + CREATOR_HOME_PATH; }
std::string creator_publish_url() { return base_url() + CREATOR_PUBLISH_PATH; }
std::string creator_manage_url() { return base_url() + CREATOR_MANAGE_PATH; }

std::string creator_center_host() {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return current_settings.creator_center_host;
}

std::string locate_chrome() {
    std::string configured = chrome_platform_settings().chrome_path;
    if (!configured.empty()) {
        // A configured path that does not exist is not silently replaced by
        // another browser.
        return is_executable_file(configured) ? configured : std::string();
    }
    // The order of names outranks the order of directories: "google-chrome" in the last PATH
    // directory wins over "chromium" in the first.
    static const char* const PATH_NAMES[] = {"google-chrome", "google-chrome-stable", "chromium",
                                             "chromium-browser", "chrome"};
    std::vector<std::string> dirs = split(env_text("PATH"), path_list_separator()[0]);
    for (const char* name : PATH_NAMES) {
        for (const std::string& dir : dirs) {
            // An empty PATH entry would turn the candidate into a relative path and search the
            // working directory.
            if (dir.empty()) continue;
            fs::path candidate = fs::path(dir) / name;
            if (is_executable_file(candidate)) return candidate.string();
        }
    }
    std::vector<fs::path> windows = {
        "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
    };
    std::string local_app_data = env_text("LOCALAPPDATA");
    if (!local_app_data.empty())
        windows.push_back(local_app_data + "\\Google\\Chrome\\Application\\chrome.exe");
    for (const fs::path& candidate : windows) {
        // With an error code, a path that can't be queried counts as absent instead of throwing.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return {};
}

std::vector<std::string> chrome_platform_switches() {
    if (running_as_root()) return {"--no-sandbox"};
    return {};
}

}  // namespace orvane
