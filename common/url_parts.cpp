/*
 * Splits URLs into their parts, checks ports and converts percent escapes. split_url cuts the text
 * from the outside in: scheme, authority, fragment, query and path, then user data, host and port
 * within the authority. It keeps the port as raw text, and url_port later checks and converts it.
 * url_host and url_port_or_zero wrap these two for callers that want an empty value instead of an
 * AppError.
 */
#include "common/url_parts.h"

#include "common/app_error.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orvane {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string lower_host(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    // Plain ASCII needs no ICU conversion and is lowered byte by byte.
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the system language; Turkish rules, for
    // instance, would lower "I" differently.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string percent_encode(std::string_view text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    // Works on bytes, so "é" becomes "%C3%A9". The unsigned type keeps c >> 4 within 0 to 15 for
    // bytes from 0x80 up.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the '%'. An incomplete or non-hex escape is copied as it
        // stands, and '+' is not turned into a blank.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits, and the loop skips the '%'. Output is not decoded again:
                // "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    std::string_view rest = url;

    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
        bool valid = true;
        for (size_t i = 0; i < colon; ++i)
            if (!is_scheme_char(rest[i])) valid = false;
        if (valid) {
            std::string scheme(rest.substr(0, colon));
            for (char& c : scheme)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            parts.scheme = scheme;
            rest = rest.substr(colon + 1);
        }
    }

    std::string_view netloc;
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        // With none of these characters end is npos; the authority then takes all the text and
        // nothing remains for the path.
        size_t end = rest.find_first_of("/?#");
        netloc = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        parts.has_netloc = true;
    }
    // The fragment goes first and is dropped, so a '?' inside it does not start a query.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        parts.has_query = true;
        parts.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    parts.path = std::string(rest);

    bool open_bracket = netloc.find('[') != std::string_view::npos;
    bool close_bracket = netloc.find(']') != std::string_view::npos;
    // Looks for the brackets anywhere in the authority, user data included.
    if (open_bracket != close_bracket) throw AppError("代理地址中的 IPv6 地址格式无效。");

    std::string_view hostinfo = netloc;
    // The last '@' ends the user data and the first ':' inside it ends the name: "u:p@ss@h" gives
    // user "u", password "p@ss" and host "h". Escapes stay as written, since percent_decode is not
    // called here.
    if (size_t at = netloc.rfind('@'); at != std::string_view::npos) {
        parts.has_userinfo = true;
        std::string_view userinfo = netloc.substr(0, at);
        hostinfo = netloc.substr(at + 1);
        size_t sep = userinfo.find(':');
        parts.username = std::string(userinfo.substr(0, sep));
        if (sep != std::string_view::npos) {
            parts.has_password = true;
            parts.password = std::string(userinfo.substr(sep + 1));
        }
    }

    std::string_view host;
    std::string_view port;
    // Colons inside brackets belong to the address, so the port is sought only after ']':
    // "[::1]:80" gives host "::1" and port "80".
    if (size_t open = hostinfo.find('['); open != std::string_view::npos) {
        std::string_view bracketed = hostinfo.substr(open + 1);
        size_t close = bracketed.find(']');
        host = bracketed.substr(0, close);
        std::string_view after = close == std::string_view::npos ? std::string_view{} : bracketed.substr(close + 1);
        if (size_t c = after.find(':'); c != std::string_view::npos) port = after.substr(c + 1);
    } else {
        size_t c = hostinfo.find(':');
        host = hostinfo.substr(0, c);
        if (c != std::string_view::npos) port = hostinfo.substr(c + 1);
    }
    parts.host = lower_host(host);
    parts.port_text = std::string(port);
    return parts;
}

// No port, or a ':' with nothing after it, is std::nullopt; non-digits or a value above 65535
// throw.
std::optional<int> url_port(const UrlParts& parts) {
    const std::string& text = parts.port_text;
    if (text.empty()) return std::nullopt;
    bool digits = true;
    for (char c : text)
        if (!is_ascii_digit(c)) digits = false;
    if (!digits) throw AppError(fmt::format("代理地址中的端口不是数字：{}", text));
    // Leading zeros are allowed; anything longer than this is out of range anyway.
    size_t first = text.find_first_not_of('0');
    std::string significant = first == std::string::npos ? "0" : text.substr(first);
    // The length test runs first and keeps stoi from overflowing. "00080" is cut to "80" and
    // accepted; "65536" is refused by value.
    if (significant.size() > 5 || std::stoi(significant) > 65535)
        throw AppError(fmt::format("代理地址中的端口超出 0-65535 范围：{}", text));
    return std::stoi(significant);
}

// An empty result means either a URL without a host or one that split_url refused.
std::string url_host(std::string_view url) {
    try {
        return split_url(url).host;
    } catch (const AppError&) {
        return {};
    }
}

// A missing port, an invalid one and a written 0 all give 0.
int url_port_or_zero(std::string_view url) {
    try {
        std::optional<int> port = url_port(split_url(url));
        return port.value_or(0);
    } catch (const AppError&) {
        return 0;
    }
}

}  // namespace orvane
