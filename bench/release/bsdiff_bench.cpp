// Makes one BSDIFF40 patch with the publisher's encoder and prints its size
// against the new file (raw and deflated), the time and the peak memory.
// The patch is applied with the updater's decoder before anything is
// printed, so a figure is never that of a wrong patch.
//
// usage: bsdiff_bench OLD NEW [PATCH]

#include "release/bsdiff_encoder.h"
#include "updater/update_apply.h"

#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s OLD NEW [PATCH]\n", argv[0]);
        return 2;
    }
    const std::string old_data = read(argv[1]);
    const std::string new_data = read(argv[2]);
    const auto started = std::chrono::steady_clock::now();
    std::string patch;
    try {
        patch = release::encode_bsdiff(old_data, new_data);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    const std::filesystem::path patch_path =
        argc == 4 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path() / "bsdiff_bench.patch";
    const std::filesystem::path check_path = patch_path.string() + ".applied";
    std::ofstream(patch_path, std::ios::binary) << patch;
    updater::apply_bsdiff(argv[1], patch_path, check_path);
    const bool same = read(check_path.c_str()) == new_data;
    std::filesystem::remove(check_path);
    if (argc == 3) std::filesystem::remove(patch_path);
    if (!same) {
        std::fprintf(stderr, "the patch does not reproduce the new file\n");
        return 1;
    }

    uLongf deflated = compressBound(static_cast<uLong>(new_data.size()));
    std::string buffer(deflated, '\0');
    compress2(reinterpret_cast<Bytef*>(buffer.data()), &deflated, reinterpret_cast<const Bytef*>(new_data.data()),
              static_cast<uLong>(new_data.size()), Z_BEST_COMPRESSION);
    std::printf("old_bytes=%zu\nnew_bytes=%zu\ndeflated_bytes=%lu\npatch_bytes=%zu\n", old_data.size(),
                new_data.size(), static_cast<unsigned long>(deflated), patch.size());
    std::printf("seconds=%.3f\npeak_rss_mb=%.1f\n", seconds, usage.ru_maxrss / 1024.0);
    return 0;
}
