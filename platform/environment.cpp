#include "platform/environment.h"

#include "common/app_info.h"

#include <cstdlib>

#ifdef _WIN32
#include "platform/windows_text.h"

#include <windows.h>
#endif

namespace orvane {

#ifdef _WIN32

// The wide forms: the narrow ones read and write the ANSI code page.
std::optional<std::string> environment_variable(const std::string& name) {
    const wchar_t* value = ::_wgetenv(windows::wide(name).c_str());
    if (!value) return std::nullopt;
    return windows::narrow(value);
}

void set_environment_variable(const std::string& name, const std::string& value) {
    const std::wstring wide_name = windows::wide(name);
    const std::wstring wide_value = windows::wide(value);
    // The C runtime's copy for this process, the system's for its children.
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
    ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
}

const char* path_list_separator() { return ";"; }

void add_library_search_folder(const std::filesystem::path& folder) {
    std::string joined = path_text(folder);
    auto path = environment_variable("PATH");
    if (path && !path->empty()) joined += path_list_separator() + *path;
    set_environment_variable("PATH", joined);
    // Searched before the system folders by every later load, the window
    // library's dependencies included.
    ::SetDllDirectoryW(folder.wstring().c_str());
}

namespace {

std::filesystem::path registered_path(HKEY root, const wchar_t* key) {
    wchar_t value[MAX_PATH * 2] = {};
    DWORD size = sizeof value;
    if (::RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS)
        return {};
    std::wstring text(value);
    // Some installers register the path in quotes.
    if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"') text = text.substr(1, text.size() - 2);
    return std::filesystem::path(text);
}

}  // namespace

std::vector<std::filesystem::path> installed_chrome_locations() {
    const wchar_t* APP_PATH = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
    std::vector<std::filesystem::path> result;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        std::filesystem::path registered = registered_path(root, APP_PATH);
        if (!registered.empty()) result.push_back(registered);
    }
    const std::filesystem::path tail = std::filesystem::path(L"Google") / L"Chrome" / L"Application" / L"chrome.exe";
    for (const char* folder : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "LOCALAPPDATA"}) {
        auto base = environment_variable(folder);
        if (base && !base->empty()) result.push_back(path_from_text(*base) / tail);
    }
    return result;
}

bool tls_roots_from_system_store() { return true; }

// The style sheet's face comes with Windows 8 and later; Windows 7 has its
// older form, and Wine has neither but sees the host's CJK faces (without a
// stand-in its Latin letters fall to a serif face).
std::vector<std::string> ui_font_substitutes() {
    return {"Microsoft YaHei", "Noto Sans CJK SC", "Noto Sans CJK", "WenQuanYi Micro Hei", "SimHei"};
}

#else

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

std::vector<std::filesystem::path> installed_chrome_locations() { return {}; }

bool tls_roots_from_system_store() { return false; }

std::vector<std::string> ui_font_substitutes() {
    return {"Noto Sans CJK SC", "Noto Sans CJK", "WenQuanYi Micro Hei"};
}

#endif

}  // namespace orvane
