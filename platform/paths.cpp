/*
 * Turns a path into a comparison key, then decides equality and containment by comparing keys as
 * plain strings. The path need not exist, but a relative one is resolved against the current
 * directory, so its key depends on that directory. On Windows a separate routine picks a narrow
 * name for an existing path: the full name if it converts, then the short one, then path_text.
 */
#include "platform/paths.h"

#include "common/app_info.h"
#include "common/text.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace orvane {

std::string path_key(std::string_view path) {
    std::string text = trim(path);
    if (text.empty()) return {};
    std::error_code ec;
    fs::path p = path_from_text(text);
    fs::path absolute = fs::absolute(p, ec);
    // When no absolute form can be had, the path is still normalised as given.
    if (ec) absolute = p;
    std::string key = path_text(absolute.lexically_normal());
#ifdef _WIN32
    for (char& ch : key)
        if (ch == '/') ch = '\\';
    key = case_fold(key);
#endif
    while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();
    return key;
}

bool same_path(std::string_view a, std::string_view b) {
    std::string ka = path_key(a);
    // Blank paths have an empty key and equal nothing, not even each other.
    return !ka.empty() && ka == path_key(b);
}

bool path_is_inside(std::string_view path, std::string_view root) {
    std::string kp = path_key(path);
    std::string kr = path_key(root);
    if (kp.empty() || kr.empty() || kp == kr) return false;
    // Without the separator, root "/data/a" would also claim "/data/ab". A root of "/" already
    // ends in one.
    if (kr.back() != '/' && kr.back() != '\\') kr.push_back(fs::path::preferred_separator);
    return starts_with(kp, kr);
}

#ifdef _WIN32

namespace {

// The text in the ANSI code page, or nothing when a character has no place
// in it.
bool in_ansi_code_page(const std::wstring& wide, std::string& out) {
    if (wide.empty()) return false;
    BOOL lossy = FALSE;
    int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0,
                                  nullptr, &lossy);
    if (n <= 0 || lossy) return false;
    out.assign(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, &lossy);
    return !lossy;
}

}  // namespace

std::string narrow_open_name(const std::filesystem::path& existing) {
    std::string narrow;
    const std::wstring full = existing.wstring();
    if (in_ansi_code_page(full, narrow)) return narrow;
    DWORD n = ::GetShortPathNameW(full.c_str(), nullptr, 0);
    if (n > 0) {
        std::wstring shortened(n, L'\0');
        n = ::GetShortPathNameW(full.c_str(), shortened.data(), n);
        // The first call's count includes the terminating null and a successful second call's does
        // not, so the string is cut to fit. A result of 0 leaves it empty and leads to the
        // fallback below.
        shortened.resize(n);
        if (in_ansi_code_page(shortened, narrow)) return narrow;
    }
    return path_text(existing);
}

#else

std::string narrow_open_name(const std::filesystem::path& existing) { return path_text(existing); }

#endif

}  // namespace orvane
