#include "accounts/account_service.h"

#include "common/app_error.h"
#include "common/text.h"
#include "store/records.h"

#include <fmt/format.h>
#include "proxy/chrome_proxy.h"

namespace orvane {

std::optional<ProxyEndpoint> AccountService::proxy_for(const Account& account) const {
    std::string proxy_id = store_.effective_proxy_id(account);
    if (proxy_id.empty()) return std::nullopt;
    for (ProxyEndpoint& proxy : store_.proxies())
        if (proxy.proxy_id == proxy_id) return std::move(proxy);
    return std::nullopt;
}

std::optional<ProxyEndpoint> AccountService::resolve_proxy(const Account& account) const {
    // A switched-off group proxy is no choice of the direct connection: only
    // "本机直连" in the group's proxy setting is.
    if (store_.group_proxy_switched_off(account))
        throw AppError(fmt::format("{}；已阻止使用本机直连启动。", proxy_switched_off_text(account.group)));
    std::string proxy_id = store_.effective_proxy_id(account);
    if (proxy_id.empty()) return std::nullopt;
    std::optional<ProxyEndpoint> proxy;
    for (ProxyEndpoint& candidate : store_.proxies())
        if (candidate.proxy_id == proxy_id) {
            proxy = std::move(candidate);
            break;
        }
    if (!proxy) throw AppError(std::string(PROXY_DELETED_TEXT) + "；已阻止使用本机直连启动。");
    std::string reason = proxy->validation_error();
    if (!reason.empty()) throw AppError(reason + "；已阻止使用本机直连启动。");
    return proxy;
}

std::vector<std::string> AccountService::proxy_args(const Account& account) const {
    return chrome_proxy_arguments(resolve_proxy(account), account.profile_dir, proxy_bypass_hosts());
}

bool AccountService::proxy_service_enabled() const { return store_.proxy_service_config().enabled; }

}  // namespace orvane
