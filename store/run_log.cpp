#include "store/run_log.h"
#include "platform/calendar.h"

#include <fmt/format.h>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>

namespace orvane {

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

std::string RunLog::append(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string line = run_log_line(message, clock_ ? clock_() : std::chrono::system_clock::now());
    std::error_code ec;
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
    // Append mode: every write lands at the current end of the file, whoever
    // else appends; unbuffered, so the line is one write.
    std::ofstream out;
    out.rdbuf()->pubsetbuf(nullptr, 0);
    out.open(file_, std::ios::app | std::ios::binary);
    if (out) {
        const std::string bytes = line + "\n";
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return line;
}

std::string append_run_log(const std::filesystem::path& file, const std::string& message) {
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
