/*
 * Implements an exclusive one-byte file lock on Windows with LockFileEx, with waiting built from
 * repeated non-blocking attempts. Each attempt to take the lock opens its own descriptor on the
 * lock file, and a successful one hands that descriptor to the FileByteLock, whose release()
 * unlocks and closes it. A timed acquire first wins byte 1 on a second descriptor, then waits for
 * byte 0 on the first, and gives byte 1 up once the wait for byte 0 is over. Failures other than
 * "locked elsewhere" leave as AppError, after the descriptors opened so far are closed.
 */
#include "platform/file_lock.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/windows_text.h"

#include <cstdint>
#include <thread>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace fs = std::filesystem;

namespace orvane {

namespace {

// Byte 0 is the lock, byte 1 the turnstile in front of it (see the Linux
// form for why). LockFileEx locks belong to the handle, so two handles of
// this process exclude each other as two processes do.
constexpr DWORD TURNSTILE_BYTE = 1;

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool lock_byte(HANDLE file, DWORD byte, const fs::path& path) {
    // The OVERLAPPED structure carries the start of the range; the 1 and 0 in the call are the low
    // and high halves of its length.
    OVERLAPPED at{};
    at.Offset = byte;
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    DWORD error = ::GetLastError();
    // These two codes mean that someone else holds the byte, which is an ordinary answer here and
    // not an error.
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    throw AppError("无法锁定文件：" + path_text(path) + "：" + windows::error_text(error));
}

void unlock_byte(HANDLE file, DWORD byte) {
    OVERLAPPED at{};
    at.Offset = byte;
    ::UnlockFileEx(file, 0, 1, 0, &at);
}

// A blocking LockFileEx cannot be ended at a deadline on every system that
// runs this program, so waits are attempts paced by `retry`.
bool wait_for_byte(HANDLE file, DWORD byte, std::chrono::steady_clock::time_point deadline, const fs::path& path,
                   std::chrono::milliseconds retry) {
    for (;;) {
        if (lock_byte(file, byte, path)) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Sleeps for the shorter of `retry` and the time left, so with 100 ms and 30 ms left it
        // sleeps 30 ms and then makes a last attempt. The floor of 1 ms keeps a zero `retry` from
        // turning the loop into a busy spin.
        auto pause = std::min<std::chrono::steady_clock::duration>(retry, deadline - now);
        std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(pause, std::chrono::milliseconds(1)));
    }
}

// A C runtime descriptor over a handle that others may read, write and
// rename around.
int open_lock_file(const fs::path& file) {
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    HANDLE h = ::CreateFileW(file.wstring().c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw AppError("无法打开锁文件：" + path_text(file) + "：" + windows::last_error_text());
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(h, &size) && size.QuadPart == 0) {
        // Byte 0 must exist for some systems' range locks.
        const char zero = 0;
        DWORD written = 0;
        if (!::WriteFile(h, &zero, 1, &written, nullptr) || written != 1) {
            // The reason is taken before CloseHandle, which may change the thread's last error.
            std::string reason = windows::last_error_text();
            ::CloseHandle(h);
            throw AppError("无法打开锁文件：" + path_text(file) + "：" + reason);
        }
    }
    // On success the descriptor owns the handle, so _close() ends both; on failure the handle
    // still has to be closed here.
    int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        throw AppError("无法打开锁文件：" + path_text(file));
    }
    return fd;
}

}  // namespace

FileByteLock::~FileByteLock() { release(); }

FileByteLock::FileByteLock(FileByteLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileByteLock& FileByteLock::operator=(FileByteLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given up before the other one is taken over. Without the
        // self-check, a self-move would drop the lock.
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::optional<FileByteLock> FileByteLock::try_acquire(const fs::path& lock_file) {
    int fd = open_lock_file(lock_file);
    try {
        if (lock_byte(handle_of(fd), 0, lock_file)) return FileByteLock(fd);
    } catch (...) {
        ::_close(fd);
        throw;
    }
    ::_close(fd);
    return std::nullopt;
}

FileByteLock FileByteLock::acquire(const fs::path& lock_file, std::chrono::milliseconds timeout,
                                   const std::string& timeout_message, std::chrono::milliseconds retry) {
    // One deadline covers both waits and the opening of the files. With a zero timeout each byte
    // still gets one attempt, because wait_for_byte tries before it looks at the clock.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int fd = open_lock_file(lock_file);
    try {
        int turnstile = open_lock_file(lock_file);
        bool got = false;
        try {
            if (wait_for_byte(handle_of(turnstile), TURNSTILE_BYTE, deadline, lock_file, retry))
                got = wait_for_byte(handle_of(fd), 0, deadline, lock_file, retry);
        } catch (...) {
            ::_close(turnstile);
            throw;
        }
        // Unlocked explicitly because Windows may free a closed handle's locks with a delay, which
        // would hold up the next waiter.
        unlock_byte(handle_of(turnstile), TURNSTILE_BYTE);
        ::_close(turnstile);
        // Thrown inside the outer try, so that its handler closes `fd`. A timeout at either byte
        // ends here.
        if (!got) throw AppError(timeout_message);
        return FileByteLock(fd);
    } catch (...) {
        ::_close(fd);
        throw;
    }
}

void FileByteLock::release() {
    if (fd_ < 0) return;
    unlock_byte(handle_of(fd_), 0);
    ::_close(fd_);
    fd_ = -1;
}

}  // namespace orvane
