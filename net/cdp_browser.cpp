#include "net/cdp_client.h"

#include "common/url_parts.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <thread>

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// Never returns less than 1 ms, so a late step still gets a valid timeout. A deadline 250 ms away
// gives about 250; one that passed 30 ms ago gives 1.
Millis remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    return left.count() > 0 ? left : Millis(1);
}

// The fields Storage.setCookies takes; the getter reports more ("size",
// "session", ...) that the setter does not know.
Json cookie_param(const Json& cookie) {
    static const char* const COPIED[] = {"name",      "value",    "domain",       "path",       "secure",
                                         "httpOnly",  "sameSite", "priority",     "sameParty",  "sourceScheme",
                                         "sourcePort", "partitionKey", "url"};
    Json param = Json::object();
    for (const char* key : COPIED) {
        auto it = cookie.find(key);
        // Null counts as absent. A partitionKey that is not an object is left out, but the rest of
        // the cookie is still passed on.
        if (it == cookie.end() || it->is_null()) continue;
        if (std::string(key) == "partitionKey" && !it->is_object()) continue;
        param[key] = *it;
    }
    // Session cookies report expires -1; handing that back would expire them.
    bool session = json_bool(cookie, "session", false);
    // Without "expires" the setter creates a session cookie. Both tests matter: a cookie marked as
    // session loses a positive date, and one without that mark still loses a date of 0 or below.
    if (auto e = cookie.find("expires"); !session && e != cookie.end() && e->is_number() && e->get<double>() > 0) {
        param["expires"] = *e;
    }
    return param;
}

}  // namespace

// Kept apart from the browser object so that the event handler can hold a weak pointer to it. The
// mutex guards `pages`, which is used by callers' threads and by the detach handler.
struct CdpBrowser::State {
    std::mutex mutex;
    // Shared ownership: erasing an entry only forgets the page here, and a caller still holding it
    // keeps a valid object.
    std::map<std::string, std::shared_ptr<CdpPage>> pages;  // by target id
    std::uint64_t detach_subscription = 0;
};

CdpBrowser::CdpBrowser(std::shared_ptr<CdpConnection> connection, std::string ws_url, int port)
    : connection_(std::move(connection)),
      websocket_url_(std::move(ws_url)),
      port_(port),
      state_(std::make_shared<State>()) {
    // A strong pointer in the handler would let the subscription keep the state and its pages
    // alive after the browser object is gone.
    std::weak_ptr<State> weak = state_;
    // A closed tab's page object is dropped, so the next page() attaches afresh.
    state_->detach_subscription = connection_->subscribe(
        "Target.detachedFromTarget", "", [weak](const std::string&, const Json& params, const std::string&) {
            auto state = weak.lock();
            if (!state) return;
            std::string session = json_text(params, "sessionId");
            std::lock_guard lock(state->mutex);
            // The event names a session but the map is keyed by target, hence the search. Erasing
            // invalidates the iterator, so the loop must stop right there.
            for (auto it = state->pages.begin(); it != state->pages.end(); ++it) {
                if (it->second->session_id() == session) {
                    state->pages.erase(it);
                    break;
                }
            }
        });
}

CdpBrowser::~CdpBrowser() {
    // Comes before the lock because the handler takes the same mutex; waiting for a running
    // handler while holding it could deadlock.
    connection_->unsubscribe(state_->detach_subscription);
    std::lock_guard lock(state_->mutex);
    state_->pages.clear();
}

std::shared_ptr<CdpBrowser> CdpBrowser::attach(int port, Millis timeout) {
    // One budget covers both steps: with 5000 ms, a lookup that takes 1200 ms leaves 3800 ms for
    // connecting.
    auto deadline = Clock::now() + timeout;
    std::string ws_url = cdp_browser_websocket_url(port, timeout);
    return connect(ws_url, port, remaining(deadline));
}

std::shared_ptr<CdpBrowser> CdpBrowser::over(std::shared_ptr<CdpConnection> connection, int port) {
    return std::shared_ptr<CdpBrowser>(new CdpBrowser(std::move(connection), std::string(), port));
}

std::shared_ptr<CdpBrowser> CdpBrowser::connect(const std::string& ws_url, int port, Millis timeout) {
    if (port > 0) require_local_devtools_address(ws_url, port);
    auto connection = CdpConnection::open(ws_url, timeout);
    return std::shared_ptr<CdpBrowser>(new CdpBrowser(connection, ws_url, port > 0 ? port : url_port_or_zero(ws_url)));
}

std::vector<CdpTarget> CdpBrowser::tabs(Millis timeout) {
    // Checked first because the lookup by port below does not use this connection and could
    // succeed although it is dead.
    if (!connection_->alive()) {
        throw CdpDisconnected(fmt::format("浏览器连接已断开，无法列出标签页：{}", connection_->failure()), "tabs");
    }
    if (port_ > 0) return cdp_page_targets(port_, timeout);
    std::vector<CdpTarget> pages;
    Json reply = call("Target.getTargets", Json::object(), timeout);
    auto infos = reply.find("targetInfos");
    // Throws on a malformed reply, as an empty result would read as "no tabs open".
    if (infos == reply.end() || !infos->is_array()) throw CdpBadReply("Target.getTargets");
    for (const auto& info : *infos) {
        if (!info.is_object() || json_text(info, "type") != "page") continue;
        pages.push_back(CdpTarget{json_text(info, "targetId"), "page", json_text(info, "url"), json_text(info, "title"), ""});
    }
    return pages;
}

CdpTarget CdpBrowser::latest_tab(Millis timeout) {
    auto list = tabs(timeout);
    if (list.empty()) throw AppError("浏览器没有打开的标签页。");
    // Takes the first entry without sorting, so "latest" rests on the order in which tabs() lists
    // them.
    return list.front();
}

// Returns the cached page or attaches to the tab. The lock is released during the browser calls,
// so a slow attach does not block other threads or the detach handler; the price is that two
// threads may attach to the same tab at once, which the second locked part settles.
std::shared_ptr<CdpPage> CdpBrowser::page(const std::string& target_id, Millis timeout) {
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->pages.find(target_id);
        if (it != state_->pages.end()) return it->second;
    }
    auto deadline = Clock::now() + timeout;
    // With "flatten" the session's messages travel on this same connection, marked with its
    // session id.
    Json reply = call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, timeout);
    std::string session = json_text(reply, "sessionId");
    if (session.empty()) throw AppError(fmt::format("无法连接标签页 {}。", target_id));
    auto page = std::make_shared<CdpPage>(connection_, target_id, session);
    // Initialised before it enters the map, so no other thread can fetch a half-prepared page, and
    // a failure here leaves nothing cached.
    page->_initialise(remaining(deadline));
    std::lock_guard lock(state_->mutex);
    auto [it, inserted] = state_->pages.emplace(target_id, page);
    // emplace keeps an existing entry. The surplus session is detached without waiting for a
    // reply, since the lock is held; its detach event matches no cached session, so the kept page
    // stays.
    if (!inserted) {
        // Another thread attached meanwhile; keep one session per tab.
        connection_->send_only("Target.detachFromTarget", {{"sessionId", session}}, "");
        return it->second;
    }
    return page;
}

std::shared_ptr<CdpPage> CdpBrowser::latest_page(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    CdpTarget tab = latest_tab(timeout);
    return page(tab.id, remaining(deadline));
}

std::shared_ptr<CdpPage> CdpBrowser::new_tab(const std::string& url, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    // Target.createTarget requires a URL, so an empty one becomes a blank page.
    Json reply = call("Target.createTarget", {{"url", url.empty() ? std::string("about:blank") : url}}, timeout);
    std::string id = json_text(reply, "targetId");
    if (id.empty()) throw AppError("浏览器没有打开新的标签页。");
    return page(id, remaining(deadline));
}

void CdpBrowser::activate_tab(const std::string& target_id, Millis timeout) {
    call("Target.activateTarget", {{"targetId", target_id}}, timeout);
}

void CdpBrowser::close_tab(const std::string& target_id, Millis timeout) {
    call("Target.closeTarget", {{"targetId", target_id}}, timeout);
    // Reached only if the close call did not throw, so a failed close keeps the page cached. The
    // detach event may have removed the entry already; erasing a missing key does nothing.
    std::lock_guard lock(state_->mutex);
    state_->pages.erase(target_id);
}

Json CdpBrowser::cookies(Millis timeout) {
    Json reply = call("Storage.getCookies", Json::object(), timeout);
    // A missing list is not "no cookies": a backup taken from it would lose the sign-in.
    auto list = reply.find("cookies");
    if (list == reply.end() || !list->is_array()) throw CdpBadReply("Storage.getCookies");
    Json cookies = Json::array();
    for (const auto& cookie : *list) {
        if (cookie.is_object()) cookies.push_back(cookie);
    }
    return cookies;
}

void CdpBrowser::set_cookies(const Json& cookies, Millis timeout) {
    if (!cookies.is_array()) throw AppError("Cookie 列表格式无效。");
    Json params = Json::array();
    for (const auto& cookie : cookies) {
        // Entries that are not objects or have no name are skipped silently. Cookies already in
        // the browser are not cleared first, so an exact restore needs clear_cookies() before this
        // call.
        if (cookie.is_object() && cookie.contains("name")) params.push_back(cookie_param(cookie));
    }
    call("Storage.setCookies", {{"cookies", params}}, timeout);
}

void CdpBrowser::clear_cookies(Millis timeout) { call("Storage.clearCookies", Json::object(), timeout); }

void CdpBrowser::quit(Millis timeout) {
    // The deadline spans the reply and the wait for the socket: with 5000 ms, a reply after 300 ms
    // leaves up to 4700 ms of polling. Running out of time there raises no error, so alive() is
    // what tells whether the browser has gone.
    auto deadline = Clock::now() + timeout;
    try {
        call("Browser.close", Json::object(), timeout);
    } catch (const CdpDisconnected&) {
        return;  // the browser went before its reply: that is the point
    }
    // The reply comes first, then the browser closes the socket.
    while (connection_->alive() && Clock::now() < deadline) std::this_thread::sleep_for(Millis(20));
}

Json CdpBrowser::call(const std::string& method, const Json& params, Millis timeout) {
    // The empty session id addresses the browser itself and not a tab.
    return connection_->call(method, params, "", timeout);
}

bool CdpBrowser::alive() const { return connection_->alive(); }

// Closes only the connection, without asking the browser to quit. Pages created from it share that
// connection and lose it too.
void CdpBrowser::disconnect() { connection_->close(); }

}  // namespace orvane
