/*
 * Exercises CdpConnection without a browser: how it matches replies to callers, routes events by
 * session, and fails calls when a session, a message or the whole stream is lost. Each test opens
 * a connection over a ScriptedTransport and keeps the Shared block, through which it reads what
 * was sent and plays the browser's side. A blocking call runs on its own thread; the test waits
 * for the command with wait_sent, takes the id from it, and passes a reply with that id to
 * deliver. That order matters, because the id is known only once the command has gone out.
 */
#include "net/cdp_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

// A transport the test speaks for: it records what the connection sends and
// lets the test inject replies, events and the end of the stream.
class ScriptedTransport final : public CdpTransport {
public:
    // Held by shared_ptr because the transport itself is moved into the connection; the test keeps
    // this half to see commands and inject input. deliver and end stay empty until start() has
    // run.
    struct Shared {
        std::mutex mutex;
        std::condition_variable sent_cv;
        std::vector<Json> sent;
        std::function<void(std::string)> deliver;
        std::function<void(const std::string&)> end;
    };
    explicit ScriptedTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void start(std::function<void(std::string)> on_message, std::function<void(const std::string&)> on_closed) override {
        std::lock_guard lock(shared_->mutex);
        shared_->deliver = std::move(on_message);
        shared_->end = std::move(on_closed);
    }
    void send(std::string message) override {
        std::lock_guard lock(shared_->mutex);
        shared_->sent.push_back(Json::parse(message));
        shared_->sent_cv.notify_all();
    }
    // The callback is copied under the lock and run outside it, since the mutex is not recursive
    // and a callback that came back into send() or close() would deadlock. closed_ is set before
    // the call, so a repeated or nested close() does not report the end again.
    void close() override {
        std::function<void(const std::string&)> end;
        {
            std::lock_guard lock(shared_->mutex);
            end = shared_->end;
        }
        if (end && !closed_) {
            closed_ = true;
            end("closed by test");
        }
    }

private:
    std::shared_ptr<Shared> shared_;
    bool closed_ = false;
};

// index counts commands in the order they were sent, from 0. After two seconds without that
// command the result is a null Json, which callers detect with is_object(). A copy is returned
// because a later send may reallocate the vector.
Json wait_sent(ScriptedTransport::Shared& shared, size_t index) {
    std::unique_lock lock(shared.mutex);
    // The predicate also covers a command sent before the wait began, whose notification would
    // otherwise be missed.
    shared.sent_cv.wait_for(lock, 2s, [&] { return shared.sent.size() > index; });
    return shared.sent.size() > index ? shared.sent[index] : Json();
}

}  // namespace

TEST(CdpConnectionTest, RepliesFindTheirCallersInAnyOrderAndSessionsAreRouted) {
    auto shared = std::make_shared<ScriptedTransport::Shared>();
    auto connection = CdpConnection::open(std::make_unique<ScriptedTransport>(shared));

    std::promise<std::string> page_event;
    std::atomic<int> browser_events{0};
    // A promise can be set only once, so the value shows which event arrived first: an S2 event
    // leaking in here would give "S2:wrong" instead of "S1:right".
    connection->subscribe("Page.loadEventFired", "S1", [&](const std::string&, const Json& p, const std::string& s) {
        page_event.set_value(s + ":" + p.value("n", std::string()));
    });
    connection->subscribe("Page.loadEventFired", "", [&](const std::string&, const Json&, const std::string&) { ++browser_events; });

    auto first = std::async(std::launch::async, [&] { return connection->call("A.one", Json::object(), "S1", 2s); });
    auto second = std::async(std::launch::async, [&] { return connection->call("B.two", {{"x", 1}}, "", 2s); });
    // The two threads race, so either command may be at index 0; the method name decides which is
    // a and which is b.
    Json m1 = wait_sent(*shared, 0), m2 = wait_sent(*shared, 1);
    ASSERT_TRUE(m1.is_object() && m2.is_object());
    EXPECT_NE(m1["id"], m2["id"]);
    Json a = m1["method"] == "A.one" ? m1 : m2;
    Json b = m1["method"] == "A.one" ? m2 : m1;
    EXPECT_EQ(a["sessionId"], "S1");
    EXPECT_FALSE(b.contains("sessionId"));

    // An event for another session, then the replies in reverse order.
    shared->deliver(R"({"method":"Page.loadEventFired","sessionId":"S2","params":{"n":"wrong"}})");
    shared->deliver(R"({"method":"Page.loadEventFired","sessionId":"S1","params":{"n":"right"}})");
    shared->deliver(Json{{"id", b["id"]}, {"result", {{"who", "b"}}}}.dump());
    // An error reply must surface as CdpError carrying the browser's code, with both the method
    // and the browser's message in its text.
    shared->deliver(Json{{"id", a["id"]}, {"error", {{"code", -32000}, {"message", "Not allowed"}}}}.dump());

    EXPECT_EQ(second.get()["who"], "b");
    try {
        first.get();
        FAIL();
    } catch (const CdpError& e) {
        EXPECT_EQ(e.code(), -32000);
        EXPECT_NE(std::string(e.what()).find("A.one"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("Not allowed"), std::string::npos);
    }
    auto routed = page_event.get_future();
    ASSERT_EQ(routed.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(routed.get(), "S1:right");
    // The empty session filter does not act as a wildcard: neither the S1 nor the S2 event may be
    // counted here.
    EXPECT_EQ(browser_events.load(), 0);
}

TEST(CdpConnectionTest, AHandlerMayCallWithoutBlockingTheReader) {
    auto shared = std::make_shared<ScriptedTransport::Shared>();
    auto connection = CdpConnection::open(std::make_unique<ScriptedTransport>(shared));
    std::promise<Json> from_handler;
    connection->subscribe("Page.javascriptDialogOpening", "*", [&](const std::string&, const Json&, const std::string& s) {
        // This call waits for a reply that the test delivers only after the deliver() of the event
        // has returned. If handlers ran on the delivering thread, that reply could not arrive
        // before the two-second limit.
        from_handler.set_value(connection->call("Page.handleJavaScriptDialog", {{"accept", true}}, s, 2s));
    });
    shared->deliver(R"({"method":"Page.javascriptDialogOpening","sessionId":"S","params":{}})");
    Json sent = wait_sent(*shared, 0);
    ASSERT_EQ(sent["method"], "Page.handleJavaScriptDialog");
    shared->deliver(Json{{"id", sent["id"]}, {"result", Json::object()}}.dump());
    auto f = from_handler.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(f.get().is_object());
}

TEST(CdpConnectionTest, EventsAreCaughtWhenSubscribedBeforeActing) {
    auto shared = std::make_shared<ScriptedTransport::Shared>();
    auto connection = CdpConnection::open(std::make_unique<ScriptedTransport>(shared));
    // Both events arrive before wait() is entered, so the waiter must collect from the moment
    // expect() returns. The filter passes over the first event (ok is false) and accepts the
    // second, the one with backendNodeId 5.
    auto waiter = connection->expect("Page.fileChooserOpened", "S", [](const Json& p) { return p.value("ok", false); });
    shared->deliver(R"({"method":"Page.fileChooserOpened","sessionId":"S","params":{"ok":false}})");
    shared->deliver(R"({"method":"Page.fileChooserOpened","sessionId":"S","params":{"ok":true,"backendNodeId":5}})");
    auto got = waiter->wait(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["backendNodeId"], 5);
    // A new waiter does not see events delivered before it existed. Running out of time gives an
    // empty result rather than an exception, and only after the full 200 ms.
    auto never = connection->expect("Page.fileChooserOpened", "S");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(never->wait(200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(CdpConnectionTest, LostStreamFailsEveryPendingCallAtOnceNamingTheMethod) {
    auto shared = std::make_shared<ScriptedTransport::Shared>();
    auto connection = CdpConnection::open(std::make_unique<ScriptedTransport>(shared));
    auto waiter = connection->expect("Page.loadEventFired", "S");
    std::vector<std::future<std::string>> calls;
    for (const char* method : {"Runtime.evaluate", "Page.navigate", "DOM.setFileInputFiles"}) {
        // method is captured by value because the loop variable changes while the threads are
        // still running.
        calls.push_back(std::async(std::launch::async, [&connection, method] {
            try {
                connection->call(method, Json::object(), "S", 30s);
            } catch (const CdpDisconnected& e) {
                return std::string(e.what());
            }
            return std::string("no failure");
        }));
    }
    // All three commands must be out before the stream ends, so that each call is truly pending
    // when it fails.
    for (size_t i = 0; i < 3; ++i) wait_sent(*shared, i);
    auto start = std::chrono::steady_clock::now();
    shared->end("socket reset");
    const char* methods[] = {"Runtime.evaluate", "Page.navigate", "DOM.setFileInputFiles"};
    for (size_t i = 0; i < calls.size(); ++i) {
        std::string message = calls[i].get();
        EXPECT_NE(message.find("浏览器连接已断开"), std::string::npos) << message;
        // calls and methods share the loop's order, so index i matches here even if the commands
        // were sent in another order.
        EXPECT_NE(message.find(methods[i]), std::string::npos) << message;
        EXPECT_NE(message.find("socket reset"), std::string::npos) << message;
    }
    EXPECT_THROW(waiter->wait(5s), CdpDisconnected);
    // One second is far below the 30 s and 5 s limits given above, so passing shows that the loss
    // itself woke the waiters, not their timeouts. start is not reset, so the later check covers
    // the refused new call as well.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(connection->alive());
    EXPECT_THROW(connection->call("Browser.getVersion", Json::object(), "", 5s), CdpDisconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(CdpConnectionTest, DetachedSessionFailsItsCallsOnly) {
    auto shared = std::make_shared<ScriptedTransport::Shared>();
    auto connection = CdpConnection::open(std::make_unique<ScriptedTransport>(shared));
    auto gone = std::async(std::launch::async, [&] { return connection->call("Runtime.evaluate", Json::object(), "S1", 30s); });
    auto kept = std::async(std::launch::async, [&] { return connection->call("Runtime.evaluate", Json::object(), "S2", 30s); });
    Json m1 = wait_sent(*shared, 0), m2 = wait_sent(*shared, 1);
    // The detached session is named inside params; the event has no sessionId at the top level.
    shared->deliver(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S1","targetId":"T1"}})");
    EXPECT_THROW(gone.get(), CdpDisconnected);
    // Both commands use the same method, so only the session tells them apart.
    Json other = m1["sessionId"] == "S2" ? m1 : m2;
    shared->deliver(Json{{"id", other["id"]}, {"result", {{"ok", true}}}}.dump());
    EXPECT_EQ(kept.get()["ok"], true);
    EXPECT_TRUE(connection->alive());
}

// Replies and events are outside input: a message nested deeper than every
// outside text may be, or larger than the reader takes, never reaches a
// caller or a handler; the call it answers fails at once, naming why, and
// the connection goes on.
TEST(CdpConnectionTest, RefusedMessagesFailTheirCallAndLeaveTheConnectionWorking) {
    struct Case {
        const char* name;
        std::string result;  // the reply's "result" text
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"flat", R"({"value":1})", true},
        {"60 deep", "{\"value\":" + std::string(58, '[') + std::string(58, ']') + "}", true},
        {"100000 deep", "{\"value\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}", false},
        {"over 64 MiB", "{\"value\":\"" + std::string((64u << 20) + 1, 'x') + "\"}", false},
    };
    auto shared = std::make_shared<ScriptedTransport::Shared>();
    auto connection = CdpConnection::open(std::make_unique<ScriptedTransport>(shared));
    std::atomic<int> events{0};
    connection->subscribe("Page.deep", "", [&](const std::string&, const Json&, const std::string&) { ++events; });
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = std::async(std::launch::async, [&] { return connection->call("Runtime.evaluate", Json::object(), "", 20s); });
        const Json command = wait_sent(*shared, sent++);
        ASSERT_TRUE(command.is_object());
        const auto start = std::chrono::steady_clock::now();
        {
            std::function<void(std::string)> deliver;
            {
                std::lock_guard lock(shared->mutex);
                deliver = shared->deliver;
            }
            // The same payload goes out first as an event and then as the reply, so each case
            // tests both paths. The text is joined by hand, which keeps the test from having to
            // parse the deep payload itself.
            deliver("{\"method\":\"Page.deep\",\"params\":" + c.result + "}");
            deliver("{\"id\":" + std::to_string(command["id"].get<long long>()) + ",\"result\":" + c.result + "}");
        }
        try {
            const Json result = call.get();
            EXPECT_TRUE(c.accepted);
            EXPECT_TRUE(result.contains("value"));
        } catch (const CdpError& e) {
            EXPECT_FALSE(c.accepted) << e.what();
            EXPECT_NE(std::string(e.what()).find("浏览器回复无法读取"), std::string::npos) << e.what();
            // The refused payloads run to 200,000 characters and more, so this bound shows that
            // the error does not quote them.
            EXPECT_LT(std::string(e.what()).size(), 400u);
        }
        // Well under the call's 20 s limit, so a refused reply must fail the call by itself rather
        // than leave it to time out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    // Only the accepted events reached the handler, and the reader still
    // routes replies.
    auto last = std::async(std::launch::async, [&] { return connection->call("B.after", Json::object(), "", 5s); });
    const Json command = wait_sent(*shared, sent++);
    ASSERT_TRUE(command.is_object());
    {
        std::lock_guard lock(shared->mutex);
        shared->deliver("{\"id\":" + std::to_string(command["id"].get<long long>()) + ",\"result\":{\"ok\":true}}");
    }
    EXPECT_EQ(last.get().value("ok", false), true);
    // Four events were delivered; only those of the flat and the 60 deep cases count.
    EXPECT_EQ(events.load(), 2);
}
