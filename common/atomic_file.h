#pragma once

#include <filesystem>
#include <string_view>

namespace orvane {

// Writes `bytes` to `temporary`, flushes it to disk and renames it over
// `target` in one step, so that `target` is never seen half-written. Throws
// std::filesystem::filesystem_error (or AppError) on failure; `target` is
// then unchanged.
void write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temporary,
                           std::string_view bytes);

std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace orvane
