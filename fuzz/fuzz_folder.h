/*
 * Creates the process's folder once under the system's temporary path and rewrites whole files in
 * it, so each input is read from disk exactly as given.
 */
#pragma once
// A private folder per fuzz process, for the readers that take files.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace orvane::fuzzing {

inline std::filesystem::path work_folder(const char* name) {
    // Initialised on the first call only: the first name passed fixes the folder for the whole
    // process.
    static const std::filesystem::path dir = [name] {
        std::filesystem::path d =
            std::filesystem::temp_directory_path() / (std::string("orvane-fuzz-") + name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace orvane::fuzzing
