// What reaches the publish record store from outside: keywords typed on the
// records page ("%", "_", quotes, NUL bytes) and texts of a record (media
// paths and failure reasons from pages and sheets). Every query is bound,
// so nothing typed changes a statement; a record added comes back whole.
#include "common/app_error.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "publishing/publish_records.h"

#include <cstdlib>

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static PublishRecordStore store(fuzzing::work_folder("records") / "publish_records.db");
    const std::vector<std::string> parts = fuzzing::lines_of(fuzzing::as_text(data, size));
    const std::string& keyword = parts[0];
    const std::string status = parts.size() > 1 ? parts[1] : std::string();
    if (parts.size() > 2) {
        NewPublishRecord record;
        record.task_name = "任务";
        record.account_name = parts[2];
        record.media_path = parts.size() > 3 ? parts[3] : std::string();
        record.failure_reason = keyword;
        record.status = status;
        try {
            const long long id = store.add(record);
            bool found = false;
            for (const PublishRecord& r : store.list_records({}, {}, 10000))
                if (r.id == id) found = r.account_name == record.account_name && r.media_path == record.media_path;
            if (!found) std::abort();
            store.delete_records({id});
        } catch (const AppError&) {
        }
    }
    try {
        (void)store.list_records(keyword, status, static_cast<int>(size % 20000) - 5);
    } catch (const AppError&) {
    }
    return 0;
}
