#include "common/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvane {

namespace {

// Decodes one code point at i; invalid bytes count as themselves so that
// trimming never eats into damaged text. The decoder works on 32-bit
// offsets, so it is handed at most one code point's bytes at a time: texts
// of 2 GiB and more would otherwise wrap its length.
UChar32 next_cp(std::string_view s, size_t& i) {
    UChar32 c = 0;
    int32_t used = 0;
    const int32_t window = static_cast<int32_t>(std::min<size_t>(4, s.size() - i));
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data() + i), used, window, c);
    i += static_cast<size_t>(used);
    return c;
}

// The end of the run of ASCII bytes starting at i, eight bytes at a time:
// most text is ASCII, and a check of a whole file must not crawl.
size_t ascii_run_end(std::string_view s, size_t i) {
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

// Negative values from damaged bytes are no space. The four separators 0x1C to 0x1F lack the
// Unicode White_Space property and are added by hand.
bool is_space(UChar32 c) { return c >= 0 && (u_isUWhiteSpace(c) || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F); }

}  // namespace

std::string trim(std::string_view text) {
    const size_t n = text.size();
    size_t begin = 0;
    while (begin < n) {
        size_t i = begin;
        UChar32 c = next_cp(text, i);
        if (!is_space(c)) break;
        begin = i;
    }
    size_t end = begin;
    size_t i = begin;
    while (i < n) {
        UChar32 c = next_cp(text, i);
        if (!is_space(c)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

std::string case_fold(std::string_view text) {
    // Most names are ASCII and CJK, whose folding is ASCII's lower case and
    // nothing: only a text with a character that folding changes needs the
    // full conversion (a folder scan folds every path it finds).
    std::string quick(text);
    bool simple = true;
    for (size_t i = 0; i < quick.size();) {
        const unsigned char b = static_cast<unsigned char>(quick[i]);
        if (b < 0x80) {
            if (b >= 'A' && b <= 'Z') quick[i] = static_cast<char>(b - 'A' + 'a');
            ++i;
            continue;
        }
        const UChar32 c = next_cp(text, i);
        // CJK, kana, Hangul and Yi have no case at all: the common non-ASCII
        // letters of a name are settled without the property lookup.
        const bool caseless_script = (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3);
        if (c < 0 || (!caseless_script && u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED))) {
            simple = false;
            break;
        }
    }
    if (simple) return quick;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool equals_case_folded(std::string_view a, std::string_view b) { return case_fold(a) == case_fold(b); }

size_t char_count(std::string_view text) {
    size_t count = 0;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const size_t ascii_end = ascii_run_end(text, i);
        count += ascii_end - i;
        i = ascii_end;
        if (i == n) break;
        next_cp(text, i);
        ++count;
    }
    return count;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap for a longer suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(separator, start);
        if (pos == std::string_view::npos) {
            // The rest is added even when empty, so "a," gives "a" and "", and empty text gives
            // one empty part.
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty search text is found at every position, so the loop would not end.
    if (from.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Steps past the inserted text, so replacing "a" by "aa" does not match its own output.
        pos += to.size();
    }
    return text;
}

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        i = ascii_run_end(text, i);
        if (i < n && next_cp(text, i) < 0) return false;
    }
    return true;
}

std::string text_excerpt(std::string_view text, size_t max_bytes) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        UChar32 c = next_cp(text, i);
        std::string_view piece = text.substr(start, i - start);
        std::string shown;
        if (c < 0)
            shown = "\xEF\xBF\xBD";
        else if (c < 0x20 || c == 0x7F)
            shown = " ";
        else
            shown = std::string(piece);
        if (out.size() + shown.size() > max_bytes) {
            out += "…";
            break;
        }
        out += shown;
    }
    return out;
}

}  // namespace orvane
