#pragma once

// The rules of the task wizard that need no window: the step texts, the
// account and allocation views, the cloud selection and its snapshot check,
// the translation of the settings step into the task settings record and
// back, the checks before generating, and the generation and edit-save with
// their bookkeeping. The dialog (gui/wizard) shows and forwards.

#include "common/json.h"
#include "store/records.h"
#include "tasks/copy_pool.h"
#include "tasks/publish_timing.h"
#include "tasks/task_generation.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class JsonStore;
class TaskService;

inline constexpr int WIZARD_STEP_COUNT = 4;
inline constexpr const char* WIZARD_STEP_NAMES[WIZARD_STEP_COUNT] = {"基本信息", "选择账号", "选择素材", "发布设置"};
inline constexpr const char* WIZARD_TITLE_NEW = "新建发布任务";
inline constexpr const char* WIZARD_TITLE_EDIT = "编辑发布任务设置";

inline constexpr const char* SOURCE_LOCAL = "local";
inline constexpr const char* SOURCE_CLOUD = "cloud";
inline constexpr const char* SOURCE_LABEL_LOCAL = "本地电脑素材";
inline constexpr const char* SOURCE_LABEL_CLOUD = "云端剪辑素材";
inline constexpr const char* ALL_GROUPS = "全部分组";
inline constexpr const char* TASK_FOLDER_LABEL = "任务表格目录";

inline constexpr const char* MUSIC_NONE = "不添加音乐";
inline constexpr const char* MUSIC_RANDOM_HOT = "随机热门榜";
inline constexpr const char* MUSIC_CUSTOM = "自定义搜索";
inline constexpr const char* COPY_MODE_MANUAL = "手动统一文案";
inline constexpr const char* COPY_MODE_IMPORT = "批量导入";
inline constexpr const char* COPY_MODE_AI = "AI 批量生成";
inline constexpr const char* ACCOUNT_MODE_SEQUENTIAL = "顺序发布";
inline constexpr const char* ACCOUNT_MODE_INTERLEAVED = "间隔发布";
inline constexpr const char* EDITED_TASK_RUN_STATE = "已停止";

inline const std::vector<std::string> MUSIC_MODES = {MUSIC_NONE, MUSIC_RANDOM_HOT, MUSIC_CUSTOM};
inline const std::vector<std::string> COPY_MODES = {COPY_MODE_MANUAL, COPY_MODE_IMPORT, COPY_MODE_AI};
inline const std::vector<std::string> COPY_RULES = {COPY_RULE_MATCH, COPY_RULE_CYCLE, COPY_RULE_RANDOM};
inline const std::vector<std::string> AI_TONES = {"自然亲切", "专业可信", "活泼种草", "简洁直接", "故事感"};
inline const std::vector<std::string> ACCOUNT_MODES = {ACCOUNT_MODE_SEQUENTIAL, ACCOUNT_MODE_INTERLEAVED};
inline const std::vector<std::string> PUBLISH_MODES = {PUBLISH_MODE_IMMEDIATE, PUBLISH_MODE_TIMED, PUBLISH_MODE_MONITOR};

// ---- step display -----------------------------------------------------------

// "第 2 步，共 4 步", in edit mode followed by " · 正在编辑：" and the file name.
std::string wizard_step_line(int step, bool edit_mode, const std::string& sheet_file_name = {});
// "✓  基本信息     2  选择账号     …": passed steps ticked.
std::string wizard_step_bar(int step);
std::string wizard_back_text(int step);
std::string wizard_next_text(int step, bool edit_mode);
std::string wizard_note(int step, bool edit_mode);
std::string wizard_material_count_text(std::size_t files);

// A refusal shown as a warning box: its title and text.
struct WizardMessage {
    std::string title;
    std::string text;
    bool operator==(const WizardMessage&) const = default;
};

// ---- accounts ----------------------------------------------------------------

// "全部分组" followed by the distinct groups, sorted by code point.
std::vector<std::string> wizard_group_filter_items(const std::vector<Account>& accounts);
bool wizard_account_initially_checked(const Account& account);
// "group · status" under the card's name.
std::string wizard_account_detail(const Account& account);
std::string wizard_selected_count_text(std::size_t checked);
// The first character (code point) of the name, for the avatar.
std::string wizard_avatar_text(const std::string& name);
// A batch record's "accounts": trimmed, blanks dropped, each once.
std::vector<std::string> edit_account_names(const Json& batch);

// ---- local material ----------------------------------------------------------

struct AllocationRow {
    std::string account;
    std::string count;      // "4 条"
    std::string sheet;      // "{task}.xlsx"
    std::string location;   // "任务表格目录"
    bool operator==(const AllocationRow&) const = default;
};
std::vector<AllocationRow> wizard_allocation_rows(const std::vector<Account>& accounts,
                                                  const std::vector<std::string>& files, const std::string& task_name);
// Edit mode: `total` shared out as `distribute` shares files.
std::vector<AllocationRow> wizard_edit_allocation_rows(const std::vector<std::string>& account_names, int total,
                                                       const std::string& sheet_file_name);
std::string wizard_scan_result_text(std::size_t files, std::size_t accounts, std::size_t skipped = 0,
                                    std::size_t closed_folders = 0);
// A task sheet holds paths as text: a file whose name is not valid UTF-8
// (written by another system's encoding) cannot be named in it. The scanned
// files split into those a sheet can hold and the others.
struct WritableFiles {
    std::vector<std::string> files;
    std::vector<std::string> skipped;
};
WritableFiles split_writable_files(std::vector<std::string> scanned);
std::string wizard_edit_scan_text(int total);

// ---- cloud material ----------------------------------------------------------

// One row of the cloud task table as the listing shows it.
struct CloudTaskRowView {
    std::string name;       // "未命名任务" when empty
    std::string planned;    // publish_num
    long long completed = 0;  // max(0, complete_num): the number box's maximum and preset
    bool selectable = false;  // completed > 0
    std::string state;      // "可选择" or "尚无已完成视频"
};
CloudTaskRowView cloud_task_row_view(const Json& task);
// Rows whose lower-cased name does not hold the trimmed lower-cased filter.
bool cloud_task_row_hidden(const std::string& task_name, const std::string& filter);

// A chosen cloud task: its record plus "use_count".
using CloudSelection = std::vector<Json>;
// ("task_id", use_count) in table order.
using SnapshotSignature = std::vector<std::pair<std::string, long long>>;
SnapshotSignature snapshot_signature(const CloudSelection& selection);
long long selection_video_count(const CloudSelection& selection);
std::string cloud_selection_text(const CloudSelection& selection);

struct SnapshotCheck {
    std::optional<WizardMessage> refusal;  // "云端视频数量已变化"
    std::vector<Json> items;               // with "row_index"
    std::vector<std::string> files;        // their "cache_path"
};
// The snapshot's items against the selection it was taken for.
SnapshotCheck check_snapshot(const std::vector<Json>& items, const CloudSelection& taken_for);

// ---- the settings step -------------------------------------------------------

// The values of the settings step's controls.
struct TaskWizardForm {
    std::string source_type = SOURCE_LOCAL;
    std::string content_mode = "视频";
    std::string horizontal_cover;
    std::string vertical_cover;
    std::string music_mode = MUSIC_NONE;
    std::string music_names_text;  // one name per line, as typed
    std::string caption;
    std::string topic;
    std::string copy_mode = COPY_MODE_MANUAL;
    std::string copy_write_rule = COPY_RULE_MATCH;
    CopyPool copy_pool;
    std::string ai_tone = "自然亲切";
    std::string mount = "不挂载";
    std::string mount_value;
    std::string hotspot;
    std::string location;
    std::string account_publish_mode = ACCOUNT_MODE_SEQUENTIAL;
    int switch_count = 1;
    std::string publish_mode = PUBLISH_MODE_IMMEDIATE;
    HourCounts hour_counts{};
    std::string timed_start_date;  // yyyy-MM-dd; empty on loading: tomorrow
    int daily_count = 5;
    std::string interval = "30-50";
    bool delete_after_publish = false;
    bool collection_enabled = false;
    std::string collection_name;
    std::string declaration = "无需设置";
};

// Non-blank lines, trimmed, in order.
std::vector<std::string> music_name_lines(const std::string& text);
int timed_daily_total(const HourCounts& counts);
std::string timed_summary_text(const HourCounts& counts, const std::string& start_date);

// The task settings record of the form (every key the wizard writes except
// the three material keys, which the generation adds).
Json collect_settings(const TaskWizardForm& form);
// The form a saved record shows, starting from the batch entry's "mode" and
// "switch_count"; missing keys take their defaults. An unreadable or missing
// start date is left empty (the dialog shows tomorrow).
TaskWizardForm load_edit_settings(const Json& saved, const Json& batch);
// The task name shown when editing: the batch's "batch_name", else the
// sheet's file name without extension.
std::string edit_task_name(const Json& batch, const std::string& sheet_file_name);

// Empty when the task's sheet can be named after `task_name`; else why not,
// in the operator's words (a name too long for the file system).
std::string task_name_problem(const std::string& task_name);

// Whether every video of a task would go without a caption: no shared
// caption and no pool entry with one.
bool task_without_captions(const Json& settings);

class JsonStore;
// The caption pool a new task's wizard starts with: the one the last new
// task's wizard closed with, in this installation. Entries that are not
// objects or are empty are left out.
CopyPool remembered_copy_pool(const JsonStore& store);
void remember_copy_pool(JsonStore& store, const CopyPool& pool);

SheetDefaults defaults_from_settings(const Json& settings);
// The custom music names when the mode is "自定义搜索", else none.
std::vector<std::string> rotation_music_names(const Json& settings);

// What the wizard knows about the task being built.
struct TaskWizardMaterial {
    std::string source_type = SOURCE_LOCAL;
    std::string source_folder;        // as typed (trimmed by the generation)
    std::vector<Json> cloud_items;
    std::vector<std::string> files;
};
// collect_settings plus "source_folder", "cloud_items", "cloud_task_ids".
Json settings_with_material(const Json& settings, const TaskWizardMaterial& material);

// The checks before generating or saving, in order; the first refusal.
std::optional<WizardMessage> check_task_settings(const Json& settings, std::size_t accounts, std::size_t files,
                                                 LocalTime now);

// ---- generation and edit-save -------------------------------------------------

struct NewTaskRequest {
    std::string task_name;
    std::vector<Account> accounts;  // in card order
    TaskWizardMaterial material;
    Json settings;                  // settings_with_material
    MediaDefaults per_media_defaults;
};
struct NewTaskResult {
    std::map<std::string, std::string> sheets;  // file-safe name → path
    std::string message;                        // the "生成完成" text
};
// Sheet, batch entry, progress, daily counts, in that order.
NewTaskResult generate_new_task(TaskService& service, JsonStore& store, const NewTaskRequest& request,
                                std::optional<LocalTime> now = {});

// Marks one (sheet, account) run "已停止" in the run queue.
using RunStateSetter =
    std::function<void(const std::string& task_file, const std::string& account_name, const std::string& state)>;

struct EditTaskRequest {
    std::string sheet_path;
    Json batch;            // the batch entry as loaded
    Json saved_settings;   // the record as loaded
    std::string task_name;
    Json settings;         // settings_with_material of the form
    MediaDefaults per_media_defaults;
};
// The saved material keys over the new record.
Json keep_saved_material(const Json& settings, const Json& saved);
// The sheets an edit rewrites: the batch's members present in the task
// folder, or the edited sheet alone.
std::vector<std::string> edit_members(const TaskService& service, const Json& batch, const std::string& sheet_path);
// Rewrites the unpublished rows of every member, then the batch entry, then
// clears errors and stops runs. Throws what failed (the dialog adds the hint
// to close the spreadsheet).
void save_edited_task(TaskService& service, JsonStore& store, const EditTaskRequest& request,
                      const RunStateSetter& set_run_state, std::optional<LocalTime> now = {});

inline constexpr const char* EDIT_SAVE_FAILED_HINT = "如任务 Excel 正在打开，请先保存并关闭 Excel 后重试。";
std::string edit_saved_text();

}  // namespace orvane
