#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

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

// Connects to host:port, trying every resolved address, each within timeout.
// Throws AppError naming the address (never any credential).
tcp::socket connect_with_timeout(boost::asio::io_context& io, const std::string& host, int port,
                                 std::chrono::milliseconds timeout);

// One read of at most `max` bytes, waiting at most `timeout` (none when
// zero). Returns the empty text when the peer closed. Throws on time-out.
std::string read_once(tcp::socket& socket, size_t max, std::chrono::milliseconds timeout);

void write_all(tcp::socket& socket, const std::string& bytes);

}  // namespace orvane::proxy_detail
