// The WebSocket under the DevTools connection, against a real peer on
// loopback that drops the connection while a long message is still being
// written to it.

#include "net/cdp_connection.h"
#include "common/app_error.h"

#include <cctype>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Accepts one WebSocket, reads nothing from it until told to, then resets
// the connection (no close frame, no orderly end).
class DroppingPeer {
public:
    DroppingPeer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            try {
                tcp::socket socket(io_);
                acceptor_.accept(socket);
                websocket::stream<tcp::socket> ws(std::move(socket));
                ws.accept();
                {
                    std::unique_lock lock(mutex_);
                    accepted_ = true;
                    cv_.notify_all();
                    cv_.wait(lock, [this] { return drop_; });
                }
                auto& raw = ws.next_layer();
                raw.set_option(asio::socket_base::linger(true, 0));
                raw.close();
            } catch (const std::exception&) {
            }
        });
    }
    ~DroppingPeer() {
        drop();
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/test"; }
    bool wait_accepted() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [this] { return accepted_; });
    }
    void drop() {
        std::lock_guard lock(mutex_);
        drop_ = true;
        cv_.notify_all();
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool accepted_ = false;
    bool drop_ = false;
    std::thread thread_;
};

}  // namespace

// A port nobody listens on: refused, and said so in Chinese.
TEST(CdpTransportTest, ARefusedConnectionIsNamedInChinese) {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = probe.local_endpoint().port();
    probe.close();
    try {
        connect_cdp_websocket("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/x", 2s);
        FAIL() << "connected";
    } catch (const AppError& e) {
        EXPECT_NE(std::string(e.what()).find("连接被拒绝"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    }
}

TEST(CdpTransportTest, APeerDroppingTheConnectionMidWriteEndsItOnceAndCleanly) {
    // Several rounds: where in the long message the reset lands varies.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        DroppingPeer peer;
        auto transport = connect_cdp_websocket(peer.url(), 5s);
        ASSERT_TRUE(peer.wait_accepted());
        std::mutex mutex;
        std::condition_variable closed_cv;
        int closed = 0;
        std::string reason;
        transport->start([](std::string) {},
                         [&](const std::string& why) {
                             std::lock_guard lock(mutex);
                             ++closed;
                             reason = why;
                             closed_cv.notify_all();
                         });
        // Far more than the socket buffers hold: the first write is still
        // going when the peer goes, with more queued behind it.
        transport->send(std::string(48u << 20, 'x'));
        for (int i = 0; i < 3; ++i) transport->send(R"({"id":1,"method":"Browser.getVersion"})");
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        peer.drop();
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(closed_cv.wait_for(lock, 10s, [&] { return closed > 0; }));
            EXPECT_FALSE(reason.empty());
            // The socket library's English never reaches the operator.
            for (unsigned char c : reason) EXPECT_FALSE(c < 0x80 && std::isalpha(c)) << reason;
        }
        // Sends after the end are dropped; closing again changes nothing.
        transport->send(std::string(1u << 20, 'y'));
        transport->close();
        transport.reset();
        std::lock_guard lock(mutex);
        EXPECT_EQ(closed, 1);
    }
}

namespace {

// A server that plays a script on the accepted WebSocket, then waits for
// the test to let it go.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(websocket::stream<tcp::socket>&)> script)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, script = std::move(script)] {
            try {
                tcp::socket socket(io_);
                acceptor_.accept(socket);
                websocket::stream<tcp::socket> ws(std::move(socket));
                ws.accept();
                ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
                    if (kind == websocket::frame_type::pong) pongs_ += 1;
                });
                script(ws);
                std::unique_lock lock(mutex_);
                cv_.wait_for(lock, 10s, [this] { return done_; });
            } catch (const std::exception&) {
            }
        });
    }
    ~ScriptedServer() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/test"; }
    int pongs() const { return pongs_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::atomic<int> pongs_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

// What the browser may send arrives as whole messages in order: fragments
// joined, every length form, a ping answered in passing; its closing ends
// the stream once, named in Chinese.
TEST(CdpTransportTest, FramesOfEveryFormArriveAsWholeMessagesAndAClosingEndsTheStream) {
    const std::string big(200'000, 'b');
    const std::string mid(300, 'm');
    ScriptedServer server([&](websocket::stream<tcp::socket>& ws) {
        ws.text(true);
        ws.write_some(false, asio::buffer(std::string("ab")));
        ws.write_some(false, asio::buffer(std::string("cd")));
        ws.write_some(true, asio::buffer(std::string("ef")));
        ws.ping({});
        ws.write(asio::buffer(mid));
        ws.write(asio::buffer(big));
        ws.write(asio::buffer(std::string("after")));
        // Reads until the client has answered the ping (and sent its text).
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        ws.close(websocket::close_code::normal);
    });
    auto transport = connect_cdp_websocket(server.url(), 5s);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> got;
    std::vector<std::string> ends;
    transport->start(
        [&](std::string text) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(text));
            changed.notify_all();
        },
        [&](const std::string& why) {
            std::lock_guard lock(mutex);
            ends.push_back(why);
            changed.notify_all();
        });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return got.size() >= 4; }));
    }
    transport->send("seen");
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !ends.empty(); }));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "abcdef");
    EXPECT_EQ(got[1], mid);
    EXPECT_EQ(got[2], big);
    EXPECT_EQ(got[3], "after");
    EXPECT_EQ(ends, std::vector<std::string>{"浏览器关闭了连接"});
    EXPECT_EQ(server.pongs(), 1);
}
