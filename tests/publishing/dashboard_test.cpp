/*
 * Checks the rules behind the dashboard, the window's messages and the task table on plain values
 * built in the tests. A batch record and its file name become a DashboardSheet; compute_dashboard
 * then joins the sheets with the stored accounts, a callback that gives the count for a sheet and
 * account, and the names now running. The remaining tests give counts, accounts or a width to
 * functions that return a text, a guide or column widths. The tests share no state, so their order
 * does not matter.
 */
#include "publishing/dashboard_model.h"
#include "store/json_store.h"
#include "support/named_account.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace orvane {
namespace {

using orvane::testing::TempDir;
using orvane::testing::account;

// The file name must end in a five-character extension, which is cut off for the display name:
// "a.xlsx" becomes "a".
DashboardSheet sheet(const std::string& file, std::vector<std::string> accounts, int limit = 5) {
    DashboardSheet s;
    s.file_name = file;
    s.display_name = file.substr(0, file.size() - 5);
    s.account_names = std::move(accounts);
    s.daily_limit = limit;
    return s;
}

TEST(Dashboard, EmptyStoreReadsZeros) {
    auto view = compute_dashboard({}, {}, [](auto&, auto&) { return 0LL; }, true);
    EXPECT_EQ(view.published_today, 0);
    EXPECT_EQ(view.running_accounts, 0);
    EXPECT_EQ(view.queued_sheets, 0);
    // With nothing to measure the rate is a dash, not a zero percentage.
    EXPECT_EQ(view.success_rate, "—");
    EXPECT_TRUE(view.rows.empty());
}

TEST(Dashboard, TaskNamesProgressAndFigures) {
    std::map<std::pair<std::string, std::string>, long long> counts = {
        {{"a.xlsx", "甲"}, 2}, {{"b.xlsx", "甲"}, 1}, {{"c.xlsx", "甲"}, 4}, {{"a.xlsx", "乙"}, 3},
        {{"b.xlsx", "乙"}, 0}, {{"c.xlsx", "外部"}, 7},
    };
    std::vector<DashboardSheet> sheets = {sheet("a.xlsx", {"甲", "乙"}, 5), sheet("b.xlsx", {"甲", "乙"}, 1),
                                          sheet("c.xlsx", {"甲", "外部"}, 10)};
    std::vector<Account> accounts = {account("甲"), account("乙", ACCOUNT_STATUS_WAITING), account("丙")};
    int reads = 0;
    auto view = compute_dashboard(
        accounts, sheets,
        [&](const std::string& f, const std::string& a) {
            ++reads;
            return counts[{f, a}];
        },
        false, {"乙", "外部"});
    EXPECT_EQ(reads, 6);  // one read per (sheet, account) pair
    // 2 + 1 + 4 for 甲, 3 + 0 for 乙 and 7 for 外部 make 17.
    EXPECT_EQ(view.published_today, 17);  // every pair, also accounts not in the store
    // Accounts with a worker now, whatever their login status; a running
    // name without a stored account has no row to count.
    EXPECT_EQ(view.running_accounts, 1);
    EXPECT_EQ(view.queued_sheets, 3);
    ASSERT_EQ(view.rows.size(), 3u);
    // 甲 is in three sheets; two are named and the ellipsis stands for the third.
    EXPECT_EQ(view.rows[0].current_task, "a、b…");
    // Published 2 + 1 + 4 = 7 against the sheets' daily limits 5 + 1 + 10 = 16.
    EXPECT_EQ(view.rows[0].progress, "7 / 16");
    EXPECT_EQ(view.rows[1].current_task, "a、b");
    // 乙 is in the first two sheets only: 3 + 0 published against 5 + 1.
    EXPECT_EQ(view.rows[1].progress, "3 / 6");
    EXPECT_EQ(view.rows[1].status, ACCOUNT_STATUS_WAITING);
    EXPECT_EQ(view.rows[2].current_task, "暂无任务");
    EXPECT_EQ(view.rows[2].progress, "0 / 0");
    EXPECT_EQ(view.rows[2].browser_mode, "可视");
}

TEST(Dashboard, BatchRecordRules) {
    Json batch = Json::parse(R"({"accounts": [" 甲 ", "", "乙", "甲", 7], "settings": {"daily_count": 0}})");
    DashboardSheet s = dashboard_sheet("夏季推广.xlsx", batch);
    EXPECT_EQ(s.display_name, "夏季推广");
    // Names are trimmed before the duplicate check, so " 甲 " and "甲" count once; the empty name is
    // dropped, the number 7 becomes text, and the order of first appearance stays.
    EXPECT_EQ(s.account_names, (std::vector<std::string>{"甲", "乙", "7"}));
    EXPECT_EQ(s.daily_limit, 1);  // 0 still counts as 1
    EXPECT_EQ(batch_daily_limit(Json::parse(R"({"accounts": []})")), 5);  // no settings
    EXPECT_EQ(batch_daily_limit(Json::parse(R"({"settings": {"daily_count": 12}})")), 12);
    EXPECT_TRUE(dashboard_sheet("x.xlsx", Json::object()).account_names.empty());  // no batch record
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(WindowRules, ClosingAsksOnlyWhilePairsRunOrWait) {
    // No value means there is nothing to ask, so the window can close without a question.
    EXPECT_EQ(close_question(0), std::nullopt);
    EXPECT_EQ(close_question(3), "有 3 个账号任务正在运行或排队，退出将停止它们。确定退出吗？");
}

TEST(WindowRules, TheBannerSaysTheServiceRunsOnlyWhileSomethingRuns) {
    EXPECT_EQ(dashboard_banner(2, 5).text, "●  自动发布服务运行中");
    EXPECT_EQ(dashboard_banner(2, 5).subtitle, "今天的矩阵发布正在有序进行");
    EXPECT_EQ(dashboard_banner(0, 0).subtitle.find("有序进行"), std::string::npos);
    EXPECT_NE(dashboard_banner(0, 5).text.find("排队"), std::string::npos);
    // Queued work alone must not be announced as running, so the case with five waiting is checked
    // along with the idle one.
    for (const auto& banner : {dashboard_banner(0, 5), dashboard_banner(0, 0)})
        EXPECT_EQ(banner.text.find("运行中"), std::string::npos) << banner.text;
}

// Signing in comes before making a task: with two sheets but no signed-in account the next step is
// still SignIn. One signed-in account is enough, even beside a waiting one.
TEST(WindowRules, TheFirstStartGuideNamesTheNextStep) {
    Account waiting;
    waiting.name = "甲";
    waiting.status = ACCOUNT_STATUS_WAITING;
    Account signed_in = waiting;
    signed_in.status = ACCOUNT_STATUS_OK;
    struct Case {
        const char* name;
        std::vector<Account> accounts;
        std::size_t sheets;
        std::optional<FirstStep> next;
    } cases[] = {
        {"empty installation", {}, 0, FirstStep::AddAccount},
        {"account not signed in", {waiting}, 0, FirstStep::SignIn},
        {"signed in, no task", {waiting, signed_in}, 0, FirstStep::MakeTask},
        {"a task but nobody signed in", {waiting}, 2, FirstStep::SignIn},
        {"ready", {signed_in}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        const FirstStartGuide guide = first_start_guide(c.accounts, c.sheets);
        EXPECT_EQ(guide.next, c.next) << c.name;
        EXPECT_EQ(guide.shown, c.next.has_value()) << c.name;
        // The three steps are present even when the guide is not shown, as in the ready case.
        ASSERT_EQ(guide.steps.size(), 3u) << c.name;
    }
}

}  // namespace
}  // namespace orvane

#include "publishing/tasks_page_model.h"

namespace orvane {
namespace {

// The widths step down so that one more column is gone at each of 1300, 1100 and 872: first the
// folder, then the time, then the error. The exact widths where they disappear are not fixed here.
TEST(TaskTableColumns, TheButtonsStayInViewAndTheFolderThenTheTimeGiveWayFirst) {
    struct Case {
        int available;
        bool folder;
        bool updated;
        bool error;
    } cases[] = {{1600, true, true, true},
                 {1300, false, true, true},
                 {1100, false, false, true},
                 {872, false, false, false},
                 {500, false, false, false}};
    for (const auto& c : cases) {
        const auto widths = task_column_widths(c.available);
        int sum = 0;
        for (int w : widths) sum += w;
        // The columns have a minimum total, the actions cell plus 292. In a table narrower than
        // that they may add up to more than the available width.
        EXPECT_LE(sum, std::max(c.available, TASK_ACTIONS_CELL_WIDTH + 292)) << c.available;
        if (c.available >= 872) EXPECT_EQ(sum, c.available) << c.available;  // the rows fill the table
        EXPECT_EQ(widths[TCOL_ACTIONS], TASK_ACTIONS_CELL_WIDTH) << c.available;
        // A column that has given way keeps its place in the array with width 0, so the column
        // indexes stay valid.
        EXPECT_EQ(widths[TCOL_FOLDER] > 0, c.folder) << c.available;
        EXPECT_EQ(widths[TCOL_UPDATED] > 0, c.updated) << c.available;
        EXPECT_EQ(widths[TCOL_ERROR] > 0, c.error) << c.available;
        if (c.available >= 872) {
            // The task and its accounts keep some seven characters.
            for (int col : {TCOL_FILE, TCOL_ACCOUNTS}) EXPECT_GE(widths[col], 120) << c.available;
        }
    }
}

}  // namespace
}  // namespace orvane
