#pragma once

// A local creator studio for people and tests: the platform's login page, the
// studio home with the identity popover, the upload page and the content page,
// served on 127.0.0.1 with cpp-httplib. Point the platform host setting at
// base_url() and every page of the product talks to it.
//
// Pages
//   "/login", "/login/signin[?account=NAME]"  sign-in; each signed-in browser is one
//                                              account (NAME, else the identity's nickname)
//   "/tiktokstudio"                            studio home and avatar popover
//   "/tiktokstudio/upload?from=webapp"         upload entry, caption, location, music,
//                                              schedule, post button, "Post now" confirmation
//   "/tiktokstudio/content"                    the account's works, pinned first, then newest
//                                              first, with "共 N 个作品" or an empty-list text
//
// Control interface (JSON)
//   GET  /__sandbox/posts      every post received: file_name, size, sha256, caption, location,
//                              music, scheduled_at, submitted_at (epoch seconds), account, dropped
//   GET  /__sandbox/switches   every switch: {name: {value, description}}
//   POST /__sandbox/switches   sets some switches: {name: value, ...}; 400 and nothing set on
//                              an unknown name or a value of the wrong kind
//   POST /__sandbox/reset      empties posts, seeded works, hits and switches (sessions stay)
//   GET  /__sandbox/hits       requests per path (control paths not counted)
//   POST /__sandbox/works      adds existing works: [{account, title, published_at, pinned}]
//   POST /__sandbox/revoke     signs every browser out now
//
// Switches (defaults in brackets)
//   form [1]                    1, 2 or 3: which of the platform's page variants is served
//                               1: upload-stage-btn, DraftEditor container, "搜索位置", sounds
//                                  button, "搜索音乐", "保存", "定时发布", post_video_button,
//                                  "立即发布", "已上传", empty text "暂无作品"
//                               2: select_video, contenteditable, "Search location", "添加音乐",
//                                  "Search music", "Save", "Schedule", "发布", "Post now",
//                                  "Uploaded", empty text "还没有发布过作品"
//                               3: bare file input, caption-editor textarea, "Search location",
//                                  "Add sound", "Search music", "Save", schedule-video, "Post",
//                                  "Post now", "Upload complete", empty text "暂未发布作品"
//   no_upload_entry, no_caption_editor, no_location_box, no_location_candidate,
//   no_sound_entry, no_suggested_music, no_music_search, no_music_result,
//   no_schedule_entry, no_post_button [false]   the control is absent from the page
//   schedule_fields ["normal"]  "renamed": the date and time inputs carry the placeholders
//                               "YYYY/MM/DD" and "HH:MM"; "rejects_time": the time input keeps
//                               showing 12:00 whatever is typed
//   upload_delay_ms [0]         the upload's answer comes this much later
//   upload_never_completes [false]  the bytes arrive but the page stays at "处理中"
//   submit_signal ["url"]       after a submission: "url" goes to the content page, "text"
//                               shows the success text in place, "none" changes nothing
//   post_confirmation [false]   the post button only opens a "Post now" confirmation; the
//                               submission happens when that is clicked
//   listing_delay_s [0]         a submission shows on the content page this much later
//   listing_delay_ms [0]        and this many milliseconds more
//   title_form ["full"]         content page titles: "full" the caption on one line, "short" its
//                               first 12 characters and "…", "none" no title line at all
//   drop_submissions [false]    submissions are received but never listed
//   revoke_session_at [""]      "upload" or "submit": that request signs every browser out
//   dialog_after_upload [""]    "alert" or "confirm" opened when the upload finishes
//   blocking_overlay [""]       "on_load" or "after_upload": an overlay swallows the next click
//   date_form ["dash"]          content page times: "dash" 2025-03-01 18:30, "chinese"
//                               2025年3月1日 18:30, "slash" 2025/03/01 18:30, "date_only" 2025-03-01
//
// By hand: studio-sandbox --port 8080, open http://127.0.0.1:8080/login/signin?account=a1,
// then curl -d '{"form":2}' http://127.0.0.1:8080/__sandbox/switches.

#include "common/json.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace orvane {

// One submission as the sandbox received it.
struct SandboxPost {
    std::string file_name;
    long long size = 0;
    std::string sha256;
    std::string caption;
    std::string location;
    std::string music;
    std::string scheduled_at;  // as typed: "{date} {time}", empty for immediate publishing
    long long submitted_at = 0;
    std::string account;
    bool dropped = false;
    long long listed_from = 0;  // epoch seconds from which the content page shows it
    long long listed_from_ms = 0;  // the same in milliseconds (the page goes by this one)

    Json to_json() const;
};

// A work the account already had (seeded through the control interface).
struct SandboxWork {
    std::string account;
    std::string title;
    long long published_at = 0;
    bool pinned = false;
};

class StudioSandbox {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    enum class HomeState {
        normal,         // identity shown after a short load
        loading,        // stays at "加载中"
        network_error,  // shows "网络请求错误"
    };

    struct Identity {
        std::string nickname = "小店日常";
        std::string tiktok_id = "shop_01";
        std::string followers = "3.5万";
        std::string following = "12";
        std::string likes = "860";
    };

    static constexpr const char* SESSION_COOKIE = "sessionid";

    // port 0: any free port.
    explicit StudioSandbox(int port = 0);
    ~StudioSandbox();
    StudioSandbox(const StudioSandbox&) = delete;
    StudioSandbox& operator=(const StudioSandbox&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    std::string url(const std::string& path) const;
    std::string host() const { return "127.0.0.1"; }

    void set_identity(const Identity& identity);
    Identity identity() const;
    void set_home_state(HomeState state);
    // Milliseconds between the studio's first paint ("加载中") and the identity.
    void set_identity_delay_ms(int ms);
    // Forgets every session: signed-in browsers see the login page again.
    void revoke_sessions();
    bool has_valid_session(const std::string& cookie_header) const;
    int sessions_issued() const;

    // Requests for a path since start or reset (query ignored).
    int hits(const std::string& path) const;

    // The switches as the control interface lists them; set_switches takes the
    // same object as POST /__sandbox/switches and raises AppError on a bad one.
    Json switches() const;
    void set_switches(const Json& values);
    void set_switch(const std::string& name, const Json& value) { set_switches(Json{{name, value}}); }
    void reset();

    std::vector<SandboxPost> posts() const;
    // Dropped submissions appear on the content page after all, as a
    // platform that was only slow would list them.
    void list_dropped_posts();
    // Posts still held back by the listing delay appear now, as a lag that
    // has passed would show them.
    void list_lagging_posts();
    void add_work(const SandboxWork& work);

    // Called on the server's thread at moments of a publish, so that a test
    // can act exactly there: "upload_started" (before the bytes are read),
    // "upload_received" (bytes in, before the answer), "post_received" (a
    // valid submission, before it is kept), "post_accepted" (kept, before the
    // answer), "content_page" (before the works are listed). Returning false
    // at "post_received" refuses the submission (503) as a lost request would.
    using EventHook = std::function<bool(const std::string& event)>;
    void set_event_hook(EventHook hook);

    // Serves another page; replaces an existing one of the same path.
    void add_page(const std::string& path, Handler handler);
    bool signed_in(const httplib::Request& request) const;
    // The login redirect a studio page answers when not signed in.
    void redirect_to_login(const httplib::Request& request, httplib::Response& response) const;

private:
    struct Session {
        std::string account;  // empty: the identity's nickname
    };
    struct Upload {
        std::string file_name;
        long long size = 0;
        std::string sha256;
    };
    // Everything that changes while the sandbox runs, under one lock.
    struct State {
        Json switches;
        std::map<std::string, int> hits;
        std::map<std::string, Session> sessions;
        int sessions_issued = 0;
        std::map<std::string, Upload> uploads;
        std::vector<SandboxPost> posts;
        std::vector<SandboxWork> works;
        Identity identity;
        HomeState home_state = HomeState::normal;
        int identity_delay_ms = 300;
    };

    void dispatch(const httplib::Request& request, httplib::Response& response);
    // The account of a signed-in request; nothing when not signed in.
    bool session_account(const httplib::Request& request, std::string& account) const;
    void serve_signin(const httplib::Request&, httplib::Response&);
    void serve_studio(const httplib::Request&, httplib::Response&);
    void serve_upload_page(const httplib::Request&, httplib::Response&);
    void serve_content_page(const httplib::Request&, httplib::Response&);
    void receive_upload(const httplib::Request&, httplib::Response&, const httplib::ContentReader&);
    void receive_post(const httplib::Request&, httplib::Response&);
    void control(const httplib::Request&, httplib::Response&);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::map<std::string, Handler> pages_;
    State state_;
    EventHook hook_;
    bool event(const std::string& name);
};

}  // namespace orvane
