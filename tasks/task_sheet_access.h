#pragma once

#include "common/app_error.h"
#include "tasks/task_sheet_format.h"

#include <chrono>
#include <string>

namespace orvane {

// A task sheet that another holder of its edit lock is writing (a publishing
// run clearing a row, a second window saving it): its rows are not read
// until it is free again.
class TaskSheetInUse : public AppError {
public:
    using AppError::AppError;
};

// The warning the window shows for a sheet in use.
inline constexpr const char* TASK_SHEET_IN_USE_TITLE = "任务表格正在使用";
inline constexpr const char* TASK_SHEET_IN_USE_TEXT = "该任务表格正在 Excel 中打开或尚未完成保存。";
inline constexpr const char* TASK_SHEET_READ_FAILED_TITLE = "读取任务表格失败";
inline constexpr const char* TASK_SHEET_READ_FAILED_ADVICE = "请确认它是完整的 .xlsx 文件，且不是 Excel 临时文件。";

// Whether the workbook's edit lock is free now or becomes free within
// `wait`; the lock is released again at once (a reader needs no lock: every
// writer replaces the file in one step). A lock file that cannot be opened
// counts as free: the read that follows reports the real reason.
bool task_sheet_free(const std::string& path, std::chrono::milliseconds wait = std::chrono::seconds(1));

// TaskService::read_task after task_sheet_free; throws TaskSheetInUse when
// the lock stays taken or the file exists but cannot be opened, else
// whatever the read throws.
TaskRows read_task_when_free(const std::string& path, std::chrono::milliseconds wait = std::chrono::seconds(1));

}  // namespace orvane
