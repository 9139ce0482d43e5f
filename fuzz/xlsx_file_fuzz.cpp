// Task sheets come from whatever spreadsheet program the operator used, or
// from a damaged disk: opening and reading one either works or fails with
// the program's message.
#include "common/app_error.h"
#include "fuzz/fuzz_input.h"
#include "tasks/task_service.h"
#include "tasks/xlsx/xlsx.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path path = [] {
        fs::path d = fs::temp_directory_path() / ("orvane-fuzz-xlsx-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d / "任务.xlsx";
    }();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        auto workbook = orvane::xlsx::Workbook::open(path);
        for (size_t i = 0; i < workbook.sheet_names().size() && i < 4; ++i) {
            try {
                (void)workbook.read_sheet(i);
            } catch (const orvane::AppError&) {
            }
        }
    } catch (const orvane::AppError&) {
    }
    try {
        (void)orvane::TaskService::read_task(path.string());
    } catch (const orvane::AppError&) {
    }
    return 0;
}
