#include "accounts/chrome_platform.h"

#include "net/cdp_client.h"
#include "platform/process.h"

#include <chrono>
#include <thread>

namespace orvane {

bool devtools_ready(int port) {
    if (port <= 0 || port > 65535) return false;
    try {
        return cdp_ready(port, Millis(1000));
    } catch (...) {
        return false;
    }
}

bool wait_devtools_ready(int port, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        if (devtools_ready(port)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

std::string devtools_ws(int port) {
    return cdp_browser_websocket_url(port, Millis(2000));
}

void end_processes(const std::vector<int>& pids) {
    if (pids.empty()) return;
    for (int pid : pids) terminate_process(pid);
    std::vector<int> survivors = wait_processes_exit(pids, 3.0);
    for (int pid : survivors) kill_process(pid);
    wait_processes_exit(survivors, 1.0);
}

void close_profile_chrome(const std::string& profile_dir) {
    auto started = std::chrono::steady_clock::now();
    try {
        // Children may still be starting while the browser goes down; a second
        // pass catches any that appeared after the first enumeration.
        // The browser process goes first and takes its children down in an
        // orderly way (the network process writes the cookie store as it
        // ends); whatever is still there after 3 seconds is ended directly.
        std::vector<int> pids;
        std::vector<int> browsers;
        for (const ProcessInfo& p : profile_chrome_processes(profile_dir)) {
            pids.push_back(p.pid);
            if (p.arguments.size() > 1 && !command_line_contains(p.arguments, "--type=")) browsers.push_back(p.pid);
        }
        if (!browsers.empty()) {
            for (int pid : browsers) terminate_process(pid);
            wait_processes_exit(pids, 3.0);
        }
        for (int pass = 0; pass < 2; ++pass) {
            pids.clear();
            for (const ProcessInfo& p : profile_chrome_processes(profile_dir)) pids.push_back(p.pid);
            if (pids.empty()) break;
            end_processes(pids);
        }
    } catch (...) {
        // Vanished or protected processes are not the caller's problem.
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed < std::chrono::seconds(1)) std::this_thread::sleep_for(std::chrono::seconds(1) - elapsed);
}

}  // namespace orvane
