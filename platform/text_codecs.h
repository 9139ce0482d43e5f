#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Conversions whose tables live in the system on Windows (its code pages and
// its IDN calls) and in ICU's data on Linux; the Windows build carries no ICU
// data.

// Bytes in GB18030 (a superset of GBK) as UTF-8; nothing when they are not
// valid GB18030.
std::optional<std::string> gb18030_to_utf8(std::string_view bytes);

// A UTF-8 host name in the ASCII form of internationalised domain names;
// nothing when it is no valid name. Hyphen placement is not checked: a
// resolver accepts such names.
std::optional<std::string> idna_to_ascii(std::string_view utf8_host);

}  // namespace orvane
