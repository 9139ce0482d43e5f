#include "platform/file_lock.h"

#include "common/app_error.h"
#include "common/app_info.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane {

namespace {

std::string open_failed(const fs::path& file, int err) {
    return "无法打开锁文件：" + path_text(file) + "：" + std::strerror(err);
}

// Open-file-description locks belong to the open file, not to the process:
// a second open() of the same file in this process is refused like another
// process would be, and closing an unrelated descriptor of the file does not
// drop the lock (both unlike classic POSIX record locks).
bool set_byte_zero_lock(int fd, short type, const fs::path& file) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fl.l_pid = 0;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EAGAIN) return false;
        throw AppError("无法锁定文件：" + path_text(file) + "：" + std::strerror(errno));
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
        for (;;) {
            if (set_byte_zero_lock(fd, F_WRLCK, lock_file)) return FileByteLock(fd);
            if (std::chrono::steady_clock::now() >= deadline) throw AppError(timeout_message);
            std::this_thread::sleep_for(retry);
        }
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
