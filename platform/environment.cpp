#include "platform/environment.h"

#include "common/app_info.h"

#include <cstdlib>

namespace orvane {

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

void set_environment_variable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

const char* path_list_separator() { return ":"; }

void add_library_search_folder(const std::filesystem::path& folder) {
    std::string joined = path_text(folder);
    auto path = environment_variable("PATH");
    if (path && !path->empty()) joined += path_list_separator() + *path;
    set_environment_variable("PATH", joined);
}

std::vector<std::string> ui_font_substitutes() {
    return {"Noto Sans CJK SC", "Noto Sans CJK", "WenQuanYi Micro Hei"};
}

}  // namespace orvane
