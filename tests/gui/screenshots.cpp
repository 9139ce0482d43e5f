// Renders the dashboard, the accounts page (40 accounts), the settings page,
// the update boxes, the dialogs and a confirmation box to PNG files for a visual check: gui_screenshots <output
// folder>, under xvfb-run with the screen size to look at (for example
// -s "-screen 0 1920x1080x24" and "-screen 0 1280x720x24"). Not a test.
#include "gui/accounts/accounts_page.h"
#include "gui/accounts/group_management_dialog.h"
#include "gui/accounts/batch_group_dialog.h"
#include "gui/accounts/add_account_dialog.h"
#include "gui/widgets/pagination_bar.h"
#include "gui/main_window.h"
#include "gui/wizard/publish_task_dialog.h"
#include "tasks/task_service.h"
#include <QComboBox>
#include <QRadioButton>
#include <QCheckBox>
#include <QTabWidget>
#include <QPlainTextEdit>
#include <QSpinBox>
#include "gui/settings/settings_page.h"
#include "gui/tasks/tasks_page.h"
#include "gui/proxy/proxy_editor_dialog.h"
#include "gui/proxy/proxy_manager_dialog.h"
#include "accounts/account_service.h"
#include "accounts/group_table_model.h"
#include "update_core/update_texts.h"
#include "gui/widgets/background_work.h"
#include "gui/widgets/prompt.h"
#include "app/style.h"
#include "common/app_info.h"
#include "scripted_prompt.h"
#include "screenshots_records.h"
#include "store/json_store.h"
#include "support/test_support.h"

#include <QApplication>
#include <QFont>
#include <QInputDialog>
#include <QComboBox>
#include <QAbstractItemView>
#include <QPainter>
#include <QMessageBox>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QTableWidget>
#include <QScrollBar>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <set>

#include <QTimer>

#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>

namespace fs = std::filesystem;
using namespace orvane;

namespace {

void fill_store(JsonStore& store, const fs::path& app_dir) {
    for (const char* group : {"美妆", "餐饮探店", "数码测评"}) store.add_group(group);
    ProxyEndpoint la;
    la.name = "洛杉矶-01";
    la.protocol = "http";
    la.host = "10.8.0.11";
    la.port = 8000;
    la.region = "美国 · 洛杉矶";
    la.last_ip = "23.94.12.8";
    la.status = PROXY_STATUS_OK;
    la.status_detail = "出口IP 23.94.12.8，创作者中心可访问";
    la.last_checked = now_epoch_seconds() - 3600;
    la.expires_at = "2027-03-01";
    ProxyEndpoint tokyo;
    tokyo.name = "东京-02";
    tokyo.protocol = "socks5";
    tokyo.host = "10.8.0.12";
    tokyo.port = 1080;
    tokyo.status = PROXY_STATUS_FAILED;
    tokyo.status_detail = "连接超时";
    store.upsert_proxy(la);
    store.upsert_proxy(tokyo);
    // The other states the proxy manager shows.
    ProxyEndpoint fresh;
    fresh.name = "重庆静态IP-新购";
    fresh.protocol = "http";
    fresh.host = "proxy-cq.example-supplier.net";
    fresh.port = 33128;
    fresh.auth_mode = AUTH_USERNAME_PASSWORD;
    fresh.username = "quorvik0731";
    fresh.status_detail = "代理地址已修改，请重新检测。";
    ProxyEndpoint expired = la;
    expired.proxy_id = ProxyEndpoint::new_proxy_id();
    expired.name = "新加坡-03";
    expired.host = "10.8.0.13";
    expired.region = "新加坡";
    expired.last_ip = "103.4.8.200";
    expired.expires_at = "2024-05-01T08:00:00Z";
    ProxyEndpoint off = tokyo;
    off.proxy_id = ProxyEndpoint::new_proxy_id();
    off.name = "备用线路";
    off.enabled = false;
    ProxyEndpoint v6;
    v6.name = "[2001:db8::7]:1080";
    v6.protocol = "socks5";
    v6.host = "2001:db8::7";
    v6.port = 1080;
    v6.status = PROXY_STATUS_FAILED;
    v6.status_detail = "代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。";
    v6.last_checked = now_epoch_seconds() - 120;
    for (const ProxyEndpoint* p : {&fresh, &expired, &off, &v6}) store.upsert_proxy(*p);
    struct Row {
        const char* name;
        const char* group;
        const char* status;
        const char* detail;
        const char* id;
        const char* fans;
    } rows[] = {
        {"小店日常", "美妆", "登录正常", "", "shop_01", "3.5万"},
        {"美妆研究所", "美妆", "登录正常", "", "beauty_lab", "12.8万"},
        {"口红试色", "美妆", "登录失效", "创作者中心已经跳转登录页", "lip_color", "8620"},
        {"成都探店号", "餐饮探店", "登录正常", "", "cd_food", "2.1万"},
        {"餐饮一号", "餐饮探店", "检测未完成", "账号检测浏览器启动超时", "food_01", "960"},
        {"夜宵地图", "餐饮探店", "等待登录", "", "", ""},
        {"数码小白", "数码测评", "登录正常", "", "tech_newbie", "4.4万"},
        {"开箱实验室", "数码测评", "启动失败", "Chrome 使用已保存代理启动失败", "unbox_lab", "1.3万"},
        {"手机评测君", "数码测评", "登录正常", "", "phone_review", "7.7万"},
        {"日常分享", "", "登录正常", "", "daily_share", "530"},
        {"新号测试", "", "等待登录", "", "", ""},
        {"旅行日记", "", "登录正常", "", "travel_diary", "1.9万"},
    };
    int port = 11555;
    // 28 more with the long texts operators meet: 8-character nicknames,
    // 19-digit ids, statuses with details.
    std::vector<std::string> generated_names;
    std::vector<std::string> generated_ids;
    const char* stems[] = {"城市美食探店日记", "每日穿搭灵感分享", "数码好物开箱评测", "宠物日常萌趣时光"};
    for (int i = 0; i < 28; ++i) {
        generated_names.push_back(std::string(stems[i % 4]) + std::to_string(i / 4 + 1));
        generated_ids.push_back("73" + std::to_string(10000000000000000LL + 7919LL * i));
    }
    std::vector<Row> all(std::begin(rows), std::end(rows));
    const char* groups[] = {"美妆", "餐饮探店", "数码测评", ""};
    const char* statuses[] = {"登录正常", "检测未完成", "登录正常", "登录失效"};
    const char* details[] = {"", "账号检测浏览器启动超时，请检查代理", "", "创作者中心已经跳转登录页"};
    for (int i = 0; i < 28; ++i) {
        all.push_back({generated_names[i].c_str(), groups[i % 4], statuses[i % 4], details[i % 4],
                       generated_ids[i].c_str(), i % 2 ? "128.6万" : "9876"});
    }
    for (const auto& r : all) {
        Account a;
        a.name = r.name;
        a.group = r.group;
        a.status = r.status;
        a.status_detail = r.detail;
        a.tiktok_id = r.id;
        a.followers = r.fans;
        a.port = port++;
        a.profile_dir = path_text(profiles_root(app_dir) / path_from_text(r.name));
        store.upsert_account(a);
    }
    store.set_group_proxy("美妆", la.proxy_id);
    store.set_group_proxy("数码测评", tokyo.proxy_id);
    store.set_group_proxy("餐饮探店", la.proxy_id);
    store.set_group_proxy_enabled("餐饮探店", false);

    fs::create_directories(task_sheets_dir(app_dir));
    struct Sheet {
        const char* file;
        std::vector<std::string> accounts;
        int daily;
    } sheets[] = {
        {"夏季美妆推广.xlsx", {"小店日常", "美妆研究所", "口红试色"}, 3},
        {"探店合集.xlsx", {"成都探店号", "餐饮一号", "小店日常"}, 5},
        {"数码开箱.xlsx", {"数码小白", "手机评测君", "小店日常"}, 2},
    };
    for (const auto& s : sheets) {
        std::ofstream(task_sheets_dir(app_dir) / path_from_text(s.file)) << "x";
        Json settings = Json::object();
        settings["daily_count"] = s.daily;
        store.register_task_batch(path_text(path_from_text(s.file).stem()), {s.file}, "顺序发布", 1, settings,
                                  s.accounts);
    }
    store.add_task_daily_published("夏季美妆推广.xlsx", 2, "小店日常");
    store.add_task_daily_published("探店合集.xlsx", 1, "小店日常");
    store.add_task_daily_published("数码开箱.xlsx", 2, "数码小白");
}

// Nine more sheets beside the three of fill_store, with progress, errors and
// run states of every kind, as a busy afternoon looks.
void fill_tasks(JsonStore& store, const fs::path& app_dir, MainWindow& window) {
    struct Sheet {
        const char* file;
        std::vector<std::string> accounts;
        std::vector<int> completed;
        int total;
        std::vector<const char*> states;
        Json error;
    } sheets[] = {
        {"夏季美妆推广.xlsx", {"小店日常", "美妆研究所", "口红试色"}, {0, 1, 2, 3}, 10, {"已完成", "执行中", "排队中"}, {}},
        {"探店合集.xlsx", {"成都探店号", "餐饮一号", "小店日常"}, {0}, 6, {"排队中", "排队中", "未开始"}, {}},
        {"数码开箱.xlsx", {"数码小白", "手机评测君", "小店日常"}, {}, 9, {"异常", "未开始", "未开始"},
         Json{{"stage", "代理IP准备"}, {"reason", "请先重新检测代理；已阻止使用本机直连启动。"},
              {"advice", "请进入代理IP管理点击“检测”；检测会一次完成公网IP、白名单、代理出口、TikTok Studio和真实Chrome出口验证。代理恢复前系统不会使用本机直连。"}}},
        {"双十一预热.xlsx", {"美妆研究所"}, {0, 1, 2, 3, 4}, 5, {"已完成"}, {}},
        {"宠物日常第二季.xlsx", {"宠物日常萌趣时光1", "宠物日常萌趣时光2"}, {0, 1}, 8, {"已暂停", "未开始"}, {}},
        {"穿搭灵感每日更新.xlsx", {"每日穿搭灵感分享1"}, {0, 1, 2}, 12, {"今日已达上限"}, {}},
        {"城市美食探店合辑.xlsx", {"城市美食探店日记1", "城市美食探店日记2", "城市美食探店日记3"}, {}, 15,
         {"已停止", "未开始", "未开始"}, {}},
        {"新号测试.xlsx", {"新号测试"}, {}, 2, {"异常"},
         Json{{"stage", "账号登录"}, {"reason", "CreatorLoginRequired: 账号登录已失效，请重新扫码登录。"},
              {"advice", "请在账号中心重新扫码登录后再开始任务。"}, {"row", 1}}},
        {"旅行日记春季.xlsx", {"旅行日记"}, {0}, 4, {"执行中"}, {}},
        {"开箱实验室精选.xlsx", {"开箱实验室"}, {}, 3, {"未开始"}, {}},
        {"手机评测对比.xlsx", {"手机评测君", "数码小白"}, {0, 1, 2, 3, 4, 5}, 6, {"已完成", "已完成"}, {}},
        {"日常分享.xlsx", {}, {}, 0, {}, {}},
    };
    for (const auto& s : sheets) {
        const fs::path path = task_sheets_dir(app_dir) / path_from_text(s.file);
        if (!fs::exists(path)) std::ofstream(path) << "x";
        if (!s.accounts.empty() && store.task_batch(s.file).empty())
            store.register_task_batch(path_text(path.stem()), {s.file}, "顺序发布", 1, Json::object(), s.accounts);
        if (s.total) store.set_task_progress(s.file, std::set<int>(s.completed.begin(), s.completed.end()), s.total);
        if (!s.error.empty()) store.set_task_error(s.file, s.error);
        for (size_t i = 0; i < s.states.size(); ++i)
            window.run_queue->set_run_state(account_task_key(queue_sheet_path(path_text(path)), s.accounts[i]),
                                            s.states[i]);
    }
}

bool save(QWidget* widget, const fs::path& file) {
    QPixmap shot = widget->grab();
    bool ok = shot.save(QString::fromStdString(path_text(file)));
    std::printf("%s %dx%d %s\n", path_text(file).c_str(), shot.width(), shot.height(), ok ? "ok" : "FAILED");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out);
    QApplication app(argc, argv);
    install_qt_chinese_translation(app);
    QFont::insertSubstitutions("Microsoft YaHei UI", {"Noto Sans CJK SC", "Noto Sans CJK", "WenQuanYi Micro Hei"});
    orvane::testing::TempDir dir;
    fs::create_directories(assets_dir(dir.path()));
    fs::copy_file(orvane::testing::test_source_dir().parent_path() / "app" / "resources" / "combo_arrow.svg",
                  combo_arrow_image(dir.path()));
    app.setStyleSheet(QString::fromStdString(make_style(path_text(combo_arrow_image(dir.path())))));

    JsonStore store(config_file(dir.path()));
    fill_store(store, dir.path());
    orvane::testing::ScriptedPrompt prompt;
    MainWindowOptions options;
    options.app_dir = dir.path();
    options.store = &store;
    options.prompt = &prompt;
    options.quit_on_close = false;
    MainWindow window(options);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const bool small_screen = area.width() < MINIMUM_WIDTH || area.height() < MINIMUM_HEIGHT;
    window.show();
    QTest::qWait(200);
    bool ok = true;
    if (small_screen) {
        // The window as it opens on a screen below the minimum size; the
        // rest below at the size the screen allows.
        window.switch_page(1);
        QTest::qWait(200);
        ok &= save(&window, out / "accounts_small_screen.png");
        std::printf("screen %dx%d, window %dx%d, minimum %dx%d\n", area.width(), area.height(), window.width(),
                    window.height(), window.minimumWidth(), window.minimumHeight());
    }
    // "Minimum" means the window's minimum, or the screen where that is smaller.
    const int least_width = std::min(MINIMUM_WIDTH, area.width());
    const int least_height = std::min(MINIMUM_HEIGHT, area.height());
    window.resize(std::min(1920, area.width()), std::min(1080, area.height()));
    window.switch_page(0);
    QTest::qWait(200);
    ok &= save(&window, out / "dashboard.png");
    window.switch_page(1);
    QTest::qWait(200);
    ok &= save(&window, out / "accounts.png");
    // The second page holds the long nicknames and ids.
    QTest::mouseClick(window.accounts_page->account_pagination->next_button(), Qt::LeftButton);
    QTest::qWait(200);
    ok &= save(&window, out / "accounts_page2.png");
    window.resize(least_width, least_height);
    QTest::qWait(200);
    ok &= save(&window, out / "accounts_minimum.png");

    // The settings page, with a few run log lines and a download under way.
    window.resize(std::min(1920, area.width()), std::min(1080, area.height()));
    window.switch_page(4);
    window.append_log(QStringLiteral("账号服务已就绪"));
    window.append_log(QStringLiteral("【小店日常】第 3 行发布完成"));
    window.update_download_progress(42 * 1048576 / 10, 10 * 1048576);
    QTest::qWait(200);
    ok &= save(&window, out / "settings.png");
    if (auto* scroll = window.settings_page->findChild<QScrollArea*>()) {
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QTest::qWait(100);
        ok &= save(&window, out / "settings_bottom.png");
        scroll->verticalScrollBar()->setValue(0);
    }
    window.resize(least_width, least_height);
    QTest::qWait(200);
    ok &= save(&window, out / "settings_minimum.png");
    // The longest status the proxy-service test leaves behind.
    window.settings_page->proxy_service_test_failed(QStringLiteral(
        "公网IP读取或白名单核验失败：代理授权失败（UNAUTHORIZED）：客户端未授权"));
    QTest::qWait(100);
    ok &= save(&window, out / "settings_proxy_failed.png");
    window.update_status_label->setText(QString::fromStdString(update_status_initial(APP_VERSION)));

    // The tasks page with a dozen sheets in several states and an error's
    // tooltip.
    fill_tasks(store, dir.path(), window);
    window.resize(std::min(1920, area.width()), std::min(1080, area.height()));
    window.switch_page(2);
    window.append_log(QStringLiteral("任务已进入队列：探店合集.xlsx；当前排队 2 个；全局并发上限 5"));
    window.append_log(QStringLiteral("【新号测试】任务已阻止启动：请先重新检测代理；已阻止使用本机直连启动。"));
    window.append_log(QStringLiteral("开始执行任务：旅行日记春季.xlsx；正在运行 账号 旅行日记；全局正在运行 2/5 个任务；真实发布"));
    QTest::qWait(200);
    ok &= save(&window, out / "tasks.png");
    if (auto* table = window.tasks_page->task_table) {
        for (int r = 0; r < table->rowCount(); ++r) {
            QTableWidgetItem* error = table->item(r, TASK_COL_ERROR);
            if (!error || error->text().isEmpty()) continue;
            table->scrollToItem(error);
            QTest::qWait(100);
            const QRect cell = table->visualItemRect(error);
            QToolTip::showText(table->viewport()->mapToGlobal(cell.center()), error->toolTip(), table->viewport());
            QTest::qWait(300);
            QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
            const bool saved = screen.save(QString::fromStdString(path_text(out / "tasks_tooltip.png")));
            std::printf("%s %s\n", path_text(out / "tasks_tooltip.png").c_str(), saved ? "ok" : "FAILED");
            ok &= saved;
            QToolTip::hideText();
            break;
        }
    }
    QTest::mouseClick(window.tasks_page->task_pagination->next_button(), Qt::LeftButton);
    QTest::qWait(100);
    ok &= save(&window, out / "tasks_page2.png");
    window.resize(least_width, least_height);
    QTest::qWait(200);
    ok &= save(&window, out / "tasks_minimum.png");

    // The same page in rehearsal mode, at full and at minimum size, and the
    // settings page with its switch on.
    QTest::mouseClick(window.tasks_page->task_pagination->previous_button(), Qt::LeftButton);
    if (window.set_rehearsal_mode(true, false)) {
        window.resize(std::min(1920, area.width()), std::min(1080, area.height()));
        QTest::qWait(200);
        ok &= save(&window, out / "tasks_rehearsal.png");
        window.resize(least_width, least_height);
        QTest::qWait(200);
        ok &= save(&window, out / "tasks_rehearsal_minimum.png");
        window.resize(std::min(1920, area.width()), std::min(1080, area.height()));
        window.switch_page(4);
        QTest::qWait(200);
        ok &= save(&window, out / "settings_rehearsal.png");
        window.switch_page(3);
        QTest::qWait(200);
        ok &= save(&window, out / "records_rehearsal.png");
        window.set_rehearsal_mode(false, false);
        window.switch_page(2);
    } else {
        std::printf("rehearsal mode FAILED\n");
        ok = false;
    }
    window.resize(std::min(1920, area.width()), std::min(1080, area.height()));

    // The update boxes.
    UpdateRelease release;
    release.version = "V1.0.6";
    release.version_code = APP_VERSION_CODE + 1;
    release.size = 3 * 1048576 + 400000;
    release.notes = "修复发布记录分页；任务表格导入支持更多列。";
    auto offer = make_question_box(&window, QString::fromUtf8(UPDATE_FOUND_TITLE),
                                   QString::fromStdString(update_question_text(release)), DefaultAnswer::Yes);
    offer->show();
    QTest::qWait(100);
    ok &= save(offer.get(), out / "update_offer.png");
    offer->hide();
    struct Box {
        QMessageBox::Icon icon;
        const char* title;
        std::string text;
        const char* file;
    } boxes[] = {
        {QMessageBox::Information, "检查更新", update_up_to_date_message(APP_VERSION), "update_latest.png"},
        {QMessageBox::Warning, "检查更新失败", "无法读取版本信息：无法连接 https://updates.orvane.example/downloads/updates/velmora-publisher/latest.json：连接超时", "update_check_failed.png"},
        {QMessageBox::Critical, "更新下载失败", "差分包 SHA256 校验失败，已拒绝安装。", "update_download_failed.png"},
        {QMessageBox::Critical, "无法安装更新", "缺少独立更新程序“assets\\updater.exe”，无法安全替换主程序。", "update_no_updater.png"},
    };
    for (const auto& b : boxes) {
        auto box = make_message_box(&window, b.icon, QString::fromUtf8(b.title), QString::fromStdString(b.text));
        box->show();
        QTest::qWait(100);
        ok &= save(box.get(), out / b.file);
        box->hide();
    }

    AccountActions actions;
    actions.close_profile_chrome = [](const std::string&) {};
    GroupManagementDialog groups(store, actions.close_profile_chrome, prompt);
    groups.show();
    QTest::qWait(200);
    ok &= save(&groups, out / "groups.png");

    BatchGroupDialog batch(store.groups(), 3, "美妆");
    batch.show();
    QTest::qWait(100);
    ok &= save(&batch, out / "batch_group.png");

    // The dialog's two states; the stand-in creation only fills the record.
    actions.create_and_launch = [&](const std::string& group, const std::string& label) {
        Account a;
        a.name = label;
        a.group = group;
        a.port = 11570;
        a.profile_dir = path_text(profiles_root(dir.path()) / path_from_text(label));
        return a;
    };
    actions.confirm_login = [](const Account& a) { return a; };
    AddAccountDialog add(actions, store.groups(), prompt);
    add.show();
    QTest::qWait(100);
    ok &= save(&add, out / "add_account.png");
    add.label_edit->setText(QStringLiteral("餐饮二号"));
    add.create_profile();
    QTest::qWait(100);
    ok &= save(&add, out / "add_account_waiting.png");

    auto confirm = make_question_box(&window, QStringLiteral("删除账号"),
                                     QStringLiteral("确定删除账号“小店日常”吗？\n\n将同时关闭该账号浏览器，并永久删除对应的浏览器分身文件夹和本地登录数据。\n此操作不会影响其他账号。"),
                                     DefaultAnswer::No);
    confirm->show();
    QTest::qWait(100);
    ok &= save(confirm.get(), out / "confirm_delete.png");
    confirm->hide();
    auto info = make_message_box(&window, QMessageBox::Information, QStringLiteral("设置完成"),
                                 QStringLiteral("已将 3 个账号移动到“美妆”。"));
    info->show();
    QTest::qWait(100);
    ok &= save(info.get(), out / "information.png");
    info->hide();
    auto rename = make_text_input(&groups, QStringLiteral("修改分组名称"), QStringLiteral("新的分组名称"),
                                  QStringLiteral("餐饮探店"));
    rename->show();
    QTest::qWait(100);
    ok &= save(rename.get(), out / "rename_group.png");
    rename->hide();

    window.resize(std::min(1920, area.width()), std::min(1080, area.height()));
    ok &= render_records_screens(window, store, prompt, dir.path(), out);
    // The proxy manager with a proxy in every state, the editor before and
    // after a paste, and the assignment of a proxy to a group.
    AccountService service(dir.path(), store);
    {
        ProxyManagerDialog manager(service, store, prompt);
        manager.show();
        QTest::qWait(200);
        ok &= save(&manager, out / "proxy_manager.png");
        manager.resize(manager.minimumSize());
        QTest::qWait(200);
        ok &= save(&manager, out / "proxy_manager_minimum.png");
        manager.hide();

        ProxyEditorDialog editor(service, std::nullopt, prompt);
        editor.show();
        QTest::qWait(100);
        ok &= save(&editor, out / "proxy_editor.png");
        editor.proxy_edit->setText(QStringLiteral("http://quorvik0731:Secret-99@proxy-cq.example-supplier.net:33128"));
        editor.name_edit->setText(QStringLiteral("重庆静态IP"));
        QTest::qWait(100);
        ok &= save(&editor, out / "proxy_editor_pasted.png");
        editor.proxy_edit->setText(QStringLiteral("1.2.3.4：8080"));
        QTest::qWait(100);
        ok &= save(&editor, out / "proxy_editor_incomplete.png");
        editor.resize(editor.minimumSize());
        QTest::qWait(100);
        ok &= save(&editor, out / "proxy_editor_minimum.png");
        editor.hide();

        ProxyEditorDialog edit_existing(service, store.proxies().front(), prompt);
        edit_existing.show();
        QTest::qWait(100);
        ok &= save(&edit_existing, out / "proxy_editor_existing.png");
        edit_existing.hide();

        const ProxyChoices choices = proxy_choices(store, "美妆");
        QStringList labels;
        for (const auto& label : choices.labels) labels << QString::fromStdString(label);
        auto assign = make_item_choice(&groups, QStringLiteral("设置“美妆”分组代理"), QStringLiteral("选择代理IP"), labels,
                                       choices.current);
        assign->show();
        QTest::qWait(100);
        ok &= save(assign.get(), out / "proxy_assign.png");
        if (auto* combo = assign->findChild<QComboBox*>()) {
            combo->showPopup();
            QTest::qWait(200);
            QPixmap popup = combo->view()->window()->grab();
            QPixmap both(std::max(assign->width(), popup.width()), assign->height() + popup.height());
            both.fill(Qt::white);
            QPainter painter(&both);
            painter.drawPixmap(0, 0, assign->grab());
            painter.drawPixmap(0, assign->height(), popup);
            painter.end();
            ok &= both.save(QString::fromStdString(path_text(out / "proxy_assign_open.png")));
            combo->hidePopup();
        }
        assign->hide();

        auto passed = make_message_box(&manager, QMessageBox::Information, QStringLiteral("代理检测通过"),
                                       QStringLiteral("本机公网IP：116.22.8.9\n实际出口IP：23.94.12.8\n识别地区：美国 · 洛杉矶\n"
                                                      "连接耗时：2318 ms\n有效期：2027-03-01\n"
                                                      "白名单、TikTok Studio、真实 Chrome 出口：全部通过"));
        passed->show();
        QTest::qWait(100);
        ok &= save(passed.get(), out / "proxy_test_passed.png");
        passed->hide();
    }

    // The busy box of a background run, caught half-way.
    std::vector<std::function<void()>> slow;
    for (int i = 0; i < 12; ++i) slow.push_back([] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); });
    QTimer::singleShot(1200, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->isVisible() && top->windowTitle() == QStringLiteral("请稍候")) ok &= save(top, out / "busy.png");
        }
    });
    run_in_background(&window, std::move(slow), [](int done, int total) {
        return QStringLiteral("正在关闭所选账号的浏览器（%1 / %2）").arg(done).arg(total);
    });

    // The task wizard at its initial size: every step, both material panels,
    // a filled caption pool and the timed rules.
    {
        const fs::path media = dir.path() / "素材";
        for (int i = 0; i < 23; ++i) {
            fs::create_directories(media / ("第" + std::to_string(i % 4 + 1) + "批"));
            std::ofstream(media / ("第" + std::to_string(i % 4 + 1) + "批") / ("夏日新品_" + std::to_string(i) + ".mp4")) << "v";
        }
        TaskService service(dir.path());
        WizardOwner owner;
        owner.store = &store;
        owner.app_dir = dir.path();
        owner.prompt = &prompt;
        auto shoot = [&](PublishTaskDialog& d, const char* file) {
            QTest::qWait(150);
            ok &= save(&d, out / file);
        };
        PublishTaskDialog local(service, store.accounts(), owner, &window);
        local.show();
        local.task_name_edit->setText(QStringLiteral("7月新品矩阵推广"));
        shoot(local, "wizard_step1_basic.png");
        local.go_next();
        shoot(local, "wizard_step2_accounts.png");
        local.go_next();
        local.folder_edit->setText(QString::fromStdString(path_text(media)));
        local.go_next();
        for (int i = 0; i < 200 && local.scanning(); ++i) QTest::qWait(20);
        shoot(local, "wizard_step3_local.png");
        local.go_next();
        local.settings_tabs->setCurrentIndex(1);
        CopyPool pool;
        for (int i = 0; i < 8; ++i)
            pool.push_back(CopyEntry{i % 3 == 2 ? std::string() : "夏日新品_" + std::to_string(i) + ".mp4",
                                     "夏天就该有一件清爽的新品，第 " + std::to_string(i + 1) +
                                         " 条文案：轻薄透气，通勤出游都合适，评论区告诉我你最喜欢哪个颜色！",
                                     "#夏日穿搭 #新品推荐 #好物分享"});
        local.set_copy_pool(pool);
        local.caption_edit->setPlainText(QStringLiteral("夏日新品上新，点击了解更多"));
        local.topic_edit->setPlainText(QStringLiteral("#夏日 #新品"));
        shoot(local, "wizard_step4_copy_pool.png");
        local.copy_mode_combo->setCurrentIndex(2);
        shoot(local, "wizard_step4_ai.png");
        local.settings_tabs->setCurrentIndex(3);
        local.publish_mode_combo->setCurrentIndex(1);
        local.hour_spins[9]->setValue(2);
        local.hour_spins[20]->setValue(1);
        shoot(local, "wizard_step4_rules_timed.png");
        local.settings_tabs->setCurrentIndex(0);
        local.music_mode_combo->setCurrentIndex(2);
        shoot(local, "wizard_step4_content.png");
        local.settings_tabs->setCurrentIndex(2);
        shoot(local, "wizard_step4_location.png");
        local.resize(local.minimumSize());
        local.settings_tabs->setCurrentIndex(1);
        local.copy_mode_combo->setCurrentIndex(0);
        shoot(local, "wizard_step4_minimum.png");
        local.hide();

        PublishTaskDialog cloud(service, store.accounts(), owner, &window);
        cloud.show();
        cloud.task_name_edit->setText(QStringLiteral("云端混剪任务"));
        cloud.cloud_source_radio->setChecked(true);
        shoot(cloud, "wizard_step1_cloud_source.png");
        cloud.go_next();
        cloud.go_next();
        std::vector<Json> tasks;
        const char* names[] = {"夏日饮品混剪", "门店探店合集（第二季）", "", "新品开箱 15 秒版", "节日促销"};
        for (int i = 0; i < 5; ++i)
            tasks.push_back(Json{{"task_id", "t" + std::to_string(i)}, {"task_name", names[i]}, {"publish_num", 20 + i},
                                 {"complete_num", i == 2 ? 0 : 12 - i}, {"task_type", "混剪"}});
        cloud.show_cloud_tasks(tasks);
        cloud.cloud_table->cellWidget(0, 0)->findChild<QCheckBox*>()->setChecked(true);
        cloud.cloud_table->cellWidget(3, 0)->findChild<QCheckBox*>()->setChecked(true);
        shoot(cloud, "wizard_step3_cloud.png");
        cloud.resize(cloud.minimumSize());
        shoot(cloud, "wizard_step3_cloud_minimum.png");
        cloud.hide();
    }
    window.close();
    return ok ? 0 : 1;
}
