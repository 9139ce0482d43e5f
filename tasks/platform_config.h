#pragma once

// Fixed values of the target platform and of the task sheet format that the
// whole system shares.
//
// The debugging port range, the platform's web address (a setting) and the
// creator-studio page URLs built from it live in browser/browser_settings.h
// (TIKTOK_DEBUG_PORT_START/END and BrowserSettings::home_url(), creator_home_url(),
// creator_publish_url(), creator_manage_url()), so that one setting names the
// host; they are not repeated here.

#include <array>
#include <string>
#include <vector>

namespace orvane {

// ---- task sheet columns (row 1 holds these headers, data starts at row 2)
inline constexpr const char* ACCOUNT_NAME_HEADER = "TikTok昵称(必填)";
inline constexpr const char* MEDIA_PATH_HEADER = "视频路径(必填)";
inline constexpr const char* CAPTION_HEADER = "视频描述(非必填)";
inline constexpr const char* TAGS_HEADER = "视频标签(非必填)";
inline constexpr const char* LOCATION_HEADER = "添加位置(非必填)";
inline constexpr const char* MUSIC_HEADER = "音乐";
inline constexpr const char* PUBLISH_TIME_HEADER = "发布时间";
inline constexpr const char* PUBLISH_TYPE_HEADER = "发布类型";

inline constexpr std::array<const char*, 8> TASK_HEADERS = {
    ACCOUNT_NAME_HEADER, MEDIA_PATH_HEADER, CAPTION_HEADER,      TAGS_HEADER,
    LOCATION_HEADER,     MUSIC_HEADER,      PUBLISH_TIME_HEADER, PUBLISH_TYPE_HEADER,
};

// Keys a task row carries besides its headers.
inline constexpr const char* TASK_ROW_INDEX_KEY = "__task_row_index";
inline constexpr const char* TASK_EXCEL_ROW_KEY = "__task_excel_row";

// ---- layout of a generated sheet
inline constexpr const char* TASK_SHEET_TITLE = "TikTok发布任务";
inline constexpr std::array<double, 13> TASK_COLUMN_WIDTHS = {16, 52, 30, 26, 32, 32, 16, 22, 42, 24, 28, 34, 24};
inline constexpr const char* PUBLISH_TYPE_LOCAL = "本地发布";
inline constexpr const char* PUBLISH_TYPE_CLOUD = "云发布";
// The publish type list validation covers rows 2 … this row.
inline constexpr int PUBLISH_TYPE_VALIDATION_LAST_ROW = 2000;
inline constexpr const char* PUBLISH_TYPE_ERROR_TITLE = "无效选项";
inline constexpr const char* PUBLISH_TYPE_ERROR_TEXT = "请从下拉选项中选择。";

// ---- task folder
inline constexpr const char* TASK_DIR_NAME = "任务表格目录";
// Lock files of a spreadsheet program begin with this; they are never task sheets.
inline constexpr const char* OFFICE_LOCK_PREFIX = "~$";
inline constexpr const char* WORKBOOK_LOCK_SUFFIX = ".lock";

// ---- publish page choices
inline const std::vector<std::string> MOUNT_TYPES = {"不挂载"};
inline const std::vector<std::string> AUTHOR_DECLARATIONS = {"无需设置"};
// No task sheet column carries a mount type or value.
inline constexpr const char* MOUNT_TYPE_HEADER = "";
inline constexpr const char* MOUNT_VALUE_HEADER = "";

}  // namespace orvane
