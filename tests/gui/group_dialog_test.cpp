#include <QAccessible>
#include "gui/accounts/group_management_dialog.h"
#include "accounts/group_table_model.h"
#include "common/app_info.h"
#include "scripted_prompt.h"
#include "store/json_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QWhatsThis>

#include <mutex>

namespace orvane {
namespace {

using orvane::testing::ScriptedPrompt;
using orvane::testing::TempDir;

// Positions of the buttons within a row, as row_button() numbers them; a change in the dialog's
// button order has to be followed here.
enum { RENAME = 0, BIND = 1, TOGGLE = 2, REMOVE = 3 };

class GroupDialogTest : public ::testing::Test {
protected:
    // The store is filled before the dialog is built, because the first test reads the table
    // without asking for a refresh.
    void SetUp() override {
        store = std::make_unique<JsonStore>(config_file(dir.path()));
        store->add_group("美妆");
        for (int i = 0; i < 2; ++i) add("美妆" + std::to_string(i), "美妆");
        // An account with an empty group name is counted under 未分组, which gives that row its 1.
        add("散号", "");
        proxy.name = "洛杉矶1";
        proxy.protocol = "http";
        proxy.host = "10.0.0.1";
        proxy.port = 8000;
        proxy.region = "美国 · 洛杉矶";
        proxy.last_ip = "5.6.7.8";
        store->upsert_proxy(proxy);
        dialog = std::make_unique<GroupManagementDialog>(
            *store,
            [this](const std::string& profile) {
                std::lock_guard<std::mutex> lock(closed_mutex);  // several close at once
                closed.push_back(profile);
            },
            prompt);
    }

    void add(const std::string& name, const std::string& group) {
        Account a;
        a.name = name;
        a.group = group;
        a.profile_dir = path_text(profiles_root(dir.path()) / path_from_text(name));
        store->upsert_account(a);
    }

    int row_of(const std::string& group) {
        for (int r = 0; r < dialog->group_table->rowCount(); ++r)
            if (dialog->group_table->item(r, 0)->text().toStdString() == group) return r;
        return -1;
    }
    std::string cell(const std::string& group, int column) {
        int r = row_of(group);
        return r < 0 ? "<none>" : dialog->group_table->item(r, column)->text().toStdString();
    }
    // A failed ASSERT here leaves only this helper, not the calling test, which goes on to its
    // next check.
    void click(const std::string& group, int which) {
        QPushButton* button = dialog->row_button(group, which);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    TempDir dir;
    std::unique_ptr<JsonStore> store;
    ProxyEndpoint proxy;
    ScriptedPrompt prompt;
    std::mutex closed_mutex;
    std::vector<std::string> closed;
    // Declared last and so destroyed first, while the store, the prompt and the list its callback
    // writes to still exist.
    std::unique_ptr<GroupManagementDialog> dialog;
};

TEST_F(GroupDialogTest, TableLayoutAndSelection) {
    auto* table = dialog->group_table;
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("账号分组管理"));
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowContextHelpButtonHint);
    ASSERT_EQ(table->columnCount(), 7);
    EXPECT_EQ(table->columnWidth(6), 358);
    EXPECT_EQ(table->height(), 590);
    EXPECT_EQ(row_of("未分组"), 0);
    EXPECT_EQ(cell("未分组", 1), "1");
    EXPECT_EQ(cell("美妆", 1), "2");
    EXPECT_EQ(dialog->current_group(), "未分组");
    // Selecting the default group leaves the name field empty, whereas selecting a named group
    // copies its name there, as the end of this test shows.
    EXPECT_TRUE(dialog->name_edit->text().isEmpty());
    EXPECT_FALSE(dialog->row_button("未分组", REMOVE)->isEnabled());
    EXPECT_TRUE(dialog->row_button("美妆", REMOVE)->isEnabled());
    EXPECT_EQ(table->item(row_of("美妆"), 3)->data(Qt::UserRole + 1).toString(), QStringLiteral("美妆"));

    // visualItemRect() gives viewport coordinates, so the click is sent to the viewport and not to
    // the table, whose headers would shift the point.
    QRect rect = table->visualItemRect(table->item(row_of("美妆"), 2));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rect.center());
    EXPECT_EQ(dialog->current_group(), "美妆");
    EXPECT_EQ(dialog->name_edit->text(), QStringLiteral("美妆"));
}

TEST_F(GroupDialogTest, CreateAndItsRefusals) {
    dialog->name_edit->setText(QStringLiteral("  餐饮 "));
    QTest::mouseClick(dialog->create_button, Qt::LeftButton);
    EXPECT_NE(row_of("餐饮"), -1);
    EXPECT_EQ(dialog->current_group(), "餐饮");
    EXPECT_EQ(cell("餐饮", 2), "否");
    EXPECT_EQ(cell("餐饮", 3), "—");

    // Two spaces are trimmed to nothing and refused as empty; the second name collides with the
    // group made in SetUp.
    const std::pair<const char*, const char*> refusals[] = {{"  ", "分组名称不能为空。"}, {"美妆", "该分组已经存在。"}};
    for (const auto& [name, message] : refusals) {
        dialog->name_edit->setText(QString::fromUtf8(name));
        QTest::mouseClick(dialog->create_button, Qt::LeftButton);
        EXPECT_EQ(prompt.last().kind, "warning");
        EXPECT_EQ(prompt.last().title, "无法新建分组");
        EXPECT_EQ(prompt.last().text, message);
    }
    // 未分组, 美妆 and 餐饮: neither refusal added a row.
    EXPECT_EQ(dialog->group_table->rowCount(), 3);
}

TEST_F(GroupDialogTest, RenameKeepsBrowsersAndRefusesTheDefaultGroup) {
    click("未分组", RENAME);
    EXPECT_EQ(prompt.last().title, "不能修改");
    EXPECT_EQ(prompt.last().text, "“未分组”是系统默认分组。");

    click("美妆", RENAME);  // cancelled
    EXPECT_EQ(prompt.last().kind, "text");
    EXPECT_EQ(prompt.last().items, std::vector<std::string>{"美妆"});
    EXPECT_NE(row_of("美妆"), -1);

    prompt.texts.push_back(QStringLiteral(" 护肤 "));
    click("美妆", RENAME);
    EXPECT_EQ(row_of("美妆"), -1);
    EXPECT_EQ(cell("护肤", 1), "2");
    EXPECT_EQ(dialog->current_group(), "护肤");
    EXPECT_TRUE(closed.empty());

    store->add_group("餐饮");
    dialog->refresh_groups();
    prompt.texts.push_back(QStringLiteral("餐饮"));
    click("护肤", RENAME);
    EXPECT_EQ(prompt.last().title, "无法重命名");
    EXPECT_EQ(prompt.last().text, "该分组已经存在。");

    // A name as long as an account's or a task's may be is taken; one
    // character more is refused with the limit, and the group keeps its name.
    const QString longest = QString(69, QChar(0x7ec4));  // 69 × "组": 207 bytes, the budget
    prompt.texts.push_back(longest);
    click("护肤", RENAME);
    EXPECT_NE(row_of(longest.toStdString()), -1);
    prompt.texts.push_back(longest + QStringLiteral("组"));
    click(longest.toStdString(), RENAME);
    EXPECT_EQ(prompt.last().title, "无法重命名");
    EXPECT_EQ(prompt.last().text, "分组名称过长：最多 69 个汉字（或 207 个字母、数字），当前 70 个字。请缩短后再继续。");
    EXPECT_NE(row_of(longest.toStdString()), -1);
    dialog->name_edit->setText(longest + longest);
    QTest::mouseClick(dialog->create_button, Qt::LeftButton);
    EXPECT_EQ(prompt.last().title, "无法新建分组");
    EXPECT_EQ(prompt.last().text.rfind("分组名称过长：", 0), 0u) << prompt.last().text;
}

TEST_F(GroupDialogTest, DeleteMovesAccountsToTheDefaultGroup) {
    // A mouse click on a disabled button does nothing, so the operation is called directly to
    // reach its own refusal.
    dialog->delete_group("未分组");  // its button is disabled; the operation refuses too
    EXPECT_EQ(prompt.last().title, "不能删除");
    EXPECT_EQ(prompt.last().text, "“未分组”是系统默认分组。");
    click("美妆", REMOVE);  // answered No
    EXPECT_EQ(prompt.last().kind, "question");
    EXPECT_EQ(prompt.last().text, "确定删除“美妆”吗？该分组账号会移入“未分组”，账号数据不会删除。");
    EXPECT_NE(row_of("美妆"), -1);
    prompt.questions.push_back(true);
    click("美妆", REMOVE);
    EXPECT_EQ(row_of("美妆"), -1);
    // The one ungrouped account plus the two from the deleted group.
    EXPECT_EQ(cell("未分组", 1), "3");
    EXPECT_EQ(dialog->current_group(), "未分组");
    EXPECT_TRUE(closed.empty());
}

TEST_F(GroupDialogTest, BindingAProxyClosesTheGroupsBrowsersFirst) {
    click("美妆", BIND);
    const auto& offered = prompt.last();
    EXPECT_EQ(offered.title, "设置“美妆”分组代理");
    EXPECT_EQ(offered.text, "选择代理IP");
    // Entry 0 is the direct connection, followed by the single stored proxy, so a queued choice of
    // 1 binds that proxy and 0 removes it.
    ASSERT_EQ(offered.items.size(), 2u);
    EXPECT_EQ(offered.items[0], "本机直连（不使用代理）");
    EXPECT_EQ(offered.current, 0);
    EXPECT_TRUE(closed.empty());  // cancelled: nothing closed

    prompt.choices.push_back(1);
    click("美妆", BIND);
    EXPECT_EQ(closed.size(), 2u);
    EXPECT_EQ(cell("美妆", 2), "是");
    EXPECT_EQ(cell("美妆", 3), "美国 · 洛杉矶");
    EXPECT_EQ(cell("美妆", 4), "5.6.7.8");
    EXPECT_EQ(cell("美妆", 5), "尚未检测\n有效至 接口未返回");
    EXPECT_EQ(prompt.last().title, "分组代理已保存");
    EXPECT_EQ(prompt.last().text, "“美妆”分组的 2 个现有账号以及今后新增账号，都会统一使用该代理设置。");
    // The binding is also written to each account of the group, not only to the group itself.
    for (const auto& account : store->accounts())
        if (account.group == "美妆") {
            EXPECT_EQ(account.proxy_id, proxy.proxy_id);
        }

    click("美妆", BIND);
    EXPECT_EQ(prompt.last().current, 1);  // the bound proxy is preselected
    prompt.choices.push_back(0);
    click("美妆", BIND);
    // `closed` was not emptied in between: two profiles for binding and the same two again for
    // unbinding.
    EXPECT_EQ(closed.size(), 4u);
    EXPECT_EQ(cell("美妆", 2), "否");
    for (const auto& account : store->accounts()) EXPECT_EQ(account.proxy_id, "");
}

TEST_F(GroupDialogTest, DisablingKeepsTheBindingAndEnablingNeedsAProxy) {
    store->set_group_proxy("美妆", proxy.proxy_id);
    dialog->refresh_groups();
    EXPECT_EQ(dialog->row_button("美妆", TOGGLE)->text(), QStringLiteral("停用代理"));
    click("美妆", TOGGLE);
    EXPECT_EQ(closed.size(), 2u);
    EXPECT_EQ(cell("美妆", 2), "否");
    EXPECT_EQ(cell("美妆", 3), "美国 · 洛杉矶");
    EXPECT_EQ(dialog->row_button("美妆", TOGGLE)->text(), QStringLiteral("启用代理"));
    // The accounts have no effective proxy although the region column still shows the bound one,
    // so enabling again needs no new choice.
    for (const auto& account : store->accounts()) EXPECT_EQ(store->effective_proxy_id(account), "");

    // Emptied so that the next check sees only what the refused toggle does.
    closed.clear();
    click("未分组", TOGGLE);
    EXPECT_TRUE(closed.empty());  // a refused toggle closes no browser
    EXPECT_EQ(prompt.last().kind, "warning");
    EXPECT_EQ(prompt.last().title, "无法启用代理");
    EXPECT_EQ(prompt.last().text, "请先为该分组设置代理IP。");
    EXPECT_EQ(cell("未分组", 2), "否");
}

TEST_F(GroupDialogTest, HelpFromTheTitleBarButton) {
    // Sends the event Qt delivers when the title bar's question mark is pressed, since the window
    // frame itself cannot be clicked here.
    QEvent enter(QEvent::EnterWhatsThisMode);
    QApplication::sendEvent(dialog.get(), &enter);
    EXPECT_EQ(prompt.last().title, "分组管理帮助");
    EXPECT_EQ(prompt.last().text, GROUP_HELP_TEXT);
    // The dialog must leave What's This mode after showing its help, or the operator's next click
    // would be taken as a help request.
    EXPECT_FALSE(QWhatsThis::inWhatsThisMode());
}

TEST_F(GroupDialogTest, WithoutBrowserControlProxyChangesAreNotOffered) {
    // A null callback means browsers cannot be closed, so binding and toggling are disabled with a
    // tooltip, while renaming, which closes none, stays available.
    GroupManagementDialog limited(*store, nullptr, prompt);
    EXPECT_FALSE(limited.row_button("美妆", BIND)->isEnabled());
    EXPECT_FALSE(limited.row_button("美妆", TOGGLE)->isEnabled());
    EXPECT_FALSE(limited.row_button("美妆", BIND)->toolTip().isEmpty());
    EXPECT_TRUE(limited.row_button("美妆", RENAME)->isEnabled());
}

// Over the accessibility bus each row's buttons are named with the group;
// the proxy switch a row does not offer is shown as unavailable, and a press
// does what the button does.
TEST_F(GroupDialogTest, RowActionsAreReachableByNameThroughTheAccessibleTable) {
    dialog->show();
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(dialog->group_table);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->tableInterface(), nullptr);
    const int row = row_of("美妆");
    QAccessibleInterface* cell = table->tableInterface()->cellAt(row, 6);
    ASSERT_NE(cell, nullptr);
    ASSERT_EQ(cell->childCount(), 5);
    EXPECT_EQ(cell->child(0)->text(QAccessible::Name), QStringLiteral("修改：美妆"));
    EXPECT_EQ(cell->child(0)->text(QAccessible::Description), QStringLiteral("分组：美妆"));
    EXPECT_EQ(cell->child(4)->text(QAccessible::Name), QStringLiteral("删除：美妆"));
    // Without a proxy the row offers "启用代理", not "停用代理".
    EXPECT_FALSE(cell->child(2)->state().invisible);
    EXPECT_TRUE(cell->child(3)->state().invisible);
    EXPECT_TRUE(cell->child(3)->state().disabled);
    prompt.texts.push_back(QStringLiteral("彩妆"));
    cell->actionInterface()->doAction(QStringLiteral("修改"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_of("彩妆") != -1; }, 2000));
    EXPECT_EQ(row_of("美妆"), -1);
}

}  // namespace
}  // namespace orvane
