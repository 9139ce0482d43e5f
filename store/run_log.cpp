#include "store/run_log.h"
#include "platform/calendar.h"

#include "common/app_info.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>

namespace orvane {

namespace {

// The operator reads the cause, so the common ones are named in Chinese.
std::string write_failure_reason(int error) {
    switch (error) {
        case ENOSPC: return "磁盘空间不足";
        case EACCES:
        case EPERM: return "没有写入权限";
        case EROFS: return "磁盘为只读";
        case EISDIR: return "该位置是一个文件夹";
        case ENOENT:
        case ENOTDIR: return "所在文件夹不存在且无法创建";
        case EIO: return "磁盘读写出错";
        case 0: return "原因未知";
        default: return std::generic_category().message(error);
    }
}

}  // namespace

std::string run_log_line(const std::string& message, std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    local_time_parts(&t, &tm);
    return fmt::format("[{:02d}:{:02d}:{:02d}] {}", tm.tm_hour, tm.tm_min, tm.tm_sec, message);
}

RunLog::RunLog(std::filesystem::path file) : file_(std::move(file)) {}

void RunLog::set_clock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

RunLogAppend RunLog::append(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    RunLogAppend result{run_log_line(message, now), {}};
    std::error_code ec;
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
    // Append mode: every write lands at the current end of the file, whoever
    // else appends; unbuffered, so the line is one write and its failure
    // shows at once.
    errno = 0;
    std::ofstream out;
    out.rdbuf()->pubsetbuf(nullptr, 0);
    out.open(file_, std::ios::app | std::ios::binary);
    if (out) {
        const std::string bytes = result.line + "\n";
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (out) out.close();
    }
    const int error = errno;
    if (!out.fail()) {
        failing_ = false;
    } else if (!failing_) {
        failing_ = true;
        result.failure = run_log_line(
            fmt::format("运行日志无法写入文件“{}”：{}。日志仍显示在窗口中，文件恢复可写之前不再提示。",
                        path_text(file_), write_failure_reason(error)),
            now);
    }
    return result;
}

RunLogAppend append_run_log(const std::filesystem::path& file, const std::string& message) {
    static std::mutex registry_mutex;
    static std::map<std::filesystem::path, std::unique_ptr<RunLog>> logs;
    RunLog* log = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        auto& slot = logs[file];
        if (!slot) slot = std::make_unique<RunLog>(file);
        log = slot.get();
    }
    return log->append(message);
}

}  // namespace orvane
