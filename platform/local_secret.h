#pragma once

#include <filesystem>
#include <string>

namespace orvane {

// Protects a secret for the current user. The stored form is "dpapi:" followed
// by standard Base64 of the protected bytes; the empty text stays empty.
std::string protect_local_secret(const std::string& value);
// Reverses protect_local_secret. Clear text is never accepted.
std::string unprotect_local_secret(const std::string& value);

// The per-user key file of the Linux protector: in the user's data folder
// ($XDG_DATA_HOME, else the home from $HOME or, when that is unset, from the
// user database), created on first protection with mode 0600. A key file that
// is not this user's own, or that others may access, is refused. Setting a
// path replaces the default for the whole process; an empty path restores
// the default. Empty when the user has no home.
void set_local_secret_key_file(const std::filesystem::path& path);
std::filesystem::path local_secret_key_file();

enum class LocalSecretKeyState { present, missing, unusable };
struct LocalSecretKeyCheck {
    LocalSecretKeyState state = LocalSecretKeyState::present;
    std::filesystem::path file;
    // Why the key cannot be used; for a missing key, what that means for
    // values protected earlier.
    std::string message;
};
// Looks at the key file without creating it. Start-up uses it to say, before
// anything is protected anew, that stored secrets lost their key: the next
// protection would otherwise create a new key without a word.
LocalSecretKeyCheck check_local_secret_key();
// Names the missing key file and what the operator has to do again.
std::string lost_local_secret_key_message(const std::filesystem::path& key_file);

}  // namespace orvane
