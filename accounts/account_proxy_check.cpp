#include "accounts/account_service.h"

#include "browser/chrome_command.h"
#include "common/app_info.h"
#include "common/app_error.h"
#include "common/text.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "proxy/chrome_proxy.h"
#include "proxy/proxy_authorization.h"
#include "proxy/proxy_bridge.h"
#include "proxy/proxy_text.h"

#include <algorithm>
#include <random>
#include <regex>
#include <set>

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* EXIT_TIMEOUT = "代理服务器连接超时，未能获取实际出口IP；请稍后重试或更换IP。";
constexpr const char* EXIT_FAILED = "代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。";
constexpr const char* CHROME_TIMEOUT = "代理接口可访问，但谷歌浏览器连接代理超时；已阻止使用本机IP启动账号。";

// A failure of the exit-IP request that the operator reads as "the proxy
// does not carry traffic", as opposed to a reply without an address.
class ExitRequestFailed : public AppError {
public:
    using AppError::AppError;
};

// Passing through an integer drops the fraction, so 1700.9 becomes 1700.0.
double whole_seconds_now() { return static_cast<double>(static_cast<long long>(now_epoch_seconds())); }

// Whether `ip` occurs in `text` as a whole address, not as the start of a
// longer one ("10.0.0.1" inside "10.0.0.12").
bool contains_address(const std::string& text, const std::string& ip) {
    // An empty string is found at position 0, so without this check an empty address would match
    // any text that opens with a character such as '<'.
    if (ip.empty()) return false;
    // Hex digits and colons count because of IPv6: "2001:db8::1" must not match inside
    // "2001:db8::1f". A letter from a to f directly touching the address rejects it too.
    auto part_of_address = [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':';
    };
    for (size_t at = text.find(ip); at != std::string::npos; at = text.find(ip, at + 1)) {
        bool before = at > 0 && part_of_address(text[at - 1]);
        size_t end = at + ip.size();
        bool after = end < text.size() && part_of_address(text[end]);
        if (!before && !after) return true;
    }
    return false;
}

std::string network_error_names(const std::string& output) {
    static const std::regex pattern("ERR_[A-Z_]+");
    // The set lists a repeated error code once and in sorted order. Without any code the result is
    // empty, so the operator's message gets no empty brackets.
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), pattern); it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    if (names.empty()) return {};
    return "（" + join(std::vector<std::string>(names.begin(), names.end()), "、") + "）";
}

fs::path make_check_profile() {
    std::random_device device;
    std::mt19937_64 random(device());
    fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = base / path_from_text("tiktok-proxy-check-" + std::to_string(random()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) return candidate;
    }
    throw AppError("无法创建代理检测用的临时浏览器目录。");
}

// The test results of a proxy record, copied from one record onto another.
void copy_results(const ProxyEndpoint& from, ProxyEndpoint& to) {
    // `region` is deliberately not in this list: a save keeps the region it was given, and
    // store_outcome copies it separately.
    to.status = from.status;
    to.status_detail = from.status_detail;
    to.last_ip = from.last_ip;
    to.detected_country = from.detected_country;
    to.detected_region = from.detected_region;
    to.detected_city = from.detected_city;
    to.expires_at = from.expires_at;
    to.latency_ms = from.latency_ms;
    to.last_checked = from.last_checked;
    to.local_public_ip = from.local_public_ip;
    to.validated_fingerprint = from.validated_fingerprint;
}

}  // namespace

ServiceEndpoints AccountService::service_endpoints() const {
    ServiceEndpoints endpoints;
    endpoints.echo_url = store_.setting(SETTING_IP_ECHO_URL).get<std::string>();
    endpoints.echo_ipv4_url = store_.setting(SETTING_IP_ECHO_IPV4_URL).get<std::string>();
    endpoints.geolocation_url = store_.setting(SETTING_IP_GEOLOCATION_URL).get<std::string>();
    endpoints.ca_file = service_ca_file;
    return endpoints;
}

std::unique_ptr<ProxyAuthorizationClient> AccountService::_proxy_authorization_client() {
    std::string url = store_.proxy_service_config().url;
    ServiceEndpoints endpoints = service_endpoints();
    if (authorization_client_factory) return authorization_client_factory(url, endpoints);
    return std::make_unique<ProxyAuthorizationClient>(url, nullptr, PROXY_AUTHORIZATION_TIMEOUT_SECONDS, endpoints);
}

void AccountService::clear_proxy_service_cache() {
    std::lock_guard<std::mutex> lock(public_ip_mutex_);
    last_public_ip_.clear();
}

// Normalises its own copy first, so the checks, the duplicate-name search and the fingerprint
// comparison see the same trimmed values. The store is written in the last step, so a throw from a
// check leaves the old record as it was.
void AccountService::save_proxy(ProxyEndpoint proxy, const std::optional<std::string>& password) {
    proxy.name = trim(proxy.name);
    proxy.host = trim(proxy.host);
    proxy.protocol = to_lower_ascii(trim(proxy.protocol));
    if (proxy.protocol.empty()) proxy.protocol = "http";
    proxy.auth_mode = to_lower_ascii(trim(proxy.auth_mode));
    if (proxy.auth_mode.empty()) proxy.auth_mode = AUTH_IP_WHITELIST;

    if (proxy.name.empty()) throw AppError("请填写代理名称。");
    if (proxy.host.empty() || proxy.port < 1 || proxy.port > 65535)
        throw AppError("请填写有效的代理IP/域名和端口。");
    if (proxy.protocol != "http" && proxy.protocol != "https" && proxy.protocol != "socks5")
        throw AppError("代理协议只支持 HTTP、HTTPS 或 SOCKS5。");
    if (proxy.auth_mode != AUTH_IP_WHITELIST && proxy.auth_mode != AUTH_USERNAME_PASSWORD)
        throw AppError("代理认证方式无效。");

    if (proxy.auth_mode == AUTH_USERNAME_PASSWORD) {
        // No password given keeps the secret that came with the record; an empty one clears it and
        // so fails the next check; other text is protected before it is stored.
        if (password) proxy.password_secret = password->empty() ? std::string() : protect_local_secret(*password);
        if (trim(proxy.username).empty() || proxy.password_secret.empty())
            throw AppError("请填写代理认证用户名和密码。");
    } else {
        // Credentials have no use in whitelist mode, so they are dropped rather than left in the
        // store.
        proxy.username.clear();
        proxy.password_secret.clear();
    }

    std::optional<ProxyEndpoint> previous;
    for (const ProxyEndpoint& stored : store_.proxies()) {
        // The record's own id is exempt, otherwise saving an existing proxy under its unchanged
        // name would fail.
        if (stored.proxy_id != proxy.proxy_id && stored.name == proxy.name)
            throw AppError("已经存在同名代理IP，请换一个名称。");
        if (stored.proxy_id == proxy.proxy_id) previous = stored;
    }
    if (previous && previous->fingerprint() == proxy.fingerprint()) {
        // The results come from the stored record, not from the caller's copy, which may be older
        // than the last test.
        copy_results(*previous, proxy);
    } else {
        // A default record supplies the empty values, so clearing and keeping use the same field
        // list. The status is set afterwards because the copy overwrites it. A first save has no
        // previous record and takes this branch too.
        ProxyEndpoint blank;
        copy_results(blank, proxy);
        proxy.status = PROXY_STATUS_PENDING;
        proxy.status_detail = "配置已修改，请重新检测代理。";
    }
    store_.upsert_proxy(proxy);
}

namespace {

// Writes a test's outcome onto the stored record, unless the record was
// deleted or its settings edited while the test ran: the edit (which already
// reset it to "待检测") must not be overwritten by the result of the old
// settings, and a deleted proxy must not come back.
void store_outcome(JsonStore& store, const ProxyEndpoint& tested) {
    for (ProxyEndpoint stored : store.proxies()) {
        if (stored.proxy_id != tested.proxy_id) continue;
        if (stored.fingerprint() != tested.fingerprint()) return;
        // Only the results go onto the freshly read record, so an edit made during the test to a
        // field outside the fingerprint is kept.
        copy_results(tested, stored);
        stored.region = tested.region;
        store.upsert_proxy(stored);
        return;
    }
}

}  // namespace

ProxyTestResult AccountService::test_proxy(const ProxyEndpoint& given) {
    if (!given.enabled) throw AppError("该代理已停用，请先启用后再检测。");
    ProxyTestResult result;
    ProxyEndpoint proxy = given;
    const ServiceEndpoints endpoints = service_endpoints();
    auto fail_and_store = [&](ProxyEndpoint& record, const std::string& detail) {
        record.status = PROXY_STATUS_FAILED;
        record.status_detail = detail;
        record.last_checked = whole_seconds_now();
        record.local_public_ip = result.public_ip;
        record.validated_fingerprint.clear();
        store_outcome(store_, record);
        throw AppError(detail);
    };

    // 1. Authorization stage: the public address, and the whitelist for a
    // managed proxy while the service is on.
    try {
        std::unique_ptr<ProxyAuthorizationClient> client = _proxy_authorization_client();
        result.public_ip = client->detect_public_ip();
        {
            std::lock_guard<std::mutex> lock(public_ip_mutex_);
            last_public_ip_ = result.public_ip;
        }
        ProxyServiceConfig service = store_.proxy_service_config();
        if (service.enabled && is_managed_proxy(proxy, service.managed_username)) {
            std::string label = trim(proxy.name).empty() ? std::string("代理检测") : proxy.name;
            ProxyEndpoint authorized = client->authorize(label, result.public_ip, proxy);
            authorized.proxy_id = given.proxy_id;
            authorized.name = given.name;
            authorized.enabled = given.enabled;
            proxy = authorized;
        }
    } catch (const std::exception& e) {
        ProxyEndpoint record = given;
        fail_and_store(record, std::string("公网IP读取或白名单核验失败：") + operator_message(e));
    }

    // 2. The request proxy: the bridge for SOCKS5 and for credentials, so the
    // HTTP client never holds them. Failing here stores nothing.
    std::string request_proxy;
    if (to_lower_ascii(trim(proxy.protocol)) == "socks5" ||
        to_lower_ascii(trim(proxy.auth_mode)) == AUTH_USERNAME_PASSWORD)
        request_proxy = PROXY_BRIDGES().endpoint(proxy);
    else
        request_proxy = proxy_request_url(proxy);

    HttpClient http;
    auto through_proxy = [&](std::chrono::milliseconds connect, std::chrono::milliseconds read) {
        HttpOptions options;
        options.proxy_url = request_proxy;
        options.use_environment_proxy = false;
        options.connect_timeout = connect;
        options.read_timeout = read;
        options.ca_file = endpoints.ca_file;
        return options;
    };
    const ProxyCheckTimings timings = proxy_check_timings;
    auto started = std::chrono::steady_clock::now();
    try {
        // 3. Exit address through the proxy.
        std::string exit_ip;
        try {
            if (!is_allowed_service_url(endpoints.echo_url)) throw AppError("公网IP检测接口地址必须使用 HTTPS。");
            HttpResponse response =
                http.get(echo_request_url(endpoints.echo_url), through_proxy(timings.exit_connect, timings.exit_read));
            if (!response.ok()) throw ExitRequestFailed(EXIT_FAILED);
            Json body;
            try {
                body = parse_json(response.body, {MAX_PROXY_SERVICE_REPLY_BYTES}, "出口IP检测接口的回复");
            } catch (const std::exception&) {
                throw ExitRequestFailed(EXIT_FAILED);
            }
            exit_ip = body.is_object() ? trim(json_as_text(body.value("ip", Json()))) : std::string();
        } catch (const HttpError& e) {
            throw AppError(e.timed_out() ? EXIT_TIMEOUT : EXIT_FAILED);
        }
        if (exit_ip.empty()) throw AppError("出口IP检测接口没有返回IP地址。");
        result.exit_ip = exit_ip;

        // 4. The required exit, when one is set.
        std::string expected = trim(proxy.expected_ip);
        if (!expected.empty() && expected != exit_ip)
            throw AppError("实际出口IP为 " + exit_ip + "，与期望IP " + expected + " 不一致。");

        // 5. The creator studio through the proxy.
        try {
            HttpResponse studio = http.get(browser_settings_.creator_home_url(),
                                           through_proxy(timings.studio_connect, timings.studio_read));
            result.creator_status = studio.status;
        } catch (const HttpError& e) {
            if (e.timed_out())
                throw AppError("代理出口IP " + exit_ip +
                               " 已连通，但访问TikTok Studio超时；该代理当前不适合TikTok任务，请稍后重试或更换IP。");
            throw AppError("代理出口IP " + exit_ip + " 已连通，但无法访问TikTok Studio；请检查代理线路是否限制TikTok。");
        }
        if (result.creator_status >= 500)
            throw AppError("TikTok Studio返回 HTTP " + std::to_string(result.creator_status) + "。");

        // 6. A real Chrome must leave through the same exit.
        _test_chrome_proxy_exit(proxy, exit_ip);
    } catch (const std::exception& e) {
        fail_and_store(proxy, operator_message(e));
    }

    // 7. Passed.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    result.latency_ms = std::max<int>(1, static_cast<int>(elapsed.count()));
    IpLocation location;
    try {
        GeolocationOptions geo;
        geo.service_url = endpoints.geolocation_url;
        geo.ca_file = endpoints.ca_file;
        geo.connect_timeout = timings.location_connect;
        geo.read_timeout = timings.location_read;
        location = lookup_ip_location(result.exit_ip, geo);
    } catch (const std::exception&) {
        location = {};  // an exit that is not an address has no location; the test still passed
    }
    std::string label = format_ip_location(location);
    proxy.status = PROXY_STATUS_OK;
    proxy.detected_country = location.country;
    proxy.detected_region = location.region;
    proxy.detected_city = location.city;
    if (!label.empty()) proxy.region = label;
    proxy.status_detail = "请求接口、TikTok Studio与真实谷歌浏览器均检测通过；实际地区：" +
                          (label.empty() ? std::string("未识别") : label) + "。";
    proxy.last_ip = result.exit_ip;
    proxy.latency_ms = result.latency_ms;
    proxy.last_checked = whole_seconds_now();
    proxy.local_public_ip = result.public_ip;
    proxy.validated_fingerprint = proxy.fingerprint();
    store_outcome(store_, proxy);

    result.country = location.country;
    result.region = location.region;
    result.city = location.city;
    result.expires_at = proxy.expires_at;
    result.checked_at = proxy.last_checked;
    return result;
}

void AccountService::_test_chrome_proxy_exit(const ProxyEndpoint& proxy, const std::string& expected_exit_ip) {
    std::string chrome = chrome_path();
    std::vector<std::string> switches = chrome_proxy_arguments(proxy);
    // The check loads one page only, and it must go through the proxy even
    // when the echo service runs on this machine: loopback is not exempt.
    for (std::string& s : switches)
        if (starts_with(s, "--proxy-bypass-list=")) s += ";<-loopback>";
    std::string url = echo_request_url(store_.setting(SETTING_IP_ECHO_URL).get<std::string>());

    fs::path profile = make_check_profile();
    struct RemoveProfile {
        fs::path path;
        ~RemoveProfile() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove_profile{profile};

    double wait_seconds = std::chrono::duration<double>(proxy_check_timings.chrome_wait).count();
    CapturedRun run = run_capturing_output(proxy_exit_check_command(chrome, switches, path_text(profile), url),
                                           wait_seconds, [](int pid) { _terminate_process_tree(pid); });
    if (!run.finished) throw AppError(CHROME_TIMEOUT);
    // Output that is not UTF-8 loses its broken bytes, nothing else.
    std::string dom;
    dom.reserve(run.output.size());
    for (size_t i = 0; i < run.output.size();) {
        unsigned char c = static_cast<unsigned char>(run.output[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len && i + len <= run.output.size() && is_valid_utf8(std::string_view(run.output).substr(i, len))) {
            dom.append(run.output, i, len);
            i += len;
        } else {
            ++i;
        }
    }
    if (run.exit_code != 0 || !contains_address(dom, expected_exit_ip))
        throw AppError("代理接口可访问，但谷歌浏览器未能使用该代理出口" + network_error_names(dom) +
                       "；已阻止使用本机IP启动账号。");
}

}  // namespace orvane
