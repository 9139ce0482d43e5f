#include "store/records.h"

#include "common/digest.h"
#include "common/text.h"
#include "platform/calendar.h"

#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvane {

double now_epoch_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Only the range of int is enforced here, with 0 for anything outside it. A port such as 70000 is
// kept in the record and refused later by server().
int json_port(const Json& row, const char* key) {
    long long v = json_int(row, key, 0);
    if (v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int>(v);
}

// The expiry comes from an outside service, so it is read by hand in one
// pass: no pattern engine (which recurses per character) and nothing that
// throws on a long run of digits.
class TextCursor {
public:
    // Keeps a reference, not a copy, so the text must outlive the cursor.
    explicit TextCursor(const std::string& text) : text_(text) {}
    bool at_end() const { return at_ == text_.size(); }
    // Moves on only when the character matches, so a failed attempt leaves the cursor where it was
    // and another form can be tried.
    bool take(char c) {
        if (at_end() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool take_any(const char* chars) {
        // std::strchr also finds the terminating NUL of `chars`, so a NUL inside the text has to
        // be excluded separately.
        if (at_end() || !std::strchr(chars, text_[at_]) || text_[at_] == '\0') return false;
        ++at_;
        return true;
    }
    // A run of digits; its length.
    size_t digits() {
        size_t from = at_;
        while (!at_end() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ - from;
    }
    // Exactly `count` digits as a number, or nothing (the cursor then stays).
    std::optional<int> fixed(size_t count) {
        // at_ never passes the end of the text, so this subtraction cannot wrap around.
        if (text_.size() - at_ < count) return std::nullopt;
        int value = 0;
        for (size_t i = 0; i < count; ++i) {
            char c = text_[at_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        at_ += count;
        return value;
    }
    size_t position() const { return at_; }
    // Returns NUL at the end, which a NUL inside the text gives too; at_end() is what decides
    // whether everything was read.
    char peek() const { return at_end() ? '\0' : text_[at_]; }

private:
    const std::string& text_;
    size_t at_ = 0;
};

// True when the whole text is a decimal number (integer or real, optional
// exponent), as an expiry given in epoch seconds or milliseconds is. A number
// out of a double's range (too large or too close to zero) is not a time.
bool parse_decimal(const std::string& text, double& out) {
    TextCursor c(text);
    c.take_any("+-");
    size_t whole = c.digits();
    size_t fraction = 0;
    if (c.take('.')) fraction = c.digits();
    // A digit is needed on at least one side of the point: ".5" and "5." pass, "." does not.
    if (whole == 0 && fraction == 0) return false;
    if (c.take_any("eE")) {
        c.take_any("+-");
        if (c.digits() == 0) return false;
    }
    // This is where a date is told from a number: "2025-01-01" stops at the first dash, returns
    // false and goes on to parse_iso.
    if (!c.at_end()) return false;
    // from_chars: the same digits read the same under any process locale.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    // std::from_chars accepts a leading minus but no plus, hence the skipped character above. It
    // reports a number out of range through `ec` instead of throwing.
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// A fraction of a second from its digits; digits past the ninth cannot change
// a time kept in seconds and are ignored.
double fraction_value(const std::string& digits) {
    // Each digit counts a tenth of the one before: "25" gives 2 * 0.1 + 5 * 0.01 = 0.25.
    double value = 0;
    double scale = 0.1;
    for (size_t i = 0; i < digits.size() && i < 9; ++i, scale /= 10) value += (digits[i] - '0') * scale;
    return value;
}

// The fields as read, with no range check; parse_expiry_instant does that for the date and time.
// Parts absent from the text stay 0, so a bare date means midnight, and `has_offset` separates an
// explicit "+00:00" from local time.
struct IsoParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    double fraction = 0;
    bool has_offset = false;
    int offset_sign = 1, offset_hours = 0, offset_minutes = 0;
};

// "YYYY-MM-DD", optionally "T" or a blank and "HH:MM" with optional ":SS" and
// optional ".fraction", then an optional offset "+HH", "+HHMM" or "+HH:MM".
std::optional<IsoParts> parse_iso(const std::string& text) {
    TextCursor c(text);
    IsoParts p;
    auto year = c.fixed(4);
    if (!year || !c.take('-')) return std::nullopt;
    auto month = c.fixed(2);
    if (!month || !c.take('-')) return std::nullopt;
    auto day = c.fixed(2);
    if (!day) return std::nullopt;
    p.year = *year, p.month = *month, p.day = *day;
    if (c.take_any("T ")) {
        auto hour = c.fixed(2);
        if (!hour || !c.take(':')) return std::nullopt;
        auto minute = c.fixed(2);
        if (!minute) return std::nullopt;
        p.hour = *hour, p.minute = *minute;
        if (c.take(':')) {
            auto second = c.fixed(2);
            if (!second) return std::nullopt;
            p.second = *second;
            if (c.take_any(".,")) {
                size_t from = c.position();
                size_t count = c.digits();
                if (count == 0) return std::nullopt;
                p.fraction = fraction_value(text.substr(from, count));
            }
        }
    }
    // Tested outside the time block, so a bare date may carry an offset too, as in
    // "2025-01-01+08:00".
    if (c.peek() == '+' || c.peek() == '-') {
        p.has_offset = true;
        p.offset_sign = c.peek() == '-' ? -1 : 1;
        c.take_any("+-");
        auto hours = c.fixed(2);
        if (!hours) return std::nullopt;
        p.offset_hours = *hours;
        // After a colon the minutes are required, so "+08" passes and "+08:" does not. A lone
        // third digit, as in "+083", is not taken here and fails the end test below.
        bool colon = c.take(':');
        if (auto minutes = c.fixed(2))
            p.offset_minutes = *minutes;
        else if (colon)
            return std::nullopt;
    }
    if (!c.at_end()) return std::nullopt;
    return p;
}

}  // namespace

// The keys must match those in from_json, or a field would be lost when the document is read back.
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
    // The default gives a row that has no status the waiting state rather than an empty one.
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
    // Two lowercase hex digits per byte, high half first, make 32 characters without dashes.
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
    // An unknown protocol falls back to http instead of making the address invalid.
    if (proto != "http" && proto != "https" && proto != "socks5") proto = "http";
    std::string h = trim(host);
    // Brackets are removed so that "[::1]" and "::1" lead to the same address. The length test
    // keeps a lone "[" from being cut as if it were a pair.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = trim(h.substr(1, h.size() - 2));
    // The empty result means the address is incomplete, and display() relies on it.
    if (h.empty() || port < 1 || port > 65535) return {};
    // An IPv6 literal keeps its colons apart from the port's, as URLs and
    // Chrome's proxy switch both require.
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return proto + "://" + h + ":" + std::to_string(port);
}

std::string ProxyEndpoint::display(std::optional<double> now) const {
    // The first condition that holds decides the text, so a disabled or expired proxy shows that
    // even if its last check succeeded.
    if (!enabled) return "已停用";
    if (explicit_expired(now)) return "已过期";
    if (server().empty()) return "配置不完整";
    if (status == PROXY_STATUS_OK && !last_ip.empty()) return "正常 · " + last_ip;
    return status.empty() ? PROXY_STATUS_PENDING : status;
}

std::string ProxyEndpoint::fingerprint() const {
    // Covers what the connection and its check depend on; name and region are absent, so editing
    // them keeps a check valid. The line breaks mark where one field ends and the next begins.
    // Changing the order or the normalising would alter the hash and make every saved fingerprint
    // fail to match. The password enters in its stored form, so a new stored form counts as a
    // change.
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
    std::optional<IsoParts> parts = parse_iso(text);
    if (!parts) return std::nullopt;
    const int year = parts->year, month = parts->month, day = parts->day;
    const int hour = parts->hour, minute = parts->minute, second = parts->second;
    const double fraction = parts->fraction;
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
    if (parts->has_offset) {
        double utc = static_cast<double>(utc_time_from_parts(&tm));
        return utc - parts->offset_sign * (parts->offset_hours * 3600 + parts->offset_minutes * 60) + fraction;
    }
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm)) + fraction;
}

bool ProxyEndpoint::explicit_expired(std::optional<double> now) const {
    std::optional<double> instant = parse_expiry_instant(expires_at);
    // An empty or unreadable expiry counts as not expired, since only a date that can be read ends
    // a proxy's use.
    if (!instant) return false;
    // The instant itself already counts as expired.
    return *instant <= now.value_or(now_epoch_seconds());
}

// An empty result means the proxy may be used; otherwise the text is the first obstacle found,
// worded for the user.
std::string ProxyEndpoint::validation_error(std::optional<double> now) const {
    if (!enabled) return "代理已停用，请先启用并重新检测代理";
    if (status != PROXY_STATUS_OK || last_checked == 0) return "请先重新检测代理";
    if (validated_fingerprint.empty()) return "请先重新检测代理";
    // Hashes the current settings again, so any edit to a covered field since the check asks for a
    // new one.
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
    // A row without this key counts as enabled.
    p.enabled = json_bool(row, "enabled", true);
    p.status = json_text(row, "status", PROXY_STATUS_PENDING);
    p.status_detail = json_text(row, "status_detail");
    p.last_ip = json_text(row, "last_ip");
    p.detected_city = json_text(row, "detected_city");
    p.detected_region = json_text(row, "detected_region");
    p.detected_country = json_text(row, "detected_country");
    p.expires_at = json_text(row, "expires_at");
    // Borrows the port reader for its int range check: a latency outside it becomes 0.
    p.latency_ms = json_port(row, "latency_ms");
    p.last_checked = json_real(row, "last_checked", 0.0);
    p.local_public_ip = json_text(row, "local_public_ip");
    p.validated_fingerprint = json_text(row, "validated_fingerprint");
    // A row without an id keeps the empty id rather than a fresh random one,
    // so that reading the document twice gives the same records.
    p.proxy_id = json_text(row, "proxy_id");
    return p;
}

std::string proxy_switched_off_text(const std::string& group) {
    std::string name = group.empty() ? std::string(DEFAULT_GROUP) : group;
    return "分组“" + name + "”的代理已停用，请重新启用分组代理或明确选择本机直连";
}

}  // namespace orvane
