// sheet_helper hold LOCKFILE SECONDS    lock byte 0, print "locked", hold, release
// sheet_helper clear WORKBOOK I [I ...]  clear those stable row indices
#include "tasks/task_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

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
        if (std::strcmp(argv[1], "clear") == 0) {
            for (int i = 3; i < argc; ++i) {
                int row = TaskService::clear_task_row_contents(argv[2], std::atoll(argv[i]));
                std::printf("%d\n", row);
            }
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
