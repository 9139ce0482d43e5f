/*
 * Drives a local proxy bridge over real sockets and checks both what the client gets back and what
 * the upstream proxy receives. A registry turns proxy settings into a bridge on a loopback port; a
 * raw client sends CONNECT or plain requests to that port, and the bridge carries them on with the
 * upstream's credentials. The upstream is a real Microsocks or Tinyproxy, or a scripted server
 * that records the bytes it is sent. Scripted handlers run beside the test thread, so their
 * records are guarded by a mutex and are read only after an answer has come back. The remaining
 * tests cover how bridges are shared and closed, and how the target is parsed from a request head
 * without a socket.
 */
#include "proxy/proxy_bridge.h"

#include "common/app_error.h"
#include "common/base64.h"
#include "platform/local_secret.h"
#include "proxy/proxy_fixture.h"
#include "support/requirements.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace orvane {
namespace {

using testing::Microsocks;
using testing::RawClient;
using testing::ScriptedServer;
using testing::TargetSite;
using testing::Tinyproxy;

// Compared against everything the client reads up to the end of the connection, so a match also
// shows that the bridge closes afterwards and adds no text from the upstream.
const std::string BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
// The bridge's own wording. The scripted HTTP upstream below answers with a lower-case
// "established", so an exact match shows that the upstream's head is not simply passed on.
const std::string ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Objects local to a test body, such as upstreams and clients, are destroyed before this fixture,
// so a bridge normally outlives the upstream it points to.
class ProxyBridgeTest : public ::testing::Test {
protected:
    testing::SecretKeyScope secrets;
    testing::TempDir dir;
    ProxyBridgeRegistry registry;

    // Runs before the members are destroyed, so the bridges end while the key scope and the
    // directory still exist. One test has already closed the registry by then, so close() must
    // bear a second call.
    ~ProxyBridgeTest() override { registry.close(); }

    // Equal settings lead to the same bridge, so asking twice for one upstream gives the same
    // port.
    int bridge_for(const ProxyEndpoint& proxy) { return testing::endpoint_port(registry.endpoint(proxy)); }

    // Opens a tunnel through the bridge and returns the bridge's answer head.
    static std::string open_tunnel(RawClient& client, const std::string& authority) {
        // The authority goes into both the request line and Host, and must already carry its port,
        // and brackets if it is an IPv6 literal.
        client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        // Waiting for the blank line keeps the caller from sending tunnel bytes before the bridge
        // has answered.
        return client.read_until("\r\n\r\n");
    }

    static std::string get_hello_over(RawClient& client, int target_port) {
        // "Connection: close" makes the target end the stream. Without it read_all() would have no
        // end to wait for on a kept-alive connection.
        client.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target_port) +
                    "\r\nConnection: close\r\n\r\n");
        return client.read_all();
    }
};

// ---- the real upstreams ------------------------------------------------------

TEST_F(ProxyBridgeTest, TunnelThroughMicrosocksWithCredentialsReachesTarget) {
    ORVANE_REQUIRE(orvane::testing::Requirement::microsocks);
    TargetSite site;
    // The colon in the password matters: SOCKS5 sends user and password as two fields with
    // lengths, so it must arrive as part of the password and not as a separator.
    Microsocks socks("bridgeuser", "s3cret:pass");
    int port = bridge_for(testing::upstream_proxy("socks5", socks.port(), "bridgeuser", "s3cret:pass"));

    RawClient client(port);
    ASSERT_EQ(open_tunnel(client, "127.0.0.1:" + std::to_string(site.port())), ESTABLISHED);
    std::string answer = get_hello_over(client, site.port());
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find(testing::HELLO_BODY), std::string::npos);
}

TEST_F(ProxyBridgeTest, PlainRequestThroughMicrosocksReachesTarget) {
    ORVANE_REQUIRE(orvane::testing::Requirement::microsocks);
    TargetSite site;
    Microsocks socks("u1", "p1");
    int port = bridge_for(testing::upstream_proxy("socks5", socks.port(), "u1", "p1"));

    RawClient client(port);
    // The full URL in the request line is the form a client uses towards a proxy for plain HTTP;
    // there is no CONNECT and no tunnel head to read first.
    client.send("GET " + site.url("/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.port()) +
                "\r\nConnection: close\r\n\r\n");
    std::string answer = client.read_all();
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find(testing::HELLO_BODY), std::string::npos);
}

TEST_F(ProxyBridgeTest, TunnelAndPlainRequestThroughTinyproxyWithBasicAuth) {
    ORVANE_REQUIRE(orvane::testing::Requirement::tinyproxy);
    TargetSite site;
    Tinyproxy http(dir.path(), "webuser", "webpass");
    int port = bridge_for(testing::upstream_proxy("http", http.port(), "webuser", "webpass"));

    {
        RawClient client(port);
        ASSERT_EQ(open_tunnel(client, "127.0.0.1:" + std::to_string(site.port())), ESTABLISHED);
        EXPECT_NE(get_hello_over(client, site.port()).find(testing::HELLO_BODY), std::string::npos);
    }
    {
        RawClient client(port);
        // The client brings an authorization of its own that does not match the upstream's user.
        // The request succeeds only if the bridge puts its own credentials in place of it.
        client.send("GET " + site.url("/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.port()) +
                    "\r\nProxy-Authorization: Basic d3Jvbmc6d3Jvbmc=\r\nConnection: close\r\n\r\n");
        std::string answer = client.read_all();
        EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
        EXPECT_NE(answer.find(testing::HELLO_BODY), std::string::npos);
    }
}

TEST_F(ProxyBridgeTest, RejectedCredentialsOfRealUpstreamsGiveBadGateway) {
    ORVANE_REQUIRE(orvane::testing::Requirement::microsocks);
    ORVANE_REQUIRE(orvane::testing::Requirement::tinyproxy);
    TargetSite site;
    Microsocks socks("right", "right");
    Tinyproxy http(dir.path(), "right", "right");
    struct Case {
        const char* name;
        ProxyEndpoint proxy;
    };
    // The settings differ in protocol, port, user or password, so each case gets its own bridge,
    // while both upstreams accept only "right" with "right".
    std::vector<Case> cases = {
        {"socks5 wrong password", testing::upstream_proxy("socks5", socks.port(), "right", "wrong")},
        {"socks5 no credentials", testing::upstream_proxy("socks5", socks.port())},
        {"http wrong password", testing::upstream_proxy("http", http.port(), "right", "wrong")},
        {"http wrong user", testing::upstream_proxy("https", http.port(), "wrong", "right")},
    };
    for (const Case& c : cases) {
        RawClient client(bridge_for(c.proxy));
        client.send("CONNECT 127.0.0.1:" + std::to_string(site.port()) + " HTTP/1.1\r\n\r\n");
        // Reading to the end shows that a refusal such as Tinyproxy's own error answer is replaced
        // and not forwarded.
        EXPECT_EQ(client.read_all(), BAD_GATEWAY) << c.name;
    }
    // Refused credentials must not make the bridge fall back to a direct connection to the target.
    EXPECT_EQ(site.hits(), 0);
}

TEST_F(ProxyBridgeTest, StoppedUpstreamGivesBadGateway) {
    ORVANE_REQUIRE(orvane::testing::Requirement::microsocks);
    Microsocks socks("u", "p");
    int port = bridge_for(testing::upstream_proxy("socks5", socks.port(), "u", "p"));
    // The bridge is created before the upstream goes away, so the failure has to surface on the
    // client's request and not when the endpoint is set up.
    socks.stop();
    RawClient client(port);
    client.send("CONNECT example.test:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_all(), BAD_GATEWAY);
}

// ---- scripted SOCKS5 upstreams -------------------------------------------------

struct SocksLog {
    // Guards the three strings, which the upstream's handler writes and the test reads. They
    // describe the latest connection only; a further one overwrites them.
    std::mutex mutex;
    std::string greeting;
    std::string auth;
    std::string request;
};

// A SOCKS5 server that answers `method` to the greeting, `auth_status` to the
// credentials, `connect_reply` to the connect request, then echoes with a
// prefix until the client closes.
ScriptedServer::Handler socks_script(SocksLog& log, char method, char auth_status = 0x00,
                                     std::string connect_reply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10)) {
    // The log is captured by reference, so it must be declared before the ScriptedServer that uses
    // the script and outlive it. The other values are copied because the parameters are gone when
    // the handler runs.
    return [&log, method, auth_status, connect_reply](int fd) {
        std::string greeting = testing::read_some_fd(fd, 64, 5s);
        {
            // Stored before the reply is written, so once the client has its answer the record is
            // complete. The inner block releases the lock before the socket is used again.
            std::lock_guard<std::mutex> guard(log.mutex);
            log.greeting = greeting;
        }
        // SOCKS5 version, then the chosen method. The explicit length and the char append keep a
        // method of 0x00 as a real byte.
        testing::write_fd(fd, std::string("\x05", 1) + method);
        // The cast is needed where char is signed: the byte is then -1 and would never equal the
        // int 0xFF, which is 255. This value means that no offered method is acceptable.
        if (method == static_cast<char>(0xFF)) return;
        // 0x02 is user name and password, which adds one more round before the connect request.
        // With 0x00 the client goes straight on to that request.
        if (method == 0x02) {
            std::string auth = testing::read_some_fd(fd, 600, 5s);
            {
                std::lock_guard<std::mutex> guard(log.mutex);
                log.auth = auth;
            }
            // The sub-negotiation has its own version byte, 1, and not the 5 used elsewhere. Any
            // status but 0 is a refusal and ends the script.
            testing::write_fd(fd, std::string("\x01", 1) + auth_status);
            if (auth_status != 0x00) return;
        }
        std::string request = testing::read_some_fd(fd, 600, 5s);
        {
            std::lock_guard<std::mutex> guard(log.mutex);
            log.request = request;
        }
        // Sent exactly as given, so a caller can pass a refusal or a truncated reply to test how
        // the bridge reads it.
        testing::write_fd(fd, connect_reply);
        // The prefix is added per read, not per message, which proves the bytes went to the
        // upstream and back. Callers send short words so that one word arrives in one read.
        for (;;) {
            std::string data = testing::read_some_fd(fd, 65536, 5s);
            if (data.empty()) return;
            testing::write_fd(fd, "echo:" + data);
        }
    };
}

// Builds the expected bytes: version 5, command 1 (connect), a reserved 0, address type 3 (domain
// name), one length byte, the host, then the port with its high byte first. Port 443 becomes 0x01
// 0xBB. The single length byte limits the host to 255 bytes.
std::string socks_connect_request(const std::string& host, int port) {
    // The length is given because the literal contains a zero byte, at which a plain C string
    // would end.
    std::string out("\x05\x01\x00\x03", 4);
    out.push_back(static_cast<char>(host.size()));
    out += host;
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
    return out;
}

TEST_F(ProxyBridgeTest, SocksWithoutCredentialsOffersOnlyNoAuthAndUsesDomainAddresses) {
    SocksLog log;
    ScriptedServer upstream(socks_script(log, 0x00));
    int port = bridge_for(testing::upstream_proxy("socks5", upstream.port()));

    struct Case {
        std::string authority;
        std::string expected_host;
        int expected_port;
    };
    std::vector<Case> cases = {
        {"example.test:443", "example.test", 443},
        {"1.2.3.4:8443", "1.2.3.4", 8443},
        {"B\xC3\xBC" "cher.Example:443", "xn--bcher-kva.example", 443},
        {"[::1]:443", "::1", 443},
    };
    for (const Case& c : cases) {
        // A new client per case on the same port: one bridge opens a separate upstream connection
        // for each of them.
        RawClient client(port);
        ASSERT_EQ(open_tunnel(client, c.authority), ESTABLISHED) << c.authority;
        client.send("ping");
        EXPECT_EQ(client.read_until("ping"), "echo:ping");
        // Released at the end of each round, before the next connection's handler needs it.
        std::lock_guard<std::mutex> guard(log.mutex);
        // Version 5, one method offered, and that method is 0x00, no authentication.
        EXPECT_EQ(log.greeting, std::string("\x05\x01\x00", 3)) << c.authority;
        EXPECT_EQ(log.request, socks_connect_request(c.expected_host, c.expected_port)) << c.authority;
    }
}

TEST_F(ProxyBridgeTest, SocksWithCredentialsSendsThemInSubnegotiation) {
    SocksLog log;
    ScriptedServer upstream(socks_script(log, 0x02));
    // Non-ASCII text makes byte and character counts differ: in UTF-8 the user name has 2
    // characters but 6 bytes, the password 8 characters but 9 bytes.
    int port = bridge_for(testing::upstream_proxy("socks5", upstream.port(), "用户", "pässword"));
    RawClient client(port);
    ASSERT_EQ(open_tunnel(client, "example.test:443"), ESTABLISHED);
    std::lock_guard<std::mutex> guard(log.mutex);
    // Two methods are offered, 0x00 and 0x02, so with credentials the choice is left to the
    // upstream.
    EXPECT_EQ(log.greeting, std::string("\x05\x02\x00\x02", 4));
    std::string user = "用户", password = "pässword";
    // Version 1, then each field behind its length in bytes, here 6 and 9. Character counts would
    // cut both fields short.
    EXPECT_EQ(log.auth, std::string("\x01", 1) + static_cast<char>(user.size()) + user +
                            static_cast<char>(password.size()) + password);
}

TEST_F(ProxyBridgeTest, SocksRefusalsGiveBadGateway) {
    struct Case {
        const char* name;
        char method;
        char auth_status;
        std::string connect_reply;
    };
    // Each case fails at a different step: the greeting, the credentials, the connect request, and
    // the reading of its reply. The first two end before the connect reply is used. In the third,
    // the second byte, 5, is the refusal; in the last, one byte is too little to count as success.
    std::vector<Case> cases = {
        {"method 0xFF", static_cast<char>(0xFF), 0x00, ""},
        {"credentials rejected", 0x02, 0x01, ""},
        {"connect refused", 0x02, 0x00, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
        {"short connect reply", 0x00, 0x00, std::string("\x05", 1)},
    };
    for (const Case& c : cases) {
        // Declared before the server in each round, so the handler's reference stays valid until
        // the server is gone.
        SocksLog log;
        ScriptedServer upstream(socks_script(log, c.method, c.auth_status, c.connect_reply));
        RawClient client(bridge_for(testing::upstream_proxy("socks5", upstream.port(), "u", "p")));
        client.send("CONNECT example.test:443 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.read_all(), BAD_GATEWAY) << c.name;
    }
}

// A SOCKS upstream leads straight to the target, so the target must see what an ordinary web
// server expects: a path in the request line and no headers meant for a proxy.
TEST_F(ProxyBridgeTest, PlainRequestThroughSocksIsRewrittenToOriginForm) {
    std::mutex mutex;
    std::string received;
    // SOCKS5 without authentication, then acts as the target site itself.
    ScriptedServer upstream([&](int fd) {
        testing::read_some_fd(fd, 64, 5s);
        testing::write_fd(fd, std::string("\x05\x00", 2));
        testing::read_some_fd(fd, 600, 5s);
        testing::write_fd(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
        // Waits for the body too, so the recorded text shows that it was forwarded directly behind
        // the rewritten head.
        std::string request = testing::read_until_fd(fd, "\r\n\r\nbody", 5s);
        {
            std::lock_guard<std::mutex> guard(mutex);
            received = request;
        }
        testing::write_fd(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    });
    RawClient client(bridge_for(testing::upstream_proxy("socks5", upstream.port())));
    // A kept-alive plain connection would carry the next request to this
    // target too, so the bridge asks for one request per connection.
    client.send("POST http://Site.Test/path?q=1 HTTP/1.1\r\nHost: site.test\r\nX-Keep: Value  \r\n"
                "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: 300\r\n"
                "Content-Length: 4\r\n\r\nbody");
    // The target's answer comes back byte for byte; only the request is rewritten.
    EXPECT_EQ(client.read_all(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    std::lock_guard<std::mutex> guard(mutex);
    // The scheme and host leave the request line, and the three connection headers are dropped in
    // favour of one "Connection: close" at the end. Other headers keep their order and even the
    // trailing spaces of X-Keep.
    EXPECT_EQ(received,
              "POST /path?q=1 HTTP/1.1\r\nHost: site.test\r\nX-Keep: Value  \r\nContent-Length: 4\r\n"
              "Connection: close\r\n\r\nbody");
}

// Each direction of a tunnel ends on its own. The bridge must pass the client's end of sending on
// to the upstream, yet keep the way back open until the answer is through.
TEST_F(ProxyBridgeTest, ClientHalfCloseStillDeliversTheAnswer) {
    ScriptedServer upstream([&](int fd) {
        testing::read_some_fd(fd, 64, 5s);
        testing::write_fd(fd, std::string("\x05\x00", 2));
        testing::read_some_fd(fd, 600, 5s);
        testing::write_fd(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
        // Answers only once the client has finished sending.
        std::string request = testing::read_all_fd(fd, 5s);
        // The count proves that nothing was lost before the half close: the ten digits sent below
        // give "got 10 bytes".
        testing::write_fd(fd, "got " + std::to_string(request.size()) + " bytes");
    });
    RawClient client(bridge_for(testing::upstream_proxy("socks5", upstream.port())));
    ASSERT_EQ(open_tunnel(client, "example.test:80"), ESTABLISHED);
    client.send("0123456789");
    client.shutdown_send();
    EXPECT_EQ(client.read_all(), "got 10 bytes");
}

// ---- scripted HTTP upstreams ----------------------------------------------------

TEST_F(ProxyBridgeTest, HttpUpstreamRefusalsGiveBadGateway) {
    struct Case {
        const char* name;
        std::string answer;
    };
    // Besides a plain refusal, a status line with 200 but nothing after the code is not accepted
    // as an open tunnel, and neither is a connection that ends without a head.
    std::vector<Case> cases = {
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
        {"status code alone", "HTTP/1.1 200\r\n\r\n"},
        {"closed without answer", ""},
    };
    for (const Case& c : cases) {
        ScriptedServer upstream([&](int fd) {
            testing::read_until_fd(fd, "\r\n\r\n", 5s);
            testing::write_fd(fd, c.answer);
        });
        // The case name serves as the password, so each round has its own bridge even if a new
        // upstream happens to get the port of an earlier one.
        RawClient client(bridge_for(testing::upstream_proxy("http", upstream.port(), "u", c.name)));
        client.send("CONNECT example.test:443 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.read_all(), BAD_GATEWAY) << c.name;
    }
}

TEST_F(ProxyBridgeTest, HttpConnectCarriesBasicCredentialsAndEarlyBytesBothWays) {
    std::mutex mutex;
    std::string received;
    ScriptedServer upstream([&](int fd) {
        std::string request = testing::read_until_fd(fd, "\r\n\r\n", 5s);
        {
            std::lock_guard<std::mutex> guard(mutex);
            received = request;
        }
        // Head and first tunnel bytes go out in one write, so the bridge may well read them
        // together and must keep what follows the blank line.
        testing::write_fd(fd, "HTTP/1.1 200 Connection established\r\n\r\nbanner");
        // Reads exactly the 5 bytes of "hello", which the client sent along with its CONNECT
        // before any answer.
        testing::write_fd(fd, "echo:" + testing::read_exact_fd(fd, 5, 5s));
        testing::write_fd(fd, "echo:" + testing::read_exact_fd(fd, 4, 5s));
    });
    RawClient client(bridge_for(testing::upstream_proxy("http", upstream.port(), "user", "pa:ss")));
    client.send("CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\nhello");
    // The upstream's bytes behind its blank line and the client's behind its
    // CONNECT both belong to the tunnel.
    EXPECT_EQ(client.read_until("echo:hello"), ESTABLISHED + "bannerecho:hello");
    client.send("more");
    EXPECT_EQ(client.read_until("more"), "echo:more");
    std::lock_guard<std::mutex> guard(mutex);
    // The bridge writes the CONNECT head itself and keeps the brackets of the IPv6 literal. Basic
    // credentials split at the first colon, so "user:pa:ss" still means the password "pa:ss".
    EXPECT_EQ(received, "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Authorization: Basic " +
                            base64_encode("user:pa:ss") + "\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST_F(ProxyBridgeTest, PlainRequestThroughHttpUpstreamCarriesOnlyTheBridgeAuthorization) {
    std::mutex mutex;
    std::string received;
    ScriptedServer upstream([&](int fd) {
        std::string request = testing::read_until_fd(fd, "\r\n\r\nxy", 5s);
        {
            std::lock_guard<std::mutex> guard(mutex);
            received = request;
        }
        testing::write_fd(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    RawClient client(bridge_for(testing::upstream_proxy("http", upstream.port(), "me", "secret")));
    // Two authorization headers in different letter case, one before and one after another header:
    // both must go, whatever their spelling or place.
    client.send("POST http://site.test/form HTTP/1.1\r\nHost: site.test\r\nproxy-authorization: Basic Zm9vOmJhcg==\r\n"
                "Content-Length: 2\r\nPROXY-AUTHORIZATION: Digest x\r\n\r\nxy");
    // The answer is framed by its Content-Length, so the test stops at the body and does not
    // depend on when the connection closes.
    EXPECT_EQ(client.read_until("ok"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    std::lock_guard<std::mutex> guard(mutex);
    // Towards an HTTP upstream the full URL stays in the request line, unlike the SOCKS case,
    // because that proxy still has to find the target. "Connection: close" is added although the
    // client sent no such header.
    EXPECT_EQ(received, "POST http://site.test/form HTTP/1.1\r\nHost: site.test\r\nContent-Length: 2\r\n"
                        "Proxy-Authorization: Basic " + base64_encode("me:secret") + "\r\nConnection: close\r\n\r\nxy");
}

// ---- bad input on the bridge's own socket --------------------------------------

TEST_F(ProxyBridgeTest, BadInputIsAnsweredAndTheBridgeKeepsServing) {
    SocksLog log;
    ScriptedServer upstream(socks_script(log, 0x00));
    int port = bridge_for(testing::upstream_proxy("socks5", upstream.port()));

    {
        RawClient client(port);  // connects and closes at once
    }
    {
        RawClient silent(port);
        // The client ends its side without a byte. There is no request to refuse, so the bridge
        // closes silently instead of sending a 502.
        silent.shutdown_send();
        EXPECT_EQ(silent.read_all(), "") << "nothing sent, nothing answered";
    }
    struct Case {
        const char* name;
        std::string bytes;
        bool half_close;
    };
    // The binary case holds no blank line, so only the half close tells the bridge that no more is
    // coming. The last case has no blank line either, but its 140000 bytes must be refused by size
    // while the client is still connected. Port 99999 is above the highest port, 65535.
    std::vector<Case> cases = {
        {"one token", "GARBAGE\r\n\r\n", false},
        {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true},
        {"connect without port", "CONNECT example.test HTTP/1.1\r\n\r\n", false},
        {"connect with bad port", "CONNECT example.test:http HTTP/1.1\r\n\r\n", false},
        {"url with bad port", "GET http://example.test:99999/ HTTP/1.1\r\n\r\n", false},
        {"no host anywhere", "GET /index.html HTTP/1.1\r\nAccept: */*\r\n\r\n", false},
        {"header block over the limit", "GET http://example.test/ HTTP/1.1\r\nX: " + std::string(140000, 'a'), false},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        client.send(c.bytes);
        if (c.half_close) client.shutdown_send();
        EXPECT_EQ(client.read_all(), BAD_GATEWAY) << c.name;
    }
    // Same port as all the bad clients before: none of them may have ended the bridge or used up
    // its ability to open tunnels.
    RawClient client(port);
    ASSERT_EQ(open_tunnel(client, "example.test:443"), ESTABLISHED);
    client.send("still");
    EXPECT_EQ(client.read_until("still"), "echo:still");
}

TEST_F(ProxyBridgeTest, ManyParallelTunnels) {
    SocksLog log;
    ScriptedServer upstream(socks_script(log, 0x00));
    int port = bridge_for(testing::upstream_proxy("socks5", upstream.port()));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // Each thread sends a different word, so bytes that crossed from one tunnel into another would
    // show up as a wrong echo.
    for (int i = 0; i < 50; ++i)
        threads.emplace_back([&, i] {
            RawClient client(port);
            // A failure simply leaves the counter short, and the check after the joins reports it
            // on the test's own thread.
            if (open_tunnel(client, "example.test:443") != ESTABLISHED) return;
            std::string word = "w" + std::to_string(i);
            client.send(word);
            if (client.read_until(word) == "echo:" + word) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 50);
}

// ---- the registry -----------------------------------------------------------------

TEST_F(ProxyBridgeTest, RegistrySharesBridgesByUpstreamSettings) {
    ProxyEndpoint a = testing::upstream_proxy("socks5", 1080, "user", "pass");
    ProxyEndpoint b = testing::upstream_proxy("socks5", 1080, "user", "pass");
    b.name = "another profile";
    // Name and id do not influence which bridge is used; protocol, host, port, user and password
    // do.
    b.proxy_id = ProxyEndpoint::new_proxy_id();
    // The same password protected twice gives two different texts. This makes the next check
    // meaningful: the bridges can only be shared if the clear passwords are compared.
    ASSERT_NE(a.password_secret, b.password_secret);
    EXPECT_EQ(registry.endpoint(a), registry.endpoint(b));

    ProxyEndpoint other_password = testing::upstream_proxy("socks5", 1080, "user", "pass2");
    ProxyEndpoint other_host = testing::upstream_proxy("socks5", 1080, "user", "pass");
    other_host.host = "127.0.0.2";
    ProxyEndpoint other_protocol = testing::upstream_proxy("http", 1080, "user", "pass");
    // Each of the three changes one setting of a, so with a itself the set must hold four
    // endpoints.
    std::set<std::string> endpoints = {registry.endpoint(a), registry.endpoint(other_password),
                                       registry.endpoint(other_host), registry.endpoint(other_protocol)};
    EXPECT_EQ(endpoints.size(), 4u);
    // Still four, since b and the repeated calls for a added no bridge.
    EXPECT_EQ(registry.size(), 4u);
    EXPECT_EQ(registry.endpoint(a).rfind("http://127.0.0.1:", 0), 0u);
}

TEST_F(ProxyBridgeTest, ConcurrentCallersGetOneBridge) {
    ProxyEndpoint proxy = testing::upstream_proxy("http", 3128, "user", "pass");
    std::mutex mutex;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            // Called outside the lock, so the threads really compete inside the registry. Looking
            // up and creating a bridge must be one step there, or two threads could each create
            // one.
            std::string endpoint = registry.endpoint(proxy);
            std::lock_guard<std::mutex> guard(mutex);
            seen.insert(endpoint);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(registry.size(), 1u);
}

// Pins the exact input of the digest, including field order and separator. The clear password is a
// separate argument and password_secret is left unset, so the key does not depend on the protected
// form.
TEST_F(ProxyBridgeTest, KeyIsDigestOfRawFields) {
    ProxyEndpoint proxy;
    proxy.protocol = "socks5";
    proxy.host = "h";
    proxy.port = 1;
    proxy.username = "u";
    // sha256("socks5|h|1|u|p")
    EXPECT_EQ(ProxyBridgeRegistry::key(proxy, "p"), "13ddd142873a08d053f524554eff9d81829d50771a00ce5c26e2db2d41aa5dcb");
}

TEST_F(ProxyBridgeTest, UnreadablePasswordCreatesNoBridge) {
    ProxyEndpoint proxy = testing::upstream_proxy("socks5", 1080, "user", "pass");
    // Clear text in the place of the protected form. It must be refused with an error and not be
    // used as the password.
    proxy.password_secret = "pass";
    try {
        registry.endpoint(proxy);
        FAIL() << "clear text accepted";
    } catch (const AppError& error) {
        EXPECT_STREQ(error.what(), "代理密码不是受保护格式，请在代理设置中重新填写。");
    }
    // The error comes before anything is registered, so no bridge with unusable credentials stays
    // behind.
    EXPECT_EQ(registry.size(), 0u);
}

TEST_F(ProxyBridgeTest, ClosedRegistryStopsListeningAndEndsItsTunnels) {
    SocksLog log;
    ScriptedServer upstream(socks_script(log, 0x00));
    int port = bridge_for(testing::upstream_proxy("socks5", upstream.port()));
    RawClient client(port);
    ASSERT_EQ(open_tunnel(client, "example.test:443"), ESTABLISHED);
    // Closed while the tunnel is still open, so close() has to end running connections and not
    // just the listening socket.
    registry.close();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_FALSE(testing::wait_port_open(port, 200ms));
    // The tunnel ended with its bridge: the client reads the end at once.
    EXPECT_EQ(client.read_all(2s), "");
}

// ---- where a request goes ----------------------------------------------------------

TEST(BridgeTarget, FirstRequestNamesTheTarget) {
    struct Case {
        std::string headers;
        BridgeTarget expected;
    };
    // The host of a CONNECT keeps its letter case, while hosts from a URL or a Host header become
    // lower case. A missing or empty port falls back to 443 for CONNECT and https, otherwise 80. A
    // URL in the request line wins over Host, brackets are removed, and method and header names
    // match in any case. An https URL without CONNECT is not a tunnel, hence the false.
    std::vector<Case> cases = {
        {"CONNECT example.test:443 HTTP/1.1\r\n\r\n", {"example.test", 443, true}},
        {"connect Example.Test:8443 HTTP/1.1\r\n\r\n", {"Example.Test", 8443, true}},
        {"CONNECT example.test: HTTP/1.1\r\n\r\n", {"example.test", 443, true}},
        {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", {"2001:db8::1", 443, true}},
        {"GET http://Site.Test/a?b=1 HTTP/1.1\r\nHost: other\r\n\r\n", {"site.test", 80, false}},
        {"GET https://site.test/ HTTP/1.1\r\n\r\n", {"site.test", 443, false}},
        {"GET http://site.test:8080/ HTTP/1.1\r\n\r\n", {"site.test", 8080, false}},
        {"GET /a HTTP/1.1\r\nAccept: x\r\nHOST:  site.test:81 \r\n\r\n", {"site.test", 81, false}},
        {"GET /a HTTP/1.1\r\nhost: site.test\r\n\r\n", {"site.test", 80, false}},
        {"GET /a HTTP/1.1\r\nHost: site.test:\r\n\r\n", {"site.test", 80, false}},
        {"GET /a HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", {"::1", 8080, false}},
        {"GET\thttp://tab.test/ HTTP/1.1\r\n\r\n", {"tab.test", 80, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(AuthenticatedProxyBridge::_target(c.headers), c.expected) << c.headers;

    // Inputs that name no usable target: no second word, a CONNECT without a port, ports that are
    // not numbers or lie above 65535, and a path without a Host header.
    for (const std::string bad : {"", "GET\r\n\r\n", "CONNECT host HTTP/1.1\r\n\r\n", "CONNECT host:x HTTP/1.1\r\n\r\n",
                                  "CONNECT host:70000 HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                                  "GET http://site.test:abc/ HTTP/1.1\r\n\r\n"}) {
        try {
            AuthenticatedProxyBridge::_target(bad);
            // Records the failure without leaving the test, so the remaining inputs are still
            // tried.
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const AppError&) {
        }
    }
    try {
        AuthenticatedProxyBridge::_target("X\r\n\r\n");
    } catch (const AppError& error) {
        EXPECT_STREQ(error.what(), "代理请求格式无效。");
    }
}

}  // namespace
}  // namespace orvane
