// The window's side of updates against a local HTTPS update host: the
// delayed automatic check, the manual check and its boxes, the offer, the
// download with its progress, and the hand-over to an updater that records
// how it was started.
#include "common/app_info.h"
#include "gui/main_window.h"
#include "platform/process.h"
#include "scripted_prompt.h"
#include "store/json_store.h"
#include "support/test_support.h"
#include "update_core/update_client.h"
#include "update_core/update_host.h"
#include "update_core/update_texts.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

#include <set>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::local_certificates;
using orvane::testing::read_text;
using orvane::testing::ScriptedPrompt;
using orvane::testing::TempDir;
using orvane::testing::UpdateHost;
using orvane::testing::write_text;

const long long INSTALLED = APP_VERSION_CODE;

// A test first sets up what the host serves, then makes its window, and lines up its answers
// before the check that asks for them. The window is local to the test and so is gone before the
// host, store and prompt it uses.
class UpdateFlowTest : public ::testing::Test {
protected:
    void SetUp() override { store = std::make_unique<JsonStore>(config_file(dir.path())); }

    // Has to be on disk before the window is made. The feed's address comes from the running host,
    // and its name must also be on the allowed list.
    void write_update_settings(bool auto_check) {
        write_text(update_config_file(dir.path()),
                   dump_pretty(Json{{"feed_url", host.url("/feed.json")},
                                    {"allowed_hosts", {"127.0.0.1"}},
                                    {"auto_check", auto_check}}));
    }
    std::unique_ptr<MainWindow> make_window(bool auto_check = false, int delay_ms = AUTO_UPDATE_CHECK_DELAY_MS) {
        // A settings file that is already there is kept, and auto_check then has no effect. Tests
        // with a special or broken file rely on this by writing it first.
        if (!fs::exists(update_config_file(dir.path()))) write_update_settings(auto_check);
        MainWindowOptions options;
        options.available_area = QRect(0, 0, 1920, 1040);
        options.app_dir = dir.path();
        options.store = store.get();
        options.prompt = &prompt;
        options.quit_on_close = false;
        options.update_check_delay_ms = delay_ms;
        // The host's certificate comes from the tests' own authority, so the client must be told
        // to trust it for the HTTPS connection to succeed.
        options.update_trusted_ca_file = local_certificates().ca;
        auto window = std::make_unique<MainWindow>(options);
        window->show();
        return window;
    }
    // The feed's newest version; a package for the installed version when
    // `package` is given.
    void serve(long long newest, const std::string& package = {}, const std::string& digest_of = {}) {
        // Without a package this stays an empty object: the feed can then announce a newer version
        // that the installed one has no way to reach.
        Json deltas = Json::object();
        if (!package.empty()) {
            host.packages["delta.zip"] = package;
            const fs::path scratch = dir / "scratch.bin";
            // digest_of replaces only the bytes that are hashed, while the size below stays that
            // of the real package. The download then has the right length and fails on its
            // checksum alone. The hash function takes a file, hence the scratch copy.
            write_text(scratch, digest_of.empty() ? package : digest_of);
            const std::string digest = sha256_file(scratch);
            fs::remove(scratch);
            // The entry is found by the installed version's code as text, here "1000005", and
            // leads to the newest code.
            deltas[std::to_string(INSTALLED)] = {{"targetVersionCode", newest},
                                                 {"url", host.url("/pkg/delta.zip")},
                                                 {"sha256", digest},
                                                 {"size", static_cast<long long>(package.size())},
                                                 {"notes", "修复发布记录分页"}};
        }
        // The version text is V1.0.8 whatever code is passed. A feed with the installed code
        // therefore still counts as up to date: the code decides, not the text.
        host.set_feed({{"format", "orvane-update-feed-v1"},
                       {"product", "velmora-publisher"},
                       {"latest", {{"versionCode", newest}, {"version", "V1.0.8"}}},
                       {"deltas", deltas}});
    }
    // An updater that writes down its folder and its arguments, one a line.
    fs::path install_recording_updater() {
        const fs::path record = dir / "handover.txt";
        const fs::path updater = runtime_updater_file(dir.path());
        fs::create_directories(updater.parent_path());
        // The script writes to a .tmp file and renames it at the end. The record thus appears
        // complete, and a test that waits for the file to exist cannot read half of it.
        write_text(updater, "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                                path_text(record) + ".tmp' && mv '" + path_text(record) + ".tmp' '" +
                                path_text(record) + "'\n");
        ::chmod(updater.c_str(), 0755);
        return record;
    }
    // Runs the event loop until neither a check nor a download has a worker, and returns false if
    // that takes longer than the limit. The workers' results need that loop to reach the window.
    bool idle(MainWindow& window, int timeout_ms = 15000) {
        return QTest::qWaitFor([&] { return !window.update_check_worker && !window.update_download_worker; },
                               timeout_ms);
    }
    std::string status(MainWindow& window) { return window.update_status_label->text().toStdString(); }

    TempDir dir;
    UpdateHost host;
    std::unique_ptr<JsonStore> store;
    ScriptedPrompt prompt;
};

TEST_F(UpdateFlowTest, TheAutomaticCheckRunsOnceAfterItsDelay) {
    // Only the default delay is checked at its full length; the window below uses 1500 ms to keep
    // the test short.
    EXPECT_EQ(MainWindowOptions{}.update_check_delay_ms, 3500);
    serve(INSTALLED);
    auto window = make_window(true, 1500);
    QTest::qWait(200);
    EXPECT_EQ(host.requests("/feed.json"), 0) << "not before its delay";
    EXPECT_EQ(status(*window), update_status_initial(APP_VERSION));
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.requests("/feed.json") == 1; }, 5000));
    ASSERT_TRUE(idle(*window));
    // The wait after the first request would reveal a repeated check, which would raise the count
    // above 1.
    QTest::qWait(1200);
    EXPECT_EQ(host.requests("/feed.json"), 1) << "once per start";
    EXPECT_EQ(status(*window), update_status_up_to_date(APP_VERSION));
    EXPECT_TRUE(prompt.shown.empty()) << "an automatic check that finds nothing stays quiet";
}

TEST_F(UpdateFlowTest, WithAutomaticChecksOffNothingIsContacted) {
    serve(INSTALLED);
    auto window = make_window(false, 50);
    // Many times the 50 ms delay, so a check that ignored the setting would have reached the host
    // by now.
    QTest::qWait(600);
    EXPECT_EQ(host.requests("/feed.json"), 0);
    EXPECT_EQ(status(*window), update_status_initial(APP_VERSION));
}

TEST_F(UpdateFlowTest, AFailedAutomaticCheckWritesOneLogLineAndShowsNoBox) {
    // A newer version is on offer, so the silence that follows comes from the failed request and
    // not from a lack of news.
    serve(INSTALLED + 1);
    host.feed_status = 500;
    auto window = make_window(true, 50);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.requests("/feed.json") == 1; }, 5000));
    ASSERT_TRUE(idle(*window));
    QTest::qWait(50);
    EXPECT_TRUE(prompt.shown.empty());
    EXPECT_EQ(status(*window), update_status_check_failed(APP_VERSION));
    const QString log = window->settings_log_view->toPlainText();
    // The line's beginning is fixed and what follows it depends on the failure. It must stand once
    // in the view and also reach the log file on disk.
    EXPECT_EQ(log.count(QStringLiteral("自动更新检查未完成：无法读取版本信息：")), 1) << log.toStdString();
    EXPECT_NE(read_text(runtime_log_file(dir.path())).find("自动更新检查未完成：无法读取版本信息："), std::string::npos);
}

TEST_F(UpdateFlowTest, TheManualCheckShowsItsOutcome) {
    // The outcomes follow from three inputs: an equal code is up to date, status 503 fails even
    // though the code is newer, and a code two ahead without a package names the new version but
    // still counts as a failed check.
    struct Case {
        const char* name;
        long long newest;
        int feed_status;
        bool with_package;
        const char* kind;
        const char* title;
        std::string text_begins;
        std::string status;
    } cases[] = {
        {"up to date", INSTALLED, 200, false, "information", "检查更新", "当前 V1.0.5 已是最新版本。",
         update_status_up_to_date(APP_VERSION)},
        {"feed unreadable", INSTALLED + 1, 503, false, "warning", "检查更新失败", "无法读取版本信息：",
         update_status_check_failed(APP_VERSION)},
        {"no package for this version", INSTALLED + 2, 200, false, "warning", "检查更新失败",
         "发现 V1.0.8，但服务器没有提供适用于当前版本 V1.0.5 的差分包或跨版本更新包。",
         update_status_check_failed(APP_VERSION)},
    };
    // One window goes through all the cases, so each also shows that the button and status recover
    // from the outcome before it.
    auto window = make_window();
    for (const auto& c : cases) {
        prompt.shown.clear();
        serve(c.newest);
        // Set anew for each case, or the 503 of the second would carry over into the third.
        host.feed_status = c.feed_status;
        QTest::mouseClick(window->check_update_button, Qt::LeftButton);
        // Checked before the event loop runs again: the click itself must lock the button, not the
        // worker's first message.
        EXPECT_FALSE(window->check_update_button->isEnabled()) << c.name;
        ASSERT_TRUE(idle(*window)) << c.name;
        EXPECT_TRUE(window->check_update_button->isEnabled()) << c.name;
        ASSERT_EQ(prompt.shown.size(), 1u) << c.name;
        EXPECT_EQ(prompt.last().kind, c.kind) << c.name;
        EXPECT_EQ(prompt.last().title, c.title) << c.name;
        EXPECT_EQ(prompt.last().text.rfind(c.text_begins, 0), 0u) << c.name << ": " << prompt.last().text;
        EXPECT_EQ(status(*window), c.status) << c.name;
    }
}

TEST_F(UpdateFlowTest, AnotherCheckWhileOneRunsIsRefusedOrDropped) {
    serve(INSTALLED);
    // Holds the first answer back for 700 ms, so the two further calls come while that check is
    // still running.
    host.feed_delay = std::chrono::milliseconds(700);
    auto window = make_window();
    // The argument tells a check the operator asked for (true) from an automatic one (false), and
    // that decides whether the refusal below shows a box.
    window->start_update_check(true);
    EXPECT_EQ(status(*window), UPDATE_STATUS_CHECKING);
    EXPECT_FALSE(window->check_update_button->isEnabled());
    window->start_update_check(false);
    EXPECT_TRUE(prompt.shown.empty()) << "a second automatic check is dropped silently";
    window->start_update_check(true);
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.last().title, "检查更新");
    EXPECT_EQ(prompt.last().text, "正在检查，请稍候。");
    ASSERT_TRUE(idle(*window));
    // Three calls were made, but only the first one reached the host.
    EXPECT_EQ(host.requests("/feed.json"), 1);
}

TEST_F(UpdateFlowTest, ADeclinedOfferDownloadsNothing) {
    serve(INSTALLED + 3, std::string(300000, 'p'));
    auto window = make_window();
    // Lined up before the check, since the question is asked as soon as the feed's answer is in.
    prompt.questions.push_back(false);
    window->start_update_check(true);
    ASSERT_TRUE(idle(*window));
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.last().kind, "question");
    EXPECT_EQ(prompt.last().title, "发现新版本");
    // Filled with only the fields the question is expected to show. The size is that of the 300000
    // bytes served above.
    UpdateRelease expected;
    expected.version = "V1.0.8";
    expected.size = 300000;
    expected.notes = "修复发布记录分页";
    EXPECT_EQ(prompt.last().text, update_question_text(expected));
    EXPECT_EQ(prompt.last().default_answer, DefaultAnswer::Yes) << "the operator asked for it";
    EXPECT_EQ(status(*window), "发现新版本：V1.0.8 · 已匹配当前版本差分包");
    EXPECT_EQ(host.requests("/pkg/delta.zip"), 0);
    // Declining leaves no trace: the package is never requested and not even the cache folder is
    // created.
    EXPECT_FALSE(fs::exists(update_cache_dir(dir.path())));
    EXPECT_FALSE(window->is_closed());
}

TEST_F(UpdateFlowTest, AnAutomaticOfferDoesNotTakeEnterAsYes) {
    serve(INSTALLED + 1, "package");
    auto window = make_window(true, 50);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompt.shown.empty(); }, 5000));
    EXPECT_EQ(prompt.last().kind, "question");
    // The same offer after a manual check has Yes as its default. Here nobody asked for the box,
    // so Enter must not start a download.
    EXPECT_EQ(prompt.last().default_answer, DefaultAnswer::No);
}

TEST_F(UpdateFlowTest, AnAcceptedOfferDownloadsShowsProgressAndHandsOverToTheUpdater) {
    const fs::path record = install_recording_updater();
    const std::string package(600000, 'z');
    serve(INSTALLED + 1, package);
    // Slows the transfer so that the status passes through percentages long enough for the loop
    // below to see one.
    host.slice_pause = std::chrono::milliseconds(5);
    auto window = make_window();
    prompt.questions.push_back(true);
    std::set<std::string> seen;
    window->start_update_check(true);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The wait also collects each status text it comes across. The set drops repeats, and
            // the order does not matter for the search below.
            seen.insert(status(*window));
            return window->is_closed();
        },
        20000))
        << "the window closes after starting the updater";
    EXPECT_EQ(prompt.of_kind("question").size(), 1u);
    EXPECT_TRUE(prompt.of_kind("critical").empty()) << prompt.last().text;
    bool percent_seen = false;
    // A match needs the fixed beginning, so the text is not empty when back() is called.
    for (const auto& text : seen) percent_seen |= text.rfind("正在下载差分更新：", 0) == 0 && text.back() == '%';
    EXPECT_TRUE(percent_seen);
    EXPECT_EQ(status(*window), UPDATE_STATUS_VERIFIED);

    // The cached file's name is made from both version codes, the installed one and the target.
    const fs::path cached = update_cache_dir(dir.path()) / update_package_name(INSTALLED, INSTALLED + 1);
    EXPECT_EQ(read_text(cached), package);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(record); }, 10000)) << "the updater ran";
    // The first line is the updater's working folder, which is compared in its resolved form; the
    // --install-dir argument keeps the path as the window was given it. The process id is the
    // test's own, as the window runs inside it.
    const std::string expected = path_text(fs::canonical(dir.path())) + "\n--package\n" + path_text(cached) +
                                 "\n--install-dir\n" + path_text(dir.path()) + "\n--parent-pid\n" +
                                 std::to_string(current_process_id()) + "\n--current-code\n1000005\n";
    EXPECT_EQ(read_text(record), expected);
}

TEST_F(UpdateFlowTest, AFailedDownloadIsShownAndLeavesNothingBehind) {
    install_recording_updater();
    // The size is right but the checksum belongs to other bytes, so the package is fetched in full
    // and refused only afterwards.
    serve(INSTALLED + 1, std::string(200000, 'a'), "another package");
    auto window = make_window();
    prompt.questions.push_back(true);
    window->start_update_check(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompt.of_kind("critical").empty(); }, 15000));
    ASSERT_TRUE(idle(*window));
    EXPECT_EQ(prompt.last().title, "更新下载失败");
    EXPECT_EQ(prompt.last().text, "差分包 SHA256 校验失败，已拒绝安装。");
    EXPECT_EQ(status(*window), update_status_download_failed(APP_VERSION));
    EXPECT_TRUE(window->check_update_button->isEnabled());
    EXPECT_FALSE(window->is_closed());
    // The cache folder itself remains, and is_empty() would throw without it. Only the refused
    // file must be gone.
    EXPECT_TRUE(fs::is_empty(update_cache_dir(dir.path())));
    EXPECT_FALSE(fs::exists(dir / "handover.txt"));
}

TEST_F(UpdateFlowTest, WithoutTheUpdaterTheWindowStaysAndSaysWhy) {
    // No updater is installed in this test. The package is sound, so the failure comes at the
    // hand-over and has a different title from a failed download.
    serve(INSTALLED + 1, "package");
    auto window = make_window();
    prompt.questions.push_back(true);
    window->start_update_check(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompt.of_kind("critical").empty(); }, 15000));
    EXPECT_EQ(prompt.last().title, "无法安装更新");
    EXPECT_EQ(prompt.last().text, "缺少独立更新程序“assets\\updater.exe”，无法安全替换主程序。");
    EXPECT_FALSE(window->is_closed());
    ASSERT_TRUE(idle(*window));
    EXPECT_TRUE(window->check_update_button->isEnabled());
}

TEST_F(UpdateFlowTest, ClosingTheWindowStopsARunningDownloadAtOnce) {
    serve(INSTALLED + 1, std::string(4 * 1024 * 1024, 'k'));
    // 4 MiB with a pause after each slice keep the download busy long enough to be interrupted.
    host.slice_pause = std::chrono::milliseconds(20);
    auto window = make_window();
    prompt.questions.push_back(true);
    window->start_update_check(true);
    // Waits for a progress text, so that the window is closed in the middle of the transfer and
    // not during the check before it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status(*window).rfind("正在下载差分更新：", 0) == 0; }, 10000));
    QElapsedTimer clock;
    clock.start();
    window->close();
    EXPECT_LT(clock.elapsed(), 2000) << "the download looks at the stop request";
    EXPECT_TRUE(window->is_closed());
    // The pointer is null as soon as close() returns: the window does not leave the worker to end
    // later.
    EXPECT_EQ(window->update_download_worker, nullptr);
    // Lets messages the worker had already posted be delivered, since one of them could still
    // bring up a box.
    QTest::qWait(100);
    EXPECT_TRUE(prompt.of_kind("critical").empty()) << "a stop by the window is no failure to show";
    EXPECT_TRUE(fs::is_empty(update_cache_dir(dir.path()))) << "no .zip.part remains";
}

TEST_F(UpdateFlowTest, ClosingTheWindowEndsACheckOfAHostThatNeverAnswers) {
    // The check waits in the TLS handshake; closing must neither hang until
    // the connection limit nor end the thread forcibly (that aborts).
    orvane::testing::SilentListener silent;
    // Written by hand because the feed must point at the silent listener and not at the usual
    // host. make_window() finds the file and leaves it alone.
    write_text(update_config_file(dir.path()),
               dump_pretty(Json{{"feed_url", "https://127.0.0.1:" + std::to_string(silent.port()) + "/feed.json"},
                                {"allowed_hosts", {"127.0.0.1"}},
                                {"auto_check", false}}));
    auto window = make_window();
    // Started directly, since automatic checks are off in this file; the setting governs only the
    // check the window would start by itself.
    window->start_update_check(false);
    ASSERT_NE(window->update_check_worker, nullptr);
    // Gives the worker time to connect and begin waiting, so that closing meets it in the
    // handshake.
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    window->close();
    EXPECT_LT(clock.elapsed(), 4000) << "the check looks at the stop request";
    EXPECT_TRUE(window->is_closed());
    EXPECT_EQ(window->update_check_worker, nullptr);
    QTest::qWait(100);
    EXPECT_TRUE(prompt.shown.empty()) << "a check stopped by the window shows nothing";
}

TEST_F(UpdateFlowTest, AnUnreadableSettingsFileLeavesTheWindowWorkingWithoutUpdates) {
    // The broken file is there before the window, so make_window() keeps it and its auto_check
    // argument is never written.
    write_text(update_config_file(dir.path()), "{ not json");
    auto window = make_window(true, 50);
    EXPECT_FALSE(window->check_update_button->isEnabled());
    EXPECT_EQ(window->check_update_button->toolTip().toStdString().rfind("更新配置读取失败：", 0), 0u);
    EXPECT_TRUE(window->settings_log_view->toPlainText().contains(QStringLiteral("更新配置读取失败：")));
    QTest::qWait(300);
    EXPECT_EQ(host.requests("/feed.json"), 0);
    // Called directly because the button is disabled. A requested check must still answer with a
    // box and not fail silently.
    window->start_update_check(true);
    EXPECT_EQ(prompt.last().title, "检查更新失败");
}

}  // namespace
}  // namespace orvane
