// The add-account dialog end to end: the real window and account service,
// real Chromium and the creator-studio sandbox.
#include "accounts/account_service.h"
#include "browser/browser_launcher.h"
#include "browser/profile_processes.h"
#include "gui/accounts/accounts_page.h"
#include "gui/accounts/add_account_dialog.h"
#include "gui/main_window.h"
#include "net/cdp_client.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "scripted_prompt.h"
#include "store/json_store.h"
#include "support/chromium_fixture.h"
#include "support/debug_port_lock.h"
#include "sandbox/studio_sandbox.h"
#include "support/requirements.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::DebugPortRangeLock;
using orvane::testing::ScriptedPrompt;
using orvane::StudioSandbox;
using orvane::testing::TempDir;

// An installation folder whose Chrome is Debian's Chromium without display
// and whose platform is the sandbox; every profile's Chrome ends with it.
class Environment {
public:
    // Prepares everything the window reads at start: the key file, a chrome command and a store
    // holding the settings. The window is given only the folder and the store, so whatever it
    // should use has to be written there first.
    explicit Environment(const std::string& platform_url) {
        // The destructor sets this back to an empty path, so that it does not go on pointing into
        // a deleted folder.
        set_local_secret_key_file(dir.path() / "secret.key");
        const fs::path chrome = dir.path() / "chrome";
        // The setting takes a single path, so a script supplies the extra switches. exec replaces
        // the shell, so the started process becomes the browser itself, and "$@" hands on the
        // launcher's own arguments unchanged.
        orvane::testing::write_text(
            chrome, "#!/bin/sh\nexec '" + orvane::testing::find_chromium() + "' --ozone-platform=headless --disable-gpu "
                    "--disable-background-networking --disable-component-update --disable-sync "
                    "--password-store=basic --use-mock-keychain \"$@\"\n");
        // A newly written text file is not executable, and the script could not be started without
        // this.
        fs::permissions(chrome, fs::perms::owner_all);
        BrowserSettings settings;
        settings.chrome_path = chrome.string();
        settings.platform_web_url = platform_url;
        settings.creator_center_host = "127.0.0.1";
        store = std::make_unique<JsonStore>(config_file(dir.path()));
        // The addresses as configuration, which the window hands to its
        // account service.
        store->set_setting(SETTING_CHROME_PATH, settings.chrome_path);
        store->set_setting(SETTING_PLATFORM_WEB_URL, settings.platform_web_url);
        store->set_setting(SETTING_CREATOR_CENTER_HOST, settings.creator_center_host);
    }
    // Closes each profile's browser through the launcher, then kills whatever process still names
    // the profile on its command line. This body runs before the members are destroyed, so the
    // browsers are gone before their folder is.
    ~Environment() {
        for (const std::string& profile : profiles) {
            BrowserLauncher::_close_profile_chrome(profile);
            for (const ProcessInfo& p : list_processes())
                if (command_line_uses_profile(p.arguments, profile)) kill_process(p.pid);
        }
        set_local_secret_key_file({});
    }

    TempDir dir;
    std::unique_ptr<JsonStore> store;
    // Filled in by the test; the destructor ends only browsers whose profile is listed here.
    std::vector<std::string> profiles;
};

// What the operator does in the browser the dialog opened.
bool sign_in(int port, const StudioSandbox& sandbox) {
    auto browser = CdpBrowser::attach(port, Millis(10000));
    auto page = browser->latest_page(Millis(10000));
    // An eager load returns before the page has finished, so the redirect that follows is awaited
    // by the loop below.
    page->navigate(sandbox.url("/login/signin"), LoadMode::eager, Millis(15000));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < deadline) {
        // Being signed in is recognised by the address: the sign-in page leads on to the studio
        // path.
        arrived = page->url(Millis(5000)).find("/tiktokstudio") != std::string::npos;
        if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Gives up only this connection. The browser has to keep running, as the dialog reads the
    // account from it next.
    browser->disconnect();
    return arrived;
}

TEST(AddAccountEndToEnd, CreateSignInConfirmArrivesTicked) {
    ORVANE_REQUIRE(orvane::testing::Requirement::chromium);
    DebugPortRangeLock lock;
    StudioSandbox sandbox;
    Environment env(sandbox.base_url());
    ScriptedPrompt prompt;
    MainWindowOptions options;
    options.app_dir = env.dir.path();
    options.store = env.store.get();
    options.prompt = &prompt;
    options.quit_on_close = false;
    MainWindow window(options);
    window.switch_page(1);
    AccountsPage* page = window.accounts_page;
    ASSERT_TRUE(page->add_account_button->isEnabled());

    bool signed_in = false;
    bool read_ok = false;
    prompt.dialogs.push_back([&](QDialog* d) {
        auto* dialog = qobject_cast<AddAccountDialog*>(d);
        EXPECT_NE(dialog, nullptr);
        if (!dialog) return int(QDialog::Rejected);
        dialog->label_edit->setText(QStringLiteral("账号1"));
        QTest::mouseClick(dialog->create_button, Qt::LeftButton);
        if (!dialog->account()) return int(QDialog::Rejected);
        env.profiles.push_back(dialog->account()->profile_dir);
        EXPECT_EQ(dialog->heading->text(), QStringLiteral("等待扫码登录"));
        EXPECT_EQ(dialog->create_button->text(), QStringLiteral("我已登录，确认读取"));
        EXPECT_EQ(dialog->cancel_button->text(), QStringLiteral("稍后处理"));
        EXPECT_TRUE(dialog->form->isHidden());
        EXPECT_TRUE(dialog->status_box->text().startsWith(QStringLiteral("账号记录：账号1（等待登录）")));
        if (!BrowserLauncher::wait_devtools_ready(dialog->account()->port, 20)) return int(QDialog::Rejected);
        signed_in = sign_in(dialog->account()->port, sandbox);
        QSignalSpy ended(dialog, &AddAccountDialog::read_ended);
        QTest::mouseClick(dialog->create_button, Qt::LeftButton);
        EXPECT_TRUE(dialog->read_running());
        EXPECT_FALSE(dialog->create_button->isEnabled());
        // The read can be given up; nothing else is offered meanwhile.
        EXPECT_TRUE(dialog->cancel_button->isEnabled());
        EXPECT_EQ(dialog->cancel_button->text(), QStringLiteral("取消读取"));
        if (!ended.wait(90000)) return int(QDialog::Rejected);
        read_ok = ended.at(0).at(0).toBool();
        return dialog->result();
    });
    QTest::mouseClick(page->add_account_button, Qt::LeftButton);
    ASSERT_TRUE(signed_in);
    ASSERT_TRUE(read_ok) << prompt.last().title << " " << prompt.last().text;
    EXPECT_EQ(prompt.last().title, "添加成功");
    EXPECT_EQ(prompt.last().text, "TikTok昵称：小店日常\nTikTok账号：shop_01\n浏览器已自动关闭。");

    ASSERT_EQ(page->account_table->rowCount(), 1);
    EXPECT_EQ(page->account_table->item(0, 1)->text(), QStringLiteral("小店日常"));
    EXPECT_EQ(page->account_table->item(0, 5)->text(), QStringLiteral("登录正常"));
    EXPECT_TRUE(page->row_checked(0));
    auto selected = window.selected_accounts();
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].tiktok_id, "shop_01");
    ASSERT_EQ(window.dashboard_table->rowCount(), 1);  // the dashboard followed
    EXPECT_EQ(window.dashboard_table->item(0, 3)->text(), QStringLiteral("登录正常"));
}

}  // namespace
}  // namespace orvane
