/*
 * Pins the text codecs, the digest, the regex wrapper and the URL helpers to fixed pairs of input
 * and expected result. The codec tables run both ways, encoding the plain side and decoding the
 * coded side back, while the refusal table checks a failed decode's return value and its output
 * string together.
 */
#include "common/base64.h"
#include "common/digest.h"
#include "common/regex.h"
#include "common/url_parts.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Base64, RoundTripsEveryPaddingLength) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The last row gives an explicit length because a plain literal would end at its leading zero
    // byte. Bytes 00 FF FE split into the six-bit values 0, 15, 63 and 62, hence "AP/+".
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"user:pa:ss", "dXNlcjpwYTpzcw=="},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        std::string back;
        ASSERT_TRUE(base64_decode(c.text, back)) << c.text;
        EXPECT_EQ(back, c.bytes);
    }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
    // "Zh==" and "Zm9=" have valid length and padding but nonzero spare bits: accepting them would
    // give "f" and "fo" a second spelling each.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "====", "Zg=a"}) {
        // Filled beforehand so that the emptiness check proves a failed decode clears the caller's
        // string.
        std::string out = "left over";
        EXPECT_FALSE(base64_decode(bad, out)) << bad;
        EXPECT_TRUE(out.empty()) << bad;
    }
}

TEST(Sha256, HexDigestOfKnownTexts) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Regex, SearchFullMatchAndReplaceWithUnicodeClasses) {
    Regex followers(R"((?:粉丝|fans?)[：:\s]*([0-9]+(?:\.[0-9]+)?\s*[万wW亿]?))", Regex::CASELESS);
    auto m = followers.search("昵称 FANS：\u3000 1.2万 关注");
    ASSERT_TRUE(m);
    // The match also covers the label and separators, so group holds the first capture here, not
    // the whole matched text.
    EXPECT_EQ(m->group, "1.2万");
    EXPECT_FALSE(followers.search("没有数字"));

    Regex host_port("([^:\\s]+):([0-9]{1,5})");
    auto whole = host_port.full_match("1.2.3.4:8080");
    ASSERT_TRUE(whole);
    // The groups list leaves out the whole match: index 0 is the first parenthesis. The size must
    // hold before the entries are dereferenced.
    ASSERT_EQ(whole->groups.size(), 2u);
    EXPECT_EQ(*whole->groups[0], "1.2.3.4");
    EXPECT_EQ(*whole->groups[1], "8080");
    EXPECT_FALSE(host_port.full_match("1.2.3.4:8080x"));
    EXPECT_FALSE(host_port.full_match(" 1.2.3.4:8080"));
    EXPECT_FALSE(host_port.full_match(std::string("\xff\xfe:80", 5))) << "invalid UTF-8 never matches";

    Regex blanks(R"(\s+)");
    EXPECT_EQ(blanks.replace_all("a \u3000 b\tc", " "), "a b c");
    EXPECT_EQ(blanks.replace_all(std::string(5000, 'x') + "  y", ""), std::string(5000, 'x') + "y");
}

TEST(UrlHost, ReadsTheHostOfEveryAddressForm) {
    struct Case {
        const char* url;
        const char* host;
        int port;
    };
    // Port 0 stands for a missing port as well as an unusable one. 99999 exceeds 65535 yet leaves
    // the host readable, whereas the unbalanced bracket loses both.
    const Case cases[] = {
        {"https://Proxy.Example:8443/api", "proxy.example", 8443},
        {"http://user:pw@LOCALHOST/x", "localhost", 0},
        {"ws://127.0.0.1:9222/devtools/browser/abc", "127.0.0.1", 9222},
        {"http://[::1]:8080", "::1", 8080},
        {"http://[::1:8080", "", 0},  // unbalanced bracket
        {"no scheme at all", "", 0},
        {"http://host:99999/", "host", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url_host(c.url), c.host) << c.url;
        EXPECT_EQ(url_port_or_zero(c.url), c.port) << c.url;
    }
}

TEST(PercentCoding, EncodesQueryValuesAndDecodesThemBack) {
    // Encoding works on UTF-8 bytes, so one Chinese character becomes three escapes, and a space
    // becomes %20, not a plus sign.
    const std::pair<std::string, std::string> cases[] = {
        {"acct-B_1.~", "acct-B_1.~"},
        {"账号 甲", "%E8%B4%A6%E5%8F%B7%20%E7%94%B2"},
        {"a&b=c+d/e?f#g%", "a%26b%3Dc%2Bd%2Fe%3Ff%23g%25"},
        {std::string("\x00\xff", 2), "%00%FF"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(percent_encode(text), encoded);
        EXPECT_EQ(percent_decode(encoded), text);
    }
}

}  // namespace
}  // namespace orvane
