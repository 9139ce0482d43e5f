/*
 * Checks the logic behind the account and group tables without opening a window: cell texts,
 * filters, ticks, group rows, column widths and refusals. Accounts come from the account() helper,
 * which puts the profile under /profiles and counts as signed in unless a status is given; group
 * tests use a JsonStore in a temporary folder. Selection and lookup identify an account by its
 * profile folder, not its nickname. Most functions compute a result from their arguments, but the
 * selection keeps state and needs a sync after the account list changes.
 */
#include "accounts/account_table_model.h"
#include "accounts/group_table_model.h"
#include "common/pagination_model.h"
#include "store/json_store.h"
#include "support/named_account.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace orvane {
namespace {

using orvane::testing::TempDir;
using orvane::testing::account;

// ---- account table cells --------------------------------------------------

TEST(AccountCells, StatusTextColourAndTooltip) {
    // The detail fills the tooltip, but only an incomplete check also shows it in the cell.
    // Without a detail the status text itself is the tooltip, except that a good login has a
    // standing explanation. An empty colour means no special colour.
    struct Case {
        const char* status;
        const char* detail;
        const char* text;
        const char* color;
        const char* tooltip;
    } cases[] = {
        {"登录正常", "", "登录正常", "", "创作者中心发布页可访问"},
        {"登录正常", "路由可访问", "登录正常", "", "路由可访问"},
        {"检测未完成", "超时", "检测未完成：超时", COLOR_AMBER, "超时"},
        {"登录失效", "", "登录失效", COLOR_RED, "登录失效"},
        {"等待登录", "", "等待登录", COLOR_RED, "等待登录"},
    };
    for (const auto& c : cases) {
        Account a = account("x", c.status);
        a.status_detail = c.detail;
        CellLook look = account_status_cell(a);
        EXPECT_EQ(look.text, c.text) << c.status;
        EXPECT_EQ(look.color, c.color) << c.status;
        EXPECT_EQ(look.tooltip, c.tooltip) << c.status;
    }
}

TEST(AccountCells, ProxyColumn) {
    ProxyEndpoint ok;
    ok.proxy_id = "p1";
    ok.region = "美国 · 洛杉矶";
    ok.last_ip = "1.2.3.4";
    ok.host = "proxy.local";
    ok.status = PROXY_STATUS_OK;
    ok.status_detail = "检测通过";
    ProxyEndpoint failed;
    failed.proxy_id = "p2";
    failed.host = "10.0.0.2";
    failed.status = PROXY_STATUS_FAILED;
    ProxyEndpoint bare;
    bare.proxy_id = "p3";
    // The three proxies differ in how much is known: region and exit address, only a host, or
    // nothing but the id. Each missing piece has its own fallback below.
    ProxyLookup proxies({ok, failed, bare});

    auto a = account_proxy_cell("p1", proxies);
    // The last exit address wins over the host, which is proxy.local here. The next proxy has no
    // exit address and shows its host, and the one with neither shows a dash.
    EXPECT_EQ(a.text, "美国 · 洛杉矶 · 1.2.3.4");
    EXPECT_EQ(a.tooltip, "检测通过");
    EXPECT_EQ(a.color, "");
    auto b = account_proxy_cell("p2", proxies);
    EXPECT_EQ(b.text, "未识别地区 · 10.0.0.2");
    EXPECT_EQ(b.color, COLOR_RED);
    EXPECT_EQ(account_proxy_cell("p3", proxies).text, "未识别地区 · —");
    // An id without a matching proxy must not look like a direct connection, because such accounts
    // do not start. Only an empty id, checked further down, means direct.
    auto gone = account_proxy_cell("missing", proxies);
    EXPECT_EQ(gone.text, "代理已删除");
    EXPECT_EQ(gone.tooltip, "分组原代理记录已不存在，账号不会启动；请为分组重新设置代理或明确选择本机直连");
    // The third argument says the proxy is switched off. That replaces the region and address even
    // though this proxy passed its check.
    EXPECT_EQ(account_proxy_cell("p1", proxies, true).text, "代理已停用");
    EXPECT_EQ(gone.color, COLOR_RED);
    auto direct = account_proxy_cell("", proxies);
    EXPECT_EQ(direct.text, "本机直连");
    EXPECT_EQ(direct.tooltip, "当前账号分组使用本机直连");
    EXPECT_EQ(direct.color, "");
}

TEST(AccountFilter, GroupsAndFallback) {
    std::vector<Account> accounts = {account("a"), account("b"), account("c")};
    accounts[0].group = "";
    accounts[1].group = "美妆";
    accounts[2].group = "未分组";
    EXPECT_EQ(filter_accounts(accounts, ALL_ACCOUNTS_FILTER).size(), 3u);
    EXPECT_EQ(filter_accounts(accounts, "未分组").size(), 2u);  // an empty group is the default group
    EXPECT_EQ(filter_accounts(accounts, "美妆").size(), 1u);
    // The entry for all accounts is put in front, and the groups keep the order they were given
    // in.
    auto entries = group_filter_entries({"未分组", "美妆"});
    EXPECT_EQ(entries, (std::vector<std::string>{"全部账号", "未分组", "美妆"}));
    EXPECT_EQ(restored_filter(entries, "美妆"), "美妆");
    // A remembered filter may name a group deleted since; it then falls back to the entry for all
    // accounts.
    EXPECT_EQ(restored_filter(entries, "已删除的分组"), "全部账号");
    // The group being viewed moves to the front and the others keep their order. The entry for all
    // accounts is not a group, so in the next check the list stays as it was.
    EXPECT_EQ(groups_for_new_account({"未分组", "美妆", "餐饮"}, "餐饮"),
              (std::vector<std::string>{"餐饮", "未分组", "美妆"}));
    EXPECT_EQ(groups_for_new_account({"未分组", "美妆"}, "全部账号"), (std::vector<std::string>{"未分组", "美妆"}));
}

// ---- selection ------------------------------------------------------------

std::vector<std::string> profiles_of(const std::vector<Account>& accounts) {
    // Produces the keys the selection works with, in row order, so the first key belongs to the
    // first visible row.
    std::vector<std::string> out;
    for (const auto& a : accounts) out.push_back(a.profile_dir);
    return out;
}

TEST(AccountSelection, TicksSurvivePagesAndTheToggleActsOnTheVisiblePage) {
    std::vector<Account> accounts;
    // Waiting accounts are not ticked on arrival, so the selection starts empty. With 15 rows a
    // page the 40 accounts make pages of 15, 15 and 10.
    for (int i = 0; i < 40; ++i) accounts.push_back(account("账号" + std::to_string(i), ACCOUNT_STATUS_WAITING));
    AccountSelection selection;
    selection.sync(accounts);
    EXPECT_EQ(selection.size(), 0u);
    PaginationState pages(15);
    EXPECT_TRUE(selection.toggle(profiles_of(pages.page_slice(accounts))));
    pages.go_next();
    EXPECT_TRUE(selection.toggle(profiles_of(pages.page_slice(accounts))));
    EXPECT_EQ(selection.size(), 30u);
    // The second page is completely ticked by now, so the same call clears it and returns false.
    // The ticks of the first page stay: 30 - 15 = 15.
    EXPECT_FALSE(selection.toggle(profiles_of(pages.page_slice(accounts))));
    EXPECT_EQ(selection.size(), 15u);
    auto chosen = selection.selected_accounts(accounts);
    ASSERT_EQ(chosen.size(), 15u);
    EXPECT_EQ(chosen.front().name, "账号0");
    EXPECT_EQ(chosen.back().name, "账号14");
    // A page where only some rows are ticked is ticked completely.
    pages.go_next();
    auto third = profiles_of(pages.page_slice(accounts));
    // One of the ten rows is ticked beforehand. The toggle must add the other nine rather than
    // clear the page, which gives 15 + 10 = 25.
    selection.set_checked(third[0], true);
    EXPECT_TRUE(selection.toggle(third));
    EXPECT_EQ(selection.size(), 25u);
    EXPECT_TRUE(selection.toggle({}));  // nothing visible: nothing changes
    EXPECT_EQ(selection.size(), 25u);
}

TEST(AccountSelection, AutoTickOnlyForAccountsThatArriveSignedIn) {
    std::vector<Account> accounts = {account("甲"), account("乙", ACCOUNT_STATUS_WAITING)};
    AccountSelection selection;
    selection.sync(accounts);  // first refresh: signed-in accounts ticked
    EXPECT_TRUE(selection.is_checked("/profiles/甲"));
    EXPECT_FALSE(selection.is_checked("/profiles/乙"));

    accounts[1].status = ACCOUNT_STATUS_OK;  // confirmed later by a re-read
    accounts.push_back(account("丙"));       // arrives signed in (dialog, import)
    // The selection has to remember which accounts it has seen, not just which are ticked. 乙 was
    // seen while waiting, so its new status is not an arrival, while 丙 is unknown and signed in.
    selection.sync(accounts);
    EXPECT_FALSE(selection.is_checked("/profiles/乙"));
    EXPECT_TRUE(selection.is_checked("/profiles/丙"));

    selection.set_checked("/profiles/丙", false);  // unticking sticks
    selection.sync(accounts);
    EXPECT_FALSE(selection.is_checked("/profiles/丙"));

    accounts.erase(accounts.begin());  // disappears: leaves the selection
    selection.sync(accounts);
    // 乙 and 丙 are unticked, so 甲 held the last tick, and it goes with the account.
    EXPECT_EQ(selection.size(), 0u);
    // A vanished account must also be forgotten as seen, otherwise it would not be ticked again on
    // its return.
    accounts.push_back(account("甲"));  // comes back as a new arrival
    selection.sync(accounts);
    EXPECT_TRUE(selection.is_checked("/profiles/甲"));
    // Paths are compared by the path rule, not by spelling.
    EXPECT_TRUE(selection.is_checked("/profiles//甲/"));
}

// ---- group table ----------------------------------------------------------

TEST(GroupRows, ProxyColumnsAndCounts) {
    TempDir dir;
    JsonStore store(dir / "config.json");
    ProxyEndpoint tested;
    tested.name = "洛杉矶1";
    tested.protocol = "http";
    tested.host = "10.0.0.1";
    tested.port = 8000;
    tested.region = "美国 · 洛杉矶";
    tested.last_ip = "5.6.7.8";
    tested.last_checked = 1767225600;  // any instant; formatted in local time
    tested.expires_at = "2027-01-01";
    tested.status = PROXY_STATUS_OK;
    // This proxy has no region, exit address or check result, so the rows bound to it show the
    // placeholder texts.
    ProxyEndpoint fresh;
    fresh.name = "新代理";
    fresh.protocol = "socks5";
    fresh.host = "10.0.0.2";
    fresh.port = 1080;
    store.upsert_proxy(tested);
    store.upsert_proxy(fresh);
    store.add_group("美妆");
    store.add_group("餐饮");
    store.add_group("空组");
    for (int i = 0; i < 3; ++i) {
        Account a = account("美妆" + std::to_string(i));
        a.group = "美妆";
        a.tiktok_id = "mz" + std::to_string(i);
        store.upsert_account(a);
    }
    Account plain = account("散号");
    // An account without a group is counted in the row of the default group.
    plain.group = "";
    store.upsert_account(plain);
    store.set_group_proxy("美妆", tested.proxy_id);
    // Binding a proxy also switches it on, as the row for 美妆 shows later, so it has to be switched
    // off after the binding and not before.
    store.set_group_proxy("餐饮", fresh.proxy_id);
    store.set_group_proxy_enabled("餐饮", false);

    auto rows = group_rows(store);
    // Only the position of the first row is fixed by this test; the others are looked up by name.
    // A name that is missing would yield an empty row here and fail the text checks.
    std::map<std::string, GroupRow> by_name;
    for (const auto& r : rows) by_name[r.name] = r;
    ASSERT_EQ(rows.front().name, "未分组");
    EXPECT_FALSE(rows.front().deletable);
    EXPECT_EQ(by_name["未分组"].account_count, 1);
    EXPECT_EQ(by_name["未分组"].proxy_enabled_text, "否");
    EXPECT_EQ(by_name["未分组"].city, "—");
    // Without a bound proxy the cell has a single line. The expiry line appears only for a group
    // that has a binding, as the next two groups show.
    EXPECT_EQ(by_name["未分组"].checked_text, "尚未检测");

    const GroupRow& mz = by_name["美妆"];
    EXPECT_EQ(mz.account_count, 3);
    EXPECT_EQ(mz.proxy_enabled_text, "是");
    EXPECT_EQ(mz.city, "美国 · 洛杉矶");
    EXPECT_EQ(mz.exit_ip, "5.6.7.8");
    EXPECT_EQ(mz.checked_text, format_check_time(1767225600) + "\n有效至 2027-01-01");
    EXPECT_EQ(mz.toggle_text(), "停用代理");

    const GroupRow& cy = by_name["餐饮"];  // bound but disabled: binding still shown
    EXPECT_EQ(cy.proxy_enabled_text, "否");
    EXPECT_EQ(cy.city, "尚未检测");
    EXPECT_EQ(cy.exit_ip, "—");
    // A bound proxy without an expiry date still gets the second line, with a text saying that
    // none was returned.
    EXPECT_EQ(cy.checked_text, "尚未检测\n有效至 接口未返回");
    EXPECT_EQ(cy.toggle_text(), "启用代理");
    EXPECT_EQ(by_name["空组"].account_count, 0);

    // The first choice is the direct connection with an empty id, followed by the proxies in the
    // order they were stored. The proxy bound to 美妆 is therefore at index 1, and a group without a
    // binding gets index 0.
    auto choices = proxy_choices(store, "美妆");
    ASSERT_EQ(choices.labels.size(), 3u);
    EXPECT_EQ(choices.labels[0], "本机直连（不使用代理）");
    EXPECT_EQ(choices.labels[1], "洛杉矶1 · 美国 · 洛杉矶 · " + tested.display());
    EXPECT_EQ(choices.labels[2], "新代理 · 尚未识别地区 · 待检测");
    EXPECT_EQ(choices.current, 1);
    EXPECT_EQ(choices.proxy_ids[0], "");
    EXPECT_EQ(proxy_choices(store, "空组").current, 0);
}

TEST(GroupRows, CheckTimeFormat) {
    const std::string text = format_check_time(1767225600);
    // The hour depends on the machine's time zone, so only the shape is checked. In UTC the text
    // would be 2026-01-01 00:00, which has 16 characters.
    ASSERT_EQ(text.size(), 16u);
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], ' ');
    EXPECT_EQ(text[13], ':');
}

// ---- column widths ------------------------------------------------------------

int total(const std::array<int, ACCOUNT_COLUMN_COUNT>& widths) {
    // A hidden column has width 0 and so adds nothing to the sum.
    int sum = 0;
    for (int w : widths) sum += w;
    return sum;
}

TEST(AccountColumns, WidthsFillTheTableAndKeepTheRowButtonsInView) {
    // Viewport widths of the table in a window of the laid-out, a full-HD,
    // a middling and the minimum width.
    struct Case {
        // The table gets 353 pixels less than the window in each case, for example 1740 - 1387.
        const char* window;
        int available;
        bool folder_shown;
        bool labels_fit;  // proxy label, nickname and id at their fitting widths
    } cases[] = {
        {"1740 x 980", 1387, true, false},
        {"1920 x 1080", 1567, true, true},
        {"1600 x 900", 1247, true, false},
        {"1280 x 760", 927, false, false},
    };
    for (const auto& c : cases) {
        const auto widths = account_column_widths(c.available);
        // The sum must match exactly: less would leave a gap at the edge, and more would push
        // columns out of view.
        EXPECT_EQ(total(widths), c.available) << c.window;
        EXPECT_EQ(widths[ACCOUNT_FOLDER_COLUMN] > 0, c.folder_shown) << c.window;
        if (c.folder_shown) EXPECT_GE(widths[ACCOUNT_FOLDER_COLUMN], FOLDER_LEAST) << c.window;
        for (int col = 0; col < ACCOUNT_COLUMN_COUNT; ++col) {
            // The folder column is left out because it alone may shrink to nothing when space is
            // short.
            if (col == ACCOUNT_FOLDER_COLUMN) continue;
            EXPECT_GE(widths[col], ACCOUNT_COLUMN_WIDTHS[col].least) << c.window << " column " << col;
        }
        if (c.labels_fit) {
            for (int col : {6, 1, 2}) EXPECT_EQ(widths[col], ACCOUNT_COLUMN_WIDTHS[col].fitting) << c.window << " " << col;
        }
    }
    // Extra width goes to the proxy label first, then the nickname, and the
    // folder keeps its laid-out width.
    const auto wide = account_column_widths(1387);
    // At 1387 the proxy label reaches its fitting width, while the nickname is only somewhat wider
    // than laid out because the extra space runs out there.
    EXPECT_EQ(wide[6], ACCOUNT_COLUMN_WIDTHS[6].fitting);
    EXPECT_GT(wide[1], ACCOUNT_COLUMN_WIDTHS[1].laid_out);
    EXPECT_EQ(wide[ACCOUNT_FOLDER_COLUMN], ACCOUNT_COLUMN_WIDTHS[ACCOUNT_FOLDER_COLUMN].laid_out);
    EXPECT_EQ(wide[ACCOUNT_BUTTON_COLUMN], ACCOUNT_COLUMN_WIDTHS[ACCOUNT_BUTTON_COLUMN].laid_out);
    // Below the least widths nothing gets narrower than its least.
    const auto cramped = account_column_widths(500);
    for (int col = 0; col < ACCOUNT_COLUMN_COUNT; ++col) {
        if (col != ACCOUNT_FOLDER_COLUMN) EXPECT_EQ(cramped[col], ACCOUNT_COLUMN_WIDTHS[col].least) << col;
    }
}

TEST(AccountColumns, ADraggedColumnKeepsItsWidth) {
    DraggedWidths dragged;
    // Entries are keyed by column index; columns without an entry are still sized automatically.
    dragged[2] = 320;  // the operator widened the id column
    for (int available : {1567, 1247}) {
        const auto widths = account_column_widths(available, dragged);
        EXPECT_EQ(widths[2], 320) << available;
        // The other columns make up for the dragged one, so the table is filled exactly as before.
        EXPECT_EQ(total(widths), available) << available;
        EXPECT_GE(widths[ACCOUNT_BUTTON_COLUMN], ACCOUNT_COLUMN_WIDTHS[ACCOUNT_BUTTON_COLUMN].least) << available;
    }
    // Too wide for the minimum window: the drag gives way to the others'
    // least widths, so that the row buttons stay in view.
    const auto narrow = account_column_widths(927, dragged);
    EXPECT_EQ(total(narrow), 927);
    EXPECT_LT(narrow[2], 320);
    // The button column gives up its spare width but stops at its least, and the dragged column
    // loses the rest.
    EXPECT_EQ(narrow[ACCOUNT_BUTTON_COLUMN], ACCOUNT_COLUMN_WIDTHS[ACCOUNT_BUTTON_COLUMN].least);
    // The id column is still dragged to 320, so this asks for two chosen widths at once while the
    // total must still come out right.
    dragged[ACCOUNT_FOLDER_COLUMN] = 200;  // and the folder column
    const auto widths = account_column_widths(1567, dragged);
    EXPECT_EQ(widths[ACCOUNT_FOLDER_COLUMN], 200);
    EXPECT_EQ(total(widths), 1567);
}

TEST(AccountRows, RowsAreFoundByProfileNotByNickname) {
    Account first = account("同名");
    Account second = account("同名");
    // The helper derives the folder from the nickname, so two equal nicknames would share one
    // profile without this line.
    second.profile_dir = "/profiles/另一个";
    const std::vector<Account> accounts{first, second};
    // The result may be empty, so the test stops here before it is dereferenced on the next line.
    ASSERT_TRUE(find_account_by_profile(accounts, second.profile_dir));
    EXPECT_EQ(find_account_by_profile(accounts, second.profile_dir)->profile_dir, second.profile_dir);
    EXPECT_FALSE(find_account_by_profile(accounts, "/profiles/不存在"));
    // An empty folder must find nothing, even in a list that has accounts.
    EXPECT_FALSE(find_account_by_profile(accounts, ""));
}

// ---- refusals checked before any browser closes ------------------------------------

TEST(GroupRefusals, SameTextsAsTheStoreBeforeAnythingCloses) {
    TempDir dir;
    JsonStore store(dir / "config.json");
    store.add_group("美妆");
    ProxyEndpoint proxy;
    proxy.name = "p";
    proxy.protocol = "http";
    proxy.host = "10.0.0.1";
    proxy.port = 8000;
    store.upsert_proxy(proxy);
    // An empty text means the operation is allowed; otherwise the text is what the operator gets
    // to read.
    EXPECT_EQ(accounts_move_refusal(store, "美妆"), "");
    EXPECT_EQ(accounts_move_refusal(store, "已删除的分组"), "目标分组不存在。");
    // Switching the proxy on needs a binding, but switching it off is allowed without one.
    EXPECT_EQ(group_proxy_toggle_refusal(store, "美妆", true), "请先为该分组设置代理IP。");
    EXPECT_EQ(group_proxy_toggle_refusal(store, "美妆", false), "");
    EXPECT_EQ(group_proxy_refusal(store, "美妆", "0123456789abcdef0123456789abcdef"), "目标代理IP不存在。");
    EXPECT_EQ(group_proxy_refusal(store, "美妆", proxy.proxy_id), "");
    // An empty proxy id selects the direct connection and needs no saved proxy, though the group
    // still has to exist.
    EXPECT_EQ(group_proxy_refusal(store, "美妆", ""), "");
    EXPECT_EQ(group_proxy_refusal(store, "不存在", ""), "目标分组不存在。");
    // Each refusal is the one the store gives for the same call.
    const std::pair<std::string, std::function<void()>> calls[] = {
        {group_proxy_toggle_refusal(store, "美妆", true), [&] { store.set_group_proxy_enabled("美妆", true); }},
        {group_proxy_refusal(store, "美妆", "0123456789abcdef0123456789abcdef"),
         [&] { store.set_group_proxy("美妆", "0123456789abcdef0123456789abcdef"); }},
        {accounts_move_refusal(store, "已删除的分组"), [&] { store.set_accounts_group({"/profiles/x"}, "已删除的分组"); }},
    };
    for (const auto& [refusal, call] : calls) {
        try {
            call();
            // A store call that goes through would mean the refusal and the store disagree, so it
            // has to count as a failure.
            ADD_FAILURE() << "the store accepted: " << refusal;
        } catch (const std::exception& error) {
            EXPECT_EQ(refusal, error.what());
        }
    }
    // With a proxy bound, the request that was refused above for lack of one is allowed.
    store.set_group_proxy("美妆", proxy.proxy_id);
    EXPECT_EQ(group_proxy_toggle_refusal(store, "美妆", true), "");
}

}  // namespace
}  // namespace orvane
