/*
 * Hashes a byte string in one call and spells the digest in lower-case hex, high nibble first, so
 * the 32 bytes of SHA-256 become 64 characters.
 */
#include "common/digest.h"

#include <openssl/evp.h>

namespace orvane {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* HEX = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace orvane
