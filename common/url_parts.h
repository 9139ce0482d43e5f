#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// A URL split the way HTTP clients and proxies read one: scheme, user-info,
// host and port, path and query. The one URL reader of the program: pasted
// proxy addresses, the absolute-form request lines the bridge receives,
// service and page addresses from the settings, DevTools addresses.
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
// A query name or value: unreserved bytes (letters, digits, "-_.~") as they
// are, every other byte %XX in upper case.
std::string percent_encode(std::string_view text);

// Lower case of a host name, Unicode-aware.
std::string lower_host(std::string_view text);

// The host of a URL as split_url reads it (lower case, no brackets); empty
// when the text has no host or cannot be read.
std::string url_host(std::string_view url);
// The URL's port as a number; 0 when absent or unusable.
int url_port_or_zero(std::string_view url);

}  // namespace orvane
