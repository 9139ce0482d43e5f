// task_sheet_bench read FILE          reads the task rows of a sheet
// task_sheet_bench clear FILE INDEX   clears the row of that stable index
// task_sheet_bench rows FILE          prints the task rows as read_task returns
//                                     them, one JSON object a line (UTF-8)
//
// "read" and "clear" print one line with the time spent inside the program;
// compare whole runs against openpyxl_bench.py on the same file. "rows"
// shows what the program reads from a sheet.
#include "common/json.h"
#include "tasks/task_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
    using clock = std::chrono::steady_clock;
    if (argc < 3) {
        std::fprintf(stderr, "usage: task_sheet_bench read FILE | clear FILE INDEX | rows FILE\n");
        return 2;
    }
    try {
        if (std::strcmp(argv[1], "rows") == 0 && argc == 3) {
            for (const auto& row : orvane::TaskService::read_task(argv[2])) {
                const std::string line = orvane::dump_compact(row);
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fputc('\n', stdout);
            }
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        const auto start = clock::now();
        if (std::strcmp(argv[1], "read") == 0 && argc == 3) {
            const orvane::TaskRows rows = orvane::TaskService::read_task(argv[2]);
            const double seconds = std::chrono::duration<double>(clock::now() - start).count();
            std::printf("rows=%zu seconds=%.6f\n", rows.size(), seconds);
            return 0;
        }
        if (std::strcmp(argv[1], "clear") == 0 && argc == 4) {
            const int row = orvane::TaskService::clear_task_row_contents(argv[2], std::atoll(argv[3]));
            const double seconds = std::chrono::duration<double>(clock::now() - start).count();
            std::printf("row=%d seconds=%.6f\n", row, seconds);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: task_sheet_bench read FILE | clear FILE INDEX | rows FILE\n");
    return 2;
}
