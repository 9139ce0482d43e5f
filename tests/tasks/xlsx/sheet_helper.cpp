// sheet_helper hold LOCKFILE SECONDS     lock byte 0, print "locked", hold, release
// sheet_helper hammer LOCKFILE SECONDS   take and release the lock back to back
//                                        (each time held 20 ms) for SECONDS
// sheet_helper clear WORKBOOK I [I ...]  clear those stable row indices
// sheet_helper read WORKBOOK MEGABYTES   read the task rows with the address
//                                        space limited; prints "rows=N" or
//                                        "error=<message>"
// sheet_helper cells WORKBOOK MEGABYTES  read the active sheet's cells the
//                                        same way; prints "cells=N
//                                        text_bytes=B long_text_buffers=K"
//                                        (K: distinct buffers of texts of a
//                                        megabyte or more) or "error=..."
#include "tasks/task_service.h"
#include "tasks/xlsx/xlsx.h"

#include <set>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <sys/resource.h>

int main(int argc, char** argv) {
    using namespace orvane;
    if (argc < 3) return 2;
    try {
        if (std::strcmp(argv[1], "hold") == 0 && argc == 4) {
            FileByteLock lock = FileByteLock::acquire(argv[2], std::chrono::seconds(10), "timeout");
            std::printf("locked\n");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(std::atof(argv[3]) * 1000)));
            return 0;
        }
        if (std::strcmp(argv[1], "hammer") == 0 && argc == 4) {
            const auto end = std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(static_cast<int>(std::atof(argv[3]) * 1000));
            bool told = false;
            int rounds = 0;
            while (std::chrono::steady_clock::now() < end) {
                FileByteLock lock = FileByteLock::acquire(argv[2], std::chrono::seconds(20), "timeout");
                if (!told) {
                    std::printf("locked\n");
                    std::fflush(stdout);
                    told = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++rounds;
            }
            std::printf("rounds=%d\n", rounds);
            return 0;
        }
        if (std::strcmp(argv[1], "clear") == 0) {
            for (int i = 3; i < argc; ++i) {
                int row = TaskService::clear_task_row_contents(argv[2], std::atoll(argv[i]));
                std::printf("%d\n", row);
            }
            return 0;
        }
        if (std::strcmp(argv[1], "cells") == 0 && argc == 4) {
            const rlim_t limit = static_cast<rlim_t>(std::atoll(argv[3])) << 20;
            struct rlimit rl {limit, limit};
            if (::setrlimit(RLIMIT_AS, &rl) != 0) return 3;
            try {
                const xlsx::Sheet sheet = xlsx::Workbook::open(argv[2]).read_active_sheet();
                size_t cells = 0;
                unsigned long long bytes = 0;
                std::set<const char*> long_buffers;
                for (const xlsx::Row& row : sheet.rows)
                    for (const xlsx::Cell& cell : row.present) {
                        ++cells;
                        bytes += cell.text.size();
                        if (cell.text.size() >= (1u << 20)) long_buffers.insert(cell.text.data());
                    }
                std::printf("cells=%zu text_bytes=%llu long_text_buffers=%zu\n", cells, bytes, long_buffers.size());
            } catch (const std::exception& e) {
                std::printf("error=%s\n", e.what());
            }
            return 0;
        }
        if (std::strcmp(argv[1], "read") == 0 && argc == 4) {
            const rlim_t limit = static_cast<rlim_t>(std::atoll(argv[3])) << 20;
            struct rlimit rl {limit, limit};
            if (::setrlimit(RLIMIT_AS, &rl) != 0) return 3;
            try {
                const TaskRows rows = TaskService::read_task(argv[2]);
                std::printf("rows=%zu\n", rows.size());
                if (!rows.empty()) std::printf("%s\n", dump_compact(rows.back()).c_str());
            } catch (const std::exception& e) {
                std::printf("error=%s\n", e.what());
            }
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
