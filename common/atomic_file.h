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

// Forces a written file's data to disk, so that renaming it afterwards never
// makes a file of record whose bytes are only in memory. Throws
// std::filesystem::filesystem_error on failure.
void flush_file_to_disk(const std::filesystem::path& path);

std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace orvane
