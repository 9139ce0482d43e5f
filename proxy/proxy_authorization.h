#pragma once

#include "net/http_client.h"
#include "store/records.h"
#include "store/store_settings.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

// The proxy authorization service, the public-IP echo and the geolocation
// service answer with a handful of short fields; a reply beyond this size
// is refused before it is parsed.
inline constexpr std::size_t MAX_PROXY_SERVICE_REPLY_BYTES = std::size_t{64} << 10;

inline constexpr const char* PROXY_AUTHORIZATION_PATH = "/api/client/whitelist/check";
inline constexpr int PROXY_AUTHORIZATION_TIMEOUT_SECONDS = 15;
inline constexpr int PROXY_AUTHORIZATION_MIN_TIMEOUT_SECONDS = 3;
inline constexpr int PROXY_AUTHORIZATION_CONNECT_SECONDS = 5;

// The public-IP echo service's two endpoints, tried in this order, and the
// certificates the client trusts.
struct ServiceEndpoints {
    std::string echo_url = DEFAULT_IP_ECHO_URL;            // answers over IPv6 or IPv4
    std::string echo_ipv4_url = DEFAULT_IP_ECHO_IPV4_URL;  // IPv4 only
    std::string geolocation_url = DEFAULT_IP_GEOLOCATION_URL;
    // Empty: the system's certificate store. Verification is never off.
    std::filesystem::path ca_file;
};

// "{base}/?format=json" of an echo endpoint.
std::string echo_request_url(const std::string& endpoint);

// Client of the proxy authorization service, which whitelists the operator's
// public address on a managed proxy and reports its exit, location and
// expiry. Also detects that public address through the echo service. Keeps
// no state between calls; one instance per thread (its HTTP client is not
// shared).
class ProxyAuthorizationClient {
public:
    // Throws AppError for an empty address or one that is neither HTTPS nor
    // plain HTTP on a loopback host.
    explicit ProxyAuthorizationClient(const std::string& base_url, HttpClient* http = nullptr,
                                      int timeout_seconds = PROXY_AUTHORIZATION_TIMEOUT_SECONDS,
                                      ServiceEndpoints endpoints = {});
    virtual ~ProxyAuthorizationClient();
    ProxyAuthorizationClient(const ProxyAuthorizationClient&) = delete;
    ProxyAuthorizationClient& operator=(const ProxyAuthorizationClient&) = delete;

    const std::string& base_url() const { return base_url_; }
    int timeout_seconds() const { return timeout_seconds_; }
    const ServiceEndpoints& endpoints() const { return endpoints_; }

    // The machine's public address as the echo service sees it, asked
    // directly; throws "无法读取本机公网出口IP：..." when both endpoints fail.
    virtual std::string detect_public_ip();
    // Whitelists `public_ip` (detected when empty) for the requested proxy and
    // returns a copy of it carrying the service's answer. Stores nothing.
    virtual ProxyEndpoint authorize(const std::string& label, const std::string& public_ip = {},
                                    const std::optional<ProxyEndpoint>& requested_proxy = std::nullopt);

    // The request body sent for these arguments (the password in clear text:
    // the body goes only to the service, over HTTPS).
    static Json request_body(const std::string& public_ip, const std::string& label,
                             const std::optional<ProxyEndpoint>& requested_proxy);

private:
    HttpClient& http();

    std::string base_url_;
    HttpClient* http_ = nullptr;
    std::unique_ptr<HttpClient> own_http_;
    int timeout_seconds_ = PROXY_AUTHORIZATION_TIMEOUT_SECONDS;
    ServiceEndpoints endpoints_;
};

}  // namespace orvane
