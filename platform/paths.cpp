/*
 * Reduces paths to comparable text keys, on which both equality and containment are decided; blank
 * input gives an empty key, which matches nothing.
 */
#include "platform/paths.h"

#include "common/app_info.h"
#include "common/text.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace orvane {

std::string path_key(std::string_view path) {
    std::string text = trim(path);
    if (text.empty()) return {};
    std::error_code ec;
    fs::path p = path_from_text(text);
    fs::path absolute = fs::absolute(p, ec);
    // If no absolute form can be had, the path is compared as given.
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
    return !ka.empty() && ka == path_key(b);
}

bool path_is_inside(std::string_view path, std::string_view root) {
    std::string kp = path_key(path);
    std::string kr = path_key(root);
    if (kp.empty() || kr.empty() || kp == kr) return false;
    // The closing separator keeps /data/ab from counting as inside /data/a; the root / already
    // ends in one.
    if (kr.back() != '/' && kr.back() != '\\') kr.push_back(fs::path::preferred_separator);
    return starts_with(kp, kr);
}

}  // namespace orvane
