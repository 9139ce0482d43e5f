#pragma once

namespace orvane {

// Whether something accepts TCP connections on 127.0.0.1:port: a debugging
// port some program already listens on is never handed to an account.
bool loopback_port_accepts(int port);

}  // namespace orvane
