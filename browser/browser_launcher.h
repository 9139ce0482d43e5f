#pragma once

#include "browser/browser_settings.h"
#include "browser/chrome_command.h"
#include "net/cdp_client.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

// A browser started for one profile and the page object attached to it.
struct BrowserSession {
    std::shared_ptr<CdpBrowser> browser;
    std::shared_ptr<CdpPage> page;
};

// Launching and attaching a profile's own Chrome, plus the probes the whole
// program uses: whether a debugging port answers, and ending every Chrome
// process of one profile. Proxies are the caller's business: a launch is
// handed the switches that route its traffic.
class BrowserLauncher {
public:
    using LogFn = std::function<void(const std::string&)>;
    // Computes the proxy switches at the moment of the launch; raising
    // refuses the launch with that error.
    using ProxySwitches = std::function<std::vector<std::string>()>;

    explicit BrowserLauncher(BrowserSettings settings, LogFn log = {});
    virtual ~BrowserLauncher() = default;

    const BrowserSettings& settings() const { return settings_; }

    // GET "/json/version" (1 s): true exactly when it answers a JSON object
    // with a non-empty "webSocketDebuggerUrl". Never raises.
    static bool _devtools_ready(int port);
    // Polls _devtools_ready every 0.25 s for at most `seconds`; gives up early
    // when `stop` says so.
    static bool wait_devtools_ready(int port, double seconds, const std::function<bool()>& stop = {});
    // Starts a browser command line detached and waits, for at most
    // `seconds`, until the browser says on its standard error that DevTools
    // listens at ws://127.0.0.1 on `port`; when its output ends without that
    // line (a wrapper that hands over and exits), the port itself is polled
    // for the time left. False when neither came in time, when it reported
    // another address, or when `stop` said so. Raises only when the process
    // cannot be started. `pid`, when given, receives the started process.
    static bool start_and_wait_devtools(const std::vector<std::string>& command, int port, double seconds,
                                        int* pid = nullptr, const std::function<bool()>& stop = {});
    // The browser's WebSocket address (2 s); an HTTP error raises, a missing
    // address raises "浏览器没有返回 DevTools WebSocket 地址。", and an address
    // anywhere but 127.0.0.1 at this port is refused.
    static std::string _devtools_ws(int port);
    // Ends every Chrome process of exactly this profile (the whole
    // "--user-data-dir=" path) so that its cookie store reaches the disk:
    // Browser.close over DevTools when the profile's own Chrome answers on
    // its port, then one SIGTERM to the browser (a second would make Chrome
    // die at once), a kill only for what outlives some ten seconds. Returns as
    // soon as none is left, at once when none ran. Never raises.
    static void _close_profile_chrome(const std::string& profile_dir);
    // Terminates the processes, waits up to 3 seconds, kills survivors.
    static void end_processes(const std::vector<int>& pids);
    // Descendants first, then the process; waits 3 s, kills the rest. Never raises.
    static void terminate_process_tree(int pid);

    // Starts the profile's Chrome (publishing command line) and waits until
    // it reports DevTools listening (launch_wait_seconds); returns the
    // browser's WebSocket address it reported (only ws://127.0.0.1 at the
    // profile's port passes), or "" when it reported none but the port
    // answered. Raises on failure.
    std::string _launch_profile_chrome(const BrowserProfile& profile, const ProxySwitches& proxy, bool headless);
    // Closes the profile's Chrome, launches it and attaches; rebuilds once on
    // a failed attach.
    BrowserSession _browser(const BrowserProfile& profile, const ProxySwitches& proxy, bool headless);

    // Time allowed for DevTools to answer after a launch (tests shorten it).
    double launch_wait_seconds = 15.0;
    // Set: a stop that arrives while a browser is being closed, launched or
    // rebuilt ends the work there, and no further Chrome is started.
    std::function<bool()> stop_requested;
    // A worker's browser ends with the worker (start_tied_process), so that
    // no headless Chrome outlives it with its debugging port open.
    bool tie_to_caller = false;

protected:
    void log(const std::string& line) const;
    // Raises the stop text when a stop was asked for.
    void check_stop() const;

    BrowserSettings settings_;
    LogFn log_;
};

}  // namespace orvane
