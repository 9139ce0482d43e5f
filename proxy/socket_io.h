#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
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

// A name lookup: the addresses of host:port, or an AppError.
using NameLookup = std::function<std::vector<tcp::endpoint>(const std::string& host, int port)>;
// The system resolver (getaddrinfo), which has no deadline of its own.
std::vector<tcp::endpoint> system_lookup(const std::string& host, int port);

// Runs the lookup on a thread of its own and waits at most `timeout` for it;
// a lookup that hangs (an unreachable name server) is left to finish in the
// background while the caller fails with AppError.
std::vector<tcp::endpoint> resolve_with_timeout(const std::string& host, int port, std::chrono::milliseconds timeout,
                                                const NameLookup& lookup = system_lookup);

// Connects to host:port: the name lookup and every resolved address each
// within timeout. Throws AppError naming the address (never any credential).
tcp::socket connect_with_timeout(boost::asio::io_context& io, const std::string& host, int port,
                                 std::chrono::milliseconds timeout);

// One read of at most `max` bytes, waiting at most `timeout` (none when
// zero). Returns the empty text when the peer closed. Throws on time-out.
std::string read_once(tcp::socket& socket, size_t max, std::chrono::milliseconds timeout);

// Sends every byte. `stall` bounds each wait for room in the send buffer: a
// peer that stops reading for that long fails the write with AppError
// instead of holding the thread forever.
void write_all(tcp::socket& socket, std::string_view bytes, std::chrono::milliseconds stall);

}  // namespace orvane::proxy_detail
