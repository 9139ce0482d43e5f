#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// One compiled UTF-8 pattern with Unicode character classes (\s covers CJK
// blanks). Matching is linear in backtracking-free patterns and bounded by
// the engine's match limit otherwise, so it is safe on outside text; text
// that is not valid UTF-8 never matches.
class Regex {
public:
    enum Option : std::uint32_t { NONE = 0, CASELESS = 1 };

    // Throws AppError for a pattern that does not compile (a program error).
    explicit Regex(const char* pattern, std::uint32_t options = NONE);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    struct Match {
        size_t start = 0;  // byte offsets of the whole match
        size_t end = 0;
        std::string group;                              // first capture, empty when unset
        std::vector<std::optional<std::string>> groups;  // every capture, 1-based index - 1
    };

    // The first match anywhere in the text.
    std::optional<Match> search(std::string_view text) const;
    // A match that covers the whole text.
    std::optional<Match> full_match(std::string_view text) const;
    // Every match replaced; "$1" in the replacement names a capture. The
    // text comes back unchanged when it cannot be matched at all.
    std::string replace_all(std::string_view text, std::string_view replacement) const;

private:
    void* code_ = nullptr;  // pcre2_code, kept out of this header
};

}  // namespace orvane
