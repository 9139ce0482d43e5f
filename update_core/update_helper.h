#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvane {

// How the main program hands a verified package to the updater: the
// program, its arguments in the agreed order and the folder it runs in.
struct UpdateHelperLaunch {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path working_dir;
    // program followed by the arguments
    std::vector<std::string> argv() const;
};

// Throws UpdateError when the installation has no updater.
UpdateHelperLaunch update_helper_launch(const std::filesystem::path& app_dir, const std::filesystem::path& package,
                                        long long parent_pid, long long version_code);

}  // namespace orvane
