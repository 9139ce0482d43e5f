/*
 * Protects secrets through the Windows data protection API, where the system manages the key.
 * Protecting encrypts the bytes and stores them as a prefix and Base64; unprotecting takes the
 * same steps backwards and accepts only UTF-8 text. The functions that set, return or check a key
 * file do nothing here.
 */
#include "platform/local_secret.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/base64.h"
#include "common/text.h"
#include "platform/windows_text.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>
// clang-format on

namespace fs = std::filesystem;

namespace orvane {

namespace {

constexpr const char* PREFIX = "dpapi:";
constexpr const char* WRITE_FAILED = "代理密码无法写入 Windows 安全存储：";
constexpr const char* READ_FAILED = "代理密码无法由当前 Windows 用户解密：";

// Owns the output buffer that the API allocates and the caller must release with LocalFree. It is
// wiped first because it holds clear text after unprotecting. Never copy one: both copies would
// free the same memory.
struct LocalBlob {
    DATA_BLOB blob{0, nullptr};
    ~LocalBlob() {
        if (blob.pbData) {
            ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
};

}  // namespace

// The user's own protector keeps its key in the user's profile; there is no
// key file of ours to look after.
std::string lost_local_secret_key_message(const fs::path& key_file) {
    return "密钥文件“" + path_text(key_file) +
           "”不存在，已保存的代理密码和账号登录信息（Cookie 备份）无法再解密。请在代理设置中重新填写代理密码，并重新登录这些账号。";
}

// The default result says present with an empty message, so a caller finds no lost key to report.
LocalSecretKeyCheck check_local_secret_key() { return {}; }

void set_local_secret_key_file(const fs::path&) {}

fs::path local_secret_key_file() { return {}; }

std::string protect_local_secret(const std::string& value) {
    if (value.empty()) return {};
    // The API's input type has no const, but the call only reads these bytes.
    DATA_BLOB in{static_cast<DWORD>(value.size()), reinterpret_cast<BYTE*>(const_cast<char*>(value.data()))};
    LocalBlob out;
    // With UI forbidden the call fails instead of showing a prompt. No machine-wide flag is given,
    // so the data is tied to the current user.
    if (!::CryptProtectData(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        throw AppError(WRITE_FAILED + windows::last_error_text());
    return std::string(PREFIX) +
           base64_encode(std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData));
}

std::string unprotect_local_secret(const std::string& value) {
    if (value.empty()) return {};
    if (!starts_with(value, PREFIX)) throw AppError("代理密码不是受保护格式，请在代理设置中重新填写。");
    std::string blob;
    if (!base64_decode(value.substr(6), blob)) throw AppError(std::string(READ_FAILED) + "invalid Base64 data");
    if (blob.empty()) throw AppError(std::string(READ_FAILED) + "protected data is too short");
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
    LocalBlob out;
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        throw AppError(READ_FAILED + windows::last_error_text());
    // Copied by length, since the output carries no terminating zero.
    std::string clear(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
    if (!is_valid_utf8(clear)) throw AppError(std::string(READ_FAILED) + "decrypted bytes are not UTF-8 text");
    return clear;
}

}  // namespace orvane
