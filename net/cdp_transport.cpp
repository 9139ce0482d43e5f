#include "net/cdp_connection.h"
#include "platform/socket_wait.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace orvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The largest message a browser may send; a page's whole HTML or a big
// cookie list stays far below it.
constexpr std::uint64_t MESSAGE_LIMIT = 512ull * 1024ull * 1024ull;
constexpr const char* BAD_FRAME = "浏览器发来的 DevTools 数据不符合 WebSocket 协议";

struct WsAddress {
    std::string host;
    std::string port;
    std::string target;
};

WsAddress parse_ws_url(const std::string& url) {
    std::string rest;
    if (url.rfind("ws://", 0) == 0) {
        rest = url.substr(5);
    } else {
        throw AppError(fmt::format("不支持的 DevTools 地址：{}", url));
    }
    WsAddress address;
    auto slash = rest.find('/');
    std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    address.target = slash == std::string::npos ? "/" : rest.substr(slash);
    auto colon = authority.rfind(':');
    // A trailing ] means an IPv6 literal without a port, whose last colon belongs to the address:
    // [::1] gets port 80, while [::1]:9222 splits before 9222.
    if (colon == std::string::npos || authority.empty() || authority.back() == ']') {
        address.host = authority;
        address.port = "80";
    } else {
        address.host = authority.substr(0, colon);
        address.port = authority.substr(colon + 1);
    }
    if (address.host.size() > 2 && address.host.front() == '[') address.host = address.host.substr(1, address.host.size() - 2);
    if (address.host.empty()) throw AppError(fmt::format("不支持的 DevTools 地址：{}", url));
    return address;
}

std::string base64(const unsigned char* data, size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

// What the server must answer for our key (RFC 6455, 4.2.2).
std::string expected_accept(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return base64(digest, sizeof digest);
}

bool iequals(beast::string_view a, beast::string_view b) { return beast::iequals(a, b); }

std::string connection_lost_text(const beast::error_code& ec) {
    namespace error = asio::error;
    if (ec == error::eof || ec == error::connection_reset || ec == error::broken_pipe ||
        ec == error::connection_aborted || ec == error::shut_down || ec == beast::http::error::end_of_stream)
        return "浏览器关闭了连接";
    if (ec == beast::error::timeout || ec == error::timed_out) return "连接超时";
    if (ec == error::connection_refused) return "连接被拒绝（浏览器未在该端口运行）";
    if (ec == error::operation_aborted) return "连接已被关闭";
    if (ec == error::host_not_found || ec == error::host_not_found_try_again) return "无法解析浏览器调试地址";
    if (ec == error::network_unreachable || ec == error::host_unreachable) return "网络不可达";
    const beast::error_code http_kind = beast::http::error::end_of_stream;
    if (ec.category() == http_kind.category()) return fmt::format("浏览器调试连接的协议错误（代码 {}）", ec.value());
    return fmt::format("与浏览器的连接中断（系统错误 {}）", ec.value());
}

// The WebSocket under the DevTools connection, spoken directly on the
// socket. A caller writes its own frame (one system call while nothing is
// waiting to be written) and, while it waits for the reply, may read the
// socket itself (help_read); the reader thread reads whatever no caller took
// (events, late replies) and reports the end. A round trip that used to
// pass through two more threads of ours now wakes none. What the socket does
// not take at once goes to a writer thread, so a caller never waits for the
// browser to read.
class SocketTransport final : public CdpTransport {
public:
    SocketTransport() : socket_(ioc_) {}

    ~SocketTransport() override {
        close();
        join(reader_);
        {
            std::lock_guard lock(write_mutex_);
            stop_writer_ = true;
        }
        writable_.notify_all();
        join(writer_);
    }

    void connect(const std::string& url, Millis timeout) {
        WsAddress address = parse_ws_url(url);
        tcp::resolver resolver(ioc_);
        beast::error_code ec;
        auto endpoints = resolver.resolve(address.host, address.port, ec);
        if (ec) throw AppError(fmt::format("无法连接浏览器调试端口 {}：{}", url, connection_lost_text(ec)));

        std::array<unsigned char, 16> nonce{};
        std::random_device random;
        for (auto& byte : nonce) byte = static_cast<unsigned char>(random());
        const std::string key = base64(nonce.data(), nonce.size());

        beast::tcp_stream stream(ioc_);
        http::request<http::empty_body> request{http::verb::get, address.target, 11};
        request.set(http::field::host, address.host + ":" + address.port);
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::sec_websocket_key, key);
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::user_agent, "orvane-cdp");
        http::response<http::string_body> response;
        beast::flat_buffer handshake_buffer;
        beast::error_code result = asio::error::would_block;
        bool timed_out = false;

        stream.expires_after(timeout);
        stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
            if (e) {
                result = e;
                return;
            }
            stream.socket().set_option(tcp::no_delay(true), e);
            http::async_write(stream, request, [&](beast::error_code w, std::size_t) {
                if (w) {
                    result = w;
                    return;
                }
                http::async_read(stream, handshake_buffer, response,
                                 [&](beast::error_code r, std::size_t) { result = r; });
            });
        });
        ioc_.run();
        timed_out = result == beast::error::timeout;
        if (result) {
            throw AppError(fmt::format("无法连接浏览器 DevTools（{}）：{}", url,
                                       timed_out ? std::string("连接超时") : connection_lost_text(result)));
        }
        if (response.result() != http::status::switching_protocols ||
            !iequals(response[http::field::upgrade], "websocket") ||
            response[http::field::sec_websocket_accept] != expected_accept(key)) {
            throw AppError(fmt::format("无法连接浏览器 DevTools（{}）：对方没有接受 WebSocket 连接（HTTP {}）", url,
                                       response.result_int()));
        }
        stream.expires_never();
        socket_ = stream.release_socket();
        // Bytes the browser sent right after its answer are the first frames.
        const auto data = handshake_buffer.data();
        buffer_.resize(std::max<size_t>(READ_CHUNK, data.size()));
        asio::buffer_copy(asio::buffer(buffer_), data);
        end_ = data.size();
        // The reader blocks in the system's read; writers never block
        // (send_available), so the socket itself stays blocking.
        socket_.native_non_blocking(false, ec);
        if (ec) throw AppError(fmt::format("无法连接浏览器 DevTools（{}）：{}", url, connection_lost_text(ec)));
        native_ = static_cast<NativeSocket>(socket_.native_handle());
        connected_ = true;
        std::random_device seed;
        masks_.seed(seed());
    }

    void start(std::function<void(std::string)> on_message,
               std::function<void(const std::string&)> on_closed) override {
        on_message_ = std::move(on_message);
        on_closed_ = std::move(on_closed);
        reader_ = std::thread([this] {
            read_loop();
            report_closed("连接已关闭");
        });
    }

    void send(std::string message) override { send_frame(0x1, message); }

    void help_read() override {
        std::unique_lock lock(read_mutex_, std::try_to_lock);
        if (!lock || read_done_ || !connected_) return;
        // An end seen here is the reader thread's to report: the shut socket
        // wakes it, and it finds the same end.
        if (pump() == Pumped::ended) shutdown_socket(native_);
    }

    void close() override {
        if (close_requested_.exchange(true) || !connected_) return;
        // Wakes the reader (and a waiting writer); the reader ends the stream.
        shutdown_socket(native_);
    }

private:
    static constexpr size_t READ_CHUNK = 64 * 1024;

    static void join(std::thread& thread) {
        if (!thread.joinable()) return;
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }

    // ---- writing

    // The frame, masked as a client must: header, key, then the payload
    // masked in the same pass that copies it.
    std::string frame(unsigned char opcode, const std::string& payload, std::uint32_t key) {
        const std::uint64_t size = payload.size();
        std::string out;
        out.resize((size < 126 ? 2 : size <= 0xFFFF ? 4 : 10) + 4 + payload.size());
        unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
        size_t at = 2;
        p[0] = static_cast<unsigned char>(0x80 | opcode);
        if (size < 126) {
            p[1] = static_cast<unsigned char>(0x80 | size);
        } else if (size <= 0xFFFF) {
            p[1] = 0x80 | 126;
            p[2] = static_cast<unsigned char>(size >> 8);
            p[3] = static_cast<unsigned char>(size);
            at = 4;
        } else {
            p[1] = 0x80 | 127;
            for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
            at = 10;
        }
        unsigned char mask[8];
        std::memcpy(mask, &key, 4);
        std::memcpy(mask + 4, &key, 4);
        std::memcpy(p + at, mask, 4);
        at += 4;
        std::uint64_t wide;
        std::memcpy(&wide, mask, 8);
        const unsigned char* in = reinterpret_cast<const unsigned char*>(payload.data());
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, in + i, 8);
            chunk ^= wide;
            std::memcpy(p + at + i, &chunk, 8);
        }
        for (; i < size; ++i) p[at + i] = in[i] ^ mask[i % 4];
        return out;
    }

    void send_frame(unsigned char opcode, const std::string& payload) {
        std::unique_lock lock(write_mutex_);
        if (finished_ || !write_failure_.empty()) return;
        std::string whole = frame(opcode, payload, static_cast<std::uint32_t>(masks_()));
        if (backlog_.empty()) {
            size_t written = 0;
            while (written < whole.size()) {
                long n = send_available(native_, whole.data() + written, whole.size() - written);
                if (n < 0) return lost_on_write(socket_error_text());
                if (n == 0) break;
                written += static_cast<size_t>(n);
            }
            if (written == whole.size()) return;
            whole.erase(0, written);
        }
        backlog_.push_back(std::move(whole));
        if (!writer_.joinable()) writer_ = std::thread([this] { write_loop(); });
        lock.unlock();
        writable_.notify_one();
    }

    // A write failed: the reader, which owns the end of the stream, finds
    // the socket shut and reports why.
    void lost_on_write(const std::string& error) {
        if (write_failure_.empty()) write_failure_ = "与浏览器的连接中断：" + error;
        if (!writing_) backlog_.clear();
        shutdown_socket(native_);
    }

    // The writer thread: writes the backlog in order as the socket takes it.
    void write_loop() {
        std::unique_lock lock(write_mutex_);
        for (;;) {
            writable_.wait(lock, [&] { return stop_writer_ || finished_ || !backlog_.empty(); });
            if (stop_writer_ || finished_ || !write_failure_.empty()) {
                backlog_.clear();
                return;
            }
            // Senders only append: the front stays where it is while unlocked.
            const std::string& front = backlog_.front();
            writing_ = true;
            lock.unlock();
            std::string error;
            size_t offset = 0;
            while (offset < front.size()) {
                long n = send_available(native_, front.data() + offset, front.size() - offset);
                if (n < 0) {
                    error = socket_error_text();
                    break;
                }
                if (n > 0) {
                    offset += static_cast<size_t>(n);
                    continue;
                }
                SocketWait wait{native_, true};
                if (wait_sockets(&wait, 1, -1) < 0) {
                    error = socket_error_text();
                    break;
                }
            }
            lock.lock();
            writing_ = false;
            if (!error.empty()) {
                lost_on_write(error);
                backlog_.clear();
                return;
            }
            backlog_.pop_front();
        }
    }

    // ---- reading
    //
    // Whoever holds read_mutex_ reads: the reader thread once the socket has
    // something, or a caller waiting for its reply (help_read), which then
    // takes the reply off the socket itself instead of being woken for it.
    // The buffer is consumed in order under the one lock, so messages are
    // handed on in the order they came.

    enum class Pumped { more_later, ended };

    // Receives what is there and hands on every complete message.
    Pumped pump() {
        for (;;) {
            if (end_ == buffer_.size()) {
                if (begin_ > 0) {
                    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
                    end_ -= begin_;
                    begin_ = 0;
                } else {
                    buffer_.resize(buffer_.size() * 2);
                }
            }
            long got = receive_available(native_, buffer_.data() + end_, buffer_.size() - end_);
            if (got == 0) return Pumped::more_later;
            if (got < 0) {
                if (read_failure_.empty()) {
                    const int code = last_socket_error();
                    read_failure_ = code == 0 ? std::string("浏览器关闭了连接") : "与浏览器的连接中断：" + socket_error_text(code);
                }
                return Pumped::ended;
            }
            end_ += static_cast<size_t>(got);
            if (!parse_frames()) return Pumped::ended;
        }
    }

    // Every complete frame in the buffer; false on a frame that breaks the
    // protocol or a message over the limit (read_failure_ says which).
    bool parse_frames() {
        for (;;) {
            const size_t have = end_ - begin_;
            if (have < 2) return true;
            const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
            const bool fin = (p[0] & 0x80) != 0;
            const unsigned opcode = p[0] & 0x0F;
            // No extension was agreed, and a server never masks.
            if ((p[0] & 0x70) != 0 || (p[1] & 0x80) != 0) return fail_reading(BAD_FRAME);
            std::uint64_t size = p[1] & 0x7F;
            size_t header = 2;
            if (size == 126) {
                if (have < 4) return true;
                size = (std::uint64_t(p[2]) << 8) | p[3];
                header = 4;
            } else if (size == 127) {
                if (have < 10) return true;
                size = 0;
                for (int i = 0; i < 8; ++i) size = (size << 8) | p[2 + i];
                header = 10;
            }
            const bool control = (opcode & 0x8) != 0;
            if (control && (!fin || size > 125)) return fail_reading(BAD_FRAME);
            if (!control) {
                if (opcode == 0x0 ? !in_message_ : (opcode != 0x1 && opcode != 0x2) || in_message_)
                    return fail_reading(BAD_FRAME);
                if (size > MESSAGE_LIMIT - message_.size())
                    return fail_reading(fmt::format("浏览器发来的消息超过 {} MB 的上限", MESSAGE_LIMIT >> 20));
            }
            if (have - header < size) {
                // The frame is not all there: make room for all of it.
                const size_t whole = header + static_cast<size_t>(size);
                if (whole > buffer_.size() - begin_) {
                    if (begin_ > 0) {
                        std::memmove(buffer_.data(), buffer_.data() + begin_, have);
                        end_ = have;
                        begin_ = 0;
                    }
                    if (whole > buffer_.size()) buffer_.resize(whole);
                }
                return true;
            }
            const char* payload = buffer_.data() + begin_ + header;
            const size_t length = static_cast<size_t>(size);
            begin_ += header + length;
            if (begin_ == end_) begin_ = end_ = 0;
            if (control) {
                if (opcode == 0x9) {
                    send_frame(0xA, std::string(payload, length));
                } else if (opcode == 0x8) {
                    // Answer the closing handshake with the browser's own code.
                    send_frame(0x8, std::string(payload, std::min<size_t>(length, 2)));
                    return fail_reading("浏览器关闭了连接");
                } else if (opcode != 0xA) {
                    return fail_reading(BAD_FRAME);
                }
                continue;
            }
            in_message_ = true;
            message_.append(payload, length);
            if (!fin) continue;
            in_message_ = false;
            if (end_ == 0 && buffer_.size() > READ_CHUNK) {
                // A large message is done: the buffer goes back to its size.
                buffer_.resize(READ_CHUNK);
                buffer_.shrink_to_fit();
            }
            if (on_message_) {
                try {
                    on_message_(std::move(message_));
                } catch (...) {
                    // Whatever a peer sends, the reader goes on.
                }
            }
            message_ = std::string();
        }
    }

    bool fail_reading(const std::string& why) {
        if (read_failure_.empty()) read_failure_ = why;
        return false;
    }

    // The reader thread: waits until the socket has something, then reads
    // what a caller has not already taken.
    void read_loop() {
        {
            // What came with the handshake's answer.
            std::unique_lock lock(read_mutex_);
            if (!parse_frames()) {
                read_done_ = true;
                const std::string why = read_failure_;
                lock.unlock();
                return finish(why);
            }
        }
        for (;;) {
            SocketWait wait{native_, false};
            if (wait_sockets(&wait, 1, -1) < 0) {
                std::string why = "与浏览器的连接中断：" + socket_error_text();
                {
                    std::lock_guard lock(read_mutex_);
                    read_done_ = true;
                }
                return finish(why);
            }
            std::unique_lock lock(read_mutex_);
            if (pump() == Pumped::ended) {
                read_done_ = true;
                const std::string why = read_failure_;
                lock.unlock();
                return finish(why);
            }
        }
    }

    void finish(const std::string& reason) {
        std::string why;
        {
            std::lock_guard lock(write_mutex_);
            finished_ = true;
            // A write in flight still uses the front; the writer drops it.
            if (writing_) {
                backlog_.erase(std::next(backlog_.begin()), backlog_.end());
            } else {
                backlog_.clear();
            }
            why = write_failure_.empty() ? reason : write_failure_;
        }
        writable_.notify_all();
        shutdown_socket(native_);
        report_closed(close_requested_ ? std::string("连接已由本程序关闭") : why);
    }

    void report_closed(const std::string& reason) {
        if (closed_reported_.exchange(true)) return;
        if (on_closed_) on_closed_(reason.empty() ? std::string("浏览器关闭了连接") : reason);
    }

    asio::io_context ioc_;  // only for the connect; the socket is then used directly
    tcp::socket socket_;
    NativeSocket native_ = 0;
    bool connected_ = false;  // set once by connect(), before any other thread exists

    std::mutex read_mutex_;  // guards the reading state below
    std::vector<char> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    std::string message_;
    bool in_message_ = false;
    bool read_done_ = false;
    std::string read_failure_;

    std::mutex write_mutex_;  // guards everything below
    std::condition_variable writable_;
    std::deque<std::string> backlog_;
    bool writing_ = false;
    bool finished_ = false;
    bool stop_writer_ = false;
    std::string write_failure_;
    std::mt19937 masks_;

    std::atomic<bool> close_requested_{false};
    std::atomic<bool> closed_reported_{false};
    std::function<void(std::string)> on_message_;
    std::function<void(const std::string&)> on_closed_;
    std::thread reader_;
    std::thread writer_;
};

}  // namespace

std::unique_ptr<CdpTransport> connect_cdp_websocket(const std::string& ws_url, Millis timeout) {
    auto transport = std::make_unique<SocketTransport>();
    transport->connect(ws_url, timeout);
    return transport;
}

}  // namespace orvane
