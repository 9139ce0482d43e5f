#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::proxy_detail {

using tcp = boost::asio::ip::tcp;

// Blocking Asio sockets have no deadlines of their own; these helpers wait
// on the native handle first.

enum class WaitResult { ready, timeout };

// Readable (or closed / in error, so that the next read returns at once).
WaitResult wait_readable(tcp::socket& socket, std::chrono::milliseconds timeout);
// Which of the two sockets are readable; false on time-out. A null entry
// is not watched.
bool wait_either_readable(tcp::socket* a, tcp::socket* b, std::chrono::milliseconds timeout, bool& a_ready,
                         bool& b_ready);

// The sockets one connection waits on, so that another thread can end all
// of its waits at once: cancel() shuts every watched socket down (a poll on
// it wakes, a read sees the end, a connect in progress fails) and ends a
// name lookup's wait. It never closes a handle, so the number cannot be
// reused under a thread still waiting on it; the owner forgets a socket
// before closing it.
class Interrupt {
public:
    // Watches the socket; false once cancelled (the caller gives up).
    bool watch(tcp::socket& socket);
    void forget(tcp::socket::native_handle_type handle);
    void cancel();
    bool cancelled() const;

private:
    mutable std::mutex mutex_;
    std::vector<tcp::socket::native_handle_type> handles_;
    bool cancelled_ = false;
};

// A name lookup: the addresses of host:port, or an AppError.
using NameLookup = std::function<std::vector<tcp::endpoint>(const std::string& host, int port)>;
// The system resolver (getaddrinfo), which has no deadline of its own.
std::vector<tcp::endpoint> system_lookup(const std::string& host, int port);

// Runs the lookup on a thread of its own and waits at most `timeout` for it;
// a lookup that hangs (an unreachable name server) is left to finish in the
// background while the caller fails with AppError.
// A cancelled interrupt ends the wait at once with AppError.
std::vector<tcp::endpoint> resolve_with_timeout(const std::string& host, int port, std::chrono::milliseconds timeout,
                                                const NameLookup& lookup = system_lookup,
                                                const Interrupt* interrupt = nullptr);

// Connects to host:port: the name lookup and every resolved address each
// within timeout. Throws AppError naming the address (never any credential).
// With an interrupt, each socket is watched while it connects (and
// forgotten again before it is returned or closed).
tcp::socket connect_with_timeout(boost::asio::io_context& io, const std::string& host, int port,
                                 std::chrono::milliseconds timeout, Interrupt* interrupt = nullptr);

// One read of at most `max` bytes, waiting at most `timeout` (none when
// zero). Returns the empty text when the peer closed. Throws on time-out.
std::string read_once(tcp::socket& socket, size_t max, std::chrono::milliseconds timeout);

// Sends every byte. `stall` bounds each wait for room in the send buffer: a
// peer that stops reading for that long fails the write with AppError
// instead of holding the thread forever.
void write_all(tcp::socket& socket, std::string_view bytes, std::chrono::milliseconds stall);

}  // namespace orvane::proxy_detail
