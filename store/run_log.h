#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace orvane {

// One line of the run log: the local time as "[HH:MM:SS]", a blank and the
// message.
std::string run_log_line(const std::string& message, std::chrono::system_clock::time_point at);

// The run log file (`assets/运行日志.txt`): one line per message, appended in
// UTF-8. Lines from several threads never interleave; each line goes out as
// one write in append mode, which the system places whole at the end of the
// file, so worker processes appending to the same file do not cut into each
// other's lines either. The file and its folder are created when missing; a
// file that cannot be written loses that line and nothing else happens.
class RunLog {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit RunLog(std::filesystem::path file);
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    const std::filesystem::path& file() const { return file_; }
    // Replaces the clock behind the time stamps (tests).
    void set_clock(Clock clock);

    // Forms the line, appends it and a line feed to the file and returns the
    // line for the on-screen views.
    std::string append(const std::string& message);

private:
    std::filesystem::path file_;
    Clock clock_;
    std::mutex mutex_;
};

// Appends to the run log of an installation through one writer per file per
// process, for callers that hold no RunLog of their own (the window).
std::string append_run_log(const std::filesystem::path& file, const std::string& message);

}  // namespace orvane
