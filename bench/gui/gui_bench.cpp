// Times refresh_dashboard and refresh_account_table on a large matrix:
// gui_bench [accounts] [task sheets]. Run with QT_QPA_PLATFORM=offscreen.
// The task sheets are not workbooks at all: the refreshes must not open them.
#include "gui/accounts/accounts_page.h"
#include "gui/main_window.h"
#include "gui/widgets/pagination_bar.h"
#include "gui/widgets/prompt.h"
#include "common/app_info.h"
#include "store/json_store.h"
#include "support/test_support.h"

#include <QApplication>
#include <QComboBox>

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
    double first = 0;
    std::unique_ptr<MainWindow> window;
    // The constructor's refresh is the first dashboard refresh of the day: it
    // creates every (sheet, account) counter.
    first = time_ms([&] { window = std::make_unique<MainWindow>(options); });
    double dashboard = time_ms([&] { window->refresh_dashboard(); }, 10);
    AccountsPage* page = window->accounts_page;
    double table_page = time_ms([&] { page->refresh_account_table(); }, 10);
    page->account_pagination->size_combo()->setCurrentIndex(4);
    emit page->account_pagination->size_combo()->activated(4);
    double table_all = time_ms([&] { page->refresh_account_table(); }, 3);
    std::printf("%4d accounts, %3d sheets (%d pairs): window+first refresh %.1f ms, refresh_dashboard %.1f ms, "
                "refresh_account_table 15/page %.1f ms, all %d rows %.1f ms\n",
                account_count, sheet_count, sheet_count * per_sheet, first, dashboard, table_page, account_count,
                table_all);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc >= 3) {
        run(std::atoi(argv[1]), std::atoi(argv[2]));
        return 0;
    }
    run(250, 100);
    run(500, 200);
    run(1000, 400);
    return 0;
}
