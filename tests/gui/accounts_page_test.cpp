/*
 * Drives the accounts page and the add-account dialog through their widgets, with the page working
 * on a JsonStore in a temporary directory. A test fills in the account operations it needs, builds
 * the page or dialog, clicks, and then checks the store, the table and the last prompt. Answers to
 * questions and handlers for dialogs are queued in the scripted prompt before the click that asks
 * for them. Background reads are awaited through the signals that end them, and accessible presses
 * by running the event loop until their effect shows.
 */
#include "gui/accounts/accounts_page.h"
#include "gui/accounts/add_account_dialog.h"
#include "gui/accounts/batch_group_dialog.h"
#include "gui/widgets/pagination_bar.h"
#include "common/app_info.h"
#include "scripted_prompt.h"
#include "window_test_support.h"
#include "store/json_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::ScriptedPrompt;
using orvane::testing::TempDir;

// Gives each test its own directory, store, prompt and operations. Only the closing of browsers is
// set up here; any other operation stays unset until a test assigns it.
class AccountsPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<JsonStore>(config_file(dir.path()));
        // Browsers close on background threads, several at once.
        actions.close_profile_chrome = [this](const std::string& profile) {
            // The operation may be called from several threads at once, and a vector does not
            // allow unguarded concurrent push_back calls.
            std::lock_guard<std::mutex> lock(closed_mutex);
            closed.push_back(profile);
        };
    }

    // The default status is a waiting one, so an account added this way is not ticked by the page
    // on its own. Tests that need the automatic tick pass ACCOUNT_STATUS_OK.
    Account add(const std::string& name, const std::string& status = ACCOUNT_STATUS_WAITING,
                const std::string& group = "") {
        return orvane::testing::add_test_account(*store, dir.path(), name, group, status);
    }

    // The page comes back already refreshed once, so its table is filled and the automatic ticks
    // of a first refresh are in place. Signals of that refresh are over before a test can attach a
    // spy.
    std::unique_ptr<AccountsPage> make_page() {
        auto page = std::make_unique<AccountsPage>(*store, actions, prompt, dir.path());
        page->refresh_accounts();
        return page;
    }

    // Counts the rows of the page on show only; selected_accounts() also covers ticks on other
    // pages and those hidden by the filter.
    int ticked_rows(AccountsPage& page) {
        int n = 0;
        for (int r = 0; r < page.account_table->rowCount(); ++r) n += page.row_checked(r);
        return n;
    }

    // Needs a cell that holds an item: for an empty cell or a row out of range, item() returns
    // null and this would crash. Tests check the row count first where it matters.
    QString cell(AccountsPage& page, int r, int c) { return page.account_table->item(r, c)->text(); }

    // The group has to be among the entries on offer, since a combo box that is not editable
    // ignores a text it does not list.
    void choose_filter(AccountsPage& page, const std::string& group) {
        page.account_group->setCurrentText(QString::fromStdString(group));
    }

    // Declared before the store and so destroyed after it, which keeps the directory in place for
    // as long as the store exists.
    TempDir dir;
    std::unique_ptr<JsonStore> store;
    ScriptedPrompt prompt;
    AccountActions actions;
    std::mutex closed_mutex;
    // Profile directories in the order in which the browsers were closed. That order can differ
    // from run to run, so sort before comparing.
    std::vector<std::string> closed;
};

TEST_F(AccountsPageTest, TableColumnsAndCells) {
    Account a = add("甲", ACCOUNT_STATUS_UNCHECKED);
    a.status_detail = "浏览器启动超时";
    a.tiktok_id = "shop_01";
    a.followers = "3.5万";
    // Saving the changed copy updates the existing record instead of adding a second one, which
    // the row count of 1 below confirms.
    store->upsert_account(a);
    auto page = make_page();
    auto* table = page->account_table;
    ASSERT_EQ(table->columnCount(), 10);
    EXPECT_EQ(table->horizontalHeaderItem(9)->text(), QStringLiteral("账号操作"));
    EXPECT_EQ(table->columnWidth(0), 54);
    EXPECT_EQ(table->columnWidth(9), 310);
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(cell(*page, 0, 1), QStringLiteral("甲"));
    EXPECT_EQ(cell(*page, 0, 2), QStringLiteral("shop_01"));
    EXPECT_EQ(cell(*page, 0, 3), QStringLiteral("3.5万"));
    // The account has no group; the table shows the placeholder instead of an empty cell.
    EXPECT_EQ(cell(*page, 0, 4), QStringLiteral("未分组"));
    // The cell joins the status label and the detail, while the tooltip carries the detail alone.
    EXPECT_EQ(cell(*page, 0, 5), QStringLiteral("检测未完成：浏览器启动超时"));
    EXPECT_EQ(table->item(0, 5)->foreground().color(), QColor("#e59a23"));
    EXPECT_EQ(table->item(0, 5)->toolTip(), QStringLiteral("浏览器启动超时"));
    EXPECT_EQ(cell(*page, 0, 6), QStringLiteral("本机直连"));
    EXPECT_EQ(cell(*page, 0, 7), QStringLiteral("11555"));
    EXPECT_EQ(cell(*page, 0, 8).toStdString(), a.profile_dir);
    // In row_button(row, n), 0 is the button that opens the account and 1 the one that deletes it.
    EXPECT_EQ(page->row_button(0, 0)->text(), QStringLiteral("进入创作者中心"));
    EXPECT_EQ(page->row_button(0, 1)->objectName(), "danger");
}

TEST_F(AccountsPageTest, UnavailableOperationsAreDisabledWithATooltip) {
    add("甲");
    // No operation is set at all. The page is built directly here because make_page() would pass
    // the fixture's own operations, which include closing browsers.
    AccountActions none;
    AccountsPage page(*store, none, prompt, dir.path());
    page.refresh_accounts();
    for (auto* button : {page.add_account_button, page.import_button, page.reread_button, page.batch_group_button,
                         page.proxy_manager_button, page.row_button(0, 0), page.row_button(0, 1)}) {
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
        EXPECT_FALSE(button->toolTip().isEmpty()) << button->text().toStdString();
    }
    // Managing groups and ticking rows need none of the account operations, so these two stay
    // usable.
    EXPECT_TRUE(page.group_manager_button->isEnabled());
    EXPECT_TRUE(page.toggle_all_button->isEnabled());
}

// Forty accounts on pages of 15 make pages of 15, 15 and 10 rows. The expected totals follow from
// that: 15 after the first page, 30 after the second, 15 once the second is unticked, then 16 and
// 25 on the last.
TEST_F(AccountsPageTest, TicksAcrossPagesWithTheToggle) {
    // Numbering from 100 gives all names three digits, and the sixteenth account, 账号115, is the
    // first on page two.
    for (int i = 0; i < 40; ++i) add("账号" + std::to_string(100 + i));
    auto page = make_page();
    ASSERT_EQ(page->account_table->rowCount(), 15);
    QTest::mouseClick(page->toggle_all_button, Qt::LeftButton);
    EXPECT_EQ(ticked_rows(*page), 15);
    QTest::mouseClick(page->account_pagination->next_button(), Qt::LeftButton);
    EXPECT_EQ(ticked_rows(*page), 0);
    EXPECT_EQ(cell(*page, 0, 1), QStringLiteral("账号115"));
    QTest::mouseClick(page->toggle_all_button, Qt::LeftButton);
    EXPECT_EQ(page->selected_accounts().size(), 30u);
    // With all of its rows ticked, the toggle clears the page on show and leaves the other pages
    // alone, so the 15 accounts of page one remain.
    QTest::mouseClick(page->toggle_all_button, Qt::LeftButton);
    auto chosen = page->selected_accounts();
    ASSERT_EQ(chosen.size(), 15u);
    EXPECT_EQ(chosen.front().name, "账号100");
    // A single row ticked by hand, then the toggle ticks the whole page.
    QTest::mouseClick(page->account_pagination->next_button(), Qt::LeftButton);
    ASSERT_EQ(page->account_table->rowCount(), 10);
    page->set_row_checked(3, true);
    EXPECT_EQ(page->selected_accounts().size(), 16u);
    // One ticked row of ten does not count as a ticked page, so the toggle fills in the other
    // nine: 16 + 9 = 25.
    QTest::mouseClick(page->toggle_all_button, Qt::LeftButton);
    EXPECT_EQ(page->selected_accounts().size(), 25u);
    // Going back shows the first page still ticked.
    QTest::mouseClick(page->account_pagination->previous_button(), Qt::LeftButton);
    QTest::mouseClick(page->account_pagination->previous_button(), Qt::LeftButton);
    EXPECT_EQ(ticked_rows(*page), 15);
}

// The automatic tick belongs to the moment an account first appears in the page: it is ticked if
// it is signed in by then. Neither a later change of status nor another refresh ticks it, so the
// operator's own choice stands.
TEST_F(AccountsPageTest, AutoTickRuleThroughRefreshes) {
    add("甲", ACCOUNT_STATUS_OK);
    Account waiting = add("乙");
    auto page = make_page();
    EXPECT_TRUE(page->row_checked(0));   // signed in at the first refresh
    EXPECT_FALSE(page->row_checked(1));

    waiting.status = ACCOUNT_STATUS_OK;  // confirmed later: not ticked
    store->upsert_account(waiting);
    add("丙", ACCOUNT_STATUS_OK);  // arrives signed in: ticked
    page->refresh_accounts();
    EXPECT_FALSE(page->row_checked(1));
    EXPECT_TRUE(page->row_checked(2));

    page->set_row_checked(2, false);  // unticking sticks
    page->refresh_accounts();
    EXPECT_FALSE(page->row_checked(2));
    // Only 甲 is left: 乙 was never ticked and 丙 was unticked by hand.
    EXPECT_EQ(page->selected_accounts().size(), 1u);
}

TEST_F(AccountsPageTest, FilterByGroupAndFallBackWhenTheGroupIsGone) {
    store->add_group("美妆");
    add("甲", ACCOUNT_STATUS_WAITING, "美妆");
    add("乙");
    auto page = make_page();
    // The entry for all accounts, the one group, and the entry for accounts without a group.
    ASSERT_EQ(page->account_group->count(), 3);
    EXPECT_EQ(page->account_group->itemText(0), QStringLiteral("全部账号"));
    // Attached after make_page(), so the first refresh is not counted. The expected count of 2
    // comes from the two refresh_accounts() calls below; changing the filter emits nothing.
    QSignalSpy refreshed(page.get(), &AccountsPage::refreshed);
    choose_filter(*page, "美妆");
    EXPECT_EQ(page->account_table->rowCount(), 1);
    EXPECT_EQ(cell(*page, 0, 1), QStringLiteral("甲"));
    page->refresh_accounts();
    EXPECT_EQ(page->filter_text(), "美妆");  // kept while offered
    store->delete_group("美妆");
    // With its group gone the filter would match nothing on offer, so the page returns to all
    // accounts. The former member of the group is still there, hence two rows.
    page->refresh_accounts();
    EXPECT_EQ(page->filter_text(), "全部账号");
    EXPECT_EQ(page->account_table->rowCount(), 2);
    EXPECT_EQ(refreshed.count(), 2);
}

TEST_F(AccountsPageTest, ProxyColumnFollowsTheGroupBinding) {
    store->add_group("代理组");
    ProxyEndpoint proxy;
    proxy.name = "洛杉矶";
    proxy.protocol = "http";
    proxy.host = "10.1.1.1";
    proxy.port = 8080;
    proxy.status = PROXY_STATUS_FAILED;
    proxy.status_detail = "连接超时";
    store->upsert_proxy(proxy);
    add("甲", ACCOUNT_STATUS_OK, "代理组");
    // The account is tied to the proxy only through its group, which is why the column has to
    // follow the group's binding.
    store->set_group_proxy("代理组", proxy.proxy_id);
    auto page = make_page();
    // The endpoint has no region, so a placeholder stands in front of its host. The failed status
    // shows as the red text and its detail as the tooltip.
    EXPECT_EQ(cell(*page, 0, 6), QStringLiteral("未识别地区 · 10.1.1.1"));
    EXPECT_EQ(page->account_table->item(0, 6)->foreground().color(), QColor("#e6534d"));
    EXPECT_EQ(page->account_table->item(0, 6)->toolTip(), QStringLiteral("连接超时"));

    {  // the proxy record vanished from a hand-edited document
        // Written past the store's own methods and loaded again, which leaves the group bound to a
        // proxy that no longer exists.
        Json doc = store->data_copy();
        doc["proxy_profiles"] = Json::array();
        orvane::testing::write_text(store->path(), dump_pretty(doc));
        store->load();
    }
    page->refresh_accounts();
    // A binding without its record must not look like a direct connection: the account would seem
    // ready to run over the machine's own address.
    EXPECT_EQ(cell(*page, 0, 6), QStringLiteral("代理已删除"));
    EXPECT_EQ(page->account_table->item(0, 6)->toolTip(), QStringLiteral("分组原代理记录已不存在，账号不会启动；请为分组重新设置代理或明确选择本机直连"));

    // The record is put back first, so that the deletion below goes through the store and has
    // something to remove.
    store->upsert_proxy(proxy);
    store->delete_proxy(proxy.proxy_id);  // deleted in the proxy manager: the account stays blocked
    page->refresh_accounts();
    EXPECT_EQ(cell(*page, 0, 6), QStringLiteral("代理已删除"));
}

TEST_F(AccountsPageTest, MovingTickedAccountsToAGroup) {
    store->add_group("美妆");
    store->add_group("餐饮");
    Account a = add("甲");
    add("乙");
    Account c = add("丙");
    auto page = make_page();

    // Nothing is ticked, so the page answers with a message and opens no dialog; none has been
    // queued.
    QTest::mouseClick(page->batch_group_button, Qt::LeftButton);
    EXPECT_EQ(prompt.last().title, "未选择账号");
    EXPECT_EQ(prompt.last().text, "请先勾选需要重新设置分组的账号。");

    page->set_row_checked(0, true);
    page->set_row_checked(2, true);
    // Each queued function receives the dialog about to be shown, may work its widgets, and
    // returns the result that the dialog would have ended with.
    prompt.dialogs.push_back([](QDialog*) { return QDialog::Rejected; });
    QTest::mouseClick(page->batch_group_button, Qt::LeftButton);
    EXPECT_TRUE(closed.empty());  // cancelling closes no browser

    // All three accounts are still without a group, so this filter hides none of them. It only
    // changes which group the dialog offers first.
    choose_filter(*page, "未分组");
    std::string preselected;
    prompt.dialogs.push_back([&](QDialog* d) {
        auto* dialog = qobject_cast<BatchGroupDialog*>(d);
        EXPECT_NE(dialog, nullptr);
        preselected = dialog->group_combo->currentText().toStdString();
        dialog->group_combo->setCurrentText(QStringLiteral("餐饮"));
        return QDialog::Accepted;
    });
    QTest::mouseClick(page->batch_group_button, Qt::LeftButton);
    EXPECT_EQ(preselected, "未分组");  // the filter's group
    // The closing order is not fixed, so both sides are put in order before they are compared.
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<std::string>{std::min(a.profile_dir, c.profile_dir),
                                                std::max(a.profile_dir, c.profile_dir)}));
    EXPECT_EQ(prompt.last().title, "设置完成");
    EXPECT_EQ(prompt.last().text, "已将 2 个账号移动到“餐饮”。");
    auto accounts = store->accounts();
    EXPECT_EQ(accounts[0].group, "餐饮");
    EXPECT_EQ(accounts[1].group, "");
    EXPECT_EQ(accounts[2].group, "餐饮");
    EXPECT_EQ(page->account_table->rowCount(), 1);  // the filter shows what is left in 未分组
    // The two moved accounts are hidden by the filter but still ticked, so the selection can be
    // larger than the number of rows on show.
    EXPECT_EQ(page->selected_accounts().size(), 2u);  // the move keeps the ticks
}

TEST_F(AccountsPageTest, MoveRefusedByTheStore) {
    add("甲");
    auto page = make_page();
    page->set_row_checked(0, true);
    prompt.dialogs.push_back([](QDialog* d) {
        auto* dialog = qobject_cast<BatchGroupDialog*>(d);
        // Making the combo box editable lets the dialog return a group that it does not offer,
        // which is how the store's refusal is reached.
        dialog->group_combo->setEditable(true);
        dialog->group_combo->setEditText(QStringLiteral("不存在的分组"));
        return QDialog::Accepted;
    });
    page->batch_set_account_group();
    EXPECT_EQ(prompt.last().kind, "warning");
    EXPECT_EQ(prompt.last().title, "设置失败");
    EXPECT_EQ(prompt.last().text, "目标分组不存在。");
    // A refused move leaves the account as it was.
    EXPECT_EQ(store->accounts()[0].group, "");
}

TEST_F(AccountsPageTest, DeleteAsksAndReports) {
    add("甲");
    add("乙");
    std::vector<std::string> deleted;
    // Removes the record only. The page learns of the change through the refresh after the
    // operation, which the row count further down checks.
    actions.delete_account = [&](const Account& account) {
        deleted.push_back(account.name);
        store->delete_account(account.profile_dir);
    };
    auto page = make_page();
    // No answer has been queued, so the prompt declines and the operation must not run.
    QTest::mouseClick(page->row_button(0, 1), Qt::LeftButton);  // answered No
    EXPECT_EQ(prompt.last().title, "删除账号");
    EXPECT_EQ(prompt.last().text,
              "确定删除账号“甲”吗？\n\n将同时关闭该账号浏览器，并永久删除对应的浏览器分身文件夹和本地登录数据。\n此操作不会影响其他账号。");
    EXPECT_TRUE(deleted.empty());
    prompt.questions.push_back(true);
    QTest::mouseClick(page->row_button(0, 1), Qt::LeftButton);
    EXPECT_EQ(deleted, std::vector<std::string>{"甲"});
    EXPECT_EQ(prompt.last().title, "删除完成");
    EXPECT_EQ(prompt.last().text, "账号“甲”及其浏览器分身已删除。");
    EXPECT_EQ(page->account_table->rowCount(), 1);

    // A second page is built for the failing operation. The text of the exception becomes the text
    // of the message, unchanged.
    actions.delete_account = [](const Account&) -> void { throw std::runtime_error("目录被占用"); };
    auto failing = make_page();
    prompt.questions.push_back(true);
    QTest::mouseClick(failing->row_button(0, 1), Qt::LeftButton);
    EXPECT_EQ(prompt.last().kind, "critical");
    EXPECT_EQ(prompt.last().title, "删除失败");
    EXPECT_EQ(prompt.last().text, "目录被占用");
}

TEST_F(AccountsPageTest, OpenReportsMissingAccountsAndFailures) {
    Account a = add("甲");
    actions.open_visual = [](const Account&) { throw std::runtime_error("代理已停用，请先启用并重新检测代理"); };
    auto page = make_page();
    QTest::mouseClick(page->row_button(0, 0), Qt::LeftButton);
    EXPECT_EQ(prompt.last().title, "打开失败");
    EXPECT_EQ(prompt.last().text, "代理已停用，请先启用并重新检测代理");
    // Deleted without a refresh, so the row is still there to be clicked.
    store->delete_account(a.profile_dir);
    QTest::mouseClick(page->row_button(0, 0), Qt::LeftButton);
    // The operation still throws, and its failure would have been titled 打开失败. The other title
    // shows that the page looks the account up before it runs the operation.
    EXPECT_EQ(prompt.last().title, "账号不存在");
    EXPECT_EQ(prompt.last().text, "该账号记录已经不存在，请刷新后重试。");
}

TEST_F(AccountsPageTest, RereadRunsInTheBackgroundAndReports) {
    Account first = add("同名");
    Account second = add("另一个");
    // With equal nicknames, only the profile directory can tell the two accounts apart.
    second.name = "同名";  // two accounts with one nickname
    store->upsert_account(second);
    ASSERT_EQ(store->accounts().size(), 2u);
    std::vector<std::string> read_profiles;
    // Runs on a background thread. The test reads read_profiles only after reread_ended has
    // arrived, so the vector needs no lock.
    actions.reread_account_from_current_page = [&](const Account& account) {
        read_profiles.push_back(account.profile_dir);
        Account updated = account;
        updated.name = "新昵称";
        updated.tiktok_id = "new_id";
        updated.followers = "120";
        updated.status = ACCOUNT_STATUS_OK;
        store->upsert_account(updated);
        return updated;
    };
    auto page = make_page();
    QTest::mouseClick(page->reread_button, Qt::LeftButton);
    EXPECT_EQ(prompt.last().title, "请选择账号");
    EXPECT_EQ(prompt.last().text, "请先点击选择一个账号。");

    // Re-reading goes by the current row, not by the ticks: no row is ticked here.
    page->account_table->setCurrentCell(1, 1);  // the second row carries the same nickname
    // Attached before the click, so the end of the read cannot be missed.
    QSignalSpy ended(page.get(), &AccountsPage::reread_ended);
    QTest::mouseClick(page->reread_button, Qt::LeftButton);
    // The click returns while the read is still pending, and the disabled button keeps a second
    // one from being started. wait() below runs the event loop, through which the end is
    // delivered.
    EXPECT_FALSE(page->reread_button->isEnabled());
    EXPECT_EQ(page->reread_button->text(), QStringLiteral("正在读取…"));
    ASSERT_TRUE(ended.wait(5000));
    // The row's own account, not the first one carrying its nickname.
    EXPECT_EQ(read_profiles, std::vector<std::string>{second.profile_dir});
    EXPECT_TRUE(page->reread_button->isEnabled());
    EXPECT_EQ(page->reread_button->text(), QStringLiteral("重新读取账号信息"));
    EXPECT_EQ(prompt.last().title, "读取完成");
    EXPECT_EQ(prompt.last().text, "TikTok昵称：新昵称\nTikTok账号：new_id\n粉丝：120");
    EXPECT_EQ(cell(*page, 0, 1), QStringLiteral("同名"));
    EXPECT_EQ(cell(*page, 1, 1), QStringLiteral("新昵称"));
    EXPECT_FALSE(page->row_checked(1));  // confirmed by a re-read: not auto-ticked

    // An exception on the background thread has to end the read like a success does, signal
    // included, and come back as a warning. The page adds its own advice below the text of the
    // exception.
    actions.reread_account_from_current_page = [](const Account&) -> Account {
        throw std::runtime_error("没有找到已打开的TikTok Studio页面。");
    };
    auto failing = make_page();
    failing->account_table->setCurrentCell(0, 1);
    QSignalSpy failed(failing.get(), &AccountsPage::reread_ended);
    failing->reread_selected_account();
    ASSERT_TRUE(failed.wait(5000));
    EXPECT_EQ(prompt.last().kind, "warning");
    EXPECT_EQ(prompt.last().title, "读取失败");
    EXPECT_EQ(prompt.last().text,
              "没有找到已打开的TikTok Studio页面。\n\n现有创作者中心页面不会被刷新或关闭。请确认页面已完全加载后再重试。");
}

TEST_F(AccountsPageTest, ImportReportsCountOrFailure) {
    std::string asked_path;
    actions.import_legacy_accounts = [&](const std::string& path) {
        asked_path = path;
        return 3;
    };
    auto page = make_page();
    QTest::mouseClick(page->import_button, Qt::LeftButton);
    // The page passes its own legacy path to the operation; the operator is not asked for one.
    EXPECT_EQ(asked_path, path_text(page->legacy_config_path()));
    EXPECT_TRUE(asked_path.find("OrvaneTikTok发布软件/ini/config.json") != std::string::npos) << asked_path;
    EXPECT_EQ(prompt.last().title, "导入完成");
    EXPECT_EQ(prompt.last().text, "成功导入 3 个旧版账号。已有同名账号会自动跳过。");

    // The return type is written out because a lambda that only throws would be deduced as void,
    // which does not fit an operation that returns a count.
    actions.import_legacy_accounts = [](const std::string& path) -> int {
        throw std::runtime_error("没有找到旧版账号配置：" + path);
    };
    auto failing = make_page();
    failing->import_legacy_accounts();
    EXPECT_EQ(prompt.last().kind, "critical");
    EXPECT_EQ(prompt.last().title, "导入失败");
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// One button leads through both steps: it first creates the account, then confirms the login. Each
// operation fails on its first call and succeeds on its second, so the counters end at 2. A
// failure leaves the dialog at the step it had reached, ready for another try.
TEST(AddAccountDialogTest, FailuresKeepTheOperatorInTheDialog) {
    ScriptedPrompt prompt;
    AccountActions actions;
    int creations = 0;
    actions.create_and_launch = [&](const std::string& group, const std::string& label) -> Account {
        if (++creations == 1) throw std::runtime_error("已经存在同名账号记录，请换一个备注名称。");
        Account a;
        a.name = label;
        a.group = group;
        a.port = 11600;
        a.profile_dir = "/profiles/" + label;
        return a;
    };
    int reads = 0;
    actions.confirm_login = [&](const Account& account) -> Account {
        // An exception without any text, so that the dialog has to supply its own wording.
        if (++reads == 1) throw std::runtime_error("");
        Account a = account;
        a.name = "小店日常";
        a.tiktok_id = "shop_01";
        a.status = ACCOUNT_STATUS_OK;
        return a;
    };
    AddAccountDialog dialog(actions, {"美妆", "未分组"}, prompt);
    EXPECT_EQ(dialog.group_combo->currentText(), QStringLiteral("美妆"));
    dialog.label_edit->setText(QStringLiteral("餐饮一号"));
    QTest::mouseClick(dialog.create_button, Qt::LeftButton);
    EXPECT_EQ(prompt.last().kind, "critical");
    EXPECT_EQ(prompt.last().title, "创建失败");
    EXPECT_EQ(prompt.last().text, "已经存在同名账号记录，请换一个备注名称。");
    // Stays empty until a creation has succeeded, so a caller can tell whether there is an account
    // to take over.
    EXPECT_FALSE(dialog.account());
    EXPECT_TRUE(dialog.create_button->isEnabled());
    EXPECT_TRUE(dialog.cancel_button->isEnabled());
    EXPECT_EQ(dialog.create_button->text(), QStringLiteral("创建账号环境并打开浏览器"));
    EXPECT_FALSE(dialog.form->isHidden());

    // The label and the group were kept through the failure, so the second try needs no new input.
    QTest::mouseClick(dialog.create_button, Qt::LeftButton);
    ASSERT_TRUE(dialog.account());
    EXPECT_EQ(dialog.account()->group, "美妆");
    EXPECT_EQ(dialog.status_box->text(),
              QStringLiteral("账号记录：餐饮一号（等待登录）\n账号目录：/profiles/餐饮一号\n独立端口：11600"));

    QSignalSpy ended(&dialog, &AddAccountDialog::read_ended);
    // The account exists now, so the same button starts the background read. The spy is in place
    // before it.
    QTest::mouseClick(dialog.create_button, Qt::LeftButton);
    dialog.reject();  // closing while the read runs is not possible
    ASSERT_TRUE(ended.wait(5000));
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(prompt.last().kind, "warning");
    EXPECT_EQ(prompt.last().title, "尚未读取成功");
    EXPECT_EQ(prompt.last().text, "读取账号信息失败");  // the failure carried no text
    EXPECT_EQ(dialog.create_button->text(), QStringLiteral("我已登录，确认读取"));
    EXPECT_TRUE(dialog.create_button->isEnabled());

    QTest::mouseClick(dialog.create_button, Qt::LeftButton);  // signed in meanwhile: try again
    // wait() looks for a new emission; the one from the failed read does not satisfy it.
    ASSERT_TRUE(ended.wait(5000));
    // Only a successful read accepts the dialog, and account() then carries the name that was read
    // instead of the label typed in.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(prompt.last().title, "添加成功");
    EXPECT_EQ(dialog.account()->name, "小店日常");
    EXPECT_EQ(creations, 2);
    EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// What a screen reader or an automation client sees of the table: Qt's own
// table interface shows the actions cell as empty.
QAccessibleInterface* actions_cell(AccountsPage& page, int row) {
    // The cell is asked for afresh on each call, because the table's cells change with its rows.
    // The result is null if the table has no accessible interface or the row does not exist.
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(page.account_table);
    if (!table || !table->tableInterface()) return nullptr;
    return table->tableInterface()->cellAt(row, ACCOUNT_BUTTON_COLUMN);
}

TEST_F(AccountsPageTest, RowActionsAreReachableByNameThroughTheAccessibleTable) {
    add("甲");
    add("乙");
    std::vector<std::string> opened;
    actions.open_visual = [&](const Account& account) { opened.push_back(account.name); };
    actions.delete_account = [&](const Account& account) { store->delete_account(account.profile_dir); };
    auto page = make_page();
    page->resize(1400, 700);
    page->show();

    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(page->account_table);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->role(), QAccessible::Table);
    // Counts the data rows only, while the child index further down also includes the header.
    EXPECT_EQ(table->tableInterface()->rowCount(), 2);
    QAccessibleInterface* cell = actions_cell(*page, 1);
    ASSERT_NE(cell, nullptr);
    ASSERT_EQ(cell->childCount(), 2);
    EXPECT_EQ(cell->child(0)->text(QAccessible::Name), QStringLiteral("进入创作者中心：乙"));
    EXPECT_EQ(cell->child(1)->text(QAccessible::Name), QStringLiteral("删除：乙"));
    EXPECT_EQ(cell->child(0)->role(), QAccessible::Button);
    EXPECT_EQ(cell->child(0)->parent(), cell);
    // Children are numbered row by row, header first. The actions column is the last one, so its
    // cell in the second data row ends the third line of cells: with ten columns, index 3 * 10 - 1
    // = 29.
    EXPECT_EQ(table->indexOfChild(cell), 3 * ACCOUNT_COLUMN_COUNT - 1);
    // The cell's own action interface offers the same two actions.
    ASSERT_NE(cell->actionInterface(), nullptr);
    EXPECT_EQ(cell->actionInterface()->actionNames(),
              (QStringList{QStringLiteral("进入创作者中心"), QStringLiteral("删除")}));

    // Pressing runs once the caller's request has returned.
    cell->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Still empty right after the request. A press that ran at once could open a message box and
    // hold up the client that is waiting for its answer.
    EXPECT_TRUE(opened.empty());
    // Runs the event loop for up to 100 × 20 ms, about two seconds, and stops as soon as the press
    // has taken effect.
    for (int i = 0; i < 100 && opened.empty(); ++i) QTest::qWait(20);
    EXPECT_EQ(opened, std::vector<std::string>{"乙"});

    // Delete asks first (No is the default); confirmed, the row goes and the
    // table's cells follow the new rows.
    prompt.questions.push_back(true);
    // Asks for the action by its name on the cell itself, the other way in besides the button
    // children.
    actions_cell(*page, 0)->actionInterface()->doAction(QStringLiteral("删除"));
    for (int i = 0; i < 100 && store->accounts().size() == 2; ++i) QTest::qWait(20);
    ASSERT_EQ(store->accounts().size(), 1u);
    EXPECT_EQ(prompt.of_kind("question").size(), 1u);
    EXPECT_EQ(table->tableInterface()->rowCount(), 1);
    // 乙 has moved up to row 0, and the accessible name follows it. Row 1 is gone, so asking for
    // its cell gives null.
    EXPECT_EQ(actions_cell(*page, 0)->child(1)->text(QAccessible::Name), QStringLiteral("删除：乙"));
    EXPECT_EQ(actions_cell(*page, 1), nullptr);
}

TEST_F(AccountsPageTest, ARowBeyondTheBuiltButtonCellsStillHasItsActions) {
    for (int i = 0; i < 30; ++i) add("号" + std::to_string(i));
    std::vector<std::string> opened;
    actions.open_visual = [&](const Account& account) { opened.push_back(account.name); };
    auto page = make_page();
    QComboBox* sizes = page->account_pagination->size_combo();
    sizes->setCurrentIndex(4);
    // Setting the index from code does not emit activated, the signal for a choice by the user, so
    // the test sends it by hand.
    emit sizes->activated(4);  // "全部": every account on one page
    ASSERT_EQ(page->account_table->rowCount(), 30);
    // Too low for 30 rows, so the last ones lie outside the visible part.
    page->resize(1400, 500);
    page->show();
    QTest::qWait(50);
    // Makes sure that the case is the intended one: row 29 has no button widgets yet, so its
    // accessible actions cannot come from them.
    ASSERT_EQ(page->account_table->cellWidget(29, ACCOUNT_BUTTON_COLUMN), nullptr);
    QAccessibleInterface* cell = actions_cell(*page, 29);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->child(0)->text(QAccessible::Name), QStringLiteral("进入创作者中心：号29"));
    cell->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    for (int i = 0; i < 100 && opened.empty(); ++i) QTest::qWait(20);
    EXPECT_EQ(opened, std::vector<std::string>{"号29"});
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// The length is checked on each change of the text, before any folder is created. The counter
// shows that nothing was.
TEST(AddAccountDialogTest, ANameTooLongForAFolderIsRefusedWhileTyping) {
    ScriptedPrompt prompt;
    AccountActions actions;
    int creations = 0;
    actions.create_and_launch = [&](const std::string&, const std::string&) -> Account {
        ++creations;
        return Account{};
    };
    AddAccountDialog dialog(actions, {}, prompt);
    // Each of these characters takes three bytes in UTF-8: 300 make 900 bytes, while the 69
    // allowed make 207.
    dialog.label_edit->setText(QString(300, QChar(0x957F)));  // 300 × 长
    EXPECT_FALSE(dialog.create_button->isEnabled());
    EXPECT_TRUE(dialog.status_box->text().startsWith(QStringLiteral("账号备注名称过长：最多 69 个汉字")))
        << dialog.status_box->text().toStdString();
    // The Return key must not get round the disabled button.
    QTest::keyClick(dialog.label_edit, Qt::Key_Return);
    EXPECT_EQ(creations, 0);
    dialog.label_edit->setText(QStringLiteral("餐饮一号"));
    EXPECT_TRUE(dialog.create_button->isEnabled());
    // A usable name brings the normal hint back, so the refusal does not stick.
    EXPECT_EQ(dialog.status_box->text(), QStringLiteral("将创建：账号文件夹、独立 Chrome Profile、独立调试端口。"));
}

// Cancelling frees the dialog at once, but the worker cannot be stopped and goes on until its
// operation returns. The dialog therefore has to refuse a new read in the meantime and ignore the
// result of the old one.
TEST(AddAccountDialogTest, AReadCanBeCancelledAndItsLateResultIsDropped) {
    ScriptedPrompt prompt;
    AccountActions actions;
    actions.create_and_launch = [&](const std::string& group, const std::string& label) {
        Account a;
        a.name = label;
        a.group = group;
        a.port = 11600;
        a.profile_dir = "/profiles/" + label;
        return a;
    };
    // Holds the read open for as long as the test needs it. Atomic, because the test's thread sets
    // it while the worker polls it.
    std::atomic<bool> release{false};
    actions.confirm_login = [&](const Account& account) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Account a = account;
        a.name = "小店日常";
        return a;
    };
    AddAccountDialog dialog(actions, {}, prompt);
    dialog.label_edit->setText(QStringLiteral("餐饮一号"));
    // Creates the account; the next click starts the read, which cannot finish before release is
    // set.
    QTest::mouseClick(dialog.create_button, Qt::LeftButton);
    QTest::mouseClick(dialog.create_button, Qt::LeftButton);  // 我已登录，确认读取
    ASSERT_TRUE(dialog.read_running());
    EXPECT_TRUE(dialog.cancel_button->isEnabled());
    EXPECT_EQ(dialog.cancel_button->text(), QStringLiteral("取消读取"));

    QTest::mouseClick(dialog.cancel_button, Qt::LeftButton);
    // Not running from the dialog's point of view, although the worker is still in its loop.
    EXPECT_FALSE(dialog.read_running());
    EXPECT_EQ(dialog.create_button->text(), QStringLiteral("我已登录，确认读取"));
    EXPECT_EQ(dialog.cancel_button->text(), QStringLiteral("稍后处理"));
    EXPECT_TRUE(dialog.status_box->text().contains(QStringLiteral("已取消读取")));
    // A new read waits until the given-up one has ended.
    QTest::mouseClick(dialog.create_button, Qt::LeftButton);
    // The refused click starts nothing: the given-up read is still held by release.
    EXPECT_EQ(prompt.last().title, "正在结束上次读取");
    EXPECT_FALSE(dialog.read_running());

    // Has to happen before the test ends, since the worker would otherwise never leave its loop,
    // and it uses variables of this function.
    release = true;
    // Runs the event loop long enough for the late result to be delivered, so that the checks
    // below can show it was dropped.
    QTest::qWait(200);
    EXPECT_NE(dialog.result(), QDialog::Accepted);  // the late result is not taken
    EXPECT_EQ(dialog.account()->name, "餐饮一号");
    // With no read running, the same button closes the dialog instead of cancelling a read.
    QTest::mouseClick(dialog.cancel_button, Qt::LeftButton);  // 稍后处理
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

}  // namespace
}  // namespace orvane
