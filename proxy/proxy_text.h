#pragma once

#include "store/records.h"

#include <optional>
#include <string>

namespace orvane {

// The user name that marks proxies handed out by the proxy authorization
// service; the configured "managed_proxy_username" replaces it when set.
inline constexpr const char* MANAGED_PROXY_USERNAME = "quorvik0731";

// The fields of a proxy profile read from one pasted line. The password is
// clear text here; it is protected before anything stores it.
struct ParsedProxy {
    std::string protocol = "http";
    std::string host;
    int port = 0;
    std::string username;
    std::string password;
    std::string auth_mode = AUTH_IP_WHITELIST;
    bool operator==(const ParsedProxy&) const = default;
};

// Accepts "scheme://[user:pass@]host:port", "host|port|user|password" and
// "host:port", tested in that order. Throws AppError with the operator's
// message for anything else.
ParsedProxy parse_proxy_text(const std::string& value);

// The server URL for an HTTP client (proxies without credentials only).
// Throws AppError when host or port are unusable.
std::string proxy_request_url(const ProxyEndpoint& proxy);

// True when the proxy exists and its user name equals `username`, both
// trimmed and compared without letter case.
bool is_managed_proxy(const std::optional<ProxyEndpoint>& proxy,
                      const std::string& username = MANAGED_PROXY_USERNAME);

}  // namespace orvane
