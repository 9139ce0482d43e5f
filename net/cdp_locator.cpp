/*
 * Turns element locators, built in code or written by hand, into CdpLocator values and back into
 * readable text. A locator tests either a tag, an attribute (whole value or prefix) or both, or
 * else an exact text. The factory functions fill the fields directly, while parse() picks the text
 * or the tag form from the opening characters and leaves the bracket part to parse_bracket.
 * Malformed input ends in an AppError quoting what was written.
 */
#include "net/cdp_client.h"

#include "common/text.h"

#include <fmt/format.h>

namespace orvane {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':' || c == '.';
}

[[noreturn]] void bad_locator(std::string_view written) {
    throw AppError(fmt::format("无法识别的元素定位写法：{}", written));
}

// Reads '[A="V"]' / "[A^='V']" starting at pos; leaves pos after the ']'.
void parse_bracket(std::string_view s, size_t& pos, CdpLocator& locator, std::string_view written) {
    if (pos >= s.size() || s[pos] != '[') bad_locator(written);
    ++pos;
    size_t start = pos;
    while (pos < s.size() && is_name_char(s[pos])) ++pos;
    locator.attribute = std::string(s.substr(start, pos - start));
    if (locator.attribute.empty() || pos >= s.size()) bad_locator(written);
    if (s[pos] == '^') {
        locator.match = CdpLocator::Match::prefix;
        ++pos;
    } else {
        locator.match = CdpLocator::Match::equals;
    }
    if (pos >= s.size() || s[pos] != '=') bad_locator(written);
    ++pos;
    if (pos >= s.size() || (s[pos] != '"' && s[pos] != '\'')) bad_locator(written);
    char quote = s[pos++];
    std::string value;
    // A backslash makes the next character literal, so a\"b inside double quotes is stored as a"b.
    // Without this the value would end at the inner quote.
    while (pos < s.size() && s[pos] != quote) {
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
        value += s[pos++];
    }
    if (pos >= s.size()) bad_locator(written);
    ++pos;  // closing quote
    if (pos >= s.size() || s[pos] != ']') bad_locator(written);
    ++pos;
    locator.value = std::move(value);
}

}  // namespace

CdpLocator CdpLocator::attr(std::string name, std::string value) {
    CdpLocator l;
    l.attribute = std::move(name);
    l.value = std::move(value);
    l.match = Match::equals;
    return l;
}

CdpLocator CdpLocator::attr_prefix(std::string name, std::string prefix) {
    CdpLocator l;
    l.attribute = std::move(name);
    l.value = std::move(prefix);
    l.match = Match::prefix;
    return l;
}

CdpLocator CdpLocator::tag_name(std::string tag) {
    CdpLocator l;
    l.tag = std::move(tag);
    return l;
}

CdpLocator CdpLocator::tag_attr(std::string tag, std::string name, std::string value) {
    CdpLocator l = attr(std::move(name), std::move(value));
    l.tag = std::move(tag);
    return l;
}

CdpLocator CdpLocator::exact_text(std::string text) {
    CdpLocator l;
    l.text = std::move(text);
    return l;
}

CdpLocator CdpLocator::parse(std::string_view written) {
    std::string s = trim(written);
    std::string_view v(s);
    if (starts_with(v, "text:") || starts_with(v, "text=")) return exact_text(std::string(v.substr(5)));
    if (starts_with(v, "text ")) {
        // The quotes are optional and only a matching pair is removed: text "OK" and text OK both
        // look for OK. A bare "text" with nothing after it is read as a tag name.
        std::string rest = trim(v.substr(5));
        if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') && rest.back() == rest.front()) {
            return exact_text(rest.substr(1, rest.size() - 2));
        }
        return exact_text(rest);
    }
    CdpLocator locator;
    // The tag stops at ':' and '.', which attribute names may contain. In div.box the scan ends at
    // the dot, and parse_bracket then rejects the rest because it is not a '['.
    size_t pos = 0;
    while (pos < v.size() && is_name_char(v[pos]) && v[pos] != ':' && v[pos] != '.') ++pos;
    locator.tag = std::string(v.substr(0, pos));
    if (pos < v.size()) parse_bracket(v, pos, locator, written);
    // Refuses leftovers after the bracket, as in a[id="x"]b, and empty input, which sets neither a
    // tag nor an attribute test.
    if (pos != v.size() || (locator.tag.empty() && locator.match == Match::none)) bad_locator(written);
    return locator;
}

std::string CdpLocator::describe() const {
    if (text) return fmt::format("text \"{}\"", *text);
    std::string out = tag;
    if (match != Match::none) {
        out += fmt::format("[{}{}=\"{}\"]", attribute, match == Match::prefix ? "^" : "", value);
    }
    return out.empty() ? std::string("*") : out;
}

}  // namespace orvane
