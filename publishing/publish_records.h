#pragma once

#include "common/json.h"
#include "publishing/failure_pictures.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace orvane {

inline constexpr const char* PUBLISH_STATUS_SUCCESS = "成功";
inline constexpr const char* PUBLISH_STATUS_FAILED = "失败";
// Submitted, or perhaps submitted, and not found on the content page yet:
// never published again by itself, never offered with the failures.
inline constexpr const char* PUBLISH_STATUS_PENDING = "待核验";
// The records page's "every status" choice: no status filter.
inline constexpr const char* PUBLISH_STATUS_ALL = "全部状态";
inline constexpr const char* PUBLISH_TYPE_VIDEO = "本地视频";
inline constexpr const char* PUBLISH_TYPE_IMAGE = "本地图片";

inline constexpr int PUBLISH_RECORDS_DEFAULT_LIMIT = 1000;
inline constexpr int PUBLISH_RECORDS_MAX_LIMIT = 10000;
// The layout version this program writes into the database header.
// 2: publish_retryable, the failures still awaiting a retry.
// 3: attempt_key, unique: a confirmed attempt is recorded once, whoever
//    (the worker, or a replay of its journal) writes it first.
inline constexpr int PUBLISH_RECORDS_SCHEMA_VERSION = 3;

// One outcome to record; fields are set by name at the call site.
struct NewPublishRecord {
    std::string task_name;
    std::string task_path;
    std::string account_name;
    long long row_index = 0;
    std::string media_path;
    std::string publish_type;
    std::string status;
    std::string failure_stage;
    std::string failure_reason;
    std::string failure_advice;
    // Empty: the local time now, "2025-03-01 08:05:09".
    std::string created_at;
    // Empty for an outcome that may be recorded more than once (failures).
    // Otherwise the attempt's own key (publish_attempt_key): a second record
    // with the same key is not added.
    std::string attempt_key;
};

// The key of one attempt of one sheet row of one account: the same text for
// the worker that records the attempt's success and for a replay of the
// journal line that carries it, and a different one for every other attempt.
std::string publish_attempt_key(const std::string& task_path, const std::string& account_name, long long row_index,
                                double attempt_started_at);

// One record as read back: every column by name.
struct PublishRecord {
    long long id = 0;
    std::string task_name;
    std::string task_path;
    std::string account_name;
    long long row_index = 0;
    std::string media_path;
    std::string publish_type;
    std::string status;
    std::string failure_stage;
    std::string failure_reason;
    std::string failure_advice;
    std::string created_at;

    // {"id": ..., "task_name": ..., ...} in column order.
    Json to_json() const;
    bool operator==(const PublishRecord&) const = default;
};

// The publish outcomes in "assets/publish_records.db", shared by every
// publishing worker process and the window. Each process builds its own
// instance on the same file. Every operation opens a connection of its own,
// so SQLite's locking (write-ahead log, 20 s busy wait) orders threads and
// processes alike: a read never queues behind a write that is itself waiting
// for another process's lock.
//
// Database failures raise AppError with SQLite's reason.
class PublishRecordStore {
public:
    // Creates the parent folder, the table and its indexes when missing.
    explicit PublishRecordStore(std::filesystem::path database);

    const std::filesystem::path& path() const { return path_; }

    // The id of the new record; with an attempt key already stored, nothing
    // is added and the id is that of the stored record (`added` says which).
    long long add(const NewPublishRecord& record, bool* added = nullptr);

    // Newest first. The keyword (trimmed) keeps records whose account, task
    // name, media path or failure reason contains it, as an SQL LIKE pattern
    // between two "%": "%" and "_" in it act as wildcards. An empty status or
    // PUBLISH_STATUS_ALL keeps every status. The limit is clamped to 1-10000.
    std::vector<PublishRecord> list_records(const std::string& keyword = {}, const std::string& status = {},
                                   int limit = PUBLISH_RECORDS_DEFAULT_LIMIT);

    // The latest record of every (account, row) of one task sheet, by row
    // then id. The path is made absolute and resolved before it is compared.
    std::vector<PublishRecord> latest_for_task(const std::filesystem::path& task_path);

    // Failures that no later outcome of the same sheet text, account and row
    // followed, oldest first; only among `ids` when that list is not empty.
    std::vector<PublishRecord> retryable_failures(const std::vector<long long>& ids = {});
    // Of `ids`, those retryable_failures would return: what a page of
    // records needs to know for its buttons, without reading the records.
    std::set<long long> retryable_ids(const std::vector<long long>& ids);

    // Deletes the records with these ids and their failure pictures;
    // returns how many existed.
    int delete_records(const std::vector<long long>& ids);
    // Deletes every record and the pictures of those records; ids keep
    // growing afterwards.
    int clear();

    // The failure pictures beside the database ("publish_failures"), named
    // by record id.
    FailurePictures failure_pictures() const { return FailurePictures(FailurePictures::folder_beside(path_)); }
    // At start: removes temporaries of killed writers and pictures whose
    // record is gone, then the oldest pictures past `limit_bytes`.
    void tidy_failure_pictures(unsigned long long limit_bytes);

    // The local time in the records' format.
    static std::string now_text();

private:
    std::filesystem::path path_;
};

}  // namespace orvane
