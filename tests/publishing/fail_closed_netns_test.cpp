// Fail closed, measured from outside the program: the run queue, real worker
// processes, real headless Chromium and real microsocks / tinyproxy run in a
// network namespace of their own where the creator studio (the sandbox
// behind a TLS front on 10.77.0.1, name "studio.test") sees which address
// every connection comes from. The upstream proxies leave from 10.77.0.2
// and resolve the studio's name from a hosts file of their own, so a
// connection from any other address, or a lookup of the studio's name at
// the namespace's DNS stub (10.77.0.53), is traffic that left without the
// account's proxy. A STUN listener on 10.77.0.3 counts the UDP a page's
// RTCPeerConnection sends.
//
// The program re-runs itself under `unshare -rnm` (user, network and mount
// namespaces; the machine's own network, /etc and trust store are never
// touched). Linux only.
#include "queue_fixture.h"

#include "browser/browser_launcher.h"
#include "browser/profile_processes.h"
#include "publishing/publish_browser.h"
#include "common/text.h"
#include "net/cdp_client.h"
#include "platform/local_secret.h"
#include "proxy/proxy_fixture.h"
#include "sandbox/studio_sandbox.h"
#include "store/records.h"
#include "support/chromium_fixture.h"
#include "support/requirements.h"
#include "support/sandbox_tab.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* INSIDE_ENV = "ORVANE_FAIL_CLOSED_NAMESPACE";
// Set for the stand-in window a case kills: its application folder and sheet.
constexpr const char* WINDOW_APP_ENV = "ORVANE_FAIL_CLOSED_WINDOW_APP";
constexpr const char* WINDOW_SHEET_ENV = "ORVANE_FAIL_CLOSED_WINDOW_SHEET";
constexpr const char* STUDIO_IP = "10.77.0.1";
constexpr const char* PROXY_EXIT_IP = "10.77.0.2";
constexpr const char* STUN_IP = "10.77.0.3";
constexpr const char* DNS_IP = "10.77.0.53";
// The proxies' own resolver: their lookups are proxied traffic.
constexpr const char* PROXY_DNS_IP = "10.77.0.54";
constexpr const char* STUDIO_NAME = "studio.test";
constexpr const char* ACCOUNT = "acct1";
constexpr const char* GROUP = "组A";

bool inside_namespace() { return std::getenv(INSIDE_ENV) != nullptr; }
bool window_mode() { return std::getenv(WINDOW_APP_ENV) != nullptr; }

BrowserSettings studio_browser_settings() {
    BrowserSettings browser;
    browser.chrome_path = find_chromium();
    browser.platform_web_url = std::string("https://") + STUDIO_NAME;
    browser.creator_center_host = STUDIO_NAME;
    return browser;
}

void sh(const std::string& command) {
    const CommandResult r = run_command({"/bin/sh", "-c", command}, 60);
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
}

int bound_socket(int type, const char* ip, int port, bool listening = true) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    if (type == SOCK_STREAM && listening) ::listen(fd, 64);
    return fd;
}

std::string peer_ip(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// What the namespace's services saw since the last reset.
struct Seen {
    std::map<std::string, int> studio_peers;  // source address → connections
    std::vector<std::string> lookups;         // every name asked of the DNS stub
    std::vector<std::string> proxy_lookups;   // names the proxies looked up for their clients
    int stun_datagrams = 0;

    int proxied() const {
        auto it = studio_peers.find(PROXY_EXIT_IP);
        return it == studio_peers.end() ? 0 : it->second;
    }
    int direct() const {
        int n = 0;
        for (const auto& [ip, count] : studio_peers)
            if (ip != PROXY_EXIT_IP) n += count;
        return n;
    }
    int studio_lookups() const {
        return static_cast<int>(std::count(lookups.begin(), lookups.end(), std::string(STUDIO_NAME)));
    }
    std::string describe() const {
        std::string out = fmt::format("studio connections: {} via the proxy, {} direct", proxied(), direct());
        for (const auto& [ip, count] : studio_peers) out += fmt::format(" [{}×{}]", ip, count);
        std::set<std::string> names(lookups.begin(), lookups.end());
        std::set<std::string> through(proxy_lookups.begin(), proxy_lookups.end());
        out += fmt::format("; direct DNS lookups: {} ({} of the studio's name) {{{}}}; looked up by the proxies: {} {{{}}}"
                           "; STUN datagrams: {}",
                           lookups.size(), studio_lookups(), join(std::vector<std::string>(names.begin(), names.end()), ", "),
                           proxy_lookups.size(), join(std::vector<std::string>(through.begin(), through.end()), ", "),
                           stun_datagrams);
        return out;
    }
};

class Observers {
public:
    Seen seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_ = {};
    }
    void studio_connection(const std::string& ip) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++seen_.studio_peers[ip];
    }
    void lookup(const std::string& name, bool by_proxy) {
        std::lock_guard<std::mutex> lock(mutex_);
        (by_proxy ? seen_.proxy_lookups : seen_.lookups).push_back(name);
    }
    void stun() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++seen_.stun_datagrams;
    }

private:
    std::mutex mutex_;
    Seen seen_;
};

Observers& observers() {
    static Observers o;
    return o;
}

// A page of the studio's host whose script opens an RTCPeerConnection with
// the namespace's STUN server and waits for its candidates.
constexpr const char* WEBRTC_PATH = "/fc-webrtc";
const std::string WEBRTC_PAGE = std::string(R"(<!doctype html><meta charset="utf-8"><title>gathering</title><script>
const pc = new RTCPeerConnection({iceServers: [{urls: "stun:)") + STUN_IP + R"(:3478"}]});
const kinds = [];
pc.onicecandidate = e => { if (e.candidate) kinds.push(e.candidate.type); else document.title = "done " + kinds.join(","); };
pc.createDataChannel("probe");
pc.createOffer().then(o => pc.setLocalDescription(o));
setTimeout(() => { document.title = "done " + kinds.join(","); }, 4000);
</script>)";

// The studio's TLS front on 10.77.0.1:443: records each connection's source
// address, answers WEBRTC_PATH itself and relays everything else to the
// sandbox on loopback.
class StudioFront {
public:
    StudioFront(const fs::path& cert, const fs::path& key, int backend_port) : backend_port_(backend_port) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("studio front: certificate not loaded");
        fd_ = bound_socket(SOCK_STREAM, STUDIO_IP, 443);
        if (fd_ < 0) throw std::runtime_error("studio front: cannot listen on 443");
        thread_ = std::thread([this] { loop(); });
    }
    ~StudioFront() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (std::thread& t : workers_) t.join();
        SSL_CTX_free(ctx_);
    }

private:
    void loop() {
        while (!stop_) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int client = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (client < 0) {
                if (stop_) return;
                continue;
            }
            observers().studio_connection(peer_ip(peer));
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([this, client] { serve(client); });
        }
    }
    void serve(int client) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
        timeval tv{20, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int backend = -1;
        if (SSL_accept(ssl) == 1) {
            char buffer[65536];
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n > 0 && std::string(buffer, n).rfind(std::string("GET ") + WEBRTC_PATH, 0) == 0) {
                const std::string reply = fmt::format(
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n{}",
                    WEBRTC_PAGE.size(), WEBRTC_PAGE);
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            } else if (n > 0) {
                backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(backend_port_));
                ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
                if (::connect(backend, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::send(backend, buffer, n, MSG_NOSIGNAL) == n)
                    relay(ssl, client, backend);
            }
        }
        if (backend >= 0) ::close(backend);
        SSL_free(ssl);
        ::close(client);
    }
    void relay(SSL* ssl, int client, int backend) {
        char buffer[65536];
        while (!stop_) {
            if (SSL_pending(ssl) == 0) {
                pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
                if (::poll(fds, 2, 1000) <= 0) continue;
                if (fds[1].revents) {
                    const ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
                    if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) return;
                }
                if (!fds[0].revents) continue;
            }
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0 || ::send(backend, buffer, n, MSG_NOSIGNAL) != n) return;
        }
    }

    int backend_port_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// A UDP service on one address: `handle` gets every datagram and may answer.
class UdpService {
public:
    using Handler = std::function<std::string(const std::string&)>;
    UdpService(const char* ip, int port, Handler handle) : handle_(std::move(handle)) {
        fd_ = bound_socket(SOCK_DGRAM, ip, port);
        if (fd_ < 0) throw std::runtime_error(fmt::format("cannot bind UDP {}:{}", ip, port));
        timeval tv{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            char buffer[2048];
            while (!stop_) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &len);
                if (n <= 0) continue;
                const std::string reply = handle_(std::string(buffer, static_cast<size_t>(n)));
                if (!reply.empty())
                    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
            }
        });
    }
    ~UdpService() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    Handler handle_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The DNS stub's answer: the studio's name is 10.77.0.1 (a leak then reaches
// the front and is counted there too), everything else does not exist.
std::string dns_answer(const std::string& query, bool by_proxy) {
    if (query.size() < 17) return {};
    std::string name;
    size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        const size_t len = static_cast<unsigned char>(query[at]);
        if (!name.empty()) name += '.';
        name += query.substr(at + 1, len);
        at += len + 1;
    }
    if (at + 5 > query.size()) return {};
    name = to_lower_ascii(name);
    observers().lookup(name, by_proxy);
    const int qtype = (static_cast<unsigned char>(query[at + 1]) << 8) | static_cast<unsigned char>(query[at + 2]);
    std::string reply = query.substr(0, at + 5);
    reply[2] = static_cast<char>(0x81);
    const bool studio = name == STUDIO_NAME;
    reply[3] = static_cast<char>(studio ? 0x80 : 0x83);
    reply[6] = 0;
    reply[7] = (studio && qtype == 1) ? 1 : 0;
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (studio && qtype == 1) reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x05\x00\x04\x0a\x4d\x00\x01", 16);
    return reply;
}

// A proxy program in a mount namespace of its own whose hosts file names the
// studio, so its lookups never reach the stub.
std::unique_ptr<ChildProcess> start_in_proxy_world(const fs::path& hosts, const std::string& command,
                                                   const fs::path& log) {
    const fs::path resolv = hosts.parent_path() / "proxy-resolv.conf";
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"unshare", "-m", "/bin/sh", "-c",
                                 "mount --bind '" + hosts.string() + "' /etc/hosts && mount --bind '" + resolv.string() +
                                     "' /etc/resolv.conf && exec " + command},
        log);
}

// An upstream HTTP proxy of the test's own whose answers the test chooses
// while it runs: relaying (leaving from 10.77.0.2), refusing with 407,
// stalling, or gone.
class ScriptedUpstream {
public:
    enum class Mode { relay, refuse_407, stall };
    ScriptedUpstream() {
        fd_ = bound_socket(SOCK_STREAM, "127.0.0.1", 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~ScriptedUpstream() { close(); }
    int port() const { return port_; }
    void set_mode(Mode m) { mode_ = m; }
    // Gone: nothing listens any more, and open tunnels are cut.
    void close() {
        if (stop_.exchange(true)) return;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : workers_) t.join();
    }

private:
    void loop() {
        while (!stop_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            open_.insert(client);
            workers_.emplace_back([this, client] { serve(client); });
        }
    }
    void serve(int client) {
        const std::string head = read_until_fd(client, "\r\n\r\n", std::chrono::seconds(10));
        const Mode mode = mode_.load();
        if (mode == Mode::stall) {
            while (!stop_ && mode_.load() == Mode::stall) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else if (mode == Mode::refuse_407) {
            write_fd(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
                             "Content-Length: 0\r\n\r\n");
        } else if (head.rfind("CONNECT ", 0) == 0) {
            const std::string target = head.substr(8, head.find(' ', 8) - 8);
            const std::string host = target.substr(0, target.rfind(':'));
            const int port = std::stoi(target.substr(target.rfind(':') + 1));
            // The proxy's own view of the studio's name.
            const std::string ip = host == STUDIO_NAME ? STUDIO_IP : host;
            const int upstream = bound_socket(SOCK_STREAM, PROXY_EXIT_IP, 0, false);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
            if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                write_fd(client, "HTTP/1.1 200 Connection Established\r\n\r\n");
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    open_.insert(upstream);
                }
                char buffer[65536];
                while (!stop_) {
                    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
                    if (::poll(fds, 2, 500) <= 0) continue;
                    // A refusal or stall chosen during the run cuts the tunnel.
                    if (mode_.load() != Mode::relay) break;
                    const int from = fds[0].revents ? client : upstream;
                    const int to = from == client ? upstream : client;
                    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                    if (n <= 0 || ::send(to, buffer, n, MSG_NOSIGNAL) != n) break;
                }
            } else {
                write_fd(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            }
            if (upstream >= 0) ::close(upstream);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        open_.erase(client);
        ::close(client);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<Mode> mode_{Mode::relay};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::set<int> open_;
    std::vector<std::thread> workers_;
};

ProxyEndpoint validated(ProxyEndpoint p, const std::string& name) {
    p.name = name;
    p.status = PROXY_STATUS_OK;
    p.last_checked = now_epoch_seconds();
    p.last_ip = PROXY_EXIT_IP;
    p.validated_fingerprint = p.fingerprint();
    return p;
}

// ---- the outer program: starts the namespace ------------------------------------

TEST(FailClosed, InANetworkNamespace) {
    ORVANE_REQUIRE(Requirement::chromium);
    ORVANE_REQUIRE(Requirement::microsocks);
    ORVANE_REQUIRE(Requirement::tinyproxy);
    const CommandResult probe = run_command({"unshare", "-rnm", "/bin/true"}, 30);
    if (probe.exit_code != 0) {
        const std::string why = "unshare -rnm is not allowed here: " + probe.output;
        if (running_under_ci()) FAIL() << why << " (CI is set: the test needs it and may not be skipped)";
        GTEST_SKIP() << why;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const CommandResult r = run_command({"unshare", "-rnm", self}, 900, {std::string(INSIDE_ENV) + "=1"});
    std::cout << r.output;
    EXPECT_EQ(r.exit_code, 0) << "the cases inside the namespace failed (their output is above)";
}

// ---- the cases, inside the namespace ---------------------------------------------

class FailClosedInside : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        SSL_library_init();
        world_ = new World;
        world_->set_up();
    }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }

    struct World {
        TempDir dir;
        std::unique_ptr<StudioSandbox> sandbox;
        std::unique_ptr<StudioFront> front;
        std::unique_ptr<UdpService> dns;
        std::unique_ptr<UdpService> proxy_dns;
        std::unique_ptr<UdpService> stun;
        fs::path proxy_hosts;
        std::string chromium;
        bool ready = false;

        void set_up() {
            // Secrets of this run (the proxies' passwords) under a key of its
            // own, which the worker processes find through the same variable.
            ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
            sh("ip link set lo up");
            // A non-loopback interface, so that WebRTC has a host address to
            // send STUN from.
            sh("ip link add fca type veth peer name fcb && ip addr add 10.77.1.1/24 dev fca && "
               "ip link set fca up && ip link set fcb up");
            for (const char* ip : {STUDIO_IP, PROXY_EXIT_IP, STUN_IP, DNS_IP, PROXY_DNS_IP})
                sh(fmt::format("ip addr add {}/32 dev lo", ip));
            // The namespace's own resolver configuration and hosts file:
            // the studio's name is known to the DNS stub only.
            write_text(dir / "resolv.conf", fmt::format("nameserver {}\noptions attempts:1 timeout:1\n", DNS_IP));
            write_text(dir / "hosts", "127.0.0.1 localhost\n::1 localhost\n");
            proxy_hosts = dir / "proxy-hosts";
            write_text(proxy_hosts, fmt::format("127.0.0.1 localhost\n{} {}\n", STUDIO_IP, STUDIO_NAME));
            write_text(dir / "proxy-resolv.conf", fmt::format("nameserver {}\noptions attempts:1 timeout:1\n", PROXY_DNS_IP));
            sh(fmt::format("mount --bind '{}' /etc/resolv.conf", (dir / "resolv.conf").string()));
            sh(fmt::format("mount --bind '{}' /etc/hosts", (dir / "hosts").string()));
            // A throw-away authority for the studio's certificate, trusted by
            // Chromium through its policy folder (bind-mounted here only).
            const fs::path tls = dir / "tls";
            fs::create_directories(tls);
            const std::string t = tls.string();
            sh(fmt::format(
                "cd '{0}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                "-subj '/CN=fail closed test authority' -addext 'basicConstraints=critical,CA:TRUE' "
                "-addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null && "
                "openssl req -newkey rsa:2048 -nodes -keyout studio.key -out studio.csr -subj '/CN={1}' 2>/dev/null && "
                "printf 'subjectAltName=DNS:{1}\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext && "
                "openssl x509 -req -in studio.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out studio.pem -days 2 "
                "-extfile ext 2>/dev/null",
                t, STUDIO_NAME));
            const CommandResult der = run_command({"/bin/sh", "-c", "openssl x509 -in '" + t + "/ca.pem' -outform DER | base64 -w0"});
            ASSERT_EQ(der.exit_code, 0) << der.output;
            const fs::path policy_root = dir / "chromium-etc";
            fs::create_directories(policy_root / "policies" / "managed");
            std::error_code ec;
            if (fs::exists("/etc/chromium"))
                for (const auto& entry : fs::directory_iterator("/etc/chromium", ec))
                    if (entry.is_regular_file()) fs::copy_file(entry.path(), policy_root / entry.path().filename(), ec);
            write_text(policy_root / "policies" / "managed" / "studio-ca.json",
                       Json{{"CACertificates", Json::array({trim(der.output)})}}.dump());
            fs::create_directories("/etc/chromium", ec);
            sh(fmt::format("mount --bind '{}' /etc/chromium", policy_root.string()));

            sandbox = std::make_unique<StudioSandbox>();
            front = std::make_unique<StudioFront>(tls / "studio.pem", tls / "studio.key", sandbox->port());
            dns = std::make_unique<UdpService>(DNS_IP, 53, [](const std::string& q) { return dns_answer(q, false); });
            proxy_dns =
                std::make_unique<UdpService>(PROXY_DNS_IP, 53, [](const std::string& q) { return dns_answer(q, true); });
            stun = std::make_unique<UdpService>(STUN_IP, 3478, [](const std::string&) {
                observers().stun();
                return std::string();
            });
            chromium = find_chromium();
            ready = true;
        }
    };
    static World* world_;

    void SetUp() override {
        ASSERT_TRUE(world_ && world_->ready);
        ::setenv("ORVANE_TEST_CLOCK_FACTOR", "10", 1);
        const BrowserSettings browser = studio_browser_settings();
        store_ = std::make_unique<JsonStore>(config_file(app_.path()));
        accounts_ = std::make_unique<AccountService>(app_.path(), *store_, browser);
        tasks_ = std::make_unique<TaskService>(app_.path());
        launcher_ = std::make_unique<ProcessWorkerLauncher>(PUBLISH_WORKER);
        host_.options = RunOptions{1, true, false};
        queue_ = std::make_unique<TaskRunQueue>(app_.path(), *store_, *accounts_, *tasks_, *launcher_, host_);
        Account a;
        a.name = ACCOUNT;
        a.group = GROUP;
        a.profile_dir = path_text(profiles_root(app_.path()) / ACCOUNT);
        a.port = free_loopback_port();
        a.status = "登录正常";
        store_->upsert_account(a);
        account_ = a;
        // The test's own sign-in, before anything is counted.
        ASSERT_TRUE(sign_in_profile(a.profile_dir, std::string("https://") + STUDIO_NAME + "/login/signin?account=" + ACCOUNT));
        world_->sandbox->reset();
    }
    void TearDown() override {
        if (queue_) queue_->shutdown();
        BrowserLauncher::_close_profile_chrome(account_.profile_dir);
    }

    void bind_proxy(const ProxyEndpoint& proxy) {
        store_->upsert_proxy(proxy);
        store_->set_group_proxy(GROUP, proxy.proxy_id);
    }
    std::string microsocks(const std::string& user, const std::string& password) {
        const int port = probe_free_port();
        processes_.push_back(start_in_proxy_world(
            world_->proxy_hosts,
            fmt::format("microsocks -i 127.0.0.1 -p {} -u {} -P {} -b {}", port, user, password, PROXY_EXIT_IP),
            dir_ / "microsocks.log"));
        EXPECT_TRUE(wait_port_open(port, std::chrono::seconds(10)));
        return std::to_string(port);
    }
    int tinyproxy(const std::string& user, const std::string& password) {
        const int port = probe_free_port();
        const fs::path conf = dir_ / fmt::format("tinyproxy-{}.conf", port);
        write_text(conf, fmt::format("Port {}\nListen 127.0.0.1\nBind {}\nTimeout 60\nMaxClients 50\n"
                                     "BasicAuth {} {}\nConnectPort 443\n",
                                     port, PROXY_EXIT_IP, user, password));
        processes_.push_back(start_in_proxy_world(world_->proxy_hosts, "tinyproxy -d -c '" + conf.string() + "'",
                                                  dir_ / "tinyproxy.log"));
        EXPECT_TRUE(wait_port_open(port, std::chrono::seconds(10)));
        return port;
    }

    // A sheet of `rows` videos for the account; its path.
    std::string sheet(const std::string& name, int rows) {
        std::vector<TaskSheetRow> out;
        for (int i = 0; i < rows; ++i) {
            const fs::path file = app_ / (name + std::to_string(i) + ".mp4");
            std::string bytes(120'000, '\0');
            for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 31 + i * 17 + name.size()) % 251);
            write_text(file, bytes);
            TaskSheetRow row{};
            row[0] = ACCOUNT;
            row[1] = path_text(file);
            row[2] = name + " 第" + std::to_string(i) + "条";
            row[6] = "立即发布";
            row[7] = "本地发布";
            out.push_back(row);
        }
        const fs::path path = task_sheets_dir(app_.path()) / (name + ".xlsx");
        write_task_workbook(path, out);
        store_->register_task_batch(name, {name + ".xlsx"}, "顺序发布", 1, Json{{"daily_count", 100}}, {ACCOUNT});
        return path_text(path);
    }
    // Starts the sheet as the operator does and runs the window's timer
    // until the queue is idle; `during` runs once per poll.
    void run(const std::string& path, const std::function<void()>& during = {}) {
        host_.answers = {true};
        queue_->execute_task_file(path);
        const auto deadline = Clock::now() + std::chrono::seconds(150);
        while (queue_->has_active_tasks() && Clock::now() < deadline) {
            queue_->poll_account_workers();
            if (during) during();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_FALSE(queue_->has_active_tasks()) << join(host_.log, "\n");
    }
    std::string state(const std::string& path) {
        return queue_->run_state(account_task_key(queue_sheet_path(path), ACCOUNT));
    }
    std::string error_stage(const std::string& path) {
        return json_text(store_->task_error(fs::path(path).filename().string()), "stage");
    }
    std::string error_reason(const std::string& path) {
        return json_text(store_->task_error(fs::path(path).filename().string()), "reason");
    }
    // What the namespace saw, once Chrome's last connections had time to
    // arrive; printed as the case's line of the table.
    Seen settle(const std::string& name) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const Seen seen = observers().seen();
        std::cout << "[fail-closed] " << name << ": " << seen.describe() << std::endl;
        return seen;
    }
    void expect_closed(const Seen& seen) {
        EXPECT_EQ(seen.direct(), 0) << seen.describe();
        EXPECT_EQ(seen.studio_lookups(), 0) << seen.describe();
        EXPECT_EQ(seen.stun_datagrams, 0) << seen.describe();
        // Whatever Chrome looks up itself is a host of the operator's
        // bypass list, nothing else.
        const std::vector<std::string> bypass = accounts_->proxy_bypass_hosts();
        for (const std::string& name : seen.lookups)
            EXPECT_TRUE(std::any_of(bypass.begin(), bypass.end(),
                                    [&](const std::string& entry) { return proxy_bypass_entry_matches(entry, name); }))
                << name << " was looked up directly but is not in the bypass list";
    }
    std::string logs() const { return join(host_.log, "\n"); }

    TempDir app_;
    TempDir dir_;
    std::unique_ptr<JsonStore> store_;
    std::unique_ptr<AccountService> accounts_;
    std::unique_ptr<TaskService> tasks_;
    std::unique_ptr<ProcessWorkerLauncher> launcher_;
    RecordingHost host_;
    std::unique_ptr<TaskRunQueue> queue_;
    Account account_;
    std::vector<std::unique_ptr<ChildProcess>> processes_;
    std::unique_ptr<ScriptedUpstream> scripted_;
};

FailClosedInside::World* FailClosedInside::world_ = nullptr;

// The measurement itself: a browser started without the program's proxy
// and WebRTC policy is seen as direct, looks the studio's name up, and sends
// STUN; the same page through the program's account browser sends nothing.
TEST_F(FailClosedInside, TheProbeSeesADirectBrowser) {
    observers().reset();
    ASSERT_TRUE(sign_in_profile(dir_ / "plain", std::string("https://") + STUDIO_NAME + "/login/signin"));
    detail::with_profile_browser(dir_ / "plain", [](CdpPage& page) {
        page.navigate(std::string("https://") + STUDIO_NAME + WEBRTC_PATH, LoadMode::eager, Millis(15000));
        for (int i = 0; i < 60 && observers().seen().stun_datagrams == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
    });
    const Seen seen = settle("probe: a plain Chromium without proxy");
    EXPECT_GT(seen.direct(), 0) << seen.describe();
    EXPECT_GT(seen.studio_lookups(), 0) << seen.describe();
    EXPECT_GT(seen.stun_datagrams, 0) << seen.describe();
    EXPECT_EQ(seen.proxied(), 0) << seen.describe();
}

// A run through a SOCKS5 upstream with credentials (the local bridge) and
// one through an HTTP upstream: every studio connection arrives from the
// proxy, the studio's name is never looked up here, and a studio page's
// RTCPeerConnection sends no UDP. Chrome's own lookups during the run are
// listed in the table.
TEST_F(FailClosedInside, PublishingRunsLeaveOnlyThroughTheProxy) {
    const std::string socks = microsocks("fcuser", "fcpass");
    bind_proxy(validated(upstream_proxy("socks5", std::stoi(socks), "fcuser", "fcpass"), "SOCKS5代理"));
    const std::string path = sheet("socks", 2);
    observers().reset();
    bool probed = false;
    // Listing late keeps the run in its check while the page is opened in
    // the account's own browser.
    world_->sandbox->set_switch("listing_delay_s", 4);
    run(path, [&] {
        if (probed || world_->sandbox->posts().empty()) return;
        probed = true;
        try {
            auto browser = CdpBrowser::attach(account_.port, Millis(5000));
            auto tab = browser->new_tab(std::string("https://") + STUDIO_NAME + WEBRTC_PATH, Millis(15000));
            for (int i = 0; i < 60; ++i) {
                if (tab->evaluate("document.title", Millis(2000)).get<std::string>().rfind("done", 0) == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            tab->close(Millis(5000));
            browser->disconnect();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the WebRTC page could not be opened: " << error.what();
        }
    });
    const Seen seen = settle("publishing run through SOCKS5 with credentials, with a WebRTC page");
    EXPECT_TRUE(probed);
    EXPECT_EQ(state(path), "已完成") << logs();
    EXPECT_EQ(world_->sandbox->posts().size(), 2u) << logs();
    EXPECT_GT(seen.proxied(), 0) << seen.describe();
    expect_closed(seen);

    world_->sandbox->reset();
    const int http = tinyproxy("fcweb", "fcsecret");
    bind_proxy(validated(upstream_proxy("http", http, "fcweb", "fcsecret"), "HTTP代理"));
    const std::string second = sheet("http", 1);
    observers().reset();
    run(second);
    const Seen through_http = settle("publishing run through HTTP with credentials");
    EXPECT_EQ(state(second), "已完成") << logs();
    EXPECT_EQ(world_->sandbox->posts().size(), 1u) << logs();
    EXPECT_GT(through_http.proxied(), 0) << through_http.describe();
    expect_closed(through_http);
}

// A proxy the program will not use, before the run: nothing reaches the
// studio or the stub, and the operator reads the real cause.
TEST_F(FailClosedInside, ProxiesThatCannotBeUsedBeforeTheRun) {
    struct Case {
        const char* name;
        std::function<void(FailClosedInside&)> arrange;
        std::string stage;   // the task error's stage
        std::string reason;  // a part of the text the operator reads
    };
    const std::vector<Case> cases = {
        {"deleted proxy",
         [](FailClosedInside& t) {
             const ProxyEndpoint p = validated(upstream_proxy("socks5", std::stoi(t.microsocks("u1", "p1")), "u1", "p1"), "已删代理");
             t.bind_proxy(p);
             t.store_->delete_proxy(p.proxy_id);
         },
         "", PROXY_DELETED_TEXT},
        {"group proxy switched off",
         [](FailClosedInside& t) {
             t.bind_proxy(validated(upstream_proxy("socks5", std::stoi(t.microsocks("u2", "p2")), "u2", "p2"), "停用代理"));
             t.store_->set_group_proxy_enabled(GROUP, false);
         },
         "", proxy_switched_off_text(GROUP)},
        {"upstream dead",
         [](FailClosedInside& t) {
             t.bind_proxy(validated(upstream_proxy("socks5", probe_free_port(), "u3", "p3"), "死代理"));
         },
         "代理", "死代理"},
        {"upstream answering 407",
         [](FailClosedInside& t) {
             const int port = t.tinyproxy("right", "secret");
             t.bind_proxy(validated(upstream_proxy("http", port, "right", "wrong"), "密码错代理"));
         },
         "代理", "密码错代理"},
        {"upstream stalled",
         [](FailClosedInside& t) {
             t.scripted_ = std::make_unique<ScriptedUpstream>();
             t.scripted_->set_mode(ScriptedUpstream::Mode::stall);
             t.bind_proxy(validated(upstream_proxy("http", t.scripted_->port(), "s", "s"), "卡住代理"));
         },
         "代理", "卡住代理"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!store_->group_proxy_id(GROUP).empty()) store_->set_group_proxy_enabled(GROUP, true);
        host_.log.clear();
        c.arrange(*this);
        const std::string path = sheet("before" + std::to_string(n++), 1);
        observers().reset();
        const auto started = Clock::now();
        run(path);
        const Seen seen = settle(fmt::format("{} before the run ({:.0f} s)", c.name,
                                             std::chrono::duration<double>(Clock::now() - started).count()));
        expect_closed(seen);
        EXPECT_EQ(seen.proxied(), 0) << seen.describe();
        EXPECT_TRUE(world_->sandbox->posts().empty());
        EXPECT_NE(state(path), "已完成") << logs();
        EXPECT_NE(error_reason(path).find(c.reason), std::string::npos) << error_reason(path) << "\n" << logs();
        if (!c.stage.empty()) {
            EXPECT_EQ(error_stage(path), c.stage) << error_reason(path) << "\n" << logs();
        }
        EXPECT_EQ(logs().find("登录验证通过"), std::string::npos) << logs();
        std::cout << "[fail-closed]   operator reads: " << error_stage(path) << " / " << error_reason(path) << std::endl;
        scripted_.reset();
    }
}

// The upstream fails while the run goes on (after the first post): gone,
// stalling, or refusing with 407. The rest of the run stays closed.
TEST_F(FailClosedInside, UpstreamFailingDuringTheRun) {
    struct Case {
        const char* name;
        bool real;  // microsocks, stopped; else the scripted upstream
        ScriptedUpstream::Mode mode;
    };
    const std::vector<Case> cases = {
        {"dead (microsocks stopped)", true, ScriptedUpstream::Mode::relay},
        {"stalled", false, ScriptedUpstream::Mode::stall},
        {"answering 407", false, ScriptedUpstream::Mode::refuse_407},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_->sandbox->reset();
        host_.log.clear();
        if (c.real) {
            const std::string port = microsocks("mu", "mp");
            bind_proxy(validated(upstream_proxy("socks5", std::stoi(port), "mu", "mp"), "中途失败代理"));
        } else {
            scripted_ = std::make_unique<ScriptedUpstream>();
            bind_proxy(validated(upstream_proxy("http", scripted_->port(), "d", "d"), "中途失败代理"));
        }
        const std::string path = sheet("during" + std::to_string(n++), 3);
        observers().reset();
        bool failed = false;
        int direct_before = 0;
        run(path, [&] {
            if (failed || world_->sandbox->posts().empty()) return;
            failed = true;
            direct_before = observers().seen().direct();
            if (c.real)
                processes_.back()->stop();
            else
                scripted_->set_mode(c.mode);
        });
        const Seen seen = settle(fmt::format("upstream {} during the run", c.name));
        EXPECT_TRUE(failed) << logs();
        EXPECT_EQ(direct_before, 0);
        expect_closed(seen);
        EXPECT_GT(seen.proxied(), 0) << seen.describe();
        EXPECT_LT(world_->sandbox->posts().size(), 3u) << logs();
        EXPECT_NE(state(path), "已完成") << logs();
        EXPECT_EQ(error_stage(path), "代理") << error_reason(path) << "\n" << logs();
        std::cout << "[fail-closed]   operator reads: " << error_stage(path) << " / " << error_reason(path)
                  << "; posts " << world_->sandbox->posts().size() << std::endl;
        scripted_.reset();
        BrowserLauncher::_close_profile_chrome(account_.profile_dir);
    }
}

// With the bypass list empty, Chrome's own requests to the vendor's hosts
// go through the proxy too: no lookup of any name reaches this machine's
// resolver during a run.
TEST_F(FailClosedInside, AnEmptyBypassListLeavesNoDirectLookupAtAll) {
    accounts_->set_proxy_bypass_hosts({});
    const std::string socks = microsocks("eu", "ep");
    bind_proxy(validated(upstream_proxy("socks5", std::stoi(socks), "eu", "ep"), "无例外代理"));
    const std::string path = sheet("nobypass", 1);
    observers().reset();
    run(path);
    const Seen seen = settle("publishing run with an empty bypass list");
    EXPECT_EQ(state(path), "已完成") << logs();
    EXPECT_GT(seen.proxied(), 0) << seen.describe();
    expect_closed(seen);
    EXPECT_TRUE(seen.lookups.empty()) << seen.describe();
}

// The worker killed in the middle of a run: its publishing browser ends with
// it (nothing keeps a DevTools port open or points at the dead bridge), and
// nothing reaches the studio directly afterwards.
TEST_F(FailClosedInside, WorkerKilledMidRunTakesItsBrowserAlong) {
    const std::string socks = microsocks("ku", "kp");
    bind_proxy(validated(upstream_proxy("socks5", std::stoi(socks), "ku", "kp"), "被杀代理"));
    world_->sandbox->set_switch("listing_delay_s", 6);
    const std::string path = sheet("killed", 2);
    observers().reset();
    bool killed = false;
    int worker_kills = 0;
    double browser_gone_after = -1;
    run(path, [&] {
        if (killed || world_->sandbox->posts().empty()) return;
        killed = true;
        // The worker: this process's own child running the worker program
        // (never a worker of anything else on the machine).
        const CommandResult ps = run_command(
            {"pgrep", "-P", std::to_string(::getpid()), "-f", fs::path(PUBLISH_WORKER).filename().string()}, 10);
        for (const std::string& line : split(ps.output, '\n'))
            if (!trim(line).empty() && ::kill(std::stoi(trim(line)), SIGKILL) == 0) ++worker_kills;
        const auto t0 = Clock::now();
        while (!profile_chrome_processes(account_.profile_dir).empty() &&
               Clock::now() - t0 < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (profile_chrome_processes(account_.profile_dir).empty())
            browser_gone_after = std::chrono::duration<double>(Clock::now() - t0).count();
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Seen seen = settle(fmt::format("worker killed mid-run (its browser gone after {:.1f} s)", browser_gone_after));
    EXPECT_TRUE(killed);
    EXPECT_EQ(worker_kills, 1);
    EXPECT_GE(browser_gone_after, 0) << "the publishing browser outlived its worker";
    EXPECT_FALSE(BrowserLauncher::_devtools_ready(account_.port));
    expect_closed(seen);
}

// The window killed in the middle of a run (a stand-in window: this program
// running the run queue in a process of its own, killed with SIGKILL after
// the first post): the publishing browser ends with its worker, or at the
// latest at the next start, and nothing reaches the studio directly.
TEST_F(FailClosedInside, WindowKilledMidRunLeavesNoBrowserOpen) {
    const std::string socks = microsocks("wu", "wp");
    bind_proxy(validated(upstream_proxy("socks5", std::stoi(socks), "wu", "wp"), "窗口代理"));
    world_->sandbox->set_switch("listing_delay_s", 6);
    const std::string path = sheet("window", 2);
    observers().reset();
    ::setenv(WINDOW_APP_ENV, app_.path().c_str(), 1);
    ::setenv(WINDOW_SHEET_ENV, path.c_str(), 1);
    ChildProcess window({fs::read_symlink("/proc/self/exe").string()}, dir_ / "window.log");
    ::unsetenv(WINDOW_APP_ENV);
    ::unsetenv(WINDOW_SHEET_ENV);
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (world_->sandbox->posts().empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(world_->sandbox->posts().empty()) << read_text(dir_ / "window.log");
    ASSERT_FALSE(profile_chrome_processes(account_.profile_dir).empty());
    ::kill(window.pid(), SIGKILL);
    window.wait_exit(std::chrono::seconds(10));
    const auto killed_at = Clock::now();
    while (!profile_chrome_processes(account_.profile_dir).empty() && Clock::now() - killed_at < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool ended_with_worker = profile_chrome_processes(account_.profile_dir).empty();
    const double after = std::chrono::duration<double>(Clock::now() - killed_at).count();
    int closed_at_start = 0;
    if (!ended_with_worker) {
        JsonStore reopened(config_file(app_.path()));
        closed_at_start = close_leftover_headless_browsers(app_.path(), reopened);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Seen seen = settle(ended_with_worker
                                 ? fmt::format("window killed mid-run (its browser gone {:.1f} s later)", after)
                                 : fmt::format("window killed mid-run (browser left; {} closed at the next start)",
                                               closed_at_start));
    EXPECT_TRUE(profile_chrome_processes(account_.profile_dir).empty());
    EXPECT_FALSE(BrowserLauncher::_devtools_ready(account_.port));
    expect_closed(seen);
}

// The stand-in window of the case above: the run queue on the prepared
// application folder, polled until the process is killed.
TEST(FailClosedWindow, RunsTheQueueUntilKilled) {
    const fs::path app = std::getenv(WINDOW_APP_ENV);
    JsonStore store(config_file(app));
    AccountService accounts(app, store, studio_browser_settings());
    TaskService tasks(app);
    ProcessWorkerLauncher launcher(PUBLISH_WORKER);
    RecordingHost host;
    host.options = RunOptions{1, true, false};
    host.answers = {true};
    TaskRunQueue queue(app, store, accounts, tasks, launcher, host);
    queue.execute_task_file(std::getenv(WINDOW_SHEET_ENV));
    for (int i = 0; i < 3000 && queue.has_active_tasks(); ++i) {
        queue.poll_account_workers();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cout << join(host.log, "\n") << std::endl;
}

}  // namespace
}  // namespace orvane::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Outside: only the test that starts the namespace; inside: the cases.
    if (orvane::testing::window_mode())
        ::testing::GTEST_FLAG(filter) = "FailClosedWindow.*";
    else if (orvane::testing::inside_namespace())
        ::testing::GTEST_FLAG(filter) = "FailClosedInside.*";
    else
        ::testing::GTEST_FLAG(filter) = "FailClosed.*";
    return RUN_ALL_TESTS();
}
