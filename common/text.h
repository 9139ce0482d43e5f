#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Strips Unicode white space at both ends (UTF-8 in, UTF-8 out).
std::string trim(std::string_view text);
std::string to_lower_ascii(std::string_view text);
// Full Unicode case folding, for case-insensitive comparisons of names.
std::string case_fold(std::string_view text);
bool equals_case_folded(std::string_view a, std::string_view b);
// Number of Unicode code points.
size_t char_count(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string replace_all(std::string text, std::string_view from, std::string_view to);
bool is_valid_utf8(std::string_view text);
// At most max_bytes of `text` on one line, cut at a character and marked
// with "…" when cut: what an error message may quote of outside data.
// Control characters become blanks and undecodable bytes U+FFFD.
std::string text_excerpt(std::string_view text, size_t max_bytes = 120);

}  // namespace orvane
