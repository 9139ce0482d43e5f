/*
 * Builds the command that starts the separate updater on a downloaded package, with the main
 * program's process id and version code as arguments, and leaves the launching to the caller.
 */
#include "update_core/update_helper.h"

#include "common/app_error.h"
#include "common/app_info.h"

namespace fs = std::filesystem;

namespace orvane {

std::vector<std::string> UpdateHelperLaunch::argv() const {
    std::vector<std::string> all = {path_text(program)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

UpdateHelperLaunch update_helper_launch(const fs::path& app_dir, const fs::path& package, long long parent_pid,
                                        long long version_code) {
    UpdateHelperLaunch launch;
    launch.program = runtime_updater_file(app_dir);
    // With an error code, a path that cannot be examined counts as a missing updater and gives the
    // operator's message below.
    std::error_code ec;
    if (!fs::is_regular_file(launch.program, ec)) {
        throw UpdateError("缺少独立更新程序“assets\\updater.exe”，无法安全替换主程序。");
    }
    launch.arguments = {"--package",    path_text(package),         "--install-dir", path_text(app_dir),
                        "--parent-pid", std::to_string(parent_pid), "--current-code", std::to_string(version_code)};
    launch.working_dir = app_dir;
    return launch;
}

}  // namespace orvane
