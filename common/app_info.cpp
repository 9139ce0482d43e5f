/*
 * Holds the program's names and version and the layout of its folder: each path function derives
 * its result from the app_dir passed in. None of them touches the disk, so callers create folders
 * themselves. path_text and path_from_text convert between paths and UTF-8 text.
 */
#include "common/app_info.h"

namespace fs = std::filesystem;

namespace orvane {

const char* const APP_VERSION = ORVANE_APP_VERSION_UTF8;
const long long APP_VERSION_CODE = ORVANE_APP_VERSION_CODE;

std::string app_window_title() { return std::string(APP_NAME) + " " + APP_VERSION; }

std::string canonical_exe_name() { return std::string(APP_NAME) + EXE_SUFFIX; }

// Name and version are joined without a space, unlike in the window title.
std::string bridge_exe_name() { return std::string(APP_NAME) + APP_VERSION + EXE_SUFFIX; }

fs::path assets_dir(const fs::path& app_dir) { return app_dir / "assets"; }
fs::path config_file(const fs::path& app_dir) { return assets_dir(app_dir) / "config.json"; }
fs::path instance_lock_file(const fs::path& app_dir) { return assets_dir(app_dir) / "instance.lock"; }
fs::path runtime_log_file(const fs::path& app_dir) { return assets_dir(app_dir) / path_from_text("运行日志.txt"); }
fs::path update_config_file(const fs::path& app_dir) { return assets_dir(app_dir) / "update_config.json"; }
fs::path update_cache_dir(const fs::path& app_dir) { return assets_dir(app_dir) / "update_cache"; }
fs::path runtime_updater_file(const fs::path& app_dir) {
    return assets_dir(app_dir) / path_from_text(std::string("updater") + EXE_SUFFIX);
}
fs::path combo_arrow_image(const fs::path& app_dir) { return assets_dir(app_dir) / "combo_arrow.svg"; }
fs::path brand_image(const fs::path& app_dir) { return assets_dir(app_dir) / "brand.png"; }
// Sits directly in the program folder, not under assets.
fs::path window_library_file(const fs::path& app_dir) {
    return app_dir / path_from_text(std::string("orvane_window") + SHARED_LIBRARY_SUFFIX);
}
fs::path app_icon(const fs::path& app_dir) { return assets_dir(app_dir) / "app_icon.ico"; }
fs::path publish_records_db(const fs::path& app_dir) { return assets_dir(app_dir) / "publish_records.db"; }
fs::path task_template_file(const fs::path& app_dir) {
    return assets_dir(app_dir) / path_from_text("任务表格模板.xlsx");
}
fs::path profiles_root(const fs::path& app_dir) { return app_dir / path_from_text("账号文件夹"); }
fs::path task_sheets_dir(const fs::path& app_dir) { return app_dir / path_from_text("任务表格目录"); }
// ensure_cached also uses this folder as the boundary for stored paths, so renaming it makes older
// absolute cache paths be computed again.
fs::path cloud_cache_dir(const fs::path& app_dir) { return app_dir / path_from_text("云端素材缓存"); }

// u8string gives UTF-8 on each platform, whereas string() on Windows would use the system's code
// page. The bytes are copied unchanged into a std::string.
std::string path_text(const fs::path& path) {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// The reverse of path_text; the text must be UTF-8. Building a path straight from a std::string
// would misread Chinese names on Windows.
fs::path path_from_text(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace orvane
