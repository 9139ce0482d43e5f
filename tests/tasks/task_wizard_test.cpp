// The wizard's rules without a window: step texts, views of accounts and
// material, the settings record both ways, the checks before generating, and
// generation and edit-save against a real store and real sheets.
#include "tasks/task_wizard.h"
#include "common/file_names.h"

#include "common/app_info.h"
#include "store/json_store.h"
#include "tasks/task_service.h"
#include "tasks/task_settings.h"
#include "tasks/task_sheet_format.h"
#include "tasks/workbook_examination.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::accounts_named;
using orvane::testing::error_of;
using orvane::testing::TempDir;

namespace {

const LocalTime NOW = make_local_time(2026, 3, 1, 10, 30);

// Sets just the fields that grouping, initial selection and the card text look at; the rest keep
// their defaults.
Account account(const char* name, const char* group, const char* status) {
    Account a;
    a.name = name;
    a.group = group;
    a.status = status;
    return a;
}

// Lists one column from top to bottom so that a whole sheet can be compared at once. The value()
// call comes first because operator[] on a const JSON object must not be given a missing key;
// absent and non-text cells become empty text.
std::vector<std::string> column(const TaskRows& rows, const char* header) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.value(header, Json()).is_string() ? r[header].get<std::string>() : "");
    return out;
}

}  // namespace

TEST(WizardSteps, TextsOfEveryStepInBothModes) {
    EXPECT_EQ(wizard_step_line(0, false), "第 1 步，共 4 步");
    // Step numbers are zero-based in the calls and one-based on screen, so 3 shows as step 4. The
    // file name is appended to the line when editing.
    EXPECT_EQ(wizard_step_line(3, true, "夏季.xlsx"), "第 4 步，共 4 步 · 正在编辑：夏季.xlsx");
    EXPECT_EQ(wizard_step_bar(0), "1  基本信息     2  选择账号     3  选择素材     4  发布设置");
    // Steps before the current one swap their number for a tick; the current and later ones keep
    // theirs.
    EXPECT_EQ(wizard_step_bar(2), "✓  基本信息     ✓  选择账号     3  选择素材     4  发布设置");
    EXPECT_EQ(wizard_back_text(0), "取消");
    EXPECT_EQ(wizard_back_text(2), "上一步");
    // Edit mode leaves the button alone on this middle step and changes it only on the last one,
    // where saving replaces generating.
    EXPECT_EQ(wizard_next_text(1, true), "下一步 →");
    EXPECT_EQ(wizard_next_text(3, false), "确认设置并生成任务表格 →");
    EXPECT_EQ(wizard_next_text(3, true), "保存任务设置");
    EXPECT_EQ(wizard_note(2, false), "");
    EXPECT_EQ(wizard_note(3, true), "保存后将更新本批任务的未发布行，已发布进度和素材分配保持不变。");
    EXPECT_EQ(wizard_note(3, false), "确认后将在“任务表格目录”内按任务名称生成一份 Excel；多个账号写入同一表格。");
    EXPECT_EQ(wizard_material_count_text(7), "已选素材 7 条 · 文案生成数量自动同步");
}

TEST(WizardAccounts, GroupsCardsAndAllocation) {
    std::vector<Account> accounts{account("美妆号", "美妆", ACCOUNT_STATUS_OK), account("Ace", "B组", ACCOUNT_STATUS_EXPIRED),
                                  account("二号", "美妆", ACCOUNT_STATUS_OK), account("三", "A组", ACCOUNT_STATUS_WAITING)};
    // Each group appears once even though two accounts share 美妆, in sorted order behind the entry
    // for all groups.
    EXPECT_EQ(wizard_group_filter_items(accounts), (std::vector<std::string>{"全部分组", "A组", "B组", "美妆"}));
    EXPECT_TRUE(wizard_account_initially_checked(accounts[0]));
    // An account whose login has expired starts unchecked, though its card is still shown.
    EXPECT_FALSE(wizard_account_initially_checked(accounts[1]));
    EXPECT_EQ(wizard_account_detail(accounts[1]), "B组 · 登录失效");
    EXPECT_EQ(wizard_avatar_text("美妆号"), "美");
    // The avatar is the first whole character, not the first byte: this emoji takes four bytes in
    // UTF-8 and cutting it would leave invalid text.
    EXPECT_EQ(wizard_avatar_text("😀x"), "😀");
    EXPECT_EQ(wizard_avatar_text("Ace"), "A");
    EXPECT_EQ(wizard_selected_count_text(3), "已选择 3 个账号");

    // Only the number of files matters to the preview, so one path repeated ten times is enough.
    // The split is the one used for generation: 4, 3, 3.
    std::vector<std::string> files(10, "/v.mp4");
    auto rows = wizard_allocation_rows({accounts[0], accounts[1], accounts[2]}, files, "七月");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (AllocationRow{"美妆号", "4 条", "七月.xlsx", "任务表格目录"}));
    EXPECT_EQ(rows[2].count, "3 条");
    // Takes a file count instead of a list, and a sheet name that already has its extension,
    // whereas the view for a new task appends .xlsx to the task name. Two files over three
    // accounts show as 1, 1 and 0.
    auto edit = wizard_edit_allocation_rows({"A", "B", "C"}, 2, "t.xlsx");
    EXPECT_EQ(edit[0].count, "1 条");
    EXPECT_EQ(edit[2], (AllocationRow{"C", "0 条", "t.xlsx", "任务表格目录"}));
    EXPECT_EQ(wizard_scan_result_text(0, 2), "扫描结果：当前文件夹及全部子文件夹共发现 0 个视频；已选 2 个账号，按文件排序平均分配。");
    EXPECT_EQ(wizard_scan_result_text(5, 1, 0, 2),
              "扫描结果：当前文件夹及全部子文件夹共发现 5 个视频；已选 1 个账号，按文件排序平均分配。"
              "有 2 个子文件夹没有读取权限，其中的视频未计入；请修改权限后重新扫描。");
    // Stored names are trimmed and blanks dropped, and a number typed by hand is kept as its text.
    EXPECT_EQ(edit_account_names(Json{{"accounts", {" A ", "", 3, "B"}}}), (std::vector<std::string>{"A", "3", "B"}));
    EXPECT_TRUE(edit_account_names(Json::object()).empty());
}

TEST(WizardCloud, RowsFilterSelectionAndSnapshotCheck) {
    struct Case {
        const char* name;
        Json task;
        std::string shown;
        long long completed;
        bool selectable;
        // A task can be chosen only when it has at least one finished video. A missing or empty
        // name gets a placeholder, and a negative count is shown as 0 and is not selectable.
        std::string state;
    } cases[] = {
        {"finished", Json{{"task_name", "夏日"}, {"publish_num", 5}, {"complete_num", 3}}, "夏日", 3, true, "可选择"},
        {"none_finished", Json{{"task_name", ""}, {"publish_num", 2}, {"complete_num", 0}}, "未命名任务", 0, false,
         "尚无已完成视频"},
        {"negative_count", Json{{"task_name", "x"}, {"complete_num", -4}}, "x", 0, false, "尚无已完成视频"},
    };
    for (const auto& c : cases) {
        auto view = cloud_task_row_view(c.task);
        EXPECT_EQ(view.name, c.shown) << c.name;
        EXPECT_EQ(view.completed, c.completed) << c.name;
        EXPECT_EQ(view.selectable, c.selectable) << c.name;
        EXPECT_EQ(view.state, c.state) << c.name;
    }
    // The result says whether to hide the row, so false means a match. The search text is trimmed
    // and compared without regard to case; when it is blank every row stays visible.
    EXPECT_FALSE(cloud_task_row_hidden("Summer 夏日", "  sUMMER "));
    EXPECT_TRUE(cloud_task_row_hidden("Summer", "冬"));
    EXPECT_FALSE(cloud_task_row_hidden("任何", "   "));

    CloudSelection selection{Json{{"task_id", "t1"}, {"use_count", 2}}, Json{{"task_id", "t2"}, {"use_count", 1}}};
    EXPECT_EQ(cloud_selection_text(selection), "已选 2 个任务，共 3 条视频");
    EXPECT_EQ(snapshot_signature(selection), (SnapshotSignature{{"t1", 2}, {"t2", 1}}));

    // The selection asks for 2 + 1 = 3 videos, but only two of t1 are present, so the check
    // refuses and hands back no items that a caller could use by mistake.
    std::vector<Json> items{Json{{"task_id", "t1"}, {"cache_path", "/c/1.mp4"}},
                            Json{{"task_id", "t1"}, {"cache_path", "/c/2.mp4"}}};
    auto refused = check_snapshot(items, selection);
    ASSERT_TRUE(refused.refusal);
    EXPECT_EQ(*refused.refusal, (WizardMessage{"云端视频数量已变化", "期望 3 条，当前读取到 2 条，请重新同步。"}));
    EXPECT_TRUE(refused.items.empty());
    items.push_back(Json{{"task_id", "t2"}, {"cache_path", "/c/3.mp4"}});
    // With the counts in agreement, the files follow the order of the items, and each item gets
    // its position as row_index; the inputs had none.
    auto fixed = check_snapshot(items, selection);
    EXPECT_FALSE(fixed.refusal);
    EXPECT_EQ(fixed.files, (std::vector<std::string>{"/c/1.mp4", "/c/2.mp4", "/c/3.mp4"}));
    EXPECT_EQ(fixed.items[2]["row_index"], 2);
}

TEST(WizardSettings, CollectWritesEveryKeyOfTheRecordInItsShape) {
    TaskWizardForm form;
    form.music_mode = MUSIC_CUSTOM;
    // One name per line; surrounding spaces and blank lines disappear.
    form.music_names_text = " 夏日微风 \n\n城市夜色\n  ";
    form.caption = "  统一  ";
    form.copy_pool = {CopyEntry{"a.mp4", "A", "#a"}};
    form.hour_counts[9] = 2;
    // Above the limit on purpose: an hour holds at most 30, so 45 is stored as 30. Hours left at
    // zero are not written, which is why the expected map has just two keys.
    form.hour_counts[20] = 45;
    form.switch_count = 0;
    form.daily_count = 150;
    form.timed_start_date = "2026-03-02";
    Json s = collect_settings(form);
    for (const auto& d : task_setting_descriptors()) {
        const std::string key = d.key;
        // The three keys named here describe the material and are added by settings_with_material,
        // so collect_settings is not expected to write them.
        if (!d.written_by_wizard || key == "source_folder" || key == "cloud_items" || key == "cloud_task_ids") continue;
        EXPECT_TRUE(s.contains(key)) << key;
    }
    EXPECT_EQ(s["music_names"], Json::array({"夏日微风", "城市夜色"}));
    EXPECT_EQ(s["caption"], "统一");
    EXPECT_EQ(s["timed_hour_counts"], (Json{{"9", 2}, {"20", 30}}));
    EXPECT_EQ(s["switch_count"], 1);
    EXPECT_EQ(s["daily_count"], 99);
    EXPECT_EQ(s["source_label"], "本地电脑素材");
    EXPECT_EQ(s["copy_pool"], Json::array({Json{{"filename", "a.mp4"}, {"caption", "A"}, {"topic", "#a"}}}));

    Json with = settings_with_material(
        s, TaskWizardMaterial{SOURCE_CLOUD, "/ignored", {Json{{"task_id", "t1"}}, Json{{"task_id", "t2"}}, Json{{"task_id", "t1"}}, Json{{"task_id", ""}}}, {}});
    // Cloud material clears the folder even when one was passed. Task ids are listed once each in
    // order of first appearance and empty ones skipped, while all four items are kept, since every
    // item is a video of its own.
    EXPECT_EQ(with["source_folder"], "");
    EXPECT_EQ(with["cloud_task_ids"], Json::array({"t1", "t2"}));
    EXPECT_EQ(with["cloud_items"].size(), 4u);
    // The reverse case: local material keeps the trimmed folder and drops cloud items left over
    // from an earlier choice.
    Json local = settings_with_material(s, TaskWizardMaterial{SOURCE_LOCAL, "  /m  ", {Json{{"task_id", "t"}}}, {}});
    EXPECT_EQ(local["source_folder"], "/m");
    EXPECT_EQ(local["cloud_items"], Json::array());
}

TEST(WizardSettings, LoadingASavedRecordShowsItAgain) {
    // Comparing the re-collected record covers the whole form at once. The batch entry passed to
    // the loader says sequential mode and 7, against interleaved and 3 in the record, so equality
    // also shows that the record wins.
    TaskWizardForm form;
    form.source_type = SOURCE_CLOUD;
    form.music_mode = MUSIC_RANDOM_HOT;
    form.music_names_text = "a\nb";
    form.copy_mode = COPY_MODE_AI;
    form.copy_write_rule = COPY_RULE_RANDOM;
    form.ai_tone = "故事感";
    form.account_publish_mode = ACCOUNT_MODE_INTERLEAVED;
    form.switch_count = 3;
    form.publish_mode = PUBLISH_MODE_TIMED;
    form.hour_counts[0] = 1;
    form.hour_counts[23] = 30;
    form.timed_start_date = "2026-03-05";
    form.daily_count = 31;
    form.interval = "5~9";
    form.delete_after_publish = true;
    form.location = "上海";
    form.copy_pool = {CopyEntry{"", "x", "y"}};
    Json saved = collect_settings(form);
    TaskWizardForm back = load_edit_settings(saved, Json{{"mode", "顺序发布"}, {"switch_count", 7}});
    EXPECT_EQ(collect_settings(back), saved);

    // Missing keys: the batch entry's mode, then the defaults.
    TaskWizardForm bare = load_edit_settings(Json::object(), Json{{"mode", "间隔发布"}, {"switch_count", 4}});
    EXPECT_EQ(bare.account_publish_mode, "间隔发布");
    EXPECT_EQ(bare.switch_count, 4);
    EXPECT_EQ(bare.publish_mode, "立即发布");
    EXPECT_EQ(bare.daily_count, 5);
    EXPECT_EQ(bare.interval, "30-50");
    EXPECT_EQ(bare.timed_start_date, "");

    // Hand-edited values: text or number keys, clamped; unreadable date empty.
    Json odd = {{"timed_hour_counts", {{"9", "40"}, {"10", -2}, {"x", 3}}}, {"timed_start_date", "03/05/2026"},
                {"switch_count", 0}, {"daily_count", "0"}, {"publish_mode", "其他"}};
    TaskWizardForm o = load_edit_settings(odd, Json::object());
    // The per-hour limit applies on loading too: 40 becomes 30 and -2 becomes 0, while the key "x"
    // names no hour and is skipped.
    EXPECT_EQ(o.hour_counts[9], 30);
    EXPECT_EQ(o.hour_counts[10], 0);
    EXPECT_EQ(o.timed_start_date, "");
    EXPECT_EQ(o.switch_count, 1);
    EXPECT_EQ(o.daily_count, 1);
    // An unknown mode falls back to immediate publishing here, unlike TaskSettings, which returns
    // whatever text is stored.
    EXPECT_EQ(o.publish_mode, "立即发布");
    EXPECT_EQ(edit_task_name(Json{{"batch_name", " 夏季 "}}, "x.xlsx"), "夏季");
    // Without a stored batch name, the title is the sheet's file name with its extension removed.
    EXPECT_EQ(edit_task_name(Json::object(), "夏季推广.xlsx"), "夏季推广");
}

TEST(WizardSettings, SheetDefaultsAndMusicRotation) {
    Json s = {{"caption", "C"}, {"topic", "#t"}, {"publish_mode", "定时发布"}, {"music_mode", "随机热门榜"},
              {"location", "L"}, {"music_names", {"x"}}};
    // The publish-time column receives the mode's text at this stage; for a timed task, row
    // building later replaces it with real times. The "random" music value comes from the hot-list
    // mode.
    EXPECT_EQ(defaults_from_settings(s), (SheetDefaults{{CAPTION_HEADER, "C"}, {TAGS_HEADER, "#t"},
                                                         {PUBLISH_TIME_HEADER, "定时发布"}, {MUSIC_HEADER, "random"},
                                                         {LOCATION_HEADER, "L"}, {PUBLISH_TYPE_HEADER, "本地发布"}}));
    // Names may remain in the record after the mode was changed, but they are rotated only in
    // custom search mode.
    EXPECT_TRUE(rotation_music_names(s).empty());
    s["music_mode"] = "自定义搜索";
    // In custom mode the column default is empty because the names reach the rows through the
    // rotation.
    EXPECT_EQ(defaults_from_settings(s).at(MUSIC_HEADER), "");
    EXPECT_EQ(rotation_music_names(s), (std::vector<std::string>{"x"}));
    EXPECT_EQ(defaults_from_settings(Json::object()).at(PUBLISH_TIME_HEADER), "立即发布");
}

TEST(WizardChecks, RefusalsInTheirOrder) {
    // Builds a timed record from hour and count pairs. The start defaults to the day of NOW, so
    // the 13 o'clock slot is still ahead.
    auto timed = [](std::initializer_list<std::pair<const char*, int>> hours, const char* start = "2026-03-01") {
        Json h = Json::object();
        for (auto [k, v] : hours) h[k] = v;
        return Json{{"publish_mode", "定时发布"}, {"timed_hour_counts", h}, {"timed_start_date", start}};
    };
    // A case without a title must pass. Some records break more than one rule and so fix the
    // order: interleaved_one_account also lacks music names, yet the account shortage is reported.
    // The plain case has no files and still passes, so an empty selection has to be caught
    // elsewhere.
    struct Case {
        const char* name;
        Json settings;
        std::size_t accounts;
        std::size_t files;
        std::optional<std::string> title;
    } cases[] = {
        {"interleaved_one_account", Json{{"account_publish_mode", "间隔发布"}, {"music_mode", "自定义搜索"}}, 1, 3,
         "账号数量不足"},
        {"interleaved_two_accounts", Json{{"account_publish_mode", "间隔发布"}}, 2, 3, std::nullopt},
        {"custom_music_without_names", Json{{"music_mode", "自定义搜索"}, {"music_names", {" "}}}, 1, 1, "缺少音乐名称"},
        {"timed_zero", timed({}), 1, 1, "缺少定时时刻"},
        {"timed_over_99", timed({{"1", 30}, {"2", 20}, {"3", 20}, {"4", 20}, {"5", 20}}), 1, 1, "每天数量过多"},
        // 1 a day from 12:35 on: 14 fit into the window, 15 do not.
        {"timed_window_too_short", timed({{"13", 1}}), 2, 29, "定时排期不足"},
        {"timed_fits", timed({{"13", 1}}), 2, 27, std::nullopt},
        {"timed_start_in_the_past", timed({{"13", 1}}, "2026-02-27"), 1, 1, "定时排期不足"},
        {"collection_without_name", Json{{"collection_enabled", true}, {"collection_name", " "}}, 1, 1, "缺少合集名称"},
        {"plain", Json::object(), 1, 0, std::nullopt},
    };
    // The window is measured for the account with the most files. 29 over two accounts is 15, and
    // 27 is 14. One video a day at 13:01 fits from 03-01 to 03-14, which is 14, because 03-15
    // 13:01 is past the window's end at 10:30 that day.
    for (const auto& c : cases) {
        auto refusal = check_task_settings(c.settings, c.accounts, c.files, NOW);
        EXPECT_EQ(refusal ? std::optional<std::string>(refusal->title) : std::nullopt, c.title) << c.name;
    }
    // The hours add up to 30 + 4 × 20 = 110. No single hour exceeds its own limit of 30, so it is
    // the daily total that is refused.
    auto too_many = check_task_settings(timed({{"1", 30}, {"2", 20}, {"3", 20}, {"4", 20}, {"5", 20}}), 1, 1, NOW);
    EXPECT_EQ(too_many->text, "基于时刻设置的每天发布总数不能超过 99 条。");
    // Seven files over two accounts: a schedule of 4 per account is checked.
    auto seven = check_task_settings(timed({{"13", 1}}, "2026-03-12"), 2, 7, NOW);
    // From 03-12 the remaining slots are those of 03-12, 03-13 and 03-14, three in number, one
    // short of the 4 the first account needs.
    ASSERT_TRUE(seven);
    EXPECT_NE(seven->text.find("少于待发布的 4 条"), std::string::npos) << seven->text;
}

// ---- generation and edit-save against the store ----------------------------------------

class WizardOutput : public ::testing::Test {
protected:
    // The store and the service work on the same temporary directory, so a sheet written through
    // one and bookkeeping kept by the other belong together as they do in the application.
    WizardOutput() : store_(config_file(dir_.path())), service_(dir_.path()) {}

    // Prepares a request in the order the data depends on: the form is filled, turned into a
    // settings record, and joined with the material; then the copy pool is matched to the files.
    // The video paths need not exist, as generation only writes them into the sheet.
    NewTaskRequest request(const std::string& name, int files) {
        NewTaskRequest r;
        r.task_name = name;
        r.accounts = accounts_named({"账号A", "账号B"});
        for (int i = 0; i < files; ++i) r.material.files.push_back("/m/v" + std::to_string(i) + ".mp4");
        r.material.source_folder = " /m ";
        TaskWizardForm form;
        form.caption = "统一文案";
        form.topic = "#统一";
        form.copy_pool = {CopyEntry{"v1.mp4", "第二条的文案", "#二"}};
        form.copy_write_rule = COPY_RULE_MATCH;
        r.settings = settings_with_material(collect_settings(form), r.material);
        r.per_media_defaults = copy_defaults_by_media(form.copy_pool, r.material.files, form.copy_write_rule);
        return r;
    }

    // Declared first because the store and the service are constructed from its path; members are
    // destroyed in reverse order, so the directory also outlives both of them.
    TempDir dir_;
    JsonStore store_;
    TaskService service_;
};

TEST_F(WizardOutput, GenerationWritesTheSheetThenTheBookkeeping) {
    // Leaves a count behind under the sheet name about to be created. A new task must not inherit
    // it, or its first day would start with three videos already used up; the check for 0 further
    // down confirms the reset.
    store_.add_task_daily_published("七月_推广.xlsx", 3, "账号A");
    NewTaskResult result = generate_new_task(service_, store_, request(" 七月/推广 ", 3), NOW);
    ASSERT_EQ(result.sheets.size(), 1u);
    const std::string path = result.sheets.begin()->second;
    EXPECT_EQ(fs::path(path).filename(), "七月_推广.xlsx");
    EXPECT_EQ(result.message, "已保存到：\n" + path_text(service_.task_dir()) + "\n\n七月_推广.xlsx\n\n表格内包含 2 个TikTok账号。");

    TaskRows rows = TaskService::read_task(path);
    EXPECT_EQ(column(rows, ACCOUNT_NAME_HEADER), (std::vector<std::string>{"账号A", "账号A", "账号B"}));
    EXPECT_EQ(column(rows, CAPTION_HEADER), (std::vector<std::string>{"第二条的文案", "第二条的文案", "第二条的文案"}));
    // The pool holds one entry: a name match for v1, the cycle for the rest.
    EXPECT_EQ(column(rows, TAGS_HEADER), (std::vector<std::string>{"#二", "#二", "#二"}));
    EXPECT_EQ(column(rows, PUBLISH_TIME_HEADER), (std::vector<std::string>{"立即发布", "立即发布", "立即发布"}));

    // Bookkeeping is keyed by the sheet's file name, while the batch name keeps the slash as
    // typed, trimmed only at the ends.
    Json batch = store_.task_batch("七月_推广.xlsx");
    EXPECT_EQ(batch["batch_name"], "七月/推广");
    EXPECT_EQ(batch["accounts"], Json::array({"账号A", "账号B"}));
    EXPECT_EQ(batch["members"], Json::array({"七月_推广.xlsx"}));
    EXPECT_EQ(batch["settings"]["source_folder"], "/m");
    EXPECT_EQ(batch["settings"]["caption"], "统一文案");
    EXPECT_EQ(store_.task_progress_snapshot("七月_推广.xlsx").total, 3);
    EXPECT_EQ(store_.task_daily_published("七月_推广.xlsx", 0, "账号A"), 0);

    // The same name again: refused, the first sheet and its bookkeeping stay.
    EXPECT_NE(error_of([&] { generate_new_task(service_, store_, request("七月:推广", 1), NOW); }).find("已经存在"),
              std::string::npos);
    // 七月:推广 differs from the first name as text but maps to the same file name. Had the refusal
    // come after the bookkeeping, this total would now be 1.
    EXPECT_EQ(store_.task_progress_snapshot("七月_推广.xlsx").total, 3);
}

// One video whose name is not UTF-8 once refused the whole generation: it
// is left out, the message says so, and the progress counts the rows there.
TEST_F(WizardOutput, AVideoWhoseNameIsNotUtf8IsLeftOutAndNamed) {
    NewTaskRequest r = request("七月", 3);
    r.material.files.insert(r.material.files.begin() + 1, std::string("/m/bad\xff\xfe.mp4"));
    NewTaskResult result = generate_new_task(service_, store_, r, NOW);
    ASSERT_EQ(result.sheets.size(), 1u);
    EXPECT_EQ(column(TaskService::read_task(result.sheets.begin()->second), MEDIA_PATH_HEADER),
              (std::vector<std::string>{"/m/v0.mp4", "/m/v1.mp4", "/m/v2.mp4"}));
    EXPECT_NE(result.message.find("另有 1 个视频的文件名含无法识别的字符"), std::string::npos) << result.message;
    EXPECT_EQ(store_.task_progress_snapshot("七月.xlsx").total, 3);
}

TEST(WizardNames, TheLongestNameLeavesRoomForTheSheetAndItsSiblings) {
    std::string chinese;
    for (int i = 0; i < 67; ++i) chinese += "长";
    struct Case {
        const char* name;
        std::string task_name;
        bool refused;
    } cases[] = {
        {"67 Chinese characters", chinese, false},
        {"68 Chinese characters", chinese + "长", true},
        {"202 letters", std::string(202, 'a'), false},
        {"203 letters", std::string(203, 'a'), true},
        {"blank", "   ", false},
    };
    for (const auto& c : cases) {
        const std::string problem = task_name_problem(c.task_name);
        EXPECT_EQ(!problem.empty(), c.refused) << c.name << ": " << problem;
        if (!c.refused) {
            // The sheet's name and the program's temporary sibling of it fit.
            const std::string sheet = c.task_name + ".xlsx";
            EXPECT_LE(("." + sheet + ".4194304.0123456789abcdef.tmp").size(), FILE_NAME_MAX_BYTES) << c.name;
        }
    }
    EXPECT_EQ(name_length_problem("账号备注名称", chinese), "");
    EXPECT_EQ(name_length_problem("账号备注名称", chinese + "长长长"),
              "账号备注名称过长：最多 69 个汉字（或 207 个字母、数字），当前 70 个字。请缩短后再继续。");
}

TEST_F(WizardOutput, NamesThatCannotBecomeAFileAreRefusedBeforeAnythingIsWritten) {
    EXPECT_EQ(error_of([&] { generate_new_task(service_, store_, request(std::string(300, 'x'), 1), NOW); }),
              "任务名称过长：最多 67 个汉字（或 202 个字母、数字），当前 300 个字。请缩短后再继续。");
    std::string long_chinese;
    for (int i = 0; i < 300; ++i) long_chinese += "长";
    EXPECT_NE(error_of([&] { generate_new_task(service_, store_, request(long_chinese, 1), NOW); }).find("任务名称过长"),
              std::string::npos);
    EXPECT_EQ(error_of([&] { generate_new_task(service_, store_, request(" .. . ", 1), NOW); }),
              "任务名称不能只包含文件名禁用字符。");
    EXPECT_TRUE(service_.task_files().empty());
    EXPECT_EQ(store_.data_copy().value("task_batches", Json::object()).size(), 0u);
}

TEST_F(WizardOutput, EditRewritesUnpublishedRowsAndKeepsMaterialProgressAndAllocation) {
    NewTaskRequest r = request("编辑任务", 4);
    Json cloud = {{"task_id", "t9"}, {"cache_path", "/c/1.mp4"}, {"row_index", 0}};
    r.settings["source_type"] = "cloud";
    r.settings["cloud_items"] = Json::array({cloud});
    r.settings["cloud_task_ids"] = Json::array({"t9"});
    const std::string path = generate_new_task(service_, store_, r, NOW).sheets.begin()->second;
    store_.set_task_progress("编辑任务.xlsx", {0, 2}, 4);
    store_.set_task_error("编辑任务.xlsx", Json{{"stage", "上传"}, {"reason", "x"}, {"advice", "y"}});

    TaskWizardForm form = load_edit_settings(store_.task_batch("编辑任务.xlsx")["settings"], store_.task_batch("编辑任务.xlsx"));
    form.caption = "新文案";
    form.copy_pool.clear();
    form.interval = "60-90";
    form.publish_mode = PUBLISH_MODE_TIMED;
    form.hour_counts[13] = 1;
    form.timed_start_date = "2026-03-01";
    form.source_type = SOURCE_LOCAL;  // the edit must not change where the videos come from
    EditTaskRequest edit;
    edit.sheet_path = path;
    edit.batch = store_.task_batch("编辑任务.xlsx");
    edit.saved_settings = edit.batch["settings"];
    edit.task_name = "改名后";
    edit.settings = settings_with_material(collect_settings(form), TaskWizardMaterial{});
    std::vector<std::string> stopped;
    save_edited_task(service_, store_, edit,
                     [&](const std::string& file, const std::string& name, const std::string& state) {
                         stopped.push_back(file + "|" + name + "|" + state);
                     },
                     NOW);

    TaskRows rows = TaskService::read_task(path);
    EXPECT_EQ(column(rows, CAPTION_HEADER), (std::vector<std::string>{"第二条的文案", "新文案", "第二条的文案", "新文案"}));
    // Rows 0 and 2 were published: their times stay. A's second row and B's
    // second row get the second day of a fresh schedule.
    EXPECT_EQ(column(rows, PUBLISH_TIME_HEADER),
              (std::vector<std::string>{"立即发布", "2026-03-02 13:01", "立即发布", "2026-03-02 13:01"}));
    EXPECT_EQ(column(rows, ACCOUNT_NAME_HEADER), (std::vector<std::string>{"账号A", "账号A", "账号B", "账号B"}));

    Json batch = store_.task_batch("编辑任务.xlsx");
    EXPECT_EQ(batch["batch_name"], "改名后");
    EXPECT_EQ(batch["settings"]["interval"], "60-90");
    EXPECT_EQ(batch["settings"]["source_type"], "cloud");
    EXPECT_EQ(batch["settings"]["cloud_items"], Json::array({cloud}));
    EXPECT_EQ(batch["accounts"], Json::array({"账号A", "账号B"}));
    EXPECT_EQ(store_.task_progress_snapshot("编辑任务.xlsx").completed, (std::vector<int>{0, 2}));
    EXPECT_TRUE(store_.task_error("编辑任务.xlsx").empty() || store_.task_error("编辑任务.xlsx").is_null());
    EXPECT_EQ(stopped, (std::vector<std::string>{"编辑任务.xlsx|账号A|已停止", "编辑任务.xlsx|账号B|已停止"}));
    // Kept in the store, so that a restart still reads the stop.
    EXPECT_TRUE(store_.task_stopped("编辑任务.xlsx"));
    EXPECT_TRUE(JsonStore(store_.path()).task_stopped("编辑任务.xlsx"));
}

TEST_F(WizardOutput, AFailedRewriteLeavesTheStoredSettingsAlone) {
    const std::string path = generate_new_task(service_, store_, request("坏表", 2), NOW).sheets.begin()->second;
    const Json before = store_.task_batch("坏表.xlsx");
    // Replaces the workbook with plain text so that reading it back fails in the middle of the
    // save.
    orvane::testing::write_text(path, "not a workbook any more");
    EditTaskRequest edit;
    edit.sheet_path = path;
    edit.batch = before;
    edit.saved_settings = before["settings"];
    edit.task_name = "坏表";
    TaskWizardForm form;
    form.caption = "不会保存";
    edit.settings = collect_settings(form);
    // Accepts any error, whatever its wording, since the point is the state afterwards. The stop
    // callback is left empty.
    EXPECT_NE(error_of([&] { save_edited_task(service_, store_, edit, {}, NOW); }), orvane::testing::NO_ERROR);
    // Settings may be stored only after the sheet has been rewritten; in the other order the
    // record would describe captions that the sheet does not contain.
    EXPECT_EQ(store_.task_batch("坏表.xlsx"), before);
}

TEST_F(WizardOutput, MembersAreSheetsOfTheTaskFolderOnly) {
    orvane::testing::write_text(service_.task_dir() / "a.xlsx", "x");
    Json batch = {{"members", {"a.xlsx", "gone.xlsx", "../a.xlsx", "/etc/passwd"}}};
    // A member counts only if it is a plain file name that exists in the task folder. The missing
    // sheet is dropped, and so are entries with a directory part, even ../a.xlsx, whose last part
    // matches a real sheet.
    EXPECT_EQ(edit_members(service_, batch, "/t/b.xlsx"), (std::vector<std::string>{"a.xlsx"}));
    // When no member survives, the sheet being edited stands in, reduced to its file name, so the
    // list is never empty here and the edit still has a target.
    EXPECT_EQ(edit_members(service_, Json{{"members", {"gone.xlsx"}}}, "/t/b.xlsx"), (std::vector<std::string>{"b.xlsx"}));
}
