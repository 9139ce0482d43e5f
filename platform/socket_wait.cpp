#include "platform/socket_wait.h"

#include "common/app_error.h"

#ifdef _WIN32
#include "platform/windows_text.h"

#include <algorithm>

#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#endif

namespace orvane {

#ifdef _WIN32

// select() rather than WSAPoll: it reports a refused connect in the
// exception set on every version of the system.
int wait_sockets(SocketWait* sockets, size_t count, int timeout_ms) {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (size_t i = 0; i < count; ++i) {
        SOCKET s = static_cast<SOCKET>(sockets[i].socket);
        FD_SET(s, sockets[i].write ? &writable : &readable);
        FD_SET(s, &failed);
        sockets[i].ready = false;
    }
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int rc = ::select(0, &readable, &writable, &failed, timeout_ms < 0 ? nullptr : &limit);
    if (rc <= 0) return rc == 0 ? 0 : -1;
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
        SOCKET s = static_cast<SOCKET>(sockets[i].socket);
        sockets[i].ready = FD_ISSET(s, sockets[i].write ? &writable : &readable) || FD_ISSET(s, &failed);
        if (sockets[i].ready) ++ready;
    }
    return ready;
}

int last_socket_error() { return ::WSAGetLastError(); }

std::string socket_error_text(int code) { return windows::error_text(static_cast<unsigned long>(code)); }

int start_connect(NativeSocket socket, const void* address, size_t size) {
    int rc = ::connect(static_cast<SOCKET>(socket), static_cast<const sockaddr*>(address), static_cast<int>(size));
    return rc == 0 ? 0 : ::WSAGetLastError();
}

bool connect_in_progress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

int finished_connect_error(NativeSocket socket) {
    int error = 0;
    int len = sizeof error;
    if (::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0)
        return ::WSAGetLastError();
    return error;
}

int connect_timed_out_error() { return WSAETIMEDOUT; }

// The socket is non-blocking for this one call only: Asio keeps it blocking
// for its own reads.
long send_available(NativeSocket socket, const char* data, size_t size) {
    SOCKET s = static_cast<SOCKET>(socket);
    u_long on = 1, off = 0;
    ::ioctlsocket(s, FIONBIO, &on);
    int n = ::send(s, data, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    int error = n < 0 ? ::WSAGetLastError() : 0;
    ::ioctlsocket(s, FIONBIO, &off);
    if (n >= 0) return n;
    ::WSASetLastError(error);
    return error == WSAEWOULDBLOCK ? 0 : -1;
}

long receive_available(NativeSocket socket, char* data, size_t size) {
    SOCKET s = static_cast<SOCKET>(socket);
    u_long on = 1, off = 0;
    ::ioctlsocket(s, FIONBIO, &on);
    int n = ::recv(s, data, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    int error = n < 0 ? ::WSAGetLastError() : 0;
    ::ioctlsocket(s, FIONBIO, &off);
    if (n > 0) return n;
    ::WSASetLastError(error);
    if (n < 0 && error == WSAEWOULDBLOCK) return 0;
    return -1;
}

void shutdown_socket(NativeSocket socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

#else

int wait_sockets(SocketWait* sockets, size_t count, int timeout_ms) {
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        fds[i] = pollfd{static_cast<int>(sockets[i].socket), static_cast<short>(sockets[i].write ? POLLOUT : POLLIN), 0};
        sockets[i].ready = false;
    }
    int rc;
    do {
        rc = ::poll(fds.data(), static_cast<nfds_t>(count), timeout_ms < 0 ? -1 : timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return rc;
    for (size_t i = 0; i < count; ++i) sockets[i].ready = fds[i].revents != 0;
    return rc;
}

int last_socket_error() { return errno; }

std::string socket_error_text(int code) { return system_reason(code); }

int start_connect(NativeSocket socket, const void* address, size_t size) {
    int rc = ::connect(static_cast<int>(socket), static_cast<const sockaddr*>(address), static_cast<socklen_t>(size));
    return rc == 0 ? 0 : errno;
}

bool connect_in_progress(int code) { return code == EINPROGRESS || code == EINTR; }

int finished_connect_error(NativeSocket socket) {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

int connect_timed_out_error() { return ETIMEDOUT; }

long send_available(NativeSocket socket, const char* data, size_t size) {
    for (;;) {
        ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

long receive_available(NativeSocket socket, char* data, size_t size) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(socket), data, size, MSG_DONTWAIT);
        if (n > 0) return static_cast<long>(n);
        if (n == 0) {
            errno = 0;
            return -1;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void shutdown_socket(NativeSocket socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

#endif

std::string socket_error_text() { return socket_error_text(last_socket_error()); }

}  // namespace orvane
