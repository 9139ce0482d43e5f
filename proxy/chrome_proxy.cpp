#include "proxy/chrome_proxy.h"

#include "common/app_error.h"
#include "common/text.h"
#include "proxy/proxy_bridge.h"

namespace orvane {

namespace {

constexpr const char* MSG_INCOMPLETE = "账号绑定的代理IP配置不完整，已阻止使用本机直连启动。";

}  // namespace

std::string chrome_proxy_bypass_list() {
    return join({CHROME_BYPASS_UPDATE_CLIENT_HOST, CHROME_BYPASS_API_DOMAIN, CHROME_BYPASS_DOWNLOAD_DOMAIN,
                 CHROME_BYPASS_SIGN_IN_HOST, CHROME_BYPASS_SEARCH_HOST, CHROME_BYPASS_DEVICE_CLIENT_HOST},
                ";");
}

std::vector<std::string> chrome_proxy_arguments(const std::optional<ProxyEndpoint>& proxy,
                                                const std::string& /*profile_dir*/) {
    if (!proxy) return {};
    // A disabled proxy is not "no proxy": a caller that skipped resolution
    // would otherwise start Chrome on the machine's own connection.
    if (!proxy->enabled) throw AppError("账号绑定的代理IP已停用，已阻止使用本机直连启动。");
    std::string server = proxy->server();
    if (server.empty()) throw AppError(MSG_INCOMPLETE);
    std::string mode = to_lower_ascii(trim(proxy->auth_mode));
    if (mode == AUTH_USERNAME_PASSWORD) {
        // Without credentials the bridge would reach the upstream anonymously.
        if (proxy->username.empty() || proxy->password_secret.empty()) throw AppError(MSG_INCOMPLETE);
        server = PROXY_BRIDGES().endpoint(*proxy);
    }
    return {
        "--proxy-server=" + server,
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--metrics-recording-only",
        "--disable-domain-reliability",
        "--proxy-bypass-list=" + chrome_proxy_bypass_list(),
    };
}

}  // namespace orvane
