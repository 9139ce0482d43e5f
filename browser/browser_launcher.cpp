#include "browser/browser_launcher.h"

#include "browser/profile_processes.h"
#include "common/app_error.h"
#include "common/text.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

namespace orvane {

namespace {

constexpr Millis BASE_TIMEOUT{10000};
constexpr const char* STOPPED_TEXT = "任务已停止，没有启动账号浏览器。";
constexpr std::string_view DEVTOOLS_LISTENING = "DevTools listening on ";
// A headless Chrome that gets SIGTERM ends without writing its cookie store
// (a session set in the last 30 s is lost, and the next start shows the
// login page): only Browser.close writes it. On a busy machine the attach
// for that request and the orderly end both take seconds, so the signals
// wait that long; a browser that ends sooner is not waited for.
constexpr Millis CLOSE_REQUEST_TIMEOUT{5000};
constexpr double ORDERLY_END_SECONDS = 15.0;

}  // namespace

BrowserLauncher::BrowserLauncher(BrowserSettings settings, LogFn log)
    : settings_(std::move(settings)), log_(std::move(log)) {}

void BrowserLauncher::log(const std::string& line) const {
    // The log function is optional, and calling an empty std::function would throw.
    if (log_) log_(line);
}

bool BrowserLauncher::_devtools_ready(int port) {
    if (port <= 0 || port > 65535) return false;
    try {
        Json version = cdp_version(port, Millis(1000));
        auto it = version.find("webSocketDebuggerUrl");
        return it != version.end() && it->is_string() && !it->get<std::string>().empty();
    } catch (...) {
        // A refused connection, a timeout or a malformed answer all count as not ready, which lets
        // the polling loop simply try again.
        return false;
    }
}

void BrowserLauncher::check_stop() const {
    if (stop_requested && stop_requested()) throw AppError(STOPPED_TEXT);
}

bool BrowserLauncher::wait_devtools_ready(int port, double seconds, const std::function<bool()>& stop) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        if (_devtools_ready(port)) return true;
        if (stop && stop()) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

bool BrowserLauncher::start_and_wait_devtools(const std::vector<std::string>& command, int port, double seconds,
                                              int* pid, const std::function<bool()>& stop) {
    int output = -1;
    const int started_pid = start_detached_process(command, {}, &output);
    if (pid) *pid = started_pid;
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::string> address = wait_output_line(output, DEVTOOLS_LISTENING, seconds, stop);
    close_output(output);
    if (address) {
        try {
            require_local_devtools_address(trim(*address), port);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    if (stop && stop()) return false;
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return wait_devtools_ready(port, std::max(0.0, seconds - spent), stop);
}

std::string BrowserLauncher::_devtools_ws(int port) { return cdp_browser_websocket_url(port, Millis(2000)); }

void BrowserLauncher::end_processes(const std::vector<int>& pids) {
    if (pids.empty()) return;
    for (int pid : pids) terminate_process(pid);
    // The wait returns the processes still running, and only those are killed. With none left, the
    // last two steps have nothing to do.
    std::vector<int> survivors = wait_processes_exit(pids, 3.0);
    for (int pid : survivors) kill_process(pid);
    wait_processes_exit(survivors, 1.0);
}

void BrowserLauncher::terminate_process_tree(int pid) {
    // On POSIX a signal sent to pid 0 or a negative pid addresses a whole group of processes, so
    // such values stop here.
    if (pid <= 0) return;
    try {
        // The descendants must be collected while the parent still lives, since its end breaks the
        // parent links that lead to them.
        std::vector<int> all = process_descendants(pid);
        all.push_back(pid);
        end_processes(all);
    } catch (...) {
    }
}

namespace {

// The debugging port on a browser process's command line; 0 when none.
int debugging_port_of(const ProcessInfo& p) {
    static constexpr std::string_view SWITCH = "--remote-debugging-port=";
    for (const std::string& argument : p.arguments)
        if (argument.compare(0, SWITCH.size(), SWITCH) == 0) return std::atoi(argument.c_str() + SWITCH.size());
    return 0;
}

bool all_gone(const std::string& profile_dir, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        if (profile_chrome_processes(profile_dir).empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

void BrowserLauncher::_close_profile_chrome(const std::string& profile_dir) {
    try {
        // The cookie store reaches the disk only when the browser ends in
        // order: asked through DevTools first and given the time a busy
        // machine needs, then one SIGTERM (which a headless Chrome obeys at
        // once, its cookie store unwritten), and a kill only for what is
        // still there after a generous wait.
        std::vector<int> browsers;
        bool asked = false;
        for (const ProcessInfo& p : profile_chrome_processes(profile_dir)) {
            if (p.arguments.size() <= 1 || command_line_contains(p.arguments, "--type=")) continue;
            browsers.push_back(p.pid);
            const int port = debugging_port_of(p);
            if (port > 0 && debug_port_holder(profile_dir, port).kind == DebugPortHolder::Kind::own) {
                try {
                    CdpBrowser::attach(port, CLOSE_REQUEST_TIMEOUT)->quit(CLOSE_REQUEST_TIMEOUT);
                    asked = true;
                } catch (...) {
                }
            }
        }
        // Only a browser that was asked gets time to end by itself.
        if (!browsers.empty() && !(asked && all_gone(profile_dir, ORDERLY_END_SECONDS))) {
            for (int pid : browsers) terminate_process(pid);
            all_gone(profile_dir, 8.0);
        }
        // Children may still be starting while the browser goes down; a pass
        // catches any that appeared after the first enumeration, or outlived it.
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<int> pids;
            for (const ProcessInfo& p : profile_chrome_processes(profile_dir)) pids.push_back(p.pid);
            if (pids.empty()) break;
            if (pass == 0) {
                // Leftover children only: the browser processes had their one signal.
                std::vector<int> children;
                for (int pid : pids)
                    if (std::find(browsers.begin(), browsers.end(), pid) == browsers.end()) children.push_back(pid);
                for (int pid : children) terminate_process(pid);
                if (all_gone(profile_dir, 2.0)) break;
                continue;
            }
            for (int pid : pids) kill_process(pid);
            wait_processes_exit(pids, 1.0);
        }
    } catch (...) {
        // Vanished or protected processes are not the caller's problem.
    }
}

std::string BrowserLauncher::_launch_profile_chrome(const BrowserProfile& profile, const ProxySwitches& proxy,
                                                    bool headless) {
    check_stop();
    std::string chrome = chrome_path(settings_);
    std::vector<std::string> switches = proxy ? proxy() : std::vector<std::string>{};
    // A Chrome that cannot take 127.0.0.1 at its port listens elsewhere (on
    // [::1]) and whatever holds the port would answer in its place.
    auto port_taken = [&](const DebugPortHolder& holder) {
        return DebugPortRefused(fmt::format("账号“{}”的浏览器无法使用调试端口 127.0.0.1:{}：该端口已被{}占用。"
                                    "已拒绝连接，请关闭占用该端口的程序后重试。",
                                    profile.name, profile.port, holder.holder));
    };
    DebugPortHolder before = debug_port_holder(profile.profile_dir, profile.port);
    // A Chrome of this profile that was just ended (its worker killed, or
    // closed a moment ago) still listens for a moment after its process can
    // no longer be read: such a holder gets a few seconds to let go before
    // the port counts as someone else's.
    const auto settle_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (before.kind == DebugPortHolder::Kind::foreign && before.unreadable &&
           std::chrono::steady_clock::now() < settle_until && !(stop_requested && stop_requested())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        before = debug_port_holder(profile.profile_dir, profile.port);
    }
    if (before.kind == DebugPortHolder::Kind::foreign) throw port_taken(before);
    apply_account_browser_preferences(profile.profile_dir);
    const std::vector<std::string> command = publishing_command(chrome, switches, profile, headless);
    // Chrome says on its standard error when DevTools listens and at which
    // address: no probing of the port until it answers, and the address comes
    // from the process just started, not from whatever answers there.
    int output = -1;
    if (tie_to_caller)
        start_tied_process(command, &output);
    else
        start_detached_process(command, {}, &output);
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::string> address =
        wait_output_line(output, DEVTOOLS_LISTENING, launch_wait_seconds, stop_requested);
    // Chrome ignores SIGPIPE, so its later writes to a closed pipe fail
    // quietly; keeping the pipe open would need a reader for its whole life.
    close_output(output);
    std::string ws;
    bool ready = false;
    if (address) {
        ws = trim(*address);
        try {
            require_local_devtools_address(ws, profile.port);
        } catch (const std::exception&) {
            DebugPortHolder holder = debug_port_holder(profile.profile_dir, profile.port);
            if (holder.kind == DebugPortHolder::Kind::foreign) throw port_taken(holder);
            throw;
        }
        ready = true;
    } else if (!(stop_requested && stop_requested())) {
        // No such line (the output ended early, as with a wrapper script):
        // the port itself, for what is left of the time.
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ready = wait_devtools_ready(profile.port, std::max(0.0, launch_wait_seconds - spent), stop_requested);
    }
    if (!ready) {
        check_stop();
        DebugPortHolder after = debug_port_holder(profile.profile_dir, profile.port);
        if (after.kind == DebugPortHolder::Kind::foreign) throw port_taken(after);
        throw AppError(fmt::format("账号“{}”的浏览器启动超时。请进入账号中心打开该账号，确认登录状态后重试。"
                                   "如该账号使用代理，请先重新检测代理。",
                                   profile.name));
    }
    DebugPortHolder after = debug_port_holder(profile.profile_dir, profile.port);
    if (after.kind == DebugPortHolder::Kind::foreign) throw port_taken(after);
    return ws;
}

BrowserSession BrowserLauncher::_browser(const BrowserProfile& profile, const ProxySwitches& proxy, bool headless) {
    std::string launched;
    auto attach = [&]() {
        BrowserSession session;
        std::string ws = launched.empty() ? _devtools_ws(profile.port) : launched;
        // Whatever answers on the port must be the Chrome just started for
        // this profile; anything else never gets a command.
        require_own_debug_port(profile.name, profile.profile_dir, profile.port);
        session.browser = CdpBrowser::connect(ws, profile.port, BASE_TIMEOUT);
        session.page = session.browser->latest_page(BASE_TIMEOUT);
        return session;
    };
    check_stop();
    // Whatever Chrome of this profile runs (a window the operator left open,
    // one without the proxy) goes first: the run works on its own browser.
    _close_profile_chrome(profile.profile_dir);
    launched = _launch_profile_chrome(profile, proxy, headless);
    try {
        return attach();
    } catch (const DebugPortRefused&) {
        throw;
    } catch (const std::exception&) {
    }
    check_stop();
    log(fmt::format("【{}】浏览器调试会话无效，正在重建独立会话。", profile.name));
    _close_profile_chrome(profile.profile_dir);
    launched = _launch_profile_chrome(profile, proxy, headless);
    try {
        return attach();
    } catch (const DebugPortRefused&) {
        throw;
    } catch (const std::exception&) {
        throw AppError(fmt::format("账号“{}”无法建立浏览器控制会话。请先重新检测代理，再在账号中心进入TikTok Studio重试。",
                                   profile.name));
    }
}

}  // namespace orvane
