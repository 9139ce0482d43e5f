#include "publishing/publish_browser.h"

#include "accounts/account_service.h"
#include "accounts/chrome_platform.h"
#include "common/app_error.h"
#include "platform/process.h"
#include "proxy/chrome_proxy.h"
#include "store/json_store.h"

#include <fmt/format.h>

namespace orvane {

namespace {

constexpr Millis BASE_TIMEOUT{10000};

}  // namespace

PublishBrowser::ProxyLookup PublishBrowser::lookup_in(const JsonStore& store) {
    ProxyLookup lookup;
    lookup.effective_proxy_id = [&store](const Account& account) { return store.effective_proxy_id(account); };
    lookup.proxies = [&store] { return store.proxies(); };
    return lookup;
}

PublishBrowser::PublishBrowser(ProxyLookup lookup, std::optional<ProxyEndpoint> proxy_override, LogFn log)
    : lookup_(std::move(lookup)), proxy_override_(std::move(proxy_override)), log_(std::move(log)) {}

bool PublishBrowser::_devtools_ready(int port) { return devtools_ready(port); }

std::string PublishBrowser::_devtools_ws(int port) { return devtools_ws(port); }

void PublishBrowser::_close_profile_chrome(const std::string& profile_dir) { close_profile_chrome(profile_dir); }

void PublishBrowser::log(const std::string& line) const {
    if (log_) log_(line);
}

std::optional<ProxyEndpoint> PublishBrowser::launch_proxy(const Account& account) const {
    std::optional<ProxyEndpoint> proxy = proxy_override_;
    std::string effective_id =
        lookup_.effective_proxy_id ? lookup_.effective_proxy_id(account) : account.proxy_id;
    if (!proxy && lookup_.proxies && !effective_id.empty()) {
        for (ProxyEndpoint& candidate : lookup_.proxies())
            if (candidate.proxy_id == effective_id) {
                proxy = std::move(candidate);
                break;
            }
    }
    // A run never falls back to the machine's own connection.
    if (!effective_id.empty() && !proxy)
        throw AppError("账号分组绑定的代理IP已经不存在，已阻止使用本机直连发布。");
    return proxy;
}

std::vector<std::string> PublishBrowser::launch_arguments(const Account& account, bool headless) {
    // No "--remote-allow-origins": our DevTools client sends no Origin header.
    std::vector<std::string> args = {"--user-data-dir=" + account.profile_dir,
                                     fmt::format("--remote-debugging-port={}", account.port),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-popup-blocking",
                                     "--window-size=1920,1080"};
    if (headless) args.push_back("--headless=new");
    for (const std::string& s : chrome_platform_switches()) args.push_back(s);
    args.push_back("about:blank");
    return args;
}

void PublishBrowser::_launch_profile_chrome(const Account& account, bool headless) {
    std::vector<std::string> command{AccountService::chrome_path()};
    std::optional<ProxyEndpoint> proxy = launch_proxy(account);
    for (const std::string& s : chrome_proxy_arguments(proxy, account.profile_dir)) command.push_back(s);
    for (const std::string& s : launch_arguments(account, headless)) command.push_back(s);
    start_detached_process(command);
    if (!wait_devtools_ready(account.port, launch_wait_seconds))
        throw AppError(fmt::format("账号“{}”的浏览器启动超时。请进入账号中心打开该账号，确认登录状态后重试。"
                                   "如该账号使用代理，请先重新检测代理。",
                                   account.name));
}

BrowserSession PublishBrowser::_browser(const Account& account, bool headless) {
    auto attach = [&]() {
        BrowserSession session;
        std::string ws = _devtools_ws(account.port);
        session.browser = CdpBrowser::connect(ws, account.port, BASE_TIMEOUT);
        session.page = session.browser->latest_page(BASE_TIMEOUT);
        return session;
    };
    // Whatever Chrome of this profile runs (a window the operator left open,
    // one without the proxy) goes first: the run works on its own browser.
    _close_profile_chrome(account.profile_dir);
    _launch_profile_chrome(account, headless);
    try {
        return attach();
    } catch (const std::exception&) {
    }
    log(fmt::format("【{}】浏览器调试会话无效，正在重建独立会话。", account.name));
    _close_profile_chrome(account.profile_dir);
    _launch_profile_chrome(account, headless);
    try {
        return attach();
    } catch (const std::exception&) {
        throw AppError(fmt::format("账号“{}”无法建立浏览器控制会话。请先重新检测代理，再在账号中心进入TikTok Studio重试。",
                                   account.name));
    }
}

}  // namespace orvane
