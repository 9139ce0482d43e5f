#include "proxy/chrome_proxy.h"

#include "common/app_error.h"
#include "common/text.h"
#include "proxy/proxy_bridge.h"

namespace orvane {

namespace {

constexpr const char* MSG_INCOMPLETE = "账号绑定的代理IP配置不完整，已阻止使用本机直连启动。";

}  // namespace

std::string chrome_proxy_bypass_list() { return join(DEFAULT_PROXY_BYPASS_HOSTS, ";"); }

std::vector<std::string> chrome_proxy_arguments(const std::optional<ProxyEndpoint>& proxy,
                                                const std::string& /*profile_dir*/,
                                                const std::vector<std::string>& bypass_hosts) {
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
    std::vector<std::string> switches = {
        "--proxy-server=" + server,
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--metrics-recording-only",
        "--disable-domain-reliability",
    };
    if (!bypass_hosts.empty()) switches.push_back("--proxy-bypass-list=" + join(bypass_hosts, ";"));
    return switches;
}

}  // namespace orvane
