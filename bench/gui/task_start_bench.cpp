// How long the window stalls while a task starts: "开始" on one sheet of
// many rows, and "开始运行选中账号" over many sheets, both through the window
// up to the moment the pairs are queued:
//   task_start_bench [rows of the one sheet] [sheets] [rows of each of them]
// (defaults 5000, 30, 2000). The sheets are written by /usr/bin/python3 with
// openpyxl; the workers are stand-ins that run until they are stopped. Run
// with QT_QPA_PLATFORM=offscreen.
#include "gui/main_window.h"
#include "gui/accounts/accounts_page.h"
#include "gui/widgets/prompt.h"
#include "common/app_info.h"
#include "store/json_store.h"
#include "support/test_support.h"
#include "stall_meter.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace orvane;

namespace {

// Shared by the sheet rows, the stored accounts and the check on ticked accounts, so all three
// agree on how many accounts there are.
constexpr int ACCOUNT_COUNT = 5;

// Row i goes to account i % accounts, so the rows are spread evenly. With 5 accounts, row 1234
// names account 4, folder 2, video 01234 and the time 2026-03-03 10:34. The modulo keeps days
// within 1 to 28 and hours within 8 to 21, so every date is valid. The videos are only named here,
// not created.
const char* SHEET_WRITER = R"PY(
import sys
import openpyxl
out, rows, accounts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "TikTok发布任务"
ws.append(["TikTok昵称(必填)", "视频路径(必填)", "视频描述(非必填)", "视频标签(非必填)",
           "添加位置(非必填)", "音乐", "发布时间", "发布类型"])
for i in range(rows):
    ws.append([f"压测账号{i % accounts}", f"/素材/第{i // 500}批/新品展示视频{i:05d}.mp4",
               f"今天给大家分享第{i}条好物推荐，喜欢的朋友记得点赞关注，评论区告诉我你的想法！",
               f"#好物推荐 #春季新品 #第{i % 12}期", "上海市", "random",
               f"2026-03-{1 + i % 28:02d} {8 + i % 14:02d}:{i % 60:02d}", "本地发布"])
wb.save(out)
)PY";

// With -c, Python puts the arguments after the script into sys.argv from index 1, so their order
// here must match the unpacking at the top of the script. A failed run ends the whole bench, as
// there would be nothing to measure.
void write_sheet(const fs::path& out, int rows) {
    const testing::CommandResult run = testing::run_command(
        {"/usr/bin/python3", "-c", SHEET_WRITER, out.string(), std::to_string(rows), std::to_string(ACCOUNT_COUNT)},
        600);
    if (run.exit_code != 0) {
        std::fprintf(stderr, "writing %s failed: %s\n", out.string().c_str(), run.output.c_str());
        std::exit(1);
    }
}

// Workers that do nothing until they are stopped.
class IdleWorker : public WorkerHandle {
public:
    // No process stands behind the handle.
    int pid() const override { return 0; }
    std::vector<Json> poll_messages() override { return {}; }
    bool alive() override { return alive_; }
    int exit_code() const override { return 0; }
    void request_stop() override { alive_ = false; }
    void pause() override {}
    void resume() override {}
    void close_browser() override {}
    void terminate() override { alive_ = false; }
    void kill() override { alive_ = false; }
    void close_channel() override {}

private:
    // Cleared by a stop request, terminate or kill alike, and never set again, so a stopped worker
    // stays stopped. Atomic, so the flag may be read and cleared from different threads.
    std::atomic<bool> alive_{true};
};

class IdleLauncher : public WorkerLauncher {
public:
    // Returns at once whatever the parameters, so the cost of launching real processes stays out
    // of the measured stall.
    std::unique_ptr<WorkerHandle> start(const WorkerParameters&) override { return std::make_unique<IdleWorker>(); }
};

// Answers in place of dialogs: a modal box would wait for a click that nobody gives in an
// unattended run, and the wait would count as part of the start.
class QuietPrompt : public Prompt {
public:
    void information(QWidget*, const QString& title, const QString&) override { report("information", title); }
    void warning(QWidget*, const QString& title, const QString&) override { report("warning", title); }
    void critical(QWidget*, const QString& title, const QString& text) override {
        report("critical", title + QStringLiteral("：") + text);
    }
    // Yes regardless of the default answer, so a confirmation cannot hold up or cancel the start.
    bool question(QWidget*, const QString&, const QString&, DefaultAnswer) override { return true; }

private:
    static void report(const char* kind, const QString& text) {
        std::printf("  (%s: %s)\n", kind, text.toUtf8().constData());
    }
};

using bench::measure_stall;
using bench::StallFigures;

void print(const char* what, const StallFigures& f, size_t pairs) {
    std::printf("%s: %.0f ms until queued (%zu pairs), event loop stall p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", what,
                f.total_ms, pairs, f.p50, f.p99, f.max);
}

// Counts waiting pairs plus started workers, since some pairs may have left the queue by the time
// it is read: 3 waiting and 2 running give 5.
size_t pairs_of(const MainWindow& window) {
    return window.run_queue->queued_keys().size() + static_cast<size_t>(window.run_queue->worker_count());
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication is constructed, which is when Qt picks its platform plugin. A
    // value set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int big_rows = argc >= 2 ? std::atoi(argv[1]) : 5000;
    const int sheet_count = argc >= 3 ? std::atoi(argv[2]) : 30;
    const int sheet_rows = argc >= 4 ? std::atoi(argv[3]) : 2000;

    testing::TempDir dir;
    JsonStore store(config_file(dir.path()));
    for (int i = 0; i < ACCOUNT_COUNT; ++i) {
        Account a;
        // Must match the names the script writes in the first column, numbered from 0.
        a.name = "压测账号" + std::to_string(i);
        a.profile_dir = path_text(profiles_root(dir.path()) / path_from_text(a.name));
        a.port = 11555 + i;
        a.status = ACCOUNT_STATUS_OK;  // ticked at the first refresh
        store.upsert_account(a);
    }
    const fs::path sheets = task_sheets_dir(dir.path());
    fs::create_directories(sheets);
    std::printf("writing the sheets (%d rows, %d x %d rows)…\n", big_rows, sheet_count, sheet_rows);
    const fs::path big = sheets / "大任务.xlsx";
    write_sheet(big, big_rows);
    // Written once, outside the task folder, then copied, so Python runs once for these sheets
    // instead of once per sheet.
    const fs::path one = dir.path() / "一张.xlsx";
    write_sheet(one, sheet_rows);
    for (int s = 0; s < sheet_count; ++s)
        fs::copy_file(one, sheets / path_from_text("批量任务" + std::to_string(100 + s) + ".xlsx"));

    // The window gets plain pointers to the store, prompt and launcher. They are declared before
    // it and so are destroyed after it.
    QuietPrompt prompt;
    IdleLauncher launcher;
    MainWindowOptions options;
    options.app_dir = dir.path();
    options.store = &store;
    options.prompt = &prompt;
    options.quit_on_close = false;
    options.worker_launcher = &launcher;
    options.available_area = QRect(0, 0, 1920, 1080);
    MainWindow window(options);
    window.show();
    window.dry_run_check->setChecked(true);
    window.switch_page(2);
    // Handles the events left by showing the window and switching the page now, so they do not
    // count towards the first measurement.
    QApplication::processEvents();

    const StallFigures one_sheet = measure_stall([&] { window.execute_task_file(path_text(big)); },
                                                 [&] { return window.has_active_account_tasks(); });
    print(("\"开始\" on one sheet of " + std::to_string(big_rows) + " rows").c_str(), one_sheet, pairs_of(window));
    window.stop_all_tasks();
    QApplication::processEvents();
    // Leaves only the copies in the task folder for the second measurement.
    fs::remove(big);

    window.switch_page(1);
    // Toggled only when some account is not ticked, as toggling a full selection could clear it.
    // The count is checked again below, because fewer accounts would measure a smaller start than
    // the one reported.
    if (window.selected_accounts().size() != static_cast<size_t>(ACCOUNT_COUNT))
        window.accounts_page->toggle_all_account_checks();
    if (window.selected_accounts().size() != static_cast<size_t>(ACCOUNT_COUNT)) {
        std::printf("expected %d ticked accounts, got %zu\n", ACCOUNT_COUNT, window.selected_accounts().size());
        return 1;
    }
    // The measurement below ends once page 1 is current, so the window has to leave that page
    // first; otherwise the condition would already hold before the start had done anything.
    window.switch_page(2);
    QApplication::processEvents();
    const StallFigures many = measure_stall([&] { window.start_publish(); },
                                            [&] { return window.current_page() == 1; });
    print(("\"开始运行选中账号\" over " + std::to_string(sheet_count) + " sheets of " + std::to_string(sheet_rows) + " rows").c_str(), many,
          pairs_of(window));
    window.stop_all_tasks();
    window.close();
    return 0;
}
