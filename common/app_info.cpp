#include "common/app_info.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace orvane {

std::string app_window_title() { return std::string(APP_NAME) + " " + APP_VERSION; }

std::string canonical_exe_name() { return std::string(APP_NAME) + EXE_SUFFIX; }

std::string bridge_exe_name() { return std::string(APP_NAME) + APP_VERSION + EXE_SUFFIX; }

fs::path current_executable_path() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return fs::weakly_canonical(fs::path(buffer));
#else
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p;
#endif
}

fs::path app_dir() { return current_executable_path().parent_path(); }

fs::path assets_dir(const fs::path& app_dir) { return app_dir / "assets"; }
fs::path config_file(const fs::path& app_dir) { return assets_dir(app_dir) / "config.json"; }
fs::path runtime_log_file(const fs::path& app_dir) { return assets_dir(app_dir) / path_from_text("运行日志.txt"); }
fs::path update_config_file(const fs::path& app_dir) { return assets_dir(app_dir) / "update_config.json"; }
fs::path update_cache_dir(const fs::path& app_dir) { return assets_dir(app_dir) / "update_cache"; }
fs::path runtime_updater_file(const fs::path& app_dir) {
    return assets_dir(app_dir) / (std::string("updater") + EXE_SUFFIX);
}
fs::path combo_arrow_image(const fs::path& app_dir) { return assets_dir(app_dir) / "combo_arrow.svg"; }
fs::path brand_image(const fs::path& app_dir) { return assets_dir(app_dir) / "brand.png"; }
fs::path app_icon(const fs::path& app_dir) { return assets_dir(app_dir) / "app_icon.ico"; }
fs::path publish_records_db(const fs::path& app_dir) { return assets_dir(app_dir) / "publish_records.db"; }
fs::path task_template_file(const fs::path& app_dir) {
    return assets_dir(app_dir) / path_from_text("任务表格模板.xlsx");
}
fs::path profiles_root(const fs::path& app_dir) { return app_dir / path_from_text("账号文件夹"); }
fs::path task_sheets_dir(const fs::path& app_dir) { return app_dir / path_from_text("任务表格目录"); }
fs::path cloud_cache_dir(const fs::path& app_dir) { return app_dir / path_from_text("云端素材缓存"); }

std::string path_text(const fs::path& path) {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path path_from_text(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace orvane
