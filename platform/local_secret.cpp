/*
 * Encrypts secrets with libsodium's secretbox under a key kept in a per-user file, and turns them
 * back into text. Protecting and unprotecting both get the key from obtain_key, which tries a
 * process-wide cache, then the file, and creates the file only for protecting. The stored text is
 * a prefix and the Base64 of nonce, authentication tag and ciphertext in that order. The start-up
 * check reads the file directly, so it neither fills the cache nor creates a key.
 */
#include "platform/local_secret.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/base64.h"
#include "common/text.h"
#include "platform/file_replace.h"

#include <fmt/format.h>

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane {

namespace {

// Six characters long, which unprotect_local_secret relies on when it cuts the prefix off with
// substr(6).
constexpr const char* PREFIX = "dpapi:";
constexpr const char* WRITE_FAILED = "代理密码无法写入 Windows 安全存储：";
constexpr const char* READ_FAILED = "代理密码无法由当前 Windows 用户解密：";
constexpr const char* NO_HOME = "无法确定当前用户的主目录，密钥文件没有存放位置。";

// Guards the four variables below. It is not recursive, so code that already holds it, such as
// obtain_key, must not call local_secret_key_file().
std::mutex key_mutex;
fs::path key_path_override;
// The cached key counts only for this path. If the path in force changes, obtain_key reads the
// file at the new place.
fs::path loaded_key_path;
unsigned char loaded_key[crypto_secretbox_KEYBYTES];
bool key_loaded = false;

// Asks the user database for the effective user's home. sysconf may give no size, hence the 16384
// byte fallback. The strings in entry point into buffer, so the folder is copied into a path
// before buffer goes away. No entry or an empty home gives an empty path.
fs::path user_home_folder() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return {};
    return fs::path(found->pw_dir);
}

// The key's place: the user's data folder. Without HOME (a service, a
// cron job) the home comes from the user database, never from a folder that
// every user shares. Empty when the user has no home at all.
fs::path default_key_path() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    // A relative XDG_DATA_HOME is ignored, since the key's place would then move with the working
    // directory. Without it, a HOME of /home/a gives /home/a/.local/share/orvane/local_secret.key.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        fs::path home_dir = home && *home ? fs::path(home) : user_home_folder();
        if (home_dir.empty()) return {};
        base = home_dir / ".local" / "share";
    }
    return base / "orvane" / "local_secret.key";
}

std::string quoted(const fs::path& path) { return "“" + path_text(path) + "”"; }

// Missing is kept apart from refused because only a missing file may lead to a new key. A refused
// one is reported and left as it is.
enum class KeyRead { loaded, missing, refused };

// Reads the key, refusing a file that another user could have planted or
// read: it must be a regular file of this user that nobody else may access.
KeyRead read_key(const fs::path& path, unsigned char* key, std::string& error) {
    // O_NONBLOCK keeps the open from hanging when a FIFO lies at this path. The checks below use
    // the open descriptor, so the file they judge is the one that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return KeyRead::missing;
        error = "无法读取密钥文件" + quoted(path) + "：" + system_reason(err);
        return KeyRead::refused;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "无法读取密钥文件" + quoted(path) + "：" + system_reason(errno);
        ::close(fd);
        return KeyRead::refused;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "密钥文件" + quoted(path) + "不是普通文件，程序拒绝使用它。";
    } else if (st.st_uid != ::geteuid()) {
        error = "密钥文件" + quoted(path) + "不属于当前用户，可能是其他用户放置的，程序拒绝使用它。";
    } else if ((st.st_mode & 077) != 0) {
        // The mask keeps the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0
        // and passes.
        error = fmt::format("密钥文件{}允许其他用户访问（权限 {:04o}），程序拒绝使用它。请确认密钥没有外泄后把权限改为 0600。",
                            quoted(path), st.st_mode & 07777);
    } else if (st.st_size != static_cast<off_t>(crypto_secretbox_KEYBYTES) ||
               ::read(fd, key, crypto_secretbox_KEYBYTES) != static_cast<ssize_t>(crypto_secretbox_KEYBYTES)) {
        error = "密钥文件" + quoted(path) + "已损坏。";
    }
    ::close(fd);
    // The text doubles as the verdict, so callers must pass error in empty. The key is wiped
    // because a short read may have filled part of it.
    if (!error.empty()) {
        sodium_memzero(key, crypto_secretbox_KEYBYTES);
        return KeyRead::refused;
    }
    return KeyRead::loaded;
}

// Creates the key file once; of two creators (threads or processes) exactly
// one places its key and the other reads the winner's.
bool create_key(const fs::path& path, unsigned char* key, std::string& error) {
    const fs::path folder = path.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        error = "无法创建密钥文件夹" + quoted(folder) + "：" + system_reason(ec);
        return false;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        error = "无法创建密钥文件夹" + quoted(folder) + "：" + system_reason(errno);
        return false;
    }
    // Whoever owns the folder can swap the key under us.
    if (st.st_uid != ::geteuid()) {
        error = "密钥文件夹" + quoted(folder) + "不属于当前用户，程序拒绝在其中创建密钥。";
        return false;
    }
    ::chmod(folder.c_str(), 0700);
    unsigned char fresh[crypto_secretbox_KEYBYTES];
    randombytes_buf(fresh, sizeof fresh);
    FileReplaceOptions options;
    // A creator that comes second must fail here: overwriting the key would make values encrypted
    // under the first one unreadable.
    options.replace_existing = false;
    options.mode = fs::perms::owner_read | fs::perms::owner_write;
    try {
        replace_file(path, std::string_view(reinterpret_cast<const char*>(fresh), sizeof fresh), options);
    } catch (const FileReplaceError& e) {
        // An existing target means another creator was faster, which is no failure. Control goes
        // on to read that key.
        if (!e.target_exists()) {
            sodium_memzero(fresh, sizeof fresh);
            error = "无法创建密钥文件" + quoted(path) + "：" + system_reason(e.code());
            return false;
        }
    }
    sodium_memzero(fresh, sizeof fresh);
    // The key is taken from the file, not from fresh, which may have lost the race. The winner's
    // file also has to pass the checks of read_key.
    KeyRead read = read_key(path, key, error);
    if (read == KeyRead::missing) error = "密钥文件" + quoted(path) + "刚创建就不见了。";
    return read == KeyRead::loaded;
}

// Loads (or on first use creates) the key; `create` is false when decrypting,
// since a missing key can never open an existing value.
bool obtain_key(bool create, unsigned char* key, std::string& error) {
    // Held to the end, so that threads of this process load or create the key one after the other.
    std::lock_guard<std::mutex> lock(key_mutex);
    if (sodium_init() < 0) {
        error = "libsodium could not be initialised";
        return false;
    }
    fs::path path = key_path_override.empty() ? default_key_path() : key_path_override;
    if (path.empty()) {
        error = NO_HOME;
        return false;
    }
    // A cached key is returned without a look at the file, so a process that has loaded it keeps
    // working after the file is deleted.
    if (key_loaded && loaded_key_path == path) {
        std::memcpy(key, loaded_key, crypto_secretbox_KEYBYTES);
        return true;
    }
    switch (read_key(path, key, error)) {
        case KeyRead::loaded:
            break;
        case KeyRead::refused:
            return false;
        case KeyRead::missing:
            if (!create) {
                error = lost_local_secret_key_message(path);
                return false;
            }
            if (!create_key(path, key, error)) return false;
            break;
    }
    // Reached only with a key that read_key accepted, whether the file was found or just created.
    std::memcpy(loaded_key, key, crypto_secretbox_KEYBYTES);
    loaded_key_path = path;
    key_loaded = true;
    return true;
}

}  // namespace

std::string lost_local_secret_key_message(const fs::path& key_file) {
    return "密钥文件" + quoted(key_file) +
           "不存在，已保存的代理密码和账号登录信息（Cookie 备份）无法再解密。请在代理设置中重新填写代理密码，并重新登录这些账号。";
}

LocalSecretKeyCheck check_local_secret_key() {
    LocalSecretKeyCheck check;
    check.file = local_secret_key_file();
    if (check.file.empty()) {
        check.state = LocalSecretKeyState::unusable;
        check.message = NO_HOME;
        return check;
    }
    unsigned char key[crypto_secretbox_KEYBYTES];
    // On refusal read_key itself fills the message. A present key leaves it empty.
    switch (read_key(check.file, key, check.message)) {
        case KeyRead::loaded:
            check.state = LocalSecretKeyState::present;
            break;
        case KeyRead::missing:
            check.state = LocalSecretKeyState::missing;
            check.message = lost_local_secret_key_message(check.file);
            break;
        case KeyRead::refused:
            check.state = LocalSecretKeyState::unusable;
            break;
    }
    sodium_memzero(key, sizeof key);
    return check;
}

void set_local_secret_key_file(const fs::path& path) {
    std::lock_guard<std::mutex> lock(key_mutex);
    key_path_override = path;
    // Drops the cached key even if the path is the same, so the next use reads the file again.
    key_loaded = false;
}

fs::path local_secret_key_file() {
    std::lock_guard<std::mutex> lock(key_mutex);
    return key_path_override.empty() ? default_key_path() : key_path_override;
}

std::string protect_local_secret(const std::string& value) {
    if (value.empty()) return {};
    unsigned char key[crypto_secretbox_KEYBYTES];
    std::string error;
    if (!obtain_key(true, key, error)) throw AppError(WRITE_FAILED + error);
    // Room for a 24 byte nonce, a 16 byte tag and ciphertext as long as the value. Ten bytes of
    // text make 50 bytes, which become 68 Base64 characters after the prefix.
    std::string blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + value.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
    // The nonce must be new for each call, since repeating one under the same key breaks the
    // encryption. It also makes equal values look different when stored.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(value.data()),
                          value.size(), nonce, key);
    sodium_memzero(key, sizeof key);
    return std::string(PREFIX) + base64_encode(blob);
}

std::string unprotect_local_secret(const std::string& value) {
    if (value.empty()) return {};
    if (!starts_with(value, PREFIX)) throw AppError("代理密码不是受保护格式，请在代理设置中重新填写。");
    std::string blob;
    if (!base64_decode(value.substr(6), blob)) throw AppError(std::string(READ_FAILED) + "invalid Base64 data");
    // The subtractions below need this minimum. With 39 bytes cipher_len would be 15, and taking
    // 16 from it would wrap round to a huge size.
    if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        throw AppError(std::string(READ_FAILED) + "protected data is too short");
    unsigned char key[crypto_secretbox_KEYBYTES];
    std::string error;
    if (!obtain_key(false, key, error)) throw AppError(READ_FAILED + error);
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
    size_t cipher_len = blob.size() - crypto_secretbox_NONCEBYTES;
    std::string clear(cipher_len - crypto_secretbox_MACBYTES, '\0');
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                        nonce + crypto_secretbox_NONCEBYTES, cipher_len, nonce, key);
    // Wiped before the result is examined, so the throws below leave no key on the stack.
    sodium_memzero(key, sizeof key);
    // The tag check fails for altered bytes as well as for another key, and both end here.
    if (rc != 0) throw AppError(std::string(READ_FAILED) + "the data was protected under another key");
    if (!is_valid_utf8(clear)) throw AppError(std::string(READ_FAILED) + "decrypted bytes are not UTF-8 text");
    return clear;
}

}  // namespace orvane
