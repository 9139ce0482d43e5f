#include "support/studio_replica.h"

#include "common/json.h"
#include "common/text.h"

#include <httplib.h>

#include <fmt/format.h>

#include <chrono>
#include <random>
#include <stdexcept>

namespace orvane::testing {

namespace {

// Two 64-bit numbers, each padded to 16 hex digits, give a token of 32 characters. The generator
// is shared by the server threads and not thread-safe by itself, hence the lock.
std::string new_token() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m);
    return fmt::format("{:016x}{:016x}", rng(), rng());
}

// Values go into a script block; keep "</script>" out of them.
std::string script_json(const Json& value) {
    // In a JavaScript string "\/" reads as "/", so the page still sees the original text while the
    // HTML parser finds no closing tag.
    return replace_all(dump_compact(value), "</", "<\\/");
}

// The name is compared together with its "=", so looking for "sid" in "sidx=1; sid=2" skips the
// first item and returns "2". The first match wins; a missing cookie and one with an empty value
// both give an empty string.
std::string cookie_value(const std::string& header, const std::string& name) {
    for (const std::string& part : split(header, ';')) {
        std::string item = trim(part);
        if (starts_with(item, name + "=")) return item.substr(name.size() + 1);
    }
    return {};
}

// serve_studio() replaces the three __NAME__ marks before sending. The script fills the page only
// after the delay, so a reader can meet the loading text first. In the "loading" state that text
// stays for good, and in "network_error" only the main area changes; in both the popper's fields
// stay empty. Otherwise the popper is filled even while hidden, and a click on the avatar merely
// toggles its visibility. Values are set through textContent, so markup in a nickname shows as
// text.
const char* STUDIO_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>TikTok Studio</title>
<style>
body { font-family: sans-serif; margin: 0; }
header { display: flex; justify-content: space-between; align-items: center; height: 48px; padding: 0 16px; }
.user-info-dpd { width: 32px; height: 32px; border-radius: 16px; background: #444; cursor: pointer; }
.user-info-popper { display: none; position: absolute; top: 52px; right: 12px; width: 260px; padding: 12px;
                    background: #fff; border: 1px solid #ccc; }
.user-info-popper.open { display: block; }
.user-cnt { display: flex; gap: 12px; }
nav div { padding: 4px 16px; }
</style></head>
<body>
<header>
  <div class="studio-logo">TikTok Studio</div>
  <div class="user-info-dpd" id="avatar"></div>
  <div class="user-info-popper" id="popper">
    <div class="user-name"></div>
    <div class="user-kwai-id"></div>
    <div class="user-cnt">
      <div class="user-cnt__item"><span class="following"></span> 关注</div>
      <div class="user-cnt__item"><span class="followers"></span> 粉丝</div>
      <div class="user-cnt__item"><span class="likes"></span> 获赞</div>
    </div>
  </div>
</header>
<nav><div>首页</div><div>内容管理</div><div>互动管理</div><div>数据中心</div><div>发布视频</div></nav>
<main id="main">加载中</main>
<script>
const identity = __IDENTITY__;
const state = __STATE__;
function fill() {
  const main = document.getElementById('main');
  if (state === 'network_error') { main.textContent = '网络请求错误，请刷新重试'; return; }
  if (state === 'loading') return;
  main.innerHTML = '';
  const card = document.createElement('section');
  card.className = 'account-card';
  const nick = document.createElement('div'); nick.className = 'nickname'; nick.textContent = identity.nickname;
  const id = document.createElement('div'); id.className = 'account-id'; id.textContent = 'TikTok账号：' + identity.tiktok_id;
  const fans = document.createElement('div'); fans.className = 'account-fans'; fans.textContent = '粉丝 ' + identity.followers;
  card.append(nick, id, fans);
  main.append(card);
  const popper = document.getElementById('popper');
  popper.querySelector('.user-name').textContent = identity.nickname;
  popper.querySelector('.user-kwai-id').textContent = 'TikTok账号：' + identity.tiktok_id;
  popper.querySelector('.following').textContent = identity.following;
  popper.querySelector('.followers').textContent = identity.followers;
  popper.querySelector('.likes').textContent = identity.likes;
}
setTimeout(fill, __DELAY__);
document.getElementById('avatar').addEventListener('click', () => {
  document.getElementById('popper').classList.toggle('open');
});
</script>
</body></html>
)HTML";

// The three login methods are plain text without behaviour; the link is the way in, and following
// it signs the browser in with no form.
const char* LOGIN_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>登录 | TikTok</title></head>
<body>
<h1>登录TikTok</h1>
<div class="login-tabs"><div>扫码登录</div><div>验证码登录</div><div>密码登录</div></div>
<a id="signin" href="/login/signin">使用测试账号登录</a>
</body></html>
)HTML";

// The same page with or without a session; both links are plain navigation.
const char* HOME_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>TikTok</title></head>
<body><h1>TikTok</h1><a href="/tiktokstudio">TikTok Studio</a> <a href="/login">登录</a></body></html>
)HTML";

}  // namespace

StudioReplica::StudioReplica() : server_(std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response);
    };
    // httplib gets just these two catch-all routes, so its own route table never changes while it
    // serves; new pages go into pages_ under the mutex.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // No lock is needed here, as the server thread does not exist yet.
    pages_["/"] = [this](const auto& rq, auto& rs) { serve_home(rq, rs); };
    pages_["/login"] = [this](const auto& rq, auto& rs) { serve_login(rq, rs); };
    pages_["/login/signin"] = [this](const auto& rq, auto& rs) { serve_signin(rq, rs); };
    pages_["/tiktokstudio"] = [this](const auto& rq, auto& rs) { serve_studio(rq, rs); };
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Thrown before the thread starts: the destructor does not run for a constructor that throws,
    // and destroying a joinable std::thread would end the process.
    if (port_ <= 0) throw std::runtime_error("studio replica could not bind a port");
    // The port is already bound, and the wait below lets the caller connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The handlers use `this`, so the server thread has to be finished before the members go away.
StudioReplica::~StudioReplica() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string StudioReplica::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string StudioReplica::url(const std::string& path) const { return base_url() + path; }

// The identity is written into the page when it is served, so a tab that is already open keeps the
// old one until it reloads.
void StudioReplica::set_identity(const Identity& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_ = identity;
}

StudioReplica::Identity StudioReplica::identity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_;
}

void StudioReplica::set_home_state(HomeState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    home_state_ = state;
}

// The browser does the waiting, not the server: with 2000 the response arrives at once and the
// script fills the page two seconds later.
void StudioReplica::set_identity_delay_ms(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_delay_ms_ = ms;
}

// Browsers keep their cookie, but its token is no longer known, so their next studio request is
// redirected to the login page. The count of issued sessions is not reset.
void StudioReplica::revoke_sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.clear();
}

// Takes a whole Cookie header, not a bare token. The token is cut out before locking, since that
// needs no shared state.
bool StudioReplica::has_valid_session(const std::string& cookie_header) const {
    std::string token = cookie_value(cookie_header, SESSION_COOKIE);
    std::lock_guard<std::mutex> lock(mutex_);
    return !token.empty() && sessions_.count(token) > 0;
}

// Counts sign-ins since the start, including sessions revoked later.
int StudioReplica::sessions_issued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_issued_;
}

// Counts GETs by path without the query, also those answered with 404. A path nobody asked for
// gives 0 and adds no entry.
int StudioReplica::hits(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

// Replaces a page already at that path, built-in ones included. A request dispatched earlier
// finishes with the handler it copied. The new handler is called without the lock and may run on
// several threads at once.
void StudioReplica::add_page(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[path] = std::move(handler);
}

// Locks through has_valid_session(), so the caller must not hold mutex_.
bool StudioReplica::signed_in(const httplib::Request& request) const {
    return has_valid_session(request.get_header_value("Cookie"));
}

// Gives "/login?redirect_url=/tiktokstudio" for the studio page; the request's own query is left
// out. The built-in login page does not read the parameter, and signing in leads to the studio in
// any case.
void StudioReplica::redirect_to_login(const httplib::Request& request, httplib::Response& response) const {
    // Studio paths are plain ASCII; the redirect carries them as they are.
    response.set_redirect("/login?redirect_url=" + request.path);
}

void StudioReplica::dispatch(const httplib::Request& request, httplib::Response& response) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the lookup, so unknown paths are included. The method test leaves out
        // POST, and also HEAD, which httplib hands to GET routes.
        if (request.method == "GET") ++hits_[request.path];
        auto it = pages_.find(request.path);
        // A copy, so the handler can run after the lock is released even if add_page() replaces
        // the entry meanwhile. Calling it under the lock would deadlock in serve_signin() and
        // serve_studio().
        if (it != pages_.end()) handler = it->second;
    }
    // Paths must match exactly: "/tiktokstudio/" with a final slash ends here.
    if (!handler) {
        response.status = 404;
        response.set_content("<!doctype html><title>404</title><body>Not found</body>", "text/html; charset=utf-8");
        return;
    }
    handler(request, response);
}

void StudioReplica::serve_home(const httplib::Request&, httplib::Response& response) {
    response.set_content(HOME_PAGE, "text/html; charset=utf-8");
}

void StudioReplica::serve_login(const httplib::Request&, httplib::Response& response) {
    response.set_content(LOGIN_PAGE, "text/html; charset=utf-8");
}

// Each visit opens a further session and leaves earlier ones valid, so several browsers can be
// signed in at once. All of them see the same identity.
void StudioReplica::serve_signin(const httplib::Request&, httplib::Response& response) {
    std::string token = new_token();
    {
        // The token is stored before the response leaves, so the redirected request already finds
        // it.
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.insert(token);
        ++sessions_issued_;
    }
    // Max-Age makes this a persistent cookie that can outlast a browser restart, for 86400 seconds
    // or one day. HttpOnly hides it from page scripts, so a test has to read it by other means
    // than document.cookie.
    response.set_header("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax", SESSION_COOKIE, token));
    response.set_redirect("/tiktokstudio");
}

void StudioReplica::serve_studio(const httplib::Request& request, httplib::Response& response) {
    if (!signed_in(request)) {
        redirect_to_login(request, response);
        return;
    }
    // Identity, state and delay are copied under one lock, so they belong to the same moment; the
    // page is then built without holding up other requests.
    Identity id;
    HomeState state;
    int delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = identity_;
        state = home_state_;
        delay = identity_delay_ms_;
    }
    Json identity_json = {{"nickname", id.nickname}, {"tiktok_id", id.tiktok_id}, {"followers", id.followers},
                          {"following", id.following}, {"likes", id.likes}};
    // These words must match the ones the page script compares with. It has no test for "normal":
    // whatever is not one of the other two fills the page.
    const char* state_name = state == HomeState::loading        ? "loading"
                             : state == HomeState::network_error ? "network_error"
                                                                 : "normal";
    std::string page = STUDIO_PAGE;
    page = replace_all(page, "__IDENTITY__", script_json(identity_json));
    // Passing the state through JSON adds the quotes the script needs, giving const state =
    // "loading"; the delay below goes in as a bare number.
    page = replace_all(page, "__STATE__", script_json(state_name));
    page = replace_all(page, "__DELAY__", std::to_string(delay));
    // Makes the browser ask again on each visit instead of showing a stored copy, so a changed
    // identity or a revoked session takes effect on the next load.
    response.set_header("Cache-Control", "no-store");
    response.set_content(page, "text/html; charset=utf-8");
}

}  // namespace orvane::testing
