// The proxy manager, the proxy editor and the assignment of proxies to
// groups, offscreen, against the real account service and store. Tests that
// need traffic use small local servers and never leave the machine.
#include "accounts/account_service.h"
#include "accounts/account_table_model.h"
#include "common/app_info.h"
#include "gui/accounts/accounts_page.h"
#include "gui/accounts/group_management_dialog.h"
#include "gui/main_window.h"
#include "gui/proxy/proxy_editor_dialog.h"
#include "gui/proxy/proxy_manager_dialog.h"
#include "gui/proxy/proxy_test_workers.h"
#include "platform/local_secret.h"
#include "scripted_prompt.h"
#include "window_test_support.h"
#include "store/json_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QAccessible>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <atomic>
#include <thread>

namespace orvane {
namespace {

using orvane::testing::ScriptedPrompt;
using orvane::testing::TempDir;

enum { EDIT = 0, TEST = 1, REMOVE = 2 };
constexpr const char* SECRET = "Pw-Only-9931";

// An echo service that answers slowly with a failure: a test started from
// the manager fails in its first stage, after a moment, without traffic
// anywhere else.
class SlowFailingEcho {
public:
    SlowFailingEcho() {
        server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            res.status = 503;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~SlowFailingEcho() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::atomic<int> requests{0};

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

class ProxyDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_local_secret_key_file(dir.path() / "secret.key");
        store = std::make_unique<JsonStore>(config_file(dir.path()));
        service = std::make_unique<AccountService>(dir.path(), *store);
    }
    void TearDown() override {
        wait_for_proxy_test_workers();
        service.reset();
        set_local_secret_key_file({});
    }

    // A proxy saved through the service, then marked as passed the way a
    // passing test leaves it.
    ProxyEndpoint passed_proxy(const std::string& name, int port, const std::string& user = "shop") {
        ProxyEndpoint p;
        p.name = name;
        p.protocol = "http";
        p.host = "10.0.0.8";
        p.port = port;
        p.auth_mode = user.empty() ? AUTH_IP_WHITELIST : AUTH_USERNAME_PASSWORD;
        p.username = user;
        service->save_proxy(p, user.empty() ? std::nullopt : std::optional<std::string>(SECRET));
        ProxyEndpoint s = stored(p.proxy_id);
        s.status = PROXY_STATUS_OK;
        s.status_detail = "请求接口、TikTok Studio与真实谷歌浏览器均检测通过；实际地区：重庆。";
        s.last_ip = "23.1.2." + std::to_string(port % 200);
        s.region = "重庆";
        s.detected_country = "China";
        s.expires_at = "2099-01-01";
        s.last_checked = now_epoch_seconds();
        s.validated_fingerprint = s.fingerprint();
        store->upsert_proxy(s);
        return s;
    }
    ProxyEndpoint stored(const std::string& id) {
        for (const ProxyEndpoint& p : store->proxies())
            if (p.proxy_id == id) return p;
        ADD_FAILURE() << "no stored proxy " << id;
        return {};
    }
    Account account_in(const std::string& group, const std::string& name) {
        std::vector<std::string> groups = store->groups();
        if (std::find(groups.begin(), groups.end(), group) == groups.end()) store->add_group(group);
        Account a;
        a.name = name;
        a.group = group;
        a.profile_dir = path_text(profiles_root(dir.path()) / path_from_text(name));
        store->upsert_account(a);
        return a;
    }
    std::unique_ptr<ProxyManagerDialog> manager() {
        return std::make_unique<ProxyManagerDialog>(*service, *store, prompt);
    }
    int row_of(QTableWidget* table, const std::string& name) {
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, 0)->text().toStdString() == name) return r;
        return -1;
    }
    std::string resolution(const Account& account) {
        try {
            auto p = service->resolve_proxy(account);
            return p ? "proxy " + p->name : "direct";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    // Runs the editor the manager opens through `fill`, then saves it.
    void script_editor(std::function<void(ProxyEditorDialog*)> fill, bool* stayed_open = nullptr) {
        prompt.dialogs.push_back([fill, stayed_open](QDialog* dialog) {
            auto* editor = qobject_cast<ProxyEditorDialog*>(dialog);
            EXPECT_NE(editor, nullptr);
            if (!editor) return int(QDialog::Rejected);
            fill(editor);
            QTest::mouseClick(editor->save_button, Qt::LeftButton);
            if (stayed_open) *stayed_open = editor->result() != QDialog::Accepted;
            return editor->result();
        });
    }

    TempDir dir;
    std::unique_ptr<JsonStore> store;
    std::unique_ptr<AccountService> service;
    ScriptedPrompt prompt;
};

TEST_F(ProxyDialogTest, ManagerLayoutAndARowForEveryState) {
    ProxyEndpoint ok = passed_proxy("重庆静态", 8001);
    ProxyEndpoint failed = passed_proxy("东京线路", 8002);
    failed.status = PROXY_STATUS_FAILED;
    failed.status_detail = "代理服务器连接超时，未能获取实际出口IP；请稍后重试或更换IP。";
    failed.validated_fingerprint.clear();
    store->upsert_proxy(failed);
    ProxyEndpoint fresh;
    fresh.name = "新线路";
    fresh.protocol = "socks5";
    fresh.host = "10.0.0.9";
    fresh.port = 1080;
    service->save_proxy(fresh);
    for (const char* g : {"美妆", "数码", "餐饮"}) {
        account_in(g, std::string(g) + "号");
        store->set_group_proxy(g, ok.proxy_id);
    }

    auto dialog = manager();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("代理IP管理"));
    EXPECT_EQ(dialog->minimumSize(), QSize(1320, 720));
    EXPECT_EQ(dialog->size(), QSize(1460, 800));
    QStringList labels;
    for (auto* label : dialog->findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("统一维护静态代理，再到“分组管理”中绑定账号分组")));
    EXPECT_TRUE(labels.contains(QStringLiteral(
        "新增时只需粘贴供应商复制的整条代理地址。软件自动解析并检测出口IP；同一代理可绑定多个账号分组，检测失败时不会自动改用本机直连。")));
    EXPECT_EQ(dialog->add_button->text(), QStringLiteral("＋ 新增代理IP"));
    EXPECT_EQ(dialog->add_button->objectName(), "primary");

    QTableWidget* table = dialog->proxy_table;
    ASSERT_EQ(table->columnCount(), 10);
    const int widths[] = {100, 120, 70, 110, 120, 150, 90, 140, 90, 286};
    for (int c = 0; c < 10; ++c) EXPECT_EQ(table->columnWidth(c), widths[c]) << c;
    EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(9), QHeaderView::Fixed);
    EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
    EXPECT_EQ(table->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(table->horizontalHeaderItem(7)->text(), QStringLiteral("检测状态"));
    ASSERT_EQ(table->rowCount(), 3);

    const int r_ok = row_of(table, "重庆静态"), r_failed = row_of(table, "东京线路"), r_new = row_of(table, "新线路");
    ASSERT_GE(r_ok, 0);
    EXPECT_EQ(table->item(r_ok, 1)->text(), QStringLiteral("10.0.0.8:8001"));
    EXPECT_EQ(table->item(r_ok, 2)->text(), QStringLiteral("HTTP"));
    EXPECT_EQ(table->item(r_ok, 3)->text().toStdString(), ok.last_ip);
    EXPECT_EQ(table->item(r_ok, 4)->text(), QStringLiteral("重庆"));
    EXPECT_EQ(table->item(r_ok, 6)->text(), QStringLiteral("2099-01-01"));
    EXPECT_EQ(table->item(r_ok, 7)->text().toStdString(), "正常 · " + ok.last_ip);
    EXPECT_EQ(table->item(r_ok, 8)->text(), QStringLiteral("3 个（美妆、数码…）"));
    EXPECT_EQ(table->item(r_failed, 7)->text(), QStringLiteral("检测失败"));
    EXPECT_EQ(table->item(r_failed, 7)->toolTip().toStdString(), failed.status_detail);
    EXPECT_EQ(table->item(r_failed, 7)->foreground().color(), QColor("#e6534d"));
    EXPECT_NE(table->item(r_ok, 7)->foreground().color(), QColor("#e6534d"));
    EXPECT_EQ(table->item(r_new, 2)->text(), QStringLiteral("SOCKS5"));
    EXPECT_EQ(table->item(r_new, 3)->text(), QStringLiteral("—"));
    EXPECT_EQ(table->item(r_new, 5)->text(), QStringLiteral("—"));
    EXPECT_EQ(table->item(r_new, 7)->text(), QStringLiteral("待检测"));
    EXPECT_EQ(table->item(r_new, 8)->text(), QStringLiteral("0 个"));
    const char* texts[] = {"编辑", "检测", "删除"};
    for (int which = 0; which < 3; ++which) {
        QPushButton* b = dialog->row_button(ok.proxy_id, which);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text(), QString::fromUtf8(texts[which]));
        EXPECT_GE(b->minimumWidth(), 78);
    }
    EXPECT_EQ(dialog->row_button(ok.proxy_id, REMOVE)->objectName(), "danger");

    // At its minimum size the row buttons stay inside their column.
    dialog->resize(dialog->minimumSize());
    dialog->show();
    QTest::qWait(50);
    QWidget* cell = table->cellWidget(r_ok, 9);
    QPushButton* last = dialog->row_button(ok.proxy_id, REMOVE);
    EXPECT_LE(last->mapTo(cell, QPoint(last->width(), 0)).x(), cell->width());
    EXPECT_LE(table->horizontalHeader()->length(), table->viewport()->width() + 1);
    for (int which = 0; which < 3; ++which) {
        QPushButton* b = dialog->row_button(ok.proxy_id, which);
        EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text())) << which;
    }
    // A wider dialog hands the room to the columns and leaves no gap after
    // the operations column.
    dialog->resize(1700, 800);
    QTest::qWait(50);
    EXPECT_GE(table->horizontalHeader()->length(), table->viewport()->width() - 1);
    EXPECT_EQ(table->columnWidth(9), 286);
    QTest::mouseClick(dialog->done_button, Qt::LeftButton);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(ProxyDialogTest, TheEditorHintFollowsEveryKeystrokeAndThePasteNeverShows) {
    ProxyEditorDialog editor(*service, std::nullopt, prompt);
    EXPECT_EQ(editor.windowTitle(), QStringLiteral("新增代理IP"));
    EXPECT_EQ(editor.heading->text(), QStringLiteral("粘贴一条代理即可完成"));
    EXPECT_EQ(editor.minimumSize(), QSize(960, 760));
    EXPECT_EQ(editor.size(), QSize(1040, 800));
    EXPECT_EQ(editor.proxy_edit->echoMode(), QLineEdit::Password);
    EXPECT_GE(editor.proxy_edit->minimumHeight(), 60);
    EXPECT_GE(editor.name_edit->minimumHeight(), 60);
    EXPECT_GE(editor.type_hint->minimumHeight(), 84);
    EXPECT_EQ(editor.proxy_edit->placeholderText(),
              QStringLiteral("粘贴 http://用户名:密码@IP:端口、socks5://… 或 IP|端口|用户名|密码"));
    EXPECT_EQ(editor.name_edit->placeholderText(), QStringLiteral("选填备注，例如：重庆静态IP；留空自动使用 IP:端口"));
    EXPECT_EQ(editor.type_hint->text(), QStringLiteral("代理类型：等待粘贴代理地址"));

    QTest::keyClicks(editor.proxy_edit, QStringLiteral("1.2"));
    EXPECT_EQ(editor.type_hint->text(), QStringLiteral("代理类型：格式尚未完整，继续粘贴即可"));
    QTest::keyClicks(editor.proxy_edit, QStringLiteral(".3.4:8080"));
    EXPECT_EQ(editor.type_hint->text(), QStringLiteral("代理类型：第三方代理IP配置；直接使用，不经过本软件代理后台。"));
    // Clearing the field leaves the last hint.
    editor.proxy_edit->clear();
    EXPECT_EQ(editor.type_hint->text(), QStringLiteral("代理类型：第三方代理IP配置；直接使用，不经过本软件代理后台。"));
    editor.proxy_edit->setText(QStringLiteral("http://quorvik0731:") + SECRET + QStringLiteral("@1.2.3.4:8080"));
    EXPECT_EQ(editor.type_hint->text(), QStringLiteral("代理类型：本软件代理配置；点击检测时回传公网IP并同步白名单。"));
    EXPECT_NE(editor.proxy_edit->displayText(), editor.proxy_edit->text()) << "the pasted line is masked";
    EXPECT_FALSE(editor.proxy_edit->displayText().contains(QString::fromLatin1(SECRET)));
    for (QLabel* label : editor.findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains(QString::fromLatin1(SECRET)));

    // 10 KB pasted at once: a hint at once, no frozen window.
    QString garbage;
    while (garbage.size() < 10 * 1024) garbage += QStringLiteral("垃圾:@|%[") + QString::number(garbage.size());
    QElapsedTimer clock;
    clock.start();
    editor.proxy_edit->setMaxLength(64 * 1024);
    editor.proxy_edit->setText(garbage);
    EXPECT_LT(clock.elapsed(), 100);
    EXPECT_EQ(editor.type_hint->text(), QStringLiteral("代理类型：格式尚未完整，继续粘贴即可"));
}

TEST_F(ProxyDialogTest, AddingFromTheManagerAndTheEditorsRefusals) {
    auto dialog = manager();
    passed_proxy("已有线路", 8009);
    dialog->refresh();

    struct Refusal {
        const char* name;
        QString text;
        const char* remark;
        const char* title;
        const char* message;
    } refusals[] = {
        {"nothing pasted", QStringLiteral("  "), "", "请填写代理", "请先粘贴代理地址。"},
        {"user-info without scheme", QStringLiteral("shop:") + SECRET + QStringLiteral("@1.2.3.4:8080"), "",
         "代理格式错误", "无法识别代理格式。请粘贴 HTTP/SOCKS5 地址、IP|端口|用户名|密码，或 IP:端口。"},
        {"full-width colon", QStringLiteral("1.2.3.4：8080"), "", "代理格式错误",
         "无法识别代理格式。请粘贴 HTTP/SOCKS5 地址、IP|端口|用户名|密码，或 IP:端口。"},
        {"port 0", QStringLiteral("1.2.3.4:0"), "", "代理格式错误", "代理 IP/域名或端口无效。"},
        {"port 70000", QStringLiteral("1.2.3.4|70000|shop|") + SECRET, "", "代理格式错误", "代理 IP/域名或端口无效。"},
        {"same name as another", QStringLiteral("1.2.3.5:8080"), " 已有线路 ", "保存失败",
         "已经存在同名代理IP，请换一个名称。"},
    };
    for (const Refusal& r : refusals) {
        prompt.shown.clear();
        bool stayed_open = false;
        script_editor(
            [&](ProxyEditorDialog* editor) {
                editor->proxy_edit->setText(r.text);
                editor->name_edit->setText(QString::fromUtf8(r.remark));
            },
            &stayed_open);
        QTest::mouseClick(dialog->add_button, Qt::LeftButton);
        EXPECT_TRUE(stayed_open) << r.name;
        const auto warnings = prompt.of_kind("warning");
        ASSERT_EQ(warnings.size(), 1u) << r.name;
        EXPECT_EQ(warnings[0].title, r.title) << r.name;
        EXPECT_EQ(warnings[0].text, r.message) << r.name;
        EXPECT_EQ(warnings[0].text.find(SECRET), std::string::npos) << r.name;
        EXPECT_EQ(store->proxies().size(), 1u) << r.name << ": nothing stored";
    }

    // A good line with a user name containing "@" and an IPv6 literal.
    script_editor([](ProxyEditorDialog* editor) {
        editor->proxy_edit->setText(QStringLiteral("socks5://shop@mail:") + SECRET + QStringLiteral("@[2001:db8::7]:1080"));
    });
    QTest::mouseClick(dialog->add_button, Qt::LeftButton);
    ASSERT_EQ(store->proxies().size(), 2u);
    ProxyEndpoint added = store->proxies().back();
    EXPECT_EQ(added.name, "[2001:db8::7]:1080");
    EXPECT_EQ(added.username, "shop@mail");
    EXPECT_EQ(added.protocol, "socks5");
    EXPECT_EQ(added.status, PROXY_STATUS_PENDING);
    EXPECT_EQ(unprotect_local_secret(added.password_secret), SECRET);
    const std::string config = orvane::testing::read_text(config_file(dir.path()));
    EXPECT_EQ(config.find(SECRET), std::string::npos) << "the password is stored only protected";
    const int row = row_of(dialog->proxy_table, added.name);
    ASSERT_GE(row, 0) << "the table was refreshed";
    EXPECT_EQ(dialog->proxy_table->item(row, 1)->text(), QStringLiteral("[2001:db8::7]:1080"));
    EXPECT_EQ(dialog->proxy_table->item(row, 7)->text(), QStringLiteral("待检测"));

    // Cancelling the editor stores nothing.
    prompt.dialogs.push_back([](QDialog* d) {
        auto* editor = qobject_cast<ProxyEditorDialog*>(d);
        editor->proxy_edit->setText(QStringLiteral("9.9.9.9:80"));
        QTest::mouseClick(editor->cancel_button, Qt::LeftButton);
        return editor->result();
    });
    QTest::mouseClick(dialog->add_button, Qt::LeftButton);
    EXPECT_EQ(store->proxies().size(), 2u);

    // Enter in the name field saves, as the primary button does.
    prompt.dialogs.push_back([](QDialog* d) {
        auto* editor = qobject_cast<ProxyEditorDialog*>(d);
        editor->proxy_edit->setText(QStringLiteral("9.9.9.9:80"));
        editor->show();
        QTest::keyClick(editor->name_edit, Qt::Key_Return);
        return editor->result();
    });
    QTest::mouseClick(dialog->add_button, Qt::LeftButton);
    EXPECT_EQ(store->proxies().size(), 3u);
}

TEST_F(ProxyDialogTest, EditingAPassedProxyInvalidatesItUnlessOnlyTheNameChanged) {
    ProxyEndpoint passed = passed_proxy("重庆静态", 8001);
    Account account = account_in("美妆", "小店日常");
    store->set_group_proxy("美妆", passed.proxy_id);
    ASSERT_EQ(resolution(account), "proxy 重庆静态");
    auto dialog = manager();

    // The editor of a stored profile: its name, never its password.
    prompt.dialogs.push_back([&](QDialog* d) {
        auto* editor = qobject_cast<ProxyEditorDialog*>(d);
        EXPECT_EQ(editor->windowTitle(), QStringLiteral("编辑代理IP"));
        EXPECT_EQ(editor->heading->text(), QStringLiteral("编辑代理IP"));
        EXPECT_EQ(editor->name_edit->text(), QStringLiteral("重庆静态"));
        EXPECT_TRUE(editor->proxy_edit->text().isEmpty());
        EXPECT_EQ(editor->proxy_edit->placeholderText(),
                  QStringLiteral("当前：http://shop:******@10.0.0.8:8001；留空表示保留"));
        EXPECT_EQ(editor->type_hint->text(), QStringLiteral("代理类型：第三方代理IP配置（不会访问本软件代理后台）"));
        editor->name_edit->setText(QStringLiteral("重庆二号"));
        editor->save_proxy();
        return editor->result();
    });
    QTest::mouseClick(dialog->row_button(passed.proxy_id, EDIT), Qt::LeftButton);
    ProxyEndpoint renamed = stored(passed.proxy_id);
    EXPECT_EQ(renamed.name, "重庆二号");
    EXPECT_EQ(renamed.password_secret, passed.password_secret);
    EXPECT_EQ(renamed.status, PROXY_STATUS_OK);
    EXPECT_EQ(resolution(account), "proxy 重庆二号") << "a new name keeps the test state";
    EXPECT_EQ(dialog->proxy_table->item(0, 0)->text(), QStringLiteral("重庆二号"));

    struct Change {
        const char* name;
        QString line;
        const char* refusal;
    } changes[] = {
        {"port", QStringLiteral("10.0.0.8|8002|shop|") + SECRET, "请先重新检测代理；已阻止使用本机直连启动。"},
        {"same password again", QStringLiteral("10.0.0.8|8002|shop|") + SECRET,
         "请先重新检测代理；已阻止使用本机直连启动。"},
        {"host", QStringLiteral("http://shop:") + SECRET + QStringLiteral("@10.0.0.9:8002"),
         "请先重新检测代理；已阻止使用本机直连启动。"},
    };
    for (const Change& c : changes) {
        // Passed again, then changed through the editor.
        ProxyEndpoint again = stored(passed.proxy_id);
        again.status = PROXY_STATUS_OK;
        again.last_ip = "23.1.2.3";
        again.last_checked = now_epoch_seconds();
        again.validated_fingerprint = again.fingerprint();
        store->upsert_proxy(again);
        ASSERT_EQ(resolution(account), "proxy 重庆二号") << c.name;
        script_editor([&](ProxyEditorDialog* editor) { editor->proxy_edit->setText(c.line); });
        QTest::mouseClick(dialog->row_button(passed.proxy_id, EDIT), Qt::LeftButton);
        ProxyEndpoint after = stored(passed.proxy_id);
        EXPECT_EQ(after.status, PROXY_STATUS_PENDING) << c.name;
        EXPECT_TRUE(after.last_ip.empty()) << c.name;
        EXPECT_EQ(after.region, "重庆") << c.name << ": the label stays until the next test";
        EXPECT_EQ(resolution(account), c.refusal) << c.name;
        EXPECT_EQ(dialog->proxy_table->item(0, 7)->text(), QStringLiteral("待检测")) << c.name;
    }

    // A whitelist proxy pasted again unchanged keeps its test state.
    ProxyEndpoint open = passed_proxy("白名单线路", 8100, "");
    ASSERT_EQ(stored(open.proxy_id).validation_error(), "");
    dialog->refresh();
    script_editor([](ProxyEditorDialog* editor) { editor->proxy_edit->setText(QStringLiteral("10.0.0.8:8100")); });
    QTest::mouseClick(dialog->row_button(open.proxy_id, EDIT), Qt::LeftButton);
    EXPECT_EQ(stored(open.proxy_id).name, "白名单线路") << "the remark field kept its name";
    EXPECT_EQ(stored(open.proxy_id).validation_error(), "");
    EXPECT_EQ(stored(open.proxy_id).status, PROXY_STATUS_OK);
}

TEST_F(ProxyDialogTest, DeletingAsksWithTheBoundGroupsAndAccountsAndLeavesThemBlocked) {
    ProxyEndpoint p = passed_proxy("洛杉矶1", 8001);
    Account a = account_in("美妆", "小店日常");
    Account b = account_in("数码", "数码小白");
    store->set_group_proxy("美妆", p.proxy_id);
    store->set_group_proxy("数码", p.proxy_id);
    auto dialog = manager();

    prompt.questions.push_back(false);
    QTest::mouseClick(dialog->row_button(p.proxy_id, REMOVE), Qt::LeftButton);
    ASSERT_EQ(prompt.last().kind, "question");
    EXPECT_EQ(prompt.last().title, "删除代理IP");
    EXPECT_EQ(prompt.last().text,
              "确定删除“洛杉矶1”吗？\n\n该代理当前绑定 2 个分组（美妆、数码），涉及 2 个账号（小店日常、数码小白）。"
              "删除后这些账号将被阻止启动，不会改用本机直连；请为分组重新设置代理，或在分组管理中明确选择本机直连。");
    EXPECT_EQ(prompt.last().default_answer, DefaultAnswer::No);
    EXPECT_EQ(store->proxies().size(), 1u);

    prompt.questions.push_back(true);
    QTest::mouseClick(dialog->row_button(p.proxy_id, REMOVE), Qt::LeftButton);
    EXPECT_TRUE(store->proxies().empty());
    EXPECT_EQ(dialog->proxy_table->rowCount(), 0);
    for (const Account& account : {a, b}) {
        EXPECT_EQ(resolution(account), "代理已删除，请为分组重新设置代理或明确选择本机直连；已阻止使用本机直连启动。");
        const ProxyLookup lookup(store->proxies());
        EXPECT_EQ(account_proxy_cell(store->effective_proxy_id(account), lookup).text, "代理已删除");
    }
    // Only the operator's explicit choice makes a group direct.
    store->set_group_proxy("美妆", "");
    EXPECT_EQ(resolution(a), "direct");
    EXPECT_EQ(resolution(b), "代理已删除，请为分组重新设置代理或明确选择本机直连；已阻止使用本机直连启动。");
    dialog->delete_proxy(p.proxy_id);  // gone: nothing happens
    EXPECT_EQ(prompt.of_kind("question").size(), 2u);
}

TEST_F(ProxyDialogTest, TestsRunOffTheGuiThreadAndASecondClickStartsASecondTest) {
    SlowFailingEcho echo;
    store->set_setting(SETTING_IP_ECHO_URL, echo.url());
    store->set_setting(SETTING_IP_ECHO_IPV4_URL, echo.url());
    ProxyEndpoint p = passed_proxy("重庆静态", 8001);
    auto dialog = manager();
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(dialog->row_button(p.proxy_id, TEST), Qt::LeftButton);
    QTest::mouseClick(dialog->row_button(p.proxy_id, TEST), Qt::LeftButton);
    EXPECT_LT(clock.elapsed(), 100) << "the clicks return at once";
    EXPECT_EQ(dialog->test_workers.size(), 2u);
    EXPECT_TRUE(dialog->row_button(p.proxy_id, TEST)->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->test_workers.empty(); }, 20000));
    EXPECT_EQ(echo.requests.load(), 2 * 2) << "two independent tests, each asking both echo endpoints";
    const auto warnings = prompt.of_kind("warning");
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& w : warnings) {
        EXPECT_EQ(w.title, "代理检测失败");
        EXPECT_EQ(w.text.rfind("公网IP读取或白名单核验失败：", 0), 0u) << w.text;
    }
    const int row = row_of(dialog->proxy_table, "重庆静态");
    EXPECT_EQ(dialog->proxy_table->item(row, 7)->text(), QStringLiteral("检测失败"));
    EXPECT_EQ(dialog->proxy_table->item(row, 7)->toolTip().toStdString(), warnings[0].text);
    EXPECT_EQ(stored(p.proxy_id).status, PROXY_STATUS_FAILED);

    // A test still running when the manager closes stores its outcome and
    // shows nothing.
    store->upsert_proxy(p);
    prompt.shown.clear();
    dialog->test_proxy(p.proxy_id);
    dialog.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return running_proxy_test_workers() == 0; }, 20000));
    QTest::qWait(50);
    EXPECT_TRUE(prompt.shown.empty());
    EXPECT_EQ(stored(p.proxy_id).status, PROXY_STATUS_FAILED);
    dialog = manager();
    dialog->test_proxy("no-such-proxy");
    EXPECT_TRUE(dialog->test_workers.empty());
}

TEST_F(ProxyDialogTest, AssigningAProxyToAGroupAndOpeningTheManagerFromTheAccountsPage) {
    ProxyEndpoint p = passed_proxy("重庆静态", 8001);
    ProxyEndpoint other;
    other.name = "未检测线路";
    other.host = "10.0.0.5";
    other.port = 3128;
    service->save_proxy(other);
    Account account = account_in("美妆", "小店日常");

    // The group dialog offers every proxy with its place and state.
    std::vector<std::string> closed;
    GroupManagementDialog groups(*store, [&](const std::string& profile) { closed.push_back(profile); }, prompt);
    prompt.choices.push_back(1);
    groups.bind_group_proxy("美妆");
    const auto choices = prompt.of_kind("choice");
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].title, "设置“美妆”分组代理");
    EXPECT_EQ(choices[0].items, (std::vector<std::string>{"本机直连（不使用代理）", "重庆静态 · 重庆 · 正常 · " + p.last_ip,
                                                          "未检测线路 · 尚未识别地区 · 待检测"}));
    EXPECT_EQ(closed, std::vector<std::string>{account.profile_dir});
    EXPECT_EQ(resolution(account), "proxy 重庆静态");
    auto dialog = manager();
    EXPECT_EQ(dialog->proxy_table->item(row_of(dialog->proxy_table, "重庆静态"), 8)->text(),
              QStringLiteral("1 个（美妆）"));

    // An account behind the untested proxy is refused.
    prompt.choices.push_back(2);
    groups.bind_group_proxy("美妆");
    EXPECT_EQ(resolution(account), "请先重新检测代理；已阻止使用本机直连启动。");

    // "代理IP管理" on the accounts page runs the manager and refreshes.
    MainWindowOptions options = orvane::testing::test_window_options(dir.path(), store.get(), &prompt);
    MainWindow window(options);
    QPushButton* open_button = window.accounts_page->proxy_manager_button;
    EXPECT_TRUE(open_button->isEnabled());
    bool saw_manager = false;
    prompt.dialogs.push_back([&](QDialog* d) {
        auto* m = qobject_cast<ProxyManagerDialog*>(d);
        saw_manager = m && m->proxy_table->rowCount() == 2;
        if (m) {
            prompt.questions.push_back(true);
            m->delete_proxy(other.proxy_id);
        }
        return int(QDialog::Accepted);
    });
    QTest::mouseClick(open_button, Qt::LeftButton);
    EXPECT_TRUE(saw_manager);
    const int row = 0;
    EXPECT_EQ(window.accounts_page->account_table->item(row, 6)->text(), QStringLiteral("代理已删除"))
        << "the page shows the deletion at once";
    window.close();
}

TEST_F(ProxyDialogTest, KeyboardAndAccessibleNames) {
    passed_proxy("重庆静态", 8001);
    auto dialog = manager();
    ProxyEditorDialog editor(*service, std::nullopt, prompt);
    for (QDialog* d : std::initializer_list<QDialog*>{dialog.get(), &editor}) {
        d->show();
        QTest::qWait(20);
        QList<QWidget*> controls;
        for (auto* w : d->findChildren<QAbstractButton*>()) controls << w;
        for (auto* w : d->findChildren<QLineEdit*>()) controls << w;
        for (auto* w : d->findChildren<QTableWidget*>()) controls << w;
        for (QWidget* control : controls) {
            if (!control->isVisibleTo(d)) continue;
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control);
            EXPECT_FALSE(iface && iface->text(QAccessible::Name).trimmed().isEmpty())
                << d->windowTitle().toStdString() << ": " << control->metaObject()->className();
        }
    }
    // Esc cancels the editor and stores nothing; Enter in the manager is "完成".
    editor.proxy_edit->setText(QStringLiteral("1.2.3.4:8080"));
    QTest::keyClick(editor.proxy_edit, Qt::Key_Escape);
    EXPECT_EQ(editor.result(), QDialog::Rejected);
    EXPECT_EQ(store->proxies().size(), 1u);
    EXPECT_TRUE(dialog->done_button->isDefault());
    QTest::keyClick(dialog.get(), Qt::Key_Return);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

// Over the accessibility bus each proxy's buttons are named with the proxy.
TEST_F(ProxyDialogTest, ManagerRowActionsAreReachableByName) {
    const ProxyEndpoint ok = passed_proxy("重庆静态", 8001);
    auto dialog = manager();
    dialog->show();
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(dialog->proxy_table);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->tableInterface(), nullptr);
    const int row = row_of(dialog->proxy_table, "重庆静态");
    ASSERT_GE(row, 0);
    QAccessibleInterface* cell = table->tableInterface()->cellAt(row, dialog->proxy_table->columnCount() - 1);
    ASSERT_NE(cell, nullptr);
    ASSERT_EQ(cell->childCount(), 3);
    EXPECT_EQ(cell->child(0)->text(QAccessible::Name), QStringLiteral("编辑：重庆静态"));
    EXPECT_EQ(cell->child(1)->text(QAccessible::Name), QStringLiteral("检测：重庆静态"));
    EXPECT_EQ(cell->child(2)->text(QAccessible::Name), QStringLiteral("删除：重庆静态"));
    EXPECT_EQ(cell->child(2)->text(QAccessible::Description), QStringLiteral("代理：重庆静态"));
    // Delete asks first; No (the default) keeps the proxy.
    cell->child(2)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompt.of_kind("question").empty(); }, 2000));
    EXPECT_EQ(row_of(dialog->proxy_table, "重庆静态"), row);
}

}  // namespace
}  // namespace orvane
