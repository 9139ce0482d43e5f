#include "net/cdp_client.h"

#include "support/browser_context.h"
#include "support/chromium_fixture.h"
#include "support/requirements.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

using namespace orvane;
namespace ot = orvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Several elements are near misses on purpose. The entry div has a second class, so a prefix match
// on its class attribute succeeds and an exact one fails; "发布 说明" contains the searched text
// without being equal to it. The 3000px spacer keeps the last button off screen until something
// scrolls, and one div is added only after 400 ms.
const char* ELEMENTS_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>元素</title></head><body>
<div id="entry" class="upload-stage-btn primary" data-e2e="select_video">入口</div>
<span class="Select__itemLabel">北京</span>
<ul><li class="MusicPanelSugList__item x">一</li><li class="MusicPanelSugList__item">二</li></ul>
<button id="post"><span>发布</span></button>
<p>发布 说明</p>
<input id="box" placeholder="搜索位置" value="旧值">
<textarea id="area">多行</textarea>
<div id="editor" contenteditable="true">旧内容</div>
<div id="log"></div>
<div style="height:3000px"></div>
<button id="far" style="width:120px;height:40px">底部按钮</button>
<script>
  document.getElementById('far').addEventListener('click', e => {
    window.farClicked = {trusted: e.isTrusted, x: e.clientX, y: e.clientY};
  });
  document.getElementById('box').addEventListener('input', e => { window.inputEvents = (window.inputEvents || 0) + 1; });
  setTimeout(() => {
    const d = document.createElement('div');
    d.setAttribute('data-e2e', 'late');
    d.textContent = '晚到';
    document.body.appendChild(d);
  }, 400);
</script></body></html>)HTML";

// Offers two ways to a file input: a visible button whose handler clicks a hidden input, and a
// plain input. Each change event stores "name:size" entries under the input's id, so a test can
// tell which input received the file.
const char* UPLOAD_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<button id="pick" class="upload-stage-btn">选择视频</button>
<input type="file" id="file" style="display:none">
<input type="file" id="direct">
<script>
  document.getElementById('pick').addEventListener('click', () => document.getElementById('file').click());
  for (const id of ['file', 'direct']) {
    document.getElementById(id).addEventListener('change', e => {
      window.picked = window.picked || {};
      window.picked[id] = Array.from(e.target.files).map(f => f.name + ':' + f.size);
    });
  }
</script></body></html>)HTML";

// One click raises three dialogs in a row. Each blocks the handler until it is answered, so
// window.prompted is assigned only after all three have been dealt with.
const char* DIALOG_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<button id="ask" style="width:100px;height:30px">问</button>
<script>
  document.getElementById('ask').addEventListener('click', () => {
    alert('你好');
    window.confirmed = confirm('确定吗？');
    window.prompted = prompt('名字', '默认');
  });
</script></body></html>)HTML";

// Serves the test pages from a background thread for as long as the object lives. The constructor
// returns only once the server is running, so url() can be used straight away.
class LocalSite {
public:
    LocalSite() {
        // The handler keeps the bare pointer and not a copy of the text, so a body passed here
        // must outlive the server. String literals and the page constants above do.
        auto html = [](const char* body) {
            return [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html; charset=utf-8"); };
        };
        server_.Get("/", html("<!doctype html><html><head><meta charset=\"utf-8\"><title>首页</title></head>"
                              "<body><h1>你好</h1><div style=\"display:none\">隐藏</div><p>世界</p></body></html>"));
        server_.Get("/elements", html(ELEMENTS_PAGE));
        server_.Get("/upload", html(UPLOAD_PAGE));
        server_.Get("/dialogs", html(DIALOG_PAGE));
        // Goes back and forth between two sites as soon as each has loaded,
        // for ever: every navigation changes the renderer process.
        server_.Get("/restless", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string host = req.get_header_value("Host").rfind("localhost", 0) == 0 ? "127.0.0.1" : "localhost";
            res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>不停</title></head>"
                            "<body><p>不停</p><script>setTimeout(() => location.href = 'http://" +
                                host + ":" + std::to_string(port_) + "/restless', 5);</script></body></html>",
                            "text/html; charset=utf-8");
        });
        // The document itself arrives at once, but its load event has to wait for the image, which
        // takes 1.5 seconds. That gap is what tells the load modes apart.
        server_.Get("/slow", html("<!doctype html><html><body><p>慢页</p><img src=\"/slow.png\"></body></html>"));
        server_.Get("/slow.png", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(1500ms);
            res.set_content("", "image/png");
        });
        server_.Get("/set-cookies", [](const httplib::Request&, httplib::Response& res) {
            // Without Max-Age or Expires this is a session cookie, while pref below lasts an hour.
            // The cookie test relies on having one of each kind.
            res.set_header("Set-Cookie", "sid=abc123; Path=/; HttpOnly");
            // Response headers are a multimap, so this adds a second Set-Cookie line beside the
            // first instead of replacing it.
            res.headers.emplace("Set-Cookie", "pref=zh; Max-Age=3600; Path=/; SameSite=Lax");
            res.set_content("<html><body>ok</body></html>", "text/html");
        });
        server_.Get("/whoami", [](const httplib::Request& req, httplib::Response& res) {
            // Echoes the Cookie header into the page, so a test can read what the browser really
            // sent and not just what it says it has stored.
            res.set_content("<html><body>" + req.get_header_value("Cookie") + "</body></html>", "text/html");
        });
        // Binding happens before the thread starts, so the port is already known to url() and to
        // the /restless handler when the first request comes in.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until the server is stopped and therefore needs a thread of
        // its own. The loop below waits for it to be running, so that the destructor's stop() has
        // a running server to act on.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(5ms);
    }
    ~LocalSite() {
        // Must come before join(): the thread leaves its listening call only after the server has
        // been stopped.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// The program's one Chromium, a connection of the test's own and a fresh
// browser context, so that no test sees another's tabs, cookies or storage.
class CdpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORVANE_REQUIRE(ot::Requirement::chromium);
        chrome_ = &ot::shared_chromium();
        browser_ = CdpBrowser::attach(chrome_->port(), 5s);
        context_ = std::make_unique<ot::BrowserContext>(browser_, 5s);
    }
    void TearDown() override {
        // Released in the reverse order of creation, as the context was made on this connection.
        // Resetting an empty pointer does nothing, so this also holds when SetUp ended early.
        context_.reset();
        browser_.reset();
    }
    // A blank tab of the test's own.
    virtual std::shared_ptr<CdpPage> blank_tab() { return context_->new_tab("", 5s); }
    // Gets its tab through the virtual blank_tab(), so the same helper works in the derived
    // fixture, which has no context. The eager mode does not wait for images, and content that
    // scripts add later has to be waited for by the test.
    std::shared_ptr<CdpPage> open(const std::string& path) {
        auto page = blank_tab();
        page->navigate(site_.url(path), LoadMode::eager, 10s);
        return page;
    }

    // As a member it is built before SetUp and destroyed after TearDown, so the server outlasts
    // the browser connection of its test.
    LocalSite site_;
    // Does not own the process. It points either to the shared Chromium or to the one held by own_
    // in the derived fixture.
    ot::ChromiumProcess* chrome_ = nullptr;
    std::shared_ptr<CdpBrowser> browser_;
    std::unique_ptr<ot::BrowserContext> context_;
};

// Tests of the browser as a whole (every cookie it holds, its end) get a
// Chromium of their own.
class CdpOwnBrowserTest : public CdpTest {
protected:
    // Replaces the base version without calling it, so context_ stays empty here. Tests on this
    // fixture must get tabs through blank_tab() or browser_, never through context_.
    void SetUp() override {
        ORVANE_REQUIRE(ot::Requirement::chromium);
        own_ = std::make_unique<ot::ChromiumProcess>();
        chrome_ = own_.get();
        browser_ = CdpBrowser::attach(chrome_->port(), 5s);
    }
    void TearDown() override {
        // Drops the connection before the process it talks to is destroyed.
        browser_.reset();
        own_.reset();
    }
    std::shared_ptr<CdpPage> blank_tab() override { return browser_->new_tab("", 5s); }

    std::unique_ptr<ot::ChromiumProcess> own_;
};

}  // namespace

TEST(CdpLocatorTest, ParsesTheWrittenForms) {
    // An empty string means that the part is absent from the locator. A null text means that the
    // parsed locator must hold no text at all, which differs from holding an empty one.
    struct Case {
        const char* written;
        const char* tag;
        const char* attribute;
        const char* value;
        CdpLocator::Match match;
        const char* text;
    };
    const Case cases[] = {
        {R"([class^="upload-stage-btn"])", "", "class", "upload-stage-btn", CdpLocator::Match::prefix, nullptr},
        {R"([data-e2e="select_video"])", "", "data-e2e", "select_video", CdpLocator::Match::equals, nullptr},
        {R"(input[type="file"])", "input", "type", "file", CdpLocator::Match::equals, nullptr},
        {"input", "input", "", "", CdpLocator::Match::none, nullptr},
        {R"([placeholder='搜索位置'])", "", "placeholder", "搜索位置", CdpLocator::Match::equals, nullptr},
        {R"(text "添加音乐")", "", "", "", CdpLocator::Match::none, "添加音乐"},
        {"text:发布", "", "", "", CdpLocator::Match::none, "发布"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        CdpLocator l = CdpLocator::parse(c.written);
        EXPECT_EQ(l.tag, c.tag);
        EXPECT_EQ(l.attribute, c.attribute);
        EXPECT_EQ(l.value, c.value);
        EXPECT_EQ(l.match, c.match);
        EXPECT_EQ(l.text.has_value(), c.text != nullptr);
        if (c.text) {
            EXPECT_EQ(*l.text, c.text);
        }
    }
    // In order: nothing at all, an attribute without a value, a missing closing bracket, a
    // combinator and an unsupported operator. The parser has to refuse these instead of falling
    // back to a looser match.
    for (const char* bad : {"", "[class]", "[a=\"b\"", "div > p", "[a~=\"b\"]"}) {
        EXPECT_THROW(CdpLocator::parse(bad), AppError) << bad;
    }
}

// Whatever answers on a debugging port is outside input: read with the
// depth and size every outside reply is read with, refused with a short
// text that quotes none of it.
TEST(CdpProbeTest, EndpointRepliesAreReadWithinDepthAndSize) {
    struct Case {
        const char* name;
        std::string body;
        bool accepted;
    };
    const std::string ws = R"("webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/x")";
    const std::vector<Case> cases = {
        {"plain", "{\"Browser\":\"Chrome/1\"," + ws + "}", true},
        {"64 deep", "{\"Browser\":" + std::string(63, '[') + std::string(63, ']') + "}", true},
        {"100000 deep", "{\"Browser\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}", false},
        {"over a megabyte", "{\"Browser\":\"" + std::string((1u << 20) + 1, 'x') + "\"}", false},
        {"NUL and more keys", std::string("{}\0{\"Browser\":1}", 17), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Server server;
        server.Get("/json/version", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(c.body, "application/json");
        });
        const int port = server.bind_to_any_port("127.0.0.1");
        std::thread thread([&] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(5ms);
        try {
            const Json version = cdp_version(port, 5s);
            EXPECT_TRUE(c.accepted);
            EXPECT_TRUE(version.contains("Browser"));
        } catch (const AppError& e) {
            EXPECT_FALSE(c.accepted) << e.what();
            EXPECT_LT(std::string(e.what()).size(), 400u);
            EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos) << e.what();
        }
        server.stop();
        thread.join();
    }
}

TEST(CdpProbeTest, ReadyOnlyWhereDevToolsAnswers) {
    LocalSite site;  // an HTTP server that is not a browser
    std::string url = site.url("/");
    int not_browser = std::stoi(url.substr(url.rfind(':') + 1));
    EXPECT_THROW(cdp_version(not_browser, 1s), AppError);
    EXPECT_THROW(cdp_browser_websocket_url(not_browser, 1s), AppError);
}

TEST_F(CdpTest, ProbesListOnlyPagesAndTheBrowserAddress) {
    EXPECT_TRUE(cdp_version(chrome_->port(), 2s).contains("Browser"));
    EXPECT_EQ(cdp_browser_websocket_url(chrome_->port(), 2s), chrome_->websocket_url());
    auto targets = cdp_page_targets(chrome_->port(), 2s);
    ASSERT_FALSE(targets.empty());
    for (const auto& t : targets) {
        EXPECT_EQ(t.type, "page");
    }
    EXPECT_EQ(targets.size(), browser_->tabs(2s).size());
}

TEST_F(CdpTest, TabsOpenActivateAndClose) {
    // The browser may already hold tabs, so the counts below are compared with this starting
    // number and not with fixed values.
    auto before = browser_->tabs(2s).size();
    auto a = browser_->new_tab(site_.url("/"), 5s);
    auto b = browser_->new_tab("", 5s);
    EXPECT_EQ(browser_->tabs(2s).size(), before + 2);
    // A tab that was brought to front most recently is named first.
    browser_->activate_tab(a->target_id(), 2s);
    EXPECT_EQ(browser_->latest_tab(2s).id, a->target_id());
    browser_->activate_tab(b->target_id(), 2s);
    EXPECT_EQ(browser_->latest_tab(2s).id, b->target_id());
    // Compares addresses: the client must hand back the page object it already has for that tab,
    // not a second one for the same target.
    EXPECT_EQ(browser_->latest_page(2s).get(), b.get());

    browser_->close_tab(a->target_id(), 2s);
    // The tab may still be listed for a moment after the close call returns, so the count is
    // polled for up to 3 seconds and checked once more after the loop.
    auto deadline = Clock::now() + 3s;
    while (browser_->tabs(2s).size() != before + 1 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(browser_->tabs(2s).size(), before + 1);
    // A call on a closed tab fails instead of hanging.
    auto start = Clock::now();
    EXPECT_THROW(a->evaluate("1", 10s), AppError);
    // The call above was allowed 10 seconds. Ending in under 3 shows that the closed tab caused
    // the failure and not the time limit.
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(CdpTest, NavigateReadsUrlTitleAndRenderedText) {
    auto page = blank_tab();
    page->navigate(site_.url("/"), LoadMode::full, 10s);
    EXPECT_EQ(page->url(2s), site_.url("/"));
    EXPECT_EQ(page->title(2s), "首页");
    std::string body = page->body_text(2s);
    EXPECT_NE(body.find("你好"), std::string::npos);
    EXPECT_NE(body.find("世界"), std::string::npos);
    EXPECT_EQ(body.find("隐藏"), std::string::npos);  // rendered text only

    page->navigate("about:blank", LoadMode::full, 5s);
    // An empty document has to give an empty string, not an error.
    EXPECT_EQ(page->body_text(2s), "");
}

TEST_F(CdpTest, ReadsOfAPageThatKeepsNavigatingAreAnsweredFromTheNewDocument) {
    auto page = open("/restless");
    // The page leaves about 5 ms after its script runs, so 200 rounds of four reads give many
    // chances for a read to meet a document that is just being replaced.
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        std::string text;
        ASSERT_NO_THROW(text = page->body_text(5s));
        // Empty text is accepted because a read may reach the new document before its body has
        // been parsed. Anything else must be the full text.
        EXPECT_TRUE(text.empty() || text == "不停") << text;
        // Only the path is checked, since the host alternates between the two names.
        ASSERT_NO_THROW(EXPECT_NE(page->url(5s).find("/restless"), std::string::npos));
        ASSERT_NO_THROW(page->title(5s));
        ASSERT_NO_THROW(page->html(5s));
    }
}

TEST_F(CdpTest, LoadModesWaitForWhatTheySay) {
    auto page = blank_tab();
    auto start = Clock::now();
    page->navigate(site_.url("/slow"), LoadMode::eager, 10s);
    auto eager = Clock::now() - start;
    // The image alone takes 1500 ms, so returning within 1200 ms proves that the eager mode did
    // not wait for it.
    EXPECT_LT(eager, 1200ms);
    EXPECT_NE(page->body_text(2s).find("慢页"), std::string::npos);

    start = Clock::now();
    // The differing query strings in this test give each navigation a URL of its own, so none of
    // them targets the address already open.
    page->navigate(site_.url("/slow?again"), LoadMode::full, 10s);
    // The limit lies 100 ms below the image's delay to leave room for timing differences.
    EXPECT_GE(Clock::now() - start, 1400ms);
    EXPECT_EQ(page->evaluate("document.readyState", 2s), "complete");

    start = Clock::now();
    page->navigate(site_.url("/slow?third"), LoadMode::none, 10s);
    EXPECT_LT(Clock::now() - start, 1200ms);
    // With LoadMode::none the navigation returned early, so the waiting is done here as a separate
    // step and must end in the same state as a full load.
    page->wait_ready(LoadMode::full, 10s);
    EXPECT_EQ(page->evaluate("document.readyState", 2s), "complete");

    // A load that cannot finish in time is reported, not waited for.
    start = Clock::now();
    // 400 ms is far less than the image needs, so this has to throw. The 1200 ms bound below shows
    // that it did so without sitting out the load.
    EXPECT_THROW(page->navigate(site_.url("/slow?fourth"), LoadMode::full, 400ms), AppError);
    EXPECT_LT(Clock::now() - start, 1200ms);
}

TEST_F(CdpTest, NavigationChromeRefusesRaisesWithItsErrorName) {
    auto page = blank_tab();
    try {
        page->navigate("http://127.0.0.1:1/", LoadMode::eager, 10s);
        // FAIL() records the failure and returns from the test, so the handler below does not see
        // it.
        FAIL() << "expected a refused navigation";
    } catch (const AppError& e) {
        // Just the common prefix of Chromium's network error names is checked, so the test does
        // not depend on which one is given for this address.
        EXPECT_NE(std::string(e.what()).find("ERR_"), std::string::npos) << e.what();
    }
}

TEST_F(CdpTest, EvaluateReturnsJsonValues) {
    auto page = open("/");
    struct Case {
        const char* expression;
        Json expected;
    };
    // Besides plain values this fixes two conversions: undefined comes back as null, and a promise
    // is awaited, so the one that resolves after 100 ms yields 7 and not a promise object.
    const Case cases[] = {
        {"'文本'", "文本"},
        {"1+1", 2},
        {"1.5", 1.5},
        {"3 > 2", true},
        {"[1, 'a', null]", Json::array({1, "a", nullptr})},
        {"({a: 1, b: [2, 3], c: {d: '中'}})", Json{{"a", 1}, {"b", {2, 3}}, {"c", {{"d", "中"}}}}},
        {"undefined", nullptr},
        {"Promise.resolve('later')", "later"},
        {"new Promise(r => setTimeout(() => r(7), 100))", 7},
        {"Array.from(document.querySelectorAll('h1, p')).map(e => e.textContent)", Json::array({"你好", "世界"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(page->evaluate(c.expression, 3s), c.expected);
    }
    try {
        page->evaluate("throw new Error('坏了')", 3s);
        FAIL();
    } catch (const AppError& e) {
        EXPECT_NE(std::string(e.what()).find("坏了"), std::string::npos) << e.what();
    }
    EXPECT_THROW(page->evaluate("nosuchname.x", 3s), AppError);
}

TEST_F(CdpTest, FindByAttributeTagAndTextWithWaits) {
    auto page = open("/elements");
    struct Case {
        const char* locator;
        const char* expected_id_or_text;  // first match's id, or its text when it has no id
        size_t count;
    };
    // Attribute values are compared as whole strings, not class by class. The first list item's
    // class is "MusicPanelSugList__item x", so the prefix form finds both items and the exact form
    // finds only the second, "二".
    const Case cases[] = {
        {R"([class^="upload-stage-btn"])", "entry", 1},
        {R"([class="upload-stage-btn"])", nullptr, 0},  // the whole class attribute must be equal
        {R"([data-e2e="select_video"])", "entry", 1},
        {R"([class^="MusicPanelSugList__item"])", "一", 2},
        {R"([class="MusicPanelSugList__item"])", "二", 1},
        {R"([placeholder="搜索位置"])", "box", 1},
        {"textarea", "area", 1},
        {R"(input[placeholder="搜索位置"])", "box", 1},
        {R"(text "发布")", "发布", 1},  // the innermost element; "发布 说明" does not count
        {R"(text "没有这个")", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locator);
        // A lookup without a match uses up its whole wait, so the cases that expect nothing get
        // 300 ms instead of 2 seconds.
        auto all = page->find_all(c.locator, c.count ? 2s : 300ms);
        EXPECT_EQ(all.size(), c.count);
        auto first = page->find(c.locator, c.count ? 2s : 300ms);
        ASSERT_EQ(first.has_value(), c.count > 0);
        if (!first) continue;
        std::string id = first->attribute("id", 2s).value_or("");
        // Elements without an id, such as the list items, are identified by their text. The null
        // expectations never get here, because the loop has moved on when nothing was found.
        EXPECT_EQ(id.empty() ? first->text(2s) : id, c.expected_id_or_text);
    }
    auto span = page->find(R"(text "发布")", 2s);
    // The button around the span has the same text, so this confirms that the inner element is the
    // one returned.
    EXPECT_EQ(span->tag_name(2s), "span");

    // An element added 400 ms after load is found by a waiting lookup.
    auto late = page->find(R"([data-e2e="late"])", 3s);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->text(2s), "晚到");

    // A lookup that finds nothing returns after its wait, not before and not much later.
    auto start = Clock::now();
    EXPECT_FALSE(page->find(R"([data-e2e="never"])", 700ms).has_value());
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 700ms);
    EXPECT_LT(waited, 1500ms);
    // A missing attribute is reported as nullopt, which keeps it apart from one that is present
    // but empty.
    EXPECT_EQ(page->find("input", 1s)->attribute("nothing", 2s), std::nullopt);
}

// Several written forms of one control looked for together: the earliest
// form in the list wins whatever the document order, and a form that shows
// only later is still found within the one wait.
TEST_F(CdpTest, FindFirstOfTriesTheFormsInTheirOrder) {
    auto page = open("/elements");
    struct Case {
        const char* name;
        std::vector<const char*> locators;
        const char* expected_id_or_text;  // nullptr: nothing found
    };
    const Case cases[] = {
        {"first_form_present", {R"([data-e2e="select_video"])", "textarea"}, "entry"},
        {"earlier_form_wins_over_document_order", {"textarea", R"([data-e2e="select_video"])"}, "area"},
        {"missing_forms_give_way", {R"([data-e2e="never"])", R"(text "没有这个")", R"(text "发布")"}, "发布"},
        {"late_form_after_a_missing_one", {R"([data-e2e="never"])", R"([data-e2e="late"])"}, "晚到"},
        {"none_present", {R"([data-e2e="never"])", R"(text "没有这个")"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CdpLocator> forms;
        for (const char* locator : c.locators) forms.push_back(CdpLocator::parse(locator));
        auto found = page->find_first_of(forms, c.expected_id_or_text ? 3s : 300ms);
        ASSERT_EQ(found.has_value(), c.expected_id_or_text != nullptr);
        if (!found) continue;
        std::string id = found->attribute("id", 2s).value_or("");
        EXPECT_EQ(id.empty() ? found->text(2s) : id, c.expected_id_or_text);
    }

    // Nothing found ends at the wait, as one form's lookup does.
    auto start = Clock::now();
    EXPECT_FALSE(page->find_first_of({CdpLocator::parse(R"([data-e2e="never"])"), CdpLocator::parse("nothing-here")}, 700ms)
                     .has_value());
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 700ms);
    EXPECT_LT(waited, 1500ms);
}

TEST_F(CdpTest, LookupsReleaseTheBrowsersObjectsWithTheirLastElement) {
    auto page = open("/elements");
    // Whether the browser still holds the object: a released one is unknown to it.
    auto held = [&](const std::string& object_id) {
        try {
            page->call("Runtime.callFunctionOn",
                       {{"objectId", object_id}, {"functionDeclaration", "function() { return 1; }"},
                        {"returnByValue", true}},
                       5s);
            return true;
        } catch (const CdpError&) {
            return false;
        }
    };
    struct Case {
        const char* name;
        const char* locator;
        bool all;
    };
    const Case cases[] = {
        {"find", R"([data-e2e="select_video"])", false},
        {"find_all", R"([class^="MusicPanelSugList__item"])", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CdpElement> found;
        if (c.all) {
            found = page->find_all(c.locator, 2s);
        } else if (auto one = page->find(c.locator, 2s)) {
            found.push_back(*one);
        }
        ASSERT_FALSE(found.empty());
        std::vector<std::string> ids;
        for (const auto& e : found) ids.push_back(e.object_id());
        // A copy of the last element keeps the lookup's objects alive and usable.
        CdpElement kept = found.back();
        found.clear();
        for (const auto& id : ids) EXPECT_TRUE(held(id));
        EXPECT_FALSE(kept.tag_name(2s).empty());
        // An element of another lookup is not touched by this one's release.
        auto other = page->find(c.locator, 2s);
        ASSERT_TRUE(other.has_value());
        { CdpElement gone = std::move(kept); }
        for (const auto& id : ids) EXPECT_FALSE(held(id)) << id;
        EXPECT_TRUE(held(other->object_id()));
    }
}

TEST_F(CdpTest, ClickScrollsIntoViewAndSendsRealMouseEvents) {
    auto page = open("/elements");
    auto far = page->find(R"(text "底部按钮")", 2s);
    ASSERT_TRUE(far);
    far->click(3s);
    Json clicked = page->evaluate("window.farClicked", 2s);
    ASSERT_TRUE(clicked.is_object());
    // Browsers set isTrusted only on events that come from user input, not on those a script
    // creates, so this rules out a click made by calling the element's own click().
    EXPECT_TRUE(clicked["trusted"].get<bool>());
    // The button lies below the 3000px spacer, so a large scroll offset shows that the click moved
    // it into view first.
    EXPECT_GT(page->evaluate("window.scrollY", 2s).get<double>(), 1000.0);
    // The click landed inside the button's box.
    Json box = page->evaluate("(() => { const r = document.getElementById('far').getBoundingClientRect();"
                              " return [r.left, r.top, r.right, r.bottom]; })()",
                              2s);
    EXPECT_GE(clicked["x"].get<double>(), box[0].get<double>());
    EXPECT_LE(clicked["x"].get<double>(), box[2].get<double>());
    EXPECT_GE(clicked["y"].get<double>(), box[1].get<double>());
    EXPECT_LE(clicked["y"].get<double>(), box[3].get<double>());
}

TEST_F(CdpTest, TypeClearAndReadFields) {
    auto page = open("/elements");
    auto box = page->find(R"([placeholder="搜索位置"])", 2s);
    ASSERT_TRUE(box);
    // With true the old value is replaced, so "旧值" must be gone. With false, as in the next call,
    // the text is appended: "北京 朝阳" plus "区" gives "北京 朝阳区".
    box->type_text("北京 朝阳", true, 3s);
    EXPECT_EQ(box->value(2s), "北京 朝阳");
    // The page's own input listener must have run, since page scripts would miss a value that was
    // set without events.
    EXPECT_GT(page->evaluate("window.inputEvents", 2s).get<int>(), 0);
    box->type_text("区", false, 3s);
    EXPECT_EQ(box->value(2s), "北京 朝阳区");
    box->clear(2s);
    EXPECT_EQ(box->value(2s), "");
    box->type_keys("ab1", false, 3s);
    EXPECT_EQ(box->value(2s), "ab1");

    auto area = page->find("textarea", 2s);
    area->type_text("第一行\n第二行", true, 3s);
    EXPECT_EQ(area->value(2s), "第一行\n第二行");

    auto editor = page->find(R"([contenteditable="true"])", 2s);
    ASSERT_TRUE(editor);
    editor->type_text("新的描述 #标签", true, 3s);
    EXPECT_EQ(editor->text(2s), "新的描述 #标签");
    editor->clear(2s);
    EXPECT_EQ(page->evaluate("document.getElementById('editor').textContent", 2s), "");
    // Clearing must remove the content and leave the element itself in place and editable.
    EXPECT_EQ(editor->attribute("contenteditable", 2s), "true");
}

TEST_F(CdpTest, FileChooserIsAnsweredWithoutADialog) {
    ot::TempDir dir;
    // Ten bytes, which is where the 10 in the expected "视频.mp4:10" comes from. The name also
    // checks that a path outside ASCII survives.
    ot::write_text(dir / "视频.mp4", "0123456789");
    std::string path = (dir / "视频.mp4").string();
    auto page = open("/upload");

    auto button = page->find(R"([class^="upload-stage-btn"])", 2s);
    ASSERT_TRUE(button);
    button->click_and_choose_file(path, 5s);
    auto deadline = Clock::now() + 3s;
    // The change event may arrive after the call has returned. Until then the expression gives
    // undefined, which evaluate() turns into null, so the loop goes on.
    while (page->evaluate("window.picked && window.picked.file", 2s).is_null() && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(page->evaluate("window.picked.file", 2s), Json::array({"视频.mp4:10"}));

    // An input[type=file] itself gets the file directly.
    auto direct = page->find(R"(input[id="direct"])", 2s);
    ASSERT_TRUE(direct);
    direct->click_and_choose_file(path, 5s);
    deadline = Clock::now() + 3s;
    while (page->evaluate("window.picked.direct || null", 2s).is_null() && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(page->evaluate("window.picked.direct", 2s), Json::array({"视频.mp4:10"}));

    // The file was never created, so the client must report the path instead of handing it to the
    // page.
    EXPECT_THROW(direct->set_files(std::vector<std::string>{(dir / "不存在.mp4").string()}, 2s), AppError);
}

TEST_F(CdpTest, PageDialogsAreAcceptedAutomatically) {
    auto page = open("/dialogs");
    auto ask = page->find(R"(text "问")", 2s);
    ASSERT_TRUE(ask);
    ask->click(5s);
    auto deadline = Clock::now() + 5s;
    // prompted is the last value the click handler assigns, so once it is defined all three
    // dialogs have been answered.
    while (page->evaluate("window.prompted === undefined", 2s).get<bool>() && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    // Accepting makes confirm() return true and prompt() return its default text. The prompt came
    // last, so its message is the one remembered.
    EXPECT_EQ(page->evaluate("window.confirmed", 2s), true);
    EXPECT_EQ(page->evaluate("window.prompted", 2s), "默认");
    EXPECT_EQ(page->dialogs_handled(), 3);
    EXPECT_EQ(page->last_dialog_message(), "名字");
}

TEST_F(CdpOwnBrowserTest, CookiesRoundTripWithAllFields) {
    auto page = open("/set-cookies");
    Json cookies = browser_->cookies(3s);
    // The browser started without cookies of its own, so exactly the two from the server are
    // expected. The assignment below relies on this, as it puts whatever is not sid into pref.
    ASSERT_EQ(cookies.size(), 2u) << cookies.dump();
    Json sid, pref;
    for (const auto& c : cookies) (c["name"] == "sid" ? sid : pref) = c;
    EXPECT_EQ(sid["value"], "abc123");
    EXPECT_TRUE(sid["httpOnly"].get<bool>());
    EXPECT_TRUE(sid["session"].get<bool>());
    EXPECT_FALSE(pref["session"].get<bool>());
    EXPECT_EQ(pref["sameSite"], "Lax");
    for (const char* field : {"domain", "path", "expires", "size", "secure"}) EXPECT_TRUE(sid.contains(field)) << field;

    // Stored as compact text (as a backup would be), cleared, then restored.
    std::string backup = dump_compact(cookies);
    browser_->clear_cookies(3s);
    EXPECT_TRUE(browser_->cookies(3s).empty());
    browser_->set_cookies(Json::parse(backup), 3s);
    Json restored = browser_->cookies(3s);
    EXPECT_EQ(restored.size(), 2u);
    // Asks the server what it receives, which proves that the restored cookies are sent again and
    // not merely listed.
    page->navigate(site_.url("/whoami"), LoadMode::eager, 5s);
    std::string seen = page->body_text(2s);
    EXPECT_NE(seen.find("sid=abc123"), std::string::npos) << seen;
    EXPECT_NE(seen.find("pref=zh"), std::string::npos) << seen;
    for (const auto& c : restored) {
        if (c["name"] == "pref") {
            // The expiry time passes through JSON text and back into the browser, so a difference
            // of up to one second is accepted.
            EXPECT_NEAR(c["expires"].get<double>(), pref["expires"].get<double>(), 1.0);
        }
        if (c["name"] == "sid") {
            EXPECT_TRUE(c["httpOnly"].get<bool>());
            // A session cookie must not turn into a lasting one, or the other way round, when it
            // is restored.
            EXPECT_TRUE(c["session"].get<bool>());
        }
    }
    EXPECT_THROW(browser_->set_cookies(Json::object(), 2s), AppError);
}

TEST_F(CdpTest, DeadlineIsHonouredAndTheConnectionSurvives) {
    auto page = open("/");
    auto start = Clock::now();
    try {
        // This promise never settles, so only the client's own deadline can end the call.
        page->evaluate("new Promise(() => {})", 300ms);
        FAIL() << "expected a time-out";
    } catch (const CdpTimeout& e) {
        EXPECT_NE(std::string(e.what()).find("Runtime.evaluate"), std::string::npos) << e.what();
    }
    EXPECT_LT(Clock::now() - start, 1200ms);
    // The unanswered command must not disturb later ones on the same connection.
    EXPECT_EQ(page->evaluate("2*3", 2s), 6);
}

TEST_F(CdpOwnBrowserTest, KilledBrowserFailsPendingAndNewCallsFast) {
    auto page = open("/");
    // Runs on a second thread so that a call is already waiting when the browser dies. Each way
    // out returns a message and the elapsed time, and an exception of another type is marked
    // "wrong kind" so that it shows up in the failed check.
    auto pending = std::async(std::launch::async, [&] {
        auto start = Clock::now();
        try {
            page->evaluate("new Promise(() => {})", 30s);
        } catch (const CdpDisconnected& e) {
            return std::make_pair(std::string(e.what()), Clock::now() - start);
        } catch (const std::exception& e) {
            return std::make_pair(std::string("wrong kind: ") + e.what(), Clock::now() - start);
        }
        return std::make_pair(std::string("no failure"), Clock::now() - start);
    });
    // Gives the other thread time to send its command before the process is killed.
    std::this_thread::sleep_for(300ms);
    chrome_->kill_now();
    auto [message, took] = pending.get();
    EXPECT_LT(took, 3s);
    EXPECT_NE(message.find("连接已断开"), std::string::npos) << message;
    EXPECT_NE(message.find("Runtime.evaluate"), std::string::npos) << message;

    auto start = Clock::now();
    try {
        page->navigate(site_.url("/"), LoadMode::eager, 10s);
        FAIL();
    } catch (const CdpDisconnected& e) {
        EXPECT_NE(std::string(e.what()).find("Page.navigate"), std::string::npos) << e.what();
    }
    EXPECT_THROW(browser_->cookies(10s), CdpDisconnected);
    EXPECT_THROW((void)page->find(R"([id="x"])", 10s), CdpDisconnected);
    // Covers the three calls above together. Each was allowed 10 seconds, so a total below 500 ms
    // means that they were refused at once on the dead connection.
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_FALSE(browser_->alive());
    EXPECT_THROW(cdp_version(chrome_->port(), 500ms), AppError);
}

TEST_F(CdpOwnBrowserTest, QuitClosesTheBrowser) {
    // Kept in a variable because it is needed after the browser has gone.
    int port = chrome_->port();
    browser_->quit(5s);
    EXPECT_FALSE(browser_->alive());
    // The connection is already down when quit() returns, but the process may take a little longer
    // to exit, so that is polled separately.
    auto deadline = Clock::now() + 5s;
    while (chrome_->running() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(chrome_->running());
    EXPECT_THROW(cdp_version(port, 500ms), AppError);
}

namespace {

// Waits until the page has been quiet for a while, so that the late
// lifecycle steps of a load do not count as what a test caused.
void settle(CdpPage& page) {
    while (page.wait_change(page.change_mark(), 1500ms)) {
    }
}

}  // namespace

// A watched page wakes a wait as soon as its document changes or a request
// of its scripts is answered, also after it loaded a new document; a quiet
// page lets the wait run to its end.
TEST_F(CdpTest, AWatchedPageWakesItsWaitsWhenItChanges) {
    auto page = open("/");
    page->watch_changes(5s);
    const struct {
        const char* name;
        const char* script;
    } cases[] = {
        {"document change", "setTimeout(() => document.body.append('新'), 300); 0"},
        {"request answered", "setTimeout(() => fetch('/whoami'), 300); 0"},
        {"document change after a new document", "setTimeout(() => document.body.append('新'), 300); 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name).find("new document") != std::string::npos)
            page->navigate(site_.url("/"), LoadMode::eager, 10s);
        settle(*page);
        const std::uint64_t mark = page->change_mark();
        const auto start = Clock::now();
        page->evaluate(c.script, 2s);
        EXPECT_TRUE(page->wait_change(mark, 5s));
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, 250ms);
        EXPECT_LT(waited, 1500ms);
    }
    settle(*page);
    const auto start = Clock::now();
    EXPECT_FALSE(page->wait_change(page->change_mark(), 400ms));
    EXPECT_GE(Clock::now() - start, 400ms);
    // The page's own scripts see nothing of the observer.
    EXPECT_EQ(page->evaluate("typeof window.__orvaneChanged + typeof window.__orvaneWatching", 2s), "undefinedundefined");
}

// A browser that goes away ends a wait on its page at once.
TEST_F(CdpOwnBrowserTest, AWaitForAChangeEndsAtOnceWhenTheBrowserDies) {
    auto page = open("/");
    page->watch_changes(5s);
    settle(*page);
    const std::uint64_t mark = page->change_mark();
    std::thread killer([this] {
        std::this_thread::sleep_for(200ms);
        own_->kill_now();
    });
    const auto start = Clock::now();
    EXPECT_FALSE(page->wait_change(mark, 20s));
    EXPECT_LT(Clock::now() - start, 3s);
    killer.join();
}
