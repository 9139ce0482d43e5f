/*
 * Converts bytes to base64 text and back, three bytes to four characters at a time, through a
 * 24-bit number. The decoder builds its result aside and hands it over only when the whole text
 * has passed.
 */
#include "common/base64.h"

namespace orvane {

namespace {

constexpr const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of ALPHABET. '=' gives -1 too, so padding is refused wherever the decoder has not
// already counted it.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
        out.push_back(ALPHABET[v & 63]);
    }
    size_t left = bytes.size() - i;
    if (left > 0) {
        // One or two bytes remain and the missing ones count as zero. "Hi" is 0x486900, sextets
        // 18, 6 and 36, hence "SGk=".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(left == 2 ? ALPHABET[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

bool base64_decode(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    std::string decoded;
    decoded.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int a = sextet(text[i]), b = sextet(text[i + 1]);
        if (a < 0 || b < 0) return false;
        int pads = 0;
        // Only the last group may be padded. A '=' in third place without one in fourth leaves
        // pads at 0 and fails in sextet.
        if (last && text[i + 3] == '=') pads = text[i + 2] == '=' ? 2 : 1;
        int c = pads >= 2 ? 0 : sextet(text[i + 2]);
        int d = pads >= 1 ? 0 : sextet(text[i + 3]);
        if (c < 0 || d < 0) return false;
        unsigned v = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12 | static_cast<unsigned>(c) << 6 |
                     static_cast<unsigned>(d);
        // Bits that padding leaves unused must be zero, so one text has one meaning.
        if ((pads == 2 && (v & 0xFFFF) != 0) || (pads == 1 && (v & 0xFF) != 0)) return false;
        decoded.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (pads < 2) decoded.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pads < 1) decoded.push_back(static_cast<char>(v & 0xFF));
    }
    out = std::move(decoded);
    return true;
}

}  // namespace orvane
