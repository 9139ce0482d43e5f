/*
 * Hashes files in pieces and converts paths to and from UTF-8; the error messages of the digest
 * use that same conversion, so non-ASCII file names stay readable in them.
 */
#include "updater/update_apply.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace updater {

std::string sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UpdateApplyError("无法读取文件：" + path_text(path));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw UpdateApplyError("无法计算文件摘要（SHA-256 不可用）。");
    }
    std::vector<char> chunk(1048576);
    // The last read normally comes up short and sets the stream's fail bit. The loop ends only
    // after the bytes counted by gcount are hashed, so the tail of the file is not lost.
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        std::streamsize got = in.gcount();
        if (got > 0) EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(got));
    }
    if (in.bad()) throw UpdateApplyError("读取文件失败：" + path_text(path));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static const char* HEX = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half goes first, so byte 0x3a becomes "3a".
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 15]);
    }
    return text;
}

std::string path_text(const fs::path& path) {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path path_from_text(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

}  // namespace updater
