// Times the records page's refresh, which the run queue calls after every
// progress message: records_page_bench [records in the store]. The page
// shows the newest 1000; a third are failures, half of them still open.
// Run with QT_QPA_PLATFORM=offscreen. Prints "refresh_ms=<mean of 20>",
// "first_refresh_ms=" and the store reads within it, "store_reads_ms=".
#include "gui/records/records_page.h"
#include "common/app_info.h"
#include "publishing/publish_records.h"
#include "store/json_store.h"
#include "support/test_support.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace orvane;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
    orvane::testing::TempDir dir;
    JsonStore store(config_file(dir.path()));
    PublishRecordStore records(publish_records_db(dir.path()));
    for (int i = 0; i < count; ++i) {
        NewPublishRecord r;
        r.task_path = "/任务表格目录/任务" + std::to_string(i % 20) + ".xlsx";
        r.task_name = "任务" + std::to_string(i % 20);
        r.account_name = "账号" + std::to_string(i % 8);
        r.row_index = i / 2;
        r.media_path = "/素材/账号" + std::to_string(i % 8) + "/第" + std::to_string(i) + "条.mp4";
        r.publish_type = PUBLISH_TYPE_VIDEO;
        r.status = i % 3 == 0 ? PUBLISH_STATUS_FAILED : PUBLISH_STATUS_SUCCESS;
        if (i % 3 == 0) r.failure_reason = "等待视频上传完成超时";
        records.add(r);
    }
    RecordsPageActions actions;
    actions.enqueue_retry = [](const PublishRetryGroup&, bool) { return true; };
    RecordsPage page(&records, store, default_prompt(), dir.path(), actions);
    page.resize(1500, 800);
    page.show();
    auto time_ms = [](auto&& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    const double first = time_ms([&] { page.refresh_publish_records(); });
    double total = 0;
    for (int i = 0; i < 20; ++i) total += time_ms([&] { page.refresh_publish_records(); });
    const double listing = time_ms([&] {
        records.list_records();
        records.retryable_failures();
    });
    std::printf("store_reads_ms=%.1f ", listing);
    std::printf("records=%d shown=%d first_refresh_ms=%.1f refresh_ms=%.1f\n", count,
                static_cast<int>(page.publish_record_checks.size()), first, total / 20);
    return 0;
}
