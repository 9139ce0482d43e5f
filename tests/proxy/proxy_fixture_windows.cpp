// The Windows half of the proxy fixtures: the same sockets through Winsock.
// The upstream proxies (microsocks, tinyproxy) are Linux programs a Windows
// test cannot start; the tests that need them say so through
// ORVANE_REQUIRE before they would construct one.
#include "proxy/proxy_fixture.h"

#include "platform/local_secret.h"

#include <httplib.h>

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <stdexcept>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvane::testing {

namespace {

void start_winsock() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

SOCKET as_socket(int fd) { return static_cast<SOCKET>(fd); }

int connect_loopback(int port) {
    start_winsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(s);
        return -1;
    }
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return static_cast<int>(s);
}

// Waits until fd is readable (or closed); false on time-out. select()
// rather than WSAPoll, which Wine wakes only at the end of its time-out.
bool readable(int fd, std::chrono::milliseconds timeout) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(as_socket(fd), &set);
    const long ms = static_cast<long>(timeout.count());
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, &set, nullptr, nullptr, &limit) > 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path&) {
    throw std::runtime_error((argv.empty() ? std::string("?") : argv.front()) +
                             " is a Linux program: the Windows build cannot start it");
}

ChildProcess::~ChildProcess() = default;
bool ChildProcess::running() { return false; }
bool ChildProcess::wait_exit(std::chrono::milliseconds) { return true; }
void ChildProcess::stop() {}

Microsocks::Microsocks(const std::string&, const std::string&, const fs::path&, const std::string&,
                       const std::string&) {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"microsocks"});
}

Tinyproxy::Tinyproxy(const fs::path&, const std::string&, const std::string&, const std::string&,
                     const std::string&) {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy"});
}

int probe_free_port() { return free_loopback_port(); }

bool wait_port_open(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            ::closesocket(as_socket(fd));
            return true;
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

struct TargetSite::Impl {
    httplib::Server server;
    std::thread thread;
};

TargetSite::TargetSite() : impl_(std::make_unique<Impl>()) {
    auto& server = impl_->server;
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.Get("/hello", [this](const httplib::Request&, httplib::Response& res) {
        ++hits_;
        res.set_content(std::string("<html><body><p id=\"marker\">") + HELLO_BODY + "</p></body></html>",
                        "text/html");
    });
    server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
        ++hits_;
        std::this_thread::sleep_for(1s);
        res.set_content(std::string("<html><body><p id=\"marker\">") + HELLO_BODY + "</p></body></html>",
                        "text/html");
    });
    server.Get("/count", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::to_string(hits_.load()), "text/plain");
    });
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("target site cannot listen");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(5ms);
}

TargetSite::~TargetSite() {
    impl_->server.stop();
    impl_->thread.join();
}

std::string TargetSite::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    start_winsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, 64) != 0)
        throw std::runtime_error("scripted server cannot listen");
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    listen_fd_ = static_cast<int>(s);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
}

ScriptedServer::~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::closesocket(as_socket(listen_fd_));
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& worker : workers_) worker.join();
}

void ScriptedServer::loop() {
    while (!stop_) {
        if (!readable(listen_fd_, 50ms)) continue;
        SOCKET s = ::accept(as_socket(listen_fd_), nullptr, nullptr);
        if (s == INVALID_SOCKET) continue;
        const int fd = static_cast<int>(s);
        ++connections_;
        std::lock_guard<std::mutex> guard(mutex_);
        workers_.emplace_back([this, fd] {
            try {
                handler_(fd);
            } catch (...) {
            }
            ::closesocket(as_socket(fd));
        });
    }
}

std::string read_some_fd(int fd, size_t max, std::chrono::milliseconds timeout) {
    if (!readable(fd, timeout)) return {};
    std::string buffer(max, '\0');
    const int n = ::recv(as_socket(fd), buffer.data(), static_cast<int>(max), 0);
    if (n <= 0) return {};
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

namespace {

template <typename Done>
std::string read_loop(int fd, std::chrono::milliseconds timeout, Done done) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(out)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (!readable(fd, left)) break;
        char buffer[65536];
        const int n = ::recv(as_socket(fd), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

std::string read_exact_fd(int fd, size_t count, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::string chunk = read_some_fd(fd, count - out.size(), left);
        if (chunk.empty()) break;
        out += chunk;
    }
    return out;
}

std::string read_until_fd(int fd, const std::string& marker, std::chrono::milliseconds timeout) {
    return read_loop(fd, timeout, [&](const std::string& s) { return s.find(marker) != std::string::npos; });
}

std::string read_all_fd(int fd, std::chrono::milliseconds timeout) {
    return read_loop(fd, timeout, [](const std::string&) { return false; });
}

void write_fd(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = ::send(as_socket(fd), bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

RawClient::RawClient(int port) {
    fd_ = connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::closesocket(as_socket(fd_));
}

void RawClient::shutdown_send() { ::shutdown(as_socket(fd_), SD_SEND); }

int endpoint_port(const std::string& endpoint) {
    size_t colon = endpoint.rfind(':');
    return std::stoi(endpoint.substr(colon + 1));
}

ProxyEndpoint upstream_proxy(const std::string& protocol, int port, const std::string& user,
                             const std::string& password) {
    ProxyEndpoint proxy;
    proxy.name = "upstream-" + std::to_string(port);
    proxy.protocol = protocol;
    proxy.host = "127.0.0.1";
    proxy.port = port;
    proxy.username = user;
    proxy.password_secret = protect_local_secret(password);
    proxy.auth_mode = user.empty() ? AUTH_IP_WHITELIST : AUTH_USERNAME_PASSWORD;
    return proxy;
}

SecretKeyScope::SecretKeyScope() { set_local_secret_key_file(dir_ / "secret.key"); }

SecretKeyScope::~SecretKeyScope() { set_local_secret_key_file({}); }

}  // namespace orvane::testing
