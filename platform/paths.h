#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// The one rule for deciding whether two paths name the same place. Profile
// keys, profile matching in process command lines and media paths all use it.
//
// Linux file systems are case-sensitive, so the key keeps letter case: it is
// the absolute, lexically normalised path (no ".", "..", repeated or trailing
// separators). Symbolic links are not resolved: a profile is known by the path
// the program gave Chrome, which is what appears in command lines.
std::string path_key(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
// True when `path` lies inside `root` (strictly below it).
bool path_is_inside(std::string_view path, std::string_view root);

// The name under which a library that opens files with the C runtime's
// narrow calls (fopen) finds an existing file or folder: its UTF-8 text on
// Linux; on Windows its form in the ANSI code page, or its short form where
// the long one holds characters that code page lacks.
std::string narrow_open_name(const std::filesystem::path& existing);

}  // namespace orvane
