#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvane::testing {

// Chromium found on PATH ("chromium", "chromium-browser", "google-chrome",
// "google-chrome-stable"), else /usr/bin/chromium; empty when none exists.
std::string find_chromium();

// The switches every test browser gets: --headless=new (when headless),
// --disable-gpu, --no-first-run, --disable-background-networking,
// --disable-component-update, --disable-sync, --no-default-browser-check,
// and --no-sandbox only when running as root.
std::vector<std::string> chromium_test_switches(bool headless = true);

struct ChromiumOptions {
    bool headless = true;
    // Empty: a fresh temporary profile, removed when the browser is stopped.
    std::filesystem::path user_data_dir;
    // 0: Chromium picks a free port (read back from DevToolsActivePort).
    int port = 0;
    std::vector<std::string> extra_switches;
    std::string start_url = "about:blank";
    std::chrono::milliseconds start_timeout{20000};
};

// One headless Chromium for a test: started in its own process group, waited
// for until its DevTools port answers, stopped (with every process of its
// tree and every process naming its profile) when the object goes away.
class ChromiumProcess {
public:
    explicit ChromiumProcess(ChromiumOptions options = {});
    ~ChromiumProcess();
    ChromiumProcess(const ChromiumProcess&) = delete;
    ChromiumProcess& operator=(const ChromiumProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& user_data_dir() const { return user_data_dir_; }
    // "ws://127.0.0.1:PORT/devtools/browser/<id>"
    const std::string& websocket_url() const { return websocket_url_; }

    bool running() const;
    // SIGKILL to the whole tree at once, as a crash would (for dead-browser tests).
    void kill_now();
    // SIGTERM, a short grace period, then SIGKILL; reaps the browser. Idempotent.
    void stop();

private:
    void start(const ChromiumOptions& options);
    void kill_tree(int signal_number);

    pid_t pid_ = -1;
    bool reaped_ = false;
    bool stopped_ = false;
    int port_ = 0;
    std::filesystem::path user_data_dir_;
    bool own_user_data_dir_ = false;
    std::string websocket_url_;
};

// One headless Chromium for every test of a test program that asks for it:
// started on the first call (again if it died), stopped when the program
// exits. Tests that share it work in a browser context of their own
// (browser_context.h); tests of the browser as a whole start their own.
ChromiumProcess& shared_chromium();

}  // namespace orvane::testing
