#include "store/records.h"

#include "common/digest.h"
#include "common/text.h"

#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>

namespace orvane {

double now_epoch_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

int json_port(const Json& row, const char* key) {
    long long v = json_int(row, key, 0);
    if (v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int>(v);
}

// True when the whole text is a decimal number (integer or real, optional
// exponent), as an expiry given in epoch seconds or milliseconds is.
bool parse_decimal(const std::string& text, double& out) {
    static const std::regex number(R"(^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$)");
    if (!std::regex_match(text, number)) return false;
    out = std::strtod(text.c_str(), nullptr);
    return std::isfinite(out);
}

}  // namespace

Json Account::to_json() const {
    Json row = Json::object();
    row["name"] = name;
    row["group"] = group;
    row["profile_dir"] = profile_dir;
    row["port"] = port;
    row["tiktok_id"] = tiktok_id;
    row["status"] = status;
    row["created_at"] = created_at;
    row["status_detail"] = status_detail;
    row["proxy_id"] = proxy_id;
    row["followers"] = followers;
    row["cookie_secret"] = cookie_secret;
    return row;
}

Account Account::from_json(const Json& row) {
    Account a;
    a.name = json_text(row, "name");
    a.group = json_text(row, "group");
    a.profile_dir = json_text(row, "profile_dir");
    a.port = json_port(row, "port");
    a.tiktok_id = json_text(row, "tiktok_id");
    a.status = json_text(row, "status", ACCOUNT_STATUS_WAITING);
    a.created_at = json_real(row, "created_at", 0.0);
    a.status_detail = json_text(row, "status_detail");
    a.proxy_id = json_text(row, "proxy_id");
    a.followers = json_text(row, "followers");
    a.cookie_secret = json_text(row, "cookie_secret");
    return a;
}

std::string ProxyEndpoint::new_proxy_id() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

std::string ProxyEndpoint::server() const {
    std::string proto = to_lower_ascii(trim(protocol));
    if (proto.empty()) proto = "http";
    if (proto != "http" && proto != "https" && proto != "socks5") proto = "http";
    std::string h = trim(host);
    if (h.empty() || port < 1 || port > 65535) return {};
    return proto + "://" + h + ":" + std::to_string(port);
}

std::string ProxyEndpoint::display(std::optional<double> now) const {
    if (!enabled) return "已停用";
    if (explicit_expired(now)) return "已过期";
    if (server().empty()) return "配置不完整";
    if (status == PROXY_STATUS_OK && !last_ip.empty()) return "正常 · " + last_ip;
    return status.empty() ? PROXY_STATUS_PENDING : status;
}

std::string ProxyEndpoint::fingerprint() const {
    std::string lines = to_lower_ascii(trim(protocol)) + "\n" + to_lower_ascii(trim(host)) + "\n" +
                        std::to_string(port) + "\n" + to_lower_ascii(trim(auth_mode)) + "\n" + trim(username) +
                        "\n" + password_secret + "\n" + trim(expected_ip);
    return sha256_hex(lines);
}

std::optional<double> parse_expiry_instant(const std::string& raw) {
    std::string text = trim(raw);
    if (text.empty()) return std::nullopt;
    double number = 0;
    if (parse_decimal(text, number)) {
        if (number > 10000000000.0) number /= 1000.0;
        return number;
    }
    text = replace_all(text, "Z", "+00:00");
    static const std::regex iso(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?([+-]\d{2}:?\d{2}|[+-]\d{2})?$)");
    std::smatch m;
    if (!std::regex_match(text, m, iso)) return std::nullopt;
    int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
    int hour = m[4].matched ? std::stoi(m[4]) : 0;
    int minute = m[5].matched ? std::stoi(m[5]) : 0;
    int second = m[6].matched ? std::stoi(m[6]) : 0;
    double fraction = m[7].matched ? std::stod("0." + m[7].str()) : 0.0;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    static const int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int max_day = days_in_month[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day > max_day) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    if (m[8].matched) {
        std::string off = m[8].str();
        int sign = off[0] == '-' ? -1 : 1;
        std::string digits;
        for (char c : off)
            if (c >= '0' && c <= '9') digits.push_back(c);
        int oh = std::stoi(digits.substr(0, 2));
        int om = digits.size() >= 4 ? std::stoi(digits.substr(2, 2)) : 0;
        double utc = static_cast<double>(timegm(&tm));
        return utc - sign * (oh * 3600 + om * 60) + fraction;
    }
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm)) + fraction;
}

bool ProxyEndpoint::explicit_expired(std::optional<double> now) const {
    std::optional<double> instant = parse_expiry_instant(expires_at);
    if (!instant) return false;
    return *instant <= now.value_or(now_epoch_seconds());
}

std::string ProxyEndpoint::validation_error(std::optional<double> now) const {
    if (!enabled) return "代理已停用，请先启用并重新检测代理";
    if (status != PROXY_STATUS_OK || last_checked == 0) return "请先重新检测代理";
    if (validated_fingerprint.empty()) return "请先重新检测代理";
    if (validated_fingerprint != fingerprint()) return "代理配置已修改，请先重新检测代理";
    if (explicit_expired(now)) return "代理已过期，请先重新检测代理";
    if (last_ip.empty()) return "代理没有保存出口IP，请先重新检测代理";
    return {};
}

Json ProxyEndpoint::to_json() const {
    Json row = Json::object();
    row["name"] = name;
    row["protocol"] = protocol;
    row["host"] = host;
    row["port"] = port;
    row["auth_mode"] = auth_mode;
    row["username"] = username;
    row["password_secret"] = password_secret;
    row["expected_ip"] = expected_ip;
    row["region"] = region;
    row["enabled"] = enabled;
    row["status"] = status;
    row["status_detail"] = status_detail;
    row["last_ip"] = last_ip;
    row["detected_city"] = detected_city;
    row["detected_region"] = detected_region;
    row["detected_country"] = detected_country;
    row["expires_at"] = expires_at;
    row["latency_ms"] = latency_ms;
    row["last_checked"] = last_checked;
    row["local_public_ip"] = local_public_ip;
    row["validated_fingerprint"] = validated_fingerprint;
    row["proxy_id"] = proxy_id;
    return row;
}

ProxyEndpoint ProxyEndpoint::from_json(const Json& row) {
    ProxyEndpoint p;
    p.name = json_text(row, "name");
    p.protocol = json_text(row, "protocol");
    p.host = json_text(row, "host");
    p.port = json_port(row, "port");
    p.auth_mode = json_text(row, "auth_mode", AUTH_IP_WHITELIST);
    p.username = json_text(row, "username");
    p.password_secret = json_text(row, "password_secret");
    p.expected_ip = json_text(row, "expected_ip");
    p.region = json_text(row, "region");
    p.enabled = json_bool(row, "enabled", true);
    p.status = json_text(row, "status", PROXY_STATUS_PENDING);
    p.status_detail = json_text(row, "status_detail");
    p.last_ip = json_text(row, "last_ip");
    p.detected_city = json_text(row, "detected_city");
    p.detected_region = json_text(row, "detected_region");
    p.detected_country = json_text(row, "detected_country");
    p.expires_at = json_text(row, "expires_at");
    p.latency_ms = json_port(row, "latency_ms");
    p.last_checked = json_real(row, "last_checked", 0.0);
    p.local_public_ip = json_text(row, "local_public_ip");
    p.validated_fingerprint = json_text(row, "validated_fingerprint");
    // A row without an id keeps the empty id rather than a fresh random one,
    // so that reading the document twice gives the same records.
    p.proxy_id = json_text(row, "proxy_id");
    return p;
}

}  // namespace orvane
