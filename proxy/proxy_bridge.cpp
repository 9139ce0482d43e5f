#include "proxy/proxy_bridge.h"

#include "common/app_error.h"
#include "common/base64.h"
#include "common/digest.h"
#include "common/text.h"
#include "common/url_parts.h"
#include "platform/limits.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "platform/socket_owner.h"
#include "platform/socket_wait.h"
#include "platform/text_codecs.h"
#include "proxy/socket_io.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <set>
#include <vector>

namespace orvane {

using proxy_detail::tcp;
using namespace std::chrono_literals;

struct AuthenticatedProxyBridge::State {
    boost::asio::io_context io;
    std::optional<tcp::acceptor> acceptor;
    std::string upstream_host;
    int upstream_port = 0;
    bool socks5 = false;
    std::string username;
    std::string password;
    BridgeLimits limits;
    std::atomic<int> active{0};
    std::atomic<int> refused{0};
    std::atomic<int> turned_away{0};

    // The connection threads and what each waits on: close() wakes and joins
    // every one, so none outlives the bridge.
    std::mutex connections_mutex;
    bool closing = false;
    std::list<std::thread> threads;
    std::vector<std::thread::id> finished;
    std::set<proxy_detail::Interrupt*> interrupts;
};

namespace {

using State = AuthenticatedProxyBridge::State;

constexpr const char* CRLF = "\r\n";
constexpr const char* BLANK_LINE = "\r\n\r\n";
constexpr const char* ANSWER_ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr const char* ANSWER_BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
constexpr const char* ANSWER_BUSY =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Length of one wait in relay(). When it runs out the loop merely waits again, so it sets no limit
// on idle time.
constexpr auto RELAY_WAIT = std::chrono::seconds(BRIDGE_RELAY_WAIT_SECONDS);
using Clock = std::chrono::steady_clock;

// The client went quiet before its first request was complete; it gets no answer.
struct ClientSilent {};

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return to_lower_ascii(text.substr(0, prefix.size())) == to_lower_ascii(prefix);
}

// Compared by hand because isspace() depends on the locale and is undefined for the negative
// values a plain char can take with bytes from 0x80 up.
bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Runs of blanks count as one separator and blanks at either end yield no empty token, so callers
// can check a request line by its number of tokens.
std::vector<std::string> split_whitespace(std::string_view line) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_http_space(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_http_space(line[i])) ++i;
        if (i > start) tokens.emplace_back(line.substr(start, i - start));
    }
    return tokens;
}

std::string trim_http(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_http_space(text[b])) ++b;
    while (e > b && is_http_space(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

// ISO-8859-1 bytes as UTF-8, for messages that quote what a peer sent.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Two-byte form: the top two bits go in the first byte, the low six in the second.
            // 0xE9 becomes 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// An empty text means no port was given and takes the fallback; port 0 is refused. The
// five-character limit, checked first, keeps value at 99999 or less, so the sum cannot overflow.
int parse_port(const std::string& text, int fallback) {
    if (text.empty()) return fallback;
    if (text.size() > 5) throw AppError("代理请求格式无效。");
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw AppError("代理请求格式无效。");
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) throw AppError("代理请求格式无效。");
    return value;
}

// "host:port" split at its last colon; "[v6]:port" keeps the literal whole.
std::pair<std::string, std::string> split_host_port(const std::string& value, bool& had_colon) {
    // had_colon tells "host" from "host:", which both return an empty port. For "[v6]:443" the
    // bracket closes at index 3, so the host is "v6" and the rest, ":443", gives port "443".
    // Without a closing bracket the text falls through to the split at the last colon.
    if (!value.empty() && value[0] == '[') {
        size_t close = value.find(']');
        if (close != std::string::npos) {
            std::string host = value.substr(1, close - 1);
            std::string after = value.substr(close + 1);
            had_colon = !after.empty() && after[0] == ':';
            return {host, had_colon ? after.substr(1) : std::string()};
        }
    }
    size_t colon = value.rfind(':');
    had_colon = colon != std::string::npos;
    if (!had_colon) return {value, {}};
    return {value.substr(0, colon), value.substr(colon + 1)};
}

// Joined with a colon before encoding, as HTTP Basic requires: "a" and "b" give "a:b", sent as
// "YTpi".
std::string basic_auth(const State& state) { return base64_encode(state.username + ":" + state.password); }

// A colon in the host marks an IPv6 literal, which needs its brackets back so that its own colons
// are not read as the start of the port.
std::string host_for_request_line(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Reads until the blank line that ends a header block, or until the peer
// closes. `limit_time` bounds the whole block, not each read, so a peer that
// drips one byte at a time cannot hold the thread. For upstream replies a
// time-out is a failure; for clients it ends the connection without an answer.
std::string read_headers(tcp::socket& socket, size_t limit, std::chrono::milliseconds limit_time, bool is_client) {
    std::string buffer;
    auto deadline = Clock::now() + limit_time;
    while (buffer.find(BLANK_LINE) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || proxy_detail::wait_readable(socket, left) == proxy_detail::WaitResult::timeout) {
            if (is_client) throw ClientSilent{};
            throw AppError("等待代理响应超时。");
        }
        // A chunk can run past the blank line. Those extra bytes stay in the buffer for callers to
        // split off as body or tunnel data, and they count towards the limit too.
        std::string chunk = proxy_detail::read_once(socket, BRIDGE_HEADER_CHUNK, {});
        // The peer closed: what came so far is returned, possibly nothing, and the caller judges
        // it.
        if (chunk.empty()) break;
        buffer += chunk;
        if (buffer.size() > limit) throw AppError("代理请求头过大。");
    }
    return buffer;
}

// The host in the ASCII form of internationalised domain names.
std::string idna_ascii(const std::string& host) {
    std::string input = is_valid_utf8(host) ? host : latin1_to_utf8(host);
    std::optional<std::string> ascii = idna_to_ascii(input);
    if (!ascii) throw AppError(fmt::format("目标域名无效：{}", input));
    return std::move(*ascii);
}

// The upstream's limit covers all of these bytes, however it paces them.
std::string read_exactly_or_eof(const State& state, tcp::socket& socket, size_t count) {
    std::string out;
    auto deadline = Clock::now() + state.limits.upstream;
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw AppError("等待代理响应超时。");
        std::string chunk = proxy_detail::read_once(socket, count - out.size(), left);
        // A close by the peer gives a short result instead of an error, so the length of the
        // returned text tells whether all bytes came.
        if (chunk.empty()) break;
        out += chunk;
    }
    return out;
}

using proxy_detail::Interrupt;

// The upstream socket, watched by the connection's interrupt from here on;
// the connection forgets it before closing it.
tcp::socket connect_upstream(State& state, Interrupt& interrupt) {
    tcp::socket socket = proxy_detail::connect_with_timeout(state.io, state.upstream_host, state.upstream_port,
                                                            state.limits.upstream, &interrupt);
    if (!interrupt.watch(socket)) throw AppError("本地代理桥已关闭。");
    return socket;
}

// Forgets a watched socket unless kept: a handshake that fails closes its
// socket, and a closed handle must not stay watched under a number the
// system may give to another socket.
struct WatchedSocket {
    Interrupt& interrupt;
    tcp::socket::native_handle_type handle;
    bool kept = false;
    ~WatchedSocket() {
        if (!kept) interrupt.forget(handle);
    }
};

void send_upstream(const State& state, tcp::socket& socket, std::string_view bytes) {
    proxy_detail::write_all(socket, bytes, state.limits.upstream);
}

tcp::socket connect_socks5(State& state, Interrupt& interrupt, const std::string& host, int port) {
    tcp::socket socket = connect_upstream(state, interrupt);
    WatchedSocket watched{interrupt, socket.native_handle()};
    std::string greeting = state.username.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
    send_upstream(state, socket, greeting);

    std::string reply = proxy_detail::read_once(socket, 2, state.limits.upstream);
    if (reply.size() != 2 || reply[0] != 0x05 || static_cast<unsigned char>(reply[1]) == 0xFF)
        throw AppError("SOCKS5 代理拒绝认证方式。");
    if (reply[1] == 0x02) {
        if (state.username.size() > 255 || state.password.size() > 255)
            throw AppError("SOCKS5 用户名或密码过长。");
        std::string auth;
        auth.push_back(0x01);
        auth.push_back(static_cast<char>(state.username.size()));
        auth += state.username;
        auth.push_back(static_cast<char>(state.password.size()));
        auth += state.password;
        send_upstream(state, socket, auth);
        std::string status = proxy_detail::read_once(socket, 2, state.limits.upstream);
        if (status.size() != 2 || status[1] != 0x00) throw AppError("SOCKS5 用户名或密码错误。");
    }

    std::string name = idna_ascii(host);
    if (name.size() > 255) throw AppError(fmt::format("目标域名过长：{}", name));
    std::string request("\x05\x01\x00\x03", 4);
    request.push_back(static_cast<char>(name.size()));
    request += name;
    request.push_back(static_cast<char>((port >> 8) & 0xFF));
    request.push_back(static_cast<char>(port & 0xFF));
    send_upstream(state, socket, request);

    std::string answer = proxy_detail::read_once(socket, 4, state.limits.upstream);
    if (answer.size() != 4 || answer[1] != 0x00) {
        int code = answer.size() >= 2 ? static_cast<unsigned char>(answer[1]) : -1;
        throw AppError(fmt::format("SOCKS5 连接目标失败，代码 {}。", code));
    }
    size_t address_length = 0;
    switch (answer[3]) {
        case 0x01: address_length = 4; break;
        case 0x04: address_length = 16; break;
        default: {
            std::string length = read_exactly_or_eof(state, socket, 1);
            address_length = length.empty() ? 0 : static_cast<unsigned char>(length[0]);
        }
    }
    read_exactly_or_eof(state, socket, address_length + 2);
    watched.kept = true;
    return socket;
}

// Returns the tunnel and whatever the upstream sent after its blank line.
tcp::socket connect_http_proxy(State& state, Interrupt& interrupt, const std::string& host, int port,
                               std::string& early_bytes) {
    tcp::socket socket = connect_upstream(state, interrupt);
    WatchedSocket watched{interrupt, socket.native_handle()};
    std::string authority = fmt::format("{}:{}", host_for_request_line(host), port);
    std::string request = fmt::format(
        "CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: Basic {1}\r\nProxy-Connection: Keep-Alive\r\n\r\n",
        authority, basic_auth(state));
    send_upstream(state, socket, request);
    std::string response = read_headers(socket, BRIDGE_HEADER_LIMIT, state.limits.upstream, false);
    size_t line_end = response.find(CRLF);
    std::string status_line = response.substr(0, line_end);
    if (status_line.find(" 200 ") == std::string::npos)
        throw AppError(fmt::format("上游代理连接失败：{}", latin1_to_utf8(status_line)));
    size_t blank = response.find(BLANK_LINE);
    early_bytes = blank == std::string::npos ? std::string() : response.substr(blank + 4);
    watched.kept = true;
    return socket;
}

// The first request line in origin form, for a target reached through SOCKS5.
std::string origin_form_request(const std::string& headers) {
    size_t line_end = headers.find(CRLF);
    std::string first_line = headers.substr(0, line_end);
    std::vector<std::string> tokens = split_whitespace(first_line);
    if (tokens.size() < 3) throw AppError("代理请求格式无效。");
    UrlParts url = split_url(tokens[1]);
    std::string target = url.path.empty() ? "/" : url.path;
    if (!url.query.empty()) target += "?" + url.query;
    std::string rest = line_end == std::string::npos ? std::string() : headers.substr(line_end + 2);
    return tokens[0] + " " + target + " " + tokens[2] + CRLF + rest;
}

// The request head without the header lines whose names are listed (lower
// case, with the colon), followed by `added`; the body is kept as it came.
std::string replace_header_lines(const std::string& headers, std::initializer_list<const char*> dropped,
                                 const std::string& added) {
    size_t blank = headers.find(BLANK_LINE);
    std::string head = headers.substr(0, blank);
    std::string body = blank == std::string::npos ? std::string() : headers.substr(blank + 4);
    std::vector<std::string> kept;
    size_t start = 0;
    // Walks the head line by line; the last line has no CRLF of its own and ends the loop. With
    // "connection:" dropped, the lines "GET / HTTP/1.1", "Connection: keep-alive" and "Host: h"
    // become the first, the third and then the added line. Repeated lines of a dropped name all
    // go.
    for (;;) {
        size_t end = head.find(CRLF, start);
        std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        bool drop = false;
        for (const char* name : dropped) drop = drop || starts_with_no_case(line, name);
        if (!drop) kept.push_back(line);
        if (end == std::string::npos) break;
        start = end + 2;
    }
    kept.push_back(added);
    return join(kept, CRLF) + BLANK_LINE + body;
}

// Only the first request of a plain (non-CONNECT) connection is interpreted,
// so the connection must carry exactly one: a kept-alive connection would send
// the client's next request, perhaps for another host, to the first target or
// to the upstream without the bridge's credentials.
std::string with_connection_close(const std::string& headers) {
    return replace_header_lines(headers, {"connection:", "proxy-connection:", "keep-alive:"}, "Connection: close");
}

// The request with every client Proxy-Authorization replaced by the bridge's.
std::string with_bridge_authorization(const State& state, const std::string& headers) {
    return replace_header_lines(headers, {"proxy-authorization:"}, "Proxy-Authorization: Basic " + basic_auth(state));
}

// Copies both ways until both directions have ended. An end of input on one
// side is passed on as a half-close, so a client that shuts down its sending
// side still gets the rest of the answer. `answered` turns true once anything
// reached the client.
void relay(const State& state, tcp::socket& client, tcp::socket& upstream, bool& answered) {
    // One buffer serves both directions because each chunk is written out before the next read.
    std::vector<char> buffer(BRIDGE_RELAY_READ_SIZE);
    bool client_open = true, upstream_open = true;
    boost::system::error_code ec;
    while (client_open || upstream_open) {
        bool client_ready = false, upstream_ready = false;
        // A side that has ended is passed as null. Its socket would stay readable at end of input,
        // and the wait would return at once, over and over.
        if (!proxy_detail::wait_either_readable(client_open ? &client : nullptr, upstream_open ? &upstream : nullptr,
                                                RELAY_WAIT, client_ready, upstream_ready))
            continue;  // idle tunnels stay open
        if (client_ready) {
            size_t n = client.read_some(boost::asio::buffer(buffer), ec);
            if (ec == boost::asio::error::eof || (!ec && n == 0)) {
                client_open = false;
                upstream.shutdown(tcp::socket::shutdown_send, ec);
                if (!upstream_open) return;
            } else if (ec) {
                return;
            } else {
                try {
                    // A write that fails or stalls beyond its limit ends both directions, since
                    // the copy has lost one of its peers.
                    proxy_detail::write_all(upstream, std::string_view(buffer.data(), n), state.limits.write_stall);
                } catch (const AppError&) {
                    return;
                }
            }
        }
        if (upstream_ready) {
            size_t n = upstream.read_some(boost::asio::buffer(buffer), ec);
            if (ec == boost::asio::error::eof || (!ec && n == 0)) {
                upstream_open = false;
                client.shutdown(tcp::socket::shutdown_send, ec);
                if (!client_open) return;
            } else if (ec) {
                // Until something has reached the client an upstream failure can still be
                // answered, so it is thrown for handle_connection() to send the 502. Later the
                // connection is simply closed.
                if (!answered) throw AppError(fmt::format("上游连接中断：{}", ec.message()));
                return;
            } else {
                answered = true;
                try {
                    proxy_detail::write_all(client, std::string_view(buffer.data(), n), state.limits.write_stall);
                } catch (const AppError&) {
                    return;
                }
            }
        }
    }
}

// Sends the 502 answer, then lets the client's remaining bytes drain for a
// moment so that closing does not reset the connection before it reads it.
void answer_bad_gateway(const State& state, tcp::socket& client) {
    boost::system::error_code ec;
    try {
        proxy_detail::write_all(client, ANSWER_BAD_GATEWAY, state.limits.upstream);
    } catch (const AppError&) {
        return;
    }
    client.shutdown(tcp::socket::shutdown_send, ec);
    // One second in total, not per read, and a cap of about 1 MiB bound the time spent on a client
    // that keeps sending.
    auto deadline = std::chrono::steady_clock::now() + 1s;
    std::vector<char> sink(BRIDGE_HEADER_CHUNK);
    size_t drained = 0;
    while (drained < (1u << 20)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        try {
            if (proxy_detail::wait_readable(client, left) == proxy_detail::WaitResult::timeout) break;
        } catch (const AppError&) {
            break;
        }
        size_t n = client.read_some(boost::asio::buffer(sink), ec);
        if (ec || n == 0) break;
        drained += n;
    }
}

// Whether the connecting socket belongs to the user running this process.
bool from_this_user(tcp::socket& client) {
    // Only the answer this_user passes. A failed address lookup or any other owner result counts
    // as no.
    boost::system::error_code ec;
    tcp::endpoint peer = client.remote_endpoint(ec);
    if (ec) return false;
    tcp::endpoint local = client.local_endpoint(ec);
    if (ec) return false;
    return loopback_peer_owner(peer.address().to_string(), peer.port(), local.address().to_string(), local.port()) ==
           SocketOwner::this_user;
}

void handle_connection(const std::shared_ptr<State>& state, Interrupt& interrupt, tcp::socket client) {
    struct Counted {
        std::atomic<int>& count;
        explicit Counted(std::atomic<int>& c) : count(c) { ++count; }
        ~Counted() { --count; }
    } counted(state->active);
    boost::system::error_code ec;
    if (!from_this_user(client)) {
        // Closed unanswered: nothing tells another user what is listening here.
        ++state->refused;
        client.close(ec);
        return;
    }
    if (!interrupt.watch(client)) {
        client.close(ec);
        return;
    }
    client.set_option(tcp::no_delay(true), ec);
    std::optional<tcp::socket> upstream;
    // However the connection ends: forgotten by the interrupt first, then closed.
    struct Cleanup {
        Interrupt& interrupt;
        tcp::socket& client;
        std::optional<tcp::socket>& upstream;
        ~Cleanup() {
            boost::system::error_code ignored;
            if (upstream) {
                interrupt.forget(upstream->native_handle());
                upstream->close(ignored);
            }
            interrupt.forget(client.native_handle());
            client.close(ignored);
        }
    } cleanup{interrupt, client, upstream};
    bool answered = false;
    auto to_client = [&](std::string_view bytes) { proxy_detail::write_all(client, bytes, state->limits.write_stall); };
    try {
        std::string headers = read_headers(client, BRIDGE_HEADER_LIMIT, state->limits.client_head, true);
        if (headers.empty()) return;
        BridgeTarget target = AuthenticatedProxyBridge::_target(headers);
        size_t blank = headers.find(BLANK_LINE);
        // Bytes a client sent right behind its CONNECT belong to the tunnel.
        std::string after_connect = blank == std::string::npos ? std::string() : headers.substr(blank + 4);
        std::string to_upstream;
        if (state->socks5) {
            upstream.emplace(connect_socks5(*state, interrupt, target.host, target.port));
            if (target.is_connect) {
                to_client(ANSWER_ESTABLISHED);
                answered = true;
                to_upstream = after_connect;
            } else {
                to_upstream = with_connection_close(origin_form_request(headers));
            }
        } else if (target.is_connect) {
            std::string early;
            upstream.emplace(connect_http_proxy(*state, interrupt, target.host, target.port, early));
            to_client(ANSWER_ESTABLISHED + early);
            answered = true;
            to_upstream = after_connect;
        } else {
            upstream.emplace(connect_upstream(*state, interrupt));
            to_upstream = with_connection_close(with_bridge_authorization(*state, headers));
        }
        proxy_detail::write_all(*upstream, to_upstream, state->limits.write_stall);
        relay(*state, client, *upstream, answered);
    } catch (const ClientSilent&) {
    } catch (const std::exception&) {
        // The reason stays inside the bridge: it may quote the upstream's answer.
        if (!answered && !interrupt.cancelled()) answer_bad_gateway(*state, client);
    }
}

// A connection beyond the bridge's limit: answered at once without a thread.
// Its request, already on its way, is left unread; closing a socket with
// unread bytes resets it, which could wipe out the answer before the client
// reads it, so the socket first drains for a moment (see Refusals).
void refuse_busy(tcp::socket& client) {
    boost::system::error_code ec;
    // The send first: on Windows it puts the socket back into blocking mode.
    send_available(static_cast<NativeSocket>(client.native_handle()), ANSWER_BUSY, std::strlen(ANSWER_BUSY));
    client.non_blocking(true, ec);
    client.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

// Refused sockets waiting for their clients to read the answer and close,
// kept by the accept loop for at most a second each and never more than
// a fixed number at once.
struct AuthenticatedProxyBridge::Refusals {
    static constexpr size_t MAX_DRAINING = 64;
    struct Draining {
        tcp::socket socket;
        Clock::time_point until;
    };
    std::list<Draining> draining;

    void add(tcp::socket socket) {
        if (draining.size() >= MAX_DRAINING) return;  // closed at once
        draining.push_back({std::move(socket), Clock::now() + 1s});
    }
    // Reads and drops what arrived; closes those that ended or whose time is up.
    void drain() {
        std::vector<char> sink(BRIDGE_HEADER_CHUNK);
        const auto now = Clock::now();
        for (auto it = draining.begin(); it != draining.end();) {
            boost::system::error_code ec;
            bool done = now >= it->until;
            while (!done) {
                size_t n = it->socket.read_some(boost::asio::buffer(sink), ec);
                if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
                if (ec || n == 0) done = true;
            }
            if (done) {
                it->socket.close(ec);
                it = draining.erase(it);
            } else {
                ++it;
            }
        }
    }
};

namespace {

}  // namespace

// Looks in three places in order: the CONNECT authority, the host of an absolute URL, then the
// Host header. "CONNECT host:8443" gives that host, port 8443 and is_connect. A request that names
// no host in the place consulted last ends in the throw at the bottom.
BridgeTarget AuthenticatedProxyBridge::_target(const std::string& headers) {
    size_t line_end = headers.find(CRLF);
    std::vector<std::string> tokens = split_whitespace(headers.substr(0, line_end));
    if (tokens.size() < 2) throw AppError("代理请求格式无效。");

    BridgeTarget target;
    if (to_lower_ascii(tokens[0]) == "connect") {
        bool had_colon = false;
        auto [host, port] = split_host_port(tokens[1], had_colon);
        // The colon is required but the port may be blank: "host:" takes 443.
        if (!had_colon || host.empty()) throw AppError("代理请求格式无效。");
        target.host = host;
        target.port = parse_port(port, 443);
        target.is_connect = true;
        return target;
    }

    UrlParts url = split_url(tokens[1]);
    if (!url.host.empty()) {
        target.host = url.host;
        std::optional<int> port = url_port(url);
        // An explicit port wins; otherwise https means 443 and other schemes 80.
        target.port = port ? *port : (url.scheme == "https" ? 443 : 80);
        if (target.port < 1) throw AppError("代理请求格式无效。");
        return target;
    }

    // With no CRLF after the request line there are no headers, so the loop is skipped and the
    // throw below is reached.
    size_t start = line_end == std::string::npos ? headers.size() : line_end + 2;
    while (start < headers.size()) {
        size_t end = headers.find(CRLF, start);
        std::string line = headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (starts_with_no_case(line, "host:")) {
            std::string value = trim_http(line.substr(5));
            bool had_colon = false;
            auto [host, port] = split_host_port(value, had_colon);
            if (host.empty()) break;
            target.host = host;
            // A Host value without a port gets 80, as this branch serves plain requests only.
            target.port = parse_port(port, 80);
            return target;
        }
        if (end == std::string::npos) break;
        start = end + 2;
    }
    throw AppError("代理请求格式无效。");
}

AuthenticatedProxyBridge::AuthenticatedProxyBridge(const ProxyEndpoint& proxy, BridgeLimits limits)
    : proxy_(proxy), state_(std::make_shared<State>()), refusals_(std::make_unique<Refusals>()) {
    state_->limits = limits;
    state_->username = proxy_.username;
    state_->password = unprotect_local_secret(proxy_.password_secret);
    state_->upstream_host = trim(proxy_.host);
    state_->upstream_port = proxy_.port;
    state_->socks5 = to_lower_ascii(trim(proxy_.protocol)) == "socks5";

    tcp::endpoint local(boost::asio::ip::address_v4::loopback(), 0);
    tcp::acceptor& acceptor = state_->acceptor.emplace(state_->io);
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
    // Accepting never blocks: the loop polls so that close() is noticed.
    acceptor.non_blocking(true);
    port_ = acceptor.local_endpoint().port();
    thread_ = std::thread([this] { _accept_loop(); });
}

AuthenticatedProxyBridge::~AuthenticatedProxyBridge() { close(); }

int AuthenticatedProxyBridge::turned_away_connections() const { return state_->turned_away.load(); }

int AuthenticatedProxyBridge::active_connections() const { return state_->active.load(); }

int AuthenticatedProxyBridge::refused_connections() const { return state_->refused.load(); }

void AuthenticatedProxyBridge::_accept_loop() {
    set_current_thread_name(fmt::format("proxy-bridge-{}", port_));
    tcp::acceptor& acceptor = *state_->acceptor;
    const size_t limit = static_cast<size_t>(std::max(1, state_->limits.max_connections));
    while (!stopping_.load()) {
        refusals_->drain();
        // Threads that ended are joined here, so the list holds the live ones.
        {
            std::lock_guard lock(state_->connections_mutex);
            for (std::thread::id id : state_->finished) {
                auto found = std::find_if(state_->threads.begin(), state_->threads.end(),
                                          [id](const std::thread& t) { return t.get_id() == id; });
                if (found == state_->threads.end()) continue;
                found->join();
                state_->threads.erase(found);
            }
            state_->finished.clear();
        }
        SocketWait wait{static_cast<NativeSocket>(acceptor.native_handle())};
        if (wait_sockets(&wait, 1, refusals_->draining.empty() ? 200 : 20) <= 0) continue;
        boost::system::error_code ec;
        tcp::socket client(state_->io);
        acceptor.accept(client, ec);
        if (ec) {
            // Out of descriptors and the like: back off instead of spinning.
            if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again)
                std::this_thread::sleep_for(50ms);
            continue;
        }
        std::lock_guard lock(state_->connections_mutex);
        if (state_->threads.size() >= limit) {
            // Every thread busy: a clear answer now rather than a thread more.
            ++state_->turned_away;
            refuse_busy(client);
            refusals_->add(std::move(client));
            continue;
        }
        client.non_blocking(false, ec);
        try {
            // Started under the lock, so the thread is in the list before it
            // can report itself finished.
            state_->threads.emplace_back([state = state_, socket = std::move(client)]() mutable {
                Interrupt interrupt;
                bool admitted = false;
                {
                    std::lock_guard inner(state->connections_mutex);
                    admitted = !state->closing && state->interrupts.insert(&interrupt).second;
                }
                if (admitted) handle_connection(state, interrupt, std::move(socket));
                std::lock_guard inner(state->connections_mutex);
                state->interrupts.erase(&interrupt);
                state->finished.push_back(std::this_thread::get_id());
            });
        } catch (const std::system_error&) {
            // No thread for it: the socket closes and the client retries.
        }
    }
}

void AuthenticatedProxyBridge::close() {
    std::lock_guard<std::mutex> guard(close_mutex_);
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    if (state_->acceptor) {
        boost::system::error_code ec;
        state_->acceptor->close(ec);
    }
    // No thread starts any more: wake every connection's waits, then wait
    // for each to end.
    std::list<std::thread> threads;
    {
        std::lock_guard lock(state_->connections_mutex);
        state_->closing = true;
        for (Interrupt* interrupt : state_->interrupts) interrupt->cancel();
        threads.swap(state_->threads);
        state_->finished.clear();
    }
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    refusals_->draining.clear();
}

// Hashed so that the map's keys hold no clear password. A change in any of the five values, even
// letter case in the protocol, gives another key and so another bridge.
std::string ProxyBridgeRegistry::key(const ProxyEndpoint& proxy, const std::string& clear_password) {
    return sha256_hex(fmt::format("{}|{}|{}|{}|{}", proxy.protocol, proxy.host, proxy.port, proxy.username,
                                  clear_password));
}

std::string ProxyBridgeRegistry::endpoint(const ProxyEndpoint& proxy) {
    std::string password = unprotect_local_secret(proxy.password_secret);
    std::string bridge_key = key(proxy, password);
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto found = bridges_.find(bridge_key);
    if (found == bridges_.end()) {
        std::unique_ptr<AuthenticatedProxyBridge> bridge;
        try {
            bridge = std::make_unique<AuthenticatedProxyBridge>(proxy);
        } catch (const AppError&) {
            throw;
        } catch (const std::exception& error) {
            // Socket and thread failures reach callers as operator messages too.
            throw AppError(fmt::format("本地代理桥启动失败：{}", operator_message(error)));
        }
        found = bridges_.emplace(bridge_key, std::move(bridge)).first;
    }
    return fmt::format("http://127.0.0.1:{}", found->second->port());
}

void ProxyBridgeRegistry::close() {
    std::map<std::string, std::unique_ptr<AuthenticatedProxyBridge>> taken;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        // The map is emptied under the lock but the joins happen outside it, so endpoint() and
        // size() are not held up meanwhile.
        taken.swap(bridges_);
    }
    // Ask every accept loop to stop first so that they wind down together.
    for (auto& entry : taken) entry.second->stopping_.store(true);
    // With all flags already up, three loops end within roughly one 200 ms poll instead of three
    // in a row. An exception from one bridge must not keep the rest from closing.
    for (auto& entry : taken) {
        try {
            entry.second->close();
        } catch (...) {
        }
    }
}

size_t ProxyBridgeRegistry::size() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return bridges_.size();
}

ProxyBridgeRegistry& PROXY_BRIDGES() {
    // Never destroyed: other threads may still ask for endpoints while the
    // process exits; the exit action ends every bridge and its connections.
    static ProxyBridgeRegistry* registry = [] {
        // A proxied connection uses two sockets, client and upstream, so descriptors run out
        // sooner than the number of clients suggests. This runs once, inside the static's
        // initialiser.
        raise_open_file_limit();
        auto* created = new ProxyBridgeRegistry();
        std::atexit([] { PROXY_BRIDGES().close(); });
        return created;
    }();
    return *registry;
}

}  // namespace orvane
