#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Standard alphabet, padded (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// Strict: padded to a multiple of four, no other characters, unused bits
// zero. Returns false (and leaves `out` empty) on anything else.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace orvane
