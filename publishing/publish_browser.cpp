#include "publishing/publish_browser.h"

#include "browser/chrome_command.h"
#include "browser/profile_processes.h"
#include "common/app_error.h"
#include "common/app_info.h"
#include "proxy/chrome_proxy.h"
#include "store/browser_profile.h"
#include "store/json_store.h"

namespace orvane {

int close_leftover_headless_browsers(const std::filesystem::path& app_dir, const JsonStore& store) {
    std::vector<std::string> profiles;
    for (const Account& account : store.accounts())
        if (!account.profile_dir.empty()) profiles.push_back(account.profile_dir);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(app_dir / "assets" / "rehearsal" / "profiles", ec))
        if (entry.is_directory(ec)) profiles.push_back(path_text(entry.path()));
    std::vector<ProcessInfo> running = list_processes();
    int closed = 0;
    for (const std::string& profile : profiles) {
        bool headless = false;
        for (const ProcessInfo& p : running) {
            bool chrome = is_chrome_process_name(p.name) ||
                          (!p.arguments.empty() && is_chrome_process_name(p.arguments.front()));
            if (chrome && !command_line_contains(p.arguments, "--type=") &&
                command_line_contains(p.arguments, "--headless") && command_line_uses_profile(p.arguments, profile))
                headless = true;
        }
        if (!headless) continue;
        BrowserLauncher::_close_profile_chrome(profile);
        ++closed;
    }
    return closed;
}

PublishBrowser::ProxyLookup PublishBrowser::lookup_in(const JsonStore& store) {
    ProxyLookup lookup;
    lookup.effective_proxy_id = [&store](const Account& account) { return store.effective_proxy_id(account); };
    lookup.proxies = [&store] { return store.proxies(); };
    lookup.switched_off = [&store](const Account& account) { return store.group_proxy_switched_off(account); };
    return lookup;
}

PublishBrowser::PublishBrowser(BrowserSettings settings, ProxyLookup lookup,
                               std::optional<ProxyEndpoint> proxy_override, LogFn log)
    : BrowserLauncher(std::move(settings), std::move(log)),
      lookup_(std::move(lookup)),
      proxy_override_(std::move(proxy_override)) {}

std::optional<ProxyEndpoint> PublishBrowser::launch_proxy(const Account& account) const {
    std::optional<ProxyEndpoint> proxy = proxy_override_;
    if (!proxy && lookup_.switched_off && lookup_.switched_off(account))
        throw AppError(proxy_switched_off_text(account.group) + "；已阻止使用本机直连发布。");
    std::string effective_id =
        lookup_.effective_proxy_id ? lookup_.effective_proxy_id(account) : account.proxy_id;
    if (!proxy && lookup_.proxies && !effective_id.empty()) {
        for (ProxyEndpoint& candidate : lookup_.proxies())
            if (candidate.proxy_id == effective_id) {
                proxy = std::move(candidate);
                break;
            }
    }
    // A run never falls back to the machine's own connection.
    if (!effective_id.empty() && !proxy)
        throw AppError(std::string(PROXY_DELETED_TEXT) + "；已阻止使用本机直连发布。");
    return proxy;
}

BrowserLauncher::ProxySwitches PublishBrowser::proxy_switches(const Account& account) const {
    return [this, account] {
        std::vector<std::string> switches = chrome_proxy_arguments(launch_proxy(account), account.profile_dir,
                                                                    settings_.proxy_bypass_hosts);
        if (loopback_only)
            for (std::string& s : loopback_only_switches()) switches.push_back(std::move(s));
        return switches;
    };
}

void PublishBrowser::_launch_profile_chrome(const Account& account, bool headless) {
    _launch_profile_chrome(browser_profile(account), proxy_switches(account), headless);
}

BrowserSession PublishBrowser::_browser(const Account& account, bool headless) {
    return _browser(browser_profile(account), proxy_switches(account), headless);
}

}  // namespace orvane
