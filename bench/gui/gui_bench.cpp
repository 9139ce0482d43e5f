// Times refresh_dashboard and refresh_account_table on a large matrix, and
// measures how long the event loop stalls while ticked accounts move to
// another group: gui_bench [accounts] [task sheets]. Run with
// QT_QPA_PLATFORM=offscreen. The task sheets are not workbooks at all: the
// refreshes must not open them.
#include "gui/accounts/accounts_page.h"
#include "gui/accounts/batch_group_dialog.h"
#include "gui/main_window.h"
#include "gui/widgets/pagination_bar.h"
#include "gui/widgets/prompt.h"
#include "common/app_info.h"
#include "store/json_store.h"
#include "support/test_support.h"
#include "stall_meter.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace orvane;

namespace {

template <typename F>
double time_ms(F&& f, int repeat = 1) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / repeat;
}

void run(int account_count, int sheet_count) {
    orvane::testing::TempDir dir;
    const int group_count = 10;
    {
        // The accounts are written as a document and read once: the set-up is
        // not what is measured.
        Json doc = JsonStore::default_document();
        for (int g = 1; g < group_count; ++g) doc["groups"].push_back("分组" + std::to_string(g));
        Json rows = Json::array();
        for (int i = 0; i < account_count; ++i) {
            Account a;
            a.name = "账号" + std::to_string(i);
            a.group = i % group_count == 0 ? "未分组" : "分组" + std::to_string(i % group_count);
            a.profile_dir = path_text(profiles_root(dir.path()) / path_from_text(a.name));
            a.port = 11555 + i % 445;
            a.tiktok_id = "id_" + std::to_string(i);
            a.status = i % 3 ? ACCOUNT_STATUS_OK : ACCOUNT_STATUS_WAITING;
            rows.push_back(a.to_json());
        }
        doc["accounts"] = rows;
        fs::create_directories(config_file(dir.path()).parent_path());
        std::ofstream(config_file(dir.path()), std::ios::binary) << dump_pretty(doc);
    }
    JsonStore store(config_file(dir.path()));
    fs::create_directories(task_sheets_dir(dir.path()));
    const int per_sheet = 5;
    for (int s = 0; s < sheet_count; ++s) {
        const std::string file = "任务" + std::to_string(1000 + s) + ".xlsx";
        std::ofstream(task_sheets_dir(dir.path()) / path_from_text(file)) << "not a workbook";
        std::vector<std::string> names;
        for (int k = 0; k < per_sheet; ++k) names.push_back("账号" + std::to_string((s * per_sheet + k) % account_count));
        Json settings = Json::object();
        settings["daily_count"] = 3;
        store.register_task_batch(file, {file}, "顺序发布", 1, settings, names);
    }

    Prompt prompt;
    MainWindowOptions options;
    options.app_dir = dir.path();
    options.store = &store;
    options.prompt = &prompt;
    options.quit_on_close = false;
    options.available_area = QRect(0, 0, 1920, 1080);
    double first = 0;
    std::unique_ptr<MainWindow> window;
    // The constructor's refresh is the first dashboard refresh of the day: it
    // creates every (sheet, account) counter.
    first = time_ms([&] { window = std::make_unique<MainWindow>(options); });
    // Shown at its laid-out size, so that the table has the rows in view an
    // operator has.
    window->show();
    window->switch_page(1);
    QApplication::processEvents();
    double dashboard = time_ms([&] { window->refresh_dashboard(); }, 10);
    AccountsPage* page = window->accounts_page;
    double table_page = time_ms([&] { page->refresh_account_table(); }, 10);
    page->account_pagination->size_combo()->setCurrentIndex(4);
    // The operator's choice of "全部": the first table with every row.
    double table_all_first = time_ms([&] { emit page->account_pagination->size_combo()->activated(4); });
    double table_all = time_ms([&] { page->refresh_account_table(); }, 5);
    std::printf("%4d accounts, %3d sheets (%d pairs): window+first refresh %.1f ms, refresh_dashboard %.1f ms, "
                "refresh_account_table 15/page %.1f ms, all %d rows: first %.1f ms, again %.1f ms\n",
                account_count, sheet_count, sheet_count * per_sheet, first, dashboard, table_page, account_count,
                table_all_first, table_all);
}

// Accepts every dialog (the batch group dialog with the last group) and
// answers every message box at once.
class AcceptingPrompt : public Prompt {
public:
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString&, const QString& text) override {
        std::printf("warning: %s\n", text.toUtf8().constData());
    }
    void critical(QWidget*, const QString&, const QString& text) override {
        std::printf("critical: %s\n", text.toUtf8().constData());
    }
    bool question(QWidget*, const QString&, const QString&, DefaultAnswer) override { return true; }
    int exec_dialog(QDialog* dialog) override {
        if (auto* batch = qobject_cast<BatchGroupDialog*>(dialog)) {
            batch->group_combo->setCurrentIndex(batch->group_combo->count() - 1);
        }
        return QDialog::Accepted;
    }
};

using bench::measure_stall;
using bench::StallFigures;

// Moves `count` ticked accounts to another group through the page, with the
// real browser closing (no Chrome runs, so each close costs only its fixed
// settling time).
void run_move(int count) {
    orvane::testing::TempDir dir;
    JsonStore store(config_file(dir.path()));
    store.add_group("目标分组");
    for (int i = 0; i < count; ++i) {
        Account a;
        a.name = "移动账号" + std::to_string(i);
        a.profile_dir = path_text(profiles_root(dir.path()) / path_from_text(a.name));
        a.port = 11555 + i;
        a.status = ACCOUNT_STATUS_OK;  // ticked at the first refresh
        store.upsert_account(a);
    }
    AcceptingPrompt prompt;
    MainWindowOptions options;
    options.app_dir = dir.path();
    options.store = &store;
    options.prompt = &prompt;
    options.quit_on_close = false;
    MainWindow window(options);
    window.show();
    AccountsPage* page = window.accounts_page;
    if (page->selected_accounts().size() != static_cast<size_t>(count)) {
        std::printf("move: expected %d ticked accounts, got %zu\n", count, page->selected_accounts().size());
        return;
    }
    const StallFigures f = measure_stall([&] { page->batch_set_account_group(); });
    int moved = 0;
    for (const auto& a : store.accounts()) moved += a.group == "目标分组";
    std::printf("move %d ticked accounts to a group: %.0f ms in all, event loop stall p50 %.1f ms, p99 %.1f ms, "
                "max %.1f ms (%d moved)\n",
                count, f.total_ms, f.p50, f.p99, f.max, moved);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "move") {
        run_move(argc >= 3 ? std::atoi(argv[2]) : 50);
        return 0;
    }
    if (argc >= 3) {
        run(std::atoi(argv[1]), std::atoi(argv[2]));
        return 0;
    }
    run_move(50);
    run(250, 100);
    run(445, 178);  // every port of the debugging range
    run(500, 200);
    run(1000, 400);
    return 0;
}
