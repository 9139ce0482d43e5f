#pragma once

#include "browser/browser_settings.h"
#include "store/records.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

std::string chrome_proxy_bypass_list();

// The proxy switches for one Chrome start. Empty for no proxy (Chrome
// connects directly). A proxy with credentials is replaced by this
// process's local bridge, so no credential reaches the command line.
// Fails closed: a proxy that is set but disabled or incomplete (no host,
// unusable port, a credential mode without credentials)
// throws AppError.
// `profile_dir` is accepted for the callers' convenience and not used.
// `bypass_hosts` go to "--proxy-bypass-list" (the operator's setting; the
// six vendor hosts by default); an empty list gives no bypass switch.
std::vector<std::string> chrome_proxy_arguments(const std::optional<ProxyEndpoint>& proxy,
                                                const std::string& profile_dir = {},
                                                const std::vector<std::string>& bypass_hosts = DEFAULT_PROXY_BYPASS_HOSTS);

}  // namespace orvane
