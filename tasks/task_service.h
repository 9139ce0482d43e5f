#pragma once

#include "common/json.h"
#include "platform/file_lock.h"
#include "tasks/platform_config.h"
#include "tasks/task_generation.h"
#include "tasks/task_sheet_format.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct lxw_worksheet;

namespace orvane {

namespace xlsx {
class EditableSheet;
}

// Paths compare the way this system compares media paths: trimmed, "~"
// expanded, absolute and normalised (path_key). Empty stays empty.
std::string normalize_media_path(const std::string& path);

using WorkbookEditLock = FileByteLock;

class TaskService {
public:
    // Creates `<app_dir>/任务表格目录` (with missing parents).
    explicit TaskService(const std::filesystem::path& app_dir);

    const std::filesystem::path& task_dir() const { return task_dir_; }

    // Every "*.xlsx" directly in the task folder not beginning with "~$",
    // sorted by path.
    std::vector<std::string> task_files() const;

    // The task rows of the active worksheet (stored values, no lock).
    static TaskRows read_task(const std::string& path);
    static std::vector<std::string> task_account_names(const std::string& path);
    static std::vector<long long> account_row_indices(const std::string& path, const std::string& account_name);

    // Empties every cell of the matching row under the edit lock and replaces
    // the workbook atomically; returns the worksheet row number cleared.
    static int clear_task_row_contents(const std::string& path, long long row_index,
                                       const std::string& expected_account = {},
                                       const std::string& expected_media = {});

    // Replaces every data validation of the sheet by the publish type list on
    // rows 2–2000 of the "发布类型" column (none when the column is missing).
    static void _apply_dropdowns(xlsx::EditableSheet& sheet);
    // The same validation on a new sheet being written; `headers` are row 1.
    static void _apply_dropdowns(lxw_worksheet* sheet, const std::vector<std::string>& headers);

    // Exclusive cross-process lock of the workbook's ".lock" sibling; throws
    // "等待任务表格写入锁超时：<file name>" after `timeout` (at least 1 s).
    static WorkbookEditLock _workbook_edit_lock(const std::string& path,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // ---- generation and schedule rewriting (task_generation.cpp)

    // Video files of a material folder (see scan_video_files).
    static std::vector<std::string> scan_videos(const std::string& folder);
    static AccountFiles distribute(const std::vector<std::string>& files, const std::vector<Account>& accounts);
    // Writes one new task sheet into the task folder and returns
    // file-safe name → path. `scanned_files`, when given, replaces the scan;
    // `now` (default: the current local time) anchors timed schedules.
    std::map<std::string, std::string> generate(const std::string& folder, const std::vector<Account>& accounts,
                                                const SheetDefaults& defaults = {},
                                                const std::vector<std::string>& music_names = {},
                                                const std::string& task_name = {},
                                                const Json& task_settings = Json::object(),
                                                const std::optional<std::vector<std::string>>& scanned_files = {},
                                                const MediaDefaults& per_media_defaults = {},
                                                std::optional<LocalTime> now = {}) const;
    // Rewrites caption, topics, music, location, publish time and type of
    // every unpublished row from the defaults.
    static void update_task_defaults(const std::string& path, const SheetDefaults& defaults,
                                     const std::set<long long>& completed = {},
                                     const std::vector<std::string>& music_names = {}, long long music_offset = 0,
                                     const MediaDefaults& per_media_defaults = {});
    // Rewrites "发布时间" of every unpublished row for the task's publish mode
    // (timed: a fresh schedule per account from `now`).
    static void update_task_publish_schedule(const std::string& path, const Json& task_settings,
                                             const std::set<long long>& completed = {},
                                             std::optional<LocalTime> now = {});

private:
    std::filesystem::path task_dir_;
};

}  // namespace orvane
