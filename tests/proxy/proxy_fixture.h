#pragma once

#include "store/records.h"
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace orvane::testing {

// A program started for a test in its own process group, stopped (whole
// group, SIGTERM then SIGKILL) and reaped when the object goes away.
class ChildProcess {
public:
    // Output goes to `output_file` when given, else to /dev/null.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output_file = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void stop();
    // Waits for the process to end by itself; false on time-out.
    bool wait_exit(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A port of 127.0.0.1 that was free a moment ago.
int probe_free_port();
// Whether something accepts connections on 127.0.0.1:port within the time-out.
bool wait_port_open(int port, std::chrono::milliseconds timeout);

// Real upstream proxies on loopback with user name and password.
class Microsocks {
public:
    // `log_file` receives microsocks' own lines ("connected to HOST:PORT").
    // `exit_address` (a loopback address such as 127.0.0.2) is the source of
    // its outgoing connections, so a target tells them from direct ones.
    // `listen_address` is where it takes connections ("::1" for IPv6).
    Microsocks(const std::string& user, const std::string& password, const std::filesystem::path& log_file = {},
               const std::string& exit_address = {}, const std::string& listen_address = "127.0.0.1");
    int port() const { return port_; }
    void stop() { process_->stop(); }
    const ChildProcess& process() const { return *process_; }

private:
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

class Tinyproxy {
public:
    // `exit_address` as for Microsocks.
    Tinyproxy(const std::filesystem::path& folder, const std::string& user, const std::string& password,
              const std::string& exit_address = {}, const std::string& listen_address = "127.0.0.1");
    int port() const { return port_; }
    void stop() { process_->stop(); }

private:
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// The site behind the proxies: "/hello" answers HELLO_BODY, "/slow" the same
// after a second, "/count" the number of requests seen so far.
inline constexpr const char* HELLO_BODY = "hello from the target site";
class TargetSite {
public:
    TargetSite();
    ~TargetSite();
    int port() const { return port_; }
    int hits() const { return hits_.load(); }
    std::string url(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::atomic<int> hits_{0};
};

// A TCP server on 127.0.0.1 that runs `handler` for every accepted
// connection on its own thread; stands in for upstreams that misbehave.
class ScriptedServer {
public:
    using Handler = std::function<void(int fd)>;
    explicit ScriptedServer(Handler handler);
    ~ScriptedServer();
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void loop();
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// Blocking helpers on raw file descriptors, each with a deadline.
std::string read_some_fd(int fd, size_t max, std::chrono::milliseconds timeout);
// Reads until `count` bytes, the peer closes or the time-out passes.
std::string read_exact_fd(int fd, size_t count, std::chrono::milliseconds timeout);
std::string read_until_fd(int fd, const std::string& marker, std::chrono::milliseconds timeout);
std::string read_all_fd(int fd, std::chrono::milliseconds timeout);
void write_fd(int fd, const std::string& bytes);

// A client connection to 127.0.0.1:port; closed on destruction.
class RawClient {
public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    int fd() const { return fd_; }
    void send(const std::string& bytes) { write_fd(fd_, bytes); }
    void shutdown_send();
    std::string read_until(const std::string& marker, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return read_until_fd(fd_, marker, timeout);
    }
    std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return read_all_fd(fd_, timeout);
    }

private:
    int fd_ = -1;
};

// The port of a "http://127.0.0.1:PORT" endpoint.
int endpoint_port(const std::string& endpoint);

// A proxy profile for the upstream on 127.0.0.1:port, password protected.
ProxyEndpoint upstream_proxy(const std::string& protocol, int port, const std::string& user = {},
                             const std::string& password = {});

// Every test process protects secrets with its own key file.
class SecretKeyScope {
public:
    SecretKeyScope();
    ~SecretKeyScope();

private:
    TempDir dir_;
};

}  // namespace orvane::testing
