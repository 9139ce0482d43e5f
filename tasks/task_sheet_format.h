#pragma once

// The task sheet format and the identity of its rows: the bottom of the task
// sheet folder, included by the reader, the editor, generation and the timing
// rules alike, and including nothing of theirs.

#include "common/json.h"

#include <array>
#include <map>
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
// A worksheet has 1,048,576 rows, the first of them the headers: no task
// row index reaches this count, and a number from outside (a worker's
// message, a journal, a cloud item) that does is refused where it is read.
inline constexpr long long MAX_TASK_ROW_COUNT = 1048575;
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

// One data row of a task sheet: header text → cell value for every column of
// row 1, plus TASK_ROW_INDEX_KEY (worksheet row − 2) and TASK_EXCEL_ROW_KEY
// (worksheet row). Values: text → string, number → integer when written
// without fraction, else floating point, boolean → bool, empty → null,
// date-time → its text "YYYY-MM-DD HH:MM:SS" (with seconds, so it never reads
// as a concrete publish time), time of day → "HH:MM:SS". Rows travel to
// worker processes as JSON.
using TaskRow = Json;
using TaskRows = std::vector<TaskRow>;

// The row's stable index as a whole number ≥ 0; `fallback` (raised to 0) when
// the key is missing or unreadable. Callers pass the row's list position.
long long task_row_index(const TaskRow& row, long long fallback = 0);
// 0 for no rows, else one more than the largest task_row_index(row, position).
long long task_rows_total(const TaskRows& rows);
// The row indices (task_row_index) of every account's rows, in sheet order,
// keyed by the trimmed account name: the one reading of which rows are an
// account's, for the window that queues a pair and the worker that runs it.
std::map<std::string, std::vector<long long>> account_row_indices(const TaskRows& rows);
// Of one account (trimmed).
std::vector<long long> account_row_indices(const TaskRows& rows, const std::string& account);
// Trimmed, non-empty account names in first-seen order, each once.
std::vector<std::string> account_names_from_rows(const TaskRows& rows);

}  // namespace orvane
