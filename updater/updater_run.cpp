#include "updater/updater_run.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace updater {

namespace {

// The whole text must be one number that fits: "12" passes, while "", "12a", " 12", "+12" and
// values beyond long long throw. A minus sign is accepted.
long long whole_number(const std::string& option, const std::string& text) {
    long long value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        throw UsageError("选项 " + option + " 需要一个整数，收到“" + text + "”。");
    }
    return value;
}


// What the window and update_error.txt say of a failure: the updater's own
// texts as they are, a file error with its cause, never a library's English.
std::string failure_text(const std::exception& e) {
    if (dynamic_cast<const UpdateApplyError*>(&e)) return e.what();
    if (const auto* file = dynamic_cast<const fs::filesystem_error*>(&e)) {
        std::string text = "文件操作失败（" + system_reason(file->code()) + "）";
        if (!file->path1().empty()) text += "：" + path_text(file->path1());
        return text;
    }
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "内存不足，更新未完成。";
    const std::string text = e.what();
    for (unsigned char c : text)
        if (c >= 0x80) return text;
    return "更新过程中发生未预期的内部错误。";
}
}  // namespace

UpdaterOptions parse_options(const std::vector<std::string>& arguments) {
    std::map<std::string, std::string> values;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option != "--package" && option != "--install-dir" && option != "--parent-pid" &&
            option != "--current-code") {
            throw UsageError("未知选项：" + option);
        }
        if (i + 1 >= arguments.size()) throw UsageError("选项 " + option + " 缺少取值。");
        // Stepping i past the value keeps it from being read as an option; a repeated option keeps
        // its last value.
        values[option] = arguments[++i];
    }
    for (const char* required : {"--package", "--install-dir", "--current-code"}) {
        auto it = values.find(required);
        if (it == values.end() || it->second.empty()) throw UsageError(std::string("缺少选项 ") + required + "。");
    }
    UpdaterOptions options;
    options.package = path_from_text(values["--package"]);
    options.install_dir = path_from_text(values["--install-dir"]);
    options.current_code = whole_number("--current-code", values["--current-code"]);
    // Tested with count because operator[] would insert an empty text for an absent option, and
    // whole_number rejects that. Without the option, parent_pid stays 0.
    if (values.count("--parent-pid")) options.parent_pid = whole_number("--parent-pid", values["--parent-pid"]);
    return options;
}

void EventQueue::push(UpdaterEvent event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
}

// Moves the events out in push order and empties the queue under one lock, so the caller handles
// them without blocking the worker.
std::vector<UpdaterEvent> EventQueue::take_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<UpdaterEvent> taken(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    return taken;
}

fs::path update_error_file(const fs::path& install_dir) { return install_dir / "assets" / "update_error.txt"; }

bool write_update_error(const fs::path& install_dir, const std::string& message) {
    try {
        const fs::path file = update_error_file(install_dir);
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << message;
        // Closing flushes the buffer, so a failed write, such as on a full disk, shows in the
        // stream state tested next.
        out.close();
        return static_cast<bool>(out);
    } catch (const std::exception&) {
        return false;
    }
}

void run_update_worker(const UpdaterOptions& options, EventQueue& queue, std::chrono::duration<double> parent_timeout) {
    auto progress = [&queue](int percent, const std::string& message) {
        queue.push({UpdaterEvent::Kind::progress, percent, message});
    };
    try {
        wait_for_parent(options.parent_pid, parent_timeout, progress);
        fs::path launch = apply_update(options.package, options.install_dir, options.current_code, progress);
        report_progress(progress, 98, "正在清理更新缓存和旧版本备份…");
        cleanup_successful_update(options.package, options.install_dir);
        queue.push({UpdaterEvent::Kind::success, 100, path_text(launch)});
    } catch (const std::exception& e) {
        std::string message = failure_text(e);
        write_update_error(options.install_dir, message);
        queue.push({UpdaterEvent::Kind::error, 0, message});
    } catch (...) {
        std::string message = "更新过程中发生未知错误。";
        write_update_error(options.install_dir, message);
        queue.push({UpdaterEvent::Kind::error, 0, message});
    }
}

void UpdateProgressModel::apply(const UpdaterEvent& event) {
    switch (event.kind) {
    case UpdaterEvent::Kind::progress:
        percent = std::clamp(event.percent, 0, 100);
        status = event.message;
        break;
    case UpdaterEvent::Kind::success:
        percent = 100;
        status = "更新完成，正在重新打开软件…";
        hint = "请稍候，软件将自动启动。";
        // exit_code starts at 1, so an error leaves it there; restart_failed sets it back to 1 if
        // the launch fails.
        exit_code = 0;
        finished = true;
        pending_launch = path_from_text(event.message);
        break;
    case UpdaterEvent::Kind::error:
        status = "更新失败";
        hint = "失败原因：" + event.message;
        finished = true;
        close_button_visible = true;
        break;
    }
}

bool UpdateProgressModel::request_close() {
    if (finished) return true;
    status = "更新正在进行，请等待完成后自动重启软件。";
    return false;
}

void UpdateProgressModel::restart_failed(const std::string& reason) {
    exit_code = 1;
    status = "更新已完成，但自动重启失败";
    hint = "请手动打开软件。原因：" + reason;
    close_button_visible = true;
}


#ifndef _WIN32
namespace {
// Why the program could not be started, in the operator's words.
std::string start_reason(int err) {
    if (err == ENOENT) return "找不到该程序文件";
    if (err == EACCES || err == EPERM) return "没有运行该程序的权限";
    return system_reason(err);
}
}  // namespace
#endif

void launch_application(const fs::path& path) {
#ifdef _WIN32
    std::wstring file = path.wstring();
    std::wstring folder = path.parent_path().wstring();
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL));
    if (result <= 32) throw UpdateApplyError("无法启动软件：" + path_text(path));
#else
    const std::string program = path_text(path);
    const std::string folder = path_text(path.parent_path());
    // The grandchild runs the program, so it is nobody's child here; a pipe
    // closed on exec tells whether the exec worked.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw UpdateApplyError("无法启动软件：" + program + "（" + start_reason(errno) + "）");
    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw UpdateApplyError("无法启动软件：" + program + "（" + start_reason(err) + "）");
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        int err = 0;
        if (::chdir(folder.c_str()) != 0) {
            err = errno;
        } else {
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execv(program.c_str(), argv);
            err = errno;
        }
        [[maybe_unused]] ssize_t w = ::write(report[1], &err, sizeof(err));
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    int err = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &err, sizeof(err));
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof(err))) {
        throw UpdateApplyError("无法启动软件：" + program + "（" + start_reason(err) + "）");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw UpdateApplyError("无法启动软件：" + program);
#endif
}

}  // namespace updater
