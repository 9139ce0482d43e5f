/*
 * Runs the HTTP client against servers on the loopback interface and checks its replies, failures,
 * time limits, cancellation, proxies, certificates and size limits. Most tests register the common
 * routes on a Running server, start it, and only then ask it for URLs, since the port is not known
 * earlier. They begin with the short time limits of quick() and change the one option under test.
 * Replies that must never end come from FloodingServer, which writes raw bytes to a socket.
 * Failures are told apart by exception type and kind, and often by their text, which must be
 * Chinese and must not give away secrets.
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
#include <poll.h>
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
    // The arguments go straight to the server's constructor: none for plain HTTP, the certificate
    // and key paths for HTTPS.
    template <class... Args>
    explicit Running(Args&&... args) : server(std::forward<Args>(args)...) {}
    // Routes have to be added before this call, because the server's threads read them once it
    // listens. Binding happens on the caller's thread, so port is set before the listening thread
    // exists. The loop then waits until the server runs, so that a test's first request is not
    // sent too early.
    void start() {
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Running() {
        // stop() makes the listening call return, which lets the join finish. joinable() covers an
        // object that was never started; a thread left unjoined would end the program when it is
        // destroyed.
        server.stop();
        if (thread.joinable()) thread.join();
    }
    std::string url(const std::string& path) const {
        return std::string(std::is_same_v<Server, httplib::SSLServer> ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(port) + path;
    }
    Server server;
    int port = 0;
    std::thread thread;
};

// Limits short enough that a hanging request fails in seconds, yet the 5 s of silence allowed
// leave room for the 1.5 s of /slow.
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
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        // Returns the content type and the parsed body, so a test sees what actually went over the
        // wire. Parsing here also means that only a valid JSON body is echoed.
        Json answer = {{"type", req.get_header_value("Content-Type")}, {"body", Json::parse(req.body)}};
        res.set_content(answer.dump(), "application/json");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        // The time bounds of the tests rest on this figure: a request that ends within 1200 or
        // 1400 ms cannot have waited for the answer.
        std::this_thread::sleep_for(1500ms);
        res.set_content("late", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        // The size is given in advance, so the reply declares a Content-Length of 4194304, and the
        // library calls the provider until that many bytes are written.
        res.set_content_provider(
            4 * 1024 * 1024, "application/octet-stream",
            [](size_t offset, size_t length, httplib::DataSink& sink) {
                // Each 64 KiB block has its own letter, taken from its offset: offset 0 gives 'a',
                // 65536 gives 'b', and after 26 blocks the letters start again. A lost or repeated
                // block thus shows in the body. min() keeps the last write within the declared
                // size.
                std::string chunk(std::min<size_t>(length, 64 * 1024), static_cast<char>('a' + (offset / 65536) % 26));
                sink.write(chunk.data(), chunk.size());
                return true;
            });
    });
    s.Get("/header", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Seen", req.get_header_value("X-Token"));
        res.set_content("ok", "text/plain");
    });
}

}  // namespace

// A body read as JSON is held to the depth every outside text is read with,
// and the refusal quotes none of it.
TEST(HttpClient, JsonBodiesNestedTooDeepAreRefused) {
    struct Case {
        const char* name;
        std::string body;
        bool accepted;
    };
    // The limit lies exactly between the first two cases: 64 levels pass and 65 do not. The NUL
    // case gives its length of 10 explicitly (2 + 1 + 7 characters), since a plain literal would
    // end at the NUL; what follows the NUL must not be silently dropped, leaving a valid "{}".
    const std::vector<Case> cases = {
        {"64 deep", std::string(64, '[') + std::string(64, ']'), true},
        {"65 deep", std::string(65, '[') + std::string(65, ']'), false},
        {"100000 deep", std::string(100'000, '[') + std::string(100'000, ']'), false},
        {"NUL inside", std::string("{}\0{\"a\":1}", 10), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The response is built by hand, as only its parsing is tested and no server is needed.
        HttpResponse response;
        response.status = 200;
        response.body = c.body;
        if (c.accepted) {
            EXPECT_TRUE(response.json().is_array());
            continue;
        }
        try {
            (void)response.json();
            ADD_FAILURE() << "accepted";
        } catch (const AppError& e) {
            EXPECT_NE(std::string(e.what()).find("不是有效的 JSON"), std::string::npos) << e.what();
            // The deepest body has 200000 characters, so a message that quoted it could not stay
            // this short.
            EXPECT_LT(std::string(e.what()).size(), 200u);
        }
    }
}

TEST(HttpClient, GetAndPostJson) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    srv.start();
    HttpClient client;
    Json doc = client.get_json(srv.url("/json"), quick());
    EXPECT_EQ(doc["名称"], "账号");
    EXPECT_EQ(doc["n"], 3);

    HttpResponse echoed = client.post_json(srv.url("/echo"), Json{{"键", "值"}, {"list", {1, 2}}}, quick());
    ASSERT_TRUE(echoed.ok());
    Json answer = echoed.json();
    // quick() sets no headers, so the content type comes from post_json() itself.
    EXPECT_EQ(answer["type"], "application/json");
    EXPECT_EQ(answer["body"]["键"], "值");

    HttpOptions with_header = quick();
    with_header.headers.emplace_back("X-Token", "abc");
    HttpResponse r = client.get(srv.url("/header"), with_header);
    // The server sends "X-Seen"; looking it up in lower case shows that header names are compared
    // without regard to case.
    EXPECT_EQ(r.header("x-seen"), "abc");
}

TEST(HttpClient, ErrorStatusIsAnAnswerButGetJsonRaises) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    srv.start();
    HttpClient client;
    HttpResponse r = client.get(srv.url("/missing"), quick());
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.body, "nope");
    // get_json() has to return a document, so it cannot hand a 404 back as get() does and raises
    // instead.
    EXPECT_THROW(client.get_json(srv.url("/missing"), quick()), AppError);
}

TEST(HttpClient, RefusedConnectionFailsFastWithConnectKind) {
    HttpClient client;
    auto start = std::chrono::steady_clock::now();
    try {
        // Nobody listens on this port, so the system refuses the connection at once.
        client.get("http://127.0.0.1:" + std::to_string(ot::free_loopback_port()) + "/", quick());
        FAIL() << "expected a failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::connect);
        // The cause in Chinese; nothing of the library's English.
        const std::string text = e.what();
        EXPECT_NE(text.find("网络请求失败"), std::string::npos);
        EXPECT_NE(text.find("无法连接服务器"), std::string::npos) << text;
        EXPECT_EQ(text.find("Failed to connect"), std::string::npos) << text;
        EXPECT_EQ(text.find("refused"), std::string::npos) << text;
    }
    // The connect limit is also 2 s, so staying below it shows that the refusal was noticed rather
    // than waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpClient, ReadTimeoutIsASilenceLimitSeparateFromConnect) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    srv.start();
    HttpClient client;
    HttpOptions o = quick();
    // Shorter than the 1500 ms of silence on /slow, while the connect limit stays at 2 s. A
    // failure after about 400 ms can therefore come only from the read limit.
    o.read_timeout = 400ms;
    auto start = std::chrono::steady_clock::now();
    try {
        client.get(srv.url("/slow"), o);
        FAIL() << "expected a time-out";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.timed_out()) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
    // With a limit longer than the silence the same client gets the late answer, so the earlier
    // time-out has left it usable.
    o.read_timeout = 5s;
    EXPECT_EQ(client.get(srv.url("/slow"), o).body, "late");
}

TEST(HttpClient, RequestStopsWhenItsProgressSaysSo) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    // The common routes know /slow for GET only. This one is registered before start() like the
    // others.
    srv.server.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1500ms);
        res.set_content("late", "text/plain");
    });
    srv.start();
    HttpClient client;
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    auto start = std::chrono::steady_clock::now();
    try {
        // The callback returns false once stop is set, about 200 ms in. The server is still silent
        // then, so the client has to call it even while no data moves, or the request would last
        // the full 1500 ms.
        client.post_json(srv.url("/slow"), Json::object(), quick(), [&](std::uint64_t, std::uint64_t) { return !stop; });
        FAIL() << "expected a cancellation";
    } catch (const HttpCancelled& e) {
        EXPECT_EQ(std::string(e.what()), "请求已取消：" + srv.url("/slow"));
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
    // The same client answers the next request normally.
    EXPECT_EQ(client.request("POST", srv.url("/slow"), "{}", quick()).body, "late");
    // The user name and password in the address must not appear in the message.
    EXPECT_EQ(http_status_message(401, "https://user:pw@h.example/p"), "服务器返回 HTTP 401：https://h.example/p");
}

TEST(HttpClient, EnvironmentProxyIgnoredUnlessAsked) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    srv.start();
    // A proxy address where nobody listens: a request that goes through it fails, so success shows
    // that the variables were ignored. They belong to the whole process and are therefore removed
    // at the end.
    std::string dead = "http://127.0.0.1:" + std::to_string(ot::free_loopback_port());
    ::setenv("http_proxy", dead.c_str(), 1);
    ::setenv("HTTP_PROXY", dead.c_str(), 1);
    ::setenv("no_proxy", "", 1);
    HttpClient client;
    EXPECT_EQ(client.get(srv.url("/json"), quick()).status, 200);
    HttpOptions env = quick();
    env.use_environment_proxy = true;
    // The counterpart of the check above: the same request fails once the variables count, which
    // proves that they were in force all along.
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
    // Chosen before the fork, so that the child listens on the port the parent will use.
    int proxy_port = ot::free_loopback_port();
    pid_t proxy = ::fork();
    if (proxy == 0) {
        // The child silences its output and becomes the proxy. If that fails it leaves through
        // _exit(), which skips the exit handlers and the buffered output copied from the test
        // process.
        int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxy_port).c_str(), "-u",
                 "user", "-P", "p@ss:wörd", nullptr);
        ::_exit(127);
    }
    // Ends the proxy and collects its exit status however the test is left, including the early
    // return of FAIL(), so that no process stays behind.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{proxy};
    HttpClient client;
    HttpOptions o = quick();
    // With socks5h the proxy, not the client, resolves the host name. Name and password travel in
    // their own options, so the '@' and ':' in the password need no escaping in the URL.
    o.proxy_url = "socks5h://127.0.0.1:" + std::to_string(proxy_port);
    o.proxy_username = "user";
    o.proxy_password = "p@ss:wörd";
    HttpResponse r;
    // The child needs a moment before it accepts connections. Each failure is followed by a pause
    // of 50 ms, up to 2.5 s in all; the status check below fails if no attempt succeeded.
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
        // The rejected password must not be repeated in the error.
        EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos) << e.what();
    }

    o.proxy_url = "socks5h://127.0.0.1:" + std::to_string(ot::free_loopback_port());
    try {
        client.get(srv.url("/json"), o);
        FAIL() << "a dead proxy must not fall back to a direct connection";
    } catch (const HttpError& e) {
        // The target server is running, so a direct connection would have succeeded and reached
        // FAIL(). The failure is reported as the proxy's, apart from a target that cannot be
        // reached.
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
    HttpOptions o = quick();
    // Only the CA file differs from the refused request, so it is what makes the certificate
    // acceptable.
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
        // A total of 0 means that the size is not known at this point, so only a non-zero one is
        // compared.
        if (total) {
            EXPECT_EQ(total, 4u * 1024 * 1024);
        }
        return true;
    });
    EXPECT_EQ(n, 4u * 1024 * 1024);
    EXPECT_EQ(fs::file_size(target), 4u * 1024 * 1024);
    EXPECT_GT(calls, 0u);

    fs::path cancelled = dir / "cancel.bin";
    // Asks to stop once 512 KiB have arrived, with part of the body already received. The check
    // after it requires that no partial file remains under the target name.
    EXPECT_THROW(client.download(srv.url("/big"), cancelled, quick(), [](std::uint64_t got, std::uint64_t) {
        return got < 512 * 1024;
    }),
                 HttpCancelled);
    EXPECT_FALSE(fs::exists(cancelled));

    fs::path missing = dir / "missing.bin";
    // An error status raises here and its page is not saved as if it were the requested file.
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
    // The sink gets the body in pieces of no fixed size, each with the response head, so status
    // and headers can be judged before the first byte is used.
    HttpResponse head = client.stream(srv.url("/big"), quick(), [&](std::string_view bytes, const HttpResponse& h) {
        EXPECT_EQ(h.status, 200);
        length_seen = h.header("Content-Length");
        body.append(bytes);
        return true;
    });
    EXPECT_EQ(head.status, 200);
    // The body went to the sink and is not kept a second time in the returned response.
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(length_seen, std::to_string(4 * 1024 * 1024));
    ASSERT_EQ(body.size(), 4u * 1024 * 1024);
    EXPECT_EQ(body[0], 'a');
    // The first byte of the second 64 KiB block, where the letter changes from 'a' to 'b'.
    EXPECT_EQ(body[65536], 'b');

    // An error page never reaches the sink.
    bool called = false;
    // Unlike a download, a stream returns an error status to its caller instead of raising.
    HttpResponse missing = client.stream(srv.url("/missing"), quick(), [&](std::string_view, const HttpResponse&) {
        called = true;
        return true;
    });
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(called);

    std::uint64_t got = 0;
    EXPECT_THROW(client.stream(srv.url("/big"), quick(),
                               [&](std::string_view bytes, const HttpResponse&) {
                                   got += bytes.size();
                                   // Refusing a piece stops the transfer. The total may pass 256
                                   // KiB by part of that piece but must stay well below the full 4
                                   // MiB.
                                   return got < 256 * 1024;
                               }),
                 HttpCancelled);
    EXPECT_LT(got, 4u * 1024 * 1024);

    // The progress callback stops a transfer that has gone silent.
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.stream(srv.url("/slow"), quick(), [](std::string_view, const HttpResponse&) { return true; },
                               [&](std::uint64_t, std::uint64_t) {
                                   // /slow sends nothing for 1500 ms, so the sink is not called
                                   // and cannot stop anything. Only a progress callback that also
                                   // runs during silence can end the request at about 200 ms.
                                   return std::chrono::steady_clock::now() - started < 200ms;
                               }),
                 HttpCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
}

namespace {

// A loopback server that answers each request with `head` and then sends
// `piece` again and again until the client goes away: a service that never
// stops talking.
class FloodingServer {
public:
    FloodingServer(std::string head, std::string piece) : head_(std::move(head)), piece_(std::move(piece)) {
        // The address is zeroed, so its port is 0 and the system picks one, which getsockname()
        // then reports. Listening begins before the thread starts, so a client that connects early
        // waits in the queue.
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodingServer() {
        // serve() looks at this flag between sends and at least every 100 ms while idle. A send
        // that is blocked ends only when the client goes away, so the client should be destroyed
        // first; the test ensures this by declaring it after the server. The listening socket is
        // closed after the join because the thread still uses it.
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::uint64_t sent() const { return sent_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd listening{listen_fd_, POLLIN, 0};
            // The short wait instead of a blocking accept lets the loop notice stop_ when no
            // client comes.
            if (::poll(&listening, 1, 100) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char buffer[4096];
            // Reads until the blank line that ends the request's header. A request body is not
            // waited for, since the answer does not depend on it.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // MSG_NOSIGNAL turns writing to a closed connection into an ordinary error. Otherwise
            // SIGPIPE would end the whole test process as soon as the client cuts the reply off.
            bool open = ::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL) > 0;
            // Bounded only so that a broken client cannot keep the test busy for ever.
            while (open && !stop_ && sent_ < (4ull << 30)) {
                ssize_t n = ::send(fd, piece_.data(), piece_.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                // Counts what the system has accepted, which includes bytes still in socket
                // buffers that the client never read.
                sent_ += static_cast<std::uint64_t>(n);
            }
            ::close(fd);
        }
    }

    std::string head_, piece_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    // Atomic because the test reads it while the server's thread is still adding to it.
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace

TEST(HttpClient, AServiceThatKeepsSendingIsCutOffAtTheReplyLimit) {
    const std::string block(64 * 1024, 'x');
    struct Case {
        const char* name;
        std::string head;
        std::string piece;
        bool post;
        const char* expected;
    };
    // Chunk sizes are hexadecimal: 10000 is 65536, the length of block. The body limit of 8 MiB is
    // reached after 128 blocks, whether the length is unknown, declared too large or open until
    // the connection ends, and for an error page too. The last head lacks the blank line, so the
    // header itself never ends; each filler line has 1012 bytes, and about 260 of them pass the
    // separate 256 KiB limit.
    const Case cases[] = {
        {"endless chunked body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
         "10000\r\n" + block + "\r\n", false, "服务器返回的数据超过 8 MiB 上限，已停止接收："},
        {"a declared 3 GiB body", "HTTP/1.1 200 OK\r\nContent-Length: 3221225472\r\n\r\n", block, false,
         "服务器返回的数据超过 8 MiB 上限，已停止接收："},
        {"a body without length until the end of the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
         block, true, "服务器返回的数据超过 8 MiB 上限，已停止接收："},
        {"an error page that never ends",
         "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n", "10000\r\n" + block + "\r\n",
         false, "服务器返回的数据超过 8 MiB 上限，已停止接收："},
        {"endless header lines", "HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'a') + "\r\n", false,
         "服务器返回的响应头超过 256 KiB 上限，已停止接收："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FloodingServer server(c.head, c.piece);
        HttpClient client;
        // The path is part of the address that the error must repeat; the request itself goes to
        // the loopback server.
        const std::string url = server.url("/ip/8.8.8.8");
        try {
            if (c.post) {
                client.post_json(url, Json{{"a", 1}}, quick());
            } else {
                client.get(url, quick());
            }
            FAIL() << "the whole reply was taken";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::too_large) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
        }
        // Cut off near the limit, not after the service gave up: what is in
        // flight in the sockets' buffers is all that goes beyond it.
        EXPECT_LT(server.sent(), 64ull << 20);
    }
}

TEST(HttpClient, TheReplyLimitIsExactAndLeavesDownloadsAndStreamsAlone) {
    Running<httplib::Server> srv;
    add_routes(srv.server);
    srv.start();
    HttpClient client;
    const std::uint64_t size = 4u * 1024 * 1024;  // /big
    HttpOptions exact = quick();
    // Equal to the size of the body, which must still be accepted: the limit is the largest size
    // allowed.
    exact.max_body_bytes = size;
    EXPECT_EQ(client.get(srv.url("/big"), exact).body.size(), size);
    HttpOptions one_short = quick();
    one_short.max_body_bytes = size - 1;
    try {
        client.get(srv.url("/big"), one_short);
        FAIL() << "one byte over the limit was taken";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::too_large);
        // 4194304 - 1 is no whole number of MiB, and the message gives it in bytes, so the reader
        // sees the exact limit.
        EXPECT_NE(std::string(e.what()).find("4194303 字节"), std::string::npos) << e.what();
    }

    HttpOptions small = quick();
    // Far below the 4 MiB of /big. The limit guards bodies collected in memory; a download goes to
    // a file and a stream to its sink, so both must deliver everything.
    small.max_body_bytes = 1024;
    ot::TempDir dir;
    EXPECT_EQ(client.download(srv.url("/big"), dir / "big.bin", small), size);
    std::uint64_t streamed = 0;
    client.stream(srv.url("/big"), small, [&](std::string_view bytes, const HttpResponse&) {
        streamed += bytes.size();
        return true;
    });
    EXPECT_EQ(streamed, size);
}
