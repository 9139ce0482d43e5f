#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvane::testing {

// A fresh folder under the system's temporary directory, removed when the
// object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const;

private:
    std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);
// Paths given as UTF-8 text, as the core keeps them: on Windows a path made
// from narrow text would be read in the ANSI code page.
void write_text(const std::string& path, const std::string& text);
void write_text(const char* path, const std::string& text);
std::string read_text(const std::string& path);
std::string read_text(const char* path);

struct CommandResult {
    int exit_code = -1;
    std::string output;  // stdout and stderr together
};
// Runs argv (no shell) and waits for it, with a time-out in seconds.
CommandResult run_command(const std::vector<std::string>& argv, int timeout_seconds = 120,
                          const std::vector<std::string>& extra_env = {});

// The unprivileged account tests use as "another local user" (nobody).
inline constexpr int OTHER_USER_ID = 65534;
// Whether this process may act as another user (it runs as root).
bool can_act_as_other_user();
// Runs `body` in a child process that has become OTHER_USER_ID (when this
// process is root; otherwise as this user) and returns its result: the
// body's return value, or 99 when the child did not end normally.
int run_as_other_user(const std::function<int()>& body);

// The message of the exception `action` throws, or NO_ERROR when it
// returns normally. Tests compare it with the operator's text.
inline constexpr const char* NO_ERROR = "(no error)";
std::string error_of(const std::function<void()>& action);

// Asks `condition` every `step` until it holds or `limit` has passed; its
// last answer.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(100));

// Names of the entries of a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// A loopback TCP port nothing listens on at the moment (the kernel's pick of
// a free one, let go at once): for a server or browser the test starts next.
int free_loopback_port();

// Whether the test runs under Wine, whose system lacks a few things of
// Windows itself (each use says which).
bool running_under_wine();

// A loopback TCP port that takes connections (the kernel completes the
// handshake) and never accepts or answers them: a server that hangs.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Unix time of a wall-clock moment in the local time zone (month 1..12).
std::time_t local_epoch(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// Folder of the test sources (fixtures and scripts live below it).
std::filesystem::path test_source_dir();

}  // namespace orvane::testing
