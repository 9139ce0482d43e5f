#include "tasks/task_wizard.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/file_names.h"
#include "common/text.h"
#include "store/json_store.h"
#include "store/store_settings.h"
#include "tasks/task_service.h"
#include "tasks/task_settings.h"
#include "tasks/task_sheet_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace orvane {

namespace fs = std::filesystem;

namespace {

std::string json_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return value.dump();
}

long long json_whole(const Json& value, long long fallback) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
    if (value.is_number_float()) return static_cast<long long>(value.get<double>());
    if (value.is_string()) {
        std::string t = trim(value.get<std::string>());
        if (t.empty()) return fallback;
        try {
            std::size_t used = 0;
            long long n = std::stoll(t, &used);
            return used == t.size() ? n : fallback;
        } catch (const std::exception&) {
            return fallback;
        }
    }
    return fallback;
}

std::string file_name_of(const std::string& path) { return path_text(path_from_text(path).filename()); }

}  // namespace

// ---- step display -----------------------------------------------------------

std::string wizard_step_line(int step, bool edit_mode, const std::string& sheet_file_name) {
    std::string line = fmt::format("第 {} 步，共 {} 步", step + 1, WIZARD_STEP_COUNT);
    if (edit_mode) line += " · 正在编辑：" + sheet_file_name;
    return line;
}

std::string wizard_step_bar(int step) {
    std::vector<std::string> parts;
    for (int i = 0; i < WIZARD_STEP_COUNT; ++i) {
        std::string mark = i < step ? "✓" : std::to_string(i + 1);
        parts.push_back(mark + "  " + WIZARD_STEP_NAMES[i]);
    }
    return join(parts, "     ");
}

std::string wizard_back_text(int step) { return step == 0 ? "取消" : "上一步"; }

std::string wizard_next_text(int step, bool edit_mode) {
    if (step < WIZARD_STEP_COUNT - 1) return "下一步 →";
    return edit_mode ? "保存任务设置" : "确认设置并生成任务表格 →";
}

std::string wizard_note(int step, bool edit_mode) {
    if (step != WIZARD_STEP_COUNT - 1) return {};
    return edit_mode ? "保存后将更新本批任务的未发布行，已发布进度和素材分配保持不变。"
                     : "确认后将在“任务表格目录”内按任务名称生成一份 Excel；多个账号写入同一表格。";
}

std::string wizard_material_count_text(std::size_t files) {
    return fmt::format("已选素材 {} 条 · 文案生成数量自动同步", files);
}

// ---- accounts ----------------------------------------------------------------

std::vector<std::string> wizard_group_filter_items(const std::vector<Account>& accounts) {
    std::set<std::string> groups;  // UTF-8 byte order is code point order
    for (const auto& a : accounts) groups.insert(normalize_group(a.group));
    std::vector<std::string> items{ALL_GROUPS};
    items.insert(items.end(), groups.begin(), groups.end());
    return items;
}

bool wizard_account_initially_checked(const Account& account) { return account.status == ACCOUNT_STATUS_OK; }

std::string wizard_account_detail(const Account& account) {
    return normalize_group(account.group) + " · " + account.status;
}

std::string wizard_selected_count_text(std::size_t checked) { return fmt::format("已选择 {} 个账号", checked); }

std::string wizard_avatar_text(const std::string& name) {
    if (name.empty()) return {};
    auto lead = static_cast<unsigned char>(name[0]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return name.substr(0, std::min(length, name.size()));
}

std::vector<std::string> edit_account_names(const Json& batch) {
    std::vector<std::string> names;
    if (!batch.is_object()) return names;
    auto it = batch.find("accounts");
    if (it == batch.end() || !it->is_array()) return names;
    std::set<std::string> seen;
    for (const auto& v : *it) {
        std::string name = trim(json_text(v));
        if (!name.empty() && seen.insert(name).second) names.push_back(name);
    }
    return names;
}

// ---- local material ----------------------------------------------------------

std::vector<AllocationRow> wizard_allocation_rows(const std::vector<Account>& accounts,
                                                  const std::vector<std::string>& files, const std::string& task_name) {
    std::vector<AllocationRow> rows;
    for (const auto& [name, run] : distribute_files(files, accounts))
        rows.push_back({name, fmt::format("{} 条", run.size()), task_name + ".xlsx", TASK_FOLDER_LABEL});
    return rows;
}

std::vector<AllocationRow> wizard_edit_allocation_rows(const std::vector<std::string>& account_names, int total,
                                                       const std::string& sheet_file_name) {
    std::vector<AllocationRow> rows;
    if (account_names.empty()) return rows;
    const int n = static_cast<int>(account_names.size());
    const int q = std::max(0, total) / n;
    const int r = std::max(0, total) % n;
    for (int i = 0; i < n; ++i)
        rows.push_back({account_names[i], fmt::format("{} 条", q + (i < r ? 1 : 0)), sheet_file_name, TASK_FOLDER_LABEL});
    return rows;
}

std::string wizard_scan_result_text(std::size_t files, std::size_t accounts, std::size_t skipped,
                                    std::size_t closed_folders) {
    std::string text = fmt::format(
        "扫描结果：当前文件夹及全部子文件夹共发现 {} 个视频；已选 {} 个账号，按文件排序平均分配。", files, accounts);
    if (skipped)
        text += fmt::format("另有 {} 个视频的文件名含无法识别的字符，不能写入任务表格，已跳过；请重命名后重新扫描。", skipped);
    if (closed_folders)
        text += fmt::format("有 {} 个子文件夹没有读取权限，其中的视频未计入；请修改权限后重新扫描。", closed_folders);
    return text;
}

WritableFiles split_writable_files(std::vector<std::string> scanned) {
    WritableFiles out;
    for (auto& f : scanned) (is_valid_utf8(f) ? out.files : out.skipped).push_back(std::move(f));
    return out;
}

std::string wizard_edit_scan_text(int total) {
    return fmt::format("当前任务已有 {} 条素材，编辑时不读取或改写 Excel，原分配保持不变。", total);
}

// ---- cloud material ----------------------------------------------------------

CloudTaskRowView cloud_task_row_view(const Json& task) {
    CloudTaskRowView view;
    view.name = trim(json_text(task.value("task_name", Json())));
    if (view.name.empty()) view.name = "未命名任务";
    view.planned = std::to_string(json_whole(task.value("publish_num", Json()), 0));
    view.completed = std::max(0LL, json_whole(task.value("complete_num", Json()), 0));
    view.selectable = view.completed > 0;
    view.state = view.selectable ? "可选择" : "尚无已完成视频";
    return view;
}

bool cloud_task_row_hidden(const std::string& task_name, const std::string& filter) {
    std::string needle = case_fold(trim(filter));
    if (needle.empty()) return false;
    return case_fold(task_name).find(needle) == std::string::npos;
}

SnapshotSignature snapshot_signature(const CloudSelection& selection) {
    SnapshotSignature signature;
    for (const auto& task : selection)
        signature.emplace_back(json_text(task.value("task_id", Json())), json_whole(task.value("use_count", Json()), 0));
    return signature;
}

long long selection_video_count(const CloudSelection& selection) {
    long long total = 0;
    for (const auto& task : selection) total += json_whole(task.value("use_count", Json()), 0);
    return total;
}

std::string cloud_selection_text(const CloudSelection& selection) {
    return fmt::format("已选 {} 个任务，共 {} 条视频", selection.size(), selection_video_count(selection));
}

SnapshotCheck check_snapshot(const std::vector<Json>& items, const CloudSelection& taken_for) {
    SnapshotCheck check;
    const long long expected = selection_video_count(taken_for);
    if (static_cast<long long>(items.size()) != expected) {
        check.refusal = WizardMessage{"云端视频数量已变化",
                                      fmt::format("期望 {} 条，当前读取到 {} 条，请重新同步。", expected, items.size())};
        return check;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        Json item = items[i];
        item["row_index"] = static_cast<long long>(i);
        check.files.push_back(json_text(item.value("cache_path", Json())));
        check.items.push_back(std::move(item));
    }
    return check;
}

// ---- the settings step -------------------------------------------------------

std::vector<std::string> music_name_lines(const std::string& text) {
    std::vector<std::string> names;
    for (auto& line : split(text, '\n')) {
        std::string t = trim(line);
        if (!t.empty()) names.push_back(t);
    }
    return names;
}

int timed_daily_total(const HourCounts& counts) {
    int total = 0;
    for (int c : counts) total += std::max(0, c);
    return total;
}

std::string timed_summary_text(const HourCounts& counts, const std::string& start_date) {
    const int total = timed_daily_total(counts);
    if (total <= 0) return "每天计划 0 条；请至少设置一个时刻。";
    return fmt::format("从 {} 开始，每账号每天计划 {} 条；生成表格时自动写入每条视频的具体发布时间。", start_date, total);
}

Json collect_settings(const TaskWizardForm& form) {
    Json s = Json::object();
    const bool cloud = form.source_type == SOURCE_CLOUD;
    s["source_type"] = cloud ? SOURCE_CLOUD : SOURCE_LOCAL;
    s["source_label"] = cloud ? SOURCE_LABEL_CLOUD : SOURCE_LABEL_LOCAL;
    s["content_mode"] = form.content_mode;
    s["horizontal_cover"] = form.horizontal_cover;
    s["vertical_cover"] = form.vertical_cover;
    s["music_mode"] = form.music_mode;
    s["music_names"] = music_name_lines(form.music_names_text);
    s["caption"] = trim(form.caption);
    s["topic"] = trim(form.topic);
    s["copy_mode"] = form.copy_mode;
    s["copy_write_rule"] = form.copy_write_rule;
    s["copy_pool"] = copy_pool_to_json(form.copy_pool);
    s["ai_tone"] = form.ai_tone;
    s["mount"] = form.mount;
    s["mount_value"] = form.mount_value;
    s["hotspot"] = form.hotspot;
    s["location"] = trim(form.location);
    s["account_publish_mode"] = form.account_publish_mode;
    s["switch_count"] = std::clamp(form.switch_count, 1, 99);
    s["publish_mode"] = form.publish_mode;
    Json hours = Json::object();
    for (int h = 0; h < 24; ++h)
        if (form.hour_counts[h] > 0) hours[std::to_string(h)] = std::min(form.hour_counts[h], TIMED_MAX_PER_HOUR);
    s["timed_hour_counts"] = hours;
    s["timed_start_date"] = form.timed_start_date;
    s["daily_count"] = std::clamp(form.daily_count, 1, 99);
    s["interval"] = trim(form.interval);
    s["delete_after_publish"] = form.delete_after_publish;
    s["collection_enabled"] = form.collection_enabled;
    s["collection_name"] = trim(form.collection_name);
    s["declaration"] = form.declaration;
    return s;
}

TaskWizardForm load_edit_settings(const Json& saved, const Json& batch) {
    Json record = Json::object();
    if (batch.is_object()) {
        if (auto it = batch.find("mode"); it != batch.end()) record["account_publish_mode"] = *it;
        if (auto it = batch.find("switch_count"); it != batch.end()) record["switch_count"] = *it;
    }
    if (saved.is_object())
        for (auto it = saved.begin(); it != saved.end(); ++it) record[it.key()] = it.value();
    auto text = [&](const char* key) { return json_text(task_setting_value(record, key)); };
    auto whole = [&](const char* key) { return json_whole(task_setting_value(record, key), 0); };
    auto flag = [&](const char* key) { return task_setting_value(record, key).get<bool>(); };
    auto one_of = [&](const char* key, const std::vector<std::string>& choices) {
        std::string value = trim(text(key));
        return std::find(choices.begin(), choices.end(), value) != choices.end()
                   ? value
                   : json_text(task_setting_descriptor(key).reader_default);
    };

    TaskWizardForm form;
    form.source_type = text("source_type") == SOURCE_CLOUD ? SOURCE_CLOUD : SOURCE_LOCAL;
    form.content_mode = text("content_mode");
    form.horizontal_cover = text("horizontal_cover");
    form.vertical_cover = text("vertical_cover");
    form.music_mode = one_of("music_mode", MUSIC_MODES);
    std::vector<std::string> music;
    for (const auto& v : task_setting_value(record, "music_names")) {
        std::string t = trim(json_text(v));
        if (!t.empty()) music.push_back(t);
    }
    form.music_names_text = join(music, "\n");
    form.caption = text("caption");
    form.topic = text("topic");
    form.copy_mode = one_of("copy_mode", COPY_MODES);
    form.copy_write_rule = one_of("copy_write_rule", COPY_RULES);
    form.copy_pool = copy_pool_from_json(task_setting_value(record, "copy_pool"));
    form.ai_tone = one_of("ai_tone", AI_TONES);
    form.mount = text("mount");
    form.mount_value = text("mount_value");
    form.hotspot = text("hotspot");
    form.location = text("location");
    form.account_publish_mode = one_of("account_publish_mode", ACCOUNT_MODES);
    form.switch_count = static_cast<int>(std::clamp(whole("switch_count"), 1LL, 99LL));
    form.publish_mode = one_of("publish_mode", PUBLISH_MODES);
    HourCounts hours = normalize_timed_hour_counts(task_setting_value(record, "timed_hour_counts"));
    for (int h = 0; h < 24; ++h) form.hour_counts[h] = std::clamp(hours[h], 0, TIMED_MAX_PER_HOUR);
    std::string date = trim(text("timed_start_date"));
    form.timed_start_date = parse_date(date) && date.size() == 10 ? date : std::string();
    form.daily_count = static_cast<int>(std::clamp(whole("daily_count"), 1LL, 99LL));
    form.interval = text("interval");
    form.delete_after_publish = flag("delete_after_publish");
    form.collection_enabled = flag("collection_enabled");
    form.collection_name = text("collection_name");
    form.declaration = text("declaration");
    if (form.declaration.empty()) form.declaration = "无需设置";
    if (form.content_mode.empty()) form.content_mode = "视频";
    if (form.mount.empty()) form.mount = "不挂载";
    return form;
}

std::string edit_task_name(const Json& batch, const std::string& sheet_file_name) {
    if (batch.is_object()) {
        std::string name = trim(json_text(batch.value("batch_name", Json())));
        if (!name.empty()) return name;
    }
    return path_text(path_from_text(sheet_file_name).stem());
}

SheetDefaults defaults_from_settings(const Json& settings) {
    const TaskSettings s(settings);
    return SheetDefaults{
        {CAPTION_HEADER, s.caption()},
        {TAGS_HEADER, s.topic()},
        {PUBLISH_TIME_HEADER, s.publish_mode()},
        {MUSIC_HEADER, s.music_mode() == MUSIC_RANDOM_HOT ? "random" : ""},
        {LOCATION_HEADER, s.location()},
        {PUBLISH_TYPE_HEADER, PUBLISH_TYPE_LOCAL},
    };
}

std::vector<std::string> rotation_music_names(const Json& settings) {
    const TaskSettings s(settings);
    if (s.music_mode() != MUSIC_CUSTOM) return {};
    return s.music_names();
}

Json settings_with_material(const Json& settings, const TaskWizardMaterial& material) {
    Json s = settings;
    const bool cloud = material.source_type == SOURCE_CLOUD;
    s["source_folder"] = cloud ? std::string() : trim(material.source_folder);
    Json items = Json::array();
    Json ids = Json::array();
    if (cloud) {
        std::set<std::string> seen;
        for (const auto& item : material.cloud_items) {
            items.push_back(item);
            std::string id = trim(json_text(item.value("task_id", Json())));
            if (!id.empty() && seen.insert(id).second) ids.push_back(id);
        }
    }
    s["cloud_items"] = items;
    s["cloud_task_ids"] = ids;
    return s;
}

std::optional<WizardMessage> check_task_settings(const Json& settings, std::size_t accounts, std::size_t files,
                                                 LocalTime now) {
    const TaskSettings s(settings);
    if (s.account_publish_mode() == ACCOUNT_MODE_INTERLEAVED && accounts < 2)
        return WizardMessage{"账号数量不足", "间隔发布至少需要选择 2 个账号；如只有一个账号，请选择“顺序发布”。"};
    if (s.music_mode() == MUSIC_CUSTOM && s.music_names().empty())
        return WizardMessage{"缺少音乐名称", "选择“自定义搜索”后，请至少填写一个音乐名称，每行填写一个。"};
    if (s.is_timed()) {
        const int total = timed_daily_total(s.hour_counts());
        if (total == 0) return WizardMessage{"缺少定时时刻", "选择“定时发布”后，请至少在一个时刻填写发送数量。"};
        if (total > 99) return WizardMessage{"每天数量过多", "基于时刻设置的每天发布总数不能超过 99 条。"};
        const long long per_account =
            accounts ? static_cast<long long>((files + accounts - 1) / accounts) : static_cast<long long>(files);
        try {
            build_timed_publish_schedule(s.timed_hour_counts(), per_account, now, s.timed_start_date());
        } catch (const std::exception& error) {
            return WizardMessage{"定时排期不足", error.what()};
        }
    }
    if (s.collection_enabled() && trim(s.collection_name()).empty())
        return WizardMessage{"缺少合集名称", "开启添加合集后，请填写创作者中心已有的合集名称。"};
    return std::nullopt;
}

// ---- generation and edit-save -------------------------------------------------

bool task_without_captions(const Json& settings) {
    if (!trim(task_setting_value(settings, "caption").get<std::string>()).empty()) return false;
    for (const CopyEntry& entry : copy_pool_from_json(task_setting_value(settings, "copy_pool")))
        if (!trim(entry.caption).empty()) return false;
    return true;
}

std::string task_name_problem(const std::string& task_name) {
    const std::string name = trim(task_name);
    if (name.empty()) return {};
    return name_length_problem("任务名称", file_safe_task_name(name), ".xlsx");
}

NewTaskResult generate_new_task(TaskService& service, JsonStore& store, const NewTaskRequest& request,
                                std::optional<LocalTime> now) {
    const Json& settings = request.settings;
    const std::string task_name = trim(request.task_name);
    // Beyond this a file system refuses the name with a system message; the
    // operator gets one about the name instead (the wizard's first step says
    // so already).
    if (const std::string problem = task_name_problem(task_name); !problem.empty()) throw AppError(problem);
    NewTaskResult result;
    // A name a sheet cannot hold is left out, as the scan does, instead of
    // refusing the whole task for one file.
    const WritableFiles writable = split_writable_files(request.material.files);
    result.sheets = service.generate(trim(request.material.source_folder), request.accounts,
                                     defaults_from_settings(settings), rotation_music_names(settings), task_name,
                                     settings, writable.files, request.per_media_defaults, now);
    std::vector<std::string> file_names;
    for (const auto& [name, path] : result.sheets) file_names.push_back(file_name_of(path));
    std::vector<std::string> account_names;
    for (const auto& a : request.accounts) account_names.push_back(a.name);
    const TaskSettings s(settings);
    store.register_task_batch(task_name, file_names, s.account_publish_mode(), s.switch_count(), settings,
                              account_names);
    for (const auto& file : file_names) {
        store.reset_task_progress(file, static_cast<int>(writable.files.size()));
        for (const auto& name : account_names) store.reset_task_daily_published(file, name);
    }
    result.message = "已保存到：\n" + path_text(service.task_dir()) + "\n\n" + join(file_names, "\n") +
                     fmt::format("\n\n表格内包含 {} 个TikTok账号。", request.accounts.size());
    if (!writable.skipped.empty())
        result.message += fmt::format("\n另有 {} 个视频的文件名含无法识别的字符，不能写入任务表格，已跳过；请重命名后重新选择。",
                                      writable.skipped.size());
    return result;
}

Json keep_saved_material(const Json& settings, const Json& saved) {
    Json s = settings;
    if (!saved.is_object()) return s;
    for (const char* key : {"source_type", "source_label", "source_folder", "cloud_items", "cloud_task_ids"})
        if (auto it = saved.find(key); it != saved.end()) s[key] = *it;
    return s;
}

std::vector<std::string> edit_members(const TaskService& service, const Json& batch, const std::string& sheet_path) {
    std::vector<std::string> members;
    if (batch.is_object()) {
        if (auto it = batch.find("members"); it != batch.end() && it->is_array()) {
            for (const auto& m : *it) {
                std::string name = json_text(m);
                if (trim(name).empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
                    continue;  // a member is a file of the task folder, never a path elsewhere
                std::error_code ec;
                if (fs::is_regular_file(service.task_dir() / path_from_text(name), ec)) members.push_back(name);
            }
        }
    }
    if (members.empty()) members.push_back(file_name_of(sheet_path));
    return members;
}

void save_edited_task(TaskService& service, JsonStore& store, const EditTaskRequest& request,
                      const RunStateSetter& set_run_state, std::optional<LocalTime> now) {
    const Json settings = keep_saved_material(request.settings, request.saved_settings);
    const SheetDefaults defaults = defaults_from_settings(settings);
    const std::vector<std::string> music = rotation_music_names(settings);
    const std::string edited = file_name_of(request.sheet_path);
    const std::vector<std::string> members = edit_members(service, request.batch, request.sheet_path);
    const LocalTime at = now ? *now : local_now();
    for (const auto& member : members) {
        const std::string path = member == edited ? request.sheet_path : path_text(service.task_dir() / path_from_text(member));
        const TaskProgress progress = store.task_progress_snapshot(member);
        const std::set<long long> completed(progress.completed.begin(), progress.completed.end());
        TaskService::update_task_defaults(path, defaults, completed, music, 0, request.per_media_defaults);
        TaskService::update_task_publish_schedule(path, settings, completed, at);
    }
    const TaskSettings s(settings);
    store.update_task_batch_settings(edited, settings, s.account_publish_mode(), s.switch_count(),
                                     trim(request.task_name));
    const std::vector<std::string> accounts = edit_account_names(request.batch);
    for (const auto& member : members) {
        store.clear_task_error(member);
        // The stop is kept, as an operator's stop is: after a restart the
        // sheet still reads "已停止", not "未开始".
        store.set_task_stopped(member, true);
        if (set_run_state)
            for (const auto& name : accounts) set_run_state(member, name, EDITED_TASK_RUN_STATE);
    }
}

std::string edit_saved_text() {
    return "任务发布规则已保存。\n未发布行的“发布时间”已按当前模式和时间轴更新；其他 Excel 内容、素材分配和已发布进度均未改写。";
}

CopyPool remembered_copy_pool(const JsonStore& store) {
    CopyPool pool;
    for (CopyEntry& entry : copy_pool_from_json(store_setting_value(store.settings(), SETTING_WIZARD_COPY_POOL)))
        if (!entry.empty()) pool.push_back(std::move(entry));
    return pool;
}

void remember_copy_pool(JsonStore& store, const CopyPool& pool) {
    const Json value = copy_pool_to_json(pool);
    if (store_setting_value(store.settings(), SETTING_WIZARD_COPY_POOL) == value) return;
    store.set_setting(SETTING_WIZARD_COPY_POOL, value);
}

}  // namespace orvane
