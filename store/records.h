#pragma once

#include "common/json.h"

#include <ctime>
#include <optional>
#include <string>

namespace orvane {

inline constexpr const char* DEFAULT_GROUP = "未分组";

inline constexpr const char* ACCOUNT_STATUS_WAITING = "等待登录";
inline constexpr const char* ACCOUNT_STATUS_OK = "登录正常";
inline constexpr const char* ACCOUNT_STATUS_EXPIRED = "登录失效";
inline constexpr const char* ACCOUNT_STATUS_UNCHECKED = "检测未完成";
inline constexpr const char* ACCOUNT_STATUS_LAUNCH_FAILED = "启动失败";

// Why an account whose proxy was deleted, or whose group proxy is switched
// off, does not start; neither ever falls back to the direct connection.
inline constexpr const char* PROXY_DELETED_TEXT = "代理已删除，请为分组重新设置代理或明确选择本机直连";
std::string proxy_switched_off_text(const std::string& group);

inline constexpr const char* PROXY_STATUS_PENDING = "待检测";
inline constexpr const char* PROXY_STATUS_OK = "连接正常";
inline constexpr const char* PROXY_STATUS_FAILED = "检测失败";
inline constexpr const char* PROXY_STATUS_WHITELISTED = "白名单已同步";

inline constexpr const char* AUTH_IP_WHITELIST = "ip_whitelist";
inline constexpr const char* AUTH_USERNAME_PASSWORD = "username_password";

double now_epoch_seconds();

// One platform account bound to one Chrome profile.
struct Account {
    std::string name;
    std::string group;
    std::string profile_dir;
    int port = 0;
    std::string tiktok_id;
    std::string status = ACCOUNT_STATUS_WAITING;
    double created_at = now_epoch_seconds();
    std::string status_detail;
    std::string proxy_id;
    std::string followers;
    std::string cookie_secret;

    Json to_json() const;
    // Lenient: wrong types and missing keys take the field's default.
    static Account from_json(const Json& row);
    bool operator==(const Account&) const = default;
};

// One proxy profile.
struct ProxyEndpoint {
    std::string name;
    std::string protocol;
    std::string host;
    int port = 0;
    std::string auth_mode = AUTH_IP_WHITELIST;
    std::string username;
    std::string password_secret;
    std::string expected_ip;
    std::string region;
    bool enabled = true;
    std::string status = PROXY_STATUS_PENDING;
    std::string status_detail;
    std::string last_ip;
    std::string detected_city;
    std::string detected_region;
    std::string detected_country;
    std::string expires_at;
    int latency_ms = 0;
    double last_checked = 0.0;
    std::string local_public_ip;
    std::string validated_fingerprint;
    std::string proxy_id = new_proxy_id();

    static std::string new_proxy_id();

    std::string server() const;
    std::string display(std::optional<double> now = std::nullopt) const;
    std::string fingerprint() const;
    // `now` is a Unix time in seconds; the current time when absent.
    bool explicit_expired(std::optional<double> now = std::nullopt) const;
    std::string validation_error(std::optional<double> now = std::nullopt) const;

    Json to_json() const;
    static ProxyEndpoint from_json(const Json& row);
    bool operator==(const ProxyEndpoint&) const = default;
};

// Reads an expiry text as a Unix instant in seconds; empty when the text is
// neither a number nor an ISO 8601 date or date-time. Texts without an offset
// are local wall-clock times.
std::optional<double> parse_expiry_instant(const std::string& text);

}  // namespace orvane
