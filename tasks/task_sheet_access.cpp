#include "tasks/task_sheet_access.h"

#include "common/app_info.h"
#include "platform/file_lock.h"
#include "tasks/task_service.h"

#include <fmt/format.h>

#include <fstream>
#include <thread>

namespace orvane {

bool task_sheet_free(const std::string& path, std::chrono::milliseconds wait) {
    std::filesystem::path lock_file = path_from_text(path);
    lock_file += WORKBOOK_LOCK_SUFFIX;
    // A missing lock file means nobody holds it; the attempt would create
    // one beside a sheet that may not exist at all.
    std::error_code ignored;
    if (!std::filesystem::exists(lock_file, ignored)) return true;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        try {
            if (auto lock = FileByteLock::try_acquire(lock_file)) return true;
        } catch (const AppError&) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TaskRows read_task_when_free(const std::string& path, std::chrono::milliseconds wait) {
    const std::filesystem::path file = path_from_text(path);
    std::error_code ignored;
    // A file that exists but cannot be opened is held by another program
    // (a spreadsheet program's share lock where the system has them).
    const bool unreadable = std::filesystem::exists(file, ignored) && !std::ifstream(file, std::ios::binary).is_open();
    if (unreadable || !task_sheet_free(path, wait)) {
        throw TaskSheetInUse(fmt::format("任务表格“{}”正在被其他程序写入。", path_text(path_from_text(path).filename())));
    }
    return TaskService::read_task(path);
}

}  // namespace orvane
