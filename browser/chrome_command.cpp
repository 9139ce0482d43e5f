/*
 * Finds the Chrome executable, prepares a profile's preferences and builds the argument lists for
 * each kind of launch; it starts no process itself. The four account launches go through one
 * helper, which fixes the order of the switches and adds those every account needs, while the
 * proxy exit check assembles its own line. A caller gets the executable from chrome_path, which
 * raises when there is none, and passes it in with the proxy switches.
 * apply_account_browser_preferences is a separate step that no command builder performs, so it has
 * to be called before the launch.
 */
#include "browser/chrome_command.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/environment.h"
#include "platform/file_replace.h"
#include "common/app_info.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace orvane {

namespace {

constexpr const char* NO_CHROME = "没有找到谷歌浏览器，请先安装 Google Chrome。";
constexpr const char* WEBRTC_POLICY = "disable_non_proxied_udp";

std::string env_text(const char* name) { return environment_variable(name).value_or(std::string()); }

// Each element is one whole argument and carries no shell quoting, so a directory with spaces
// stays in one piece. The proxy switches come right after the executable, and the page comes last
// as the only argument that is not a switch.
std::vector<std::string> command(const std::string& chrome, const std::vector<std::string>& proxy,
                                 std::vector<std::string> own, const std::string& url) {
    std::vector<std::string> line{chrome};
    line.insert(line.end(), proxy.begin(), proxy.end());
    line.insert(line.end(), own.begin(), own.end());
    for (const std::string& s : account_browser_switches()) line.push_back(s);
    for (const std::string& s : no_sandbox_switches()) line.push_back(s);
    line.push_back(url);
    return line;
}

// BrowserLauncher::_close_profile_chrome recognises a profile's processes by this switch and its
// whole path, so the directory must be spelled the same way in both places.
std::string profile_switch(const BrowserProfile& profile) { return "--user-data-dir=" + profile.profile_dir; }
std::string port_switch(const BrowserProfile& profile) {
    return fmt::format("--remote-debugging-port={}", profile.port);
}

}  // namespace

// Returns the first match, trying the setting, then PATH, then the installer's locations; an empty
// string means none was found and is not an error here.
std::string locate_chrome(const BrowserSettings& settings) {
    std::string configured = trim(settings.chrome_path);
    // A configured path ends the search either way: if it is not executable, the result is empty
    // and PATH is not tried.
    if (!configured.empty()) return is_executable_file(configured) ? configured : std::string();
    static const char* const PATH_NAMES[] = {"google-chrome", "google-chrome-stable", "chromium",
                                             "chromium-browser", "chrome"};
    std::vector<std::string> dirs = split(env_text("PATH"), path_list_separator()[0]);
    // Names are the outer loop, so preference goes by name before directory: "google-chrome" in
    // the last PATH directory wins over "chromium" in the first.
    for (const char* name : PATH_NAMES) {
        for (const std::string& dir : dirs) {
            // An empty PATH element conventionally means the current directory; skipping it keeps
            // a file there from being picked up as the browser.
            if (dir.empty()) continue;
            fs::path candidate = path_from_text(dir) / name;
            if (is_executable_file(candidate)) return path_text(candidate);
        }
    }
    for (const fs::path& candidate : installed_chrome_locations()) {
        // The error_code overload makes a location that cannot be examined count as absent instead
        // of throwing.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return path_text(candidate);
    }
    return {};
}

std::string chrome_path(const BrowserSettings& settings) {
    std::string path = locate_chrome(settings);
    if (path.empty()) throw AppError(NO_CHROME);
    return path;
}

// The two EXCLUDE parts keep local pages reachable; without them the MAP rule would make localhost
// fail like every other name.
std::vector<std::string> loopback_only_switches() {
    return {
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-domain-reliability",
    };
}

// Reads the existing preferences, changes one value and writes the whole document back. Chrome
// must not be running on the profile, since it keeps its preferences in memory and can overwrite
// the file with its own copy.
void apply_account_browser_preferences(const std::string& profile_dir) {
    // With a blank directory the path below would be relative, and the file would land under the
    // current directory.
    if (trim(profile_dir).empty()) return;
    // "Default" is the profile Chrome uses inside a user-data directory when no other is named,
    // and the command lines here name none.
    const fs::path file = path_from_text(profile_dir) / "Default" / "Preferences";
    // A profile's preferences run to a few MB at most; a file beyond the
    // reading rule (larger, deeper than 64 levels, a NUL byte) is taken for a
    // damaged one, which Chrome rebuilds as well.
    constexpr std::size_t MAX_PREFERENCES_BYTES = 16u * 1024 * 1024;
    Json prefs = Json::object();
    std::string bytes;
    // The call's result tests true on failure. A missing file, as in a new profile, leaves prefs
    // as an empty object, and the setting is then written into a fresh file.
    if (!read_whole_file(file, bytes, MAX_PREFERENCES_BYTES)) {
        std::optional<Json> parsed = read_json(bytes, {MAX_PREFERENCES_BYTES});
        if (parsed && parsed->is_object()) prefs = std::move(*parsed);
    }
    // Indexing creates the entry when it is absent. A value of another type is replaced by an
    // object, because a key cannot be set inside a string or a number.
    Json& webrtc = prefs["webrtc"];
    if (!webrtc.is_object()) webrtc = Json::object();
    // When the policy is already in place nothing is written, so repeated launches leave Chrome's
    // file untouched.
    if (json_text(webrtc, "ip_handling_policy") == WEBRTC_POLICY) return;
    webrtc["ip_handling_policy"] = WEBRTC_POLICY;
    try {
        std::error_code ec;
        // The error code is not examined here: if the directory could not be made, writing the
        // file into it fails next, and that failure is reported as AppError.
        fs::create_directories(file.parent_path(), ec);
        replace_file(file, prefs.dump());
    } catch (const std::exception& error) {
        throw AppError(fmt::format("无法写入账号浏览器的 WebRTC 设置（{}）：{}", path_text(file), operator_message(error)));
    }
}

// Chrome uses only the last "--disable-features" on a command line, and command() puts this one
// after the proxy and launch switches. Another feature to turn off must therefore join this
// comma-separated value; a separate switch earlier on the line would have no effect.
std::vector<std::string> account_browser_switches() {
    return {
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-client-side-phishing-detection",
        "--no-pings",
        "--disable-features=AutofillServerCommunication,OptimizationHints,OptimizationHintsFetching,"
        "OptimizationGuideModelDownloading,OptimizationTargetPrediction,MediaRouter,DialMediaRouteProvider,"
        "Translate,CertificateTransparencyComponentUpdater,SafeBrowsingEnhancedProtection,NetworkTimeServiceQuerying",
    };
}

std::vector<std::string> no_sandbox_switches() {
    if (running_as_root()) return {"--no-sandbox"};
    return {};
}

std::vector<std::string> first_login_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                             const BrowserProfile& profile, const std::string& home_url) {
    return command(chrome, proxy,
                   {profile_switch(profile), port_switch(profile), "--new-window", "--no-first-run",
                    "--no-default-browser-check"},
                   home_url);
}

// Differs from first_login_command only in the page its caller passes.
std::vector<std::string> visual_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                        const BrowserProfile& profile, const std::string& creator_home_url) {
    return command(chrome, proxy,
                   {profile_switch(profile), port_switch(profile), "--new-window", "--no-first-run",
                    "--no-default-browser-check"},
                   creator_home_url);
}

// Keeps the account's own profile directory and port, so the check sees the login stored there. It
// cannot run beside a visible Chrome on the same profile, because Chrome locks a user-data
// directory to one instance.
std::vector<std::string> headless_check_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                                const BrowserProfile& profile, const std::string& creator_home_url) {
    return command(chrome, proxy,
                   {profile_switch(profile), port_switch(profile), "--headless=new", "--no-first-run",
                    "--no-default-browser-check"},
                   creator_home_url);
}

// Opens "about:blank", so no platform page loads before the caller has attached over DevTools and
// navigates. The fixed window size applies in both modes and gives pages the same layout, headless
// or visible.
std::vector<std::string> publishing_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                            const BrowserProfile& profile, bool headless) {
    std::vector<std::string> own = {profile_switch(profile),       port_switch(profile),
                                    "--no-first-run",              "--no-default-browser-check",
                                    "--disable-popup-blocking",    "--window-size=1920,1080"};
    if (headless) own.push_back("--headless=new");
    return command(chrome, proxy, std::move(own), "about:blank");
}

// Does not use command(): it takes a bare directory instead of a BrowserProfile, opens no
// debugging port and leaves out the account switches. The result is read from the process's
// standard output, where "--dump-dom" prints the document.
std::vector<std::string> proxy_exit_check_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                                  const std::string& user_data_dir, const std::string& url) {
    std::vector<std::string> line = {chrome,
                                     "--headless=new",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--disable-logging",
                                     "--log-level=3",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-features=OptimizationHints,MediaRouter",
                                     "--user-data-dir=" + user_data_dir};
    // These follow the fixed switches, so a "--disable-features" among the proxy switches would
    // replace the one above instead of adding to it.
    line.insert(line.end(), proxy.begin(), proxy.end());
    for (const std::string& s : no_sandbox_switches()) line.push_back(s);
    line.push_back("--dump-dom");
    line.push_back(url);
    return line;
}

}  // namespace orvane
