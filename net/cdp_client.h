#pragma once

// DevTools Protocol client: HTTP probes of a debugging port, the browser
// connection, one page object per tab (a flattened target session) and the
// element actions on top. Every blocking operation takes its time-out.

#include "net/cdp_connection.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// ---- HTTP endpoints of a debugging port (127.0.0.1, never through a proxy) ----

struct CdpTarget {
    std::string id;
    std::string type;  // "page" for tabs
    std::string url;
    std::string title;
    std::string websocket_url;
};

// GET "/json/version". Raises AppError on a refused connection, an HTTP error
// status, a time-out or a body that is not a JSON object.
Json cdp_version(int port, Millis timeout);
// The browser's "webSocketDebuggerUrl"; raises "浏览器没有返回 DevTools WebSocket 地址。"
// when it is missing or empty, and refuses an address that is not
// "ws://127.0.0.1:{port}/...".
std::string cdp_browser_websocket_url(int port, Millis timeout);
// Raises AppError unless the address is "ws://127.0.0.1:{port}/...".
void require_local_devtools_address(const std::string& ws_url, int port);
// GET "/json/list" as it stands: every target, most recently active first.
Json cdp_list_raw(int port, Millis timeout);
// The entries of "/json/list" that are objects with "type" == "page", in
// Chrome's order (most recently active first).
std::vector<CdpTarget> cdp_page_targets(int port, Millis timeout);

// ---- Locators ----

// The four lookup forms of the page automation:
//   [A="V"]          attribute A equals V exactly (for class: the whole attribute)
//   [A^="V"]         attribute A starts with V
//   input[type="file"] / input   tag name, optionally with one attribute equality
//   text "T"         an element whose text is exactly T (the innermost such element)
struct CdpLocator {
    enum class Match { none, equals, prefix };
    std::string tag;        // empty: any element
    std::string attribute;  // with match
    std::string value;
    Match match = Match::none;
    std::optional<std::string> text;  // exact text, trimmed

    static CdpLocator attr(std::string name, std::string value);
    static CdpLocator attr_prefix(std::string name, std::string prefix);
    static CdpLocator tag_name(std::string tag);
    static CdpLocator tag_attr(std::string tag, std::string name, std::string value);
    static CdpLocator exact_text(std::string text);
    // Reads the written forms above ('[class^="upload-stage-btn"]', 'input[type="file"]',
    // 'text "发布"', also 'text:发布'). Raises AppError on anything else.
    static CdpLocator parse(std::string_view written);
    // The written form, for logs and messages.
    std::string describe() const;
};

enum class LoadMode {
    none,   // return as soon as the navigation has started
    eager,  // wait for the document to be parsed (DOMContentLoaded)
    full,   // wait for the load event
};

class CdpPage;

// A handle to one DOM node of a page. It stays valid until the page's
// document is replaced; afterwards every call raises AppError. Copies share
// the browser's object: the handles of one lookup release it (and the
// others found with it) when the last of them goes.
class CdpElement {
public:
    // `lease` keeps the remote object alive; empty for an object the caller
    // owns and releases itself.
    CdpElement(std::shared_ptr<CdpPage> page, std::string object_id, std::shared_ptr<const void> lease = {});

    // Scrolls the element into view and clicks its centre with real mouse
    // events; an element without a box (hidden input) is clicked by script.
    void click(Millis timeout);
    // Answers the file chooser with local paths and no system dialog: an
    // input[type=file] gets the files directly; any other element is clicked
    // with the page's file chooser intercepted, and the chooser it opens gets them.
    void click_and_choose_files(const std::vector<std::string>& paths, Millis timeout);
    void click_and_choose_file(const std::string& path, Millis timeout);
    // Sets the files of this input[type=file] element (change and input events follow).
    void set_files(const std::vector<std::string>& paths, Millis timeout);
    // Focuses the element, optionally clears it, then inserts the text as the
    // keyboard would (Input.insertText), so editors that listen to input events see it.
    void type_text(const std::string& text, bool clear_first, Millis timeout);
    // Types with one key event per character (for fields that ignore insertText).
    void type_keys(const std::string& text, bool clear_first, Millis timeout);
    // Empties an input, a textarea or a contenteditable element by selecting
    // all and deleting, as a user would.
    void clear(Millis timeout);
    void focus(Millis timeout);
    void scroll_into_view(Millis timeout);

    // Rendered text (innerText), or textContent for elements without layout; untrimmed.
    std::string text(Millis timeout);
    // The attribute's value; nothing when the element does not carry it.
    std::optional<std::string> attribute(const std::string& name, Millis timeout);
    // The current "value" property (inputs, textareas, selects).
    std::string value(Millis timeout);
    std::string tag_name(Millis timeout);
    // Has a box of positive width and height and is not display:none / visibility:hidden.
    bool visible(Millis timeout);
    // Runs "function(...) { ... }" with this = the element; returns its value as JSON.
    Json call_function(const std::string& function_declaration, const Json& arguments, Millis timeout);

    const std::string& object_id() const { return object_id_; }
    CdpPage& page() const { return *page_; }

private:
    std::shared_ptr<CdpPage> page_;
    std::string object_id_;
    std::shared_ptr<const void> lease_;
};

// One tab, driven through its own flattened session on the browser connection.
class CdpPage : public std::enable_shared_from_this<CdpPage> {
public:
    // Use CdpBrowser::page() / new_tab(); public for make_shared.
    CdpPage(std::shared_ptr<CdpConnection> connection, std::string target_id, std::string session_id);
    ~CdpPage();
    CdpPage(const CdpPage&) = delete;
    CdpPage& operator=(const CdpPage&) = delete;

    const std::string& target_id() const { return target_id_; }
    const std::string& session_id() const { return session_id_; }

    // Navigates and waits as the mode says. A navigation Chrome refuses outright
    // (net::ERR_...) raises AppError with Chrome's error name in the message.
    void navigate(const std::string& url, LoadMode mode, Millis timeout);
    void reload(LoadMode mode, Millis timeout);
    // Waits until document.readyState reaches the mode's state.
    void wait_ready(LoadMode mode, Millis timeout);

    std::string url(Millis timeout);
    std::string title(Millis timeout);
    // document.body.innerText; empty text when the page has no body.
    std::string body_text(Millis timeout);
    // Outer HTML of the document element.
    std::string html(Millis timeout);

    // Evaluates an expression (promises awaited) and returns its value as JSON:
    // text, number, bool, list, record; undefined gives null. A script error
    // raises AppError with the page's exception text.
    Json evaluate(const std::string& expression, Millis timeout);

    // Polls (every 100 ms) until an element matches or the wait is over; nothing
    // when none appeared. The wait is the deadline of every poll as well, so
    // the lookup never outlasts it; a browser that answers no poll at all
    // within it raises CdpTimeout. Connection failures raise at once.
    std::optional<CdpElement> find(const CdpLocator& locator, Millis wait);
    std::optional<CdpElement> find(const std::string& written_locator, Millis wait);
    // All matches in document order, as soon as at least one exists; empty after the wait.
    std::vector<CdpElement> find_all(const CdpLocator& locator, Millis wait);
    std::vector<CdpElement> find_all(const std::string& written_locator, Millis wait);
    // The first element any of the locators matches, polled as find() does;
    // at each poll the locators are tried in their order, so an earlier one
    // wins when several match. A locator whose script fails counts as no match.
    std::optional<CdpElement> find_first_of(const std::vector<CdpLocator>& locators, Millis wait);

    // ---- Waiting for the page instead of polling it blindly

    // A count that grows whenever the page may show something new: a
    // lifecycle step or a navigation of the tab, and once watch_changes()
    // ran, every change of the document (an in-page observer reports it) and
    // every response to a script's request. A wait takes the mark before it
    // looks and then waits for the count to pass it.
    std::uint64_t change_mark() const;
    // Returns once the count passed `mark` (true), after `timeout` (false),
    // or at once when the connection is lost or the tab went away (false).
    bool wait_change(std::uint64_t mark, Millis timeout);
    // Starts reporting document changes and responses; once per page, later
    // calls return at once. A page that refuses it is simply looked at more
    // often. Raises CdpDisconnected only.
    void watch_changes(Millis timeout);

    // Key by DOM key name: "Enter", "Tab", "Backspace", "Delete", "Escape",
    // "ArrowDown", "ArrowUp", or one printable character.
    void press_key(const std::string& key, Millis timeout);
    // Mouse click at viewport coordinates (CSS pixels).
    void click_at(double x, double y, Millis timeout);

    // JavaScript dialogs (alert, confirm, prompt, beforeunload) are accepted
    // as soon as they open; on by default.
    void set_auto_accept_dialogs(bool on);
    int dialogs_handled() const;
    std::string last_dialog_message() const;

    // Brings the tab to front / closes it.
    void activate(Millis timeout);
    void close(Millis timeout);

    // A raw command within this page's session.
    Json call(const std::string& method, const Json& params, Millis timeout);
    CdpConnection& connection() const { return *connection_; }
    std::shared_ptr<CdpConnection> connection_ptr() const { return connection_; }

    // Internal: enables the domains the page object relies on. Called once by CdpBrowser.
    void _initialise(Millis timeout);

private:
    // An idempotent read of page text, asked again when a navigation cut it off.
    std::string _read_text(const char* expression, Millis timeout);
    bool wait_lifecycle(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& seen);
    // The one poll loop of find() and find_all().
    std::vector<CdpElement> poll_elements(const CdpLocator& locator, Millis wait, bool first_only);
    std::vector<CdpElement> poll_expression(const std::string& expression, const std::string& what, Millis wait,
                                            bool first_only);
    std::vector<CdpElement> lookup_once(const std::string& expression, const std::string& what, bool first_only,
                                        std::chrono::steady_clock::time_point deadline);

    std::shared_ptr<CdpConnection> connection_;
    std::string target_id_;
    std::string session_id_;
    struct State;
    std::shared_ptr<State> state_;
};

// A connection to one running browser.
class CdpBrowser {
public:
    // Attaches to the Chrome listening on 127.0.0.1:port (address from "/json/version").
    static std::shared_ptr<CdpBrowser> attach(int port, Millis timeout);
    // Attaches through a known browser WebSocket address; port is used for
    // "/json/list", and with a port the address must be 127.0.0.1 at it.
    static std::shared_ptr<CdpBrowser> connect(const std::string& ws_url, int port, Millis timeout);
    // A browser on an open connection; port 0 lists tabs over the connection
    // itself instead of "/json/list".
    static std::shared_ptr<CdpBrowser> over(std::shared_ptr<CdpConnection> connection, int port = 0);
    ~CdpBrowser();
    CdpBrowser(const CdpBrowser&) = delete;
    CdpBrowser& operator=(const CdpBrowser&) = delete;

    int port() const { return port_; }
    const std::string& websocket_url() const { return websocket_url_; }

    // Page targets, most recently active first.
    std::vector<CdpTarget> tabs(Millis timeout);
    // The most recently active tab; raises AppError when there is none.
    CdpTarget latest_tab(Millis timeout);

    // The page object of a tab (attached once, then reused).
    std::shared_ptr<CdpPage> page(const std::string& target_id, Millis timeout);
    std::shared_ptr<CdpPage> latest_page(Millis timeout);
    // Opens a tab at url (about:blank when empty) and returns its page object.
    std::shared_ptr<CdpPage> new_tab(const std::string& url, Millis timeout);
    void activate_tab(const std::string& target_id, Millis timeout);
    void close_tab(const std::string& target_id, Millis timeout);

    // All cookies of all domains with every field the browser reports.
    Json cookies(Millis timeout);
    // Accepts the records cookies() produced (fields a setter does not know are dropped).
    void set_cookies(const Json& cookies, Millis timeout);
    void clear_cookies(Millis timeout);

    // Asks the browser to quit (Browser.close); the connection ends with it.
    void quit(Millis timeout);
    // A raw browser-level command.
    Json call(const std::string& method, const Json& params, Millis timeout);

    bool alive() const;
    // Drops the connection; the browser keeps running.
    void disconnect();
    CdpConnection& connection() const { return *connection_; }
    std::shared_ptr<CdpConnection> connection_ptr() const { return connection_; }

private:
    CdpBrowser(std::shared_ptr<CdpConnection> connection, std::string ws_url, int port);
    std::shared_ptr<CdpConnection> connection_;
    std::string websocket_url_;
    int port_ = 0;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orvane
