#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// ---- this process

int current_process_id();
// Resolved absolute path of the running executable; empty when unknown.
std::filesystem::path current_executable_path();
// The installation directory (`APP_DIR`): the folder that holds the running
// executable.
std::filesystem::path app_dir();
// Whether the process runs with the system's highest privileges (root on
// Linux). Chromium then refuses its own sandbox.
bool running_as_root();
// Whether the process may run the file (a regular file with execute access).
bool is_executable_file(const std::filesystem::path& path);
// Names the calling thread for debuggers and process listings; the name is
// shortened to what the system keeps (15 bytes on Linux, whole characters).
void set_current_thread_name(std::string_view name);
// The program's arguments as UTF-8 (argv[0] first). Windows hands main()
// its arguments in the ANSI code page; the wide command line keeps them.
std::vector<std::string> utf8_arguments(int argc, char** argv);
// A write to a closed pipe or socket then fails with an error instead of
// ending the process (Linux's SIGPIPE; Windows has no such signal).
void ignore_broken_pipe_signal();

// ---- other processes

// One running process as the operating system reports it.
struct ProcessInfo {
    int pid = 0;
    int parent_pid = 0;
    // The short process name ("chromium", "chrome", "chrome_crashpad").
    std::string name;
    // Command-line arguments. Processes that rewrite their command line into
    // one blank-joined string (Chromium's child processes) show up as one
    // argument holding that string.
    std::vector<std::string> arguments;
};

// Starts argv[0] (searched on PATH when it has no slash) with the given
// arguments, detached: its own session, standard input, output and error on
// /dev/null, not a child of this process (nothing to reap). Returns its
// process id; throws AppError with the system's reason when it cannot run.
// With `working_dir` the process starts in that folder. With `error_output`,
// its standard error goes to a pipe instead, whose reading end (close-on-exec)
// is stored there; the caller must read it or close it, since a full pipe
// blocks the writer.
int start_detached_process(const std::vector<std::string>& argv, const std::filesystem::path& working_dir = {},
                           int* error_output = nullptr);

// Starts argv[0] like start_detached_process (its own session, standard
// streams on /dev/null), but tied to the calling thread: when that thread's
// process ends, however it ends, the system asks the started process to end
// too (SIGTERM). Call it from a thread that lives as long as the process
// should (a worker's main thread); the child stays this process's child.
// `error_output` as for start_detached_process.
int start_tied_process(const std::vector<std::string>& argv, int* error_output = nullptr);

// Reads lines from `fd` (a pipe from start_*_process) until one starts with
// `prefix`, and returns the rest of that line without its line end. Returns
// nothing when the writers are gone, after `seconds`, or as soon as `stop`
// says so (checked about every 100 ms). Reads only what is there: the pipe
// never fills while this waits. Does not close `fd`.
std::optional<std::string> wait_output_line(int fd, std::string_view prefix, double seconds,
                                            const std::function<bool()>& stop = {});
// Closes a descriptor handed out by start_*_process.
void close_output(int fd);

// What a program run by run_capturing_output printed and how it ended.
struct CapturedRun {
    bool finished = false;  // ended by itself within the time-out
    int exit_code = -1;     // its exit status; -1 when it did not exit normally
    std::string output;     // standard output, as bytes
};
// Runs argv[0] (searched on PATH) as a child of this process, standard input
// and error on /dev/null, standard output collected. When it has not ended
// after `timeout_seconds`, `on_timeout` gets its process id (to end its whole
// tree) and the child is then killed and reaped. Throws AppError when the
// program cannot be started.
CapturedRun run_capturing_output(const std::vector<std::string>& argv, double timeout_seconds,
                                 const std::function<void(int pid)>& on_timeout = {});

// Every process of the machine that can be read; vanished and unreadable
// processes are skipped.
std::vector<ProcessInfo> list_processes();
// One process; false when it does not exist (or is a zombie).
bool read_process(int pid, ProcessInfo& out);

// All descendants of `pid`, children before grandchildren.
std::vector<int> process_descendants(int pid);

// True while the process exists and has not exited (zombies count as exited).
bool process_alive(int pid);
// Asks the process to end (SIGTERM). False when it does not exist or access
// is refused; never throws.
bool terminate_process(int pid);
// Ends the process at once (SIGKILL). False as above; never throws.
bool kill_process(int pid);
// Waits until every listed process has exited or the time-out passes; returns
// the ones still alive.
std::vector<int> wait_processes_exit(const std::vector<int>& pids, double timeout_seconds);

// Whether any argument contains `fragment` (blank-joined forms included).
bool command_line_contains(const std::vector<std::string>& arguments, std::string_view fragment);

}  // namespace orvane
