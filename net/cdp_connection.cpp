#include "net/cdp_connection.h"

#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::microseconds SPIN{400};

// A viewport's screenshot, the largest reply the program asks for, is a few
// megabytes of Base64; nesting is held to the depth every outside text is
// read with, since events are copied to their waiters.
constexpr std::size_t CDP_MAX_MESSAGE_BYTES = 64u << 20;

// The id of a reply the reader refused, from its first bytes, where the
// browser writes it ({"id":12,"result":…}), so that its caller learns at
// once instead of waiting out its time.
std::optional<std::int64_t> leading_id(std::string_view text) {
    constexpr std::string_view start = "{\"id\":";
    if (text.substr(0, start.size()) != start) return std::nullopt;
    std::int64_t id = 0;
    size_t i = start.size();
    const size_t digits_from = i;
    while (i < text.size() && i - digits_from < 18 && text[i] >= '0' && text[i] <= '9') id = id * 10 + (text[i++] - '0');
    if (i == digits_from || i >= text.size() || (text[i] != ',' && text[i] != '}')) return std::nullopt;
    return id;
}

// Time-out in seconds without trailing zeros for messages: 1500 ms gives "1.5", 30000 ms gives
// "30".
std::string seconds_text(Millis timeout) {
    double seconds = static_cast<double>(timeout.count()) / 1000.0;
    return fmt::format("{:g}", seconds);
}

struct PendingCall {
    std::string session_id;
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<bool> answered{false};  // done, readable without the lock
    bool done = false;
    bool lost = false;  // connection or session ended before the reply
    std::string lost_reason;
    Json reply;
};

// An empty method matches every event. A session_id of "*" matches every session, while an empty
// one matches only events that carry no session.
struct Subscription {
    std::string method;
    std::string session_id;
    // Shared so that the dispatcher can run a handler without holding the connection's mutex, even
    // if it is unsubscribed meanwhile.
    std::shared_ptr<CdpConnection::EventHandler> handler;
};

struct Event {
    std::string method;
    std::string session_id;
    Json params;
};

// Holds at most one event. Once the result is set it stays, so a second wait() returns the same
// event at once.
class Waiter final : public CdpEventWaiter {
public:
    Waiter(std::string method, std::string session_id, std::function<bool(const Json&)> predicate)
        : method_(std::move(method)), session_id_(std::move(session_id)), predicate_(std::move(predicate)) {}

    // Reader thread: takes the first matching event.
    void offer(const Event& event) {
        if (event.method != method_) return;
        if (session_id_ != "*" && event.session_id != session_id_) return;
        std::lock_guard lock(mutex_);
        if (result_) return;
        // The predicate runs on the reader thread with this waiter's mutex held. It must not make
        // a blocking call on the same connection, because the reply could not be delivered until
        // it returned. A predicate that throws counts as no match.
        if (predicate_) {
            try {
                if (!predicate_(event.params)) return;
            } catch (...) {
                return;
            }
        }
        result_ = event.params;
        ready_.notify_all();
    }

    // Wakes the waiter for good; an event that was already caught still takes precedence in
    // wait().
    void fail(const std::string& reason) {
        std::lock_guard lock(mutex_);
        lost_ = true;
        lost_reason_ = reason;
        ready_.notify_all();
    }

    std::optional<Json> wait(Millis timeout) override {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so an event that came between expect() and
        // wait() is not missed.
        ready_.wait_for(lock, timeout, [&] { return result_.has_value() || lost_; });
        if (result_) return result_;
        if (lost_) {
            throw CdpDisconnected(fmt::format("浏览器连接已断开，等待 {} 失败：{}", method_, lost_reason_), method_);
        }
        // A plain time-out is no error here: the caller gets nothing, whereas a lost connection
        // raises.
        return std::nullopt;
    }

private:
    std::string method_;
    std::string session_id_;
    std::function<bool(const Json&)> predicate_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Json> result_;
    bool lost_ = false;
    std::string lost_reason_;
};

// A JSON string of the text. Method names and session ids are plain ASCII
// and are written as they are; anything else goes through the JSON writer.
void append_json_string(std::string& out, const std::string& text) {
    bool plain = std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
        out += dump_compact(Json(text));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// The text of one command; call() and send_only() send the same form. It is
// written piece by piece: a message tree built around the parameters would
// copy them once more for every command.
std::string command_text(std::int64_t id, const std::string& method, const Json& params, const std::string& session_id) {
    std::string text;
    text.reserve(48 + method.size() + session_id.size());
    text += "{\"id\":";
    text += std::to_string(id);
    text += ",\"method\":";
    append_json_string(text, method);
    text += ",\"params\":";
    text += params.is_object() ? dump_compact(params) : std::string("{}");
    if (!session_id.empty()) {
        text += ",\"sessionId\":";
        append_json_string(text, session_id);
    }
    text += '}';
    return text;
}

// "message (data)" of a protocol error, whatever shape the peer gave it.
std::string error_text(const Json& error) {
    // A short excerpt only: the reply may be of any size.
    if (!error.is_object()) return error.is_string() ? text_excerpt(error.get<std::string>(), 300) : json_excerpt(error);
    std::string text = text_excerpt(json_text(error, "message"), 300);
    std::string data = text_excerpt(json_text(error, "data"), 300);
    if (!data.empty()) text += "（" + data + "）";
    if (text.empty()) text = json_excerpt(error);
    return text;
}

// A code outside the 32-bit range becomes 0 and is not truncated: -32000 stays as it is,
// 3000000000 gives 0.
int error_code(const Json& error) {
    long long code = json_int(error, "code", 0);
    return code >= INT32_MIN && code <= INT32_MAX ? static_cast<int>(code) : 0;
}

}  // namespace

struct CdpConnection::Impl {
    std::unique_ptr<CdpTransport> transport;
    // Atomic because ids are drawn before the mutex is taken; call() and send_only() share the
    // sequence, so their ids never collide.
    std::atomic<std::int64_t> next_id{1};

    mutable std::mutex mutex;  // guards everything below
    bool closed = false;
    std::string failure;
    std::unordered_map<std::int64_t, std::shared_ptr<PendingCall>> pending;
    std::unordered_map<std::uint64_t, Subscription> subscriptions;
    std::uint64_t next_subscription = 1;
    std::vector<std::weak_ptr<Waiter>> waiters;
    std::unordered_map<std::uint64_t, std::function<void()>> close_handlers;

    // Events are handed to a thread of their own, so that handlers may call()
    // without blocking the reader that must deliver their replies.
    std::mutex event_mutex;
    std::condition_variable event_ready;
    std::deque<Event> events;
    bool stop_dispatch = false;
    std::thread dispatcher;

    void complete(const std::shared_ptr<PendingCall>& call, Json* reply, const std::string* lost) {
        {
            std::lock_guard lock(call->mutex);
            if (call->done) return;
            if (reply) call->reply = std::move(*reply);
            if (lost) {
                call->lost = true;
                call->lost_reason = *lost;
            }
            call->done = true;
            call->answered.store(true, std::memory_order_release);
        }
        // Woken while the lock is still held, the caller would only block
        // on the mutex again: one more trip through the scheduler per call.
        call->ready.notify_all();
    }

    // Everything a peer sends is outside input: nothing in it may end the
    // reader thread, and a malformed message is dropped or fails only the
    // call it answers.
    void on_message(std::string text) {
        try {
            route(std::move(text));
        } catch (...) {
        }
    }

    void route(std::string text) {
        JsonRefusal refusal;
        std::optional<Json> parsed = read_json(text, {CDP_MAX_MESSAGE_BYTES}, &refusal);
        if (!parsed) {
            if (std::optional<std::int64_t> id = leading_id(text)) {
                Json failure = {{"id", *id},
                                {"error", {{"code", -32700}, {"message", "浏览器回复无法读取：" + refusal.problem}}}};
                std::shared_ptr<PendingCall> call;
                {
                    std::lock_guard lock(mutex);
                    auto it = pending.find(*id);
                    if (it == pending.end()) return;
                    call = it->second;
                    pending.erase(it);
                }
                complete(call, &failure, nullptr);
            }
            return;  // nothing sensible to route
        }
        Json message = std::move(*parsed);
        if (!message.is_object()) return;
        auto id_it = message.find("id");
        if (id_it != message.end() && id_it->is_number_integer()) {
            std::shared_ptr<PendingCall> call;
            {
                std::lock_guard lock(mutex);
                auto it = pending.find(id_it->get<std::int64_t>());
                if (it == pending.end()) return;  // caller gave up (time-out)
                call = it->second;
                pending.erase(it);
            }
            complete(call, &message, nullptr);
            return;
        }
        auto method_it = message.find("method");
        if (method_it == message.end() || !method_it->is_string()) return;
        Event event;
        event.method = method_it->get<std::string>();
        if (auto s = message.find("sessionId"); s != message.end()) {
            if (!s->is_string()) return;  // an event of no session we could route
            event.session_id = s->get<std::string>();
        }
        if (auto p = message.find("params"); p != message.end()) {
            if (!p->is_object()) return;
            event.params = std::move(*p);
        } else {
            event.params = Json::object();
        }

        std::vector<std::shared_ptr<Waiter>> live;
        {
            std::lock_guard lock(mutex);
            // A detached session never answers: fail its calls now.
            if (event.method == "Target.detachedFromTarget") {
                auto id = event.params.find("sessionId");
                std::string gone = id != event.params.end() && id->is_string() ? id->get<std::string>() : std::string();
                std::vector<std::shared_ptr<PendingCall>> orphans;
                for (auto it = pending.begin(); it != pending.end();) {
                    if (!gone.empty() && it->second->session_id == gone) {
                        orphans.push_back(it->second);
                        it = pending.erase(it);
                    } else {
                        ++it;
                    }
                }
                std::string reason = "页面已关闭或已分离";
                for (auto& call : orphans) complete(call, nullptr, &reason);
            }
            for (auto it = waiters.begin(); it != waiters.end();) {
                if (auto w = it->lock()) {
                    live.push_back(std::move(w));
                    ++it;
                } else {
                    it = waiters.erase(it);
                }
            }
        }
        for (auto& w : live) w->offer(event);
        {
            std::lock_guard lock(event_mutex);
            events.push_back(std::move(event));
        }
        event_ready.notify_one();
    }

    void on_closed(const std::string& reason) {
        std::unordered_map<std::int64_t, std::shared_ptr<PendingCall>> orphans;
        std::vector<std::shared_ptr<Waiter>> live;
        std::vector<std::function<void()>> ended;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            failure = reason.empty() ? std::string("连接已关闭") : reason;
            orphans.swap(pending);
            for (auto& weak : waiters) {
                if (auto w = weak.lock()) live.push_back(std::move(w));
            }
            waiters.clear();
            for (auto& [id, handler] : close_handlers) ended.push_back(std::move(handler));
            close_handlers.clear();
        }
        for (auto& [id, call] : orphans) complete(call, nullptr, &failure);
        for (auto& w : live) w->fail(failure);
        for (auto& handler : ended) {
            try {
                handler();
            } catch (...) {
            }
        }
    }

    void dispatch_loop() {
        for (;;) {
            Event event;
            {
                std::unique_lock lock(event_mutex);
                event_ready.wait(lock, [&] { return stop_dispatch || !events.empty(); });
                // Waking with an empty queue means stop was requested. Events still queued at that
                // moment would be handled first, which is why the destructor clears them.
                if (events.empty()) return;
                event = std::move(events.front());
                events.pop_front();
            }
            // Handlers are collected under the lock but run after it is released, so they may
            // subscribe, unsubscribe or call(). One that was already collected can therefore still
            // run after unsubscribe() has returned. Their order is unspecified, as the map is
            // unordered.
            std::vector<std::shared_ptr<EventHandler>> handlers;
            {
                std::lock_guard lock(mutex);
                for (const auto& [id, sub] : subscriptions) {
                    if (!sub.method.empty() && sub.method != event.method) continue;
                    if (sub.session_id != "*" && sub.session_id != event.session_id) continue;
                    handlers.push_back(sub.handler);
                }
            }
            for (auto& handler : handlers) {
                try {
                    (*handler)(event.method, event.params, event.session_id);
                } catch (...) {
                    // A listener's failure is its own; the connection goes on.
                }
            }
        }
    }
};

CdpBadReply::CdpBadReply(const std::string& method)
    : CdpError(fmt::format("浏览器调用 {} 的回复格式无效。", method), method) {}

CdpConnection::CdpConnection() : impl_(std::make_unique<Impl>()) {}

// The transport is stored and the dispatcher is running before start(), since callbacks may arrive
// from then on. They capture the bare Impl pointer, which holds because the destructor drops the
// transport before the Impl.
std::shared_ptr<CdpConnection> CdpConnection::open(std::unique_ptr<CdpTransport> transport) {
    std::shared_ptr<CdpConnection> connection(new CdpConnection());
    Impl* impl = connection->impl_.get();
    impl->transport = std::move(transport);
    impl->dispatcher = std::thread([impl] { impl->dispatch_loop(); });
    impl->transport->start([impl](std::string text) { impl->on_message(std::move(text)); },
                           [impl](const std::string& reason) { impl->on_closed(reason); });
    return connection;
}

// The time-out covers connecting only; each later call brings its own.
std::shared_ptr<CdpConnection> CdpConnection::open(const std::string& ws_url, Millis timeout) {
    return open(connect_cdp_websocket(ws_url, timeout));
}

CdpConnection::~CdpConnection() {
    if (impl_->transport) {
        impl_->transport->close();
        impl_->transport.reset();  // joins the I/O thread before the rest goes away
    }
    // With the transport gone no reply can arrive, so whatever is still pending fails now. If the
    // connection had already closed, its earlier reason remains.
    impl_->on_closed("连接已由本程序关闭");
    {
        std::lock_guard lock(impl_->event_mutex);
        impl_->stop_dispatch = true;
        // Undelivered events are discarded, so the dispatcher ends after the event it is handling.
        impl_->events.clear();
    }
    impl_->event_ready.notify_all();
    if (impl_->dispatcher.joinable()) {
        // A thread cannot join itself, so this case needs a different ending.
        if (impl_->dispatcher.get_id() == std::this_thread::get_id()) {
            // The last owner let go inside an event handler.
            impl_->dispatcher.detach();
            // The loop goes on using the mutexes and the queue after this destructor returns, so
            // the Impl must outlive it. It is left allocated on purpose; the loop then finds
            // stop_dispatch set and the queue empty, and ends.
            Impl* leaked = impl_.release();
            (void)leaked;
        } else {
            impl_->dispatcher.join();
        }
    }
}

Json CdpConnection::call(const std::string& method, const Json& params, const std::string& session_id,
                         Millis timeout) {
    auto call = std::make_shared<PendingCall>();
    call->session_id = session_id;
    std::int64_t id = impl_->next_id.fetch_add(1);
    std::string text = command_text(id, method, params, session_id);
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) {
            throw CdpDisconnected(fmt::format("浏览器连接已断开，无法调用 {}：{}", method, impl_->failure), method);
        }
        impl_->pending.emplace(id, call);
    }
    impl_->transport->send(std::move(text));

    // Most replies come within a fraction of a millisecond. For that long
    // the caller reads the socket itself, giving the processor away between
    // looks: neither the reader nor the caller is put to sleep and woken, a
    // trip through the scheduler that costs about as much as the browser's
    // own work.
    const auto spin_until = Clock::now() + SPIN;
    while (!call->answered.load(std::memory_order_acquire) && Clock::now() < spin_until) {
        impl_->transport->help_read();
        if (call->answered.load(std::memory_order_acquire)) break;
        std::this_thread::yield();
    }

    std::unique_lock lock(call->mutex);
    if (!call->ready.wait_for(lock, timeout, [&] { return call->done; })) {
        lock.unlock();
        {
            std::lock_guard guard(impl_->mutex);
            impl_->pending.erase(id);
        }
        throw CdpTimeout(fmt::format("浏览器调用 {} 超时（{} 秒内没有回应）", method, seconds_text(timeout)), method);
    }
    if (call->lost) {
        throw CdpDisconnected(fmt::format("浏览器连接已断开，调用 {} 失败：{}", method, call->lost_reason), method);
    }
    Json& reply = call->reply;
    if (auto error = reply.find("error"); error != reply.end()) {
        throw CdpError(fmt::format("浏览器调用 {} 失败：{}", method, error_text(*error)), method, error_code(*error));
    }
    auto result = reply.find("result");
    if (result == reply.end()) return Json::object();
    // Callers read fields of the result: anything but an object is a reply we cannot use.
    if (!result->is_object()) throw CdpBadReply(method);
    return std::move(*result);
}

// No pending entry is made, so the browser's reply, even an error, is dropped in route(). Only a
// connection already closed is reported here.
void CdpConnection::send_only(const std::string& method, const Json& params, const std::string& session_id) {
    std::string text = command_text(impl_->next_id.fetch_add(1), method, params, session_id);
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) {
            throw CdpDisconnected(fmt::format("浏览器连接已断开，无法调用 {}：{}", method, impl_->failure), method);
        }
    }
    impl_->transport->send(std::move(text));
}

// The returned id is needed for unsubscribe(). The handler runs on the dispatcher thread, one
// event at a time, so a long one delays all the others.
std::uint64_t CdpConnection::subscribe(const std::string& method, const std::string& session_id,
                                       EventHandler handler) {
    std::lock_guard lock(impl_->mutex);
    std::uint64_t id = impl_->next_subscription++;
    impl_->subscriptions.emplace(id, Subscription{method, session_id, std::make_shared<EventHandler>(std::move(handler))});
    return id;
}

void CdpConnection::unsubscribe(std::uint64_t subscription) {
    std::lock_guard lock(impl_->mutex);
    impl_->subscriptions.erase(subscription);
}

// Call it before sending the command that triggers the event, as events routed earlier are not
// replayed. The caller must keep the returned pointer, since the connection holds only a weak one.
std::shared_ptr<CdpEventWaiter> CdpConnection::expect(const std::string& method, const std::string& session_id,
                                                      std::function<bool(const Json&)> predicate) {
    auto waiter = std::make_shared<Waiter>(method, session_id, std::move(predicate));
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) {
        // On a closed connection the error surfaces in wait(), not here.
        waiter->fail(impl_->failure);
    } else {
        impl_->waiters.push_back(waiter);
    }
    return waiter;
}

std::uint64_t CdpConnection::subscribe_closed(std::function<void()> handler) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->closed) {
            std::uint64_t id = impl_->next_subscription++;
            impl_->close_handlers.emplace(id, std::move(handler));
            return id;
        }
    }
    handler();
    return 0;
}

void CdpConnection::unsubscribe_closed(std::uint64_t subscription) {
    std::lock_guard lock(impl_->mutex);
    impl_->close_handlers.erase(subscription);
}

bool CdpConnection::alive() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->closed;
}

// Empty while the connection is open; afterwards the reason that was recorded first.
std::string CdpConnection::failure() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed ? impl_->failure : std::string();
}

// Only closes the transport. alive() turns false and pending calls fail when on_closed() runs.
void CdpConnection::close() {
    if (impl_->transport) impl_->transport->close();
}

}  // namespace orvane
