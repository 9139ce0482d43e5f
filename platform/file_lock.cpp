#include "platform/file_lock.h"

#include "common/app_error.h"
#include "common/app_info.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane {

namespace {

std::string open_failed(const fs::path& file, int err) {
    return "无法打开锁文件：" + path_text(file) + "：" + system_reason(err);
}

// Open-file-description locks belong to the open file, not to the process:
// a second open() of the same file in this process is refused like another
// process would be, and closing an unrelated descriptor of the file does not
// drop the lock (both unlike classic POSIX record locks).
bool set_byte_lock(int fd, off_t byte, short type, const fs::path& file) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    fl.l_pid = 0;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EAGAIN) return false;
        throw AppError("无法锁定文件：" + path_text(file) + "：" + system_reason(errno));
    }
}

bool set_byte_zero_lock(int fd, short type, const fs::path& file) { return set_byte_lock(fd, 0, type, file); }

// Byte 0 is the lock itself. Byte 1 is the turnstile in front of it: a
// waiter holds the turnstile while it waits for byte 0 and lets go of it once
// byte 0 is its own. A holder that releases byte 0 and wants it straight back
// must pass the turnstile first, behind the waiter already standing there, so
// back-to-back users take turns instead of starving the others.
constexpr off_t TURNSTILE_BYTE = 1;

// Waits are interrupted by a signal at the deadline; the handler does
// nothing, the interrupted fcntl() returns EINTR.
const int WAKE_SIGNAL = SIGRTMIN + 5;

void install_wake_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the wait must end
        ::sigaction(WAKE_SIGNAL, &action, nullptr);
    });
}

// A watcher thread that signals the waiting thread at the deadline, and
// every 10 ms after it until the wait has ended, so that a signal arriving
// just before the wait began is followed by another one inside it.
class DeadlineAlarm {
public:
    explicit DeadlineAlarm(std::chrono::steady_clock::time_point deadline) : waiter_(::pthread_self()) {
        install_wake_handler();
        try {
            watcher_ = std::thread([this, deadline] {
                std::unique_lock<std::mutex> lock(mutex_);
                if (done_condition_.wait_until(lock, deadline, [this] { return done_; })) return;
                while (!done_condition_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; }))
                    ::pthread_kill(waiter_, WAKE_SIGNAL);
            });
            armed_ = true;
        } catch (const std::system_error&) {
            armed_ = false;  // no thread to be had: the caller polls instead
        }
    }
    ~DeadlineAlarm() {
        if (!armed_) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_condition_.notify_one();
        watcher_.join();
    }
    bool armed() const { return armed_; }
    DeadlineAlarm(const DeadlineAlarm&) = delete;
    DeadlineAlarm& operator=(const DeadlineAlarm&) = delete;

private:
    pthread_t waiter_;
    std::mutex mutex_;
    std::condition_variable done_condition_;
    bool done_ = false;
    std::thread watcher_;
    bool armed_ = false;
};

// Blocks until the byte is locked (true) or the deadline passes (false).
// The kernel wakes a blocked waiter the moment the byte is free, instead of
// leaving it to find the byte free on one of its polls.
bool wait_for_byte(int fd, off_t byte, std::chrono::steady_clock::time_point deadline, const fs::path& file,
                   std::chrono::milliseconds retry) {
    if (set_byte_lock(fd, byte, F_WRLCK, file)) return true;
    // The thread may block signals (threads started by a toolkit often do);
    // the alarm's signal must reach it during the wait.
    sigset_t wake, previous;
    sigemptyset(&wake);
    sigaddset(&wake, WAKE_SIGNAL);
    ::pthread_sigmask(SIG_UNBLOCK, &wake, &previous);
    struct RestoreMask {
        sigset_t mask;
        ~RestoreMask() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    DeadlineAlarm alarm(deadline);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    fl.l_pid = 0;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return set_byte_lock(fd, byte, F_WRLCK, file);
        if (!alarm.armed()) {
            // Without a timer: the plain retry loop.
            if (set_byte_lock(fd, byte, F_WRLCK, file)) return true;
            std::this_thread::sleep_for(retry);
            continue;
        }
        if (::fcntl(fd, F_OFD_SETLKW, &fl) == 0) return true;
        if (errno != EINTR) throw AppError("无法锁定文件：" + path_text(file) + "：" + system_reason(errno));
    }
}

int open_lock_file(const fs::path& file) {
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw AppError(open_failed(file, errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size == 0) {
        // Byte 0 must exist for a range lock on Windows; kept for the same file.
        const char zero = 0;
        if (::write(fd, &zero, 1) != 1) {
            int err = errno;
            ::close(fd);
            throw AppError(open_failed(file, err));
        }
    }
    return fd;
}

}  // namespace

FileByteLock::~FileByteLock() { release(); }

FileByteLock::FileByteLock(FileByteLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileByteLock& FileByteLock::operator=(FileByteLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::optional<FileByteLock> FileByteLock::try_acquire(const fs::path& lock_file) {
    int fd = open_lock_file(lock_file);
    try {
        if (set_byte_zero_lock(fd, F_WRLCK, lock_file)) return FileByteLock(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return std::nullopt;
}

FileByteLock FileByteLock::acquire(const fs::path& lock_file, std::chrono::milliseconds timeout,
                                   const std::string& timeout_message, std::chrono::milliseconds retry) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int fd = open_lock_file(lock_file);
    try {
        // The turnstile is held on its own descriptor, so that letting go
        // of it leaves the lock on byte 0 in place.
        int turnstile = open_lock_file(lock_file);
        bool got = false;
        try {
            if (wait_for_byte(turnstile, TURNSTILE_BYTE, deadline, lock_file, retry))
                got = wait_for_byte(fd, 0, deadline, lock_file, retry);
        } catch (...) {
            ::close(turnstile);
            throw;
        }
        ::close(turnstile);  // drops the turnstile lock
        if (!got) throw AppError(timeout_message);
        return FileByteLock(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void FileByteLock::release() {
    if (fd_ < 0) return;
    try {
        set_byte_zero_lock(fd_, F_UNLCK, fs::path());
    } catch (...) {
    }
    ::close(fd_);
    fd_ = -1;
}

}  // namespace orvane
