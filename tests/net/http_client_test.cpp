/*
 * Drives the HTTP client against real servers that run inside the test process on loopback ports,
 * so status codes, time-outs, cancellation, proxies and TLS are checked over actual sockets. A
 * test builds a Running server, registers the shared routes on it, starts it and then requests
 * addresses made by url(). Routes go in before start(), because from then on a second thread
 * serves from the same object. Timing checks rely on the 1.5 second delay of the slow route: each
 * bound lies below it, so passing means the client gave up before an answer existed.
 */
#include "net/http_client.h"

#include "support/local_ca.h"
#include "support/test_support.h"

#include "support/requirements.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvane;
namespace ot = orvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A local server on a port the system picks, stopped with the object.
template <class Server>
class Running {
public:
    // The arguments go straight to the server's constructor: none for a plain server, the
    // certificate and key paths for a TLS one.
    template <class... Args>
    explicit Running(Args&&... args) : server(std::forward<Args>(args)...) {}
    // Binding happens on the calling thread, so port is set before the listener thread exists and
    // url() is usable once this returns. The wait keeps the caller from going on until the listen
    // loop is really running.
    void start() {
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // stop() makes listen_after_bind() return, which is what lets the join finish; joining first
    // would wait for ever. A server that was never started has no joinable thread.
    ~Running() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
    // The scheme follows from the server type. The path is put right after the port number, so it
    // has to bring its own leading slash.
    std::string url(const std::string& path) const {
        return std::string(std::is_same_v<Server, httplib::SSLServer> ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(port) + path;
    }
    Server server;
    int port = 0;
    std::thread thread;
};

// Limits short enough that a hang fails within seconds. The 5 second read limit still leaves room
// for the slow route, so a test that wants a time-out lowers it itself.
HttpOptions quick() {
    HttpOptions o;
    o.connect_timeout = 2s;
    o.read_timeout = 5s;
    return o;
}

void add_routes(httplib::Server& s) {
    s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"名称":"账号","n":3})", "application/json");
    });
    // Returns the content type as the server received it next to the parsed body, so a test sees
    // what crossed the wire and not what the client meant to send.
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        Json answer = {{"type", req.get_header_value("Content-Type")}, {"body", Json::parse(req.body)}};
        res.set_content(answer.dump(), "application/json");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    // Nothing is sent before the sleep ends, not even the status line, so the client meets
    // complete silence for 1.5 seconds.
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1500ms);
        res.set_content("late", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            4 * 1024 * 1024, "application/octet-stream",
            [](size_t offset, size_t length, httplib::DataSink& sink) {
                // Each 64 KiB block holds one letter picked by its offset: offset 0 gives 'a',
                // 65536 gives 'b', and block 26 starts again at 'a'. The minimum keeps the last
                // chunk within the announced length.
                std::string chunk(std::min<size_t>(length, 64 * 1024), static_cast<char>('a' + (offset / 65536) % 26));
                sink.write(chunk.data(), chunk.size());
                return true;
            });
    });
    // Hands the request's X-Token back as X-Seen, which makes a sent header visible in the
    // response.
    s.Get("/header", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Seen", req.get_header_value("X-Token"));
        res.set_content("ok", "text/plain");
    });
}

}  // namespace

TEST(HttpClient, GetAndPostJson) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    srv.start();
    HttpClient client;
    Json doc = client.get_json(srv.url("/json"), quick());
    EXPECT_EQ(doc["名称"], "账号");
    EXPECT_EQ(doc["n"], 3);

    // Non-ASCII keys and values make the full round trip here: serialised, posted, parsed by the
    // server, and sent back nested under "body".
    HttpResponse echoed = client.post_json(srv.url("/echo"), Json{{"键", "值"}, {"list", {1, 2}}}, quick());
    ASSERT_TRUE(echoed.ok());
    Json answer = echoed.json();
    EXPECT_EQ(answer["type"], "application/json");
    EXPECT_EQ(answer["body"]["键"], "值");

    HttpOptions with_header = quick();
    with_header.headers.emplace_back("X-Token", "abc");
    HttpResponse r = client.get(srv.url("/header"), with_header);
    // The server wrote X-Seen, so this also shows that a header is found whatever the case of its
    // name.
    EXPECT_EQ(r.header("x-seen"), "abc");
}

TEST(HttpClient, ErrorStatusIsAnAnswerButGetJsonRaises) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    srv.start();
    HttpClient client;
    // An error status is an ordinary return value for get(), with the body kept for the caller.
    // get_json() can only return a document, so there the same answer becomes an exception.
    HttpResponse r = client.get(srv.url("/missing"), quick());
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.body, "nope");
    EXPECT_THROW(client.get_json(srv.url("/missing"), quick()), AppError);
}

TEST(HttpClient, RefusedConnectionFailsFastWithConnectKind) {
    HttpClient client;
    auto start = std::chrono::steady_clock::now();
    try {
        client.get("http://127.0.0.1:" + std::to_string(ot::free_loopback_port()) + "/", quick());
        FAIL() << "expected a failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::connect);
        EXPECT_NE(std::string(e.what()).find("网络请求失败"), std::string::npos);
    }
    // The bound equals the connect limit from quick(), so passing shows that the refusal itself
    // ended the attempt and not the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpClient, ReadTimeoutIsASilenceLimitSeparateFromConnect) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    srv.start();
    HttpClient client;
    HttpOptions o = quick();
    // Connecting to a loopback listener takes almost no time, so with 400 ms of allowed silence
    // against a 1500 ms delay it is the read limit that trips.
    o.read_timeout = 400ms;
    auto start = std::chrono::steady_clock::now();
    try {
        client.get(srv.url("/slow"), o);
        FAIL() << "expected a time-out";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.timed_out()) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
    // The same client and route succeed once the limit exceeds the delay, so the time-out left the
    // client usable.
    o.read_timeout = 5s;
    EXPECT_EQ(client.get(srv.url("/slow"), o).body, "late");
}

TEST(HttpClient, RequestStopsWhenItsProgressSaysSo) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    // The shared routes offer /slow for GET only, while post_json() needs a POST handler.
    srv.server.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1500ms);
        res.set_content("late", "text/plain");
    });
    srv.start();
    HttpClient client;
    std::atomic<bool> stop{false};
    // The flag flips at 200 ms, when the server is still asleep and no bytes move. The request can
    // end early only if the progress callback is also called during silence.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    auto start = std::chrono::steady_clock::now();
    try {
        client.post_json(srv.url("/slow"), Json::object(), quick(), [&](std::uint64_t, std::uint64_t) { return !stop; });
        FAIL() << "expected a cancellation";
    } catch (const HttpCancelled& e) {
        EXPECT_EQ(std::string(e.what()), "请求已取消：" + srv.url("/slow"));
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
    // The same client answers the next request normally.
    EXPECT_EQ(client.request("POST", srv.url("/slow"), "{}", quick()).body, "late");
    // The user name and password in the address are dropped from the message, while host and path
    // stay.
    EXPECT_EQ(http_status_message(401, "https://user:pw@h.example/p"), "服务器返回 HTTP 401：https://h.example/p");
}

TEST(HttpClient, EnvironmentProxyIgnoredUnlessAsked) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    srv.start();
    // Nothing listens at this address, so a request through the proxy fails and a direct one
    // succeeds: the outcome tells which way was taken. The variables belong to the whole process
    // and are removed at the end, or later tests would see them.
    std::string dead = "http://127.0.0.1:" + std::to_string(ot::free_loopback_port());
    ::setenv("http_proxy", dead.c_str(), 1);
    ::setenv("HTTP_PROXY", dead.c_str(), 1);
    ::setenv("no_proxy", "", 1);
    // Created after the variables are set, so they are there to be found whether they are read at
    // construction or per request.
    HttpClient client;
    EXPECT_EQ(client.get(srv.url("/json"), quick()).status, 200);
    HttpOptions env = quick();
    env.use_environment_proxy = true;
    EXPECT_THROW(client.get(srv.url("/json"), env), HttpError);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("no_proxy");
}

TEST(HttpClient, PerRequestSocksProxy) {
    ORVANE_REQUIRE(orvane::testing::Requirement::microsocks);
    Running<httplib::Server> srv;
    add_routes(srv.server);
    srv.start();
    int proxy_port = ot::free_loopback_port();
    pid_t proxy = ::fork();
    // The child silences its output and becomes the proxy. _exit(127) is reached only when the
    // exec fails, and it skips the exit handlers and buffered output copied from the test process.
    if (proxy == 0) {
        int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxy_port).c_str(), "-u",
                 "user", "-P", "p@ss:wörd", nullptr);
        ::_exit(127);
    }
    // Ends the proxy on every way out of the test, including the early return made by FAIL().
    // Without waitpid() the ended child would stay behind as a zombie.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{proxy};
    HttpClient client;
    HttpOptions o = quick();
    o.proxy_url = "socks5h://127.0.0.1:" + std::to_string(proxy_port);
    o.proxy_username = "user";
    // The password holds an @, a colon and a non-ASCII letter, which would need escaping inside a
    // proxy address. As a field of its own it has to arrive unchanged.
    o.proxy_password = "p@ss:wörd";
    HttpResponse r;
    // fork() returns before the child has opened its port, so early attempts may fail. Fifty tries
    // with 50 ms pauses give it about 2.5 seconds; if none succeeds, r is never assigned and the
    // status check below reports it.
    for (int i = 0; i < 50; ++i) {  // until microsocks listens
        try {
            r = client.get(srv.url("/json"), o);
            break;
        } catch (const HttpError&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(r.status, 200);

    o.proxy_password = "wrong";
    try {
        client.get(srv.url("/json"), o);
        FAIL() << "a refused proxy login must fail";
    } catch (const HttpError& e) {
        // The error text may describe the failed login but must not repeat the password that was
        // tried.
        EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos) << e.what();
    }

    // The target server is still up, so a client that skipped the failing proxy would get an
    // answer and run into FAIL().
    o.proxy_url = "socks5h://127.0.0.1:" + std::to_string(ot::free_loopback_port());
    try {
        client.get(srv.url("/json"), o);
        FAIL() << "a dead proxy must not fall back to a direct connection";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::proxy) << e.what();
    }
}

TEST(HttpClient, HttpsWithOwnCaFile) {
    const ot::LocalCertificates& certificates = ot::local_certificates();
    Running<httplib::SSLServer> srv(certificates.cert.c_str(), certificates.key.c_str());
    add_routes(srv.server);
    srv.start();
    HttpClient client;
    // Verification stays on: without the CA the certificate is refused.
    try {
        client.get(srv.url("/json"), quick());
        FAIL() << "an unknown CA must be refused";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::tls) << e.what();
    }
    // Only ca_file differs from the refused request, so it alone accounts for the certificate now
    // being accepted.
    HttpOptions o = quick();
    o.ca_file = certificates.ca;
    EXPECT_EQ(client.get_json(srv.url("/json"), o)["n"], 3);
}

TEST(HttpClient, DownloadStreamsWithProgressAndCancels) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    srv.start();
    ot::TempDir dir;
    HttpClient client;
    fs::path target = dir / "big.bin";
    std::uint64_t last = 0, calls = 0;
    std::uint64_t n = client.download(srv.url("/big"), target, quick(), [&](std::uint64_t got, std::uint64_t total) {
        EXPECT_GE(got, last);
        last = got;
        ++calls;
        // A zero total is let through, since the length may not be known before the response
        // headers arrive.
        if (total) {
            EXPECT_EQ(total, 4u * 1024 * 1024);
        }
        return true;
    });
    EXPECT_EQ(n, 4u * 1024 * 1024);
    EXPECT_EQ(fs::file_size(target), 4u * 1024 * 1024);
    EXPECT_GT(calls, 0u);

    fs::path cancelled = dir / "cancel.bin";
    // Returning false from 512 KiB on cancels in mid-transfer, when part of the body has already
    // arrived; even so, no file may remain under the target name.
    EXPECT_THROW(client.download(srv.url("/big"), cancelled, quick(), [](std::uint64_t got, std::uint64_t) {
        return got < 512 * 1024;
    }),
                 HttpCancelled);
    EXPECT_FALSE(fs::exists(cancelled));

    fs::path missing = dir / "missing.bin";
    // The 404 carries a body of its own, which must not end up in the target file.
    EXPECT_THROW(client.download(srv.url("/missing"), missing, quick()), AppError);
    EXPECT_FALSE(fs::exists(missing));
}

TEST(HttpClient, StreamHandsOverTheBodyWithItsHeadAndStops) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    srv.start();
    HttpClient client;
    std::string body;
    std::string length_seen;
    HttpResponse head = client.stream(srv.url("/big"), quick(), [&](std::string_view bytes, const HttpResponse& h) {
        EXPECT_EQ(h.status, 200);
        length_seen = h.header("Content-Length");
        body.append(bytes);
        return true;
    });
    EXPECT_EQ(head.status, 200);
    // Bytes handed to the sink are not collected in the returned response as well.
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(length_seen, std::to_string(4 * 1024 * 1024));
    ASSERT_EQ(body.size(), 4u * 1024 * 1024);
    // Byte 65536 is the first of the second block, so the letters check the order of the pieces
    // and not just their total size.
    EXPECT_EQ(body[0], 'a');
    EXPECT_EQ(body[65536], 'b');

    // An error page never reaches the sink.
    bool called = false;
    HttpResponse missing = client.stream(srv.url("/missing"), quick(), [&](std::string_view, const HttpResponse&) {
        called = true;
        return true;
    });
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(called);

    std::uint64_t got = 0;
    EXPECT_THROW(client.stream(srv.url("/big"), quick(),
                               [&](std::string_view bytes, const HttpResponse&) {
                                   // Counting comes before the test, so got ends at or a little
                                   // above 256 KiB; staying below 4 MiB shows that the rest was
                                   // never delivered.
                                   got += bytes.size();
                                   return got < 256 * 1024;
                               }),
                 HttpCancelled);
    EXPECT_LT(got, 4u * 1024 * 1024);

    // The progress callback stops a transfer that has gone silent.
    auto started = std::chrono::steady_clock::now();
    // This sink accepts everything, so only the second callback can end the request, which it does
    // once 200 ms have passed.
    EXPECT_THROW(client.stream(srv.url("/slow"), quick(), [](std::string_view, const HttpResponse&) { return true; },
                               [&](std::uint64_t, std::uint64_t) {
                                   return std::chrono::steady_clock::now() - started < 200ms;
                               }),
                 HttpCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
}
