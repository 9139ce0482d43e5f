/*
 * Runs an HTTP server on the loopback address that imitates sign-in, video upload, posting and the
 * work list, with switches that make single steps fail, lag or look different. A browser signs in
 * for a session cookie, uploads a file for an upload id, posts with that id, and then finds the
 * post on the content page. Server threads and the owner's calls share state_, pages_ and hook_,
 * all guarded by mutex_. That mutex is not recursive, so code holding it must not call a method
 * that locks it, and event hooks and page handlers run with it released.
 */
#include "sandbox/studio_sandbox.h"

#include "common/app_error.h"
#include "common/text.h"
#include "sandbox/sandbox_pages.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace orvane {

namespace {

using namespace sandbox_pages;

// The trailing slash is part of the match: "/__sandbox" alone is treated as an ordinary page path.
// Whatever follows the prefix is the command name that control() compares.
constexpr const char* CONTROL_PREFIX = "/__sandbox/";
constexpr const char* HTML = "text/html; charset=utf-8";
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

// One row of the switch table. The default does two jobs: it is the starting value, and its JSON
// kind (boolean, integer or string) decides which kind of value is accepted later. A default of 0
// therefore makes an integer switch, and false a boolean one.
struct SwitchInfo {
    const char* name;
    Json default_value;
    std::vector<std::string> choices;  // allowed values written as text; empty: any of the kind
    const char* description;
};

// Every list of switches comes from this table: the defaults, the validation and the control
// answer. A new row is thus accepted and reported at once, but it has an effect only where the
// server or the upload page's script reads its name.
const std::vector<SwitchInfo>& switch_table() {
    static const std::vector<SwitchInfo> table = {
        {"form", 1, {"1", "2", "3"}, "页面形态 1、2、3：依次提供各控件的第一、第二、第三种定位形式"},
        {"no_upload_entry", false, {}, "上传页没有任何视频上传入口"},
        {"upload_delay_ms", 0, {}, "视频字节到达后过这么多毫秒才回答上传完成"},
        {"upload_never_completes", false, {}, "视频字节到达，但页面一直停在“处理中”"},
        {"no_caption_editor", false, {}, "上传页没有作品描述输入框"},
        {"no_location_box", false, {}, "上传页没有位置输入框"},
        {"no_location_candidate", false, {}, "位置搜索没有任何候选"},
        {"no_sound_entry", false, {}, "上传页没有音乐入口"},
        {"no_suggested_music", false, {}, "音乐面板没有推荐音乐"},
        {"no_music_search", false, {}, "音乐面板没有搜索框"},
        {"no_music_result", false, {}, "音乐搜索没有任何结果"},
        {"no_schedule_entry", false, {}, "上传页没有定时发布入口"},
        {"schedule_fields", "normal", {"normal", "renamed", "rejects_time"},
         "定时发布的输入框：normal 带日期、时间提示文字；renamed 提示文字改为 YYYY/MM/DD 和 HH:MM；"
         "rejects_time 时间框不接受输入，始终显示 12:00"},
        {"no_post_button", false, {}, "上传页没有发布按钮"},
        {"renamed_post_button", false, {}, "发布按钮改叫“提交作品”，也不带原有的 data-e2e 属性"},
        {"submit_signal", "url", {"url", "text", "none"},
         "提交后：url 跳到作品管理页，text 原地显示成功文字，none 地址和文字都不变"},
        {"post_confirmation", false, {}, "发布按钮只打开“Post now”确认框，点确认才提交"},
        {"listing_delay_s", 0, {}, "提交的作品过这么多秒才出现在作品管理页"},
        {"listing_delay_ms", 0, {}, "提交的作品再过这么多毫秒才出现在作品管理页（与 listing_delay_s 相加）"},
        {"title_form", "full", {"full", "short", "none"},
         "作品管理页的作品标题：full 整段描述；short 只显示前 12 个字加“…”；none 不显示标题"},
        {"drop_submissions", false, {}, "提交被接收，但作品永远不出现在作品管理页"},
        {"revoke_session_at", "", {"", "upload", "submit"}, "upload 或 submit：这一请求使所有浏览器的登录失效"},
        {"dialog_after_upload", "", {"", "alert", "confirm"}, "上传完成时弹出 alert 或 confirm 对话框"},
        {"blocking_overlay", "", {"", "on_load", "after_upload"},
         "on_load 或 after_upload：出现一个遮罩层，吞掉随后的第一次点击"},
        {"date_form", "dash", {"dash", "chinese", "slash", "date_only"}, "作品管理页的发布时间写法"},
    };
    // The table is built once and never changed, so references and pointers into it stay valid for
    // the rest of the program. find_switch relies on that.
    return table;
}

Json default_switches() {
    Json values = Json::object();
    for (const SwitchInfo& info : switch_table()) values[info.name] = info.default_value;
    return values;
}

const SwitchInfo* find_switch(const std::string& name) {
    for (const SwitchInfo& info : switch_table())
        if (name == info.name) return &info;
    return nullptr;
}

// The value in the switch's own kind, or an error naming what is wrong.
Json checked_switch_value(const std::string& name, const Json& value) {
    // An unknown name is an error and not ignored, so a misspelt switch cannot leave a test
    // running with default behaviour unnoticed.
    const SwitchInfo* info = find_switch(name);
    if (!info) throw AppError(fmt::format("没有名为“{}”的沙箱开关。", name));
    std::string written;
    if (info->default_value.is_boolean()) {
        if (!value.is_boolean()) throw AppError(fmt::format("沙箱开关“{}”的值必须是 true 或 false。", name));
        // Booleans return here because neither a range nor a list of choices applies to them. The
        // two other kinds go on with their value written as text.
        return value;
    }
    if (info->default_value.is_number_integer()) {
        // The kind is tested first, so the number is read only from an integer; 1.5 and "1" are
        // both refused. Both ends of the range, 0 and 86,400,000, are accepted.
        if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 86'400'000)
            throw AppError(fmt::format("沙箱开关“{}”的值必须是不小于 0 的整数。", name));
        written = std::to_string(value.get<long long>());
    } else {
        if (!value.is_string()) throw AppError(fmt::format("沙箱开关“{}”的值必须是文字。", name));
        written = value.get<std::string>();
    }
    // Choices are compared as text so that one list type serves integers and strings. For "form",
    // the number 2 is written as "2" and found, while 4 passes the range test and is refused here.
    // The value returned keeps its JSON kind, so 2 is stored as a number.
    if (!info->choices.empty() && std::find(info->choices.begin(), info->choices.end(), written) == info->choices.end())
        throw AppError(fmt::format("沙箱开关“{}”不接受“{}”，可选：{}。", name, written, join(info->choices, "、")));
    return value;
}

// Joins two 64-bit random numbers into 32 hex digits, padded with zeros so that the length never
// varies. The generator is shared by all server threads and changes with each draw, hence its own
// lock. Session tokens and upload ids both come from here.
std::string new_token() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m);
    return fmt::format("{:016x}{:016x}", rng(), rng());
}

std::string cookie_value(const std::string& header, const std::string& name) {
    for (const std::string& part : split(header, ';')) {
        std::string item = trim(part);
        // The "=" is part of the prefix, so a cookie whose name merely begins with the wanted one
        // does not match. Given "a=1; b=2", the second part is " b=2" and needs the trim before
        // the test. If a name occurs twice, the first value wins; without a match the result is
        // empty.
        if (starts_with(item, name + "=")) return item.substr(name.size() + 1);
    }
    return {};
}

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first `count` characters of a UTF-8 text.
std::string first_characters(const std::string& text, size_t count) {
    size_t i = 0;
    for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how long the character is: below 0x80 one byte, below 0xE0 two,
        // below 0xF0 three, otherwise four. For "a城市" and a count of 2 the index moves from 0 to 1
        // to 4, so the cut falls between characters. The step can pass the end when the last
        // character is incomplete, which is why the return clamps it.
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    return text.substr(0, std::min(i, text.size()));
}

// std::localtime may return a pointer to storage shared by all calls, so the result is copied
// while the lock is held. The lock protects only calls made through this function.
std::tm local_tm(long long seconds) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    std::time_t t = static_cast<std::time_t>(seconds);
    return *std::localtime(&t);
}

// "2025-03-01 18:30" as typed into the schedule fields, as local time; 0 when unreadable.
long long parse_schedule(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    // All five numbers are required. "2025-03-01" alone yields three and counts as unreadable, as
    // does a date written with slashes. The content page then treats the post as published at
    // once.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi) != 5) return 0;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // Lets the library decide whether daylight saving applies on that date; a fixed 0 could shift
    // summer times by an hour. mktime also normalises fields out of range, so month 13 becomes
    // January of the next year and is not an error.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    return t == static_cast<std::time_t>(-1) ? 0 : static_cast<long long>(t);
}

// For 1 March 2025, 18:30 the forms give "2025年3月1日 18:30", "2025/03/01 18:30", "2025-03-01" and,
// for "dash", "2025-03-01 18:30". Only the Chinese form leaves month and day unpadded. An unknown
// form falls through to the last one.
std::string shown_time(long long seconds, const std::string& form) {
    std::tm tm = local_tm(seconds);
    int y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday;
    if (form == "chinese") return fmt::format("{}年{}月{}日 {:02}:{:02}", y, mo, d, tm.tm_hour, tm.tm_min);
    if (form == "slash") return fmt::format("{}/{:02}/{:02} {:02}:{:02}", y, mo, d, tm.tm_hour, tm.tm_min);
    if (form == "date_only") return fmt::format("{}-{:02}-{:02}", y, mo, d);
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}", y, mo, d, tm.tm_hour, tm.tm_min);
}

// SHA-256 over bytes that arrive in pieces, so that a large video is never
// held in memory whole.
class StreamDigest {
public:
    StreamDigest() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
            throw AppError("创作者中心沙箱无法计算上传文件的 SHA-256。");
    }
    ~StreamDigest() { EVP_MD_CTX_free(context_); }
    // The class owns a raw OpenSSL context; a copy would free the same context a second time in
    // its destructor.
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;
    void add(const char* data, size_t size) {
        EVP_DigestUpdate(context_, data, size);
        size_ += static_cast<long long>(size);
    }
    long long size() const { return size_; }
    // Finishes the digest, so call it once and after the last add(); the context takes no more
    // data afterwards. Two digits per byte make 64 characters for SHA-256. With no data added it
    // is the digest of empty input.
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, out, &length);
        std::string text;
        for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", out[i]);
        return text;
    }

private:
    EVP_MD_CTX* context_;
    long long size_ = 0;
};

void send_json(httplib::Response& response, const Json& body, int status = 200) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(dump_compact(body), JSON_TYPE);
}

void send_page(httplib::Response& response, const std::string& page) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(page, HTML);
}

// One line of the content page: a title collapsed to one line.
std::string one_line(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            // A run of whitespace is only remembered, and one space is written when a further
            // character follows. Leading blanks are dropped because nothing has been written yet,
            // trailing ones because nothing follows: "  a \n b " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

}  // namespace

Json SandboxPost::to_json() const {
    // The listing times listed_from and listed_from_ms are not part of the record, so a reader of
    // the control interface cannot tell from it that a post is still held back. The dropped flag
    // is included.
    return Json{{"file_name", file_name}, {"size", size},       {"sha256", sha256},
                {"caption", caption},     {"location", location}, {"music", music},
                {"scheduled_at", scheduled_at}, {"submitted_at", submitted_at}, {"account", account},
                {"dropped", dropped}};
}

// Routes and pages are registered before the port is bound, and the thread starts last, so no
// request can meet a half-built object. The constructor returns only when the server is running; a
// caller can connect straight away.
StudioSandbox::StudioSandbox(int port) : server_(std::make_unique<httplib::Server>()) {
    state_.switches = default_switches();
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        try {
            dispatch(request, response);
        } catch (const std::exception& e) {
            send_json(response, Json{{"error", e.what()}}, 500);
        }
    };
    // The upload's bytes are hashed as they arrive; this handler comes before
    // the general one, which would first read the whole body into memory.
    server_->Post("/tiktokstudio/api/upload",
                  [this](const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& reader) {
                      try {
                          {
                              // Uploads bypass dispatch(), so their hit is counted here. The inner
                              // block releases the mutex before receive_upload, which locks it
                              // again and would otherwise wait for itself.
                              std::lock_guard<std::mutex> lock(mutex_);
                              ++state_.hits[request.path];
                          }
                          receive_upload(request, response, reader);
                      } catch (const std::exception& e) {
                          send_json(response, Json{{"error", e.what()}}, 500);
                      }
                  });
    // The library tries handlers in the order they were registered, so these catch-all patterns
    // must stay behind the upload route.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    pages_["/"] = [](const auto&, auto& rs) { send_page(rs, HOME); };
    pages_["/login"] = [](const auto&, auto& rs) { send_page(rs, LOGIN); };
    pages_["/login/signin"] = [this](const auto& rq, auto& rs) { serve_signin(rq, rs); };
    pages_["/tiktokstudio"] = [this](const auto& rq, auto& rs) { serve_studio(rq, rs); };
    pages_["/tiktokstudio/upload"] = [this](const auto& rq, auto& rs) { serve_upload_page(rq, rs); };
    pages_["/tiktokstudio/content"] = [this](const auto& rq, auto& rs) { serve_content_page(rq, rs); };
    pages_["/tiktokstudio/api/post"] = [this](const auto& rq, auto& rs) { receive_post(rq, rs); };
    // Port 0 asks the system for any free port, which lets several sandboxes run side by side;
    // base_url() then reports the one obtained. Both branches leave a value of zero or less on
    // failure, so one test covers them.
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) throw AppError(fmt::format("创作者中心沙箱无法监听 127.0.0.1 的端口 {}。", port));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// stop() makes the listening call return so that the join can finish. The thread must be joined
// before the members it uses are destroyed, and destroying a joinable std::thread would end the
// program.
StudioSandbox::~StudioSandbox() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string StudioSandbox::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string StudioSandbox::url(const std::string& path) const { return base_url() + path; }

void StudioSandbox::set_identity(const Identity& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.identity = identity;
}

StudioSandbox::Identity StudioSandbox::identity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.identity;
}

void StudioSandbox::set_home_state(HomeState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.home_state = state;
}

void StudioSandbox::set_identity_delay_ms(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.identity_delay_ms = ms;
}

// Browsers keep their cookies, but the tokens no longer match anything, so the next studio request
// is sent to the login page or answered with 401.
void StudioSandbox::revoke_sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.sessions.clear();
}

bool StudioSandbox::has_valid_session(const std::string& cookie_header) const {
    std::string token = cookie_value(cookie_header, SESSION_COOKIE);
    std::lock_guard<std::mutex> lock(mutex_);
    return !token.empty() && state_.sessions.count(token) > 0;
}

int StudioSandbox::sessions_issued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.sessions_issued;
}

int StudioSandbox::hits(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = state_.hits.find(path);
    return it == state_.hits.end() ? 0 : it->second;
}

Json StudioSandbox::switches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json out = Json::object();
    for (const SwitchInfo& info : switch_table())
        out[info.name] = Json{{"value", state_.switches[info.name]}, {"description", info.description}};
    return out;
}

void StudioSandbox::set_switches(const Json& values) {
    if (!values.is_object()) throw AppError("沙箱开关必须写成一个 JSON 对象（名称 → 值）。");
    Json checked = Json::object();
    // All values are checked before the first is stored, so a request with one bad entry changes
    // nothing. Switches that are not named keep their current values.
    for (auto it = values.begin(); it != values.end(); ++it) checked[it.key()] = checked_switch_value(it.key(), it.value());
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = checked.begin(); it != checked.end(); ++it) state_.switches[it.key()] = it.value();
}

// Sessions, the count of issued sessions, the identity, the home state and its delay, added pages
// and the event hook all survive a reset. A signed-in browser stays signed in, but an upload id it
// still holds is no longer known.
void StudioSandbox::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.switches = default_switches();
    state_.posts.clear();
    state_.works.clear();
    state_.uploads.clear();
    state_.hits.clear();
}

std::vector<SandboxPost> StudioSandbox::posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.posts;
}

void StudioSandbox::add_work(const SandboxWork& work) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.works.push_back(work);
}

// An existing path is replaced, so a built-in page can be overridden. The upload address cannot be
// taken over for POST, since that route never reaches pages_.
void StudioSandbox::add_page(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[path] = std::move(handler);
}

bool StudioSandbox::signed_in(const httplib::Request& request) const {
    return has_valid_session(request.get_header_value("Cookie"));
}

bool StudioSandbox::session_account(const httplib::Request& request, std::string& account) const {
    std::string token = cookie_value(request.get_header_value("Cookie"), SESSION_COOKIE);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = token.empty() ? state_.sessions.end() : state_.sessions.find(token);
    if (it == state_.sessions.end()) return false;
    // A session opened without an account name follows the identity as it is now, not as it was at
    // sign-in. After set_identity such a browser belongs to the new nickname and no longer sees
    // posts stored under the old one.
    account = it->second.account.empty() ? state_.identity.nickname : it->second.account;
    return true;
}

void StudioSandbox::redirect_to_login(const httplib::Request& request, httplib::Response& response) const {
    // Studio paths are plain ASCII; the redirect carries them as they are.
    response.set_redirect("/login?redirect_url=" + request.path);
}

void StudioSandbox::dispatch(const httplib::Request& request, httplib::Response& response) {
    // Control requests are handled before the counter, so polling the sandbox does not disturb the
    // hit counts that a test reads.
    if (starts_with(request.path, CONTROL_PREFIX)) {
        control(request, response);
        return;
    }
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++state_.hits[request.path];
        auto it = pages_.find(request.path);
        // The handler is copied out and called after the lock is released. Page handlers lock the
        // mutex themselves, and the copy stays valid even if add_page replaces the entry
        // meanwhile. Unknown paths are counted as hits as well, although they end in 404.
        if (it != pages_.end()) handler = it->second;
    }
    if (!handler) {
        response.status = 404;
        response.set_content("<!doctype html><title>404</title><body>Not found</body>", HTML);
        return;
    }
    handler(request, response);
}

void StudioSandbox::serve_signin(const httplib::Request& request, httplib::Response& response) {
    std::string token = new_token();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // No credentials are asked for. An optional "account" parameter names the account, which
        // lets several browsers act as different users; each sign-in adds a session and leaves
        // earlier ones valid.
        state_.sessions[token] = Session{trim(request.get_param_value("account"))};
        ++state_.sessions_issued;
    }
    response.set_header("Set-Cookie",
                        fmt::format("{}={}; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax", SESSION_COOKIE, token));
    response.set_redirect("/tiktokstudio");
}

void StudioSandbox::serve_studio(const httplib::Request& request, httplib::Response& response) {
    std::string account;
    if (!session_account(request, account)) {
        redirect_to_login(request, response);
        return;
    }
    Identity id;
    HomeState state;
    int delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = state_.identity;
        state = state_.home_state;
        delay = state_.identity_delay_ms;
    }
    // Only the nickname depends on the session. The id and the three counts come from the shared
    // identity whichever account is signed in.
    Json identity_json = {{"nickname", account}, {"tiktok_id", id.tiktok_id}, {"followers", id.followers},
                          {"following", id.following}, {"likes", id.likes}};
    const char* state_name = state == HomeState::loading         ? "loading"
                             : state == HomeState::network_error ? "network_error"
                                                                 : "normal";
    std::string page = STUDIO;
    page = replace_all(page, "__IDENTITY__", script_json(identity_json));
    // State and identity become JSON literals, so the state arrives in the script already quoted.
    // The delay on the next line is inserted as a bare number, as setTimeout expects.
    page = replace_all(page, "__STATE__", script_json(state_name));
    page = replace_all(page, "__DELAY__", std::to_string(delay));
    send_page(response, page);
}

void StudioSandbox::serve_upload_page(const httplib::Request& request, httplib::Response& response) {
    std::string account;
    if (!session_account(request, account)) {
        redirect_to_login(request, response);
        return;
    }
    Json config;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config = state_.switches;
    }
    // The whole switch object goes to the page, where the script reads it as cfg. It is fixed at
    // load time: a switch changed later affects the layout only after a reload, while the server's
    // own checks see it at the next request.
    send_page(response, replace_all(UPLOAD, "__CONFIG__", script_json(config)));
}

void StudioSandbox::list_dropped_posts() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Affects posts already taken in. While drop_submissions stays on, later posts are still
    // marked as dropped.
    for (SandboxPost& p : state_.posts) p.dropped = false;
}

void StudioSandbox::list_lagging_posts() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (SandboxPost& p : state_.posts) {
        // The content page compares only the millisecond field with the current time, and zero is
        // never later than that. The second field is cleared with it so that the two agree.
        p.listed_from = 0;
        p.listed_from_ms = 0;
    }
}

void StudioSandbox::set_event_hook(EventHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

bool StudioSandbox::event(const std::string& name) {
    EventHook hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The hook is copied and run without the lock, so it may call the sandbox's public
        // methods, for example to list lagging posts at an exact moment. Without a hook the answer
        // is true. Only "post_received" acts on the answer; for the other events it is ignored.
        hook = hook_;
    }
    return hook ? hook(name) : true;
}

void StudioSandbox::serve_content_page(const httplib::Request& request, httplib::Response& response) {
    std::string account;
    if (!session_account(request, account)) {
        redirect_to_login(request, response);
        return;
    }
    // Runs before the clock is read and the state is copied, so whatever the hook changes already
    // shows on the page being built.
    event("content_page");
    struct Shown {
        std::string title;
        long long at = 0;
        bool pinned = false;
        bool scheduled = false;
        size_t order = 0;
    };
    std::vector<Shown> shown;
    std::string date_form;
    std::string title_form;
    int form = 1;
    const long long now = now_ms();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        date_form = state_.switches["date_form"].get<std::string>();
        title_form = state_.switches["title_form"].get<std::string>();
        form = state_.switches["form"].get<int>();
        // The order number is the list's size before the insertion: 0, 1, 2 and so on, through the
        // works first and the posts after them. It settles equal times in the sort below.
        for (const SandboxWork& w : state_.works)
            if (w.account == account) shown.push_back({one_line(w.title), w.published_at, w.pinned, false, shown.size()});
        for (const SandboxPost& p : state_.posts) {
            if (p.account != account || p.dropped || p.listed_from_ms > now) continue;
            long long scheduled = parse_schedule(p.scheduled_at);
            std::string title = one_line(p.caption);
            // A post without a caption is listed under its file name. This comes before the
            // title_form rules, so "none" hides the file name as well and "short" shortens it.
            if (title.empty()) title = p.file_name;
            if (title_form == "none") title.clear();
            // The mark is added only when something was cut: a title of 12 characters stays whole,
            // one of 13 becomes its first 12 followed by "…".
            if (title_form == "short" && first_characters(title, 12) != title) title = first_characters(title, 12) + "…";
            // A readable schedule replaces the submission time for sorting and display and marks
            // the entry as scheduled. The status stays that way even after the planned time has
            // passed.
            shown.push_back({title, scheduled ? scheduled : p.submitted_at, false, scheduled != 0, shown.size()});
        }
    }
    // Pinned works head the list; the rest are newest first, the later of two
    // equal times first.
    std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) {
        if (a.pinned != b.pinned) return a.pinned;
        if (a.at != b.at) return a.at > b.at;
        return a.order > b.order;
    });
    std::string works;
    if (shown.empty()) {
        const char* empty = form == 1 ? "暂无作品" : form == 2 ? "还没有发布过作品" : "暂未发布作品";
        works = fmt::format("<div class=\"empty\">{}</div>\n", empty);
    } else {
        works = fmt::format("<div class=\"count\">共 {} 个作品</div>\n", shown.size());
        for (const Shown& s : shown) {
            works += "<div class=\"work\">";
            if (s.pinned) works += "<div class=\"pin\">置顶</div>";
            if (!s.title.empty()) works += fmt::format("<div class=\"title\">{}</div>", html_escape(s.title));
            works += fmt::format("<div class=\"time\">{}</div><div class=\"status\">{}</div>"
                                 "<div>查看详情</div><div>编辑作品</div><div>删除作品</div></div>\n",
                                 shown_time(s.at, date_form), s.scheduled ? "定时发布中" : "已发布");
        }
    }
    send_page(response, replace_all(CONTENT, "__WORKS__", works));
}

void StudioSandbox::receive_upload(const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
    std::string account;
    bool revoke = false;
    long long delay_ms = 0;
    bool never = false;
    if (session_account(request, account)) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The switch stays on after it has fired, so every later upload by a signed-in browser
        // clears the sessions again until the switch is changed.
        revoke = state_.switches["revoke_session_at"] == "upload";
        if (revoke) state_.sessions.clear();
        delay_ms = state_.switches["upload_delay_ms"].get<long long>();
        never = state_.switches["upload_never_completes"].get<bool>();
    } else {
        revoke = true;
    }
    event("upload_started");
    StreamDigest digest;
    // The body is read to its end even when the answer will be 401, so the refusal comes after the
    // bytes and leaves none unread on the connection.
    reader([&](const char* data, size_t size) {
        digest.add(data, size);
        return true;
    });
    if (revoke) {
        send_json(response, Json{{"error", "登录已失效"}}, 401);
        return;
    }
    Upload upload{request.get_param_value("name"), digest.size(), digest.hex()};
    std::string id = new_token();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_.uploads[id] = upload;
    }
    event("upload_received");
    // The upload is stored, but its id is withheld. The page needs that id before it submits, so
    // it stays at "processing".
    if (never) {
        send_json(response, Json{{"state", "processing"}});
        return;
    }
    // Waits in small steps so that stopping the server is never held up for long.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    while (std::chrono::steady_clock::now() < until && server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send_json(response, Json{{"state", "done"}, {"upload_id", id}});
}

void StudioSandbox::receive_post(const httplib::Request& request, httplib::Response& response) {
    if (request.method != "POST") {
        send_json(response, Json{{"error", "只接受 POST"}}, 405);
        return;
    }
    std::string account;
    if (!session_account(request, account)) {
        send_json(response, Json{{"error", "登录已失效"}}, 401);
        return;
    }
    // With exceptions turned off, malformed text gives a discarded value, which is not an object,
    // so the one test covers bad syntax and a wrong kind.
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) {
        send_json(response, Json{{"error", "请求内容不是 JSON 对象"}}, 400);
        return;
    }
    // A refusal by the hook answers 503 and leaves the upload in place, so the same upload id can
    // be submitted again.
    if (!event("post_received")) {
        send_json(response, Json{{"error", "服务暂时不可用"}}, 503);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_.switches["revoke_session_at"] == "submit") {
            state_.sessions.clear();
            send_json(response, Json{{"error", "登录已失效"}}, 401);
            return;
        }
        auto upload = state_.uploads.find(json_text(body, "upload_id"));
        if (upload == state_.uploads.end()) {
            send_json(response, Json{{"error", "视频尚未上传"}}, 400);
            return;
        }
        SandboxPost post;
        post.file_name = upload->second.file_name;
        post.size = upload->second.size;
        post.sha256 = upload->second.sha256;
        post.caption = json_text(body, "caption");
        post.location = json_text(body, "location");
        post.music = json_text(body, "music");
        post.scheduled_at = json_text(body, "scheduled_at");
        post.submitted_at = now_seconds();
        post.account = account;
        // The flags are fixed at submission; changing the switches later does not alter posts
        // already stored. A dropped post is still returned by posts() and missing only from the
        // content page.
        post.dropped = state_.switches["drop_submissions"].get<bool>();
        post.listed_from = post.submitted_at + state_.switches["listing_delay_s"].get<long long>();
        // Both delays add up: 2 seconds and 500 milliseconds hold the post back for 2500 ms from
        // now.
        post.listed_from_ms = now_ms() + state_.switches["listing_delay_s"].get<long long>() * 1000 +
                              state_.switches["listing_delay_ms"].get<long long>();
        state_.posts.push_back(post);
        // Each upload can be posted once; a second submission with the same id finds nothing and
        // gets 400. The erase comes last because the iterator is read above.
        state_.uploads.erase(upload);
    }
    event("post_accepted");
    send_json(response, Json{{"ok", true}});
}

void StudioSandbox::control(const httplib::Request& request, httplib::Response& response) {
    const std::string what = request.path.substr(std::string(CONTROL_PREFIX).size());
    const bool post = request.method == "POST";
    try {
        if (what == "posts" && !post) {
            Json list = Json::array();
            for (const SandboxPost& p : posts()) list.push_back(p.to_json());
            send_json(response, list);
        } else if (what == "switches" && !post) {
            send_json(response, switches());
        } else if (what == "switches" && post) {
            Json values = Json::parse(request.body, nullptr, false);
            if (values.is_discarded()) throw AppError("沙箱开关必须写成一个 JSON 对象（名称 → 值）。");
            set_switches(values);
            send_json(response, switches());
        } else if (what == "reset" && post) {
            reset();
            send_json(response, Json{{"ok", true}});
        } else if (what == "hits" && !post) {
            // This branch reads the state directly and so takes the lock itself. The other
            // branches use public methods that lock on their own, which is why the lock cannot
            // cover the whole function.
            std::lock_guard<std::mutex> lock(mutex_);
            Json counts = Json::object();
            for (const auto& [path, count] : state_.hits) counts[path] = count;
            send_json(response, counts);
        } else if (what == "works" && post) {
            Json list = Json::parse(request.body, nullptr, false);
            // A single work may be sent without the surrounding array.
            if (list.is_object()) list = Json::array({list});
            if (!list.is_array()) throw AppError("作品必须写成 JSON 数组。");
            std::vector<SandboxWork> works;
            for (const Json& w : list) {
                if (!w.is_object()) throw AppError("每个作品必须是 JSON 对象。");
                works.push_back({json_text(w, "account"), json_text(w, "title"), json_int(w, "published_at"),
                                 json_bool(w, "pinned", false)});
            }
            // Added only after every entry has been checked, so a bad one leaves the list as it
            // was.
            for (const SandboxWork& w : works) add_work(w);
            send_json(response, Json{{"ok", true}, {"added", works.size()}});
        } else if (what == "revoke" && post) {
            revoke_sessions();
            send_json(response, Json{{"ok", true}});
        } else {
            send_json(response, Json{{"error", "没有这个沙箱接口"}}, 404);
        }
    } catch (const AppError& e) {
        send_json(response, Json{{"error", e.what()}}, 400);
    }
}

}  // namespace orvane
