#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace orvane {

// One entry of a folder as the system lists it.
struct FolderEntry {
    enum class Kind { file, folder, link, other };
    std::string name;  // UTF-8, no separator
    Kind kind = Kind::other;
};

// The separator the system puts between a folder and its entries.
#ifdef _WIN32
inline constexpr char FOLDER_SEPARATOR = '\\';
#else
inline constexpr char FOLDER_SEPARATOR = '/';
#endif

// The entries of `folder` (UTF-8) without "." and "..", appended to `out`,
// each with its kind as the listing gives it: a link is a link, never what
// it points to, and no entry is looked at on its own unless the system
// leaves its kind open. Scans of large trees call this once per folder, so
// it builds no path objects. Sets `error` when the folder cannot be opened
// or read to its end (what was read stays in `out`).
void list_folder(const std::string& folder, std::vector<FolderEntry>& out, std::error_code& error);

}  // namespace orvane
