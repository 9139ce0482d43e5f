#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// A file or folder name takes at most 255 bytes on the file systems the
// program runs on (255 UTF-16 units on Windows, which UTF-8 bytes never
// undercount). The program also writes siblings with longer names beside
// some files (".{name}.{pid}.{random}.tmp" while replacing one, lock files):
// a name keeps room for them.
inline constexpr std::size_t FILE_NAME_MAX_BYTES = 255;
inline constexpr std::size_t FILE_NAME_SIBLING_ROOM = 48;

// The bytes of UTF-8 a name may take so that the name followed by `suffix`
// (".xlsx"), and its siblings, are valid names.
std::size_t name_byte_budget(std::string_view suffix);

// Empty when `name` followed by `suffix` makes a valid name; else the
// operator's message, saying the limit in characters as typed:
// "{what}过长：最多 {n} 个汉字（或 {m} 个字母、数字），当前 {k} 个字。请缩短后再继续。"
std::string name_length_problem(std::string_view what, const std::string& name, std::string_view suffix = {});

}  // namespace orvane
