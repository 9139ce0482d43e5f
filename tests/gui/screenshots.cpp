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
#include "update_core/update_texts.h"
#include "gui/widgets/background_work.h"
#include "gui/widgets/prompt.h"
#include "app/style.h"
#include "common/app_info.h"
#include "scripted_prompt.h"
#include "store/json_store.h"
#include "support/test_support.h"

#include <QApplication>
#include <QFont>
#include <QInputDialog>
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
        // The window as it opens on a screen below the minimum size.
        window.switch_page(1);
        QTest::qWait(200);
        ok &= save(&window, out / "accounts_small_screen.png");
        std::printf("screen %dx%d, window %dx%d, minimum %dx%d\n", area.width(), area.height(), window.width(),
                    window.height(), window.minimumWidth(), window.minimumHeight());
        window.close();
        return ok ? 0 : 1;
    }
    window.resize(std::min(1920, area.width()), std::min(1080, area.height()));
    QTest::qWait(200);
    ok &= save(&window, out / "dashboard.png");
    window.switch_page(1);
    QTest::qWait(200);
    ok &= save(&window, out / "accounts.png");
    // The second page holds the long nicknames and ids.
    QTest::mouseClick(window.accounts_page->account_pagination->next_button(), Qt::LeftButton);
    QTest::qWait(200);
    ok &= save(&window, out / "accounts_page2.png");
    window.resize(MINIMUM_WIDTH, MINIMUM_HEIGHT);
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
    window.resize(MINIMUM_WIDTH, MINIMUM_HEIGHT);
    QTest::qWait(200);
    ok &= save(&window, out / "settings_minimum.png");
    window.update_status_label->setText(QString::fromStdString(update_status_initial(APP_VERSION)));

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
        local.resize(WIZARD_MIN_WIDTH, WIZARD_MIN_HEIGHT);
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
        cloud.resize(WIZARD_MIN_WIDTH, WIZARD_MIN_HEIGHT);
        shoot(cloud, "wizard_step3_cloud_minimum.png");
        cloud.hide();
    }
    window.close();
    return ok ? 0 : 1;
}
