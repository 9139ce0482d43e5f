// The WebSocket transport against a local WebSocket server of the test's own:
// what callers on many threads send arrives whole and in each caller's order,
// however large, and what the server sends arrives in its order.

#include "net/cdp_connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One connection: every message received is kept; a message "echo N" is
// answered with N numbered messages.
class WebSocketServer {
public:
    WebSocketServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~WebSocketServer() {
        beast::error_code ec;
        acceptor_.close(ec);
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/devtools/browser/x"; }

    // The messages received, once `count` of them are there (or after 20 s).
    std::vector<std::string> received(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return received_.size() >= count; });
        return received_;
    }

private:
    void serve() {
        beast::error_code ec;
        tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.read_message_max(64u * 1024u * 1024u);
        ws.accept(ec);
        if (ec) return;
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec) return;
            std::string text = beast::buffers_to_string(buffer.data());
            if (text.rfind("echo ", 0) == 0) {
                int n = std::stoi(text.substr(5));
                ws.text(true);
                for (int i = 0; i < n; ++i) ws.write(asio::buffer("answer " + std::to_string(i)), ec);
            }
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(text));
            changed_.notify_all();
        }
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> received_;
};

struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
    int ends = 0;
};

std::unique_ptr<CdpTransport> started(const std::string& url, Collected& into) {
    auto transport = connect_cdp_websocket(url, 5000ms);
    transport->start(
        [&into](std::string text) {
            std::lock_guard lock(into.mutex);
            into.messages.push_back(std::move(text));
            into.changed.notify_all();
        },
        [&into](const std::string&) {
            std::lock_guard lock(into.mutex);
            ++into.ends;
            into.changed.notify_all();
        });
    return transport;
}

}  // namespace

TEST(CdpTransportTest, MessagesFromManyThreadsArriveWholeAndInEachSendersOrder) {
    WebSocketServer server;
    Collected collected;
    auto transport = started(server.url(), collected);

    // A few messages larger than a socket's buffer, so that writes are
    // still going on when the next senders come.
    constexpr int THREADS = 8;
    constexpr int EACH = 150;
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                std::string body = std::to_string(t) + ":" + std::to_string(i) + ":";
                size_t size = i % 50 == 7 ? 3'000'000 : static_cast<size_t>(i * 13 % 400);
                for (size_t k = 0; k < size; ++k) body += static_cast<char>('a' + (k + t + i) % 26);
                transport->send(body);
            }
        });
    for (auto& s : senders) s.join();

    std::vector<std::string> got = server.received(THREADS * EACH);
    ASSERT_EQ(got.size(), static_cast<size_t>(THREADS * EACH));
    std::map<int, int> next;  // sender -> the number its next message must carry
    for (const std::string& text : got) {
        size_t a = text.find(':'), b = text.find(':', a + 1);
        ASSERT_NE(b, std::string::npos) << text.substr(0, 40);
        int t = std::stoi(text.substr(0, a)), i = std::stoi(text.substr(a + 1, b - a - 1));
        EXPECT_EQ(i, next[t]) << "sender " << t;
        next[t] = i + 1;
        const size_t size = i % 50 == 7 ? 3'000'000 : static_cast<size_t>(i * 13 % 400);
        ASSERT_EQ(text.size() - b - 1, size) << "message " << t << ":" << i;
        for (size_t k = 0; k < size; k += 997) ASSERT_EQ(text[b + 1 + k], static_cast<char>('a' + (k + t + i) % 26));
    }
    transport->close();
}

TEST(CdpTransportTest, ServerMessagesArriveInOrderAndTheEndIsReportedOnce) {
    Collected collected;
    {
        WebSocketServer server;
        auto transport = started(server.url(), collected);
        transport->send("echo 500");
        {
            std::unique_lock lock(collected.mutex);
            collected.changed.wait_for(lock, 20s, [&] { return collected.messages.size() >= 500; });
            ASSERT_EQ(collected.messages.size(), 500u);
            for (int i = 0; i < 500; ++i) EXPECT_EQ(collected.messages[i], "answer " + std::to_string(i));
        }
        transport->close();
        transport->close();
        std::unique_lock lock(collected.mutex);
        collected.changed.wait_for(lock, 5s, [&] { return collected.ends > 0; });
    }
    // The transport is gone with its thread: nothing can report again.
    EXPECT_EQ(collected.ends, 1);
}
