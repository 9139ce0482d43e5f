// Neighbours and slow peers: who may use a bridge, and how long a peer may
// hold one of its threads.

#include "proxy/proxy_bridge.h"

#include "common/app_error.h"
#include "proxy/proxy_fixture.h"
#include "proxy/socket_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace orvane {
namespace {

using testing::RawClient;
using testing::ScriptedServer;
using testing::wait_until;

// Tests that expect this as the whole answer also pin down that the bridge adds no headers of its
// own.
const std::string ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";

// A SOCKS5 upstream without authentication that accepts every connect
// request and then runs `tunnel` on the connection.
ScriptedServer::Handler socks_then(std::function<void(int fd)> tunnel) {
    return [tunnel](int fd) {
        if (testing::read_some_fd(fd, 64, 5s).empty()) return;
        // SOCKS5 version and the choice of no authentication. The explicit length is needed
        // because the text contains a zero byte, where a plain literal would end.
        testing::write_fd(fd, std::string("\x05\x00", 2));
        if (testing::read_some_fd(fd, 600, 5s).empty()) return;
        testing::write_fd(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
        tunnel(fd);
    };
}

// The prefix lets a client tell relayed answers from its own bytes. It is added once per read, so
// a message split over two reads would get two. The 10 s read limit has to stay above the pause in
// the idle test.
void echo(int fd) {
    for (;;) {
        std::string data = testing::read_some_fd(fd, 65536, 10s);
        if (data.empty()) return;
        testing::write_fd(fd, "echo:" + data);
    }
}

// Short enough to run out within a test, and each below the 2.5 s pause of the idle test. Raising
// one above that pause would leave that test proving nothing about it.
BridgeLimits short_limits() {
    BridgeLimits limits;
    limits.client_head = 1s;
    limits.upstream = 2s;
    limits.write_stall = 1s;
    return limits;
}

class BridgeLimitsTest : public ::testing::Test {
protected:
    testing::SecretKeyScope secrets;
};

TEST_F(BridgeLimitsTest, ClientDrippingItsRequestHeadIsDroppedAtTheWholeHeadLimit) {
    ScriptedServer upstream(socks_then(echo));
    AuthenticatedProxyBridge bridge(testing::upstream_proxy("socks5", upstream.port()), short_limits());
    RawClient client(bridge.port());
    // One byte every 300 ms: each read comes well within the limit, the head never does.
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        // The head has 246 bytes and no closing blank line. At 300 ms a byte it would take over 70
        // seconds, far beyond the 1 s limit.
        const std::string head = "CONNECT example.test:443 HTTP/1.1\r\nX-Padding: " + std::string(200, 'a');
        for (char c : head) {
            // MSG_NOSIGNAL makes a write to the closed connection return an error instead of
            // raising SIGPIPE, which would end the test program.
            if (stop.load() || ::send(client.fd(), &c, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(300ms);
        }
    });
    auto start = Clock::now();
    std::string answer = client.read_all(6s);
    auto took = Clock::now() - start;
    // The flag ends the thread before its next byte, and the join waits for it while the client,
    // whose socket it uses, still exists.
    stop = true;
    drip.join();
    EXPECT_EQ(answer, "") << "dropped without an answer";
    EXPECT_LT(took, 3s) << "the limit covers the whole head, not each read";
    // The count may drop a moment after the client sees the close, so it is polled.
    EXPECT_TRUE(wait_until([&] { return bridge.active_connections() == 0; }, 2s, 20ms));
}

TEST_F(BridgeLimitsTest, IdleTunnelOutlivesEveryLimit) {
    ScriptedServer upstream(socks_then(echo));
    AuthenticatedProxyBridge bridge(testing::upstream_proxy("socks5", upstream.port()), short_limits());
    RawClient client(bridge.port());
    client.send("CONNECT example.test:443 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(client.read_until("\r\n\r\n"), ESTABLISHED);
    std::this_thread::sleep_for(2500ms);  // longer than the head, upstream and write limits
    client.send("still there");
    EXPECT_EQ(client.read_until("still there"), "echo:still there");
    EXPECT_EQ(bridge.active_connections(), 1);
}

TEST_F(BridgeLimitsTest, ClientThatStopsReadingEndsItsTunnelAtTheWriteLimit) {
    // Declared before the server whose handler writes to it, so it is destroyed after that server.
    std::atomic<bool> upstream_saw_end{false};
    ScriptedServer upstream(socks_then([&](int fd) {
        // The target keeps sending; the client never reads.
        std::string block(65536, 'x');
        auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            // A failed send is the sign that the bridge has let go of the upstream connection. The
            // deadline is only looked at between two sends.
            if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) {
                upstream_saw_end = true;
                return;
            }
        }
    }));
    AuthenticatedProxyBridge bridge(testing::upstream_proxy("socks5", upstream.port()), short_limits());
    RawClient client(bridge.port());
    // A small receive buffer fills quickly, so the bridge's writes to this client stall early.
    int small = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client.send("CONNECT example.test:443 HTTP/1.1\r\n\r\n");
    // The target's bytes may follow the answer within the same read.
    ASSERT_TRUE(client.read_until("\r\n\r\n").rfind(ESTABLISHED, 0) == 0);
    EXPECT_TRUE(wait_until([&] { return upstream_saw_end.load(); }, 8s, 20ms)) << "the bridge still holds the tunnel";
    EXPECT_TRUE(wait_until([&] { return bridge.active_connections() == 0; }, 2s, 20ms));
}

TEST_F(BridgeLimitsTest, BeyondTheConnectionLimitClientsAreAnsweredBusyAndServedAgainOnceOneEnds) {
    ScriptedServer upstream(socks_then(echo));
    BridgeLimits limits;
    limits.max_connections = 2;
    AuthenticatedProxyBridge bridge(testing::upstream_proxy("socks5", upstream.port()), limits);
    auto tunnel = [&](RawClient& client) {
        client.send("CONNECT example.test:443 HTTP/1.1\r\n\r\n");
        return client.read_until("\r\n\r\n");
    };
    auto first = std::make_unique<RawClient>(bridge.port());
    RawClient second(bridge.port());
    ASSERT_EQ(tunnel(*first), ESTABLISHED);
    ASSERT_EQ(tunnel(second), ESTABLISHED);

    // Two ways of being turned away: the request sent before the answer
    // (the answer must survive the unread request), and no request at all.
    for (bool sends_request : {true, false}) {
        SCOPED_TRACE(sends_request ? "with its request" : "silent");
        RawClient third(bridge.port());
        if (sends_request) third.send("CONNECT example.test:443 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(third.read_all(3s),
                  "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    EXPECT_EQ(bridge.turned_away_connections(), 2);
    EXPECT_EQ(bridge.active_connections(), 2);
    EXPECT_EQ(upstream.connections(), 2) << "nothing of a refused client reached the upstream";
    second.send("still served");
    EXPECT_EQ(second.read_until("still served"), "echo:still served");

    // One tunnel ends: its place is free again.
    first.reset();
    ASSERT_TRUE(wait_until([&] { return bridge.active_connections() == 1; }, 3s, 20ms));
    bool served = false;
    for (int attempt = 0; attempt < 20 && !served; ++attempt) {
        RawClient again(bridge.port());
        std::string answer = tunnel(again);
        served = answer == ESTABLISHED;
        if (!served) std::this_thread::sleep_for(50ms);  // the ended thread not yet joined
    }
    EXPECT_TRUE(served);
}

TEST_F(BridgeLimitsTest, CloseEndsEveryConnectionWhereverItWaitsAndJoinsItsThread) {
    // Default limits: without close() ending them, these connections would
    // hold their threads for 15 s (upstream handshake) to 120 s (request head).
    ScriptedServer upstream(socks_then(echo));
    // Takes the greeting and never answers it.
    ScriptedServer silent_upstream([](int fd) { testing::read_all_fd(fd, 30s); });
    auto bridge = std::make_unique<AuthenticatedProxyBridge>(testing::upstream_proxy("socks5", upstream.port()));
    auto stuck = std::make_unique<AuthenticatedProxyBridge>(testing::upstream_proxy("socks5", silent_upstream.port()));

    RawClient tunnel(bridge->port());
    tunnel.send("CONNECT example.test:443 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(tunnel.read_until("\r\n\r\n"), ESTABLISHED);
    RawClient half_head(bridge->port());
    half_head.send("CONNECT example.test:443 HTTP/1.1\r\n");
    RawClient in_handshake(stuck->port());
    in_handshake.send("CONNECT example.test:443 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return bridge->active_connections() == 2 && stuck->active_connections() == 1; }, 3s,
                           20ms));
    ASSERT_TRUE(wait_until([&] { return silent_upstream.connections() == 1; }, 3s, 20ms));

    for (auto* b : {bridge.get(), stuck.get()}) {
        auto start = Clock::now();
        b->close();
        EXPECT_LT(Clock::now() - start, 3s);
        // Joined, not merely asked: nothing of it runs any more.
        EXPECT_EQ(b->active_connections(), 0);
    }
    EXPECT_EQ(tunnel.read_all(2s), "");
    EXPECT_EQ(half_head.read_all(2s), "");
    EXPECT_EQ(in_handshake.read_all(2s), "") << "an ended connection gets no 502 of its own";
    bridge.reset();
    stuck.reset();
}

TEST(BridgeNameLookup, HangingLookupFailsAtTheDeadline) {
    // Takes 3 s against a deadline of 200 ms, so the 1 s bound below holds only if the caller
    // doesn't wait for the lookup to finish. It captures nothing, which matters because it may
    // still be running after the call has returned.
    auto hanging = [](const std::string&, int) -> std::vector<proxy_detail::tcp::endpoint> {
        std::this_thread::sleep_for(3s);
        return {};
    };
    auto start = Clock::now();
    try {
        proxy_detail::resolve_with_timeout("upstream.example", 1080, 200ms, hanging);
        FAIL() << "a hanging lookup returned";
    } catch (const AppError& e) {
        EXPECT_NE(std::string(e.what()).find("upstream.example"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("超时"), std::string::npos) << e.what();
    }
    EXPECT_LT(Clock::now() - start, 1s);

    // An error raised by the lookup itself must arrive with its own text and not be reported as a
    // timeout.
    auto failing = [](const std::string&, int) -> std::vector<proxy_detail::tcp::endpoint> {
        throw AppError("无法解析代理地址 nowhere.example：Host not found");
    };
    try {
        proxy_detail::resolve_with_timeout("nowhere.example", 1080, 2s, failing);
        FAIL();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "无法解析代理地址 nowhere.example：Host not found");
    }
    // Uses the default lookup with a numeric address, which needs no name server.
    auto found = proxy_detail::resolve_with_timeout("127.0.0.1", 1080, 2s);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().port(), 1080);
}

// ---- another user on the same machine -------------------------------------------

// Runs a small client as `nobody` that sends a CONNECT and prints what came back.
std::string answer_seen_by_nobody(int port) {
    // Connecting and sending happen outside the `try`, so a failure there prints no ANSWER at all.
    // "ANSWER[]" therefore means that the client did connect and send but got nothing back.
    std::string script =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "),timeout=5)\n"
        "s.sendall(b'CONNECT example.test:443 HTTP/1.1\\r\\n\\r\\n')\n"
        "data=b''\n"
        "try:\n"
        "  while True:\n"
        "    b=s.recv(4096)\n"
        "    if not b: break\n"
        "    data+=b\n"
        "    if b'\\r\\n\\r\\n' in data: break\n"
        "except Exception as e:\n"
        "  pass\n"
        "sys.stdout.write('ANSWER['+data.decode('latin-1')+']')\n";
    // Passing the script through the environment avoids escaping its quotes and line breaks for
    // the shell; the quoted variable expands to a single argument. Supplementary groups are
    // dropped along with the user and group.
    std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c \"$ORVANE_SCRIPT\"";
    ::setenv("ORVANE_SCRIPT", script.c_str(), 1);
    FILE* pipe = ::popen(command.c_str(), "r");
    ::unsetenv("ORVANE_SCRIPT");
    // This text differs from "ANSWER[]", so a client that couldn't start isn't mistaken for a
    // refused one.
    if (!pipe) return "(could not start)";
    std::string out;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST_F(BridgeLimitsTest, ConnectionsFromAnotherUserAreClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    ScriptedServer upstream(socks_then(echo));
    AuthenticatedProxyBridge bridge(testing::upstream_proxy("socks5", upstream.port()));

    EXPECT_EQ(answer_seen_by_nobody(bridge.port()), "ANSWER[]");
    EXPECT_EQ(bridge.refused_connections(), 1);
    EXPECT_EQ(upstream.connections(), 0) << "nothing reached the upstream";

    // The operator's own connections are served as before.
    RawClient client(bridge.port());
    client.send("CONNECT example.test:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_until("\r\n\r\n"), ESTABLISHED);
    client.send("mine");
    EXPECT_EQ(client.read_until("mine"), "echo:mine");
    // Still one: serving the operator's own connection must not add to the refusals.
    EXPECT_EQ(bridge.refused_connections(), 1);
}

}  // namespace
}  // namespace orvane
