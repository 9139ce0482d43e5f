#pragma once

#include <string>

namespace orvane {

enum class SocketOwner {
    this_user,   // the process's own (effective) user
    other_user,  // another local account
    unknown,     // not found (already closed) or the system would not say
};

// Who owns the far end of an accepted loopback TCP connection: the socket
// bound to peer_address:peer_port and connected to local_address:local_port.
// Addresses are numeric IPv4 or IPv6 texts. On Linux the answer comes from
// the kernel's socket tables, on Windows from the owning process's token.
SocketOwner loopback_peer_owner(const std::string& peer_address, int peer_port, const std::string& local_address,
                                int local_port);

}  // namespace orvane
