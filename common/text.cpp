/*
 * Helpers for UTF-8 text: trimming, case folding, counting, splitting, joining and replacing.
 * Trimming, counting and validation step through the text with next_cp, which moves the index on
 * and gives a negative value for damaged bytes. Lower-casing, splitting and replacing work on
 * plain bytes.
 */
#include "common/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orvane {

namespace {

// Decodes one code point at i; invalid bytes count as themselves so that
// trimming never eats into damaged text.
UChar32 next_cp(std::string_view s, int32_t& i) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    return c;
}

// Negative values from damaged bytes are no space. The four separators 0x1C to 0x1F lack the
// Unicode White_Space property and are added by hand.
bool is_space(UChar32 c) { return c >= 0 && (u_isUWhiteSpace(c) || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F); }

}  // namespace

std::string trim(std::string_view text) {
    int32_t n = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t i = begin;
        UChar32 c = next_cp(text, i);
        if (!is_space(c)) break;
        begin = i;
    }
    // Scans forward and remembers where the last non-space ended. For "  a b " begin is 2 and end
    // becomes 5, giving "a b"; blank text leaves both at the end and gives "".
    int32_t end = begin;
    int32_t i = begin;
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
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Folding can change the length: "ß" becomes "ss", so "Straße" equals "STRASSE".
    u.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool equals_case_folded(std::string_view a, std::string_view b) { return case_fold(a) == case_fold(b); }

size_t char_count(std::string_view text) {
    size_t count = 0;
    int32_t i = 0;
    int32_t n = static_cast<int32_t>(text.size());
    while (i < n) {
        // A damaged sequence counts as one for each step next_cp takes over it.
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
    int32_t i = 0;
    int32_t n = static_cast<int32_t>(text.size());
    while (i < n) {
        if (next_cp(text, i) < 0) return false;
    }
    return true;
}

}  // namespace orvane
