#include "app/launch.h"

#include "common/app_info.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/shared_library.h"

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane {

namespace {

void set_env_if_unset(const char* name, const fs::path& value) {
    auto current = environment_variable(name);
    if (current && !current->empty()) return;
    set_environment_variable(name, path_text(value));
}

}  // namespace

fs::path bundled_qt_dir(const fs::path& app_dir) { return app_dir / "qt"; }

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
    if (fs::is_directory(bin, ec)) add_library_search_folder(bin);
}

int run_window_library(int argc, char** argv) {
    const fs::path dir = app_dir();
    // The window library needs Qt's libraries the moment it is loaded, so the
    // bundled runtime must be findable first.
    prepare_qt_environment(dir);
    WindowEntry entry = nullptr;
    try {
        static const SharedLibrary window = SharedLibrary::load(window_library_file(dir));
        entry = reinterpret_cast<WindowEntry>(window.entry(WINDOW_ENTRY));
    } catch (const std::exception& e) {
        // No toolkit, so no message box: the installation is incomplete.
        std::fprintf(stderr, "程序无法启动：%s\n", e.what());
        std::fflush(stderr);
        return 1;
    }
    return entry(argc, argv);
}

}  // namespace orvane
