#pragma once

// The records page as the queue's poll refreshes it, for the queue benches:
// a record store filled with many records (a third of them failures) and the
// page's own reads of it on every refresh the queue asks for, off the polling
// thread as the page runs them.

#include "publishing/coalesced_runner.h"
#include "publishing/publish_records.h"
#include "publishing/records_view.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::testing {

// `count` records in one transaction: adding them one by one through the
// store would take minutes.
inline void fill_publish_records(const std::filesystem::path& database, int count) {
    { PublishRecordStore create(database); }
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open the record store");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO publish_records (task_name, task_path, account_name, row_index, media_path,"
                       " publish_type, status, failure_stage, failure_reason, failure_advice, created_at)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?9, ?6, ?7, ?8, '', '2026-12-31 08:00:00')",
                       -1, &insert, nullptr);
    for (int i = 0; i < count; ++i) {
        const std::string task = "历史任务" + std::to_string(i % 200);
        const std::string account = "历史账号" + std::to_string(i % 97);
        const bool failed = i % 3 == 0;
        const std::string path = "/历史/" + task + ".xlsx";
        const std::string media = "/素材/" + std::to_string(i) + ".mp4";
        sqlite3_bind_text(insert, 1, task.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, account.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 4, i % 500);
        sqlite3_bind_text(insert, 5, media.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, failed ? PUBLISH_STATUS_FAILED : PUBLISH_STATUS_SUCCESS, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, failed ? "素材上传" : "", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 8, failed ? "上传超时" : "", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 9, PUBLISH_TYPE_VIDEO, -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The page's refresh as the poll asks for it: the request is all the poll
// pays; the reads run on a thread of their own, coalesced as the page's are
// (at most one at a time, a newer request replacing a waiting one), and are
// timed there.
class RecordsRefresh {
public:
    explicit RecordsRefresh(const std::filesystem::path& database) : store_(database) {}
    ~RecordsRefresh() { runner_.wait_idle(); }
    void refresh() {
        ++requests;
        runner_.request([this] {
            const auto t0 = std::chrono::steady_clock::now();
            const RecordsPageRead read = read_records_page(store_, "", PUBLISH_STATUS_ALL);
            const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            std::lock_guard lock(mutex_);
            shown_ = read.shown.size();
            ms_.push_back(took);
        });
    }
    // The reads' times once the last requested has ended.
    std::vector<double> ms() {
        runner_.wait_idle();
        std::lock_guard lock(mutex_);
        return ms_;
    }
    size_t requests = 0;

private:
    PublishRecordStore store_;
    std::mutex mutex_;
    std::vector<double> ms_;
    size_t shown_ = 0;
    CoalescedRunner runner_;
};

}  // namespace orvane::testing
