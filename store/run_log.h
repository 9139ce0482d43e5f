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

// How many lines each on-screen view of the run log keeps: the oldest go
// first, the file keeps them all. A view that only grows makes every append
// slower and holds the memory of a whole day's run.
inline constexpr int RUN_LOG_VIEW_MAX_LINES = 5000;

// What one append gives the on-screen views.
struct RunLogAppend {
    std::string line;
    // A line of its own, set on the first of a stretch of failed writes to
    // the file: names the file and the cause. Empty otherwise, so a file that
    // stays unwritable is reported once, not on every line.
    std::string failure;
};

// The run log file (`assets/运行日志.txt`): one line per message, appended in
// UTF-8. Lines from several threads never interleave; each line goes out as
// one write in append mode, which the system places whole at the end of the
// file, so worker processes appending to the same file do not cut into each
// other's lines either. The file and its folder are created when missing; a
// line the file does not take is still returned for the views.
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
    // line for the on-screen views, with the failure notice when the write
    // is the first to fail since the file last took a line.
    RunLogAppend append(const std::string& message);

private:
    std::filesystem::path file_;
    Clock clock_;
    bool failing_ = false;
    std::mutex mutex_;
};

// Appends to the run log of an installation through one writer per file per
// process, for callers that hold no RunLog of their own (the window).
RunLogAppend append_run_log(const std::filesystem::path& file, const std::string& message);

}  // namespace orvane
