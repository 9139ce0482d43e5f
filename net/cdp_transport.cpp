#include "net/cdp_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

namespace orvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// What went wrong on the way to the browser, in the operator's words: the
// socket library's own texts are English.
std::string network_reason(const beast::error_code& ec) {
    namespace error = asio::error;
    if (ec == beast::error::timeout || ec == error::timed_out) return "连接超时";
    if (ec == websocket::error::closed) return "浏览器关闭了连接";
    if (ec == error::eof || ec == beast::http::error::end_of_stream) return "浏览器断开了连接";
    if (ec == error::connection_refused) return "连接被拒绝（浏览器未在该端口运行）";
    if (ec == error::connection_reset || ec == error::broken_pipe) return "连接被浏览器中断";
    if (ec == error::operation_aborted) return "连接已被关闭";
    if (ec == error::host_not_found || ec == error::host_not_found_try_again) return "无法解析浏览器调试地址";
    if (ec == error::network_unreachable || ec == error::host_unreachable) return "网络不可达";
    const beast::error_code websocket_kind = websocket::error::closed;
    const beast::error_code http_kind = beast::http::error::end_of_stream;
    if (ec.category() == websocket_kind.category() || ec.category() == http_kind.category())
        return fmt::format("浏览器调试连接的协议错误（代码 {}）", ec.value());
    return fmt::format("网络连接失败（代码 {}）", ec.value());
}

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

// The WebSocket and its one I/O thread: reads in a loop, writes from a queue,
// so a caller never blocks on the network and nothing touches the stream
// outside that thread.
class BeastTransport final : public CdpTransport {
public:
    BeastTransport() : ws_(ioc_) {}

    ~BeastTransport() override {
        close();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }

    void connect(const std::string& url, Millis timeout) {
        WsAddress address = parse_ws_url(url);
        tcp::resolver resolver(ioc_);
        beast::error_code ec;
        auto endpoints = resolver.resolve(address.host, address.port, ec);
        if (ec) throw AppError(fmt::format("无法连接浏览器调试端口 {}：{}", url, network_reason(ec)));

        auto& lowest = beast::get_lowest_layer(ws_);
        lowest.expires_after(timeout);
        beast::error_code result = asio::error::would_block;
        lowest.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
            if (e) {
                result = e;
                return;
            }
            lowest.socket().set_option(tcp::no_delay(true), e);
            ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
                request.set(beast::http::field::user_agent, "orvane-cdp");
            }));
            std::string host = address.host + ":" + address.port;
            ws_.async_handshake(host, address.target, [&](beast::error_code h) { result = h; });
        });
        ioc_.run();
        if (result) {
            throw AppError(fmt::format("无法连接浏览器 DevTools（{}）：{}", url, network_reason(result)));
        }
        lowest.expires_never();
        websocket::stream_base::timeout options{};
        options.handshake_timeout = std::chrono::seconds(10);
        options.idle_timeout = websocket::stream_base::none();
        options.keep_alive_pings = false;
        ws_.set_option(options);
        ws_.read_message_max(512u * 1024u * 1024u);
        ws_.text(true);
    }

    void start(std::function<void(std::string)> on_message,
               std::function<void(const std::string&)> on_closed) override {
        on_message_ = std::move(on_message);
        on_closed_ = std::move(on_closed);
        ioc_.restart();
        asio::post(ioc_, [this] { read_next(); });
        thread_ = std::thread([this] {
            ioc_.run();
            report_closed("连接已关闭");
        });
    }

    void send(std::string message) override {
        asio::post(ioc_, [this, message = std::move(message)]() mutable {
            if (finished_) return;
            queue_.push_back(std::move(message));
            if (!writing_) write_next();
        });
    }

    void close() override {
        if (close_requested_.exchange(true)) return;
        asio::post(ioc_, [this] {
            beast::error_code ec;
            auto& socket = beast::get_lowest_layer(ws_).socket();
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
        });
    }

private:
    void read_next() {
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                finish(network_reason(ec));
                return;
            }
            std::string text = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            if (on_message_) {
                try {
                    on_message_(std::move(text));
                } catch (...) {
                    // Whatever a peer sends, the reader goes on.
                }
            }
            read_next();
        });
    }

    void write_next() {
        if (queue_.empty() || finished_) {
            writing_ = false;
            return;
        }
        writing_ = true;
        ws_.async_write(asio::buffer(queue_.front()), [this](beast::error_code ec, std::size_t) {
            // The front string was this write's buffer; only now may it go.
            queue_.pop_front();
            writing_ = false;
            if (finished_) {
                queue_.clear();
                return;
            }
            if (ec) {
                finish(network_reason(ec));
                return;
            }
            write_next();
        });
    }

    void finish(const std::string& reason) {
        if (finished_) return;
        finished_ = true;
        // A write in flight still points at the front string until its
        // handler runs (the stream promises nothing about when it stops
        // reading it); that handler drops it.
        if (writing_) {
            queue_.erase(std::next(queue_.begin()), queue_.end());
        } else {
            queue_.clear();
        }
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
        report_closed(close_requested_ ? std::string("连接已由本程序关闭") : reason);
    }

    void report_closed(const std::string& reason) {
        if (closed_reported_.exchange(true)) return;
        if (on_closed_) on_closed_(reason);
    }

    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool finished_ = false;
    std::atomic<bool> close_requested_{false};
    std::atomic<bool> closed_reported_{false};
    std::function<void(std::string)> on_message_;
    std::function<void(const std::string&)> on_closed_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<CdpTransport> connect_cdp_websocket(const std::string& ws_url, Millis timeout) {
    auto transport = std::make_unique<BeastTransport>();
    transport->connect(ws_url, timeout);
    return transport;
}

}  // namespace orvane
