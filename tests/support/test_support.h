#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::testing {

// A fresh folder under the system's temporary directory, removed when the
// object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const;

private:
    std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

struct CommandResult {
    int exit_code = -1;
    std::string output;  // stdout and stderr together
};
// Runs argv (no shell) and waits for it, with a time-out in seconds.
CommandResult run_command(const std::vector<std::string>& argv, int timeout_seconds = 120,
                          const std::vector<std::string>& extra_env = {});

// Folder of the test sources (fixtures and scripts live below it).
std::filesystem::path test_source_dir();

}  // namespace orvane::testing
