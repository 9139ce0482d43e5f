// A process answering on a debugging port may send anything. These tests
// speak for such a peer through a transport of their own: malformed
// messages must neither end the program nor leak library exceptions.

#include "net/cdp_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Answers every command the connection sends through `answer`: a reply
// object ("result" or "error" and no id; the id is added), the raw text of
// a message, or nothing (the command is never answered).
class AnsweringTransport final : public CdpTransport {
public:
    // Both fields may be set: send() delivers raw first and the reply after it. With neither set
    // the command stays unanswered.
    struct Answer {
        std::optional<Json> reply;
        std::string raw;  // sent as it is when not empty
    };
    using Answerer = std::function<Answer(const std::string& method, const Json& params)>;

    explicit AnsweringTransport(Answerer answer) : answer_(std::move(answer)) {}

    // Only stores the two callbacks and starts no thread. It has to run before send() or push(),
    // because calling an empty std::function throws std::bad_function_call.
    void start(std::function<void(std::string)> on_message, std::function<void(const std::string&)> on_closed) override {
        deliver_ = std::move(on_message);
        end_ = std::move(on_closed);
    }
    // Runs the answerer and delivers its answer on the caller's thread, so a reply reaches the
    // connection before send() has returned. No lock is held here, and calls made from several
    // threads may run the answerer at the same time.
    void send(std::string message) override {
        Json command = Json::parse(message);
        // Missing params become an empty object, so an answerer is handed a JSON value for every
        // command.
        Answer a = answer_(command["method"].get<std::string>(), command.value("params", Json::object()));
        if (!a.raw.empty()) deliver_(a.raw);
        if (a.reply) {
            Json reply = *a.reply;
            // The id is copied exactly as it was sent, since that is how a reply finds its call.
            // The session is echoed only when the command named one.
            reply["id"] = command["id"];
            if (command.contains("sessionId")) reply["sessionId"] = command["sessionId"];
            deliver_(reply.dump());
        }
    }
    void close() override {
        // exchange() returns the earlier value, so only the first close reports the end. Later
        // ones, also from another thread, return here.
        if (closed_.exchange(true)) return;
        if (end_) end_("closed by test");
    }
    // Messages that arrive on their own (events, stray replies).
    void push(const std::string& text) { deliver_(text); }

private:
    Answerer answer_;
    std::function<void(std::string)> deliver_;
    std::function<void(const std::string&)> end_;
    std::atomic<bool> closed_{false};
};

// Wraps the value as {"result": value}; send() adds the id. A value of the wrong type is wrapped
// just the same, which is what the malformed cases rely on.
AnsweringTransport::Answer result(Json value) { return {Json{{"result", std::move(value)}}, {}}; }
// A call answered this way can end only through its own time-out or through the end of its session
// or connection.
AnsweringTransport::Answer no_answer() { return {std::nullopt, {}}; }

// A page whose session answers the setup commands like Chromium and every
// other command through `answer`.
struct ScriptedPage {
    AnsweringTransport* transport = nullptr;
    std::shared_ptr<CdpConnection> connection;
    std::shared_ptr<CdpPage> page;

    explicit ScriptedPage(AnsweringTransport::Answerer answer, Json frame_tree = Json{{"frameTree", {{"frame", {{"id", "F1"}}}}}}) {
        // Captures copies, because the transport keeps this function long after the constructor's
        // arguments are gone. The setup commands are handled before answer is asked, so a case can
        // break one command without also breaking the setup.
        auto setup = [answer, frame_tree](const std::string& method, const Json& params) -> AnsweringTransport::Answer {
            if (method == "Page.enable" || method == "Page.setLifecycleEventsEnabled") return result(Json::object());
            if (method == "Page.getFrameTree") return result(frame_tree);
            return answer(method, params);
        };
        auto owned = std::make_unique<AnsweringTransport>(setup);
        // The raw pointer has to be taken before the move below, which leaves owned empty. It does
        // not own the transport.
        transport = owned.get();
        connection = CdpConnection::open(std::move(owned));
        page = std::make_shared<CdpPage>(connection, "T1", "S1");
    }
};

// What an operation raised: "ok", or the kind and message of the exception.
std::string outcome(const std::function<void()>& operation) {
    // The program's own error is caught first and gets its own prefix, so that a caller can tell
    // it from a library exception by the start of the text. Anything not derived from
    // std::exception passes through.
    try {
        operation();
    } catch (const AppError& e) {
        return std::string("AppError: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("foreign exception: ") + e.what();
    }
    return "ok";
}

}  // namespace

TEST(CdpPeerTest, MalformedMessagesAreIgnoredAndTheConnectionGoesOn) {
    auto owned = std::make_unique<AnsweringTransport>([](const std::string&, const Json&) { return no_answer(); });
    AnsweringTransport* peer = owned.get();
    auto connection = CdpConnection::open(std::move(owned));
    std::atomic<int> events{0};
    connection->subscribe("", "*", [&](const std::string&, const Json&, const std::string&) { ++events; });

    // Command ids count from 1: the first call made is the one kept.
    auto kept = std::async(std::launch::async, [&] { return connection->call("Runtime.evaluate", Json::object(), "S2", 5s); });
    // Gives the first call time to take id 1. Without the pause the two threads race for it, and
    // the reply with id 1 pushed at the end could go to the S1 call instead.
    std::this_thread::sleep_for(100ms);
    auto gone = std::async(std::launch::async, [&] { return connection->call("Runtime.evaluate", Json::object(), "S1", 5s); });
    // The S1 call must be waiting before the detach notices arrive, otherwise the proper one below
    // would find no call to fail.
    std::this_thread::sleep_for(100ms);

    // The ids "1" and 1.5 must not match the waiting call with id 1: if either did, kept would
    // receive {} and the check for "ok" would fail. The 23-digit id is beyond 64-bit integers, so
    // the JSON library reads it as a floating-point number. The last entry is an ordinary literal
    // rather than a raw one, because its escapes must become real bytes that are invalid UTF-8.
    const char* hostile[] = {
        R"({"method":"Target.detachedFromTarget","params":{"sessionId":5}})",
        R"({"method":"Target.detachedFromTarget","params":"S1"})",
        R"({"method":"Target.detachedFromTarget","params":["S1"]})",
        R"({"method":"Target.detachedFromTarget","params":null})",
        R"({"method":"Target.detachedFromTarget"})",
        R"({"method":"Page.lifecycleEvent","sessionId":{"a":1},"params":{}})",
        R"({"method":"Page.lifecycleEvent","sessionId":"S2","params":17})",
        R"({"method":17,"params":{}})",
        R"({"id":"1","result":{}})",
        R"({"id":1.5,"result":{}})",
        R"({"id":99999999999999999999999,"result":{}})",
        R"([1,2,3])",
        R"("text")",
        "not json at all",
        "",
        "{\"method\":\"Page.lifecycleEvent\",\"params\":{\"name\":\"\xff\xfe\"}}",
    };
    // push() runs the connection's message callback on this very thread, so an exception escaping
    // from it would surface here and fail the test.
    for (const char* message : hostile) peer->push(message);
    EXPECT_TRUE(connection->alive());

    // The malformed detach notices failed nobody; a proper one fails its session's call only.
    peer->push(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S1"}})");
    // get() rethrows what the call threw on its own thread. The wait is bounded by the 5 s given
    // to the call.
    EXPECT_THROW(gone.get(), CdpDisconnected);
    // The remaining call is still answered once its reply comes.
    peer->push(R"({"id":1,"result":{"ok":true}})");
    // The pushed reply has no sessionId although the call was made on S2, so it is matched by its
    // id alone. The call returns the content of "result", not the whole reply.
    Json answered = kept.get();
    EXPECT_EQ(answered["ok"], true);
    EXPECT_TRUE(connection->alive());
}

TEST(CdpPeerTest, ErrorRepliesOfAnyShapeFailTheCallNamingIt) {
    struct Case {
        const char* name;
        Json error;
        // 0 stands for a code that is absent, is not a number or, like 1e300, does not fit an int.
        int code;
        const char* text;  // part of the message
    };
    // Text is taken from whatever is there: a string data follows the message in full-width
    // brackets, a numeric message 5 becomes "5", an error that is plain text is used as it is, and
    // a list appears as its JSON, "[1,2]". With data as an object only the message is checked, so
    // its rendering is left open.
    const Case cases[] = {
        {"usual", Json{{"code", -32000}, {"message", "Not allowed"}, {"data", "why"}}, -32000, "Not allowed（why）"},
        {"code as text", Json{{"code", "x"}, {"message", "m"}}, 0, "m"},
        {"message as number", Json{{"code", 3}, {"message", 5}}, 3, "5"},
        {"data as object", Json{{"message", "m"}, {"data", {{"a", 1}}}}, 0, "m"},
        {"error as text", Json("plain"), 0, "plain"},
        {"error as list", Json::array({1, 2}), 0, "[1,2]"},
        {"huge code", Json{{"code", 1e300}, {"message", "m"}}, 0, "m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json error = c.error;
        auto connection = CdpConnection::open(std::make_unique<AnsweringTransport>(
            [error](const std::string&, const Json&) { return AnsweringTransport::Answer{Json{{"error", error}}, {}}; }));
        try {
            connection->call("DOM.getDocument", Json::object(), "", 2s);
            // FAIL() records the failure and returns from the test; it throws nothing, so the
            // handlers below do not see it. The remaining cases are then not run.
            FAIL() << "an error reply was taken as success";
        } catch (const CdpError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.method(), "DOM.getDocument");
            std::string what = e.what();
            EXPECT_NE(what.find("浏览器调用 DOM.getDocument 失败"), std::string::npos) << what;
            EXPECT_NE(what.find(c.text), std::string::npos) << what;
        } catch (const std::exception& e) {
            FAIL() << "foreign exception: " << e.what();
        }
        // An error reply ends its own call and must leave the connection usable for others.
        EXPECT_TRUE(connection->alive());
    }
}

TEST(CdpPeerTest, RepliesOfTheWrongShapeGiveTheProgramsErrorNamingTheCall) {
    using Answer = AnsweringTransport::Answer;
    struct Case {
        const char* name;
        // The answer to the command under test; setup commands are answered normally.
        std::function<Answer(const std::string& method, const Json& params)> answer;
        std::function<void(ScriptedPage&)> operation;
        // Text that the error must contain: the protocol method, or the Chinese phrase of the
        // operation where the error speaks of that instead.
        const char* named_call;  // empty: must succeed
        // A well-formed tree by default. Only the page init cases replace it, since
        // Page.getFrameTree is answered by the setup and never reaches answer.
        Json frame_tree = Json{{"frameTree", {{"frame", {{"id", "F1"}}}}}};
    };
    auto evaluate_result = [](Json value) {
        return [value](const std::string&, const Json&) { return result(value); };
    };
    // find_all: the finder answers with an array object, its properties come as given.
    auto array_properties = [](Json properties) {
        // Lookup takes two steps: the evaluation must yield an object id before the properties are
        // asked for. The first step is therefore answered properly, so that a failure can only
        // come from the second.
        return [properties](const std::string& method, const Json&) {
            if (method == "Runtime.evaluate") return result({{"result", {{"type", "object"}, {"objectId", "A1"}}}});
            if (method == "Runtime.getProperties") return result(properties);
            return result(Json::object());
        };
    };
    auto box = [](Json value) {
        // The click reads the element's box as a plain value from Runtime.callFunctionOn. Every
        // other command it sends gets an empty result, so the box alone decides the outcome.
        return [value](const std::string& method, const Json&) {
            if (method == "Runtime.callFunctionOn") return result({{"result", {{"type", "object"}, {"value", value}}}});
            return result(Json::object());
        };
    };
    // The ScriptedPage constructor does not call _initialise, so this is the operation that reads
    // the scripted frame tree.
    auto init = [](ScriptedPage& s) { s.page->_initialise(2s); };
    auto evaluate = [](ScriptedPage& s) { s.page->evaluate("1", 2s); };
    // When nothing is found the lookup keeps polling until its time is up, so the short limit
    // keeps such a case quick.
    auto find = [](ScriptedPage& s) { (void)s.page->find(R"([id="x"])", 300ms); };
    auto find_all = [](ScriptedPage& s) { (void)s.page->find_all(R"([id="x"])", 300ms); };
    auto click = [](ScriptedPage& s) { CdpElement(s.page, "E1").click(2s); };
    auto title = [](ScriptedPage& s) { (void)s.page->title(2s); };

    // Braces holding only pairs that start with a string become a JSON object, and other lists
    // become arrays; hence the extra braces around a list with a single property. The index of
    // twenty nines exceeds 64 bits and must give the program's error, not a conversion exception.
    // A "gone" of "no" is not true, so the click goes on with the box of ones, while a box without
    // x and y has no point to click.
    std::vector<Case> cases = {
        {"evaluate: result not an object", evaluate_result("x"), evaluate, "Runtime.evaluate"},
        {"evaluate: inner result not an object", evaluate_result({{"result", 5}}), evaluate, "Runtime.evaluate"},
        {"evaluate: exception details of any shape", evaluate_result({{"exceptionDetails", 5}}), evaluate, "页面脚本执行出错"},
        {"evaluate: undefined is fine", evaluate_result({{"result", {{"type", "undefined"}}}}), title, ""},
        {"find: result a list", evaluate_result({{"result", Json::array()}}), find, "Runtime.evaluate"},
        {"find: nothing found is fine", evaluate_result({{"result", {{"type", "object"}, {"subtype", "null"}}}}), find, ""},
        {"find_all: properties not a list", array_properties({{"result", "x"}}), find_all, "Runtime.getProperties"},
        {"find_all: oversized index", array_properties({{"result", {{{"name", "99999999999999999999"}, {"value", {{"objectId", "E"}}}}}}}),
         find_all, "Runtime.getProperties"},
        {"find_all: value not an object", array_properties({{"result", {{{"name", "0"}, {"value", "E"}}}}}), find_all,
         "Runtime.getProperties"},
        {"find_all: stray entries are skipped", array_properties({{"result", {5, {{"name", "length"}}, {{"name", "0"}, {"value", {{"objectId", "E"}}}}}}}),
         find_all, ""},
        {"page init: frame tree a text", evaluate_result(Json::object()), init, "Page.getFrameTree", Json{{"frameTree", "x"}}},
        {"page init: frame a number", evaluate_result(Json::object()), init, "Page.getFrameTree",
         Json{{"frameTree", {{"frame", 3}}}}},
        {"click: box values as text", box({{"x", "a"}, {"y", 1}, {"w", "wide"}, {"h", 2}}), click, "点击页面元素失败"},
        {"click: position missing", box({{"w", 10}, {"h", 10}}), click, "点击页面元素失败"},
        {"click: gone as text still reads", box({{"gone", "no"}, {"x", 1}, {"y", 1}, {"w", 1}, {"h", 1}}), click, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPage scripted(c.answer, c.frame_tree);
        std::string seen = outcome([&] { c.operation(scripted); });
        if (*c.named_call == '\0') {
            EXPECT_EQ(seen, "ok");
        } else {
            // rfind() with position 0 can match only at the start, so this tests the prefix. A
            // "foreign exception: " text fails here.
            EXPECT_EQ(seen.rfind("AppError: ", 0), 0u) << seen;
            EXPECT_NE(seen.find(c.named_call), std::string::npos) << seen;
        }
        EXPECT_TRUE(scripted.connection->alive());
    }
}

TEST(CdpPeerTest, TabsAndCookiesOfTheWrongShapeFailTheirCall) {
    struct Case {
        const char* name;
        Json reply;  // to Target.getTargets and Storage.getCookies alike
        std::function<void(CdpBrowser&)> operation;
        const char* named_call;
    };
    auto tabs = [](CdpBrowser& b) { (void)b.tabs(2s); };
    auto cookies = [](CdpBrowser& b) { (void)b.cookies(2s); };
    const Case cases[] = {
        {"tabs: list a number", {{"targetInfos", 5}}, tabs, "Target.getTargets"},
        {"tabs: list missing", Json::object(), tabs, "Target.getTargets"},
        {"cookies: list an object", {{"cookies", {{"a", 1}}}}, cookies, "Storage.getCookies"},
        {"cookies: list missing", Json::object(), cookies, "Storage.getCookies"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = c.reply;
        auto browser = CdpBrowser::over(CdpConnection::open(std::make_unique<AnsweringTransport>(
            [reply](const std::string&, const Json&) { return result(reply); })));
        std::string seen = outcome([&] { c.operation(*browser); });
        EXPECT_EQ(seen.rfind("AppError: ", 0), 0u) << seen;
        EXPECT_NE(seen.find(c.named_call), std::string::npos) << seen;
        EXPECT_TRUE(browser->alive());
    }

    // Well-formed lists with stray entries: the entries are skipped, odd field types read leniently.
    Json sent_cookies;
    // sent_cookies is declared before browser and so destroyed after it, because the answerer
    // inside the transport keeps a reference to it.
    auto browser = CdpBrowser::over(CdpConnection::open(std::make_unique<AnsweringTransport>(
        [&sent_cookies](const std::string& method, const Json& params) {
            if (method == "Target.getTargets")
                return result({{"targetInfos", {1, "x", {{"type", "page"}, {"targetId", "T"}, {"url", 7}}}}});
            if (method == "Storage.getCookies")
                return result({{"cookies", {3, {{"name", "sid"}, {"value", "v"}, {"session", "no"}, {"expires", 2e9}}}}});
            if (method == "Storage.setCookies") sent_cookies = params["cookies"];
            return result(Json::object());
        })));
    std::vector<CdpTarget> pages;
    EXPECT_EQ(outcome([&] { pages = browser->tabs(2s); }), "ok");
    // Of the three entries sent, the number 1 and the text "x" are skipped. The object stays, and
    // its url 7 is read as the text "7".
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].id, "T");
    EXPECT_EQ(pages[0].url, "7");
    Json list;
    EXPECT_EQ(outcome([&] { list = browser->cookies(2s); }), "ok");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(outcome([&] { browser->set_cookies(list, 2s); }), "ok");
    ASSERT_EQ(sent_cookies.size(), 1u);
    // The cookie goes through cookies() and back out through set_cookies(), so this checks what
    // the browser would receive after both conversions.
    EXPECT_EQ(sent_cookies[0]["expires"], 2e9) << "a session flag written as text reads as false";
}

TEST(CdpPeerTest, LookupsEndAtTheCallersDeadline) {
    using Answer = AnsweringTransport::Answer;
    // A browser that never answers a lookup.
    struct Case {
        const char* name;
        std::function<void(CdpPage&)> lookup;
    };
    const Case cases[] = {
        {"find", [](CdpPage& p) { (void)p.find(R"([id="x"])", 300ms); }},
        {"find_all", [](CdpPage& p) { (void)p.find_all(R"([id="x"])", 300ms); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPage silent([](const std::string&, const Json&) { return no_answer(); });
        auto start = Clock::now();
        // No poll was ever answered, so the lookup cannot say that the element is absent and
        // reports a time-out. This differs from the empty result of the second half, where some
        // polls were answered.
        EXPECT_THROW(c.lookup(*silent.page), CdpTimeout);
        auto took = Clock::now() - start;
        // The lower bound shows that the 300 ms were really waited out, with 20 ms of tolerance.
        // The upper one shows that an unanswered poll is limited by the caller's deadline and not
        // by a longer one of its own.
        EXPECT_GE(took, 280ms);
        EXPECT_LT(took, 800ms) << "a poll outlived the caller's wait";
    }

    // A browser that answers the first polls (nothing found) and then goes quiet:
    // the lookup ends empty at its deadline.
    std::atomic<int> polls{0};
    ScriptedPage slowing([&](const std::string& method, const Json&) -> Answer {
        if (method != "Runtime.evaluate") return result(Json::object());
        // The counter reads 0 and 1 for the first two polls, which find nothing; from the third on
        // there is silence. The counter is declared before slowing because the answerer refers to
        // it.
        if (polls++ < 2) return result({{"result", {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}}});
        return no_answer();
    });
    auto start = Clock::now();
    std::optional<CdpElement> found;
    EXPECT_EQ(outcome([&] { found = slowing.page->find(R"([id="x"])", 500ms); }), "ok");
    // An answered "nothing found" followed by silence counts as not found, so the call succeeds
    // with an empty optional.
    EXPECT_FALSE(found.has_value());
    auto took = Clock::now() - start;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 1000ms);
}
