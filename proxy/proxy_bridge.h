#pragma once

#include "store/records.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvane {

inline constexpr size_t BRIDGE_HEADER_LIMIT = 131072;
inline constexpr size_t BRIDGE_HEADER_CHUNK = 8192;
inline constexpr int BRIDGE_UPSTREAM_TIMEOUT_SECONDS = 15;
inline constexpr size_t BRIDGE_RELAY_READ_SIZE = 65536;
inline constexpr int BRIDGE_RELAY_WAIT_SECONDS = 60;
// A client that has not finished its first request head this long after
// connecting is dropped without an answer, however it paces its bytes, so
// slow or dead connections do not pin a thread.
inline constexpr int BRIDGE_CLIENT_HEADER_IDLE_SECONDS = 120;
// A peer that takes no bytes for this long while the bridge has some to send
// ends its connection; a tunnel with nothing to send stays open regardless.
inline constexpr int BRIDGE_WRITE_STALL_SECONDS = 60;
// Connections served at once by one bridge, one thread each. Chrome keeps at
// most 32 connections per proxy; a bridge serves the profiles that share its
// upstream. Beyond it a client gets "503 Service Unavailable" at once.
inline constexpr int BRIDGE_MAX_CONNECTIONS = 256;

// The time limits of one bridge; the defaults are the constants above.
struct BridgeLimits {
    std::chrono::milliseconds client_head{std::chrono::seconds(BRIDGE_CLIENT_HEADER_IDLE_SECONDS)};
    // Name lookup, connect and handshake of the upstream, each.
    std::chrono::milliseconds upstream{std::chrono::seconds(BRIDGE_UPSTREAM_TIMEOUT_SECONDS)};
    std::chrono::milliseconds write_stall{std::chrono::seconds(BRIDGE_WRITE_STALL_SECONDS)};
    int max_connections = BRIDGE_MAX_CONNECTIONS;
};

struct BridgeTarget {
    std::string host;
    int port = 0;
    bool is_connect = false;
    bool operator==(const BridgeTarget&) const = default;
};

// A credential-free HTTP proxy on 127.0.0.1 in front of one upstream proxy
// (HTTP or SOCKS5) that needs credentials. Clients speak plain HTTP proxy
// protocol to it; the bridge adds the credentials towards the upstream, so
// they never leave this process except to the upstream itself.
//
// One accept thread and one thread per connection, at most
// `max_connections` of them; close() ends every connection and joins its
// thread, so nothing of the bridge runs after it. Only connections from
// sockets of the user running this process are served: another local
// account must not ride on the operator's paid upstream.
//
// (Also known as _AuthenticatedProxyBridge.)
class AuthenticatedProxyBridge {
public:
    // Starts listening at once; throws the protection error when the stored
    // password cannot be unprotected.
    explicit AuthenticatedProxyBridge(const ProxyEndpoint& proxy, BridgeLimits limits = {});
    ~AuthenticatedProxyBridge();
    AuthenticatedProxyBridge(const AuthenticatedProxyBridge&) = delete;
    AuthenticatedProxyBridge& operator=(const AuthenticatedProxyBridge&) = delete;

    int port() const { return port_; }
    const ProxyEndpoint& proxy() const { return proxy_; }
    // Connections being served at this moment (one thread each).
    int active_connections() const;
    // Connections closed unanswered because another user's socket opened them.
    int refused_connections() const;
    // Connections answered "503" because every thread was busy.
    int turned_away_connections() const;
    // Stops the accept loop, closes the listening socket, ends every
    // connection (tunnels included) and waits for their threads. Idempotent.
    void close();

    // Where a client's first request wants to go. Throws AppError on a
    // malformed request.
    static BridgeTarget _target(const std::string& headers);

    struct State;

private:
    friend class ProxyBridgeRegistry;
    struct Refusals;
    void _accept_loop();

    ProxyEndpoint proxy_;
    std::shared_ptr<State> state_;
    // Only the accept thread touches it while it runs.
    std::unique_ptr<Refusals> refusals_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex close_mutex_;
};

// The bridges of this process, one per distinct upstream (protocol, host,
// port, user name, clear password). Bridges live until the process exits.
// (Also known as _ProxyBridgeRegistry.)
class ProxyBridgeRegistry {
public:
    ProxyBridgeRegistry() = default;
    ProxyBridgeRegistry(const ProxyBridgeRegistry&) = delete;
    ProxyBridgeRegistry& operator=(const ProxyBridgeRegistry&) = delete;

    // "http://127.0.0.1:PORT" of the bridge for this upstream, created and
    // started on first use. Throws the protection error for a password that
    // cannot be unprotected.
    std::string endpoint(const ProxyEndpoint& proxy);
    // Stops and forgets every bridge.
    void close();
    size_t size() const;

    // Lower-case hex SHA-256 of "{protocol}|{host}|{port}|{username}|{password}".
    static std::string key(const ProxyEndpoint& proxy, const std::string& clear_password);

private:
    mutable std::recursive_mutex mutex_;
    std::map<std::string, std::unique_ptr<AuthenticatedProxyBridge>> bridges_;
};

// The registry of this process (also known as _PROXY_BRIDGES); its
// close() runs at process exit. First use also raises the process's soft
// limit on open files to the hard limit, since every tunnel holds two.
ProxyBridgeRegistry& PROXY_BRIDGES();

}  // namespace orvane
