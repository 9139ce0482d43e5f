#pragma once

#include "browser/browser_launcher.h"
#include "store/records.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class JsonStore;

// Headless publishing and check browsers of this installation's profiles
// (its accounts and their rehearsal profiles) that a killed window or worker
// left behind, with their debugging ports open, closed at the window's
// start, when no worker of the installation can be running. Visible windows
// are the operator's and stay. The number of profiles closed.
int close_leftover_headless_browsers(const std::filesystem::path& app_dir, const JsonStore& store);

// A publishing run's browser: the account's own Chrome, started by the run
// with the account's proxy and attached over DevTools. The launching itself
// is BrowserLauncher's; this class decides which proxy a run may use. The
// publishing run builds on it.
class PublishBrowser : public BrowserLauncher {
public:
    // What the run's store offers for proxy lookups. The configuration store
    // offers both; a worker's progress store offers neither.
    struct ProxyLookup {
        std::function<std::string(const Account&)> effective_proxy_id;
        std::function<std::vector<ProxyEndpoint>()> proxies;
        std::function<bool(const Account&)> switched_off;
    };
    static ProxyLookup lookup_in(const JsonStore& store);

    PublishBrowser(BrowserSettings settings, ProxyLookup lookup, std::optional<ProxyEndpoint> proxy_override,
                   LogFn log);

    // A rehearsal's browser: nothing but this machine can be reached.
    bool loopback_only = false;

    using BrowserLauncher::_browser;
    using BrowserLauncher::_launch_profile_chrome;
    // Starts the account's Chrome behind the run's proxy and waits (15 s)
    // until DevTools answers.
    void _launch_profile_chrome(const Account& account, bool headless);
    // Closes the profile's Chrome, launches it and attaches; rebuilds once on
    // a failed attach.
    BrowserSession _browser(const Account& account, bool headless);

    // The proxy the run must use; raises rather than going direct when the
    // account's effective proxy is gone.
    std::optional<ProxyEndpoint> launch_proxy(const Account& account) const;

protected:
    ProxySwitches proxy_switches(const Account& account) const;

    ProxyLookup lookup_;
    std::optional<ProxyEndpoint> proxy_override_;
};

}  // namespace orvane
