#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane {

// An exclusive advisory lock on byte 0 of a lock file, the portable form of a
// one-byte range lock. It excludes other processes and also other open
// handles of the same process (on Linux an open-file-description lock), so two
// threads that each open the lock file exclude each other as two processes do.
// The lock file itself stays on disk.
class FileByteLock {
public:
    FileByteLock() = default;  // holds nothing
    ~FileByteLock();
    FileByteLock(FileByteLock&& other) noexcept;
    FileByteLock& operator=(FileByteLock&& other) noexcept;
    FileByteLock(const FileByteLock&) = delete;
    FileByteLock& operator=(const FileByteLock&) = delete;

    // One non-blocking attempt. Opens the file for appending (creating it and
    // its folder when missing), writes one zero byte when it is empty, and
    // locks byte 0. Empty when the byte is locked elsewhere; throws AppError
    // when the file cannot be opened.
    static std::optional<FileByteLock> try_acquire(const std::filesystem::path& lock_file);

    // Waits until `timeout` has passed (monotonic clock), then throws
    // AppError(timeout_message). Waiters are served in turn: a waiter stands
    // at a turnstile (byte 1) before byte 0, so a holder that releases and
    // asks again queues behind it. The wait blocks in the kernel and ends at
    // the deadline; `retry` paces the attempts only where no timer can end a
    // blocking wait.
    static FileByteLock acquire(const std::filesystem::path& lock_file, std::chrono::milliseconds timeout,
                                const std::string& timeout_message,
                                std::chrono::milliseconds retry = std::chrono::milliseconds(100));

    bool held() const { return fd_ >= 0; }
    // Unlocks byte 0 (errors ignored) and closes the file. Idempotent.
    void release();

private:
    explicit FileByteLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace orvane
