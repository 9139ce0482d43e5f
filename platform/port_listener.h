#pragma once

#include "platform/socket_owner.h"

#include <vector>

namespace orvane {

// Who listens for TCP connections on 127.0.0.1:port. A socket bound to every
// IPv4 address, or a dual-stack one bound to every address, takes that port's
// loopback connections too and counts as listening there.
struct LoopbackListener {
    // Something listens there.
    bool found = false;
    // The processes holding the listening socket; empty when the system would
    // not say (a process of another user, say).
    std::vector<int> pids;
    SocketOwner owner = SocketOwner::unknown;
};

// On Linux from the kernel's socket tables and the processes' open files; on
// Windows from the system's TCP table with its owning processes and their
// tokens. Never raises: what cannot be read is left unknown.
LoopbackListener loopback_listener(int port);

}  // namespace orvane
