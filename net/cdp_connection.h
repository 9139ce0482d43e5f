#pragma once

#include "common/app_error.h"
#include "common/json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

using Millis = std::chrono::milliseconds;

// A DevTools command answered with an error, or never answered.
class CdpError : public AppError {
public:
    CdpError(const std::string& message, std::string method, int code = 0)
        : AppError(message), method_(std::move(method)), code_(code) {}
    const std::string& method() const { return method_; }
    // The protocol's error code; 0 for time-outs and lost connections.
    int code() const { return code_; }

private:
    std::string method_;
    int code_;
};

// The browser answered with something that does not have the protocol's
// shape (a peer on a debugging port may send anything).
class CdpBadReply : public CdpError {
public:
    explicit CdpBadReply(const std::string& method);
};

// The command's deadline passed before its reply arrived.
class CdpTimeout : public CdpError {
public:
    using CdpError::CdpError;
};

// The socket to the browser is gone (browser quit, crashed or was killed).
class CdpDisconnected : public CdpError {
public:
    using CdpError::CdpError;
};

// Message transport under the connection: whole text messages in both
// directions. The connection calls start() once, then send() from any thread.
class CdpTransport {
public:
    virtual ~CdpTransport() = default;
    // Delivers every received message to on_message and, exactly once, the
    // reason of the end of the stream to on_closed. Both run on the
    // transport's own thread.
    virtual void start(std::function<void(std::string)> on_message,
                       std::function<void(const std::string& reason)> on_closed) = 0;
    // Queues a message; never blocks on the network.
    virtual void send(std::string message) = 0;
    // Closes the stream; on_closed follows. Safe to call more than once.
    virtual void close() = 0;
    // Called by a caller waiting for a reply: reads what has arrived, if no
    // one else is reading, and delivers it on the caller's thread (in order
    // with everything else). Never blocks; the end of the stream is still
    // reported by the transport's own thread.
    virtual void help_read() {}
};

// Opens a WebSocket to "ws://127.0.0.1:PORT/devtools/browser/..." without an
// Origin header (Chromium then needs no --remote-allow-origins switch).
std::unique_ptr<CdpTransport> connect_cdp_websocket(const std::string& ws_url, Millis timeout);

// Waits for one event that was subscribed to before the action that causes it.
class CdpEventWaiter {
public:
    virtual ~CdpEventWaiter() = default;
    // The event's params, or nothing when the time ran out. Raises
    // CdpDisconnected when the connection is lost while waiting.
    virtual std::optional<Json> wait(Millis timeout) = 0;
};

// One browser connection: one reader, atomic ids, id -> pending reply,
// flattened target sessions told apart by sessionId. Events run on a
// dispatcher thread of their own, so a handler may itself call().
class CdpConnection : public std::enable_shared_from_this<CdpConnection> {
public:
    using EventHandler = std::function<void(const std::string& method, const Json& params, const std::string& session_id)>;

    static std::shared_ptr<CdpConnection> open(std::unique_ptr<CdpTransport> transport);
    static std::shared_ptr<CdpConnection> open(const std::string& ws_url, Millis timeout);
    ~CdpConnection();
    CdpConnection(const CdpConnection&) = delete;
    CdpConnection& operator=(const CdpConnection&) = delete;

    // Sends a command (session_id empty: the browser itself) and waits for its
    // result. Raises CdpError on a protocol error, CdpTimeout after the time-out,
    // CdpDisconnected at once when the connection is or becomes lost.
    Json call(const std::string& method, const Json& params, const std::string& session_id, Millis timeout);
    // Sends a command without waiting for its reply.
    void send_only(const std::string& method, const Json& params, const std::string& session_id);

    // method empty: every event. session_id "*": every session; empty: the browser's own events.
    std::uint64_t subscribe(const std::string& method, const std::string& session_id, EventHandler handler);
    void unsubscribe(std::uint64_t subscription);

    // Subscribe before acting: the waiter catches the first matching event
    // arriving after this call.
    std::shared_ptr<CdpEventWaiter> expect(const std::string& method, const std::string& session_id,
                                           std::function<bool(const Json& params)> predicate = {});

    // Runs `handler` once when the connection ends (on the thread that saw
    // the end; it must not block), or at once when it has already ended.
    // Returns an id for unsubscribe_closed.
    std::uint64_t subscribe_closed(std::function<void()> handler);
    void unsubscribe_closed(std::uint64_t subscription);

    bool alive() const;
    // Why the connection ended; empty while alive.
    std::string failure() const;
    // Ends the connection; pending calls fail with CdpDisconnected.
    void close();

private:
    CdpConnection();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
