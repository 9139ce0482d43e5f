// The retry plan of the records page, the cells of its rows and the task
// pool of one sheet, from records and rows as the store and the sheet
// reader give them.
#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/file_lock.h"
#include "publishing/record_retry.h"
#include "publishing/records_view.h"
#include "publishing/task_pool.h"
#include "support/test_support.h"
#include "tasks/task_sheet_access.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace orvane {
namespace {

// Feeds hand-built records and rows to the planning and view functions and compares their results
// with tables of cases; only the lock test at the end touches the disk. Records and rows meet by
// account name and row index, so a case is made by letting these agree or differ. The fixed
// failure texts set here come back in the expected tooltips and in the failure report, so changing
// one means changing those too. Fixture plays the store and the sheet reader for the retry plan
// and counts the reads.
PublishRecord failure(long long id, const std::string& path, const std::string& account, long long row) {
    PublishRecord r;
    r.id = id;
    r.task_path = path;
    // The stem of the path: /t/夏季.xlsx gives 夏季, and an empty path gives an empty name, the case
    // the plan words as 未知任务.
    r.task_name = path_text(path_from_text(path).stem());
    r.account_name = account;
    r.row_index = row;
    r.status = PUBLISH_STATUS_FAILED;
    r.failure_stage = "素材上传";
    r.failure_reason = "等待视频上传完成超时";
    r.failure_advice = "请确认视频路径存在";
    return r;
}

// The index is stored in the row and need not equal its place in the vector, which lets a test
// leave gaps. The Excel row is index + 2, so row 0 is Excel row 2.
TaskRow row(long long index, const std::string& account, const std::string& media = "/v/a.mp4") {
    TaskRow r = Json::object();
    r[ACCOUNT_NAME_HEADER] = account;
    r[MEDIA_PATH_HEADER] = media;
    r[CAPTION_HEADER] = "夏日穿搭";
    r[PUBLISH_TIME_HEADER] = "2026-03-01 09:05";
    r[TASK_ROW_INDEX_KEY] = index;
    r[TASK_EXCEL_ROW_KEY] = index + 2;
    return r;
}

// In-memory sheets and accounts for the plan. A sheet can be listed as existing and still have a
// read error, which keeps "missing" and "unreadable" apart.
struct Fixture {
    std::set<std::string> sheets;
    std::set<std::string> accounts;
    std::map<std::string, TaskRows> rows;
    std::map<std::string, std::string> read_errors;
    std::map<std::string, int> reads;

    // The callbacks capture this, so the fixture must outlive the sources it hands out.
    PublishRetrySources sources() {
        PublishRetrySources s;
        s.sheet_exists = [this](const std::string& p) { return sheets.count(p) > 0; };
        s.account_exists = [this](const std::string& a) { return accounts.count(a) > 0; };
        s.read_rows = [this](const std::string& p) {
            // Counted before the throw, so a failed read counts as well: the unreadable sheet with
            // two groups must also be tried just once.
            ++reads[p];
            if (read_errors.count(p)) throw AppError(read_errors[p]);
            return rows[p];
        };
        return s;
    }
};

// The parts of a group that a case spells out; the logical id and the number of rows are worked
// out in the loop.
struct Expected {
    std::string path;
    std::string account;
    std::vector<long long> indices;
};

TEST(RetryPlan, GroupsPerSheetAndAccountAndLeavesOutWhatCannotRun) {
    Fixture f;
    f.sheets = {"/t/夏季.xlsx", "/t/探店.xlsx", "/t/坏表.xlsx"};
    f.accounts = {"甲", "乙"};
    // Index 4 is left out, so row 5 of 乙 sits at position 4. A failure of 乙 at row 4 must
    // therefore count as gone; a lookup by position would find row 5 and publish the wrong video.
    // The spaces around 乙 in row 2 must not keep it from matching the account.
    f.rows["/t/夏季.xlsx"] = {row(0, "甲"), row(1, "甲"), row(2, " 乙 "), row(3, "甲"), row(5, "乙")};
    f.rows["/t/探店.xlsx"] = {row(0, "乙"), row(1, "乙")};
    f.read_errors["/t/坏表.xlsx"] = "不是有效的 xlsx 文件";
    struct Case {
        const char* name;
        std::vector<PublishRecord> failures;
        std::vector<Expected> groups;
        std::vector<std::string> skipped;
    } cases[] = {
        {"rows of one pair gather, sorted, each once",
         {failure(1, "/t/夏季.xlsx", "甲", 3), failure(2, "/t/夏季.xlsx", "甲", 0), failure(3, "/t/夏季.xlsx", "甲", 3)},
         {{"/t/夏季.xlsx", "甲", {0, 3}}},
         {}},
        {"two accounts of one sheet and a second sheet, in the order first met",
         {failure(1, "/t/探店.xlsx", "乙", 1), failure(2, "/t/夏季.xlsx", "甲", 1), failure(3, "/t/夏季.xlsx", "乙", 2),
          failure(4, "/t/夏季.xlsx", "乙", 5)},
         {{"/t/探店.xlsx", "乙", {1}}, {"/t/夏季.xlsx", "甲", {1}}, {"/t/夏季.xlsx", "乙", {2, 5}}},
         {}},
        {"missing sheet, unknown task, missing account",
         {failure(1, "/t/不见了.xlsx", "甲", 0), failure(2, "", "甲", 0), failure(3, "/t/夏季.xlsx", "丙", 0)},
         {},
         {"不见了.xlsx：任务表格不存在", "未知任务：任务表格不存在", "夏季.xlsx：账号“丙”不存在"}},
        {"a row that now belongs to another account, and one that is gone",
         {failure(1, "/t/夏季.xlsx", "乙", 0), failure(2, "/t/夏季.xlsx", "乙", 4), failure(3, "/t/夏季.xlsx", "甲", 1)},
         {{"/t/夏季.xlsx", "甲", {1}}},
         {"夏季.xlsx / 乙：原任务行已变化"}},
        {"only the valid indices of a group are kept",
         {failure(1, "/t/夏季.xlsx", "甲", 2), failure(2, "/t/夏季.xlsx", "甲", 3)},
         {{"/t/夏季.xlsx", "甲", {3}}},
         {}},
        {"a sheet that cannot be read skips its groups",
         {failure(1, "/t/坏表.xlsx", "甲", 0), failure(2, "/t/坏表.xlsx", "乙", 0)},
         {},
         {"坏表.xlsx：读取失败（不是有效的 xlsx 文件）", "坏表.xlsx：读取失败（不是有效的 xlsx 文件）"}},
    };
    for (const auto& c : cases) {
        // The fixture serves all cases, so the counts start afresh for each.
        f.reads.clear();
        const PublishRetryPlan plan = plan_publish_retry(c.failures, f.sources(), 1767225600123);
        ASSERT_EQ(plan.groups.size(), c.groups.size()) << c.name;
        for (size_t i = 0; i < c.groups.size(); ++i) {
            const auto& g = plan.groups[i];
            EXPECT_EQ(g.task_path, c.groups[i].path) << c.name;
            EXPECT_EQ(g.account_name, c.groups[i].account) << c.name;
            EXPECT_EQ(g.row_indices, c.groups[i].indices) << c.name;
            // The id holds the time and the account but not the sheet: in the second case both
            // groups of 乙, from 探店 and 夏季, carry the same id.
            EXPECT_EQ(g.logical_task_id, "retry:1767225600123:" + c.groups[i].account) << c.name;
            // A group carries every row of its sheet, not just those to retry: five rows for 夏季
            // even where the indices are only 0 and 3.
            EXPECT_EQ(g.rows.size(), f.rows[g.task_path].size()) << c.name;
        }
        // Texts are per group, so the unreadable sheet appears twice, once for each account. A
        // group that keeps at least one valid row drops its other rows without a text.
        EXPECT_EQ(plan.skipped, c.skipped) << c.name;
        // Each sheet is read once, however many groups it has.
        for (const auto& [path, count] : f.reads) EXPECT_EQ(count, 1) << c.name << " " << path;
    }
}

TEST(RetryPlan, Texts) {
    // Nothing skipped gives an empty text, with no bare prefix.
    EXPECT_EQ(retry_skip_log({}), "");
    EXPECT_EQ(retry_skip_log({"a.xlsx：任务表格不存在", "b.xlsx / 甲：原任务行已变化"}),
              "失败重发跳过：a.xlsx：任务表格不存在；b.xlsx / 甲：原任务行已变化");
    EXPECT_EQ(retry_confirm_text(3),
              "即将按原账号和原任务设置重新发布 3 条失败视频。\n只执行这些失败行，不会发布任务表中尚未执行的其他视频。\n\n"
              "是否继续真实发布？");
    EXPECT_EQ(retry_queued_log(2), "已将 2 个账号的失败视频加入重发队列");
    EXPECT_EQ(retry_logical_task_id(5, "甲 乙"), "retry:5:甲 乙");
}

TEST(RecordRows, CellsByState) {
    PublishRecord success;
    success.id = 1;
    success.status = PUBLISH_STATUS_SUCCESS;
    success.media_path = "/v/1.mp4";
    const PublishRecord latest_failure = failure(2, "/t/a.xlsx", "甲", 0);
    const PublishRecord older_failure = failure(3, "/t/a.xlsx", "甲", 1);
    PublishRecord bare_failure = failure(4, "/t/a.xlsx", "甲", 2);
    // With stage and advice empty, the tooltip must be the reason alone, without blank lines
    // around it.
    bare_failure.failure_stage.clear();
    bare_failure.failure_advice.clear();
    // Id 3 is missing on purpose: older_failure is built just like latest_failure, and only this
    // set turns its action from retry into handled.
    const std::set<long long> retryable{2, 4};
    struct Case {
        const char* name;
        PublishRecord record;
        RecordAction action;
        const char* text;
        const char* tooltip;
        const char* color;
        const char* reason_tooltip;
    } cases[] = {
        {"success", success, RecordAction::none, "—", "", "#25a56a", ""},
        {"latest failure", latest_failure, RecordAction::retry, "", "", "#e6534d",
         "素材上传\n等待视频上传完成超时\n请确认视频路径存在"},
        {"failure followed by a later outcome", older_failure, RecordAction::handled, "已处理",
         "该视频已有更新的发布结果，无需再次重发这条旧记录。", "#e6534d",
         "素材上传\n等待视频上传完成超时\n请确认视频路径存在"},
        {"failure with only a reason", bare_failure, RecordAction::retry, "", "", "#e6534d", "等待视频上传完成超时"},
    };
    for (const auto& c : cases) {
        const auto view = publish_record_row_view(c.record, retryable);
        EXPECT_EQ(view.action, c.action) << c.name;
        EXPECT_EQ(view.action_text, c.text) << c.name;
        EXPECT_EQ(view.action_tooltip, c.tooltip) << c.name;
        EXPECT_EQ(view.status_color, c.color) << c.name;
        EXPECT_EQ(view.failure_tooltip, c.reason_tooltip) << c.name;
    }
    // A success id in the retryable set is still a success.
    EXPECT_EQ(publish_record_row_view(success, {1}).action, RecordAction::none);
    EXPECT_EQ(delete_records_question(2), "确定删除所选 2 条发布记录吗？\n不会删除任务表格、账号或素材文件。");
}

TEST(TaskPool, OutcomesCountsAndFilters) {
    const std::string path = "/t/夏季.xlsx";
    TaskRows rows = {row(0, "甲", "/v/0.mp4"), row(1, "甲", "/v/1.mp4"), row(2, "乙", "/v/2.mp4"),
                     row(3, "乙", "/v/3.mp4"), row(5, "甲", "/v/5.mp4")};
    PublishRecord ok;
    ok.id = 7;
    ok.task_path = path;
    ok.account_name = "甲";
    ok.row_index = 0;
    ok.status = PUBLISH_STATUS_SUCCESS;
    PublishRecord failed = failure(8, path, "乙", 2);
    // Time and path differ from the row's 09:05 and /v/2.mp4, so the report below shows that it
    // takes both from the record.
    failed.created_at = "2026-03-01 09:06:10";
    failed.media_path = "/cache/2.mp4";
    // Row 3 was published by 甲 before the row was given to 乙.
    PublishRecord other_account = ok;
    other_account.id = 9;
    other_account.row_index = 3;
    const auto pool = build_task_pool(rows, {ok, failed, other_account});
    ASSERT_EQ(pool.size(), 5u);
    // Row 3 stays pending despite a success record for it, because that record belongs to 甲 and
    // the row to 乙: a record counts only if account and row index both match.
    const TaskPoolOutcome expected[] = {TaskPoolOutcome::published, TaskPoolOutcome::pending, TaskPoolOutcome::failed,
                                        TaskPoolOutcome::pending, TaskPoolOutcome::pending};
    for (size_t i = 0; i < pool.size(); ++i) EXPECT_EQ(pool[i].outcome, expected[i]) << i;
    EXPECT_EQ(pool[2].record.id, 8);
    EXPECT_EQ(pool[4].row_index, 5);
    EXPECT_EQ(pool[0].caption, "夏日穿搭");
    EXPECT_EQ(pool[0].publish_time, "2026-03-01 09:05");

    const auto counts = count_task_pool(pool);
    EXPECT_EQ(task_pool_counts_text(counts), "共 5 条 · 已发布 1 · 发布失败 1 · 待发布 3");
    // The entry for all accounts comes first, then each account once in the order the rows first
    // name it.
    EXPECT_EQ(task_pool_account_filters(pool), (std::vector<std::string>{"全部账号", "甲", "乙"}));
    struct Filter {
        const char* account;
        const char* outcome;
        std::vector<long long> rows;
    } filters[] = {
        {"全部账号", "全部结果", {0, 1, 2, 3, 5}},
        {"甲", "全部结果", {0, 1, 5}},
        {"全部账号", "待发布", {1, 3, 5}},
        {"乙", "发布失败", {2}},
        {"甲", "发布失败", {}},
    };
    // Both filters must match, and the expected numbers are row indices, so the last row shows as
    // 5 and not as position 4.
    for (const auto& f : filters) {
        std::vector<long long> shown;
        for (const auto& r : pool)
            if (task_pool_row_matches(r, f.account, f.outcome)) shown.push_back(r.row_index);
        EXPECT_EQ(shown, f.rows) << f.account << " " << f.outcome;
    }

    EXPECT_EQ(task_pool_failure_report(pool[0], path), "");
    // Row index 2 is reported as 第 3 行, counted from one, and not as the Excel row 4 that row()
    // stored.
    EXPECT_EQ(task_pool_failure_report(pool[2], path),
              "任务表格：夏季.xlsx\n任务行：第 3 行\n发布账号：乙\n视频：/cache/2.mp4\n发布时间：2026-03-01 09:06:10\n"
              "失败阶段：素材上传\n失败原因：等待视频上传完成超时\n处理建议：请确认视频路径存在");
}

TEST(TaskSheetAccess, ASheetWhoseEditLockIsHeldIsInUseUntilItIsFree) {
    orvane::testing::TempDir dir;
    // The workbook itself is never created; the lock file beside it alone decides these results.
    const std::string sheet = path_text(dir.path() / path_from_text("任务A.xlsx"));
    // Never locked: free without leaving a lock file behind.
    EXPECT_TRUE(task_sheet_free(sheet, std::chrono::milliseconds(0)));
    EXPECT_FALSE(std::filesystem::exists(path_from_text(sheet + ".lock")));

    auto held = FileByteLock::try_acquire(path_from_text(sheet + ".lock"));
    ASSERT_TRUE(held);
    EXPECT_FALSE(task_sheet_free(sheet, std::chrono::milliseconds(200)));
    try {
        // The wait is zero, so the held lock must surface at once as TaskSheetInUse; returning
        // normally is the failure.
        read_task_when_free(sheet, std::chrono::milliseconds(0));
        ADD_FAILURE() << "a sheet in use was read";
    } catch (const TaskSheetInUse& error) {
        EXPECT_STREQ(error.what(), "任务表格“任务A.xlsx”正在被其他程序写入。");
    }
    // Released during the wait: free.
    std::thread release([&] {
        // The lock is held for 150 ms, well within the two-second wait below, so success there
        // comes from trying again during the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        held->release();
    });
    EXPECT_TRUE(task_sheet_free(sheet, std::chrono::seconds(2)));
    // The thread uses held by reference, so it has to finish before held goes out of scope;
    // destroying an unjoined thread would also end the process.
    release.join();
}

}  // namespace
}  // namespace orvane
