// scan_bench DIR: the wizard's folder scan and allocation over a large
// material tree, against `find` on the same tree in the same run.
#include "common/app_info.h"
#include "tasks/task_service.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace orvane;

namespace {

// Multiplied by FILES_PER_FOLDER this gives a generated tree of 500 * 100 = 50,000 files.
constexpr int FOLDERS = 500;
constexpr int FILES_PER_FOLDER = 100;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void fill(const fs::path& root) {
    const char* extensions[] = {".mp4", ".MOV", ".mkv", ".webm", ".m4v"};
    for (int f = 0; f < FOLDERS; ++f) {
        // Every tenth folder one level deeper, as operators nest batches.
        fs::path folder = root / ("批次" + std::to_string(f / 10)) / (f % 10 ? "素材" + std::to_string(f) : "深/素材" + std::to_string(f));
        // Creates the missing parents too: f = 13 gives 批次1/素材13, while f = 20 gives 批次2/深/素材20.
        fs::create_directories(folder);
        // Each temporary stream creates an empty file and closes it at once. The extensions
        // rotate, so a folder holds 20 files of each.
        for (int i = 0; i < FILES_PER_FOLDER; ++i)
            std::ofstream(folder / ("视频_" + std::to_string(f) + "_" + std::to_string(i) + extensions[i % 5]));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    fs::create_directories(root);
    // Only an empty folder is filled, so a later run reuses the tree and a folder with material of
    // its own is measured unchanged.
    if (fs::is_empty(root)) fill(root);

    auto start = std::chrono::steady_clock::now();
    auto files = TaskService::scan_videos(path_text(root));
    const double scan_ms = ms_since(start);

    std::vector<Account> accounts(20);
    for (int i = 0; i < 20; ++i) accounts[i].name = "账号" + std::to_string(i);
    start = std::chrono::steady_clock::now();
    auto allocation = TaskService::distribute(files, accounts);
    const double distribute_ms = ms_since(start);

    // The time for find includes starting the shell and wc.
    start = std::chrono::steady_clock::now();
    const std::string command = "find '" + path_text(root) + "' -type f | wc -l";
    FILE* pipe = popen(command.c_str(), "r");
    long found = 0;
    // A pipe that fails to open or prints no number leaves -1, which the cast in the return
    // statement turns into a huge count that fails the comparison.
    if (!pipe || std::fscanf(pipe, "%ld", &found) != 1) found = -1;
    if (pipe) pclose(pipe);
    const double find_ms = ms_since(start);

    std::printf("files=%zu\nscan_ms=%.1f\ndistribute_ms=%.2f\naccounts=%zu\nfind_files=%ld\nfind_ms=%.1f\nratio=%.2f\n",
                files.size(), scan_ms, distribute_ms, allocation.size(), found, find_ms,
                find_ms > 0 ? scan_ms / find_ms : 0.0);
    // find counts regular files of every extension, so other files in DIR can make the counts
    // differ.
    return files.size() == static_cast<size_t>(found) ? 0 : 1;
}
