/*
 * Makes a lock between processes out of one fixed Unix socket name: only one socket can be bound
 * to it at a time, so the constructor retries until its bind succeeds or ten minutes have passed.
 * The lock is held for as long as fd_ stays open.
 */
#include "support/debug_port_lock.h"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvane::testing {

DebugPortRangeLock::DebugPortRangeLock() {
    static const char NAME[] = "orvane-test-debug-port-range";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract namespace: leading NUL, released by the kernel when the
    // holder exits, even after a crash.
    std::memcpy(address.sun_path + 1, NAME, sizeof NAME - 1);
    // In an abstract name every byte within the length counts, so it covers the leading NUL and
    // the text but not the terminator or the unused rest of sun_path.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof NAME - 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (true) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0) return;
        ::close(fd_);
        fd_ = -1;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("debug port range lock timed out");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

DebugPortRangeLock::~DebugPortRangeLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvane::testing
