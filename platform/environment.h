#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// The process environment and what differs between desktops.

// A variable's value; empty when it is unset.
std::optional<std::string> environment_variable(const std::string& name);
void set_environment_variable(const std::string& name, const std::string& value);

// The separator of PATH-like lists (";" on Windows, ":" elsewhere).
const char* path_list_separator();
// Puts `folder` in front of PATH and, where the system has them, among the
// process's library (DLL) search folders. Linux loads the program's
// libraries through the executable's run path, so PATH is all it needs.
void add_library_search_folder(const std::filesystem::path& folder);

// Where Chrome's installer puts chrome.exe on this system, most specific
// first: on Windows the paths the system registers for "chrome.exe" (the
// user's, then the machine's) and the Program Files and per-user folders;
// nothing on Linux, where browsers are found on PATH.
std::vector<std::filesystem::path> installed_chrome_locations();

// Whether a TLS client must be told to trust the system's certificate store:
// on Windows, where the TLS library carries no roots of its own and the
// store is the only place they are; on Linux the library reads the system's
// bundle by itself.
bool tls_roots_from_system_store();

// Faces that stand in, in this order, for the Windows UI font the style
// sheet names where that font is not installed.
std::vector<std::string> ui_font_substitutes();

}  // namespace orvane
