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
    EXPECT_EQ(view.published_today, 17);  // every pair, also accounts not in the store
    // Accounts with a worker now, whatever their login status; a running
    // name without a stored account has no row to count.
    EXPECT_EQ(view.running_accounts, 1);
    EXPECT_EQ(view.queued_sheets, 3);
    ASSERT_EQ(view.rows.size(), 3u);
    EXPECT_EQ(view.rows[0].current_task, "a、b…");
    EXPECT_EQ(view.rows[0].progress, "7 / 16");
    EXPECT_EQ(view.rows[1].current_task, "a、b");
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
    EXPECT_EQ(s.account_names, (std::vector<std::string>{"甲", "乙", "7"}));
    EXPECT_EQ(s.daily_limit, 1);  // 0 still counts as 1
    EXPECT_EQ(batch_daily_limit(Json::parse(R"({"accounts": []})")), 5);  // no settings
    EXPECT_EQ(batch_daily_limit(Json::parse(R"({"settings": {"daily_count": 12}})")), 12);
    EXPECT_TRUE(dashboard_sheet("x.xlsx", Json::object()).account_names.empty());  // no batch record
}

}  // namespace
}  // namespace orvane
