/*
 * Starts a real Chromium for tests, waits until its DevTools endpoint answers, and ends its whole
 * process tree afterwards. start() forks and executes the browser, then polls for the port and the
 * WebSocket address. stop() signals the process group and also searches /proc for processes that
 * name the profile folder. The profile path therefore identifies the browser's processes and must
 * not be shared with another browser. Once the child has been reaped, reaped_ keeps the fixture
 * from waiting on its pid again.
 */
#include "support/chromium_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives "", which callers rely on: a process may vanish while it is
// being listed, and the port file may not exist yet.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ProcInfo {
    pid_t pid;
    pid_t ppid;
    pid_t pgid;
    std::string cmdline;  // NUL bytes turned into blanks
};

std::vector<ProcInfo> list_processes() {
    std::vector<ProcInfo> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps the entries that are numbers throughout; "self" or "meminfo" fail here.
        if (!end || *end != '\0' || pid <= 0) continue;
        fs::path base = fs::path("/proc") / entry->d_name;
        std::string stat = read_file(base / "stat");
        // The program name stands in parentheses and may itself hold blanks or ')', so the last
        // one is used: "12 (a) b) S 1 12" is read from "S" on.
        auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(close_paren + 2));
        char state = 0;
        long ppid = 0, pgid = 0;
        fields >> state >> ppid >> pgid;
        // A zombie has already ended and cannot be killed. Listing it would keep stop() waiting
        // until its deadline.
        if (state == 'Z') continue;
        std::string cmd = read_file(base / "cmdline");
        for (char& c : cmd) {
            // names_profile() counts on a blank after each argument.
            if (c == '\0') c = ' ';
        }
        out.push_back(ProcInfo{static_cast<pid_t>(pid), static_cast<pid_t>(ppid), static_cast<pid_t>(pgid), cmd});
    }
    ::closedir(dir);
    return out;
}

// access() also grants X_OK on folders that can be entered, hence the second test.
bool is_executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p); }

fs::path make_temp_profile() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() /
                             ("orvane-chromium-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000000));
        std::error_code ec;
        // True only when this call made the folder, so an existing one is never taken over and
        // another number is tried.
        if (fs::create_directory(candidate, ec)) return candidate;
    }
    throw std::runtime_error("cannot create a temporary Chromium profile");
}

// HTTP GET of /json/version, raw socket: the fixture must not depend on the code under test.
std::string fetch_version(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each send and receive to one second, so a port that accepts but stays silent cannot
    // block the start-up loop for long.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Asking the server to close the connection lets the read loop end at end of stream
        // instead of running into the timeout.
        std::string request = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the other side into an error return; SIGPIPE
        // would end the test process.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

std::string extract_ws_url(const std::string& http_answer) {
    const std::string key = "\"webSocketDebuggerUrl\"";
    auto k = http_answer.find(key);
    if (k == std::string::npos) return {};
    // Takes the first quoted text after the key's colon. If the colon is missing, the inner search
    // returns npos and so does the outer one.
    auto q1 = http_answer.find('"', http_answer.find(':', k + key.size()));
    if (q1 == std::string::npos) return {};
    auto q2 = http_answer.find('"', q1 + 1);
    if (q2 == std::string::npos) return {};
    return http_answer.substr(q1 + 1, q2 - q1 - 1);
}

// Whole-path test: the profile ".../x-12" must not match ".../x-123".
bool names_profile(const std::string& cmdline, const std::string& profile) {
    // An empty string is found in any command line, and kill_tree() would then signal every
    // process it may.
    if (profile.empty()) return false;
    // Goes on after a failed match, because a longer path may come before the exact one in the
    // same command line.
    for (size_t at = cmdline.find(profile); at != std::string::npos; at = cmdline.find(profile, at + 1)) {
        size_t after = at + profile.size();
        if (after == cmdline.size() || cmdline[after] == ' ' || cmdline[after] == '/') return true;
    }
    return false;
}

}  // namespace

std::string find_chromium() {
    const char* path_env = std::getenv("PATH");
    std::vector<std::string> dirs;
    if (path_env) {
        std::stringstream ss(path_env);
        std::string dir;
        while (std::getline(ss, dir, ':')) {
            if (!dir.empty()) dirs.push_back(dir);
        }
    }
    // The name outranks the folder: "chromium" in the last PATH folder wins over "google-chrome"
    // in the first.
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
        for (const auto& dir : dirs) {
            fs::path candidate = fs::path(dir) / name;
            if (is_executable(candidate)) return candidate.string();
        }
    }
    if (is_executable("/usr/bin/chromium")) return "/usr/bin/chromium";
    return {};
}

ChromiumProcess& shared_chromium() {
    static std::mutex mutex;
    static std::unique_ptr<ChromiumProcess> chromium;
    std::lock_guard<std::mutex> lock(mutex);
    if (!chromium || !chromium->running()) {
        // The old browser is cleaned up before the new one starts, and references handed out for
        // it are invalid from here on. If the new start throws, the pointer stays null and the
        // next call tries again.
        chromium.reset();
        chromium = std::make_unique<ChromiumProcess>();
    }
    return *chromium;
}

std::vector<std::string> chromium_test_switches(bool headless) {
    std::vector<std::string> args;
    if (headless) args.push_back("--headless=new");
    for (const char* s : {"--disable-gpu", "--no-first-run", "--no-default-browser-check",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--disable-dev-shm-usage", "--password-store=basic", "--use-mock-keychain"}) {
        args.push_back(s);
    }
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    return args;
}

ChromiumProcess::ChromiumProcess(ChromiumOptions options) {
    // A constructor that throws gets no destructor call, so a half-started browser and its
    // temporary profile have to be cleaned up here.
    try {
        start(options);
    } catch (...) {
        stop();
        throw;
    }
}

ChromiumProcess::~ChromiumProcess() { stop(); }

void ChromiumProcess::start(const ChromiumOptions& options) {
    std::string exe = find_chromium();
    if (exe.empty()) throw std::runtime_error("chromium not found on PATH");
    if (options.user_data_dir.empty()) {
        user_data_dir_ = make_temp_profile();
        own_user_data_dir_ = true;
    } else {
        // The absolute path goes onto the command line and is the same text that kill_tree() later
        // searches for.
        user_data_dir_ = fs::absolute(options.user_data_dir);
        fs::create_directories(user_data_dir_);
    }
    std::error_code ec;
    // A port file left by an earlier run would be taken for this browser's port.
    fs::remove(user_data_dir_ / "DevToolsActivePort", ec);

    std::vector<std::string> argv{exe};
    for (auto& s : chromium_test_switches(options.headless)) argv.push_back(s);
    argv.push_back("--user-data-dir=" + user_data_dir_.string());
    argv.push_back("--remote-debugging-port=" + std::to_string(options.port));
    for (const auto& s : options.extra_switches) argv.push_back(s);
    argv.push_back(options.start_url);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Parent and child both set the group, so it exists whichever runs first. If execv fails, the
    // child exits with 127 and the loop below reports an early exit.
    if (pid_ == 0) {
        ::setpgid(0, 0);  // its own group: one signal reaches the whole tree
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        std::vector<char*> args;
        // The pointers refer to the strings in argv, which outlive the call; execv needs the null
        // at the end.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);

    // Chromium writes DevToolsActivePort only for a port it picked itself.
    if (options.port > 0) port_ = options.port;
    auto deadline = Clock::now() + options.start_timeout;
    while (Clock::now() < deadline) {
        if (!running()) throw std::runtime_error("chromium exited during start-up");
        if (port_ == 0) {
            std::string active = read_file(user_data_dir_ / "DevToolsActivePort");
            // Waits for the newline, so a half-written number is not taken for the port.
            auto newline = active.find('\n');
            if (newline != std::string::npos) port_ = std::atoi(active.substr(0, newline).c_str());
        }
        if (port_ > 0) {
            // An open port is not enough: start-up counts as done only when the endpoint names its
            // WebSocket address.
            websocket_url_ = extract_ws_url(fetch_version(port_));
            if (!websocket_url_.empty()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("chromium did not open its DevTools port in time");
}

bool ChromiumProcess::running() const {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    // With WNOHANG, 0 means still running and the pid means it has ended and is reaped by this
    // very call. That must be remembered, since a second wait would fail and the number may be
    // given to another process.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        const_cast<ChromiumProcess*>(this)->reaped_ = true;
        return false;
    }
    return r == 0;
}

void ChromiumProcess::kill_tree(int signal_number) {
    if (pid_ <= 0) return;
    ::kill(-pid_, signal_number);
    // Crash handlers leave the group and get re-parented; they still name the profile.
    std::string profile = user_data_dir_.string();
    for (const auto& p : list_processes()) {
        // The test's own command line might name the profile too.
        if (p.pid == ::getpid()) continue;
        bool in_group = p.pgid == pid_;
        if (in_group || names_profile(p.cmdline, profile)) ::kill(p.pid, signal_number);
    }
}

// Ends the browser without warning, but leaves stopped_ unset, so a later stop() still clears
// stragglers and the temporary profile.
void ChromiumProcess::kill_now() {
    if (pid_ <= 0 || stopped_) return;
    kill_tree(SIGKILL);
    if (!reaped_) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
    }
}

void ChromiumProcess::stop() {
    if (pid_ > 0 && !stopped_) {
        // The browser gets up to three seconds to end by itself after SIGTERM. SIGKILL follows in
        // either case, because helpers can outlive the main process.
        if (running()) {
            kill_tree(SIGTERM);
            auto deadline = Clock::now() + std::chrono::seconds(3);
            while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill_tree(SIGKILL);
        if (!reaped_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
        }
        // Stragglers of the tree end within moments of the browser.
        auto deadline = Clock::now() + std::chrono::seconds(2);
        std::string profile = user_data_dir_.string();
        // Lists the processes afresh each round, since new ones may appear, and gives up after two
        // seconds.
        while (Clock::now() < deadline) {
            bool any = false;
            for (const auto& p : list_processes()) {
                if (p.pid == ::getpid()) continue;
                if (p.pgid == pid_ || names_profile(p.cmdline, profile)) {
                    ::kill(p.pid, SIGKILL);
                    any = true;
                }
            }
            if (!any) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Makes further calls skip the signals, as the pid may by then belong to something else.
        stopped_ = true;
    }
    // Stands outside the block above because start() can fail after making the folder but before a
    // child exists. It comes last, since a living browser could write into the folder again; a
    // profile given by the caller is kept.
    if (own_user_data_dir_ && !user_data_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(user_data_dir_, ec);
        own_user_data_dir_ = false;
    }
}

}  // namespace orvane::testing
