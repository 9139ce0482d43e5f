#include "proxy/chrome_proxy.h"

#include "common/app_error.h"
#include "common/text.h"
#include "proxy/proxy_bridge.h"

namespace orvane {

std::string chrome_proxy_bypass_list() {
    return join({CHROME_BYPASS_UPDATE_CLIENT_HOST, CHROME_BYPASS_API_DOMAIN, CHROME_BYPASS_DOWNLOAD_DOMAIN,
                 CHROME_BYPASS_SIGN_IN_HOST, CHROME_BYPASS_SEARCH_HOST, CHROME_BYPASS_DEVICE_CLIENT_HOST},
                ";");
}

std::vector<std::string> chrome_proxy_arguments(const std::optional<ProxyEndpoint>& proxy,
                                                const std::string& /*profile_dir*/) {
    if (!proxy || !proxy->enabled) return {};
    std::string server = proxy->server();
    if (server.empty()) throw AppError("账号绑定的代理IP配置不完整，已阻止使用本机直连启动。");
    if (to_lower_ascii(trim(proxy->auth_mode)) == AUTH_USERNAME_PASSWORD) server = _PROXY_BRIDGES().endpoint(*proxy);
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
