#pragma once

// Windows only: the system speaks UTF-16, the program UTF-8. Internal to
// platform/.

#include <string>
#include <string_view>

namespace orvane::windows {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's own text for an error code (in the system's language).
std::string error_text(unsigned long code);
// The same for GetLastError().
std::string last_error_text();

}  // namespace orvane::windows
