/*
 * Holds a session-wide named mutex from construction to destruction, so test processes that take
 * the lock run one after another.
 */
#include "support/debug_port_lock.h"

#include <windows.h>

#include <cstdint>
#include <stdexcept>

namespace orvane::testing {

// A named mutex of this session plays the abstract socket's part.
DebugPortRangeLock::DebugPortRangeLock() {
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, L"Local\\orvane-test-debug-port-range");
    if (!mutex) throw std::runtime_error("debug port range lock: cannot create the mutex");
    DWORD r = ::WaitForSingleObject(mutex, 600000);
    // WAIT_ABANDONED means an earlier owner ended without releasing; ownership still passes to
    // this thread, so it counts as success.
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
        ::CloseHandle(mutex);
        throw std::runtime_error("debug port range lock: not obtained within 10 minutes");
    }
    fd_ = static_cast<int>(reinterpret_cast<std::intptr_t>(mutex));
}

// ReleaseMutex works only on the owning thread, so destroy the object where it was constructed.
DebugPortRangeLock::~DebugPortRangeLock() {
    HANDLE mutex = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_));
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
}

}  // namespace orvane::testing
