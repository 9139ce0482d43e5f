/*
 * Starts, lists, watches and signals processes on Linux through fork, exec and /proc. The three
 * launchers prepare arguments and pipes before forking, then learn from a close-on-exec pipe how
 * the start went: exec closes it, while a failed exec leaves an error code in it. A caller that
 * asks for standard error receives a read end, which wait_output_line can scan and close_output
 * closes. The process queries keep no state and read /proc afresh, so an answer can be out of date
 * once returned. They share read_stat and treat a zombie as gone.
 */
#include "platform/process.h"

#include "common/app_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane {

namespace {

// Why a program could not be started, in the operator's words.
std::string start_reason(int err) {
    if (err == ENOENT) return "找不到该程序文件";
    if (err == EACCES || err == EPERM) return "没有运行该程序的权限";
    return system_reason(err);
}

}  // namespace

namespace {

bool read_small_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Files under /proc report a size of 0, so the stream is read to its end instead of being
    // sized first. `out` is changed only if the file opened.
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return true;
}

// State letter and parent id from /proc/<pid>/stat; the name field may hold
// blanks and parentheses, so parse after the last ')'.
bool read_stat(int pid, char& state, int& parent_pid) {
    std::string text;
    if (!read_small_file(fmt::format("/proc/{}/stat", pid), text)) return false;
    // For "12 (a) b) S 1" the last ')' is at index 8, so the state is at 10 and the parent id
    // starts at 12. The length check keeps both reads inside the text.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) return false;
    state = text[close + 2];
    parent_pid = std::atoi(text.c_str() + close + 4);
    return true;
}

void write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    // A write may take only part of the data, so the rest is sent in further rounds. Failure is
    // silent, since a forked child has no other way to report it. Nothing here allocates or
    // throws, which a child between fork and exec must avoid.
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

size_t read_all(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file and errors both end the read early. Callers compare the count with the size
        // they wanted to tell a full message from a closed pipe.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// The pipe for a child's standard error, both ends close-on-exec; -1s when
// not asked for.
void open_error_pipe(int* error_output, int ends[2], const std::string& program) {
    // Set before anything else, so that later code can test and close the ends without knowing
    // whether the pipe was asked for.
    ends[0] = ends[1] = -1;
    if (!error_output) return;
    if (::pipe2(ends, O_CLOEXEC) != 0) throw AppError(fmt::format("无法启动 {}：{}", program, start_reason(errno)));
}

void close_error_pipe(int ends[2]) {
    for (int i = 0; i < 2; ++i)
        if (ends[i] >= 0) ::close(ends[i]);
}

// Descriptors of this process (sockets of servers, pipes of other children)
// must not leak into a long-lived browser.
void mark_descriptors_close_on_exec() {
#ifdef SYS_close_range
    // Marking instead of closing keeps the report channel usable until exec, which then closes it.
    // If the call fails, as on a kernel without it, the loop below does the work.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when there is no fixed limit, and a very high limit would make the loop
    // slow, so both become 65536.
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The argument vector execvp takes; the strings stay owned by `argv`.
std::vector<char*> exec_arguments(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) throw AppError("没有要启动的程序。");
    // Built before the fork, because allocating in the child of a threaded process can deadlock on
    // a lock another thread held. The pointers refer to the strings in `argv`, which must stay
    // unchanged until exec. The final null marks the end for execvp.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// The standard-error pipe when asked for, and the channel on which the child
// reports a failed exec; nothing stays open when either cannot be made.
void open_start_pipes(const std::string& program, int* error_output, int errors[2], int channel[2]) {
    open_error_pipe(error_output, errors, program);
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        // Saved first, because closing the other pipe may overwrite errno.
        int err = errno;
        close_error_pipe(errors);
        throw AppError(fmt::format("无法启动 {}：{}", program, start_reason(err)));
    }
}

[[noreturn]] void fork_failed(const std::string& program, int channel[2], int errors[2]) {
    // Read before any close, while errno still describes the failed fork.
    int err = errno;
    ::close(channel[0]);
    ::close(channel[1]);
    close_error_pipe(errors);
    throw AppError(fmt::format("无法启动 {}：{}", program, start_reason(err)));
}

// In the child, between fork and exec (async-signal-safe calls only): the
// signal state of a fresh program, /dev/null for the standard streams but
// for the error pipe when there is one, and no inherited descriptors.
void prepare_child_streams(int error_write_end) {
    // The signal mask and ignored signals survive exec. Without this reset the new program would
    // inherit blocked signals, and the ignored SIGPIPE that ignore_broken_pipe_signal sets.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        // If this process ran with a standard stream closed, open may have returned 0, 1 or 2
        // itself, and that descriptor must stay.
        if (null_fd > 2) ::close(null_fd);
    }
    // dup2 clears close-on-exec on fd 2 only: the pipe's own ends still close.
    if (error_write_end >= 0) ::dup2(error_write_end, 2);
    mark_descriptors_close_on_exec();
}

}  // namespace

// Forks twice, so the program is not a child of the caller: it leaves no zombie here, and waitpid
// cannot be used on it. The working directory is changed in the final process alone. If
// error_output is given, the caller owns the descriptor stored there; on failure AppError is
// thrown and the pipes are closed.
int start_detached_process(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                           int* error_output) {
    std::vector<char*> args = exec_arguments(argv);
    int errors[2];
    int channel[2];
    open_start_pipes(argv[0], error_output, errors, channel);

    pid_t first = ::fork();
    if (first < 0) fork_failed(argv[0], channel, errors);
    if (first == 0) {
        // Intermediate child: a new session, then the real process, whose
        // parent becomes the system's reaper once we leave.
        ::close(channel[0]);
        ::setsid();
        pid_t second = ::fork();
        if (second < 0) {
            int err = errno;
            // A pid of 0 tells the parent that the second fork failed; the error code follows it.
            int none = 0;
            write_all(channel[1], &none, sizeof none);
            write_all(channel[1], &err, sizeof err);
            ::_exit(1);
        }
        if (second == 0) {
            prepare_child_streams(errors[1]);
            if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
                int err = errno;
                write_all(channel[1], &err, sizeof err);
                ::_exit(127);
            }
            ::execvp(args[0], args.data());
            int err = errno;
            write_all(channel[1], &err, sizeof err);
            ::_exit(127);
        }
        int pid_value = static_cast<int>(second);
        write_all(channel[1], &pid_value, sizeof pid_value);
        ::_exit(0);
    }
    ::close(channel[1]);
    // The parent must give up its own write end, or a reader of the error pipe would never see end
    // of file.
    if (errors[1] >= 0) ::close(errors[1]);
    errors[1] = -1;
    int status = 0;
    // The intermediate child leaves right after its fork, so this wait is short. It keeps that
    // child from remaining as a zombie.
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    int pid = 0;
    int err = 0;
    size_t got_pid = read_all(channel[0], &pid, sizeof pid);
    // Blocks until a value arrives or the last write end closes. Reading nothing here means that
    // exec took over the process.
    size_t got_err = read_all(channel[0], &err, sizeof err);
    ::close(channel[0]);
    if (got_pid != sizeof pid || pid <= 0) {
        close_error_pipe(errors);
        throw AppError(fmt::format("无法启动 {}：{}", argv[0], got_err == sizeof err ? start_reason(err) : "无法创建子进程"));
    }
    if (got_err == sizeof err) {
        close_error_pipe(errors);
        throw AppError(fmt::format("无法启动 {}：{}", argv[0], start_reason(err)));
    }
    if (error_output) *error_output = errors[0];
    return pid;
}

// Forks once, so the program stays a direct child and this process has to reap it after it ends.
// Because its life is tied to the calling thread, call this from a thread that lasts as long as
// the program should.
int start_tied_process(const std::vector<std::string>& argv, int* error_output) {
    std::vector<char*> args = exec_arguments(argv);
    int errors[2];
    int channel[2];
    open_start_pipes(argv[0], error_output, errors, channel);
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) fork_failed(argv[0], channel, errors);
    if (child == 0) {
        ::close(channel[0]);
        ::setsid();
        // The kernel ends the process when the thread that started it is
        // gone, however that thread's process ended (a kill included).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, in which case no signal would ever
        // come. A parent id that differs from the one saved before the fork reveals this.
        if (::getppid() != parent) ::_exit(0);
        prepare_child_streams(errors[1]);
        ::execvp(args[0], args.data());
        int err = errno;
        write_all(channel[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(channel[1]);
    if (errors[1] >= 0) ::close(errors[1]);
    errors[1] = -1;
    int err = 0;
    size_t got_err = read_all(channel[0], &err, sizeof err);
    ::close(channel[0]);
    if (got_err == sizeof err) {
        close_error_pipe(errors);
        // The failed child has exited and the caller never learns its pid, so it is reaped here.
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        throw AppError(fmt::format("无法启动 {}：{}", argv[0], start_reason(err)));
    }
    if (error_output) *error_output = errors[0];
    return static_cast<int>(child);
}

// Returns what follows `prefix` on the first complete line that starts with it: with prefix
// "port=", the line "port=9222\r\n" gives "9222". Timeout, stop, end of output and read errors all
// give nullopt. The descriptor stays open for the caller to close.
std::optional<std::string> wait_output_line(int fd, std::string_view prefix, double seconds,
                                            const std::function<bool()>& stop) {
    if (fd < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
    std::string pending;
    char buffer[4096];
    while (true) {
        // Every complete line so far.
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
        }
        if (stop && stop()) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Tested after the buffered lines, so a match that has already been read is returned even
        // if time has run out.
        if (left.count() <= 0) return std::nullopt;
        pollfd one{fd, POLLIN, 0};
        // Waits in slices of at most 100 ms, so that `stop` is still consulted while the program
        // prints nothing. With 250 ms left it waits 100, with 40 left it waits 40.
        int ready = ::poll(&one, 1, static_cast<int>(std::min<long long>(100, left.count())));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (ready == 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero bytes means that every writer has closed the pipe. A last line without a newline is
        // not matched.
        if (n <= 0) return std::nullopt;
        pending.append(buffer, static_cast<size_t>(n));
        // A line without an end that outgrows any address is noise.
        if (pending.size() > (1u << 16)) pending.clear();
    }
}

void close_output(int fd) {
    if (fd >= 0) ::close(fd);
}

bool read_process(int pid, ProcessInfo& out) {
    if (pid <= 0) return false;
    char state = 0;
    int parent = 0;
    // A zombie keeps its /proc entry until its parent reaps it, so the entry alone does not prove
    // that the process runs.
    if (!read_stat(pid, state, parent) || state == 'Z' || state == 'X') return false;
    // Filled separately, so `out` is untouched when the result is false. The process may end
    // between the reads below; its name or arguments then stay empty and the result is still true.
    ProcessInfo info;
    info.pid = pid;
    info.parent_pid = parent;
    std::string comm;
    if (read_small_file(fmt::format("/proc/{}/comm", pid), comm)) {
        while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
        info.name = comm;
    }
    std::string cmdline;
    if (read_small_file(fmt::format("/proc/{}/cmdline", pid), cmdline)) {
        size_t start = 0;
        while (start < cmdline.size()) {
            size_t end = cmdline.find('\0', start);
            if (end == std::string::npos) end = cmdline.size();
            // Arguments are separated by NUL bytes, and empty ones in the middle are kept:
            // "a\0\0b\0" gives "a", "" and "b".
            info.arguments.push_back(cmdline.substr(start, end - start));
            start = end + 1;
        }
        // A rewritten command line may be padded with NULs.
        while (!info.arguments.empty() && info.arguments.back().empty()) info.arguments.pop_back();
    }
    out = std::move(info);
    return true;
}

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> result;
    DIR* dir = ::opendir("/proc");
    if (!dir) return result;
    while (dirent* entry = ::readdir(dir)) {
        const char* n = entry->d_name;
        if (*n < '1' || *n > '9') continue;
        bool digits = true;
        for (const char* c = n; *c; ++c) digits = digits && (*c >= '0' && *c <= '9');
        if (!digits) continue;
        ProcessInfo info;
        // A process that ended after its directory entry was read is left out.
        if (read_process(std::atoi(n), info)) result.push_back(std::move(info));
    }
    ::closedir(dir);
    return result;
}

std::vector<int> process_descendants(int pid) {
    std::vector<int> result;
    if (pid <= 0) return result;
    // One snapshot of the process list, indexed by parent, serves the whole search instead of a
    // new scan for each level.
    std::multimap<int, int> children;
    for (const ProcessInfo& p : list_processes()) children.emplace(p.parent_pid, p.pid);
    // Searches level by level, so parents come before their children. If 10 started 11 and 12, and
    // 11 started 13, the result has 11 and 12 ahead of 13. The starting pid is not added as the
    // root.
    std::deque<int> queue{pid};
    while (!queue.empty()) {
        int current = queue.front();
        queue.pop_front();
        auto [begin, end] = children.equal_range(current);
        for (auto it = begin; it != end; ++it) {
            // The list is not read in one instant, and a reused pid could make the parent links
            // circular. Skipping known pids makes the search end.
            if (std::find(result.begin(), result.end(), it->second) != result.end()) continue;
            result.push_back(it->second);
            queue.push_back(it->second);
        }
    }
    return result;
}

int current_process_id() { return static_cast<int>(::getpid()); }

fs::path current_executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p;
}

fs::path app_dir() { return current_executable_path().parent_path(); }

bool running_as_root() { return ::geteuid() == 0; }

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    // The file type is tested as well because execute permission on a directory means only that it
    // may be searched.
    return !path.empty() && fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

void set_current_thread_name(std::string_view name) {
    // Linux limits a thread name to 16 bytes with its terminator, and pthread_setname_np refuses a
    // longer one instead of cutting it.
    constexpr size_t LIMIT = 15;
    size_t end = std::min(name.size(), LIMIT);
    // Never cut a UTF-8 sequence in half.
    if (end < name.size())
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    // With 14 ASCII letters and one three-byte character, the cut moves back from 15 to 14 and
    // drops that character whole. The copy also supplies the terminator that a string_view lacks.
    const std::string shortened(name.substr(0, end));
    ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// A write to a closed pipe then fails with EPIPE instead of ending this process.
void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

bool process_alive(int pid) {
    if (pid <= 0) return false;
    char state = 0;
    int parent = 0;
    return read_stat(pid, state, parent) && state != 'Z' && state != 'X';
}

bool terminate_process(int pid) {
    // Never a group or broadcast signal: only positive ids reach kill().
    return pid > 0 && ::kill(pid, SIGTERM) == 0;
}

bool kill_process(int pid) {
    // True means only that the signal was accepted; use wait_processes_exit to learn when the
    // process is gone.
    return pid > 0 && ::kill(pid, SIGKILL) == 0;
}

// Polls /proc because the processes need not be children of this one, which waitpid would require.
// Returns those still alive at the deadline, so an empty result means all have ended. A timeout of
// zero still makes one check.
std::vector<int> wait_processes_exit(const std::vector<int>& pids, double timeout_seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    std::vector<int> alive = pids;
    while (true) {
        alive.erase(std::remove_if(alive.begin(), alive.end(), [](int p) { return !process_alive(p); }),
                    alive.end());
        if (alive.empty() || std::chrono::steady_clock::now() >= deadline) return alive;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Each argument is searched by itself, so a fragment that spans two arguments is not found. An
// empty fragment matches as soon as there is one argument.
bool command_line_contains(const std::vector<std::string>& arguments, std::string_view fragment) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [&](const std::string& a) { return a.find(fragment) != std::string::npos; });
}

}  // namespace orvane

namespace orvane {

// Collects standard output while discarding standard error, and always reaps the child before
// returning or throwing. A program that cannot be started raises AppError, while one that runs too
// long is killed and reported in the result. `on_timeout` runs before the kill, while the
// program's descendants can still be found through it.
CapturedRun run_capturing_output(const std::vector<std::string>& argv, double timeout_seconds,
                                 const std::function<void(int pid)>& on_timeout) {
    if (argv.empty() || argv[0].empty()) throw AppError("没有要启动的程序。");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    int report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw AppError(fmt::format("无法启动 {}：{}", argv[0], start_reason(errno)));
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw AppError(fmt::format("无法启动 {}：{}", argv[0], start_reason(err)));
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        for (int fd : {out[0], out[1], report[0], report[1]}) ::close(fd);
        throw AppError(fmt::format("无法启动 {}：{}", argv[0], start_reason(err)));
    }
    if (pid == 0) {
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Its own process group, so that ending it never reaches this process.
        ::setpgid(0, 0);
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 2);
        }
        ::dup2(out[1], 1);
        if (null_fd > 2) ::close(null_fd);
        mark_descriptors_close_on_exec();
        ::execvp(args[0], args.data());
        int err = errno;
        write_all(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(report[1]);
    int err = 0;
    // Waits for exec to succeed or fail. The timeout is counted from after this point.
    size_t got_err = read_all(report[0], &err, sizeof err);
    ::close(report[0]);

    CapturedRun run;
    auto reap = [&](int options) {
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
        }
        // With WNOHANG, waitpid gives 0 while the program is still running, and the result is then
        // false. An exit with status 3 is stored as 3; death by a signal is stored as -1.
        if (r != pid) return false;
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    };
    if (got_err == sizeof err) {
        reap(0);
        ::close(out[0]);
        throw AppError(fmt::format("无法启动 {}：{}", argv[0], start_reason(err)));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    bool exited = false;
    bool open = true;
    char buffer[65536];
    // Children of the program may keep the pipe open after it exits, so the
    // loop ends on the program's own exit, not on the end of its output.
    while (!exited) {
        if (open) {
            pollfd p{out[0], POLLIN, 0};
            // The 50 ms limit lets the loop notice an exit or the deadline even when there is no
            // output.
            if (::poll(&p, 1, 50) > 0) {
                ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n > 0) run.output.append(buffer, static_cast<size_t>(n));
                else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
            }
        } else {
            // At end of file poll would return immediately each time, so a sleep takes its place
            // to avoid spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        exited = reap(WNOHANG);
        // The exit is checked first, so a program that ends right at the deadline still counts as
        // finished.
        if (!exited && std::chrono::steady_clock::now() >= deadline) break;
    }
    if (exited) {
        run.finished = true;
        // What is already in the pipe belongs to the output.
        ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
        // An empty pipe now gives an error instead of blocking. Otherwise a surviving child that
        // holds the write end could keep this read waiting.
        while (open) {
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0) run.output.append(buffer, static_cast<size_t>(n));
            else open = false;
        }
    } else {
        if (on_timeout) on_timeout(static_cast<int>(pid));
        ::kill(pid, SIGKILL);
        reap(0);
        // The program may have exited by itself just before the kill, and reap would then have
        // stored its real status. A timeout reports -1 either way.
        run.exit_code = -1;
    }
    ::close(out[0]);
    return run;
}

}  // namespace orvane
