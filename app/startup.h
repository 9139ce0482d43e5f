#pragma once

#include "app/launch.h"
#include "platform/file_lock.h"

#include <filesystem>
#include <functional>
#include <string>

namespace orvane {

class JsonStore;

inline constexpr const char* ALREADY_RUNNING = "程序已经在运行。同一个安装目录只能打开一个程序窗口，请切换到已经打开的窗口。";


// Where the carried read-only copies come from. The arrow image is compiled
// into the program (a Qt resource path); the updater lies in the installation
// tree because it is built as a separate program.
struct CarriedAssets {
    std::string updater;      // file path or Qt resource path; empty: none carried
    std::string combo_arrow;  // file path or Qt resource path
};
CarriedAssets default_carried_assets(const std::filesystem::path& app_dir);

// Promotes a versioned bridge executable to the canonical name. `executable`
// is the running program's resolved path; `sleep` is injectable for tests.
void repair_bridge_executable(const std::filesystem::path& executable, double timeout_seconds = 20.0,
                              double retry_seconds = 0.25);
void repair_bridge_executable();

// Creates assets/, copies legacy files into place and refreshes the carried
// copies; returns the assets folder.
std::filesystem::path prepare_runtime_assets(const std::filesystem::path& app_dir,
                                             const CarriedAssets& carried);
std::filesystem::path prepare_runtime_assets(const std::filesystem::path& app_dir);

// Takes the installation's instance lock (`assets/instance.lock`, created
// with assets/ when missing) for as long as the returned lock lives. A second
// window process on the same installation would write the same
// configuration document; it gets AppError(ALREADY_RUNNING) instead.
FileByteLock lock_installation(const std::filesystem::path& app_dir);

// Whether the document holds values in protected form (proxy passwords,
// cookie backups, protected settings such as AI keys).
bool holds_stored_secrets(const JsonStore& store);
// What start-up tells the operator about the secret key before anything is
// protected anew: empty when all is well; the reason when the key file cannot
// be used; when it is missing while stored secrets exist, which file is gone
// and that passwords must be entered and accounts signed in again.
std::string secret_key_warning(bool stored_secrets);

}  // namespace orvane
