#pragma once

#include <filesystem>
#include <string>

namespace orvane {

inline constexpr const char* APP_NAME = ORVANE_APP_NAME_UTF8;
// The release's version (the build's ORVANE_APP_VERSION and
// ORVANE_APP_VERSION_CODE). Defined in app_info.cpp alone, so that a build of
// the next version compiles one file again and not every file that names them.
extern const char* const APP_VERSION;
extern const long long APP_VERSION_CODE;

// The system's ending of program files (".exe" on Windows, none on Linux),
// as the build system knows it for the platform it builds for.
inline constexpr const char* EXE_SUFFIX = ORVANE_EXE_SUFFIX_UTF8;
// The ending of libraries the program loads while it runs (".dll", ".so").
inline constexpr const char* SHARED_LIBRARY_SUFFIX = ORVANE_SHARED_LIBRARY_SUFFIX_UTF8;

std::string app_window_title();
// The main program's file name that shortcuts point to.
std::string canonical_exe_name();
// The same program under its one-time versioned name.
std::string bridge_exe_name();

// Installation layout, relative to an installation directory.
std::filesystem::path assets_dir(const std::filesystem::path& app_dir);
std::filesystem::path config_file(const std::filesystem::path& app_dir);
// Held by the running window process: one instance per installation.
std::filesystem::path instance_lock_file(const std::filesystem::path& app_dir);
std::filesystem::path runtime_log_file(const std::filesystem::path& app_dir);
std::filesystem::path update_config_file(const std::filesystem::path& app_dir);
std::filesystem::path update_cache_dir(const std::filesystem::path& app_dir);
std::filesystem::path runtime_updater_file(const std::filesystem::path& app_dir);
std::filesystem::path combo_arrow_image(const std::filesystem::path& app_dir);
std::filesystem::path brand_image(const std::filesystem::path& app_dir);
std::filesystem::path app_icon(const std::filesystem::path& app_dir);
std::filesystem::path publish_records_db(const std::filesystem::path& app_dir);
std::filesystem::path task_template_file(const std::filesystem::path& app_dir);
std::filesystem::path profiles_root(const std::filesystem::path& app_dir);
std::filesystem::path task_sheets_dir(const std::filesystem::path& app_dir);
std::filesystem::path cloud_cache_dir(const std::filesystem::path& app_dir);
// The operator's window (every widget and the toolkit under them) beside the
// executable, loaded only by the window process: a worker never maps it.
std::filesystem::path window_library_file(const std::filesystem::path& app_dir);

// UTF-8 text of a path and back; the core keeps paths as UTF-8 strings.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(const std::string& text);

}  // namespace orvane
