#pragma once

#include "browser/browser_launcher.h"
#include "browser/browser_settings.h"
#include "common/app_info.h"
#include "net/cdp_client.h"
#include "proxy/ip_location.h"
#include "proxy/proxy_authorization.h"
#include "store/json_store.h"
#include "store/records.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// The operator's words for a creator-studio page Chrome could not load, from
// the reason the browser gave ("net::ERR_PROXY_CONNECTION_FAILED"):
// "无法打开创作者中心：代理服务器连接失败（ERR_PROXY_CONNECTION_FAILED）".
std::string creator_page_unreachable_message(const std::string& browser_reason);

// What a proxy test found (test_proxy).
struct ProxyTestResult {
    std::string public_ip;
    std::string exit_ip;
    int latency_ms = 0;
    long creator_status = 0;
    std::string country;
    std::string region;
    std::string city;
    std::string expires_at;
    double checked_at = 0.0;
};

// The time limits of one proxy test; the defaults are the operator's, tests
// shorten them.
struct ProxyCheckTimings {
    std::chrono::milliseconds exit_connect{8000};
    std::chrono::milliseconds exit_read{12000};
    std::chrono::milliseconds studio_connect{10000};
    std::chrono::milliseconds studio_read{20000};
    std::chrono::milliseconds chrome_wait{35000};
    std::chrono::milliseconds location_connect{5000};
    std::chrono::milliseconds location_read{10000};
};

// The account side of the program: profiles, ports, launching, login and the
// proxy each account must use. Account records live only in the store; the
// service holds no copy of them.
class AccountService {
public:
    // Chrome and the platform's host as the store's "settings" name them.
    AccountService(std::filesystem::path app_dir, JsonStore& store);
    // Raises AppError when the settings' web address is not allowed
    // (checked_browser_settings).
    AccountService(std::filesystem::path app_dir, JsonStore& store, BrowserSettings browser_settings)
        : app_dir_(std::move(app_dir)),
          store_(store),
          browser_settings_(checked_browser_settings(std::move(browser_settings))) {}
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    const std::filesystem::path& app_dir() const { return app_dir_; }
    JsonStore& store() const { return store_; }
    // A copy: the bypass hosts may change while the program runs.
    BrowserSettings browser_settings() const;
    // The operator saved a new bypass list (already validated and stored):
    // every Chrome started from now on, and every worker, uses it.
    void set_proxy_bypass_hosts(std::vector<std::string> hosts);
    std::vector<std::string> proxy_bypass_hosts() const;

    // ---- Proxy resolution (account_proxy.cpp) -------------------------------
    // Nothing is cached: every call judges the current store contents.

    // The account's effective proxy profile; none when the account has no
    // effective proxy id or no stored proxy carries it.
    std::optional<ProxyEndpoint> proxy_for(const Account& account) const;
    // The validated effective proxy, or none when the account is meant to run
    // on the machine's own connection. Throws AppError when a proxy is required
    // but missing or unusable: the caller must then not start anything.
    std::optional<ProxyEndpoint> resolve_proxy(const Account& account) const;
    // Chrome proxy switches for the resolved proxy (empty without one). Starts
    // or reuses the local bridge of a proxy with credentials in this process.
    std::vector<std::string> proxy_args(const Account& account) const;
    bool proxy_service_enabled() const;
    // ---- end of proxy resolution --------------------------------------------

    // ---- Proxy checks (account_proxy_check.cpp) -----------------------------
    // Tests may run on several threads at once; each has its own HTTP client
    // and Chrome profile and writes its outcome through the store.

    // Normalises, validates and stores a proxy profile; `password` (clear
    // text) replaces the stored one when given. Test results survive only
    // when nothing fingerprinted changed. Throws AppError.
    void save_proxy(ProxyEndpoint proxy, const std::optional<std::string>& password = std::nullopt);
    // The end-to-end test. Stores the outcome (pass or failure with its
    // reason) before returning or throwing AppError with the operator text.
    ProxyTestResult test_proxy(const ProxyEndpoint& proxy);
    // A real headless Chrome through the proxy must show `expected_exit_ip`
    // on the echo page; throws AppError otherwise.
    void _test_chrome_proxy_exit(const ProxyEndpoint& proxy, const std::string& expected_exit_ip);
    // Forgets the last detected public IP (each test detects it afresh).
    void clear_proxy_service_cache();
    std::unique_ptr<ProxyAuthorizationClient> _proxy_authorization_client();
    // Echo and geolocation services of the store's settings, with the CA file.
    ServiceEndpoints service_endpoints() const;

    using AuthorizationClientFactory =
        std::function<std::unique_ptr<ProxyAuthorizationClient>(const std::string& url, const ServiceEndpoints&)>;
    // Builds the authorization client; the default is ProxyAuthorizationClient.
    AuthorizationClientFactory authorization_client_factory;
    ProxyCheckTimings proxy_check_timings;
    // Trusted CAs for the outside services instead of the system's store
    // (a self-hosted deployment's own authority; the tests' throw-away one).
    std::filesystem::path service_ca_file;
    // ---- end of proxy checks ------------------------------------------------

    // ---- Profiles, ports and launching (account_profiles.cpp) ---------------

    // "账号文件夹" under the application folder; created, and stored ports
    // moved into the debugging range, when the service is constructed.
    const std::filesystem::path& profile_root() const { return profile_root_; }
    int _migrate_saved_account_ports();
    // The Chrome executable of the browser settings; raises when there is none.
    std::string chrome_path() const;
    // First port of [start, end] that nothing listens on and that is not excluded.
    static int free_port(int start = TIKTOK_DEBUG_PORT_START, int end = TIKTOK_DEBUG_PORT_END,
                         const std::set<int>& excluded = {});
    Account create_and_launch(const std::string& group, const std::string& label);
    void open_visual(const Account& account);
    // Page targets of "/json/list" (2 s); raises on failure.
    static std::vector<CdpTarget> _devtools_targets(int port);
    // Descendants first, then the process; waits 3 s, kills the rest. Never raises.
    static void _terminate_process_tree(int pid);
    void delete_account(const Account& account);
    int import_legacy_accounts(const std::string& config_path);

    // Command lines (browser/chrome_command.h) at this service's platform pages.
    std::vector<std::string> first_login_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                                 const Account& account) const;
    std::vector<std::string> visual_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                            const Account& account) const;
    std::vector<std::string> headless_check_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                                    const Account& account) const;

    // The Chrome this service started for an account name (0 when none).
    int process_for(const std::string& name) const;

    // ---- Login and identity (account_login.cpp) ------------------------------

    struct Identity {
        std::string nickname;
        std::string tiktok_id;
        std::string followers;
        bool operator==(const Identity&) const = default;
    };
    struct TabText {
        std::string body;
        std::vector<std::string> candidates;
        std::string href;  // the page's own address ("chrome-error://..." for Chrome's error page)
    };
    Account confirm_login(const Account& account);
    Account reread_account_from_current_page(const Account& account);
    // (ok, detail); never raises for browser problems. Signed in means the
    // studio's own page with the account's content, read from the page
    // itself: Chrome's error page, a login page or a page without the
    // studio's content is never "登录正常".
    std::pair<bool, std::string> validate_login(const Account& account);
    // The same check of a rehearsal profile: `rehearsal` carries the
    // rehearsal profile and its port. Its headless Chrome reaches this
    // machine only (no proxy of the account, nothing of the platform), signs
    // in at `signin_url` as a rehearsal worker does, and must then show the
    // local studio on `studio_host` signed in. Stores nothing: the account
    // records are the real world's.
    std::pair<bool, std::string> validate_rehearsal_login(const Account& rehearsal, const std::string& signin_url,
                                                          const std::string& studio_host);
    // What the studio page of a tab shows: a login page, a problem (Chrome's
    // error page, no account content), or neither (the signed-in studio).
    struct StudioReading {
        bool login_page = false;
        bool unreachable = false;  // Chrome's own error page: the studio did not load
        std::string problem;
    };
    static StudioReading _read_studio_page(CdpPage& page);
    static Identity extract_identity(const std::string& body, const std::vector<std::string>& candidates);
    static TabText _tab_text(CdpPage& tab);
    // The platform id in the popover's id text ("TikTok账号：abc_1", "@abc_1"):
    // four or more id characters; empty when there are fewer.
    static std::string popover_platform_id(const std::string& id_text);

private:
    // Where a login check looks and whether it stores its verdict.
    struct LoginCheckPlan {
        std::string start_url;     // the headless check's first page
        std::string studio_host;   // the host whose pages are the studio's
        bool rehearsal = false;    // loopback only, no proxy, nothing stored
    };
    std::pair<bool, std::string> _validate_login(const Account& account, const LoginCheckPlan& plan);

    // The account's browser answering on its port, opening the visible
    // window first when nothing answers; raises when it still does not.
    std::shared_ptr<CdpBrowser> _attach_account_browser(const Account& account);

    std::filesystem::path app_dir_;
    JsonStore& store_;
    // Everything but proxy_bypass_hosts is fixed at construction; that one
    // is read and replaced under bypass_mutex_.
    BrowserSettings browser_settings_;
    mutable std::mutex bypass_mutex_;

    // Profiles and launching (account_profiles.cpp).
    struct StartedChrome {
        int pid = 0;
        std::string profile_dir;
    };
    void _remember_process(const std::string& name, int pid, const std::string& profile_dir);
    // Removes the entry and ends that Chrome when it still runs.
    void _forget_process(const std::string& name, bool terminate);
    // Runs from the member initialisers, after the members above.
    bool _prepare_profiles();

    std::filesystem::path profile_root_ = profiles_root(app_dir_);
    // Shared by the GUI thread and the login threads.
    mutable std::mutex processes_mutex_;
    std::map<std::string, StartedChrome> processes_;
    bool profiles_prepared_ = _prepare_profiles();

    mutable std::mutex public_ip_mutex_;
    std::string last_public_ip_;
};

}  // namespace orvane
