#include "net/cdp_client.h"

#include "common/text.h"
#include "common/app_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;
// Pause between two tries of a lookup, a ready-state check or an interrupted read.
constexpr Millis POLL_INTERVAL{100};

// Time left until the deadline in whole milliseconds, but at least 1. With 0.4 ms left the cast
// gives 0 and the result is 1 ms, and a deadline already passed gives 1 ms too, so a late step
// still hands a positive time-out to call().
Millis remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    return left.count() > 0 ? left : Millis(1);
}

// The g format drops trailing zeros: 1500 ms reads as 1.5 and 30000 ms as 30.
std::string seconds_text(Millis timeout) { return fmt::format("{:g}", static_cast<double>(timeout.count()) / 1000.0); }

// Turns a Runtime.RemoteObject given by value into JSON.
Json remote_value(const Json& remote) {
    if (!remote.is_object()) return nullptr;
    if (auto v = remote.find("value"); v != remote.end()) return *v;
    if (auto u = remote.find("unserializableValue"); u != remote.end() && u->is_string()) {
        const std::string& text = u->get_ref<const std::string&>();
        // Negative zero has no integer form in JSON, so it becomes a plain 0; the other special
        // values are passed on as their text.
        if (text == "-0") return 0;
        return text;  // NaN, Infinity, big integers
    }
    return nullptr;  // undefined, or an object that has no JSON form
}

// Picks the most telling text for a script exception. An Error object has a description whose
// further lines are the stack trace, so only its first line is kept. A thrown plain value such as
// 'boom' is shown itself, and the general text of the details comes last.
std::string exception_text(const Json& details) {
    if (auto e = details.find("exception"); e != details.end() && e->is_object()) {
        std::string description = json_text(*e, "description");
        if (!description.empty()) {
            auto newline = description.find('\n');
            return newline == std::string::npos ? description : description.substr(0, newline);
        }
        Json value = remote_value(*e);
        if (!value.is_null()) return value.is_string() ? value.get<std::string>() : value.dump();
    }
    return json_text(details, "text", "未知错误");
}

// Lookups run in the page: one round trip per poll. Attribute tests follow
// getAttribute exactly; text compares whitespace-collapsed text and keeps the
// innermost element carrying it.
constexpr const char* FINDER = R"JS((function(s, firstOnly) {
  const norm = t => (t || '').replace(/\s+/g, ' ').trim();
  const own = e => {
    const tag = e.tagName;
    if (tag === 'INPUT' && /^(button|submit|reset)$/i.test(e.type || '')) return e.value;
    return e.textContent;
  };
  const root = document.documentElement;
  if (!root) return firstOnly ? null : [];
  const list = root.querySelectorAll(s.tag && /^[A-Za-z][A-Za-z0-9-]*$/.test(s.tag) ? s.tag : '*');
  const want = s.text === null ? null : norm(s.text);
  const out = [];
  for (const e of list) {
    if (s.tag && e.localName !== s.tag.toLowerCase()) continue;
    if (s.attr) {
      const v = e.getAttribute(s.attr);
      if (v === null) continue;
      if (s.prefix ? !v.startsWith(s.value) : v !== s.value) continue;
    }
    if (want !== null) {
      if (/^(SCRIPT|STYLE|HEAD|TITLE|NOSCRIPT|TEMPLATE|HTML)$/.test(e.tagName)) continue;
      if (norm(own(e)) !== want) continue;
      let inner = false;
      for (const c of e.children) { if (norm(own(c)) === want) { inner = true; break; } }
      if (inner) continue;
    }
    if (firstOnly) return e;
    out.push(e);
  }
  return firstOnly ? null : out;
}))JS";

// The locator as the finder script reads it.
Json locator_descriptor(const CdpLocator& locator) {
    // An empty attr and a null text switch the matching test off in the finder script. An empty
    // text is not null, so it still runs the test and matches elements without text.
    Json descriptor = Json::object();
    descriptor["tag"] = locator.tag;
    descriptor["attr"] = locator.match == CdpLocator::Match::none ? std::string() : locator.attribute;
    descriptor["value"] = locator.value;
    descriptor["prefix"] = locator.match == CdpLocator::Match::prefix;
    descriptor["text"] = locator.text ? Json(*locator.text) : Json(nullptr);
    return descriptor;
}

// Runs a conversion of what the browser or the page answered. Whatever
// shape the answer has, the caller gets the program's error naming the call,
// never a JSON library or standard library exception.
template <class F>
auto reading_reply(const char* call_name, F&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const AppError&) {
        // CdpBadReply and the script errors raised inside convert are AppErrors themselves.
        // Catching them first keeps their message; the handler below would replace it with a
        // general one.
        throw;
    } catch (const std::exception&) {
        throw CdpBadReply(call_name);
    }
}

// The object under `key`, nothing when absent; a value of another kind
// makes the reply unusable.
const Json* object_field(const Json& parent, const char* key, const char* call_name) {
    if (!parent.is_object()) throw CdpBadReply(call_name);
    auto it = parent.find(key);
    // JSON null counts as absent, so callers have a single "nothing there" case to handle.
    if (it == parent.end() || it->is_null()) return nullptr;
    if (!it->is_object()) throw CdpBadReply(call_name);
    return &*it;
}

// A property name of an array entry ("0", "1", ...); nothing for other names.
// An index no array of ours can have makes the reply unusable.
std::optional<long long> array_index(const std::string& name, const char* call_name) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // With at most nine digits the largest index is 999999999, which fits a long long, so stoll
    // cannot overflow. Names such as "length" have already been turned away above.
    if (name.size() > 9) throw CdpBadReply(call_name);
    return std::stoll(name);
}

// Recognises by fragments of the error message that an object id no longer leads to a usable node
// or context. element_call uses it to report an element that went stale.
bool is_stale_object_error(const CdpError& e) {
    std::string what = e.what();
    return what.find("Could not find object") != std::string::npos ||
           what.find("Cannot find context") != std::string::npos ||
           what.find("No node with given id") != std::string::npos ||
           what.find("Node with given id does not belong") != std::string::npos;
}

// The evaluation's document went away under it (a navigation or a reload).
bool is_navigation_interrupted_error(const CdpError& e) {
    // Only these messages make _read_text ask again; its other errors go straight to the caller.
    std::string what = e.what();
    return what.find("Inspected target navigated or closed") != std::string::npos ||
           what.find("Execution context was destroyed") != std::string::npos ||
           what.find("Cannot find context with specified id") != std::string::npos;
}

// text is what the key types. An empty string means it produces no character, which makes
// press_key send a different kind of key event.
struct KeyInfo {
    const char* key;
    const char* code;
    int key_code;
    const char* text;
};

// Looks a key up by its exact, case-sensitive name. The result points into a static table, so it
// stays valid; null means the name is not listed.
const KeyInfo* named_key(const std::string& key) {
    static const KeyInfo keys[] = {
        {"Enter", "Enter", 13, "\r"},        {"Tab", "Tab", 9, ""},
        {"Backspace", "Backspace", 8, ""},   {"Delete", "Delete", 46, ""},
        {"Escape", "Escape", 27, ""},        {"ArrowDown", "ArrowDown", 40, ""},
        {"ArrowUp", "ArrowUp", 38, ""},      {"ArrowLeft", "ArrowLeft", 37, ""},
        {"ArrowRight", "ArrowRight", 39, ""}, {"Home", "Home", 36, ""},
        {"End", "End", 35, ""},              {"PageDown", "PageDown", 34, ""},
        {"PageUp", "PageUp", 33, ""},        {"Space", "Space", 32, " "},
    };
    for (const auto& k : keys) {
        if (key == k.key) return &k;
    }
    return nullptr;
}

// Splits UTF-8 text into code points (as UTF-8 pieces).
std::vector<std::string> code_points(const std::string& text) {
    // The first byte gives the length of each piece: 0xC3 shifted right by 5 is 6, so two bytes,
    // and 0xE4 shifted right by 4 is 0xE, so three. A byte that cannot start a character becomes a
    // piece of its own, so the loop always moves on, and substr shortens a sequence cut off at the
    // end.
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- CdpPage

struct CdpPage::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool auto_accept = true;
    int dialogs = 0;
    std::string last_dialog;
    // Recent lifecycle events of the main frame, oldest first, with a running
    // sequence number so waits can start from "after my command".
    struct Lifecycle {
        // Keeps counting when old entries are dropped, so a mark taken from next_seq stays usable
        // after trimming.
        std::uint64_t seq;
        std::string frame_id;
        // Names one load of a document; navigate and reload use it to tell their own load from
        // earlier ones.
        std::string loader_id;
        std::string name;
    };
    std::deque<Lifecycle> lifecycle;
    std::uint64_t next_seq = 0;
    std::string main_frame_id;
    std::vector<std::uint64_t> subscriptions;
    std::uint64_t closed_subscription = 0;
    bool detached = false;
    // What wait_change() waits on; `gone` once the connection ended.
    std::uint64_t changes = 0;
    bool gone = false;
    bool watching = false;

    void bump() {
        {
            std::lock_guard lock(mutex);
            ++changes;
        }
        changed.notify_all();
    }
};

namespace {

// The observer lives in a world of its own: the page's scripts see neither
// it nor the function it calls, and it sees the same document.
constexpr const char* WATCH_WORLD = "orvane-watch";
constexpr const char* WATCH_BINDING = "__orvaneChanged";
// Reports a change at most every 20 ms: a page that animates (an upload's
// progress bar) would otherwise be read on every frame.
constexpr const char* WATCH_SCRIPT = R"JS((() => {
  if (globalThis.__orvaneWatching) return;
  globalThis.__orvaneWatching = true;
  let last = 0, timer = 0;
  // Looked up when it is needed: in a new document the function may come
  // only after this script ran.
  const send = () => {
    timer = 0;
    last = Date.now();
    try { const report = globalThis.__orvaneChanged; if (typeof report === 'function') report(''); } catch (e) {}
  };
  const note = () => {
    if (timer) return;
    const wait = Math.max(0, last + 20 - Date.now());
    timer = setTimeout(send, wait);
  };
  new MutationObserver(note).observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
  note();
})())JS";

// Puts the observer into the document the frame shows now. The binding
// reaches only the worlds of its name that exist when it is added, so each
// document's world is made first and the binding added again.
void install_watch(CdpConnection& connection, const std::string& session, const std::string& frame, Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        auto ms = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        return ms.count() > 0 ? ms : Millis(1);
    };
    Json world = connection.call("Page.createIsolatedWorld", {{"frameId", frame}, {"worldName", WATCH_WORLD}}, session,
                                 left());
    const long long context = json_int(world, "executionContextId", 0);
    connection.call("Runtime.addBinding", {{"name", WATCH_BINDING}, {"executionContextName", WATCH_WORLD}}, session,
                    left());
    if (context > 0)
        connection.call("Runtime.evaluate", {{"expression", WATCH_SCRIPT}, {"contextId", context}}, session, left());
}

}  // namespace

CdpPage::CdpPage(std::shared_ptr<CdpConnection> connection, std::string target_id, std::string session_id)
    : connection_(std::move(connection)),
      target_id_(std::move(target_id)),
      session_id_(std::move(session_id)),
      state_(std::make_shared<State>()) {}

CdpPage::~CdpPage() {
    for (auto id : state_->subscriptions) connection_->unsubscribe(id);
    if (state_->closed_subscription) connection_->unsubscribe_closed(state_->closed_subscription);
}

void CdpPage::_initialise(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    std::weak_ptr<State> weak = state_;
    CdpConnection* connection = connection_.get();  // handlers live no longer than the connection
    std::string session = session_id_;

    state_->subscriptions.push_back(connection_->subscribe(
        "Page.javascriptDialogOpening", session_id_,
        [weak, connection, session](const std::string&, const Json& params, const std::string&) {
            auto state = weak.lock();
            if (!state) return;
            {
                std::lock_guard lock(state->mutex);
                if (!state->auto_accept) return;
                ++state->dialogs;
                state->last_dialog = json_text(params, "message");
            }
            Json answer = {{"accept", true}};
            if (json_text(params, "type") == "prompt") answer["promptText"] = json_text(params, "defaultPrompt");
            try {
                connection->send_only("Page.handleJavaScriptDialog", answer, session);
            } catch (...) {
            }
        }));
    state_->subscriptions.push_back(connection_->subscribe(
        "Page.lifecycleEvent", session_id_, [weak](const std::string&, const Json& params, const std::string&) {
            auto state = weak.lock();
            if (!state) return;
            std::lock_guard lock(state->mutex);
            state->lifecycle.push_back(State::Lifecycle{state->next_seq++, json_text(params, "frameId"),
                                                        json_text(params, "loaderId"), json_text(params, "name")});
            while (state->lifecycle.size() > 200) state->lifecycle.pop_front();
            ++state->changes;
            state->changed.notify_all();
        }));
    // Whatever else tells that the page may look different now.
    auto bump = [weak](const std::string&, const Json&, const std::string&) {
        if (auto state = weak.lock()) state->bump();
    };
    for (const char* method : {"Page.navigatedWithinDocument", "Page.loadEventFired", "Page.domContentEventFired"})
        state_->subscriptions.push_back(connection_->subscribe(method, session_id_, bump));
    // A new document of the tab gets the observer as soon as it is there.
    std::weak_ptr<CdpConnection> weak_connection = connection_;
    state_->subscriptions.push_back(connection_->subscribe(
        "Page.frameNavigated", session_id_,
        [weak, weak_connection, session](const std::string&, const Json& params, const std::string&) {
            auto state = weak.lock();
            if (!state) return;
            state->bump();
            auto frame = params.find("frame");
            if (frame == params.end() || !frame->is_object() || frame->contains("parentId")) return;
            {
                std::lock_guard lock(state->mutex);
                if (!state->watching) return;
            }
            // Not on the event thread: a dialog the new document opens at
            // once holds every script until the dialog handler, on that
            // thread, has answered it.
            std::thread([weak_connection, session, id = json_text(*frame, "id")] {
                auto alive = weak_connection.lock();
                if (!alive || !alive->alive()) return;
                try {
                    install_watch(*alive, session, id, Millis(5000));
                } catch (...) {
                    // That document is looked at on the waits' short period.
                }
            }).detach();
        }));
    state_->subscriptions.push_back(connection_->subscribe(
        "Runtime.bindingCalled", session_id_, [weak](const std::string&, const Json& params, const std::string&) {
            if (json_text(params, "name") != WATCH_BINDING) return;
            if (auto state = weak.lock()) state->bump();
        }));
    // The page's own requests (an upload, a post) answer before the page
    // shows their outcome; images and style sheets say nothing.
    state_->subscriptions.push_back(connection_->subscribe(
        "Network.responseReceived", session_id_, [weak](const std::string&, const Json& params, const std::string&) {
            const std::string type = json_text(params, "type");
            if (type != "XHR" && type != "Fetch") return;
            if (auto state = weak.lock()) state->bump();
        }));
    state_->closed_subscription = connection_->subscribe_closed([weak] {
        auto state = weak.lock();
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            state->gone = true;
        }
        state->changed.notify_all();
    });

    call("Page.enable", Json::object(), remaining(deadline));
    call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, remaining(deadline));
    Json tree = call("Page.getFrameTree", Json::object(), remaining(deadline));
    std::string main_frame = reading_reply("Page.getFrameTree", [&] {
        const Json* frame_tree = object_field(tree, "frameTree", "Page.getFrameTree");
        const Json* frame = frame_tree ? object_field(*frame_tree, "frame", "Page.getFrameTree") : nullptr;
        return frame ? json_text(*frame, "id") : std::string();
    });
    std::lock_guard lock(state_->mutex);
    state_->main_frame_id = main_frame;
}

Json CdpPage::call(const std::string& method, const Json& params, Millis timeout) {
    // The session id routes the command to this page; without it the browser itself would be
    // addressed.
    return connection_->call(method, params, session_id_, timeout);
}

std::uint64_t CdpPage::change_mark() const {
    std::lock_guard lock(state_->mutex);
    return state_->changes;
}

bool CdpPage::wait_change(std::uint64_t mark, Millis timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->changes != mark || state_->gone || state_->detached; });
    return state_->changes != mark && !state_->gone;
}

void CdpPage::watch_changes(Millis timeout) {
    std::string frame;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->watching) return;
        state_->watching = true;
        frame = state_->main_frame_id;
    }
    const auto deadline = Clock::now() + timeout;
    try {
        if (!frame.empty()) install_watch(*connection_, session_id_, frame, remaining(deadline));
        // Upload and post requests carry no body in what the browser reports.
        call("Network.enable", {{"maxPostDataSize", 0}, {"maxResourceBufferSize", 65536}, {"maxTotalBufferSize", 1048576}},
             remaining(deadline));
    } catch (const CdpDisconnected&) {
        throw;
    } catch (const std::exception&) {
        // The waits still look at their short period.
    }
}

bool CdpPage::wait_lifecycle(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& seen) {
    // Sliced waits: a lost connection sends no lifecycle event to wake us.
    std::unique_lock lock(state_->mutex);
    for (;;) {
        // seen() runs with the state mutex held, so it may read the lifecycle list but must not
        // lock again. It is tested before the deadline, so an event that has already arrived
        // counts even when the time is up.
        if (seen()) return true;
        auto now = Clock::now();
        if (now >= deadline) return false;
        // alive() is asked without holding the state mutex, so event handlers are not held up by
        // it. An event arriving in this gap wakes nobody, but the wait below lasts at most 100 ms
        // and seen() then finds it.
        lock.unlock();
        bool alive = connection_->alive();
        lock.lock();
        // False stands for a lost connection as well as for a time-out; callers ask alive()
        // afterwards to tell the two apart.
        if (!alive) return false;
        state_->changed.wait_until(lock, std::min(deadline, now + Millis(100)));
    }
}

void CdpPage::navigate(const std::string& url, LoadMode mode, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    Json reply = call("Page.navigate", {{"url", url}}, timeout);
    // A failed navigation, for example to an unknown host, comes back as a successful reply
    // carrying errorText, so it has to be checked apart from protocol errors.
    std::string error = json_text(reply, "errorText");
    if (!error.empty()) throw AppError(fmt::format("页面打开失败：{}（{}）", url, error));
    if (mode == LoadMode::none) return;
    std::string loader = json_text(reply, "loaderId");
    if (loader.empty()) return;  // same-document navigation: nothing will load
    const char* wanted = mode == LoadMode::eager ? "DOMContentLoaded" : "load";
    // The event may be recorded before the reply is handled, so the predicate searches the stored
    // entries instead of waiting for a new one. Matching the loader id keeps the load event of the
    // previous page from ending the wait.
    bool seen = wait_lifecycle(deadline, [&] {
        for (const auto& e : state_->lifecycle) {
            if (e.loader_id == loader && e.name == wanted) return true;
        }
        return false;
    });
    // The lost connection is tested first, because otherwise it would be reported as a page that
    // loaded too slowly.
    if (!connection_->alive()) {
        throw CdpDisconnected(fmt::format("浏览器连接已断开，等待页面加载失败：{}", connection_->failure()), "Page.navigate");
    }
    if (!seen) throw AppError(fmt::format("页面加载超时（{} 秒）：{}", seconds_text(timeout), url));
}

void CdpPage::reload(LoadMode mode, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    // Read before the command is sent, so that entries from this number on arrived after it. If
    // next_seq is 42, entries up to 41 are ignored, even if they contain a finished load.
    std::uint64_t mark;
    std::string frame;
    {
        std::lock_guard lock(state_->mutex);
        mark = state_->next_seq;
        frame = state_->main_frame_id;
    }
    call("Page.reload", Json::object(), timeout);
    if (mode == LoadMode::none) return;
    const char* wanted = mode == LoadMode::eager ? "DOMContentLoaded" : "load";
    bool seen = wait_lifecycle(deadline, [&] {
        // No loader id is taken from the reload reply, so it is learned from the events: init
        // announces a new document, and the wanted event must then carry the same id. A later init
        // replaces it, so the wait follows the newest document. The search starts afresh on each
        // call.
        std::string loader;
        for (const auto& e : state_->lifecycle) {
            if (e.seq < mark || (!frame.empty() && e.frame_id != frame)) continue;
            if (e.name == "init") loader = e.loader_id;
            if (!loader.empty() && e.loader_id == loader && e.name == wanted) return true;
        }
        return false;
    });
    if (!connection_->alive()) {
        throw CdpDisconnected(fmt::format("浏览器连接已断开，等待页面加载失败：{}", connection_->failure()), "Page.reload");
    }
    if (!seen) throw AppError(fmt::format("页面刷新后加载超时（{} 秒）", seconds_text(timeout)));
}

void CdpPage::wait_ready(LoadMode mode, Millis timeout) {
    if (mode == LoadMode::none) return;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string state = json_as_text(evaluate("document.readyState", remaining(deadline)));
        if (state == "complete" || (mode == LoadMode::eager && state == "interactive")) return;
        // Gives up as soon as the next poll would fall on or after the deadline. With a time-out
        // of 1000 ms, a check that ends at 900 ms is the last one.
        if (Clock::now() + POLL_INTERVAL >= deadline) {
            throw AppError(fmt::format("页面加载超时（{} 秒）", seconds_text(timeout)));
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

Json CdpPage::evaluate(const std::string& expression, Millis timeout) {
    // returnByValue brings the result back as JSON instead of a handle, and awaitPromise waits for
    // a promise, so an asynchronous expression yields its final value.
    Json reply = call("Runtime.evaluate",
                      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}},
                      timeout);
    return reading_reply("Runtime.evaluate", [&] {
        // A script that throws still gets a normal protocol reply, so the exception must be looked
        // for before the result is read.
        if (auto details = reply.find("exceptionDetails"); details != reply.end()) {
            throw AppError(fmt::format("页面脚本执行出错：{}", exception_text(*details)));
        }
        const Json* result = object_field(reply, "result", "Runtime.evaluate");
        return result ? remote_value(*result) : Json(nullptr);
    });
}

// A page that navigates while one of these reads is in flight drops the
// read's context; reading the same thing from the new document is harmless,
// so it is asked again until the wait is over.
std::string CdpPage::_read_text(const char* expression, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        try {
            return json_as_text(evaluate(expression, remaining(deadline)));
        } catch (const CdpError& e) {
            // Other errors pass through at once. An interrupted read is passed on as well when
            // less than one poll interval is left, so the caller sees the real cause.
            if (!is_navigation_interrupted_error(e) || Clock::now() + POLL_INTERVAL >= deadline) throw;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

std::string CdpPage::url(Millis timeout) { return _read_text("location.href", timeout); }

std::string CdpPage::title(Millis timeout) { return _read_text("document.title", timeout); }

std::string CdpPage::body_text(Millis timeout) {
    // A document that is still being built may have no body yet; that gives empty text instead of
    // a script error.
    return _read_text("document.body ? document.body.innerText : ''", timeout);
}

std::string CdpPage::html(Millis timeout) {
    return _read_text("document.documentElement ? document.documentElement.outerHTML : ''", timeout);
}

namespace {

// The browser keeps every object a lookup hands out, and the DOM node behind
// it, until its group is released or the document goes; a page the run polls
// for hours keeps its document. Each lookup gets a group of its own, released
// when the last element handle of that lookup is dropped.
struct ObjectGroupLease {
    std::weak_ptr<CdpConnection> connection;
    std::string group;
    std::string session_id;

    ~ObjectGroupLease() {
        auto alive = connection.lock();
        if (!alive || !alive->alive()) return;
        try {
            alive->send_only("Runtime.releaseObjectGroup", {{"objectGroup", group}}, session_id);
        } catch (...) {
            // A lost connection took the objects with it.
        }
    }
};

std::string next_object_group() {
    static std::atomic<unsigned long long> counter{0};
    return fmt::format("orvane-lookup-{}", ++counter);
}

}  // namespace

std::vector<CdpElement> CdpPage::lookup_once(const std::string& expression, const std::string& what,
                                             bool first_only, Clock::time_point deadline) {
    auto lease = std::make_shared<const ObjectGroupLease>(
        ObjectGroupLease{connection_, next_object_group(), session_id_});
    Json reply =
        call("Runtime.evaluate", {{"expression", expression}, {"objectGroup", lease->group}}, remaining(deadline));
    std::string found_id = reading_reply("Runtime.evaluate", [&] {
        if (auto details = reply.find("exceptionDetails"); details != reply.end()) {
            throw AppError(fmt::format("页面查找元素出错（{}）：{}", what, exception_text(*details)));
        }
        const Json* result = object_field(reply, "result", "Runtime.evaluate");
        return result ? json_text(*result, "objectId") : std::string();
    });
    std::vector<CdpElement> found;
    if (found_id.empty()) return found;
    if (first_only) {
        found.emplace_back(shared_from_this(), found_id, lease);
        return found;
    }
    struct Release {
        CdpConnection& connection;
        const std::string& object_id;
        const std::string& session_id;
        ~Release() {
            try {
                connection.send_only("Runtime.releaseObject", {{"objectId", object_id}}, session_id);
            } catch (...) {
            }
        }
    } release{*connection_, found_id, session_id_};
    Json props = call("Runtime.getProperties", {{"objectId", found_id}, {"ownProperties", true}}, remaining(deadline));
    std::vector<std::pair<long long, std::string>> indexed = reading_reply("Runtime.getProperties", [&] {
        std::vector<std::pair<long long, std::string>> entries;
        auto list = props.find("result");
        if (list == props.end() || !list->is_array()) throw CdpBadReply("Runtime.getProperties");
        for (const auto& p : *list) {
            if (!p.is_object()) continue;
            std::optional<long long> index = array_index(json_text(p, "name"), "Runtime.getProperties");
            if (!index) continue;
            const Json* value = object_field(p, "value", "Runtime.getProperties");
            std::string object_id = value ? json_text(*value, "objectId") : std::string();
            if (!object_id.empty()) entries.emplace_back(*index, object_id);
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    });
    // The elements came in the array's group, so they share its lease.
    for (auto& [index, object_id] : indexed) found.emplace_back(shared_from_this(), object_id, lease);
    return found;
}

std::vector<CdpElement> CdpPage::poll_elements(const CdpLocator& locator, Millis wait, bool first_only) {
    std::string expression = std::string(FINDER) + "(" + dump_compact(locator_descriptor(locator)) +
                             (first_only ? ", true)" : ", false)");
    return poll_expression(expression, locator.describe(), wait, first_only);
}

std::optional<CdpElement> CdpPage::find_first_of(const std::vector<CdpLocator>& locators, Millis wait) {
    if (locators.empty()) return std::nullopt;
    Json descriptors = Json::array();
    std::string what;
    for (const auto& locator : locators) {
        descriptors.push_back(locator_descriptor(locator));
        if (!what.empty()) what += " | ";
        what += locator.describe();
    }
    // One round trip per poll for all forms: asking form by form would cost
    // a poll period for every form the page does not use.
    std::string expression = std::string("(function(forms) { const find = ") + FINDER +
                             "; for (const s of forms) { try { const e = find(s, true); if (e) return e; }"
                             " catch (error) {} } return null; })(" +
                             dump_compact(descriptors) + ")";
    std::vector<CdpElement> found = poll_expression(expression, what, wait, true);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<CdpElement> CdpPage::poll_expression(const std::string& expression, const std::string& what, Millis wait,
                                                 bool first_only) {
    auto deadline = Clock::now() + wait;
    bool answered = false;
    for (;;) {
        // Taken before the look: a change while it runs is not missed.
        const std::uint64_t mark = change_mark();
        std::vector<CdpElement> found;
        try {
            found = lookup_once(expression, what, first_only, deadline);
        } catch (const CdpTimeout&) {
            // The caller's wait is over. A browser that answered earlier polls
            // simply showed nothing in time; one that never answered is stuck.
            if (answered) return {};
            throw;
        }
        answered = true;
        if (!found.empty() || Clock::now() >= deadline) return found;
        // The next look comes when the page changed, at the latest after
        // the poll period; a lost connection fails that look at once.
        wait_change(mark, std::min(POLL_INTERVAL, remaining(deadline)));
    }
}

std::vector<CdpElement> CdpPage::find_all(const CdpLocator& locator, Millis wait) {
    return poll_elements(locator, wait, false);
}

std::optional<CdpElement> CdpPage::find(const CdpLocator& locator, Millis wait) {
    std::vector<CdpElement> found = poll_elements(locator, wait, true);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<CdpElement> CdpPage::find(const std::string& written_locator, Millis wait) {
    // A locator that cannot be parsed throws here, before the browser is asked anything.
    return find(CdpLocator::parse(written_locator), wait);
}

std::vector<CdpElement> CdpPage::find_all(const std::string& written_locator, Millis wait) {
    return find_all(CdpLocator::parse(written_locator), wait);
}

void CdpPage::press_key(const std::string& key, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    Json down = Json::object();
    if (const KeyInfo* info = named_key(key)) {
        down = {{"key", info->key}, {"code", info->code}, {"windowsVirtualKeyCode", info->key_code},
                {"nativeVirtualKeyCode", info->key_code}};
        if (*info->text) {
            down["text"] = info->text;
            down["unmodifiedText"] = info->text;
        }
    } else if (char_count(key) == 1) {
        // A single character outside the table is sent as its own key and text, without code or
        // key code.
        down = {{"key", key}, {"text", key}, {"unmodifiedText", key}};
    } else {
        throw AppError(fmt::format("不支持的按键：{}", key));
    }
    // Copied before the type is set and then stripped of its text, because releasing a key types
    // nothing.
    Json up = down;
    up.erase("text");
    up.erase("unmodifiedText");
    // A key that types something needs keyDown, the others rawKeyDown: Enter carries "\r" and is
    // sent as keyDown, while Tab has no text and is sent as rawKeyDown.
    down["type"] = down.contains("text") ? "keyDown" : "rawKeyDown";
    up["type"] = "keyUp";
    call("Input.dispatchKeyEvent", down, remaining(deadline));
    call("Input.dispatchKeyEvent", up, remaining(deadline));
}

void CdpPage::click_at(double x, double y, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    // The coordinates are relative to the viewport, as SCROLL_AND_BOX reports them. Moving first
    // lets hover handlers run before the press. buttons is the set of buttons held down, so it is
    // 1 during the press and 0 at the release.
    call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}, remaining(deadline));
    call("Input.dispatchMouseEvent",
         {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}},
         remaining(deadline));
    call("Input.dispatchMouseEvent",
         {{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}},
         remaining(deadline));
}

void CdpPage::set_auto_accept_dialogs(bool on) {
    std::lock_guard lock(state_->mutex);
    // Applies to dialog events handled from now on; a dialog that is already open is not answered
    // by switching this on.
    state_->auto_accept = on;
}

int CdpPage::dialogs_handled() const {
    std::lock_guard lock(state_->mutex);
    return state_->dialogs;
}

std::string CdpPage::last_dialog_message() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_dialog;
}

void CdpPage::activate(Millis timeout) {
    // Target commands are meant for the browser itself, hence the empty session id and the page
    // named by its target id.
    connection_->call("Target.activateTarget", {{"targetId", target_id_}}, "", timeout);
}

void CdpPage::close(Millis timeout) {
    connection_->call("Target.closeTarget", {{"targetId", target_id_}}, "", timeout);
}

// ---------------------------------------------------------------- CdpElement

namespace {

Json element_call(CdpPage& page, const std::string& object_id, const std::string& function_declaration,
                  const Json& arguments, Millis timeout) {
    Json args = Json::array();
    // The protocol wants every argument wrapped in an object, so "href" is sent as {"value":
    // "href"}.
    for (const auto& a : arguments) args.push_back({{"value", a}});
    Json reply;
    try {
        reply = page.call("Runtime.callFunctionOn",
                          {{"objectId", object_id},
                           {"functionDeclaration", function_declaration},
                           {"arguments", args},
                           {"returnByValue", true},
                           {"awaitPromise", true},
                           {"userGesture", true}},
                          timeout);
    } catch (const CdpDisconnected&) {
        // Both types derive from CdpError. Catching them first keeps them away from the
        // stale-element test below, so callers can still tell them apart.
        throw;
    } catch (const CdpTimeout&) {
        throw;
    } catch (const CdpError& e) {
        if (is_stale_object_error(e)) throw AppError("页面元素已失效（页面已刷新或跳转）。");
        throw;
    }
    return reading_reply("Runtime.callFunctionOn", [&] {
        if (auto details = reply.find("exceptionDetails"); details != reply.end()) {
            throw AppError(fmt::format("页面脚本执行出错：{}", exception_text(*details)));
        }
        const Json* result = object_field(reply, "result", "Runtime.callFunctionOn");
        return result ? remote_value(*result) : Json(nullptr);
    });
}

// A number the page reported for an element's box; the page's scripts can
// replace what it reports, so anything but a finite number is refused.
double box_number(const Json& box, const char* key, const char* action) {
    auto it = box.find(key);
    if (it == box.end() || !it->is_number() || !std::isfinite(it->get<double>()))
        throw AppError(fmt::format("{}页面元素失败：页面返回的元素位置无效。", action));
    return it->get<double>();
}

// The instant scroll is over before the box is read; a smooth one would give the position of a
// moving element. x and y are the centre of the box: left 100 and width 40 give 120. A detached
// element returns only gone, so callers test that before reading any number.
constexpr const char* SCROLL_AND_BOX = R"JS(function() {
  if (!this.isConnected) return {gone: true};
  this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
  const r = this.getBoundingClientRect();
  const st = getComputedStyle(this);
  return {x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height,
          hidden: st.visibility === 'hidden' || st.display === 'none'};
})JS";

// Selects everything in the element and returns how it went: 'field' for inputs and text areas,
// 'editable' for other elements, 'noselect' when the field refuses. clear() presses Backspace only
// if something could be selected.
constexpr const char* SELECT_ALL = R"JS(function() {
  this.focus();
  const tag = this.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA') {
    try { this.select(); return 'field'; } catch (e) { return 'noselect'; }
  }
  const sel = window.getSelection();
  const range = document.createRange();
  range.selectNodeContents(this);
  sel.removeAllRanges();
  sel.addRange(range);
  return 'editable';
})JS";

// Elements that hold no editable content give an empty string, so clear() regards them as already
// empty.
constexpr const char* CURRENT_CONTENT = R"JS(function() {
  if (this.tagName === 'INPUT' || this.tagName === 'TEXTAREA' || this.tagName === 'SELECT') return this.value;
  return this.isContentEditable ? this.textContent : '';
})JS";

// Last resort for fields that ignore a select-and-delete: the native setter
// keeps frameworks that track the value property informed.
constexpr const char* FORCE_EMPTY = R"JS(function() {
  if (this.tagName === 'INPUT' || this.tagName === 'TEXTAREA') {
    const proto = this.tagName === 'INPUT' ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(this, '');
  } else if (this.isContentEditable) {
    this.textContent = '';
  }
  this.dispatchEvent(new Event('input', {bubbles: true}));
  this.dispatchEvent(new Event('change', {bubbles: true}));
})JS";

// Some input types, such as email and number, throw on setSelectionRange. The error is swallowed
// because the focus is already set by then, and typing continues wherever the browser put the
// caret.
constexpr const char* CARET_TO_END = R"JS(function() {
  this.focus();
  if (this.isContentEditable) {
    const sel = window.getSelection();
    const range = document.createRange();
    range.selectNodeContents(this);
    range.collapse(false);
    sel.removeAllRanges();
    sel.addRange(range);
  } else if ((this.tagName === 'INPUT' || this.tagName === 'TEXTAREA') && typeof this.value === 'string') {
    try { const n = this.value.length; this.setSelectionRange(n, n); } catch (e) {}
  }
})JS";

}  // namespace

CdpElement::CdpElement(std::shared_ptr<CdpPage> page, std::string object_id, std::shared_ptr<const void> lease)
    : page_(std::move(page)), object_id_(std::move(object_id)), lease_(std::move(lease)) {}

Json CdpElement::call_function(const std::string& function_declaration, const Json& arguments, Millis timeout) {
    return element_call(*page_, object_id_, function_declaration, arguments, timeout);
}

void CdpElement::scroll_into_view(Millis timeout) {
    Json box = call_function(SCROLL_AND_BOX, Json::array(), timeout);
    if (json_bool(box, "gone", false)) throw AppError("页面元素已经不在页面上。");
}

void CdpElement::click(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    Json box = call_function(SCROLL_AND_BOX, Json::array(), timeout);
    if (!box.is_object() || json_bool(box, "gone", false)) throw AppError("页面元素已经不在页面上，无法点击。");
    double w = box_number(box, "w", "点击"), h = box_number(box, "h", "点击");
    if (w <= 0 || h <= 0 || json_bool(box, "hidden", false)) {
        // No box to aim at (a hidden input behind a styled label): the script click
        // still counts as a user gesture because the call carries userGesture.
        call_function("function() { this.click(); }", Json::array(), remaining(deadline));
        return;
    }
    // These are real mouse events at the centre of the box, so an element lying on top of that
    // point receives the click instead.
    page_->click_at(box_number(box, "x", "点击"), box_number(box, "y", "点击"), remaining(deadline));
}

void CdpElement::set_files(const std::vector<std::string>& paths, Millis timeout) {
    Json files = Json::array();
    for (const auto& p : paths) {
        std::filesystem::path path = std::filesystem::absolute(path_from_text(p));
        if (!std::filesystem::exists(path)) throw AppError(fmt::format("要上传的文件不存在：{}", p));
        files.push_back(path_text(path));
    }
    page_->call("DOM.setFileInputFiles", {{"files", files}, {"objectId", object_id_}}, timeout);
}

void CdpElement::click_and_choose_files(const std::vector<std::string>& paths, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    Json kind = call_function("function() { return this.tagName === 'INPUT' ? (this.type || '').toLowerCase() : ''; }",
                              Json::array(), timeout);
    if (kind.is_string() && kind.get<std::string>() == "file") {
        set_files(paths, remaining(deadline));
        return;
    }
    Json files = Json::array();
    for (const auto& p : paths) {
        std::filesystem::path path = std::filesystem::absolute(path_from_text(p));
        if (!std::filesystem::exists(path)) throw AppError(fmt::format("要上传的文件不存在：{}", p));
        files.push_back(path_text(path));
    }
    auto chooser = page_->connection().expect("Page.fileChooserOpened", page_->session_id());
    page_->call("Page.setInterceptFileChooserDialog", {{"enabled", true}}, remaining(deadline));
    struct Restore {
        CdpPage& page;
        ~Restore() {
            try {
                page.connection().send_only("Page.setInterceptFileChooserDialog", {{"enabled", false}}, page.session_id());
            } catch (...) {
            }
        }
    } restore{*page_};
    click(remaining(deadline));
    std::optional<Json> opened = chooser->wait(remaining(deadline));
    if (!opened) throw AppError("点击后页面没有打开文件选择框。");
    Json params = {{"files", files}};
    if (opened->contains("backendNodeId")) {
        params["backendNodeId"] = (*opened)["backendNodeId"];
    } else {
        throw AppError("页面打开的文件选择框不属于任何文件输入框。");
    }
    page_->call("DOM.setFileInputFiles", params, remaining(deadline));
}

void CdpElement::click_and_choose_file(const std::string& path, Millis timeout) {
    click_and_choose_files({path}, timeout);
}

void CdpElement::focus(Millis timeout) { call_function("function() { this.focus(); }", Json::array(), timeout); }

void CdpElement::clear(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    // Clears as a user would, by selecting everything and pressing Backspace, so the page sees
    // ordinary key input. A field that cannot be selected skips this step. The content is then
    // read again, and only if something is left does the script set it to empty.
    Json mode = call_function(SELECT_ALL, Json::array(), timeout);
    if (json_as_text(mode) != "noselect") {
        Json current = call_function(CURRENT_CONTENT, Json::array(), remaining(deadline));
        // Leaves before the key press when there is nothing to delete, so an empty field gets no
        // needless Backspace.
        if (json_as_text(current).empty()) return;
        page_->press_key("Backspace", remaining(deadline));
    }
    Json left = call_function(CURRENT_CONTENT, Json::array(), remaining(deadline));
    if (!json_as_text(left).empty()) call_function(FORCE_EMPTY, Json::array(), remaining(deadline));
}

void CdpElement::type_text(const std::string& text, bool clear_first, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    if (clear_first) clear(timeout);
    // Also sets the focus, which Input.insertText relies on: it writes to whatever is focused and
    // names no element.
    call_function(CARET_TO_END, Json::array(), remaining(deadline));
    if (!text.empty()) page_->call("Input.insertText", {{"text", text}}, remaining(deadline));
}

void CdpElement::type_keys(const std::string& text, bool clear_first, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    if (clear_first) clear(timeout);
    call_function(CARET_TO_END, Json::array(), remaining(deadline));
    // Each code point gets its own key down and key up, for pages that react to single keys;
    // type_text inserts the whole text in one command. A line break is sent as Enter, which in a
    // single-line field may submit the form.
    for (const auto& ch : code_points(text)) {
        if (ch == "\n") {
            page_->press_key("Enter", remaining(deadline));
            continue;
        }
        page_->call("Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", ch}, {"text", ch}, {"unmodifiedText", ch}},
                    remaining(deadline));
        page_->call("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", ch}}, remaining(deadline));
    }
}

std::string CdpElement::text(Millis timeout) {
    // innerText exists only on HTML elements, so others, such as SVG nodes, fall back to
    // textContent.
    return json_as_text(call_function(
        "function() { return typeof this.innerText === 'string' ? this.innerText : (this.textContent || ''); }",
        Json::array(), timeout));
}

std::optional<std::string> CdpElement::attribute(const std::string& name, Millis timeout) {
    Json value = call_function("function(n) { return this.getAttribute(n); }", Json::array({name}), timeout);
    // getAttribute gives null for a missing attribute, which keeps it apart from one that is
    // present but empty.
    if (value.is_null()) return std::nullopt;
    return json_as_text(value);
}

std::string CdpElement::value(Millis timeout) {
    // Elements without a value property give an empty string instead of the word "undefined".
    return json_as_text(call_function("function() { return this.value === undefined ? '' : String(this.value); }",
                                      Json::array(), timeout));
}

std::string CdpElement::tag_name(Millis timeout) {
    return json_as_text(call_function("function() { return this.localName || ''; }", Json::array(), timeout));
}

bool CdpElement::visible(Millis timeout) {
    // Nothing is scrolled, and the position is not looked at, so an element outside the viewport
    // still counts as visible. Only the element's own styles are read here; a hidden parent set to
    // display none shows up as a box of size zero.
    Json v = call_function(R"JS(function() {
  if (!this.isConnected) return false;
  const r = this.getBoundingClientRect();
  const st = getComputedStyle(this);
  return r.width > 0 && r.height > 0 && st.display !== 'none' && st.visibility !== 'hidden';
})JS",
                           Json::array(), timeout);
    return v.is_boolean() && v.get<bool>();
}

}  // namespace orvane
