// A task made in the real window's wizard (offscreen), started on its tasks
// page and published by a real worker: real Chromium on the account's
// signed-in profile, the creator-studio sandbox; the posts carry what the
// wizard's copy pool gave the sheet.
#include "gui/main_window.h"
#include "gui/tasks/tasks_page.h"
#include "gui/wizard/publish_task_dialog.h"
#include "browser/browser_launcher.h"
#include "browser/browser_settings.h"
#include "common/app_info.h"
#include "net/cdp_client.h"
#include "publishing/publish_records.h"
#include "publishing/task_run_queue.h"
#include "sandbox/studio_sandbox.h"
#include "e2e_accounts.h"
#include "scripted_prompt.h"
#include "window_test_support.h"
#include "store/json_store.h"
#include "support/chromium_fixture.h"
#include "support/debug_port_lock.h"
#include "support/requirements.h"
#include "support/test_support.h"
#include "tasks/task_generation.h"
#include "tasks/task_service.h"
#include "tasks/task_sheet_format.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using namespace orvane::testing;
using Clock = std::chrono::steady_clock;

// The window's settings pointed at the sandbox and one account whose
// profile the sandbox has signed in; the sandbox's posts start empty.
Account signed_in_account(JsonStore& store, StudioSandbox& sandbox, const fs::path& app_dir) {
    // The settings and the account go into the store here, before the caller builds the window on
    // that same store.
    store.set_setting(SETTING_CHROME_PATH, find_chromium());
    store.set_setting(SETTING_PLATFORM_WEB_URL, sandbox.base_url());
    store.set_setting(SETTING_CREATOR_CENTER_HOST, sandbox.host());
    Account account;
    account.name = "acct1";
    account.profile_dir = path_text(profiles_root(app_dir) / "acct1");
    account.port = free_account_port();
    // This status is what makes the wizard start with the account checked. The test below never
    // ticks a box, yet expects one selected account.
    account.status = "登录正常";
    store.upsert_account(account);
    sign_in(sandbox, account.profile_dir, "acct1");
    sandbox.reset();
    return account;
}

// A small clip whose bytes differ from every other clip's.
void write_clip(const fs::path& video, int i) {
    fs::create_directories(video.parent_path());
    std::string bytes(120'000, '\0');
    // The pattern repeats after 251 bytes and i shifts it. Clip 0 starts 131, 148 and clip 1
    // starts 11, 28 (262 % 251 = 11), so the two differ at each position while having the same
    // length.
    for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 17 + (i + 1) * 131) % 251);
    write_text(video, bytes);
}

TEST(WizardTaskWithRealWorkers, ATaskFromTheWizardPublishesItsCopyPool) {
    ORVANE_REQUIRE(Requirement::chromium);
    // Its account takes a port of the accounts\' range (free_account_port).
    const DebugPortRangeLock ports;
    ::setenv("ORVANE_TEST_CLOCK_FACTOR", "10", 1);
    StudioSandbox sandbox;
    TempDir dir;
    JsonStore store(config_file(dir.path()));
    Account account = signed_in_account(store, sandbox, dir.path());
    // An ASSERT that fails inside a helper returns from that helper alone, so the test has to
    // check for it here before going on with a half-prepared account.
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path media = dir / "素材";
    write_clip(media / "clip0.mp4", 0);
    // The second clip lies one folder deeper, so finding two files later also shows that the scan
    // goes into subfolders.
    write_clip(media / "子" / "clip1.mp4", 1);

    ScriptedPrompt prompt;
    ProcessWorkerLauncher launcher(PUBLISH_WORKER);
    MainWindowOptions options = orvane::testing::test_window_options(dir.path(), &store, &prompt);
    options.worker_launcher = &launcher;
    // The options carry pointers to the store, the prompt and the launcher. The window is declared
    // after them and is therefore destroyed first.
    MainWindow window(options);
    window.switch_page(2);
    TasksPage* page = window.tasks_page;
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->task_table->rowCount(), 0);

    // The wizard as an operator fills it: a name, the signed-in account,
    // the folder, two pool entries typed in and added, a short interval.
    const std::vector<std::pair<QString, QString>> pool = {
        {QStringLiteral("夏日上新 第一条"), QStringLiteral("#夏日 #上新")},
        {QStringLiteral("清凉一夏 第二条"), QStringLiteral("#清凉 #vlog")},
    };
    bool wizard_ran = false;
    // The callback drives the wizard while new_task_button's click is still being handled, and its
    // return value serves as the dialog's result. It returns int, which rules out ASSERT macros
    // inside it, hence ADD_FAILURE and EXPECT.
    prompt.dialogs.push_back([&](QDialog* dialog) {
        auto* wizard = qobject_cast<PublishTaskDialog*>(dialog);
        if (!wizard) {
            ADD_FAILURE() << "not the wizard: " << dialog->windowTitle().toStdString();
            return int(QDialog::Rejected);
        }
        wizard_ran = true;
        wizard->show();
        wizard->task_name_edit->setText(QStringLiteral("向导任务"));
        // Two calls go from the name page past the accounts to the material page. The next one,
        // after the folder is set, starts the scan and stays there. A fourth call opens the
        // settings page, step 3.
        wizard->go_next();
        wizard->go_next();
        EXPECT_EQ(wizard->account_count_label->text(), QStringLiteral("已选择 1 个账号"));
        wizard->folder_edit->setText(QString::fromStdString(path_text(media)));
        wizard->go_next();
        // The scan ends through the event loop, so the wait must keep handling events. If the 20
        // seconds run out, the file count below fails instead of the test hanging.
        const auto scan_deadline = Clock::now() + std::chrono::seconds(20);
        while (wizard->scanning() && Clock::now() < scan_deadline) QTest::qWait(10);
        EXPECT_EQ(wizard->files().size(), 2u);
        wizard->go_next();
        EXPECT_EQ(wizard->step(), 3);
        for (const auto& [caption, topic] : pool) {
            wizard->caption_edit->setPlainText(caption);
            wizard->topic_edit->setPlainText(topic);
            wizard->add_copy_button->click();
        }
        // These two fields also hold the caption shared by the whole task. Emptied, they leave the
        // pool as the source of the captions found in the sheet.
        wizard->caption_edit->clear();
        wizard->topic_edit->clear();
        EXPECT_EQ(wizard->copy_table->rowCount(), 2);
        wizard->interval_edit->setText(QStringLiteral("1-1"));
        wizard->go_next();
        EXPECT_EQ(prompt.last().title, "生成完成") << prompt.last().text;
        return wizard->result();
    });
    window.new_task_button->click();
    // This can be asserted right after the click because the click returns once the scripted
    // dialog has finished.
    ASSERT_TRUE(wizard_ran);
    ASSERT_EQ(page->task_table->rowCount(), 1) << "the generated task shows on the page";

    // What the sheet holds for each file, before the run empties its rows.
    const fs::path sheet = task_sheets_dir(dir.path()) / "向导任务.xlsx";
    std::map<std::string, std::string> expected;  // file name -> post caption
    for (const auto& row : TaskService::read_task(path_text(sheet))) {
        const std::string file = path_text(path_from_text(row[MEDIA_PATH_HEADER].get<std::string>()).filename());
        // A post is expected to read caption, one space, then tags: "夏日上新 第一条" and "#夏日 #上新"
        // become "夏日上新 第一条 #夏日 #上新".
        expected[file] = row[CAPTION_HEADER].get<std::string>() + " " + row[TAGS_HEADER].get<std::string>();
    }
    // The typed entries name no file, so they are dealt out in file order: the first to clip0, the
    // second to clip1.
    EXPECT_EQ(expected, (std::map<std::string, std::string>{{"clip0.mp4", "夏日上新 第一条 #夏日 #上新"},
                                                            {"clip1.mp4", "清凉一夏 第二条 #清凉 #vlog"}}));

    window.dry_run_check->setChecked(false);
    // The answer is queued before the click, because the confirmation for a real run appears while
    // the code below is waiting.
    prompt.questions.push_back(true);
    QTest::mouseClick(page->row_button(0, TASK_BTN_START), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.last().title == "确认真实执行"; }));
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (window.has_active_account_tasks() && Clock::now() < deadline) QTest::qWait(50);
    ASSERT_FALSE(window.has_active_account_tasks());
    // Gives updates that are still queued time to reach the table before its cells are read.
    QTest::qWait(300);
    EXPECT_EQ(page->task_table->item(0, TASK_COL_STATE)->text(), QStringLiteral("已完成"))
        << page->task_log->toPlainText().toStdString();
    EXPECT_EQ(page->task_table->item(0, TASK_COL_PROGRESS)->text(), QStringLiteral("已发 2 / 未发 0"));

    // Keyed by file name, so the comparison does not depend on which clip was posted first.
    std::map<std::string, std::string> posted;
    for (const SandboxPost& post : sandbox.posts()) {
        EXPECT_EQ(post.account, "acct1");
        EXPECT_EQ(post.size, 120'000);
        posted[post.file_name] = post.caption;
    }
    EXPECT_EQ(posted, expected);

    // The records are read from the database under the application folder, a second account of the
    // run beside what the sandbox received.
    PublishRecordStore records(publish_records_db(dir.path()));
    std::vector<PublishRecord> all = records.list_records();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& record : all) {
        EXPECT_EQ(record.status, "成功") << record.media_path;
        EXPECT_EQ(record.task_name, "向导任务");
    }
    window.close();
    // The browser on this profile is closed explicitly while dir still exists, since the temporary
    // folder goes away at the end of the scope.
    BrowserLauncher::_close_profile_chrome(account.profile_dir);
}

}  // namespace
}  // namespace orvane
