// The records page with records in every state and the task pool of one
// sheet, for the screenshot program.
#include "screenshots_records.h"

#include "common/app_info.h"
#include "drawn_capture.h"
#include "gui/main_window.h"
#include "gui/records/failure_viewer.h"
#include "gui/records/records_page.h"
#include "gui/records/task_pool_dialog.h"
#include "net/cdp_client.h"
#include "publishing/publish_records.h"
#include "sandbox/studio_sandbox.h"
#include "support/chromium_fixture.h"
#include "store/json_store.h"
#include "tasks/xlsx/sheet_support.h"

#include <QPixmap>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>


#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace orvane {

namespace {

// grab() paints the widget into a pixmap on its own, so another window lying over it doesn't
// matter. A failed write is printed and returned, not thrown: the caller folds the result into its
// own flag and goes on to the next picture.
bool save_png(QWidget* widget, const fs::path& file) {
    QPixmap shot = widget->grab();
    const bool ok = shot.save(QString::fromStdString(path_text(file)));
    std::printf("%s %dx%d %s\n", path_text(file).c_str(), shot.width(), shot.height(), ok ? "ok" : "FAILED");
    return ok;
}

// One publishing attempt to be turned into a record. row is the zero-based index into the sheet's
// rows, and account has to be the one that row carries, accounts[row % 3]: row 4 belongs to
// accounts[1]. stage, reason and advice are empty for a success.
struct Outcome {
    const char* account;
    int row;
    const char* status;
    const char* stage;
    const char* reason;
    const char* advice;
    const char* at;
};

// A real picture of the sandbox's upload page, taken as a failed row takes
// it: the publishing window's size, one location typed. Nothing when no
// Chromium is there.
std::optional<PageCapture> sandbox_capture() {
    try {
        StudioSandbox sandbox;
        sandbox.set_switch("no_location_candidate", true);
        orvane::testing::ChromiumOptions options;
        options.extra_switches = {"--window-size=1920,1080"};
        orvane::testing::ChromiumProcess chrome(options);
        auto browser = CdpBrowser::attach(chrome.port(), Millis(10000));
        auto page = browser->latest_page(Millis(10000));
        page->navigate(sandbox.url("/login/signin?account=美妆研究所"), LoadMode::eager, Millis(15000));
        // An eager navigation can return before the sign-in has moved on to the studio, so the
        // address is polled, up to 100 times with 100 ms between tries. Running out of tries is no
        // error here: the upload page is opened next in any case.
        for (int i = 0; i < 100 && page->url(Millis(5000)).find("/tiktokstudio") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        page->navigate(sandbox.url("/tiktokstudio/upload?from=webapp"), LoadMode::full, Millis(15000));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (auto box = page->find("input[type=\"text\"]", Millis(3000))) box->type_text("西湖音乐喷泉", true, Millis(5000));
        return capture_failure_page(*page, Millis(15000));
    } catch (const std::exception& e) {
        // A standard exception, from a browser that doesn't start to a page that times out, ends
        // here and becomes an empty result, for which the caller takes a drawn picture.
        std::printf("no sandbox picture: %s\n", e.what());
        return std::nullopt;
    }
}

}  // namespace

bool render_records_screens(MainWindow& window, JsonStore& store, Prompt& prompt, const fs::path& app_dir,
                            const fs::path& out) {
    if (!window.publish_record_store) return false;
    PublishRecordStore& records = *window.publish_record_store;
    const fs::path sheet = task_sheets_dir(app_dir) / path_from_text("新品试用合集.xlsx");
    const char* accounts[] = {"小店日常", "美妆研究所", "口红试色"};
    Json rows = Json::array();
    // Row i goes to account i % 3, on day 1 + i / 4 at hour 10 + i % 4. Row 5 so gets accounts[2]
    // and 2026-03-02 11:30, and its outcome below is stamped 11:31:44, shortly after.
    for (int i = 0; i < 12; ++i) {
        const std::string media = "D:\\素材\\新品试用\\" + std::string(accounts[i % 3]) + "\\新品试用第" +
                                  std::to_string(i + 1) + "条_1080p_竖屏.mp4";
        rows.push_back(Json::array({accounts[i % 3], media, "新品试用｜今天分享一款超好用的夏季防晒", "#防晒 #夏季护肤",
                                    "", "", "2026-03-0" + std::to_string(1 + i / 4) + " 1" + std::to_string(i % 4) + ":30",
                                    "本地发布"}));
    }
    orvane::testing::make_openpyxl_workbook(sheet, orvane::testing::task_sheet_layout(rows));
    // The order counts: failures collects the ids of the failed entries as they come, and the
    // viewer below takes the third, row 4's. Row 1 fails and later succeeds, so one row has two
    // records; rows 7 to 11 have none.
    const Outcome outcomes[] = {
        {"小店日常", 0, PUBLISH_STATUS_SUCCESS, "", "", "", "2026-03-01 10:31:05"},
        {"美妆研究所", 1, PUBLISH_STATUS_FAILED, "素材上传", "等待视频上传完成超时",
         "请确认视频路径存在、文件可正常播放，并检查发布页是否已完整加载。", "2026-03-01 11:32:40"},
        {"美妆研究所", 1, PUBLISH_STATUS_SUCCESS, "", "", "", "2026-03-01 14:02:11"},
        {"口红试色", 2, PUBLISH_STATUS_FAILED, "账号登录", "账号登录已失效，请重新扫码登录。",
         "请在账号中心进入创作者中心重新扫码登录，然后执行运行前检测。", "2026-03-01 12:30:18"},
        {"小店日常", 3, PUBLISH_STATUS_SUCCESS, "", "", "", "2026-03-01 13:30:52"},
        {"美妆研究所", 4, PUBLISH_STATUS_FAILED, "位置挂载", "发布页没有提供位置输入框",
         "请点击任务列表“编辑”，确认位置值可在发布页搜索；不需要权限选项时，将位置模式和位置范围设为“无”。若仍无候选，请缩短地点关键词后重试。",
         "2026-03-02 10:33:09"},
        {"口红试色", 5, PUBLISH_STATUS_SUCCESS, "", "", "", "2026-03-02 11:31:44"},
        {"小店日常", 6, PUBLISH_STATUS_FAILED, "发布结果核验", "发布后作品数没有变化，核验未通过",
         "请进入创作者中心确认作品是否进入审核；确认未发布后再重新开始任务。", "2026-03-02 12:35:27"},
    };
    std::vector<long long> failures;
    for (const auto& o : outcomes) {
        NewPublishRecord r;
        r.task_name = "新品试用合集";
        r.task_path = path_text(sheet);
        r.account_name = o.account;
        r.row_index = o.row;
        r.media_path = rows[o.row][1].get<std::string>();
        r.publish_type = PUBLISH_TYPE_VIDEO;
        r.status = o.status;
        r.failure_stage = o.stage;
        r.failure_reason = o.reason;
        r.failure_advice = o.advice;
        r.created_at = o.at;
        const long long id = records.add(r);
        if (std::string(o.status) == PUBLISH_STATUS_FAILED) failures.push_back(id);
    }
    // Pictures of the failures: the location failure's a real one.
    const PageCapture real = sandbox_capture().value_or(orvane::testing::drawn_capture(1280, 625, QStringLiteral("TikTok Studio")));
    const FailurePictures pictures = records.failure_pictures();
    // The four failures share one capture, whichever of the two sources it came from.
    for (long long id : failures) pictures.save(id, real);

    bool ok = true;
    window.switch_page(3);
    // Runs the event loop for a moment, so that pending layout and paint events are handled before
    // the picture is taken.
    QTest::qWait(200);
    ok &= save_png(&window, out / "records.png");
    const QSize before = window.size();
    window.resize(window.minimumSize());
    QTest::qWait(200);
    ok &= save_png(&window, out / "records_minimum.png");
    window.resize(before);

    // As it is once the run queue takes retries: the retry buttons enabled.
    RecordsPageActions actions;
    // Accepts every group and queues nothing, so the page can be shown without a run queue.
    actions.enqueue_retry = [](const PublishRetryGroup&, bool) { return true; };
    RecordsPage page(&records, store, prompt, app_dir, actions);
    page.resize(1500, 760);
    page.show();
    page.refresh_publish_records();
    QTest::qWait(200);
    ok &= save_png(&page, out / "records_with_queue.png");
    page.hide();

    // The callback does nothing and returns 0, so no retry can start from the dialog.
    TaskPoolDialog pool(records, path_text(sheet), [](const std::vector<long long>&) { return 0; }, prompt, &window);
    QSignalSpy loaded(&pool, &TaskPoolDialog::loaded);
    pool.show();
    // The spy is connected before show(), and its count is looked at first, because wait() only
    // notices a signal that comes after it is called: had loading ended during show(), it would
    // sit out the full 10 seconds.
    if (loaded.count() == 0) loaded.wait(10000);
    pool.select_rows({1});
    QTest::qWait(200);
    ok &= save_png(&pool, out / "task_pool.png");
    pool.resize(pool.minimumSize());
    QTest::qWait(200);
    ok &= save_png(&pool, out / "task_pool_minimum.png");
    pool.hide();

    // The viewer of the location failure's picture, at its size and at its
    // minimum.
    if (auto picture = pictures.find(failures[2])) {
        // These texts repeat the outcome of row 4 by hand and must be changed together with it.
        FailureViewer viewer(*picture,
                             failure_viewer_summary("美妆研究所", "2026-03-02 10:33:09", "位置挂载", "发布页没有提供位置输入框"),
                             &window);
        viewer.show();
        QTest::qWait(200);
        ok &= save_png(&viewer, out / "failure_viewer.png");
        viewer.resize(viewer.minimumSize());
        QTest::qWait(200);
        ok &= save_png(&viewer, out / "failure_viewer_minimum.png");
        viewer.hide();
    } else {
        // A picture was saved for this id above, so not finding it counts as a failure of the run.
        ok = false;
    }
    return ok;
}

}  // namespace orvane
