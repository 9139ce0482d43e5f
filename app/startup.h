#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace orvane {

// Where the carried read-only copies come from. The arrow image is compiled
// into the program (a Qt resource path); the updater lies in the installation
// tree because it is built as a separate program.
struct CarriedAssets {
    std::string updater;      // file path or Qt resource path; empty: none carried
    std::string combo_arrow;  // file path or Qt resource path
};
CarriedAssets default_carried_assets(const std::filesystem::path& app_dir);

// Before any Qt object exists: point Qt at the runtime that ships with the
// installation, leaving values already in the environment alone.
void prepare_qt_environment(const std::filesystem::path& app_dir);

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

// The bundled Qt runtime folder of an installation.
std::filesystem::path bundled_qt_dir(const std::filesystem::path& app_dir);

}  // namespace orvane
