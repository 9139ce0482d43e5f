#include "platform/local_secret.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/base64.h"
#include "common/text.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane {

namespace {

constexpr const char* PREFIX = "dpapi:";
constexpr const char* WRITE_FAILED = "代理密码无法写入 Windows 安全存储：";
constexpr const char* READ_FAILED = "代理密码无法由当前 Windows 用户解密：";

std::mutex key_mutex;
fs::path key_path_override;
fs::path loaded_key_path;
unsigned char loaded_key[crypto_secretbox_KEYBYTES];
bool key_loaded = false;

fs::path default_key_path() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/tmp") / ".local" / "share";
    }
    return base / "orvane" / "local_secret.key";
}

std::string errno_text(int err) { return std::strerror(err); }

bool read_key(const fs::path& path, unsigned char* key, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno_text(errno);
        return false;
    }
    ssize_t n = ::read(fd, key, crypto_secretbox_KEYBYTES);
    ::close(fd);
    if (n != static_cast<ssize_t>(crypto_secretbox_KEYBYTES)) {
        error = "key file is damaged";
        return false;
    }
    return true;
}

// Creates the key file once; a concurrent creator in another process wins or
// loses atomically through link(), and the loser reads the winner's key.
bool create_key(const fs::path& path, unsigned char* key, std::string& error) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    ::chmod(path.parent_path().c_str(), 0700);
    fs::path tmp = path;
    tmp += ".new" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno_text(errno);
        return false;
    }
    unsigned char fresh[crypto_secretbox_KEYBYTES];
    randombytes_buf(fresh, sizeof fresh);
    bool ok = ::write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        error = errno_text(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    sodium_memzero(fresh, sizeof fresh);
    if (rc != 0 && err != EEXIST) {
        error = errno_text(err);
        return false;
    }
    return read_key(path, key, error);
}

// Loads (or on first use creates) the key; `create` is false when decrypting,
// since a missing key can never open an existing value.
bool obtain_key(bool create, unsigned char* key, std::string& error) {
    std::lock_guard<std::mutex> lock(key_mutex);
    if (sodium_init() < 0) {
        error = "libsodium could not be initialised";
        return false;
    }
    fs::path path = key_path_override.empty() ? default_key_path() : key_path_override;
    if (key_loaded && loaded_key_path == path) {
        std::memcpy(key, loaded_key, crypto_secretbox_KEYBYTES);
        return true;
    }
    std::string read_error;
    bool ok = read_key(path, key, read_error);
    if (!ok) {
        if (!create || fs::exists(path)) {
            error = read_error;
            return false;
        }
        if (!create_key(path, key, error)) return false;
    }
    std::memcpy(loaded_key, key, crypto_secretbox_KEYBYTES);
    loaded_key_path = path;
    key_loaded = true;
    return true;
}

}  // namespace

void set_local_secret_key_file(const fs::path& path) {
    std::lock_guard<std::mutex> lock(key_mutex);
    key_path_override = path;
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
    std::string blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + value.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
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
    sodium_memzero(key, sizeof key);
    if (rc != 0) throw AppError(std::string(READ_FAILED) + "the data was protected under another key");
    if (!is_valid_utf8(clear)) throw AppError(std::string(READ_FAILED) + "decrypted bytes are not UTF-8 text");
    return clear;
}

}  // namespace orvane
