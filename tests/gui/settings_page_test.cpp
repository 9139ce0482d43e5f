/*
 * Drives the settings page inside a real MainWindow, with a configuration file in a temporary
 * folder, a scripted prompt in place of message boxes and local fakes in place of the network
 * services. Values are set through the page's controls and then looked for in the boxes shown, in
 * the file and, after store.reset(), in a new window. The windows borrow the store, so it may be
 * reset only when no window is alive. Background tests report back through the Qt event loop,
 * which is why the checks on them wait with qWaitFor instead of sleeping.
 */
#include "browser/browser_settings.h"
#include "common/app_info.h"
#include "gui/main_window.h"
#include "gui/settings/settings_page.h"
#include "scripted_prompt.h"
#include "window_test_support.h"
#include "store/json_store.h"
#include "accounts/account_service.h"
#include "platform/local_secret.h"
#include "support/chat_service_fake.h"
#include "support/local_ca.h"
#include "support/service_fakes.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::ScriptedPrompt;
using orvane::testing::TempDir;

// dir is declared first and so destroyed last, after the store whose file lies in it. A window
// gets plain pointers to store and prompt; being a local of the test, it is gone before these
// members.
class SettingsPageTest : public ::testing::Test {
protected:
    // A configuration document as an operator may have left it; the store
    // opens it as it is.
    void write_settings(const Json& settings) {
        fs::create_directories(assets_dir(dir.path()));
        Json document = JsonStore::default_document();
        // The given values are laid over the defaults, so a key that isn't passed keeps its
        // default value.
        for (auto& [key, value] : settings.items()) document["settings"][key] = value;
        orvane::testing::write_text(config_file(dir.path()), dump_pretty(document));
    }
    std::unique_ptr<MainWindow> make_window() {
        // An existing store is reused with what it has in memory. To make a window read the file
        // again, reset the store first.
        if (!store) store = std::make_unique<JsonStore>(config_file(dir.path()));
        MainWindowOptions options = orvane::testing::test_window_options(dir.path(), store.get(), &prompt);
        return std::make_unique<MainWindow>(options);
    }
    // Reads the file, not the store's memory, so a value found here has really been written.
    Json stored_settings() { return Json::parse(orvane::testing::read_text(config_file(dir.path())))["settings"]; }

    TempDir dir;
    std::unique_ptr<JsonStore> store;
    ScriptedPrompt prompt;
};

TEST_F(SettingsPageTest, TheConcurrencyIsTheStoredValueClampedIntoOneTo24) {
    // Out of range goes to the nearer end: 40 becomes 24, and 0 and -3 become 1. Text made of
    // digits counts as a number, and a missing entry gives 5.
    struct Case {
        const char* name;
        Json stored;  // null: not stored
        int shown;
    } cases[] = {
        {"above the range", 40, 24}, {"zero", 0, 1},        {"negative", -3, 1},
        {"inside", 7, 7},            {"missing", nullptr, 5}, {"digit text", "12", 12},
    };
    for (const auto& c : cases) {
        // The store left by the previous case would still hold the old value; the window of that
        // case is already gone.
        store.reset();
        Json settings = Json::object();
        if (!c.stored.is_null()) settings["max_workers"] = c.stored;
        write_settings(settings);
        // For the missing case the key is erased from the written file, because the default
        // document underneath may bring one along.
        if (c.stored.is_null()) {
            Json document = Json::parse(orvane::testing::read_text(config_file(dir.path())));
            document["settings"].erase("max_workers");
            orvane::testing::write_text(config_file(dir.path()), dump_pretty(document));
        }
        auto window = make_window();
        ASSERT_NE(window->worker_spin, nullptr);
        EXPECT_EQ(window->worker_spin->value(), c.shown) << c.name;
        EXPECT_EQ(window->worker_spin->minimum(), 1);
        EXPECT_EQ(window->worker_spin->maximum(), 24);
    }
    // Typed values beyond the range are held at its ends.
    auto window = make_window();
    window->worker_spin->setValue(99);
    EXPECT_EQ(window->worker_spin->value(), 24);
    window->worker_spin->setValue(-5);
    EXPECT_EQ(window->worker_spin->value(), 1);
}

TEST_F(SettingsPageTest, HeadlessComesFromTheStoreAndTheSafeTestModeIsNeverStored) {
    write_settings({{"headless", false}, {"max_workers", 3}});
    {
        auto window = make_window();
        // Read once the window is up, so that whatever the start itself writes isn't taken for an
        // effect of the clicks.
        const std::string before = orvane::testing::read_text(config_file(dir.path()));
        EXPECT_FALSE(window->headless_check->isChecked());
        EXPECT_FALSE(window->dry_run_check->isChecked());
        window->dry_run_check->setChecked(true);
        window->worker_spin->setValue(9);
        window->headless_check->setChecked(true);
        EXPECT_EQ(orvane::testing::read_text(config_file(dir.path())), before)
            << "the page writes nothing until the operator saves";
        // Saves another section of the page. The changed worker count and headless box must not
        // slip into the file along with it: max_workers stays 3 and headless false, although the
        // controls show 9 and checked.
        ASSERT_TRUE(window->save_proxy_service_settings(false));
        window->close();
    }
    const Json settings = stored_settings();
    for (auto& [key, value] : settings.items()) {
        EXPECT_EQ(key.find("dry"), std::string::npos) << key;
        EXPECT_EQ(key.find("safe"), std::string::npos) << key;
    }
    EXPECT_EQ(settings["max_workers"], 3) << "the run queue stores it when a run starts, not this page";
    EXPECT_EQ(settings["headless"], false);
    store.reset();
    auto again = make_window();
    EXPECT_FALSE(again->dry_run_check->isChecked()) << "every start begins without the safe test mode";
}

// Pins the page's fixed texts, order and starting state on a configuration without stored
// settings. The row order checked here, DeepSeek, 通义千问, 豆包, is what the later tests rely on when
// they use ai_config_controls[0], [1] and [2].
TEST_F(SettingsPageTest, LayoutTextsAndControlsThatWait) {
    auto window = make_window();
    window->show();
    window->switch_page(4);
    SettingsPage* page = window->settings_page;
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(window->page_title->text(), QStringLiteral("系统设置"));
    QStringList titles;
    // findChildren goes through the children in the order they were added, and the lists are
    // compared whole, so an extra, missing or moved group fails.
    for (auto* group : page->findChildren<QGroupBox*>()) titles << group->title();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("并发与浏览器"), QStringLiteral("代理IP自动识别与白名单"),
                                   QStringLiteral("代理例外（绕过账号代理的主机）"), QStringLiteral("AI 文案接口"),
                                   QStringLiteral("软件更新")}));
    EXPECT_EQ(window->headless_check->text(), QStringLiteral("发布过程无浏览器窗口"));
    EXPECT_EQ(window->dry_run_check->text(), QStringLiteral("安全测试：只打开发布页，不上传和提交视频"));
    EXPECT_EQ(window->update_status_label->text(), QStringLiteral("当前版本：V1.0.5 · 腾讯云差分更新"));
    EXPECT_EQ(window->check_update_button->text(), QStringLiteral("检查更新"));
    EXPECT_TRUE(window->check_update_button->isEnabled());
    EXPECT_TRUE(window->settings_log_view->isReadOnly());
    EXPECT_EQ(page->proxy_service_url_edit->text(), QString::fromUtf8(DEFAULT_PROXY_SERVICE_URL));
    EXPECT_EQ(page->proxy_service_url_edit->placeholderText(),
              QStringLiteral("正式授权服务：") + QString::fromUtf8(DEFAULT_PROXY_SERVICE_URL));
    EXPECT_TRUE(page->proxy_service_status_label->wordWrap());
    EXPECT_EQ(page->save_proxy_service_button->objectName(), "primary");
    EXPECT_EQ(page->start_publish_button->objectName(), "primary");
    EXPECT_EQ(page->stop_tasks_button->objectName(), "danger");

    // The provider table.
    QTableWidget* table = page->ai_config_table;
    ASSERT_EQ(table->rowCount(), 3);
    ASSERT_EQ(table->columnCount(), 6);
    QStringList headers;
    for (int c = 0; c < 6; ++c) headers << table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, (QStringList{QStringLiteral("启用"), QStringLiteral("平台"), QStringLiteral("API 地址"),
                                    QStringLiteral("API Key"), QStringLiteral("模型"), QStringLiteral("连接测试")}));
    EXPECT_EQ(table->columnWidth(0), 70);
    EXPECT_EQ(table->columnWidth(1), 120);
    EXPECT_EQ(table->columnWidth(5), 130);
    EXPECT_GE(table->height(), 260);
    EXPECT_EQ(table->verticalHeader()->defaultSectionSize(), 60);
    const char* providers[] = {"DeepSeek", "通义千问", "豆包"};
    // The controls and the table's rows run in parallel: index r means the same provider in both.
    // ASSERT stops here on a wrong size, before the loop indexes past the end.
    ASSERT_EQ(page->ai_config_controls.size(), 3u);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(table->item(r, 1)->text(), QString::fromUtf8(providers[r]));
        EXPECT_EQ(page->ai_config_controls[r].api_key->echoMode(), QLineEdit::Password);
        EXPECT_EQ(page->ai_config_controls[r].api_key->placeholderText(), QStringLiteral("用户自己的 API Key"));
        EXPECT_EQ(page->ai_config_controls[r].test_button->text(), QStringLiteral("测试"));
    }

    EXPECT_TRUE(page->save_proxy_service_button->isEnabled());
    EXPECT_TRUE(page->test_proxy_service_button->isEnabled()) << "the account service is there";
    EXPECT_TRUE(page->save_ai_button->isEnabled());
    EXPECT_TRUE(page->start_publish_button->isEnabled());
    EXPECT_TRUE(page->stop_tasks_button->isEnabled());
    // Without stored records the rows show the providers' defaults.
    EXPECT_EQ(page->ai_config_controls[0].model->text(), QStringLiteral("deepseek-chat"));
    EXPECT_EQ(page->ai_config_controls[1].model->text(), QStringLiteral("qwen-plus"));
    EXPECT_TRUE(page->ai_config_controls[2].api_url->text().startsWith(QStringLiteral("https://")));
    EXPECT_TRUE(page->ai_config_controls[2].api_url->text().endsWith(QStringLiteral("/api/v3/chat/completions")));

    // Every control of the page has a name for assistive technology.
    QList<QWidget*> controls;
    for (auto* w : page->findChildren<QAbstractButton*>()) controls << w;
    for (auto* w : page->findChildren<QLineEdit*>()) controls << w;
    for (auto* w : page->findChildren<QSpinBox*>()) controls << w;
    for (auto* w : page->findChildren<QPlainTextEdit*>()) controls << w;
    for (auto* w : page->findChildren<QTableWidget*>()) controls << w;
    for (QWidget* control : controls) {
        if (!control->isVisibleTo(page)) continue;  // the hidden row header's corner button
        // A spin box has a line edit of its own inside. The name belongs on the spin box, which is
        // in the list itself.
        if (qobject_cast<QLineEdit*>(control) && qobject_cast<QSpinBox*>(control->parent())) continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control);
        EXPECT_FALSE(iface && iface->text(QAccessible::Name).trimmed().isEmpty())
            << control->metaObject()->className() << " " << control->objectName().toStdString();
    }
}

// The view puts something in brackets before the line. Only the brackets and the text are checked;
// what stands between them is left open.
TEST_F(SettingsPageTest, AppendedLogLinesReachTheSettingsView) {
    auto window = make_window();
    window->append_log(QStringLiteral("第一行"));
    const QString text = window->settings_log_view->toPlainText();
    EXPECT_TRUE(text.endsWith(QStringLiteral("] 第一行"))) << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("["))) << text.toStdString();
}

TEST_F(SettingsPageTest, SavingTheProxyServiceStoresItOrWarnsAndStoresNothing) {
    struct Case {
        const char* name;
        bool enabled;
        const char* url;
        bool saved;
        const char* status_or_warning;
    } cases[] = {
        {"enabled https", true, "https://auth.example.net/", true,
         "设置已保存。本软件代理仅在点击“检测”时同步白名单；创建账号不会重复请求。"},
        {"disabled", false, "https://auth.example.net", true,
         "自动白名单已关闭；代理仍必须检测通过后才能创建账号或发布。"},
        {"local http", true, "http://127.0.0.1:8080", true,
         "设置已保存。本软件代理仅在点击“检测”时同步白名单；创建账号不会重复请求。"},
        {"remote http", true, "http://auth.example.net", false, "本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"},
        {"empty", true, "  ", false, "请填写代理授权服务地址。"},
    };
    for (const auto& c : cases) {
        store.reset();
        // Without the file the case starts from the defaults, not from what the case before it
        // saved. The store goes first, so that none is in use while its file is removed.
        fs::remove(config_file(dir.path()));
        prompt.shown.clear();
        auto window = make_window();
        SettingsPage* page = window->settings_page;
        // Read after the window is made, since the file was removed above and the start may write
        // a new one.
        const std::string before = orvane::testing::read_text(config_file(dir.path()));
        page->proxy_service_enabled_check->setChecked(c.enabled);
        page->proxy_service_url_edit->setText(QString::fromUtf8(c.url));
        QTest::mouseClick(page->save_proxy_service_button, Qt::LeftButton);
        ASSERT_EQ(prompt.shown.size(), 1u) << c.name;
        if (c.saved) {
            EXPECT_EQ(prompt.last().kind, "information") << c.name;
            EXPECT_EQ(prompt.last().title, "保存成功") << c.name;
            EXPECT_EQ(prompt.last().text, c.status_or_warning) << c.name;
            EXPECT_EQ(page->proxy_service_status_label->text().toStdString(), c.status_or_warning) << c.name;
            const Json settings = stored_settings();
            EXPECT_EQ(settings["proxy_service_enabled"], c.enabled) << c.name;
            EXPECT_EQ(settings["managed_proxy_username"], "quorvik0731") << c.name;
            EXPECT_EQ(settings["proxy_service_url"].get<std::string>().back() != '/', true) << c.name;
        } else {
            EXPECT_EQ(prompt.last().kind, "warning") << c.name;
            EXPECT_EQ(prompt.last().title, "代理授权设置无效") << c.name;
            EXPECT_EQ(prompt.last().text, c.status_or_warning) << c.name;
            EXPECT_EQ(orvane::testing::read_text(config_file(dir.path())), before) << c.name << ": nothing stored";
        }
    }
    // Enter in the address saves as the button does.
    {
        prompt.shown.clear();
        auto window = make_window();
        // Nothing was edited, and the store is still that of the last case, which saved nothing,
        // so this saves the default address.
        QTest::keyClick(window->settings_page->proxy_service_url_edit, Qt::Key_Return);
        ASSERT_EQ(prompt.shown.size(), 1u);
        EXPECT_EQ(prompt.last().title, "保存成功");
    }
    // Without a message the save is silent.
    prompt.shown.clear();
    auto window = make_window();
    // false asks for no message box; the return value alone tells that the save went through.
    EXPECT_TRUE(window->save_proxy_service_settings(false));
    EXPECT_TRUE(prompt.shown.empty());
}

// ---- AI caption providers ------------------------------------------------------

TEST_F(SettingsPageTest, AnInvalidEnabledProviderIsRefusedAndNothingIsStored) {
    // The three steps show which rows are checked: an enabled row without a key is refused, the
    // same row switched off no longer stands in the way, and an enabled row with an http address
    // is refused for that address.
    auto window = make_window();
    SettingsPage* page = window->settings_page;
    auto& deepseek = page->ai_config_controls[0];
    deepseek.enabled->setChecked(true);
    deepseek.api_key->clear();
    const std::string before = orvane::testing::read_text(config_file(dir.path()));
    QTest::mouseClick(page->save_ai_button, Qt::LeftButton);
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.last().kind, "warning");
    EXPECT_EQ(prompt.last().title, "DeepSeek 配置无效");
    EXPECT_EQ(prompt.last().text, "请填写 API Key。");
    EXPECT_EQ(orvane::testing::read_text(config_file(dir.path())), before);

    // The same settings with DeepSeek off save; Enter in a field saves too.
    deepseek.enabled->setChecked(false);
    prompt.shown.clear();
    QTest::keyClick(page->ai_config_controls[2].model, Qt::Key_Return);
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.last().title, "保存成功");
    EXPECT_EQ(prompt.last().text, "AI 文案平台、API 地址、API Key 和模型已保存。");

    // An enabled provider with an http address is refused with its message.
    auto& qwen = page->ai_config_controls[1];
    qwen.enabled->setChecked(true);
    qwen.api_key->setText(QStringLiteral("sk-qwen"));
    qwen.api_url->setText(QStringLiteral("http://dashscope.example/compatible-mode/v1/chat/completions"));
    EXPECT_FALSE(page->save_ai_copy_settings(true));
    EXPECT_EQ(prompt.last().title, "通义千问 配置无效");
    EXPECT_EQ(prompt.last().text, "API 地址必须使用 HTTPS。");
}

// Follows one provider through a full round: typed, saved, looked up in the raw file, then read by
// a new store and window. The key typed with blanks around it must be nowhere in the file as plain
// text, and must come back without the blanks.
TEST_F(SettingsPageTest, SavedProvidersKeepTheirKeyProtectedAndComeBackIntoTheTable) {
    {
        auto window = make_window();
        SettingsPage* page = window->settings_page;
        auto& doubao = page->ai_config_controls[2];
        doubao.enabled->setChecked(true);
        doubao.api_key->setText(QStringLiteral("  sk-doubao-123  "));
        doubao.model->setText(QStringLiteral(" doubao-test "));
        // The provider cell is only a label: editing it changes nothing.
        page->ai_config_table->item(2, 1)->setText(QStringLiteral("别的平台"));
        ASSERT_TRUE(page->save_ai_copy_settings(false));
        EXPECT_TRUE(prompt.shown.empty());
    }
    const std::string file = orvane::testing::read_text(config_file(dir.path()));
    EXPECT_EQ(file.find("sk-doubao-123"), std::string::npos) << "the key is stored only in its protected form";
    const Json stored = stored_settings()["ai_copy_configs"];
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[2]["provider"], "豆包");
    EXPECT_EQ(stored[2]["model"], "doubao-test");
    EXPECT_EQ(stored[2]["api_key"].get<std::string>().rfind("dpapi:", 0), 0u);

    store.reset();
    auto window = make_window();
    auto& doubao = window->settings_page->ai_config_controls[2];
    EXPECT_TRUE(doubao.enabled->isChecked());
    EXPECT_EQ(doubao.api_key->text(), QStringLiteral("sk-doubao-123"));
    EXPECT_EQ(doubao.model->text(), QStringLiteral("doubao-test"));
    EXPECT_FALSE(window->settings_page->ai_config_controls[0].enabled->isChecked());
}

// The test button works on what is in the row's fields, saved or not and enabled or not; the
// request that reaches the fake proves it by path and key. The window is built by hand here,
// because the fake's certificate authority has to be in the options before the window exists.
TEST_F(SettingsPageTest, TestingADisabledProviderSendsTheRequestWithTheTablesValues) {
    orvane::testing::ChatServiceFake service;
    store = std::make_unique<JsonStore>(config_file(dir.path()));
    MainWindowOptions options = orvane::testing::test_window_options(dir.path(), store.get(), &prompt);
    options.ai_trusted_ca_file = service.ca_file();
    MainWindow window(options);
    SettingsPage* page = window.settings_page;
    // Long enough for the button's busy state to be checked while the answer is still out.
    service.set_delay(std::chrono::milliseconds(300));
    auto& qwen = page->ai_config_controls[1];
    ASSERT_FALSE(qwen.enabled->isChecked());
    qwen.api_url->setText(QString::fromStdString(service.url("/qwen")));
    qwen.api_key->setText(QStringLiteral("sk-unsaved"));
    QTest::mouseClick(qwen.test_button, Qt::LeftButton);
    EXPECT_FALSE(qwen.test_button->isEnabled());
    EXPECT_EQ(qwen.test_button->text(), QStringLiteral("测试中…"));
    EXPECT_EQ(window.ai_test_workers.size(), 1u);
    // The worker's end is handled in the event loop, so the loop has to run; the row's button is
    // expected back as soon as the list of workers is empty.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.ai_test_workers.empty(); }, 10000));
    EXPECT_TRUE(qwen.test_button->isEnabled());
    EXPECT_EQ(qwen.test_button->text(), QStringLiteral("测试"));
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.last().kind, "information");
    EXPECT_EQ(prompt.last().title, "通义千问 测试成功");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/qwen");
    EXPECT_EQ(requests[0].authorization, "Bearer sk-unsaved");
    EXPECT_EQ(requests[0].prompt(), "只回复：连接成功");

    // A failing service: the warning names the provider.
    service.set_responder([](const orvane::testing::ChatServiceFake::Request&) {
        return orvane::testing::ChatServiceFake::Reply{500, "{}", std::chrono::milliseconds(0)};
    });
    page->test_ai_config(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.ai_test_workers.empty(); }, 10000));
    EXPECT_EQ(prompt.last().kind, "warning");
    EXPECT_EQ(prompt.last().title, "通义千问 测试失败");
    page->test_ai_config(7);  // outside the rows: nothing
    EXPECT_TRUE(window.ai_test_workers.empty());
}

// The fake holds its answer back for 20 s, and closing and destroying the window must take less
// than 3 s: the request has to be given up, not waited for.
TEST_F(SettingsPageTest, ClosingWithATestUnderWayEndsItWithoutABox) {
    orvane::testing::ChatServiceFake service;
    service.set_delay(std::chrono::milliseconds(20000));
    store = std::make_unique<JsonStore>(config_file(dir.path()));
    MainWindowOptions options = orvane::testing::test_window_options(dir.path(), store.get(), &prompt);
    options.ai_trusted_ca_file = service.ca_file();
    auto window = std::make_unique<MainWindow>(options);
    auto& deepseek = window->settings_page->ai_config_controls[0];
    deepseek.api_url->setText(QString::fromStdString(service.url("/slow")));
    deepseek.api_key->setText(QStringLiteral("sk-slow"));
    window->settings_page->test_ai_config(0);
    // Closing before the request has arrived would test nothing, so this waits until the fake has
    // it in hand.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.in_flight() == 1; }, 5000));
    QElapsedTimer clock;
    clock.start();
    window->close();
    window.reset();
    EXPECT_LT(clock.elapsed(), 3000);
    // A result still queued would be delivered now and show up as a box.
    QTest::qWait(50);
    EXPECT_TRUE(prompt.shown.empty());
}

// ---- the live test of the proxy authorization service ---------------------

class ProxyServiceTest : public SettingsPageTest {
protected:
    // account_behind protects a password with the local secret key; this keeps the key file inside
    // the test's own folder.
    void SetUp() override { set_local_secret_key_file(dir.path() / "secret.key"); }
    // The path is a setting outside the fixture, so it is taken back before dir, and the file in
    // it, is removed.
    void TearDown() override { set_local_secret_key_file({}); }

    // Puts an account behind a proxy of its own: a group, a proxy given to that group, then the
    // account with the same proxy id. store must have been made already. The user name is what
    // tells this software's proxies from another supplier's. The returned account carries the
    // proxy id, by which a test finds the outcome later.
    Account account_behind(const std::string& name, const std::string& user) {
        std::vector<std::string> groups = store->groups();
        const std::string group = "组-" + name;
        if (std::find(groups.begin(), groups.end(), group) == groups.end()) store->add_group(group);
        ProxyEndpoint p;
        p.name = "线路-" + name;
        p.host = "127.0.0.1";
        p.port = 9;  // discard: nothing answers as a proxy there
        p.auth_mode = AUTH_USERNAME_PASSWORD;
        p.username = user;
        p.password_secret = protect_local_secret("pw-1");
        store->upsert_proxy(p);
        store->set_group_proxy(group, p.proxy_id);
        Account a;
        a.name = name;
        a.group = group;
        a.profile_dir = path_text(dir.path() / path_from_text(name));
        a.proxy_id = p.proxy_id;
        store->upsert_account(a);
        return a;
    }
};

// Goes through the refusals in the order they are met: the settings are saved first, then the page
// asks for the switch to be on, for an account at all and for an account behind this software's
// proxy. Each step lifts the obstacle before it, and no worker may have started by the end.
TEST_F(ProxyServiceTest, RefusalsBeforeAnyTest) {
    store = std::make_unique<JsonStore>(config_file(dir.path()));
    auto window = make_window();
    SettingsPage* page = window->settings_page;
    ASSERT_TRUE(page->test_proxy_service_button->isEnabled());

    page->proxy_service_enabled_check->setChecked(false);
    QTest::mouseClick(page->test_proxy_service_button, Qt::LeftButton);
    EXPECT_EQ(prompt.last().title, "尚未启用");
    EXPECT_EQ(prompt.last().text, "请先勾选并启用本软件代理自动白名单。");
    EXPECT_FALSE(store->proxy_service_config().enabled) << "the settings were saved first";

    page->proxy_service_enabled_check->setChecked(true);
    page->proxy_service_url_edit->setText(QStringLiteral("http://auth.example.net"));
    prompt.shown.clear();
    page->test_proxy_service_settings();
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.last().title, "代理授权设置无效") << "a refused save starts nothing";

    page->proxy_service_url_edit->setText(QStringLiteral("https://auth.example.net"));
    page->test_proxy_service_settings();
    EXPECT_EQ(prompt.last().title, "没有TikTok账号");
    EXPECT_EQ(prompt.last().text, "请先在账号中心添加至少一个账号，再测试后台代理分配。");

    // Neither account counts: one has a proxy under another user name, the other has no proxy.
    // They go straight into the store while the window is open, so the next press must look there
    // afresh.
    account_behind("第三方号", "other-supplier");
    Account direct;
    direct.name = "直连号";
    direct.profile_dir = path_text(dir.path() / "direct");
    store->upsert_account(direct);
    page->test_proxy_service_settings();
    EXPECT_EQ(prompt.last().title, "没有本软件代理账号");
    EXPECT_EQ(prompt.last().text,
              "请先在账号中心粘贴本软件代理并分配给一个TikTok账号。第三方代理无需测试本白名单接口。");
    EXPECT_EQ(window->proxy_authorization_worker, nullptr);
    EXPECT_TRUE(page->test_proxy_service_button->isEnabled());
}

// The authority answers only after 800 ms, which leaves time to press again. The failure expected
// at the end is that of the proxy connection, since nothing answers as a proxy on port 9: the
// managed proxy is marked as failed, and the same text appears in the box and on the page.
TEST_F(ProxyServiceTest, PressingTwiceStartsOneTestAndAFailureKeepsTheBrowserUnstarted) {
    orvane::testing::ProxyAuthorizationService authority;
    authority.set_failure(orvane::testing::ProxyAuthorizationService::Failure::slow);
    authority.slow_delay = std::chrono::milliseconds(800);
    orvane::testing::IpEchoService echo;
    store = std::make_unique<JsonStore>(config_file(dir.path()));
    // Both look-ups of the public IP go to a local service, so the test doesn't depend on an
    // outside one.
    store->set_setting(SETTING_IP_ECHO_URL, echo.base_url());
    store->set_setting(SETTING_IP_ECHO_IPV4_URL, echo.base_url());
    // Added first, so a test that simply took the first account would pick the wrong one; the
    // received label shows which was taken.
    account_behind("第三方号", "other-supplier");
    // Blanks and capitals in the user name must not keep the account from being recognised as
    // managed.
    Account managed = account_behind("本软件号", " QUORVIK0731 ");
    auto window = make_window();
    ASSERT_NE(window->account_service, nullptr);
    // The account service comes with the window, so its certificate file can only be set now, and
    // must be before the button is pressed.
    window->account_service->service_ca_file = orvane::testing::local_certificates().ca;
    SettingsPage* page = window->settings_page;
    page->proxy_service_enabled_check->setChecked(true);
    page->proxy_service_url_edit->setText(QString::fromStdString(authority.base_url()));

    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(page->test_proxy_service_button, Qt::LeftButton);
    EXPECT_LT(clock.elapsed(), 100) << "the test runs off the GUI thread";
    EXPECT_TRUE(prompt.shown.empty());
    EXPECT_FALSE(page->test_proxy_service_button->isEnabled());
    EXPECT_EQ(page->proxy_service_status_label->text(),
              QStringLiteral("正在检测代理：读取公网IP、同步白名单并验证TikTok与真实Chrome出口…"));
    // The worker has to exist already: the direct call below isn't held back by the disabled
    // button, only by the test that is running.
    ASSERT_NE(window->proxy_authorization_worker, nullptr);
    // The second press, however it arrives, only says a test runs.
    page->test_proxy_service_settings();
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.last().kind, "information");
    EXPECT_EQ(prompt.last().title, "正在测试");
    EXPECT_EQ(prompt.last().text, "代理授权测试正在进行，请稍候。");

    ASSERT_TRUE(QTest::qWaitFor([&] { return window->proxy_authorization_worker == nullptr; }, 30000));
    EXPECT_TRUE(page->test_proxy_service_button->isEnabled());
    EXPECT_EQ(authority.received().size(), 1u) << "one test, one whitelist request";
    EXPECT_EQ(authority.received()[0]["accountLabel"], "线路-本软件号") << "the managed account's proxy was tested";
    ASSERT_EQ(prompt.shown.size(), 2u);
    EXPECT_EQ(prompt.last().kind, "warning");
    EXPECT_EQ(prompt.last().title, "自动白名单测试失败");
    const std::string expected =
        "验证失败：代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。浏览器已保持未启动，不会退回本机直连。";
    EXPECT_EQ(prompt.last().text, expected);
    EXPECT_EQ(page->proxy_service_status_label->text().toStdString(), expected);
    const auto proxy = window->account_service->proxy_for(managed);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->status, PROXY_STATUS_FAILED);
    // The proxy's password was protected before it was stored, and the outcome saved by the test
    // must not bring it out in plain text.
    EXPECT_EQ(orvane::testing::read_text(config_file(dir.path())).find("pw-1"), std::string::npos);
}

// The answer is held back for 6.5 s, longer than the 5 s the close waits, so the close gives up
// while the worker is still running. Destroying the window then has to let the worker finish, and
// the status in the file shows that it did.
TEST_F(ProxyServiceTest, ClosingDuringATestNeverKillsItAndShowsNoBox) {
    orvane::testing::ProxyAuthorizationService authority;
    authority.set_failure(orvane::testing::ProxyAuthorizationService::Failure::slow);
    authority.slow_delay = std::chrono::milliseconds(6500);
    orvane::testing::IpEchoService echo;
    store = std::make_unique<JsonStore>(config_file(dir.path()));
    store->set_setting(SETTING_IP_ECHO_URL, echo.base_url());
    store->set_setting(SETTING_IP_ECHO_IPV4_URL, echo.base_url());
    Account managed = account_behind("本软件号", "quorvik0731");
    auto window = make_window();
    window->account_service->service_ca_file = orvane::testing::local_certificates().ca;
    SettingsPage* page = window->settings_page;
    page->proxy_service_enabled_check->setChecked(true);
    page->proxy_service_url_edit->setText(QString::fromStdString(authority.base_url()));
    page->test_proxy_service_settings();
    ASSERT_NE(window->proxy_authorization_worker, nullptr);
    // Makes sure the worker is in the slow request, and not still before it, when the window
    // closes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !authority.requests().empty(); }, 5000));
    QElapsedTimer clock;
    clock.start();
    window->close();
    EXPECT_LT(clock.elapsed(), 6000) << "the close waits 5 s at most";
    // The window's end waits for the test, which ends by its own time-outs
    // and stores its outcome.
    window.reset();
    QTest::qWait(50);
    EXPECT_TRUE(prompt.shown.empty()) << prompt.last().title;
    JsonStore reread(config_file(dir.path()));
    bool found = false;
    for (const ProxyEndpoint& p : reread.proxies()) {
        if (p.proxy_id != managed.proxy_id) continue;
        found = true;
        EXPECT_EQ(p.status, PROXY_STATUS_FAILED) << "the test ran to its end";
    }
    // Without this a proxy missing from the file would let the loop pass without a single check.
    EXPECT_TRUE(found);
}

// The bypass list: shown as stored, saved as typed (blank lines and repeats
// dropped, an empty list allowed), read back by the next window and used at
// once by the account service; a malformed line or one that would send the
// studio around the proxy is refused by line, and nothing is stored.
TEST_F(SettingsPageTest, ProxyBypassHostsRoundTripAndRefuseMalformedLines) {
    {
        auto window = make_window();
        SettingsPage* page = window->settings_page;
        ASSERT_NE(page->proxy_bypass_edit, nullptr);
        EXPECT_EQ(page->proxy_bypass_edit->accessibleName().toStdString(), "代理例外主机");
        EXPECT_NE(page->proxy_bypass_note->text().toStdString().find("不经过账号绑定的代理IP"), std::string::npos);
        EXPECT_EQ(page->collect_proxy_bypass_hosts(), DEFAULT_PROXY_BYPASS_HOSTS) << "a document without the entry";

        // Six lines come down to four: the blanks around the first are cut, the empty line goes,
        // and FONTS.example repeats the first line in other letters. The spelling and order of the
        // first appearances stay.
        page->proxy_bypass_edit->setPlainText(
            QStringLiteral(" fonts.example \n\n*.cdn.example:443\n10.0.0.0/8\nFONTS.example\n192.168.1.20\n"));
        ASSERT_TRUE(page->save_proxy_bypass_hosts(true));
        EXPECT_EQ(prompt.last().title, "保存成功");
        EXPECT_EQ(prompt.last().text, "已保存：4 个主机绕过账号代理，新启动的账号浏览器生效。");
        const std::vector<std::string> saved = {"fonts.example", "*.cdn.example:443", "10.0.0.0/8", "192.168.1.20"};
        EXPECT_EQ(stored_settings()[SETTING_PROXY_BYPASS_HOSTS], Json(saved));
        ASSERT_NE(window->account_service, nullptr);
        EXPECT_EQ(window->account_service->proxy_bypass_hosts(), saved) << "no restart needed";
        EXPECT_EQ(window->account_service->browser_settings().proxy_bypass_hosts, saved);
        window->close();
    }
    store.reset();
    {
        auto window = make_window();
        SettingsPage* page = window->settings_page;
        EXPECT_EQ(page->proxy_bypass_edit->toPlainText().toStdString(),
                  "fonts.example\n*.cdn.example:443\n10.0.0.0/8\n192.168.1.20");
        EXPECT_EQ(window->account_service->proxy_bypass_hosts().size(), 4u);

        struct Refused {
            const char* line;
            const char* reason;
        } refused[] = {
            {"http://fonts.example", "只填写主机名，不要带 http:// 等协议"},
            {"fonts .example", "不能包含空格"},
            {"a.example;b.example", "每行只填写一个主机"},
            {"*", "“*” 会让全部网站绕过代理"},
            {"<local>", "不支持 <local>、<-loopback> 这类特殊规则"},
            {"fonts.example/css", "网段应写作 IPv4 地址/位数，例如 10.0.0.0/8；不能包含路径"},
            {"fonts.example:99999", "端口必须是 1 到 65535 的数字"},
            {"*.com", "通配符后至少要有两级域名，例如 *.example.com"},
            {"fonts*.example", "通配符只能写在开头，例如 *.example.com"},
            {"300.1.1.1", "不是有效的主机名或 IPv4 地址"},
            {"0.0.0.0/0", "“/0” 会让全部网站绕过代理"},
            {"*.tiktok.com", "它会让创作者中心绕过账号代理，不能加入例外"},
            {"www.tiktok.com:443", "它会让创作者中心绕过账号代理，不能加入例外"},
        };
        const std::string before = orvane::testing::read_text(config_file(dir.path()));
        for (const Refused& c : refused) {
            SCOPED_TRACE(c.line);
            prompt.shown.clear();
            page->proxy_bypass_edit->setPlainText(QStringLiteral("ok.example\n\n") + QString::fromUtf8(c.line));
            EXPECT_FALSE(page->save_proxy_bypass_hosts(true));
            ASSERT_EQ(prompt.shown.size(), 1u);
            EXPECT_EQ(prompt.last().kind, "warning");
            EXPECT_EQ(prompt.last().title, "代理例外无效");
            EXPECT_EQ(prompt.last().text, std::string("第 3 行“") + c.line + "”：" + c.reason +
                                              "。\n\n列表没有保存，请修改后重新保存。");
        }
        EXPECT_EQ(orvane::testing::read_text(config_file(dir.path())), before) << "nothing stored";
        EXPECT_EQ(window->account_service->proxy_bypass_hosts().size(), 4u);

        // Empty is a list of its own: no host goes around the proxy.
        page->proxy_bypass_edit->setPlainText(QStringLiteral("\n  \n"));
        ASSERT_TRUE(page->save_proxy_bypass_hosts(false));
        // Saved as an empty array, not by removing the entry: a missing entry means the defaults,
        // as the first window showed.
        EXPECT_EQ(stored_settings()[SETTING_PROXY_BYPASS_HOSTS], Json::array());
        EXPECT_TRUE(window->account_service->proxy_bypass_hosts().empty());
        EXPECT_EQ(page->proxy_bypass_status_label->text().toStdString(),
                  "已保存：列表为空，新启动的账号浏览器的全部连接都经过账号代理。");
        // The restore button only fills the box; the operator still saves.
        page->restore_proxy_bypass_button->click();
        EXPECT_EQ(page->collect_proxy_bypass_hosts(), DEFAULT_PROXY_BYPASS_HOSTS);
        EXPECT_EQ(stored_settings()[SETTING_PROXY_BYPASS_HOSTS], Json::array());
        window->close();
    }
    // The last window must find the empty list in the file and leave it empty; falling back to the
    // defaults here would undo what the operator saved.
    store.reset();
    auto window = make_window();
    EXPECT_TRUE(window->settings_page->proxy_bypass_edit->toPlainText().isEmpty());
    EXPECT_TRUE(window->account_service->proxy_bypass_hosts().empty()) << "an empty list is not the default";
}

}  // namespace
}  // namespace orvane
