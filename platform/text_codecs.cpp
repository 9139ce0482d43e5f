#include "platform/text_codecs.h"

#ifdef _WIN32
#include "platform/windows_text.h"

// clang-format off
#include <windows.h>
// clang-format on
#else
#include <unicode/ucnv.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#endif

namespace orvane {

#ifdef _WIN32

namespace {
constexpr UINT GB18030_CODE_PAGE = 54936;
// GBK, GB18030's two-byte part: for a system without the full code page
// (Wine has only this one).
constexpr UINT GBK_CODE_PAGE = 936;
}

std::optional<std::string> gb18030_to_utf8(std::string_view bytes) {
    if (bytes.empty()) return std::string();
    static const UINT code_page = ::IsValidCodePage(GB18030_CODE_PAGE) ? GB18030_CODE_PAGE : GBK_CODE_PAGE;
    const int n = ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(),
                                        static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                          n);
    return windows::narrow(wide);
}

std::optional<std::string> idna_to_ascii(std::string_view utf8_host) {
    if (utf8_host.empty()) return std::nullopt;
    const std::wstring wide = windows::wide(utf8_host);
    // Unassigned code points are refused, as ICU's default does.
    const int n = ::IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (::IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), out.data(), n) <= 0) return std::nullopt;
    return windows::narrow(out);
}

#else

std::optional<std::string> gb18030_to_utf8(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open("GB18030", &status), &ucnv_close);
    if (U_FAILURE(status)) return std::nullopt;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    std::u16string wide(bytes.size() + 1, u'\0');
    status = U_ZERO_ERROR;
    int32_t length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                   static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    icu::UnicodeString(wide.data(), length).toUTF8String(out);
    return out;
}

std::optional<std::string> idna_to_ascii(std::string_view utf8_host) {
    static UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* handle = uidna_openUTS46(UIDNA_DEFAULT, &status);
        return U_SUCCESS(status) ? handle : nullptr;
    }();
    if (!idna) return std::nullopt;
    std::string out(512, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(idna, utf8_host.data(), static_cast<int32_t>(utf8_host.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    uint32_t errors = info.errors & ~static_cast<uint32_t>(UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                                           UIDNA_ERROR_HYPHEN_3_4);
    if (U_FAILURE(status) || errors != 0 || n <= 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
}

#endif

}  // namespace orvane
