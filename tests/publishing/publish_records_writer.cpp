// A second process on the record database: adds or lists records the way a
// publishing worker and the window do, so tests can run several at once.
//
// usage: publish_records_writer DATABASE add ACCOUNT COUNT
//        publish_records_writer DATABASE add-keyed ACCOUNT COUNT
//          (successes keyed by their row: every process writes the same keys)
//        publish_records_writer DATABASE list ROUNDS
#include "publishing/publish_records.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    using namespace orvane;
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DATABASE add ACCOUNT COUNT | DATABASE list ROUNDS\n", argv[0]);
        return 2;
    }
    try {
        PublishRecordStore store(argv[1]);
        std::string mode = argv[2];
        if (mode == "add" && argc >= 5) {
            std::string account = argv[3];
            int count = std::stoi(argv[4]);
            for (int i = 0; i < count; ++i) {
                bool failed = i % 3 == 0;
                NewPublishRecord r;
                r.task_name = "并发任务";
                r.task_path = "/tasks/并发任务.xlsx";
                r.account_name = account;
                r.row_index = i;
                r.media_path = "/videos/" + account + "-" + std::to_string(i) + ".mp4";
                r.publish_type = PUBLISH_TYPE_VIDEO;
                r.status = failed ? PUBLISH_STATUS_FAILED : PUBLISH_STATUS_SUCCESS;
                r.failure_reason = failed ? "等待视频上传完成超时" : "";
                store.add(r);
            }
            std::printf("added %d\n", count);
            return 0;
        }
        if (mode == "add-keyed" && argc >= 5) {
            int count = std::stoi(argv[4]);
            for (int i = 0; i < count; ++i) {
                NewPublishRecord r;
                r.task_name = "并发任务";
                r.task_path = "/tasks/并发任务.xlsx";
                r.account_name = argv[3];
                r.row_index = i;
                r.media_path = "/videos/" + std::to_string(i) + ".mp4";
                r.publish_type = PUBLISH_TYPE_VIDEO;
                r.status = PUBLISH_STATUS_SUCCESS;
                r.attempt_key = publish_attempt_key(r.task_path, r.account_name, i, 1000.0 + i);
                store.add(r);
            }
            std::printf("added %d\n", count);
            return 0;
        }
        if (mode == "list") {
            int rounds = std::stoi(argv[3]);
            size_t seen = 0;
            for (int i = 0; i < rounds; ++i) {
                seen = store.list_records("", "", PUBLISH_RECORDS_MAX_LIMIT).size();
                store.retryable_failures();
            }
            std::printf("listed %zu\n", seen);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 2;
}
