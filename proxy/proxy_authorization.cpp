#include "proxy/proxy_authorization.h"

#include "common/app_error.h"
#include "common/text.h"
#include "platform/local_secret.h"
#include "proxy/ip_location.h"

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

constexpr const char* ECHO_URL_REFUSED = "公网IP检测接口地址必须使用 HTTPS。";

// Only what a person would read as "yes": a JSON true, a non-zero number or
// the texts "true", "1", "yes". A text such as "false" is a refusal.
bool truthy(const Json& value) {
    // The order matters for numbers: is_number() also matches integers, so those are tested first
    // and compared without going through double. Null, lists and objects fall to the final false.
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<long long>() != 0;
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) {
        std::string t = to_lower_ascii(trim(value.get<std::string>()));
        return t == "true" || t == "1" || t == "yes";
    }
    return false;
}

// A member as text: strings trimmed, whole numbers in decimal; anything else
// (objects, lists, booleans, null) counts as absent.
std::string member_text(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end()) return {};
    if (it->is_string()) return trim(it->get<std::string>());
    if (it->is_number_integer() || it->is_number_unsigned()) return dump_compact(*it);
    if (it->is_number_float()) {
        double v = it->get<double>();
        if (!std::isfinite(v)) return {};
        // Whole floats lose their fraction: 1.7e9 gives "1700000000", while 2.5 goes to
        // dump_compact(). The 9.0e15 bound lies below 2^53, up to which a double holds whole
        // numbers exactly, and it keeps the cast inside long long.
        if (v == std::floor(v) && std::fabs(v) < 9.0e15) return std::to_string(static_cast<long long>(v));
        return dump_compact(*it);
    }
    return {};
}

// Returns the first non-empty text in the order of the keys, so a member that is blank, null or of
// the wrong kind falls through to the next name.
std::string first_member(const Json& body, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        std::string v = member_text(body, key);
        if (!v.empty()) return v;
    }
    return {};
}

}  // namespace

std::string echo_request_url(const std::string& endpoint) { return service_base_url(endpoint) + "/?format=json"; }

// Both checks look at the cleaned address, and the empty one comes first so that a blank field
// gets its own message. A timeout below the minimum is raised, so 1 becomes 3 seconds.
ProxyAuthorizationClient::ProxyAuthorizationClient(const std::string& base_url, HttpClient* http,
                                                   int timeout_seconds, ServiceEndpoints endpoints)
    : base_url_(service_base_url(base_url)),
      http_(http),
      timeout_seconds_(std::max(timeout_seconds, PROXY_AUTHORIZATION_MIN_TIMEOUT_SECONDS)),
      endpoints_(std::move(endpoints)) {
    if (base_url_.empty()) throw AppError("请填写代理授权服务地址。");
    if (!is_allowed_service_url(base_url_)) throw AppError("本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。");
}

// own_http_ is freed with the object; http_ is a plain pointer, so a client passed in stays the
// caller's and must outlive this object.
ProxyAuthorizationClient::~ProxyAuthorizationClient() = default;

// A client passed to the constructor wins; otherwise one is created on first use and kept for
// later calls.
HttpClient& ProxyAuthorizationClient::http() {
    if (http_) return *http_;
    if (!own_http_) own_http_ = std::make_unique<HttpClient>();
    return *own_http_;
}

std::string ProxyAuthorizationClient::detect_public_ip() {
    std::string last_error = "没有可用的公网IP检测接口。";
    for (const std::string& endpoint : {endpoints_.echo_url, endpoints_.echo_ipv4_url}) {
        try {
            if (!is_allowed_service_url(endpoint)) throw AppError(ECHO_URL_REFUSED);
            HttpOptions options;
            options.connect_timeout = std::chrono::seconds(5);
            options.read_timeout = std::chrono::seconds(10);
            options.ca_file = endpoints_.ca_file;
            HttpResponse response = http().get(echo_request_url(endpoint), options);
            if (!response.ok()) throw AppError("公网IP检测接口返回 HTTP " + std::to_string(response.status) + "。");
            Json body = parse_json(response.body, {MAX_PROXY_SERVICE_REPLY_BYTES}, "公网IP检测接口的回复");
            std::string ip = body.is_object() ? member_text(body, "ip") : std::string();
            if (!is_ip_address(ip)) throw AppError("公网IP检测接口返回的IP地址无效。");
            return ip;
        } catch (const std::exception& e) {
            last_error = e.what();
        }
    }
    throw AppError("无法读取本机公网出口IP：" + last_error);
}

Json ProxyAuthorizationClient::request_body(const std::string& public_ip, const std::string& label,
                                            const std::optional<ProxyEndpoint>& requested_proxy) {
    Json body = {{"publicIp", public_ip}, {"accountLabel", label}};
    if (requested_proxy) {
        const ProxyEndpoint& p = *requested_proxy;
        std::string protocol = to_lower_ascii(trim(p.protocol));
        if (protocol.empty()) protocol = "http";
        std::string password;
        // The secret is unprotected only for password sign-in; in other modes the member is still
        // sent, as an empty text.
        if (to_lower_ascii(trim(p.auth_mode)) == AUTH_USERNAME_PASSWORD && !p.password_secret.empty())
            password = unprotect_local_secret(p.password_secret);
        body["requestedProxy"] = {{"protocol", protocol},
                                  {"host", trim(p.host)},
                                  {"port", p.port},
                                  {"username", trim(p.username)},
                                  {"password", password}};
    }
    return body;
}

ProxyEndpoint ProxyAuthorizationClient::authorize(const std::string& label, const std::string& public_ip,
                                                  const std::optional<ProxyEndpoint>& requested_proxy) {
    std::string account_label = trim(label);
    if (account_label.empty()) throw AppError("TikTok账号名称为空，无法分配代理IP。");
    std::string ip = trim(public_ip.empty() ? detect_public_ip() : public_ip);
    if (!is_ip_address(ip)) throw AppError("本机公网出口IP格式无效。");

    Json request = request_body(ip, account_label, requested_proxy);
    HttpOptions options;
    options.connect_timeout = std::chrono::seconds(PROXY_AUTHORIZATION_CONNECT_SECONDS);
    options.read_timeout = std::chrono::seconds(timeout_seconds_);
    options.ca_file = endpoints_.ca_file;
    options.follow_redirects = false;  // the password must not follow a redirect elsewhere
    HttpResponse response;
    Json body = Json::object();
    try {
        response = http().post_json(base_url_ + PROXY_AUTHORIZATION_PATH, request, options);
        if (!trim(response.body).empty()) {
            body = parse_json(response.body, {MAX_PROXY_SERVICE_REPLY_BYTES}, "代理授权服务的回复");
            if (!body.is_object()) body = Json::object();
        }
    } catch (const std::exception& e) {
        throw AppError(std::string("代理授权服务连接失败：") + operator_message(e));
    }

    auto authorized = body.find("authorized");
    if (response.status >= 400 || authorized == body.end() || !truthy(*authorized)) {
        std::string code = member_text(body, "code");
        if (code.empty()) code = "HTTP_" + std::to_string(response.status);
        std::string message = member_text(body, "message");
        if (message.empty()) message = "代理白名单验证失败";
        throw AppError("代理授权失败（" + code + "）：" + message);
    }
    if (!requested_proxy) throw AppError("白名单同步成功，但本地没有可使用的代理配置。");

    std::string provider = member_text(body, "provider");
    if (provider.empty()) provider = "代理管理后台";
    ProxyEndpoint result = *requested_proxy;
    result.status = PROXY_STATUS_WHITELISTED;
    result.status_detail = "本机出口IP " + ip + " 已同步到本软件代理白名单；服务提供方：" + provider;
    result.last_checked = static_cast<double>(static_cast<long long>(now_epoch_seconds()));
    std::string expiry = first_member(body, {"expiresAt", "expireTime", "expires_at"});
    result.expires_at = trim(expiry.empty() ? result.expires_at : expiry);
    // An exit address that is not an address is not believed; the exit check
    // through the proxy finds the real one anyway.
    std::string exit_ip = first_member(body, {"exitIp", "proxyIp"});
    if (is_ip_address(exit_ip)) result.last_ip = exit_ip;

    IpLocation location;
    location.country = first_member(body, {"country"});
    if (location.country.empty()) location.country = result.detected_country;
    location.region = first_member(body, {"region", "province"});
    if (location.region.empty()) location.region = result.detected_region;
    location.city = first_member(body, {"city"});
    if (location.city.empty()) location.city = result.detected_city;
    std::string label_text = format_ip_location(location);
    if (!label_text.empty()) {
        result.region = label_text;
        result.detected_country = location.country;
        result.detected_region = location.region;
        result.detected_city = location.city;
    }
    return result;
}

}  // namespace orvane
