// The tasks page of the real window (offscreen) starting a sheet whose
// worker runs the real publishing run: real Chromium on the account's
// signed-in profile, the creator-studio sandbox; the page follows the run
// through the window's 250 ms poll.
#include "gui/main_window.h"
#include "gui/tasks/tasks_page.h"
#include "browser/browser_launcher.h"
#include "common/app_info.h"
#include "net/cdp_client.h"
#include "publishing/task_run_queue.h"
#include "sandbox/studio_sandbox.h"
#include "scripted_prompt.h"
#include "store/json_store.h"
#include "support/chromium_fixture.h"
#include "support/requirements.h"
#include "support/test_support.h"
#include "tasks/task_generation.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <chrono>
#include <cstdlib>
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

int free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

void sign_in(StudioSandbox& sandbox, const fs::path& profile, const std::string& account) {
    fs::create_directories(profile);
    ChromiumOptions o;
    o.user_data_dir = profile;
    auto chrome = std::make_unique<ChromiumProcess>(o);
    auto browser = CdpBrowser::attach(chrome->port(), Millis(10000));
    auto page = browser->latest_page(Millis(10000));
    page->navigate(sandbox.url("/login/signin?account=" + account), LoadMode::eager, Millis(15000));
    for (int i = 0; i < 100 && page->url(Millis(5000)).find("/tiktokstudio") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(page->url(Millis(5000)).find("/tiktokstudio"), std::string::npos);
    browser->quit(Millis(10000));
    for (int i = 0; i < 100 && chrome->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(TasksPageWithRealWorkers, StartFollowsTheRunToItsEnd) {
    ORVANE_REQUIRE(Requirement::chromium);
    ::setenv("ORVANE_TEST_CLOCK_FACTOR", "10", 1);
    StudioSandbox sandbox;
    TempDir dir;
    JsonStore store(config_file(dir.path()));
    store.set_setting(SETTING_CHROME_PATH, find_chromium());
    store.set_setting(SETTING_PLATFORM_WEB_URL, sandbox.base_url());
    store.set_setting(SETTING_CREATOR_CENTER_HOST, sandbox.host());
    Account account;
    account.name = "acct1";
    account.profile_dir = path_text(profiles_root(dir.path()) / "acct1");
    account.port = free_tcp_port();
    account.status = "登录正常";
    store.upsert_account(account);
    sign_in(sandbox, account.profile_dir, "acct1");
    sandbox.reset();

    std::vector<TaskSheetRow> rows;
    for (int i = 0; i < 2; ++i) {
        const fs::path video = dir / ("clip" + std::to_string(i) + ".mp4");
        std::string bytes(120'000, '\0');
        for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 17 + (i + 1) * 131) % 251);
        write_text(video, bytes);
        TaskSheetRow row{};
        row[0] = "acct1";
        row[1] = path_text(video);
        row[2] = "窗口任务 第" + std::to_string(i) + "条";
        row[6] = "立即发布";
        row[7] = "本地发布";
        rows.push_back(row);
    }
    write_task_workbook(task_sheets_dir(dir.path()) / "窗口任务.xlsx", rows);
    store.register_task_batch("窗口任务", {"窗口任务.xlsx"}, "顺序发布", 1, Json{{"interval", "1-1"}}, {"acct1"});

    ScriptedPrompt prompt;
    ProcessWorkerLauncher launcher(PUBLISH_WORKER);
    MainWindowOptions options;
    options.available_area = QRect(0, 0, 1920, 1040);
    options.app_dir = dir.path();
    options.store = &store;
    options.prompt = &prompt;
    options.quit_on_close = false;
    options.worker_launcher = &launcher;
    MainWindow window(options);
    window.switch_page(2);
    TasksPage* page = window.tasks_page;
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->task_table->rowCount(), 1);
    EXPECT_EQ(page->task_table->item(0, TASK_COL_PROGRESS)->text(), QStringLiteral("已发 0 / 未发 0"));

    window.dry_run_check->setChecked(false);
    prompt.questions.push_back(true);
    QTest::mouseClick(page->row_button(0, TASK_BTN_START), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(prompt.last().title, "确认真实执行");

    // What the page showed while the run went on.
    std::set<QString> states;
    std::set<QString> progress;
    const auto deadline = Clock::now() + std::chrono::seconds(180);
    while (window.has_active_account_tasks() && Clock::now() < deadline) {
        QTest::qWait(50);
        if (page->task_table->rowCount() != 1) continue;
        states.insert(page->task_table->item(0, TASK_COL_STATE)->text());
        progress.insert(page->task_table->item(0, TASK_COL_PROGRESS)->text());
    }
    ASSERT_FALSE(window.has_active_account_tasks());
    QTest::qWait(50);
    EXPECT_TRUE(states.count(QStringLiteral("执行中")));
    EXPECT_TRUE(progress.count(QStringLiteral("已发 1 / 未发 1"))) << "the first row's report reached the page";
    EXPECT_EQ(page->task_table->item(0, TASK_COL_STATE)->text(), QStringLiteral("已完成"));
    EXPECT_EQ(page->task_table->item(0, TASK_COL_PROGRESS)->text(), QStringLiteral("已发 2 / 未发 0"));
    EXPECT_EQ(page->task_summary_labels[0]->text(), QStringLiteral("0"));
    EXPECT_TRUE(page->task_log->toPlainText().contains(QStringLiteral("全部排队任务已经执行结束。")));
    EXPECT_EQ(sandbox.posts().size(), 2u);
    window.close();
    BrowserLauncher::_close_profile_chrome(account.profile_dir);
}

}  // namespace
}  // namespace orvane
