#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::proxy_detail {

// A URL split the way HTTP clients and proxies read one: scheme, user-info,
// host and port, path and query. Used for pasted proxy addresses and for the
// absolute-form request lines the bridge receives.
struct UrlParts {
    std::string scheme;    // lower-cased; empty when the text has none
    bool has_netloc = false;
    bool has_userinfo = false;
    std::string username;  // raw (percent-encoded) text
    bool has_password = false;
    std::string password;  // raw (percent-encoded) text
    std::string host;      // lower-cased, IPv6 brackets removed; empty when absent
    std::string port_text; // as written; empty when absent
    std::string path;
    bool has_query = false;
    std::string query;
};

// Throws AppError for unbalanced IPv6 brackets; the port is checked by url_port.
UrlParts split_url(std::string_view url);

// The URL's port: none when absent; throws AppError when it is not a decimal
// number in 0-65535.
std::optional<int> url_port(const UrlParts& parts);

// %XX sequences decoded as bytes; malformed sequences stay as they are.
std::string percent_decode(std::string_view text);

// Lower case of a host name, Unicode-aware.
std::string lower_host(std::string_view text);

}  // namespace orvane::proxy_detail
