// Renders the tasks page and the dashboard with the run monitor busy (pairs
// connecting, uploading, waiting for their next post, queued and ended) to
// PNG files for a visual check: gui_monitor_screenshots <output folder>,
// under xvfb-run with the screen size to look at (for example
// -s "-screen 0 1366x768x24"). The window takes the whole screen, then its
// minimum size. Not a test.
#include "app/style.h"
#include "common/app_info.h"
#include "gui/main_window.h"
#include "gui/tasks/run_monitor_view.h"
#include "gui/tasks/tasks_page.h"
#include "gui/widgets/prompt.h"
#include "publishing/queue_fixture.h"
#include "publishing/run_monitor.h"
#include "scripted_prompt.h"
#include "store/json_store.h"
#include "support/test_support.h"
#include "tasks/task_generation.h"

#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QSpinBox>
#include <QTest>

#include <cstdio>

namespace fs = std::filesystem;
using namespace orvane;

namespace {

bool save(QWidget* widget, const fs::path& file) {
    QPixmap shot = widget->grab();
    const bool ok = shot.save(QString::fromStdString(path_text(file)));
    std::printf("%s %dx%d %s\n", path_text(file).c_str(), shot.width(), shot.height(), ok ? "ok" : "FAILED");
    return ok;
}

Json stage(const char* name, long long row, long long rows, std::optional<double> next = std::nullopt) {
    RunStageReport r;
    r.stage = name;
    r.row = row;
    r.rows = rows;
    r.left = rows - row + 1;
    r.next_at = next;
    r.interval_lower = 60;
    r.interval_upper = 120;
    return worker_stage_message(r);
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
    store.set_setting("chrome_path", path_text(dir / "no-chrome"));
    // Sheets and their accounts; the first sheet's second account waits for
    // its first one (one task runs one account at a time).
    const struct {
        const char* sheet;
        std::vector<const char*> accounts;
        int rows;
    } sheets[] = {
        {"夏季美妆推广", {"美妆研究所", "口红试色"}, 6},
        {"城市美食探店合辑", {"城市美食探店日记1"}, 5},
        {"数码开箱", {"手机评测君"}, 3},
        {"宠物日常第二季", {"宠物日常萌趣时光1"}, 4},
        {"旅行日记春季", {"旅行日记"}, 2},
    };
    int port = 11555;
    std::map<std::string, std::string> path_of;
    for (const auto& s : sheets) {
        std::vector<TaskSheetRow> rows;
        std::vector<std::string> names;
        for (const char* account : s.accounts) {
            Account a;
            a.name = account;
            a.profile_dir = path_text(profiles_root(dir.path()) / account);
            a.port = port++;
            a.status = "登录正常";
            store.upsert_account(a);
            names.push_back(account);
            for (int i = 0; i < s.rows; ++i) {
                TaskSheetRow row{};
                row[0] = account;
                row[1] = "/videos/" + std::string(account) + std::to_string(i) + ".mp4";
                rows.push_back(row);
            }
        }
        const fs::path path = task_sheets_dir(dir.path()) / (std::string(s.sheet) + ".xlsx");
        write_task_workbook(path, rows);
        store.register_task_batch(s.sheet, {std::string(s.sheet) + ".xlsx"}, "顺序发布", 1,
                                  Json{{"interval", "60-120"}}, names);
        path_of[s.sheet] = queue_sheet_path(path_text(path));
    }

    orvane::testing::ScriptedPrompt prompt;
    orvane::testing::ScriptedLauncher launcher;
    MainWindowOptions options;
    options.app_dir = dir.path();
    options.store = &store;
    options.prompt = &prompt;
    options.quit_on_close = false;
    options.worker_launcher = &launcher;
    MainWindow window(options);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    window.resize(area.width(), area.height());
    window.show();
    window.dry_run_check->setChecked(true);
    window.worker_spin->setValue(5);
    QTest::qWait(200);

    for (const auto& s : sheets) window.execute_task_file(path_of[s.sheet]);
    QTest::qWaitFor([&] { return launcher.started.size() == 5; }, 5000);
    const double now = now_epoch_seconds();
    auto worker = [&](const char* account) { return launcher.worker(account); };
    if (auto w = worker("旅行日记")) {
        w->send(stage(RUN_STAGE_CONNECTING, 1, 2));
        w->send(stage(RUN_STAGE_UPLOADING, 1, 2));
        w->send(stage(RUN_STAGE_VERIFYING, 1, 2));
        w->finish();
    }
    QTest::qWait(600);
    if (auto w = worker("美妆研究所")) {
        w->send(stage(RUN_STAGE_CONNECTING, 1, 6));
        w->send(stage(RUN_STAGE_UPLOADING, 3, 6));
    }
    QTest::qWait(400);
    if (auto w = worker("美妆研究所")) w->send(stage(RUN_STAGE_WAITING, 4, 6, now + 95));
    if (auto w = worker("城市美食探店日记1")) w->send(stage(RUN_STAGE_UPLOADING, 2, 5));
    if (auto w = worker("手机评测君")) w->send(stage(RUN_STAGE_CONNECTING, 1, 3));
    if (auto w = worker("宠物日常萌趣时光1")) w->send(stage(RUN_STAGE_VERIFYING, 1, 4));
    QTest::qWait(800);

    bool ok = true;
    const std::string size = std::to_string(area.width()) + "x" + std::to_string(area.height());
    window.switch_page(2);
    QTest::qWait(600);
    ok &= save(&window, out / ("monitor_tasks_" + size + ".png"));
    window.switch_page(0);
    QTest::qWait(600);
    ok &= save(&window, out / ("monitor_dashboard_" + size + ".png"));
    window.resize(std::min(MINIMUM_WIDTH, area.width()), std::min(MINIMUM_HEIGHT, area.height()));
    window.switch_page(2);
    QTest::qWait(600);
    ok &= save(&window, out / ("monitor_tasks_minimum_" + size + ".png"));

    // Every pair ends: the monitors say so and the window shows its notice.
    for (const auto& w : launcher.started)
        if (w->alive) w->finish();
    QTest::qWaitFor([&] { return !window.has_active_account_tasks(); }, 5000);
    QTest::qWaitFor([&] { return launcher.started.size() == 6; }, 3000);
    if (launcher.started.size() == 6) launcher.started.back()->finish();
    QTest::qWaitFor([&] { return window.notice_label && window.notice_label->isVisible(); }, 5000);
    window.resize(area.width(), area.height());
    QTest::qWait(700);
    ok &= save(&window, out / ("monitor_tasks_ended_" + size + ".png"));
    window.switch_page(0);
    QTest::qWait(600);
    ok &= save(&window, out / ("monitor_dashboard_ended_" + size + ".png"));
    window.close();
    return ok ? 0 : 1;
}
