#pragma once

#include "net/cdp_client.h"
#include "store/records.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class JsonStore;

// A publishing run's browser: the account's own Chrome, started by the run
// with the account's proxy and attached over DevTools.
struct BrowserSession {
    std::shared_ptr<CdpBrowser> browser;
    std::shared_ptr<CdpPage> page;
};

// Launching and attaching the publishing browser, plus the two probes the
// whole program uses (whether a debugging port answers; closing every Chrome
// process of one profile). The publishing run builds on this class.
class PublishBrowser {
public:
    using LogFn = std::function<void(const std::string&)>;

    // What the run's store offers for proxy lookups. The configuration store
    // offers both; a worker's progress store offers neither.
    struct ProxyLookup {
        std::function<std::string(const Account&)> effective_proxy_id;
        std::function<std::vector<ProxyEndpoint>()> proxies;
    };
    static ProxyLookup lookup_in(const JsonStore& store);

    PublishBrowser(ProxyLookup lookup, std::optional<ProxyEndpoint> proxy_override, LogFn log);
    virtual ~PublishBrowser() = default;

    // GET "/json/version" (1 s): a JSON object with a non-empty "webSocketDebuggerUrl".
    static bool _devtools_ready(int port);
    // The browser's WebSocket address (2 s); raises on failure.
    static std::string _devtools_ws(int port);
    // Ends every Chrome process of exactly this profile and waits until they
    // are gone (at least 1 second in all). Never raises for vanished or
    // protected processes.
    static void _close_profile_chrome(const std::string& profile_dir);

    // Starts the account's Chrome and waits (15 s) until DevTools answers.
    void _launch_profile_chrome(const Account& account, bool headless);
    // Closes the profile's Chrome, launches it and attaches; rebuilds once on
    // a failed attach.
    BrowserSession _browser(const Account& account, bool headless);

    // The publishing command line after the executable and the proxy switches.
    static std::vector<std::string> launch_arguments(const Account& account, bool headless);

    // Time allowed for DevTools to answer after a launch (tests shorten it).
    double launch_wait_seconds = 15.0;

protected:
    void log(const std::string& line) const;
    std::optional<ProxyEndpoint> launch_proxy(const Account& account) const;

    ProxyLookup lookup_;
    std::optional<ProxyEndpoint> proxy_override_;
    LogFn log_;
};

}  // namespace orvane
