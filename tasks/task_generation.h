#pragma once

// Building blocks of task generation; `TaskService` (task_service.h) offers
// them as its generation operations.

#include "common/json.h"
#include "store/records.h"
#include "tasks/publish_timing.h"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// Compared on the lower-cased extension.
inline const std::vector<std::string> VIDEO_EXTENSIONS = {".avi", ".m4v", ".mkv", ".mov", ".webm", ".mp4"};
inline const std::vector<std::string> IMAGE_EXTENSIONS = {".gif", ".jpg", ".png", ".jpeg", ".webp"};

bool is_video_file(const std::string& path);
bool is_image_file(const std::string& path);

// Header → text, for all rows or for one video.
using SheetDefaults = std::map<std::string, std::string>;
// Video path → its own defaults.
using MediaDefaults = std::map<std::string, SheetDefaults>;
// Account name → its consecutive run of the file list, in account order.
using AccountFiles = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Direct video files sorted by lower-cased name, then every video file below
// the sub-folders sorted by lower-cased path. Throws for a missing folder.
std::vector<std::string> scan_video_files(const std::string& folder);

// The same files, and how many sub-folders could not be opened (their
// videos are missing from the list, so the operator must be told).
struct VideoScan {
    std::vector<std::string> files;
    std::size_t closed_folders = 0;
};
VideoScan scan_video_folder(const std::string& folder);

// The first n mod m accounts receive one file more; every account a
// consecutive run. Throws without accounts.
AccountFiles distribute_files(const std::vector<std::string>& files, const std::vector<Account>& accounts);

// The key under which a media path's own defaults are found.
std::string media_defaults_key(const std::string& path);
MediaDefaults normalize_media_defaults(const MediaDefaults& per_media);

// "A" for one account, "A等3个账号" for several.
std::string default_task_name(const std::vector<Account>& accounts);
// Forbidden file-name characters become "_", blanks and dots are stripped from
// both ends; throws when nothing is left.
std::string file_safe_task_name(const std::string& name);

struct TaskGeneration {
    std::string folder;
    std::vector<Account> accounts;
    SheetDefaults defaults;
    std::vector<std::string> music_names;
    std::string task_name;
    Json task_settings = Json::object();
    std::optional<std::vector<std::string>> scanned_files;
    MediaDefaults per_media_defaults;
};

// One task sheet row per file, in the order of the file list.
using TaskSheetRow = std::array<std::string, 8>;
std::vector<TaskSheetRow> build_task_sheet_rows(const TaskGeneration& input, LocalTime now);

// Writes a new workbook with the task sheet layout. Fails, leaving nothing
// behind, when `path` already exists.
void write_task_workbook(const std::filesystem::path& path, const std::vector<TaskSheetRow>& rows);

// The whole generation into `task_dir`: file-safe name → written path.
std::map<std::string, std::string> generate_task_sheet(const std::filesystem::path& task_dir,
                                                       const TaskGeneration& input, LocalTime now);

}  // namespace orvane
