#include "proxy/proxy_fixture.h"

#include "platform/local_secret.h"

#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvane::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& output_file) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        int null_in = ::open("/dev/null", O_RDONLY);
        int out = output_file.empty() ? ::open("/dev/null", O_WRONLY)
                                      : ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null_in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        ::kill(-pid_, SIGKILL);
        return false;
    }
    return true;
}

bool ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void ChildProcess::stop() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(3s)) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
    }
    // Whatever the program left behind in its group goes too.
    ::kill(-pid_, SIGKILL);
}

int probe_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

namespace {

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Whether something accepts connections on address:port (IPv4 or IPv6).
bool accepts_on(const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v6;
    } else {
        throw std::runtime_error("not an address: " + address);
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool open = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0;
    if (fd >= 0) ::close(fd);
    return open;
}

// Starts a server program on a probed port until one binds (another test
// may take the probed port first).
template <typename Make>
std::unique_ptr<ChildProcess> start_on_free_port(int& port, Make make, const std::string& address = "127.0.0.1") {
    for (int attempt = 0; attempt < 10; ++attempt) {
        port = probe_free_port();
        auto process = make(port);
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline && process->running()) {
            if (accepts_on(address, port)) return process;
            std::this_thread::sleep_for(20ms);
        }
    }
    throw std::runtime_error("upstream proxy did not start");
}

}  // namespace

bool wait_port_open(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

Microsocks::Microsocks(const std::string& user, const std::string& password, const fs::path& log_file,
                       const std::string& exit_address, const std::string& listen_address) {
    process_ = start_on_free_port(
        port_,
        [&](int port) {
            std::vector<std::string> argv = {"microsocks", "-i", listen_address, "-p", std::to_string(port)};
            if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
            if (!exit_address.empty()) argv.insert(argv.end(), {"-b", exit_address});
            return std::make_unique<ChildProcess>(argv, log_file);
        },
        listen_address);
}

Tinyproxy::Tinyproxy(const fs::path& folder, const std::string& user, const std::string& password,
                     const std::string& exit_address, const std::string& listen_address) {
    process_ = start_on_free_port(
        port_,
        [&](int port) {
            fs::path conf = folder / ("tinyproxy-" + std::to_string(port) + ".conf");
            std::string text = "Port " + std::to_string(port) + "\nListen " + listen_address + "\nAllow " +
                               listen_address + "\nMaxClients 1000\nTimeout 600\nLogLevel Critical\n";
            if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
            if (!exit_address.empty()) text += "Bind " + exit_address + "\n";
            write_text(conf, text);
            return std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()});
        },
        listen_address);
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
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("scripted server cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
}

ScriptedServer::~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& worker : workers_) worker.join();
}

void ScriptedServer::loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        std::lock_guard<std::mutex> guard(mutex_);
        workers_.emplace_back([this, fd] {
            try {
                handler_(fd);
            } catch (...) {
            }
            ::close(fd);
        });
    }
}

std::string read_some_fd(int fd, size_t max, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::string buffer(max, '\0');
    ssize_t n = ::recv(fd, buffer.data(), max, 0);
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
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[65536];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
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
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

RawClient::RawClient(int port) {
    fd_ = connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

void RawClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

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
