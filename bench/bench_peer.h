#pragma once

// What the benches with a peer share: the Node programs in bench/peer (their
// npm packages installed on demand, never by the build or the tests), a
// program found on PATH, a peer process whose output lines are timed as they
// arrive, the machine's load, and medians.

#include "common/json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane::bench {

using Clock = std::chrono::steady_clock;

inline std::filesystem::path peer_dir() { return ORVANE_BENCH_PEER_DIR; }

// The program's path on PATH; empty when it is not there.
inline std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate.string();
    }
    return {};
}

// Node and the peer's packages, as its lock file pins them: installed with
// npm the first time a peer is asked for, and again when the lock file is
// newer than what was installed. Returns the path of node.
inline std::string ready_peer() {
    const std::string node = find_on_path("node");
    if (node.empty() || find_on_path("npm").empty())
        throw std::runtime_error("the peer needs Node.js and npm on PATH");
    namespace fs = std::filesystem;
    const fs::path dir = peer_dir();
    const fs::path installed = dir / "node_modules" / ".package-lock.json";
    std::error_code ec;
    if (!fs::exists(installed) || fs::last_write_time(installed, ec) < fs::last_write_time(dir / "package-lock.json", ec)) {
        std::fprintf(stderr, "installing the peer's npm packages in %s\n", dir.c_str());
        const std::string command = "cd '" + dir.string() + "' && npm ci --no-audit --no-fund --loglevel=error >&2";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("npm could not install the peer's packages");
    }
    return node;
}

// "1.23 1.10 0.98": the load averages of the last 1, 5 and 15 minutes.
inline std::string machine_load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t m = values.size() / 2;
    return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2.0;
}

// One child process with its standard output read line by line, each line
// timed from the start; standard error is the bench's own.
class PeerProcess {
public:
    struct Line {
        double at_ms;
        std::string text;
    };

    explicit PeerProcess(const std::vector<std::string>& argv) : start_(Clock::now()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the peer");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int failed = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        read_fd_ = fds[0];
        if (failed != 0) {
            ::close(read_fd_);
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~PeerProcess() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(read_fd_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int pid() const { return static_cast<int>(pid_); }
    Clock::time_point started() const { return start_; }

    // The next line, waiting at most until the deadline; nothing at the end
    // of the output or the deadline.
    std::optional<Line> next_line(Clock::time_point deadline) {
        for (;;) {
            if (auto newline = pending_.find('\n'); newline != std::string::npos) {
                Line line{std::chrono::duration<double, std::milli>(arrived_ - start_).count(), pending_.substr(0, newline)};
                pending_.erase(0, newline + 1);
                return line;
            }
            if (eof_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{read_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
            arrived_ = Clock::now();
            if (n <= 0) {
                eof_ = true;
            } else {
                pending_.append(buffer, static_cast<size_t>(n));
            }
        }
    }

    // The exit status when the process has ended; nothing while it runs.
    std::optional<int> exit_status() {
        if (!reaped_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_;
    }

    // The exit status once the process has ended (killed at the deadline).
    int wait(Clock::time_point deadline) {
        if (reaped_) return status_;
        int status = 0;
        while (!reaped_) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                break;
            }
            if (Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                reaped_ = true;
                break;
            }
            ::usleep(5000);
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
    bool eof_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::string pending_;
    Clock::time_point start_;
    Clock::time_point arrived_;
};

// One row of the upload peer's job (bench/peer/upload_peer.js).
struct PeerRow {
    std::string video;
    std::string caption;
    std::string location;
    std::string music;
};

// The upload peer for one account: its own Chromium on the signed-in
// profile, the rows published in order with the interval between them.
inline std::unique_ptr<PeerProcess> start_upload_peer(const std::string& node, const std::filesystem::path& job_file,
                                                      const std::string& chromium, const std::string& profile,
                                                      const std::string& base_url, double interval_s,
                                                      const std::vector<PeerRow>& rows) {
    Json list = Json::array();
    for (const PeerRow& r : rows)
        list.push_back({{"video", r.video}, {"caption", r.caption}, {"location", r.location}, {"music", r.music}});
    const Json job = {{"chromium", chromium}, {"profile", profile}, {"base_url", base_url},
                      {"headless", true},     {"interval_s", interval_s}, {"rows", list}};
    std::ofstream(job_file) << dump_compact(job);
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{node, (peer_dir() / "upload_peer.js").string(), job_file.string()});
}

}  // namespace orvane::bench
