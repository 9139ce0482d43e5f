// The rules every page and dialog keeps: no frozen window, Enter and Esc,
// safe defaults, Chinese boxes, accessible names, a window that fits.
#include "accounts/account_table_model.h"
#include "common/app_info.h"
#include "gui/accounts/accounts_page.h"
#include "gui/accounts/add_account_dialog.h"
#include "gui/accounts/batch_group_dialog.h"
#include "gui/accounts/group_management_dialog.h"
#include "gui/main_window.h"
#include "gui/proxy/proxy_editor_dialog.h"
#include "gui/proxy/proxy_manager_dialog.h"
#include "gui/widgets/screen_fit.h"
#include "gui/wizard/publish_task_dialog.h"
#include "accounts/account_service.h"
#include "tasks/task_service.h"
#include "gui/widgets/background_work.h"
#include "gui/widgets/pagination_bar.h"
#include "gui/widgets/prompt.h"
#include "scripted_prompt.h"
#include "window_test_support.h"
#include "store/json_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QHeaderView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::ScriptedPrompt;
using orvane::testing::TempDir;

// Asks Qt for the name a screen reader would hear. An object without an accessibility interface
// gives an empty string, so a name check on it fails instead of dereferencing null.
QString accessible_name(QObject* object) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// Each test gets its own folder, store and scripted prompt. Windows and pages only borrow the
// store and the prompt, so they must be locals of the test body, which are destroyed before these
// members.
class WindowRulesTest : public ::testing::Test {
protected:
    // The store is made here and not in its declaration because its config path comes from the
    // temporary folder, which has to exist first.
    void SetUp() override { store = std::make_unique<JsonStore>(config_file(dir.path())); }

    // The default status matters: signed-in accounts are ticked at a page's first refresh, so
    // tests that add accounts this way get a selection without ticking anything. The profile
    // folder is built from the name, so use distinct names within a test.
    Account add(const std::string& name, const std::string& group = "", const std::string& status = ACCOUNT_STATUS_OK) {
        return orvane::testing::add_test_account(*store, dir.path(), name, group, status);
    }

    // The area decides how large a screen the window believes it has, which lets a test open it as
    // on a small display. The returned window holds raw pointers to the fixture's store and
    // prompt.
    std::unique_ptr<MainWindow> make_window(QRect area = QRect(0, 0, 1920, 1040)) {
        MainWindowOptions options;
        options.app_dir = dir.path();
        options.store = store.get();
        options.prompt = &prompt;
        options.quit_on_close = false;
        options.available_area = area;
        return std::make_unique<MainWindow>(options);
    }

    TempDir dir;
    std::unique_ptr<JsonStore> store;
    ScriptedPrompt prompt;
};

// ---- no frozen window -----------------------------------------------------------

TEST_F(WindowRulesTest, MovingAccountsClosesTheirBrowsersInParallelOffTheGuiThread) {
    store->add_group("目标");
    for (int i = 0; i < 6; ++i) add("账号" + std::to_string(i));
    const std::thread::id gui_thread = std::this_thread::get_id();
    // Atomics, because the close callback below runs on several worker threads at once while the
    // test reads the totals on its own thread.
    std::atomic<int> running{0}, most{0}, on_gui_thread{0}, closed{0};
    AccountActions actions;
    actions.close_profile_chrome = [&](const std::string&) {
        if (std::this_thread::get_id() == gui_thread) ++on_gui_thread;
        const int now = ++running;
        // Raises the maximum without a lock. A failed exchange reloads seen, and the loop stops
        // once now is no longer larger. With most at 2 and now at 3, a rival that stores 4 first
        // makes seen 4, and the 3 is dropped.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Holding each close for 150 ms makes parallel calls overlap visibly. It also leaves time
        // for about seven 20 ms timer beats even if all six closes run at the same moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        --running;
        ++closed;
    };
    AccountsPage page(*store, actions, prompt, dir.path());
    page.refresh_accounts();
    // Nothing has been ticked by hand: all six are selected because their status is signed in. The
    // later counts of 6 rest on this, so the test stops here if it does not hold.
    ASSERT_EQ(page.selected_accounts().size(), 6u);
    // The answer is queued before the batch call, since that call opens the dialog and does not
    // return until the whole change is done.
    prompt.dialogs.push_back([](QDialog* d) {
        qobject_cast<BatchGroupDialog*>(d)->group_combo->setCurrentText(QStringLiteral("目标"));
        return QDialog::Accepted;
    });

    // While the browsers close, the event loop goes on: timers fire, a busy
    // cursor and a progress text are shown.
    int beats = 0;
    bool busy_cursor = false;
    QString progress;
    QTimer beat;
    beat.setInterval(20);
    // This handler runs on the GUI thread, so its plain variables need no lock. It can only fire
    // during the batch call if that call keeps processing events; a blocking wait would leave
    // beats at 0.
    QObject::connect(&beat, &QTimer::timeout, [&] {
        ++beats;
        // The override cursor is null while none is set, so it is checked before its shape is
        // read. The flag is sticky: one sighting of the busy cursor is enough.
        if (QApplication::overrideCursor()) busy_cursor |= QApplication::overrideCursor()->shape() == Qt::BusyCursor;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible()) continue;
            for (QLabel* label : top->findChildren<QLabel*>()) {
                // Each match replaces the one before, so the checks below look at the last
                // progress text seen, not the first.
                if (label->text().contains(QStringLiteral("正在关闭所选账号的浏览器"))) progress = label->text();
            }
        }
    });
    beat.start();
    page.batch_set_account_group();
    beat.stop();

    EXPECT_EQ(closed.load(), 6);
    EXPECT_EQ(on_gui_thread.load(), 0);
    // Closing one after another would leave the maximum at exactly 1.
    EXPECT_GT(most.load(), 1);  // several at once
    EXPECT_GE(beats, 3);        // the loop ran while they closed
    EXPECT_TRUE(busy_cursor);
    EXPECT_TRUE(progress.contains(QStringLiteral("/ 6"))) << progress.toStdString();
    EXPECT_TRUE(progress.contains(QStringLiteral("秒"))) << progress.toStdString();
    // Override cursors form a stack in Qt, so one that was set and not restored would still be
    // found here and would stay over the whole application.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);  // restored
    EXPECT_EQ(background_runs_active(), 0);
    for (const auto& account : store->accounts()) EXPECT_EQ(account.group, "目标");
    EXPECT_EQ(prompt.last().title, "设置完成");
}

// Covers the two ways a failure gets back to the caller: a failing job is reported as text in the
// returned list, while a failing follow-up is rethrown from the call itself.
TEST(BackgroundWork, TheFollowUpRunsAfterEveryJobOffTheGuiThreadAndItsFailureComesBack) {
    const std::thread::id gui_thread = std::this_thread::get_id();
    std::atomic<int> finished_jobs{0};
    int jobs_seen_by_follow_up = -1;
    bool follow_up_on_gui_thread = true;
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < 4; ++i) {
        jobs.push_back([&, i] {
            // The jobs end staggered, at about 0, 20, 40 and 60 ms. Job 2 throws before job 3 is
            // done, so a follow-up started at the first failure would see 3 finished jobs and not
            // 4.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
            // Counted before the throw, so the failing job is part of the total of 4 as well.
            ++finished_jobs;
            if (i == 2) throw std::runtime_error("第三个失败");
        });
    }
    const auto failures = run_in_background(
        nullptr, std::move(jobs), [](int done, int total) { return QStringLiteral("%1 / %2").arg(done).arg(total); }, 8,
        [&] {
            // Copied into a plain int inside the follow-up, because reading the counter after the
            // call would not show how many jobs were done when the follow-up started.
            jobs_seen_by_follow_up = finished_jobs.load();
            follow_up_on_gui_thread = std::this_thread::get_id() == gui_thread;
        });
    EXPECT_EQ(failures, std::vector<std::string>{"第三个失败"});
    EXPECT_EQ(jobs_seen_by_follow_up, 4);
    EXPECT_FALSE(follow_up_on_gui_thread);

    try {
        // With an empty job list the follow-up still has to run, and its exception has to cross
        // from the worker thread to the caller with its message unchanged.
        run_in_background(nullptr, {}, [](int, int) { return QString(); }, 8,
                          [] { throw std::runtime_error("目标分组不存在。"); });
        ADD_FAILURE() << "the follow-up's failure was lost";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "目标分组不存在。");
    }
    EXPECT_EQ(background_runs_active(), 0);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// The target group disappears between the choice in the dialog and the change in the store. The
// group must be checked before any browser is closed, or a refused change would still cost the
// operator open sessions.
TEST_F(WindowRulesTest, RefusedChangesCloseNoBrowser) {
    add("甲");
    std::vector<std::string> closed;
    AccountActions actions;
    actions.close_profile_chrome = [&](const std::string& profile) { closed.push_back(profile); };
    AccountsPage page(*store, actions, prompt, dir.path());
    page.refresh_accounts();
    store->add_group("将被删除");
    prompt.dialogs.push_back([&](QDialog* d) {
        auto* dialog = qobject_cast<BatchGroupDialog*>(d);
        // The entry is added by hand so that the choice does not depend on what the dialog listed:
        // setCurrentText on a combo box that is not editable ignores text that matches no entry.
        dialog->group_combo->addItem(QStringLiteral("将被删除"));
        dialog->group_combo->setCurrentText(QStringLiteral("将被删除"));
        store->delete_group("将被删除");  // gone while the dialog was open
        return QDialog::Accepted;
    });
    page.batch_set_account_group();
    EXPECT_EQ(prompt.last().title, "设置失败");
    EXPECT_EQ(prompt.last().text, "目标分组不存在。");
    EXPECT_TRUE(closed.empty());
}

// Holds a login read open on a condition variable so that the button's texts can be observed at
// each stage: at the start, after one second, and after the read has failed.
TEST(AddAccountDialogRules, TheReadShowsItsElapsedSeconds) {
    ScriptedPrompt prompt;
    AccountActions actions;
    actions.create_and_launch = [](const std::string& group, const std::string& label) {
        Account a;
        a.name = label;
        a.group = group;
        a.profile_dir = "/profiles/" + label;
        a.port = 11600;
        return a;
    };
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    actions.confirm_login = [&](const Account& account) -> Account {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a release that comes before the wait begins. The ten-second limit
        // lets the worker end by itself if it is never released; either way the read then fails
        // with the exception below.
        released_cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        throw std::runtime_error("未检测到登录");
    };
    AddAccountDialog dialog(actions, {}, prompt);
    dialog.label_edit->setText(QStringLiteral("乙"));
    dialog.create_profile();
    ASSERT_TRUE(dialog.account());
    // Set up before the read starts, and the read cannot succeed or fail until released is set, so
    // the signal cannot slip past the wait further down.
    QSignalSpy ended(&dialog, &AddAccountDialog::read_ended);
    dialog.confirm_login();
    // Right after the click the text has no seconds yet; the elapsed time only joins it once a
    // full second has passed, which the wait below allows three seconds for.
    EXPECT_EQ(dialog.create_button->text(), QStringLiteral("正在进入创作者中心并读取…"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return dialog.create_button->text() == QStringLiteral("正在进入创作者中心并读取…（已用 1 秒）"); }, 3000))
        << dialog.create_button->text().toStdString();
    EXPECT_FALSE(dialog.create_button->toolTip().isEmpty());  // disabled, and says why
    {
        // The flag is changed under the mutex so that the change cannot fall between the worker's
        // check of the predicate and its going to sleep, which would lose the notification.
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    ASSERT_TRUE(ended.wait(5000));
    // After a failed read the button goes back to its confirm text, so the operator can try again
    // without creating the profile a second time.
    EXPECT_EQ(dialog.create_button->text(), QStringLiteral("我已登录，确认读取"));
}

// Row buttons are kept across refreshes, so a click must look up the account its row shows now. A
// handler tied to the account from the time the button was made would open 甲 after its deletion.
TEST_F(WindowRulesTest, ReusedRowButtonsActOnTheAccountNowInTheirRow) {
    Account first = add("甲");
    add("乙");
    add("丙");
    std::vector<std::string> opened;
    AccountActions actions;
    actions.open_visual = [&](const Account& account) { opened.push_back(account.name); };
    AccountsPage page(*store, actions, prompt, dir.path());
    page.refresh_accounts();
    QPushButton* row0 = page.row_button(0, 0);
    store->delete_account(first.profile_dir);  // every row moves up by one
    page.refresh_accounts();
    ASSERT_EQ(page.account_table->rowCount(), 2);
    // Guards the premise of the test: if the refresh made new buttons, the clicks below would pass
    // without showing that a reused button is bound again.
    EXPECT_EQ(page.row_button(0, 0), row0);  // the same widget, bound anew
    QTest::mouseClick(page.row_button(0, 0), Qt::LeftButton);
    QTest::mouseClick(page.row_button(1, 0), Qt::LeftButton);
    EXPECT_EQ(opened, (std::vector<std::string>{"乙", "丙"}));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(page.row_button(1, 0));
    // The description read to screen readers has to follow the row too. The button in row 1
    // belonged to 乙 before the deletion and must now announce 丙.
    EXPECT_EQ(iface->text(QAccessible::Description), QStringLiteral("账号：丙"));
}

// ---- keyboard -----------------------------------------------------------------

TEST(KeyboardRules, EnterCreatesInTheAddAccountDialogAndEscCancels) {
    ScriptedPrompt prompt;
    AccountActions actions;
    std::vector<std::string> created;
    actions.create_and_launch = [&](const std::string& group, const std::string& label) {
        created.push_back(label);
        Account a;
        a.name = label;
        a.group = group;
        a.profile_dir = "/profiles/" + label;
        return a;
    };
    AddAccountDialog dialog(actions, {"美妆"}, prompt);
    dialog.show();
    dialog.label_edit->setFocus();
    dialog.label_edit->setText(QStringLiteral("餐饮一号"));
    // Return in a dialog's line edit triggers the dialog's default button. If that were the cancel
    // button, the dialog would close here and created would stay empty.
    QTest::keyClick(dialog.label_edit, Qt::Key_Return);
    EXPECT_EQ(created, std::vector<std::string>{"餐饮一号"});
    EXPECT_TRUE(dialog.isVisible());  // Enter did not cancel
    // The same button serves both steps, so its new text shows that the dialog has moved on from
    // creating the profile to confirming the login.
    EXPECT_EQ(dialog.create_button->text(), QStringLiteral("我已登录，确认读取"));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// Enter in the name field has to create the group without also accepting the dialog, as the
// operator may want to add several groups in a row.
TEST_F(WindowRulesTest, EnterInTheGroupNameCreatesTheGroupAndEscCloses) {
    GroupManagementDialog dialog(*store, [](const std::string&) {}, prompt);
    dialog.show();
    dialog.name_edit->setFocus();
    dialog.name_edit->setText(QStringLiteral("新分组"));
    QTest::keyClick(dialog.name_edit, Qt::Key_Return);
    const auto groups = store->groups();
    EXPECT_NE(std::find(groups.begin(), groups.end(), "新分组"), groups.end());
    EXPECT_TRUE(dialog.isVisible());
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(WindowRulesTest, EnterConfirmsTheBatchGroupDialog) {
    store->add_group("美妆");
    BatchGroupDialog dialog(store->groups(), 2, "美妆");
    dialog.show();
    // A fresh QDialog already holds Rejected as its result, so Accepted can only come from this
    // key press.
    QTest::keyClick(dialog.group_combo, Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    BatchGroupDialog cancelled(store->groups(), 2, "美妆");
    cancelled.show();
    QTest::keyClick(&cancelled, Qt::Key_Escape);
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
}

// With No as the default, an Enter pressed without reading the question leaves the account or
// group in place. Both paths that delete something are asked about here, in a fixed order that the
// title checks rely on.
TEST_F(WindowRulesTest, DestructiveConfirmationsDefaultToNo) {
    add("甲");
    store->add_group("美妆");
    AccountActions actions;
    actions.delete_account = [](const Account&) {};
    actions.close_profile_chrome = [](const std::string&) {};
    AccountsPage page(*store, actions, prompt, dir.path());
    page.refresh_accounts();
    page.delete_account_by_profile(page.row_profile(0));
    GroupManagementDialog groups(*store, actions.close_profile_chrome, prompt);
    groups.delete_group("美妆");
    const auto questions = prompt.of_kind("question");
    ASSERT_EQ(questions.size(), 2u);
    for (const auto& q : questions) EXPECT_EQ(q.default_answer, DefaultAnswer::No) << q.title;
    EXPECT_EQ(questions[0].title, "删除账号");
    EXPECT_EQ(questions[1].title, "删除分组");
}

// Keyboard use of the account table in two parts: Tab has to lead out of the table, which needs a
// real active window, and then Space, Enter and Delete have to act on the current row.
TEST_F(WindowRulesTest, TabLeavesTheTableAndRowsAnswerSpaceEnterAndDelete) {
    for (const char* name : {"甲", "乙", "丙"}) add(name);
    std::vector<std::string> opened;
    AccountActions actions;
    actions.open_visual = [&](const Account& account) { opened.push_back(account.name); };
    actions.delete_account = [](const Account&) {};
    auto window = make_window();
    window->show();
    window->switch_page(1);
    // Qt reports keyboard focus only for widgets in the active window, so the focus checks below
    // mean nothing until activation has gone through.
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    AccountsPage* page = window->accounts_page;
    QTableWidget* table = page->account_table;
    table->setFocus();
    table->setCurrentCell(1, 1);
    ASSERT_TRUE(table->hasFocus());
    QTest::keyClick(table, Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_NE(focused, table);
    // Leaving the table itself is not enough: focus must not land on one of the buttons placed
    // inside its rows either, or Tab would still have to pass through every row.
    EXPECT_FALSE(table->isAncestorOf(focused)) << focused->metaObject()->className();
    EXPECT_EQ(table->currentRow(), 1);  // Tab did not walk the cells

    // The window's own actions are not connected in this test: use a page
    // with actions of its own.
    AccountsPage own(*store, actions, prompt, dir.path());
    own.refresh_accounts();
    own.account_table->setCurrentCell(1, 1);
    ASSERT_TRUE(own.row_checked(1));  // signed in: ticked at the first refresh
    // QTest delivers the key straight to the given widget, so this page needs neither to be shown
    // nor to have focus.
    QTest::keyClick(own.account_table, Qt::Key_Space);
    EXPECT_FALSE(own.row_checked(1));
    // Three accounts were ticked at the first refresh and Space unticked one, so two remain.
    EXPECT_EQ(own.selected_accounts().size(), 2u);
    QTest::keyClick(own.account_table, Qt::Key_Return);
    EXPECT_EQ(opened, std::vector<std::string>{"乙"});
    // Delete must only ask. The question has to name the account of the current row, so that the
    // operator can see which one is about to go.
    QTest::keyClick(own.account_table, Qt::Key_Delete);
    EXPECT_EQ(prompt.last().kind, "question");
    EXPECT_EQ(prompt.last().title, "删除账号");
    EXPECT_NE(prompt.last().text.find("乙"), std::string::npos);
}

// ---- Chinese boxes ---------------------------------------------------------------

TEST(ChineseBoxes, MessageBoxesAndInputsHaveChineseButtonsAndRoom) {
    const QMessageBox::Icon icons[] = {QMessageBox::Information, QMessageBox::Warning, QMessageBox::Critical};
    for (auto icon : icons) {
        auto box = make_message_box(nullptr, icon, QStringLiteral("标题"), QStringLiteral("短句"));
        ASSERT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->buttons()[0]->text(), QStringLiteral("确定"));
        // The single button is both default and escape button, so Enter and Esc each close the
        // box.
        EXPECT_EQ(box->defaultButton(), box->buttons()[0]);
        EXPECT_EQ(box->escapeButton(), box->buttons()[0]);
        box->show();
        // The sentence is too short to need this width, so it has to come from the minimum. The
        // box is shown first because a message box settles its size when it appears.
        EXPECT_GE(box->width(), PROMPT_MIN_WIDTH);
    }
    struct Case {
        DefaultAnswer answer;
        const char* default_text;
    } cases[] = {{DefaultAnswer::No, "否"}, {DefaultAnswer::Yes, "是"}};
    for (const auto& c : cases) {
        auto box = make_question_box(nullptr, QStringLiteral("删除账号"), QStringLiteral("确定删除吗？"), c.answer);
        QStringList texts;
        for (auto* button : box->buttons()) texts << button->text();
        // Button order differs between platforms, so the texts are sorted before comparing.
        // Sorting goes by code unit, which puts 否 (U+5426) ahead of 是 (U+662F).
        texts.sort();
        EXPECT_EQ(texts, (QStringList{QStringLiteral("否"), QStringLiteral("是")}));
        EXPECT_EQ(box->defaultButton()->text(), QString::fromUtf8(c.default_text));
        // Esc means no in both cases, even when Enter would answer yes.
        EXPECT_EQ(box->escapeButton()->text(), QStringLiteral("否"));
    }
    auto input = make_text_input(nullptr, QStringLiteral("修改分组名称"), QStringLiteral("新的分组名称"),
                                 QStringLiteral("美妆"));
    // The last argument is the index of the preselected entry: 1 picks the second of the two,
    // which the textValue check at the end confirms.
    auto choice = make_item_choice(nullptr, QStringLiteral("设置“美妆”分组代理"), QStringLiteral("选择代理IP"),
                                   {QStringLiteral("本机直连（不使用代理）"), QStringLiteral("洛杉矶")}, 1);
    for (QInputDialog* dialog : {input.get(), choice.get()}) {
        dialog->show();
        // QInputDialog has no accessor for its button box, so it is looked up among the children,
        // after showing the dialog because its inner widgets are made on demand.
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        EXPECT_EQ(buttons->button(QDialogButtonBox::Ok)->text(), QStringLiteral("确定"));
        EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
        EXPECT_TRUE(buttons->button(QDialogButtonBox::Ok)->icon().isNull());
        EXPECT_GE(dialog->width(), PROMPT_MIN_WIDTH);
    }
    EXPECT_EQ(input->textValue(), QStringLiteral("美妆"));
    EXPECT_EQ(choice->textValue(), QStringLiteral("洛杉矶"));
}

TEST(ChineseBoxes, QtsOwnTextsAreTranslated) {
    // Qt's standard buttons take their texts from the installed translators, so nothing below can
    // hold without this step. The box is created afterwards and picks the Chinese texts up
    // directly.
    ASSERT_TRUE(install_qt_chinese_translation(*QCoreApplication::instance()));
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes | QDialogButtonBox::No);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    // Only the first character is compared, as Qt's translation may add a keyboard mnemonic after
    // the word.
    EXPECT_EQ(box.button(QDialogButtonBox::Yes)->text().left(1), QStringLiteral("是"));
    EXPECT_EQ(box.button(QDialogButtonBox::No)->text().left(1), QStringLiteral("否"));
}

// ---- accessibility --------------------------------------------------------------

TEST_F(WindowRulesTest, EveryControlHasAnAccessibleName) {
    // One signed-in and one waiting account, so that the row controls are checked for both kinds
    // of row.
    add("甲", "", ACCOUNT_STATUS_OK);
    add("乙", "", ACCOUNT_STATUS_WAITING);
    auto window = make_window();
    window->show();
    window->switch_page(1);
    AccountsPage* page = window->accounts_page;
    ASSERT_NE(page->row_button(0, 0), nullptr);
    EXPECT_EQ(accessible_name(page->row_button(0, 0)), QStringLiteral("进入创作者中心"));
    EXPECT_EQ(accessible_name(page->row_button(1, 1)), QStringLiteral("删除"));
    QAccessibleInterface* row_open = QAccessible::queryAccessibleInterface(page->row_button(1, 0));
    EXPECT_EQ(row_open->text(QAccessible::Description), QStringLiteral("账号：乙"));
    // The tick of a row is a check item named after its account.
    EXPECT_EQ(page->account_table->item(1, 0)->data(Qt::AccessibleTextRole).toString(), QStringLiteral("选择 乙"));
    // On Linux a combo box's accessible name is its value; its label comes
    // through the buddy relation and the widget's own name.
    EXPECT_EQ(page->account_group->accessibleName(), QStringLiteral("账号分组"));

    GroupManagementDialog groups(*store, [](const std::string&) {}, prompt);
    groups.show();
    AddAccountDialog adding(AccountActions{}, {}, prompt);
    adding.show();
    BatchGroupDialog batch({"未分组"}, 1, "");
    batch.show();
    EXPECT_EQ(accessible_name(groups.row_button("未分组", 1)), QStringLiteral("设置代理"));
    EXPECT_EQ(accessible_name(groups.name_edit), QStringLiteral("新分组名称"));
    EXPECT_EQ(accessible_name(adding.label_edit), QStringLiteral("账号备注名称"));
    for (QWidget* top : std::initializer_list<QWidget*>{window.get(), &groups, &adding, &batch}) {
        QList<QWidget*> controls;
        // The search goes through all levels below the window and takes in base classes, so push
        // buttons, tool buttons and buttons that Qt adds by itself are all covered. A new control
        // without a name fails here without being listed.
        for (auto* w : top->findChildren<QAbstractButton*>()) controls << w;
        for (auto* w : top->findChildren<QLineEdit*>()) controls << w;
        for (auto* w : top->findChildren<QComboBox*>()) controls << w;
        for (QWidget* control : controls) {
            if (!control->isVisibleTo(top)) continue;  // e.g. a hidden header's corner button
            const QString name =
                qobject_cast<QComboBox*>(control) ? control->accessibleName() : accessible_name(control);
            EXPECT_FALSE(name.trimmed().isEmpty())
                << top->windowTitle().toStdString() << ": " << control->metaObject()->className() << " "
                << control->objectName().toStdString();
        }
    }
}

// Assistive tools reach a button through different actions. Toggle changes the checked state
// without a click, so page switching that listened only to clicks would miss it; press goes
// through a click.
TEST_F(WindowRulesTest, SidebarEntriesSwitchPagesThroughTheAccessibilityActions) {
    auto window = make_window();
    window->show();
    QAccessibleInterface* accounts = QAccessible::queryAccessibleInterface(window->nav_buttons[1]);
    ASSERT_NE(accounts, nullptr);
    EXPECT_EQ(accounts->text(QAccessible::Name), QStringLiteral("账号中心"));
    ASSERT_NE(accounts->actionInterface(), nullptr);
    accounts->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(window->current_page(), 1);
    EXPECT_EQ(window->page_title->text(), QStringLiteral("账号中心"));

    QAccessibleInterface* records = QAccessible::queryAccessibleInterface(window->nav_buttons[3]);
    records->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Qt carries out the press action as an animated click, so the page changes a moment later and
    // not before doAction returns.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->current_page() == 3; }, 2000));
    for (int i = 0; i < PAGE_COUNT; ++i) EXPECT_EQ(window->nav_buttons[i]->isChecked(), i == 3) << i;

    // Toggling the current entry leaves it current and checked.
    records->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(window->current_page(), 3);
    // A plain checkable button would switch itself off here and leave the sidebar with no current
    // entry.
    EXPECT_TRUE(window->nav_buttons[3]->isChecked());
}

// ---- a window that fits -----------------------------------------------------------

bool inside(QWidget* widget, QWidget* window) {
    // Translates the widget's rectangle into window coordinates, so it works at any nesting depth.
    // A widget that is only partly inside fails, and so does one on a hidden page.
    const QRect rect(widget->mapTo(window, QPoint(0, 0)), widget->size());
    return widget->isVisible() && window->rect().contains(rect);
}

// Checks the accounts page at a small window size on a large screen and at the size the window
// picks for itself on a small screen. The long account names make the table compete for width.
TEST_F(WindowRulesTest, MinimumSizeKeepsToolbarRowButtonsAndPagerInView) {
    for (int i = 0; i < 40; ++i) add("城市美食探店日记" + std::to_string(i));
    struct Case {
        const char* name;
        QRect area;
        QSize size;
    } cases[] = {
        {"1280 x 760 window", QRect(0, 0, 1920, 1040), QSize(1280, 760)},
        {"1280 x 720 screen", QRect(0, 0, 1280, 720), QSize()},  // as it opens
    };
    for (const auto& c : cases) {
        auto window = make_window(c.area);
        // A default QSize is -1 x -1 and not valid, which marks the case where the window keeps
        // the size it opened with.
        if (c.size.isValid()) window->resize(c.size);
        window->show();
        window->switch_page(1);
        // Lets pending layout and resize events run; positions read before that could still be the
        // old ones.
        QTest::qWait(50);
        EXPECT_LE(window->width(), c.area.width()) << c.name;
        EXPECT_LE(window->height(), c.area.height()) << c.name;
        AccountsPage* page = window->accounts_page;
        EXPECT_TRUE(inside(page->account_pagination->next_button(), window.get())) << c.name;
        EXPECT_TRUE(inside(page->account_pagination->size_combo(), window.get())) << c.name;
        // Toolbar buttons: each at its full width, none over another.
        QList<QPushButton*> tools = {page->group_manager_button, page->toggle_all_button, page->batch_group_button,
                                     page->proxy_manager_button, page->add_account_button, page->import_button,
                                     page->reread_button};
        for (int i = 0; i < tools.size(); ++i) {
            EXPECT_TRUE(inside(tools[i], window.get())) << c.name << " " << tools[i]->text().toStdString();
            // Below its minimum size hint a button cuts off its own text, which the position check
            // alone would not notice.
            EXPECT_GE(tools[i]->width(), tools[i]->minimumSizeHint().width()) << tools[i]->text().toStdString();
            const QRect a(tools[i]->mapTo(window.get(), QPoint(0, 0)), tools[i]->size());
            // Starting at i + 1 compares each pair once and never a button with itself: 21 pairs
            // for the seven buttons.
            for (int j = i + 1; j < tools.size(); ++j) {
                const QRect b(tools[j]->mapTo(window.get(), QPoint(0, 0)), tools[j]->size());
                EXPECT_FALSE(a.intersects(b)) << c.name << ": " << tools[i]->text().toStdString() << " / "
                                              << tools[j]->text().toStdString();
            }
        }
        // The row buttons end inside the table's viewport.
        QWidget* viewport = page->account_table->viewport();
        for (int which : {0, 1}) {
            QPushButton* button = page->row_button(0, which);
            ASSERT_NE(button, nullptr);
            // Measured against the viewport and not the window, because the table clips its rows:
            // a button scrolled partly out of view could still lie inside the window's rectangle.
            const QRect rect(button->mapTo(viewport, QPoint(0, 0)), button->size());
            EXPECT_TRUE(viewport->rect().contains(rect)) << c.name << " row button " << which;
            EXPECT_GE(button->width(), button->minimumSizeHint().width()) << c.name << " row button " << which;
        }
    }
}

// Sets the screen the dialogs fit into for one test.
class ScreenArea {
public:
    explicit ScreenArea(QRect area) { set_screen_area_override(area); }
    // Goes back to the fixed full-HD area and not to the previous value, so do not nest two of
    // these. As a destructor it also runs when a failed assertion leaves the test early.
    ~ScreenArea() { set_screen_area_override(QRect(0, 0, 1920, 1040)); }
};

// Opens the larger dialogs on two common laptop screen sizes. Besides the dialog fitting, its main
// buttons have to be visible, since a dialog cut off at the bottom could not be completed.
TEST_F(WindowRulesTest, DialogsFitSmallScreensWithTheirButtonsInView) {
    for (int i = 0; i < 12; ++i) add("账号" + std::to_string(i));
    TaskService tasks(dir.path());
    AccountService service(dir.path(), *store);
    ProxyEndpoint proxy;
    proxy.name = "洛杉矶-01";
    proxy.protocol = "http";
    proxy.host = "10.8.0.11";
    proxy.port = 8000;
    store->upsert_proxy(proxy);
    for (const QRect screen : {QRect(0, 0, 1366, 768), QRect(0, 0, 1280, 720)}) {
        // Declared ahead of the dialogs of this round, so the override is in force when they are
        // built and is lifted only after they are destroyed.
        ScreenArea area(screen);
        const std::string name = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
        auto check = [&](QDialog& dialog, std::vector<QWidget*> buttons, const char* what) {
            dialog.show();
            QTest::qWait(30);
            EXPECT_LE(dialog.width(), screen.width()) << what << " " << name;
            EXPECT_LE(dialog.height(), screen.height()) << what << " " << name;
            // A minimum height above the screen's would stop the dialog from ever being made to
            // fit, whatever size it happens to have now.
            EXPECT_LE(dialog.minimumHeight(), screen.height()) << what << " " << name;
            for (QWidget* b : buttons) EXPECT_TRUE(inside(b, &dialog)) << what << " " << name;
            // Hidden again so that the wizard is shown and laid out afresh when it is measured a
            // second time on its next step.
            dialog.hide();
        };
        WizardOwner owner;
        owner.store = store.get();
        owner.app_dir = dir.path();
        owner.prompt = &prompt;
        PublishTaskDialog wizard(tasks, store->accounts(), owner);
        wizard.task_name_edit->setText(QStringLiteral("七月推广"));
        check(wizard, {wizard.next_button, wizard.back_button}, "wizard step 1");
        wizard.go_next();
        check(wizard, {wizard.next_button, wizard.back_button}, "wizard step 2");
        ProxyManagerDialog manager(service, *store, prompt);
        check(manager, {manager.done_button, manager.row_button(proxy.proxy_id, 2)}, "proxy manager");
        ProxyEditorDialog editor(service, std::nullopt, prompt);
        check(editor, {editor.save_button, editor.cancel_button}, "proxy editor");
    }
}

// A width set by hand has to survive both occasions on which the columns could be laid out again:
// a window resize and a refresh of the accounts.
TEST_F(WindowRulesTest, ADraggedColumnStaysAsTheOperatorLeftIt) {
    for (int i = 0; i < 3; ++i) add("账号" + std::to_string(i));
    auto window = make_window();
    window->resize(1740, 980);
    window->show();
    window->switch_page(1);
    QTest::qWait(20);
    QTableWidget* table = window->accounts_page->account_table;
    // Changing the section through the header sends the same resize signal as dragging its edge,
    // so the page cannot tell the two apart.
    table->horizontalHeader()->resizeSection(2, 260);  // as a drag does
    window->resize(1500, 900);
    QTest::qWait(20);
    window->accounts_page->refresh_accounts();
    EXPECT_EQ(table->columnWidth(2), 260);
    int sum = 0;
    for (int c = 0; c < table->columnCount(); ++c) sum += table->isColumnHidden(c) ? 0 : table->columnWidth(c);
    // The columns still have to fill the viewport exactly. The window lost 240 pixels of width
    // (1740 to 1500), and since column 2 stays at 260, the other columns have to take up the
    // difference.
    EXPECT_EQ(sum, table->viewport()->width());
}

// ---- run log ---------------------------------------------------------------------

TEST_F(WindowRulesTest, OperatorChangesLeaveRunLogLines) {
    store->add_group("目标");
    // Added before the window is made, since the test never refreshes the page itself: the account
    // has to be there and ticked from the start for the batch change to move 1 account.
    add("甲");
    auto window = make_window();
    prompt.dialogs.push_back([](QDialog* d) {
        qobject_cast<BatchGroupDialog*>(d)->group_combo->setCurrentText(QStringLiteral("目标"));
        return QDialog::Accepted;
    });
    window->accounts_page->batch_set_account_group();
    prompt.dialogs.push_back([](QDialog* d) {
        auto* groups = qobject_cast<GroupManagementDialog*>(d);
        groups->name_edit->setText(QStringLiteral("餐饮"));
        // The group is created while the dialog is still open, as the operator would do it.
        // Accepting the dialog afterwards only closes it.
        groups->create_group();
        return QDialog::Accepted;
    });
    window->accounts_page->open_group_manager();
    // Read while the window is still alive, so the lines must already have reached the file and
    // not be waiting for the window to close.
    const std::string log = orvane::testing::read_text(runtime_log_file(dir.path()));
    // The leading bracket is the end of the line's prefix. Including it shows that the message
    // starts right there, without comparing the changing part in front of it.
    EXPECT_NE(log.find("] 修改分组：1 个账号移动到“目标”"), std::string::npos) << log;
    EXPECT_NE(log.find("] 新建分组：餐饮"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvane
