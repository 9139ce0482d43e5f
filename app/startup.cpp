#include "app/startup.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/text.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace orvane {

namespace {

bool is_permission_error(const std::error_code& ec) {
    // A running or scanned executable shows up as "busy" on Linux and as a
    // sharing violation (access denied) on Windows: both clear up by waiting.
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::text_file_busy || ec == std::errc::device_or_resource_busy;
}

void copy_with_times(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::last_write_time(to, fs::last_write_time(from));
}

bool read_carried(const std::string& source, QByteArray& bytes) {
    if (source.empty()) return false;
    QFile file(QString::fromStdString(source));
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return false;
    bytes = file.readAll();
    return true;
}

// Rewrites `target` from the carried copy when it is missing or differs; the
// bytes go to `<target>.new` first so the runtime file is never half-written.
void refresh_carried(const std::string& source, const fs::path& target, bool executable) {
    QByteArray carried;
    if (!read_carried(source, carried)) return;
    std::error_code ec;
    if (fs::exists(target, ec)) {
        auto size = fs::file_size(target, ec);
        if (!ec && size == static_cast<std::uintmax_t>(carried.size())) {
            QFile current(QString::fromStdString(path_text(target)));
            if (current.open(QIODevice::ReadOnly) && current.readAll() == carried) return;
        }
    }
    fs::path temporary = target;
    temporary += ".new";
    QFile out(QString::fromStdString(path_text(temporary)));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    bool written = out.write(carried) == carried.size() && out.flush();
    out.close();
    if (!written) {
        fs::remove(temporary, ec);
        return;
    }
    if (executable)
        fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec, ec);
    fs::rename(temporary, target, ec);
    if (ec) fs::remove(temporary, ec);  // the next start tries again
}

void set_env_if_unset(const char* name, const fs::path& value) {
    const char* current = std::getenv(name);
    if (current && *current) return;
    ::setenv(name, path_text(value).c_str(), 1);
}

}  // namespace

fs::path bundled_qt_dir(const fs::path& app_dir) { return app_dir / "qt"; }

CarriedAssets default_carried_assets(const fs::path& app_dir) {
    CarriedAssets carried;
    carried.updater = path_text(app_dir / "carried" / (std::string("updater") + EXE_SUFFIX));
    carried.combo_arrow = ":/carried/combo_arrow.svg";
    return carried;
}

void prepare_qt_environment(const fs::path& app_dir) {
    fs::path qt = bundled_qt_dir(app_dir);
    std::error_code ec;
    // A system-wide Qt (as on Linux) has no bundled runtime: pointing Qt at a
    // folder that does not exist would only hide its own plug-ins.
    if (fs::is_directory(qt / "plugins", ec)) {
        set_env_if_unset("QT_PLUGIN_PATH", qt / "plugins");
        set_env_if_unset("QT_QPA_PLATFORM_PLUGIN_PATH", qt / "plugins" / "platforms");
    }
    fs::path bin = qt / "bin";
    if (fs::is_directory(bin, ec)) {
        const char* path = std::getenv("PATH");
#ifdef _WIN32
        const char* separator = ";";
#else
        const char* separator = ":";
#endif
        std::string joined = path_text(bin);
        if (path && *path) joined += std::string(separator) + path;
        ::setenv("PATH", joined.c_str(), 1);
        // Windows also gets the folder as a DLL search directory; Linux loads
        // libraries through the executable's run path instead.
    }
}

void repair_bridge_executable(const fs::path& executable, double timeout_seconds, double retry_seconds) {
    const fs::path dir = executable.parent_path();
    const std::string name = path_text(executable.filename());
    const fs::path canonical = dir / path_from_text(canonical_exe_name());
    const std::string bridge_folded = case_fold(bridge_exe_name());

    if (equals_case_folded(name, canonical_exe_name())) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            if (case_fold(path_text(entry.path().filename())) != bridge_folded) continue;
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
        return;
    }
    if (case_fold(name) != bridge_folded) return;

    fs::path temporary = canonical;
    temporary += ".bridge-new";
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(timeout_seconds);
    std::string last_error;
    while (clock::now() < deadline) {
        try {
            copy_with_times(executable, temporary);
            fs::rename(temporary, canonical);
            return;
        } catch (const fs::filesystem_error& e) {
            if (!is_permission_error(e.code())) {
                std::error_code ignored;
                fs::remove(temporary, ignored);
                throw AppError(e.code().message() + "：" + path_text(e.path1()));
            }
            last_error = e.code().message() + "：" + path_text(e.path1());
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(retry_seconds));
    }
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw AppError("桥接升级无法更新主程序：" + last_error);
}

void repair_bridge_executable() { repair_bridge_executable(current_executable_path()); }

fs::path prepare_runtime_assets(const fs::path& app_dir, const CarriedAssets& carried) {
    const fs::path assets = assets_dir(app_dir);
    fs::create_directories(assets);  // the only failure that ends start-up

    struct Legacy {
        const char* old_path;
        fs::path new_path;
    };
    const Legacy legacy[] = {
        {"数据/config.json", config_file(app_dir)},
        {"运行日志.txt", runtime_log_file(app_dir)},
        {"任务表格模板.xlsx", task_template_file(app_dir)},
    };
    for (const Legacy& row : legacy) {
        std::error_code ec;
        fs::path old_file = app_dir / path_from_text(row.old_path);
        if (fs::exists(row.new_path, ec) || !fs::is_regular_file(old_file, ec)) continue;
        try {
            copy_with_times(old_file, row.new_path);
        } catch (const fs::filesystem_error&) {
            fs::remove(row.new_path, ec);  // a partial copy must not pass for the document
        }
    }

    refresh_carried(carried.updater, runtime_updater_file(app_dir), true);
    refresh_carried(carried.combo_arrow, combo_arrow_image(app_dir), false);
    return assets;
}

fs::path prepare_runtime_assets(const fs::path& app_dir) {
    return prepare_runtime_assets(app_dir, default_carried_assets(app_dir));
}

}  // namespace orvane
