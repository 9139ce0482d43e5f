/*
 * Pins down how account and proxy records are turned into JSON and back, and the texts derived
 * from them: server address, display text, fingerprint and validation message. The derived values
 * lean on each other: validation_error compares the stored validated_fingerprint with a newly
 * computed fingerprint(), and both it and display() take the expiry into account. Many tests start
 * from a usable proxy and change one field, so a different result can be traced to that field.
 * Functions that depend on time accept the current moment in Unix seconds, which lets tests fix
 * it.
 */
#include "store/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <ctime>

using namespace orvane;

namespace {

ProxyEndpoint usable_proxy() {
    ProxyEndpoint p;
    p.name = "p";
    p.protocol = "socks5";
    p.host = "10.0.0.1";
    p.port = 1080;
    p.status = PROXY_STATUS_OK;
    p.last_checked = 1700000000;
    p.last_ip = "1.2.3.4";
    // Must come after the configuration fields are set, because it is computed from them. Changing
    // the host later leaves this value stale, which the validation test relies on.
    p.validated_fingerprint = p.fingerprint();
    return p;
}

// Unix time of a local wall-clock moment.
double local_instant(int y, int mo, int d, int h = 0, int mi = 0) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 2024-05-01 is stored as 124 and 4.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // -1 lets mktime decide whether daylight saving applies; 0 would shift summer moments by an
    // hour in zones that use it.
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

}  // namespace

TEST(Records, AccountJsonKeepsFieldOrder) {
    Account a;
    a.name = "小明";
    Json j = a.to_json();
    // Collected in iteration order and compared as a list, so moving, adding or renaming a field
    // in to_json fails here.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "group", "profile_dir", "port", "tiktok_id", "status",
                                              "created_at", "status_detail", "proxy_id", "followers",
                                              "cookie_secret"}));
    EXPECT_EQ(Account::from_json(j), a);
    EXPECT_EQ(a.status, "等待登录");
}

TEST(Records, ProxyJsonKeepsFieldOrderAndRoundTrips) {
    ProxyEndpoint p = usable_proxy();
    Json j = p.to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.front(), "name");
    EXPECT_EQ(keys.back(), "proxy_id");
    // The total and a few zero-based positions stand in for the full list: a field inserted in the
    // middle changes the count, and one moved across index 4 or 17 shifts the names found there.
    EXPECT_EQ(keys.size(), 22u);
    EXPECT_EQ(keys[4], "auth_mode");
    EXPECT_EQ(keys[17], "latency_ms");
    EXPECT_EQ(ProxyEndpoint::from_json(j), p);
}

TEST(Records, FreshProxyIdIs32LowerHexDigits) {
    ProxyEndpoint a, b;
    EXPECT_EQ(a.proxy_id.size(), 32u);
    EXPECT_EQ(a.proxy_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The id is made anew for each constructed record, so two default records already differ.
    EXPECT_NE(a.proxy_id, b.proxy_id);
}

TEST(Records, FromJsonToleratesWrongTypes) {
    Json row = Json::parse(R"({"name": 12, "port": "11560", "enabled": "false", "latency_ms": [1],
                               "last_checked": "abc", "extra": 1})");
    // Wrong types are converted where that makes sense and otherwise fall back to a default: 12
    // becomes "12", "11560" becomes a number, while the array and "abc" become 0. The unknown key
    // "extra" is ignored.
    ProxyEndpoint p = ProxyEndpoint::from_json(row);
    EXPECT_EQ(p.name, "12");
    EXPECT_EQ(p.port, 11560);
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.latency_ms, 0);
    EXPECT_EQ(p.last_checked, 0.0);
    // null reads as an empty string, and 1.9 is cut to 1, not rounded to 2.
    Account a = Account::from_json(Json::parse(R"({"profile_dir": null, "port": 1.9})"));
    EXPECT_EQ(a.profile_dir, "");
    EXPECT_EQ(a.port, 1);
}

TEST(Records, Server) {
    // Protocol and host are trimmed, and an unknown or empty protocol becomes http. A blank host,
    // or a port of 0 or 70000, gives an empty address. IPv6 hosts end up in exactly one pair of
    // brackets whether or not they came with them, and "[]" counts as blank.
    struct Case {
        const char* protocol;
        const char* host;
        int port;
        const char* expected;
    } cases[] = {
        {"SOCKS5 ", "h", 1080, "socks5://h:1080"}, {"ftp", "h", 80, "http://h:80"},
        {"", " h ", 8080, "http://h:8080"},       {"https", "h", 443, "https://h:443"},
        {"http", "h", 0, ""},                     {"http", "h", 70000, ""},
        {"http", "  ", 80, ""},
        {"http", "::1", 8080, "http://[::1]:8080"},
        {"socks5", " [2001:db8::7] ", 1080, "socks5://[2001:db8::7]:1080"},
        {"http", "[]", 80, ""},
    };
    for (const auto& c : cases) {
        ProxyEndpoint p;
        p.protocol = c.protocol;
        p.host = c.host;
        p.port = c.port;
        EXPECT_EQ(p.server(), c.expected) << c.protocol << " " << c.host << " " << c.port;
    }
}

TEST(Records, DisplayRulesInOrder) {
    ProxyEndpoint p;
    p.enabled = false;
    // One second after the epoch, so long expired. The record is now disabled, expired and
    // incomplete at once; each step below removes the reason just shown and lets the next one
    // appear.
    p.expires_at = "1";
    EXPECT_EQ(p.display(), "已停用");
    p.enabled = true;
    EXPECT_EQ(p.display(), "已过期");
    p.expires_at = "";
    EXPECT_EQ(p.display(), "配置不完整");
    p.host = "h";
    p.port = 1;
    EXPECT_EQ(p.display(), "待检测");
    // An empty status reads the same as one that was never checked.
    p.status = "";
    EXPECT_EQ(p.display(), "待检测");
    p.status = PROXY_STATUS_OK;
    EXPECT_EQ(p.display(), "连接正常");
    p.last_ip = "8.8.8.8";
    EXPECT_EQ(p.display(), "正常 · 8.8.8.8");
}

TEST(Records, FingerprintIgnoresCaseAndBlanksButNotSecret) {
    ProxyEndpoint a = usable_proxy();
    ProxyEndpoint b = a;
    // Case and surrounding blanks in the configuration do not count, and neither do status and
    // last_ip, which are results of a check and not configuration.
    b.protocol = " SOCKS5 ";
    b.host = "10.0.0.1 ";
    b.auth_mode = "IP_WHITELIST";
    b.status = PROXY_STATUS_FAILED;
    b.last_ip = "9.9.9.9";
    EXPECT_EQ(a.fingerprint(), b.fingerprint());
    // The secret is compared exactly: a single blank is already a different configuration.
    b.password_secret = " ";
    EXPECT_NE(a.fingerprint(), b.fingerprint());
    // sha256 of the seven lines for a known record
    ProxyEndpoint k;
    k.protocol = "http";
    k.host = "h";
    k.port = 1;
    k.auth_mode = "ip_whitelist";
    EXPECT_EQ(k.fingerprint().size(), 64u);
}

TEST(Records, ExplicitExpiredReadsNumbersAndDates) {
    // Noon is chosen so that the same day's date, read as local midnight, has passed while the
    // next day's has not.
    const double now = local_instant(2024, 5, 1, 12, 0);
    // Numbers may be seconds or milliseconds: 1700000000 and 1700000000000 are the same moment in
    // November 2023. Text that cannot be read as a time, such as month 13, never counts as
    // expired.
    struct Case {
        const char* expires;
        bool expired;
    } cases[] = {
        {"", false},
        {"next week", false},
        {"1700000000", true},
        {"1700000000000", true},
        {"1.7e9", true},
        {"99999999999999", false},  // milliseconds, far in the future
        {"2024-05-01", true},       // local midnight, before noon
        {"2024-05-02", false},
        {"2024-05-01 11:59", true},
        {"2024-05-01T12:00:00", true},  // equal counts as expired
        {"2024-05-01T12:00:01.5", false},
        {"2024-13-01", false},
    };
    for (const auto& c : cases) {
        ProxyEndpoint p;
        p.expires_at = c.expires;
        EXPECT_EQ(p.explicit_expired(now), c.expired) << c.expires;
    }
}

TEST(Records, ExplicitExpiredWithOffsetsComparesInstants) {
    ProxyEndpoint p;
    p.expires_at = "2024-05-01T08:00:00Z";
    const double instant = 1714550400;  // 2024-05-01T08:00:00Z
    EXPECT_TRUE(p.explicit_expired(instant));
    // One second earlier is not yet expired, so together with the line above the limit is exact:
    // expired from the instant itself onwards.
    EXPECT_FALSE(p.explicit_expired(instant - 1));
    // The offset is subtracted to reach UTC: 16:00 minus 8 hours is 08:00Z, and 03:00 at -05:00
    // below becomes 08:00Z as well.
    p.expires_at = "2024-05-01T16:00:00+08:00";
    EXPECT_TRUE(p.explicit_expired(instant));
    EXPECT_FALSE(p.explicit_expired(instant - 1));
    p.expires_at = "2024-05-01T03:00-05:00";
    EXPECT_TRUE(p.explicit_expired(instant));
    EXPECT_FALSE(p.explicit_expired(instant - 1));
    EXPECT_EQ(parse_expiry_instant("1700000000"), parse_expiry_instant("1700000000000"));
}

// The expiry comes from an outside service: texts built to break a pattern
// engine or a number conversion give an answer, never a crash or an escaping
// exception.
TEST(Records, HostileExpiryTextsAreReadWithoutFailing) {
    const double instant = 1714550400;  // 2024-05-01T08:00:00Z
    struct Case {
        std::string name;
        std::string text;
        std::optional<double> expected;  // nothing: not a time
    };
    // Length alone is no ground for refusal: leading zeros and endless fractions still give a
    // time. Values outside a double's range are refused, even the tiny exponent that could have
    // passed as 0. The last case gives its length explicitly, because a plain literal would end at
    // the NUL.
    const std::vector<Case> cases = {
        {"30,000 digits", std::string(30000, '9'), std::nullopt},  // beyond a double: not a time
        {"30,000 digits negative", "-" + std::string(30000, '9'), std::nullopt},
        {"a million digits, a point and zeros", std::string(1000000, '1') + "." + std::string(1000, '0'), std::nullopt},
        {"long zeros before the number", std::string(30000, '0') + "1700000000", 1700000000.0},
        {"huge exponent", "1e99999999999999999999", std::nullopt},
        {"tiny exponent", "1e-99999999999999999999", std::nullopt},
        {"fraction of 400 zeros", "2024-05-01T08:00:00." + std::string(400, '0') + "Z", instant},
        {"fraction of 400 zeros then a one", "2024-05-01T08:00:00." + std::string(400, '0') + "1Z", instant},
        {"fraction of 30,000 nines", "2024-05-01T08:00:00." + std::string(30000, '9') + "Z", instant + 0.999999999},
        {"plus sign", "+1700000000", 1700000000.0},
        {"lone point", ".", std::nullopt},
        {"lone exponent", "1e", std::nullopt},
        {"hour without minutes", "2024-05-01T08", std::nullopt},
        {"dangling colon", "2024-05-01T08:00:", std::nullopt},
        {"point without digits", "2024-05-01T08:00:00.Z", std::nullopt},
        {"offset colon without minutes", "2024-05-01T08:00+08:", std::nullopt},
        {"offset hours only", "2024-05-01T16:00+08", instant},
        {"offset without colon", "2024-05-01T16:00+0800", instant},
        {"three-digit year", "202-05-01", std::nullopt},
        {"thirty thousand dashes", std::string(30000, '-'), std::nullopt},
        {"NUL inside", std::string("1700000000\0", 11), std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<double> got;
        ASSERT_NO_THROW(got = parse_expiry_instant(c.text)) << c.name;
        // Stops here on a mismatch, since the next line dereferences both values.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        // Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so a fraction cannot be expected
        // to match exactly.
        if (got) EXPECT_NEAR(*got, *c.expected, 1e-6) << c.name;
        ProxyEndpoint p;
        p.expires_at = c.text;
        // A disabled record would be shown as such before its expiry is looked at, so this has to
        // be on for the text to reach the parser through display().
        p.enabled = true;
        p.host = "h";
        p.port = 1;
        EXPECT_NO_THROW((void)p.display(instant)) << c.name;
    }
}

TEST(Records, ValidationErrorFirstRuleWins) {
    EXPECT_EQ(ProxyEndpoint().validation_error(), "请先重新检测代理");
    ProxyEndpoint p = usable_proxy();
    // The moment passed equals last_checked, so this result does not depend on when the test runs.
    EXPECT_EQ(p.validation_error(1700000000), "");
    ProxyEndpoint q = p;
    q.enabled = false;
    EXPECT_EQ(q.validation_error(), "代理已停用，请先启用并重新检测代理");
    q = p;
    q.last_checked = 0;
    EXPECT_EQ(q.validation_error(), "请先重新检测代理");
    q = p;
    q.validated_fingerprint = "";
    // An empty stored fingerprint means "never checked", which is a different message from a
    // stored one that no longer matches.
    EXPECT_EQ(q.validation_error(), "请先重新检测代理");
    q = p;
    q.host = "10.0.0.2";
    EXPECT_EQ(q.validation_error(), "代理配置已修改，请先重新检测代理");
    q = p;
    q.expires_at = "1";
    EXPECT_EQ(q.validation_error(), "代理已过期，请先重新检测代理");
    q = p;
    q.last_ip = "";
    EXPECT_EQ(q.validation_error(), "代理没有保存出口IP，请先重新检测代理");
}
