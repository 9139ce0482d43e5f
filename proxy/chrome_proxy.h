#pragma once

#include "store/records.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

// Hosts of the browser vendor's own services that Chrome reaches directly
// even when a proxy is set: component updates, its API and download domains,
// account sign-in, search and the device-client service.
inline constexpr const char* CHROME_BYPASS_UPDATE_CLIENT_HOST = "clients2.google.com";
inline constexpr const char* CHROME_BYPASS_API_DOMAIN = "*.googleapis.com";
inline constexpr const char* CHROME_BYPASS_DOWNLOAD_DOMAIN = "*.gvt1.com";
inline constexpr const char* CHROME_BYPASS_SIGN_IN_HOST = "accounts.google.com";
inline constexpr const char* CHROME_BYPASS_SEARCH_HOST = "www.google.com";
inline constexpr const char* CHROME_BYPASS_DEVICE_CLIENT_HOST = "android.clients.google.com";

// "host;host;..." of the six hosts above.
std::string chrome_proxy_bypass_list();

// The proxy switches for one Chrome start. Empty for no proxy (Chrome
// connects directly). A proxy with credentials is replaced by this
// process's local bridge, so no credential reaches the command line.
// Fails closed: a proxy that is set but disabled or incomplete (no host,
// unusable port, a credential mode without credentials)
// throws AppError.
// `profile_dir` is accepted for the callers' convenience and not used.
std::vector<std::string> chrome_proxy_arguments(const std::optional<ProxyEndpoint>& proxy,
                                                const std::string& profile_dir = {});

}  // namespace orvane
