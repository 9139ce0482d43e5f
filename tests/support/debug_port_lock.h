#pragma once

namespace orvane::testing {

// Accounts take their debugging ports from one fixed range, and choosing one
// only sees ports that already listen: two test processes creating accounts
// at once could pick the same port. Tests that launch account browsers hold
// this machine-wide lock (an abstract socket name, no file) while they run.
class DebugPortRangeLock {
public:
    DebugPortRangeLock();
    ~DebugPortRangeLock();
    DebugPortRangeLock(const DebugPortRangeLock&) = delete;
    DebugPortRangeLock& operator=(const DebugPortRangeLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace orvane::testing
