#pragma once

// Everything the updater window does apart from drawing: the command line,
// the worker's steps, the events it queues and the window's state. The
// window itself only shows this state and forwards clicks and timers.

#include "updater/update_apply.h"

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace updater {

struct UpdaterOptions {
    std::filesystem::path package;
    std::filesystem::path install_dir;
    long long parent_pid = 0;
    long long current_code = 0;
};

// A missing or malformed option; the program ends with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int EXIT_USAGE = 2;
inline constexpr const char* USAGE_TEXT =
    "用法：updater --package 更新包路径 --install-dir 安装目录 --current-code 当前版本号 [--parent-pid 进程号]";

UpdaterOptions parse_options(const std::vector<std::string>& arguments);

// What the worker hands to the window's thread.
struct UpdaterEvent {
    enum class Kind { progress, success, error };
    Kind kind = Kind::progress;
    int percent = 0;
    std::string message;  // progress: the step; success: the launch path; error: the reason
};

// One producer (the worker), one consumer (the window's poll).
class EventQueue {
public:
    void push(UpdaterEvent event);
    std::vector<UpdaterEvent> take_all();

private:
    std::mutex mutex_;
    std::deque<UpdaterEvent> events_;
};

// `assets/update_error.txt` of the installation.
std::filesystem::path update_error_file(const std::filesystem::path& install_dir);
// Writes the failure text (creating assets/); false when it could not.
bool write_update_error(const std::filesystem::path& install_dir, const std::string& message);

// The worker's whole job: wait, apply, clean up; ends with exactly one
// success or error event. Never throws.
void run_update_worker(const UpdaterOptions& options, EventQueue& queue,
                       std::chrono::duration<double> parent_timeout = std::chrono::seconds(60));

// Starts the updated program and returns at once: the shell's open action on
// Windows; elsewhere the program itself with its own folder as working
// directory, detached from the updater. Throws UpdateApplyError when it
// cannot be started.
void launch_application(const std::filesystem::path& path);

inline constexpr int POLL_MS = 80;
inline constexpr int RESTART_DELAY_MS = 700;
inline constexpr int CLOSE_DELAY_MS = 1200;

// The window's texts and flags, changed only on the window's thread.
class UpdateProgressModel {
public:
    static constexpr const char* TITLE = "软件更新";
    static constexpr const char* HEADING = "正在更新zezirod";

    std::string status = "正在准备更新…";
    std::string hint = "更新期间请勿关闭电脑或移动软件文件。";
    int percent = 0;
    std::string percent_text() const { return std::to_string(percent) + "%"; }
    bool close_button_visible = false;
    bool finished = false;
    int exit_code = 1;
    // Set by a success event: the program to start RESTART_DELAY_MS later.
    std::optional<std::filesystem::path> pending_launch;

    void apply(const UpdaterEvent& event);
    // The title bar's close button: true when the window may close.
    bool request_close();
    // After the restart delay: starts the program through `launch` and tells
    // whether the window should close CLOSE_DELAY_MS later.
    template <class Launch>
    bool restart(Launch&& launch) {
        if (!pending_launch) return false;
        std::filesystem::path path = *pending_launch;
        pending_launch.reset();
        try {
            launch(path);
            return true;
        } catch (const std::exception& e) {
            restart_failed(e.what());
            return false;
        }
    }
    void restart_failed(const std::string& reason);
};

}  // namespace updater
