#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

// A child process of this program that works for the window: it receives one
// parameter document, shares two flags with the window and writes an ordered
// byte stream back. Linux form: the parameters in a sealed in-memory file, the
// flags in one shared page, the stream in a pipe; the three descriptors reach
// the child at fixed numbers and nothing else of the parent crosses exec.

// Descriptor numbers in the child.
inline constexpr int WORKER_PARAMETERS_FD = 3;
inline constexpr int WORKER_FLAGS_FD = 4;
inline constexpr int WORKER_CHANNEL_FD = 5;

// The two flags in the shared page. Both processes map the same page, so a
// store on one side is seen by the next load on the other.
struct WorkerFlagPage {
    std::atomic<std::uint32_t> stop;
    std::atomic<std::uint32_t> pause;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "flags must not need a lock");

// The mapping of a flag page; unmapped when destroyed.
class WorkerFlags {
public:
    WorkerFlags() = default;
    ~WorkerFlags();
    WorkerFlags(const WorkerFlags&) = delete;
    WorkerFlags& operator=(const WorkerFlags&) = delete;

    // A new zeroed page; `fd` receives its close-on-exec descriptor.
    static std::unique_ptr<WorkerFlags> create(int& fd);
    // Maps the page behind `fd` (the child's end); the descriptor may be
    // closed afterwards.
    static std::unique_ptr<WorkerFlags> map(int fd);

    bool stop() const { return page_->stop.load(std::memory_order_acquire) != 0; }
    bool pause() const { return page_->pause.load(std::memory_order_acquire) != 0; }
    void set_stop(bool value) { page_->stop.store(value ? 1u : 0u, std::memory_order_release); }
    void set_pause(bool value) { page_->pause.store(value ? 1u : 0u, std::memory_order_release); }

private:
    WorkerFlagPage* page_ = nullptr;
};

// The window's handle on one child. Not copyable; destroying it closes the
// descriptors but neither waits for nor ends the child (see close in the
// publishing controller for the waits).
class WorkerProcess {
public:
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Starts `executable` with `arguments` (argv[1..]) and the parameter
    // document. The child gets a parent-death signal (SIGKILL) and ends at
    // once when its parent is already gone. The spawning thread must outlive
    // the child: on Linux the death signal follows the thread that forked.
    // Throws AppError with the system's reason.
    static std::unique_ptr<WorkerProcess> start(const std::filesystem::path& executable,
                                                const std::vector<std::string>& arguments,
                                                const std::string& parameters);

    int pid() const { return pid_; }
    WorkerFlags& flags() { return *flags_; }

    // Appends what the channel holds now to `out` without waiting. False once
    // the child's end is closed and everything was read.
    bool read_available(std::string& out);

    // What one read_lines call found.
    struct Lines {
        std::vector<std::string> complete;  // without their newlines, in the order sent
        bool overlong = false;  // a line grew past the limit: nothing more is read
    };
    // The whole lines that arrived, without waiting and reading at most
    // `read_budget` bytes now: a child that writes without pause must not
    // hold the caller, and the rest waits in the channel for the next call.
    // A line is never buffered beyond `max_line` bytes: once one is longer,
    // `overlong` is set, the partial line is dropped and the channel is no
    // longer read, so a child that writes without a newline costs at most
    // that much memory.
    Lines read_lines(std::size_t max_line, std::size_t read_budget);
    // Reaps the child when it has ended; true while it runs.
    bool alive();
    // Exit status once ended: the exit code, or minus the signal number.
    int exit_code() const { return exit_code_; }
    // Waits up to `seconds` for the child to end; true when it has ended.
    bool wait_exit(double seconds);
    void terminate();
    void kill();
    // Closes the window's end of the channel (idempotent).
    void close_channel();

private:
    WorkerProcess() = default;
    int pid_ = -1;
    // The read end of the channel (a handle value on Windows).
    int channel_fd_ = -1;
    // Windows: the process handle, kept so that a reused process id never
    // stands for the worker.
    void* process_handle_ = nullptr;
    bool reaped_ = false;
    int exit_code_ = 0;
    std::unique_ptr<WorkerFlags> flags_;
    std::string partial_line_;
    bool overlong_ = false;
};

// ---- the child's side

// What a worker received from its parent. Throws AppError when the process
// was not started as a worker (the descriptors are missing or of the wrong
// kind) or its parent is gone.
struct WorkerEndpoint {
    std::string parameters;
    std::unique_ptr<WorkerFlags> flags;
    // The write end of the channel, close-on-exec from here on so that the
    // browsers this worker starts never hold it.
    int channel_fd = -1;

    static WorkerEndpoint attach();
};

// Writes all of `data` to `fd`, retrying short writes; false on error.
bool write_fully(int fd, const std::string& data);
// Closes a descriptor write_fully writes to (the worker's channel).
void close_descriptor(int fd);

}  // namespace orvane
