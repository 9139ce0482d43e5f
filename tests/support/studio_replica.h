#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orvane::testing {

// A local stand-in for the platform's creator studio, served on 127.0.0.1 at
// a port the system chooses, for real Chromium to load in tests.
//
// Pages: "/" (platform home), "/login" (the login page with its markers),
// "/login/signin" (signs the browser in: sets the session cookie and goes to
// the studio), "/tiktokstudio" (the studio home: login redirect without a
// valid session, otherwise the account's nickname, id and followers, filled
// in by script after a short "加载中", plus the avatar popover).
// More pages join through add_page(); switches are plain setters that tests
// flip while the browser runs.
class StudioReplica {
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

    StudioReplica();
    ~StudioReplica();
    StudioReplica(const StudioReplica&) = delete;
    StudioReplica& operator=(const StudioReplica&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    std::string url(const std::string& path) const;
    std::string host() const { return "127.0.0.1"; }

    static constexpr const char* SESSION_COOKIE = "sessionid";

    void set_identity(const Identity& identity);
    Identity identity() const;
    void set_home_state(HomeState state);
    // Milliseconds between the studio's first paint ("加载中") and the identity.
    void set_identity_delay_ms(int ms);
    // Forgets every session: signed-in browsers see the login page again.
    void revoke_sessions();
    // Sessions stay valid but the cookie a browser holds is what counts.
    bool has_valid_session(const std::string& cookie_header) const;
    int sessions_issued() const;

    // Number of GET requests for a path since start (query ignored).
    int hits(const std::string& path) const;

    // Serves another page; replaces an existing one of the same path.
    void add_page(const std::string& path, Handler handler);
    // Whether a request carries a valid session cookie.
    bool signed_in(const httplib::Request& request) const;
    // The login redirect a studio page answers when not signed in.
    void redirect_to_login(const httplib::Request& request, httplib::Response& response) const;

private:
    void dispatch(const httplib::Request& request, httplib::Response& response);
    void serve_home(const httplib::Request&, httplib::Response&);
    void serve_login(const httplib::Request&, httplib::Response&);
    void serve_signin(const httplib::Request&, httplib::Response&);
    void serve_studio(const httplib::Request&, httplib::Response&);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::map<std::string, Handler> pages_;
    std::map<std::string, int> hits_;
    std::set<std::string> sessions_;
    int sessions_issued_ = 0;
    Identity identity_;
    HomeState home_state_ = HomeState::normal;
    int identity_delay_ms_ = 300;
};

}  // namespace orvane::testing
