// Applies one BSDIFF40 patch with the updater's patcher and prints the time
// and the peak memory, for comparison with other patchers on the same files.
//
// usage: bspatch_bench OLD PATCH NEW

#include "updater/update_apply.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OLD PATCH NEW\n", argv[0]);
        return 2;
    }
    auto started = std::chrono::steady_clock::now();
    try {
        updater::apply_bsdiff(argv[1], argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds=%.3f\n", seconds);
    std::printf("peak_rss_mb=%.1f\n", usage.ru_maxrss / 1024.0);
    std::printf("old_mb=%.1f\n", std::filesystem::file_size(argv[1]) / 1048576.0);
    std::printf("new_mb=%.1f\n", std::filesystem::file_size(argv[3]) / 1048576.0);
    return 0;
}
