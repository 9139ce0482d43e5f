#pragma once

#include <filesystem>
#include <string>

namespace orvane {

// Protects a secret for the current user. The stored form is "dpapi:" followed
// by standard Base64 of the protected bytes; the empty text stays empty.
std::string protect_local_secret(const std::string& value);
// Reverses protect_local_secret. Clear text is never accepted.
std::string unprotect_local_secret(const std::string& value);

// The per-user key file of the Linux protector (created on first use, mode
// 0600). Setting a path replaces the default for the whole process; an empty
// path restores the default.
void set_local_secret_key_file(const std::filesystem::path& path);
std::filesystem::path local_secret_key_file();

}  // namespace orvane
