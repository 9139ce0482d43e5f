#include "platform/worker_process.h"

#include "common/app_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {

namespace {

// Size used for creating, mapping and unmapping the flag page, so the three must stay in step.
constexpr size_t PAGE_BYTES = 4096;

// Takes the error number as an argument because callers close descriptors first, and close may
// overwrite errno.
[[noreturn]] void fail_start(const std::string& what, int err) {
    throw AppError(fmt::format("无法启动账号工作进程：{}：{}", what, system_reason(err)));
}

// Resets the variable to -1, so a second call does nothing and can't close a descriptor that has
// since reused the number.
void close_quietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// MAP_SHARED is what carries a store to the other process; a private mapping would give each side
// its own copy. The mapping stays valid after fd is closed.
WorkerFlagPage* map_page(int fd) {
    void* p = ::mmap(nullptr, PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    return static_cast<WorkerFlagPage*>(p);
}

}  // namespace

// If write takes 6 of 10 bytes, the pointer moves on by 6 and the loop sends the other 4. An
// interrupted call is repeated. On a non-blocking descriptor a full pipe counts as an error, and
// part of the data may already have been sent. Empty data succeeds without a write.
bool write_fully(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void close_descriptor(int fd) { ::close(fd); }

// ---- flags

WorkerFlags::~WorkerFlags() {
    if (page_) ::munmap(page_, PAGE_BYTES);
}

// On success the caller owns the descriptor left in fd and must close it; on failure it is closed
// here before the throw.
std::unique_ptr<WorkerFlags> WorkerFlags::create(int& fd) {
    fd = ::memfd_create("worker-flags", MFD_CLOEXEC);
    if (fd < 0) fail_start("共享标志", errno);
    // A new memfd is empty, and touching a mapping beyond the end of its file raises SIGBUS, so
    // the size is set before mapping.
    if (::ftruncate(fd, PAGE_BYTES) != 0) {
        int err = errno;
        close_quietly(fd);
        fail_start("共享标志", err);
    }
    WorkerFlagPage* page = map_page(fd);
    if (!page) {
        int err = errno;
        close_quietly(fd);
        fail_start("共享标志", err);
    }
    // Only the creating side constructs the flags. Doing the same in map would wipe a stop or
    // pause the parent had set before the child attached.
    new (page) WorkerFlagPage{};
    page->stop.store(0);
    page->pause.store(0);
    auto flags = std::unique_ptr<WorkerFlags>(new WorkerFlags());
    flags->page_ = page;
    return flags;
}

// The size check matters because mapping a shorter file can succeed and then fault on the first
// flag read.
std::unique_ptr<WorkerFlags> WorkerFlags::map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(PAGE_BYTES))
        throw AppError("账号工作进程没有收到共享标志。");
    WorkerFlagPage* page = map_page(fd);
    if (!page) throw AppError(fmt::format("账号工作进程无法映射共享标志：{}", system_reason(errno)));
    auto flags = std::unique_ptr<WorkerFlags>(new WorkerFlags());
    flags->page_ = page;
    return flags;
}

// ---- window side

WorkerProcess::~WorkerProcess() {
    // Once the read end is gone, a child that writes again gets SIGPIPE, or EPIPE if it ignores
    // that signal.
    close_channel();
    // A child left to finish on its own (a plain close that outlived its
    // wait) is reaped by a thread of its own, so it never stays a zombie.
    if (pid_ > 0 && !reaped_ && alive()) {
        // The pid is copied because the detached thread may outlive this object.
        const pid_t pid = pid_;
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::filesystem::path& executable,
                                                    const std::vector<std::string>& arguments,
                                                    const std::string& parameters) {
    // If a later step throws, this object is destroyed with pid_ still -1, so its destructor
    // unmaps the flags and looks for no child.
    auto process = std::unique_ptr<WorkerProcess>(new WorkerProcess());
    int flags_fd = -1;
    process->flags_ = WorkerFlags::create(flags_fd);

    int params_fd = ::memfd_create("worker-parameters", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (params_fd < 0) {
        int err = errno;
        close_quietly(flags_fd);
        fail_start("参数", err);
    }
    // The file offset is shared by duplicated and inherited descriptors. Without the rewind the
    // child would start reading at the end and receive an empty document.
    if (!write_fully(params_fd, parameters) || ::lseek(params_fd, 0, SEEK_SET) != 0) {
        int err = errno;
        close_quietly(flags_fd);
        close_quietly(params_fd);
        fail_start("参数", err);
    }
    // The child reads the parameters as they were written; nobody changes them.
    ::fcntl(params_fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);

    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        int err = errno;
        close_quietly(flags_fd);
        close_quietly(params_fd);
        fail_start("消息通道", err);
    }

    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed in a threaded parent.
    std::string exe = executable.string();
    // argv_text owns the strings and argv only points into them, so the pointers are taken after
    // the last insertion, when no reallocation can move them. execv needs the closing null
    // pointer.
    std::vector<std::string> argv_text;
    argv_text.push_back(exe);
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken before the fork so that the child can compare it with getppid and notice that it has
    // been re-parented.
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        close_quietly(flags_fd);
        close_quietly(params_fd);
        ::close(channel[0]);
        ::close(channel[1]);
        fail_start(exe, err);
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the death signal was armed.
        if (::getppid() != parent) ::_exit(126);
        // Blocked and ignored signals both survive exec, so without these resets the worker would
        // inherit the forking thread's mask and any ignored SIGPIPE or SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        // The window's standard input is not the worker's.
        int null_fd = ::open("/dev/null", O_RDONLY);
        // If the parent had no standard input, open itself returns 0, and closing it would undo
        // the redirection.
        if (null_fd >= 0 && null_fd != 0) {
            ::dup2(null_fd, 0);
            ::close(null_fd);
        }
        // Move the three sources above the targets first, so that a source
        // already sitting on a target number is not overwritten.
        int sources[3] = {params_fd, flags_fd, channel[1]};
        int targets[3] = {WORKER_PARAMETERS_FD, WORKER_FLAGS_FD, WORKER_CHANNEL_FD};
        int high[3];
        for (int i = 0; i < 3; ++i) {
            // Duplicates get the lowest free number from 16 up. If the pipe's write end were
            // already 3, for instance, copying the parameters straight onto 3 would close the pipe
            // before it could be moved.
            high[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 16);
            if (high[i] < 0) ::_exit(125);
        }
        for (int i = 0; i < 3; ++i)
            if (::dup2(high[i], targets[i]) < 0) ::_exit(125);  // dup2 clears close-on-exec
        // Nothing else crosses exec, whatever another thread opened without
        // the flag meanwhile.
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, 6U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
        {
            // Used when close_range is undefined or refused. It starts at 6 because 0 to 2 are the
            // standard streams and 3 to 5 the worker's descriptors.
            for (int fd = 6; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The child has its own copies of these. The parent must also give up the pipe's write end, or
    // read_available would never see end of file after the child exits.
    close_quietly(flags_fd);
    close_quietly(params_fd);
    ::close(channel[1]);
    ::fcntl(channel[0], F_SETFL, ::fcntl(channel[0], F_GETFL) | O_NONBLOCK);
    process->channel_fd_ = channel[0];
    process->pid_ = static_cast<int>(pid);
    return process;
}

// Reads until the pipe is empty or closed. A false result can come together with the last bytes,
// so callers must process out before acting on it.
bool WorkerProcess::read_available(std::string& out) {
    if (channel_fd_ < 0) return false;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(channel_fd_, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // Empty for now, but the write end is still open; the descriptor was made non-blocking in
        // start.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
    }
}

WorkerProcess::Lines WorkerProcess::read_lines(std::size_t max_line, std::size_t read_budget) {
    Lines result;
    result.overlong = overlong_;
    if (channel_fd_ < 0 || overlong_) return result;
    char buffer[16384];
    std::size_t read_so_far = 0;
    while (read_so_far < read_budget) {
        ssize_t n = ::read(channel_fd_, buffer, std::min(sizeof buffer, read_budget - read_so_far));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // nothing now, or the child's end closed
        read_so_far += static_cast<std::size_t>(n);
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            const std::size_t piece = nl == std::string_view::npos ? chunk.size() : nl;
            if (partial_line_.size() + piece > max_line) {
                overlong_ = true;
                result.overlong = true;
                partial_line_.clear();
                partial_line_.shrink_to_fit();
                return result;
            }
            partial_line_.append(chunk.data(), piece);
            if (nl == std::string_view::npos) break;
            result.complete.push_back(std::move(partial_line_));
            partial_line_.clear();
            chunk.remove_prefix(nl + 1);
        }
    }
    return result;
}

// Collects the exit status at most once. After that the system may give the pid to another
// process, so reaped_ keeps this object from waiting on it or signalling it again.
bool WorkerProcess::alive() {
    if (reaped_ || pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
        reaped_ = true;
        // An exit with code 3 gives 3, and a death by SIGKILL gives -9.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? -WTERMSIG(status) : -1);
        return false;
    }
    // ECHILD: someone else reaped it; it is gone either way.
    reaped_ = true;
    exit_code_ = -1;
    return false;
}

// Polls every 10 ms, so it may overrun the limit slightly. The child is checked before the clock,
// so 0 seconds still makes one check. The steady clock ignores changes to the system time.
bool WorkerProcess::wait_exit(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (alive()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// An ended child that hasn't been reaped still holds its pid, so the signal can't reach an
// unrelated process.
void WorkerProcess::terminate() {
    if (!reaped_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

void WorkerProcess::kill() {
    if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

void WorkerProcess::close_channel() { close_quietly(channel_fd_); }

// ---- worker side

WorkerEndpoint WorkerEndpoint::attach() {
    // A memfd reports itself as a regular file and a pipe as a FIFO, which tells a real worker
    // start from a launch by hand. The flag descriptor gets its own check in WorkerFlags::map.
    struct stat st {};
    if (::fstat(WORKER_PARAMETERS_FD, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fstat(WORKER_CHANNEL_FD, &st) != 0 || !S_ISFIFO(st.st_mode))
        throw AppError("账号工作进程只能由主程序启动。");
    // A parent that died before we got here has already killed us through
    // the death signal; one re-parented to init means it is gone.
    if (::getppid() == 1) throw AppError("主程序已经退出，账号工作进程结束。");

    WorkerEndpoint endpoint;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(WORKER_PARAMETERS_FD, buffer, sizeof buffer);
        if (n > 0) {
            endpoint.parameters.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw AppError(fmt::format("账号工作进程无法读取参数：{}", system_reason(errno)));
        break;
    }
    ::close(WORKER_PARAMETERS_FD);
    // Mapping comes before closing, since the page can no longer be reached by number afterwards;
    // the mapping itself keeps it alive.
    endpoint.flags = WorkerFlags::map(WORKER_FLAGS_FD);
    ::close(WORKER_FLAGS_FD);
    ::fcntl(WORKER_CHANNEL_FD, F_SETFD, FD_CLOEXEC);
    endpoint.channel_fd = WORKER_CHANNEL_FD;
    return endpoint;
}

}  // namespace orvane
