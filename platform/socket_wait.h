#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane {

// What the proxy bridge needs of sockets beyond Asio's blocking calls: waits
// with a deadline, a connect that can be given up, sends that never block.

// A socket as the system names it (Asio's native_handle()): a descriptor on
// Linux, a SOCKET on Windows.
using NativeSocket = std::uintptr_t;

struct SocketWait {
    NativeSocket socket = 0;
    bool write = false;  // false: readable, closed or in error; true: writable (or a connect finished)
    bool ready = false;  // set by wait_sockets
};

// Waits until at least one socket is ready or `timeout_ms` passed (negative:
// no limit). Returns how many are ready, 0 on time-out, -1 on an error
// (socket_error_text() says which). Interrupted waits are resumed.
int wait_sockets(SocketWait* sockets, size_t count, int timeout_ms);

// The calling thread's last socket error, and the text of one.
int last_socket_error();
std::string socket_error_text(int code);
std::string socket_error_text();

// Begins connecting a non-blocking socket: 0 when connected at once, else an
// error code; connect_in_progress(code) says it goes on in the background.
int start_connect(NativeSocket socket, const void* address, size_t size);
bool connect_in_progress(int code);
// The outcome of a connect the socket finished: 0 or its error code.
int finished_connect_error(NativeSocket socket);
// The code of a connect that ran out of time.
int connect_timed_out_error();

// Sends what the buffer takes now without blocking and without a signal for
// a closed peer: the bytes sent, 0 when the buffer is full, -1 on an error.
long send_available(NativeSocket socket, const char* data, size_t size);

// Receives what has arrived without blocking: the bytes received, 0 when
// nothing is there now, -1 when the stream ended or failed (the peer's
// orderly end leaves the system's error code at 0).
long receive_available(NativeSocket socket, char* data, size_t size);

// Ends both directions so that a thread blocked on the socket returns.
void shutdown_socket(NativeSocket socket);

}  // namespace orvane
