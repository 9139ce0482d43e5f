// records_bench N [DATABASE]: N publish records added from 8 processes at
// once (each its own store instance, one transaction per add, as workers
// do), then the window's reads over them: a keyword listing, a status
// listing and retryable_failures.
// Prints "adds_per_s=<a> list_ms=<slower listing> retryable_ms=<r>
// retryable_all_ms=<all>", the listings separately, and the query plans of
// the reads. retryable_ms is what a refresh of the records page asks: which
// failures among the newest 1000 records it lists can still be retried.
// retryable_all_ms is every retryable failure of the store with its record,
// which only "一键重发失败" with nothing ticked reads.
//
// Records: 8 accounts, 20 sheets; every tenth row fails and every second
// failure is later followed by a success, so a twentieth of the records are
// retryable.

#include "publishing/publish_records.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orvane;

namespace {

// Also the number of accounts, as each process writes under its own index. The keyword listings
// search for account 3, so this has to stay above 3 for them to find that account.
constexpr int PROCESSES = 8;
constexpr int SHEETS = 20;

// The account and i alone decide the task path, account and row, so two calls with the same pair
// describe the same row of the same sheet. For example, i = 45 gives sheet 5 and row 2. Different
// values of i never share both sheet and row.
NewPublishRecord bench_record(int account, long long i, bool success) {
    NewPublishRecord r;
    int sheet = static_cast<int>(i % SHEETS);
    r.task_name = "任务" + std::to_string(sheet);
    r.task_path = "/data/任务表格目录/任务" + std::to_string(sheet) + ".xlsx";
    r.account_name = "账号" + std::to_string(account);
    r.row_index = i / SHEETS;
    r.media_path = "/data/videos/" + std::to_string(account) + "-" + std::to_string(i) + ".mp4";
    r.publish_type = PUBLISH_TYPE_VIDEO;
    r.status = success ? PUBLISH_STATUS_SUCCESS : PUBLISH_STATUS_FAILED;
    if (!success) {
        r.failure_stage = "素材上传";
        r.failure_reason = "等待视频上传完成超时";
        r.failure_advice = "请确认视频路径存在、文件可正常播放，并检查发布页是否已完整加载。";
    }
    return r;
}

// Adds exactly count records, where i numbers the rows and written the records. Rows 0 to 19 make
// 21 records: rows 0 and 10 fail, and row 0 gets a success after it, which leaves row 10
// retryable. With count = 22 the loop ends on the failure of row 20, before its success, so that
// row stays retryable too.
int child(const fs::path& db, int account, long long count) {
    PublishRecordStore store(db);
    long long written = 0;
    for (long long i = 0; written < count; ++i) {
        bool fails = i % 10 == 0;
        store.add(bench_record(account, i, !fails));
        ++written;
        // Half of the failures get a later success of the same row.
        if (fails && i % 20 == 0 && written < count) {
            // Reusing i is what ties this success to the failure just added. It gets a later id
            // for the same path, account and row, which takes the failure out of the retryable
            // set.
            store.add(bench_record(account, i, true));
            ++written;
        }
    }
    return 0;
}

// Processor time of this process, apart from waiting for a busy machine.
double cpu_ms() {
    // This clock adds up the time of all threads in the process and does not advance while they
    // sleep or wait for the disk. A wall time well above it therefore points to waiting rather
    // than computing.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Counts through a connection of its own instead of asking the store. If the query cannot be
// prepared or stepped, the result stays -1, which never equals the requested number and so fails
// the check at the end of the run.
long long count_records(const fs::path& db) {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(handle, "SELECT count(*) FROM publish_records", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        n = sqlite3_column_int64(stmt, 0);
    }
    // The statement must be finalized before the close, because sqlite3_close refuses a connection
    // with open statements. Finalizing a null statement does nothing, so the path of a failed
    // prepare can share these lines.
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return n;
}

// Asks SQLite how it would run the statement without running it, so the ?1 to ?3 parameters can
// stay unbound. If the statement cannot be prepared, only the title is printed.
void print_plan(const fs::path& db, const char* title, const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    std::printf("plan %s:\n", title);
    if (sqlite3_prepare_v2(handle, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // Column 3 of EXPLAIN QUERY PLAN holds the readable detail; the columns before it are
            // numbers that link the steps into a tree.
            std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
}

}  // namespace

// The records page's question on every refresh, timed: the ids of the
// failures it lists, asked whether they can still be retried.
double page_retryable_ms(PublishRecordStore& store, size_t& retryable) {
    std::vector<long long> failures;
    for (const PublishRecord& record : store.list_records("", "", PUBLISH_RECORDS_DEFAULT_LIMIT))
        if (record.status == PUBLISH_STATUS_FAILED) failures.push_back(record.id);
    const auto t0 = Clock::now();
    retryable = store.retryable_ids(failures).size();
    return ms_since(t0);
}

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::string(argv[1]) == "--child") {
            return child(argv[2], std::atoi(argv[3]), std::atoll(argv[4]));
        }
        if (argc == 3 && std::string(argv[1]) == "--read") {
            // Reads only, on a database an earlier run kept.
            PublishRecordStore store(argv[2]);
            for (int round = 0; round < 5; ++round) {
                size_t page_retryable = 0;
                const double page_ms = page_retryable_ms(store, page_retryable);
                auto t0 = Clock::now();
                double c0 = cpu_ms();
                auto retryable = store.retryable_failures();
                double retryable_ms = ms_since(t0);
                double retryable_cpu = cpu_ms() - c0;
                t0 = Clock::now();
                auto by_keyword = store.list_records("账号3", "", PUBLISH_RECORDS_DEFAULT_LIMIT);
                double keyword_ms = ms_since(t0);
                t0 = Clock::now();
                auto by_status = store.list_records("", PUBLISH_STATUS_FAILED, PUBLISH_RECORDS_DEFAULT_LIMIT);
                double status_ms = ms_since(t0);
                auto by_success = store.list_records("", PUBLISH_STATUS_SUCCESS, PUBLISH_RECORDS_DEFAULT_LIMIT);
                std::printf("list_ms=%.1f retryable_ms=%.1f retryable_all_ms=%.1f retryable_all_cpu_ms=%.1f "
                            "(keyword %.1f, status %.1f, page's retryable %zu, all retryable %zu)\n",
                            std::max(keyword_ms, status_ms), page_ms, retryable_ms, retryable_cpu, keyword_ms,
                            status_ms, page_retryable, retryable.size());
            }
            return 0;
        }
        if (argc < 2 || std::atoll(argv[1]) <= 0) {
            std::fprintf(stderr, "usage: records_bench N [DATABASE] | --read DATABASE\n");
            return 2;
        }
        const long long n = std::atoll(argv[1]);
        fs::path db = argc > 2 ? fs::path(argv[2])
                               : fs::temp_directory_path() / ("records_bench_" + std::to_string(::getpid())) /
                                     "publish_records.db";
        const bool own_folder = argc <= 2;
        PublishRecordStore store(db);
        store.clear();

        auto start = Clock::now();
        std::vector<pid_t> children;
        for (int p = 0; p < PROCESSES; ++p) {
            long long count = n / PROCESSES + (p < n % PROCESSES ? 1 : 0);
            std::string account = std::to_string(p);
            std::string amount = std::to_string(count);
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execl("/proc/self/exe", argv[0], "--child", db.c_str(), account.c_str(), amount.c_str(),
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            children.push_back(pid);
        }
        int failures = 0;
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
        }
        double add_s = ms_since(start) / 1000.0;
        if (failures) {
            std::fprintf(stderr, "%d writer processes failed\n", failures);
            return 1;
        }

        auto t0 = Clock::now();
        auto by_keyword = store.list_records("账号3", "", PUBLISH_RECORDS_DEFAULT_LIMIT);
        double keyword_ms = ms_since(t0);
        t0 = Clock::now();
        auto by_status = store.list_records("", PUBLISH_STATUS_FAILED, PUBLISH_RECORDS_DEFAULT_LIMIT);
        double status_ms = ms_since(t0);
        t0 = Clock::now();
        auto by_success = store.list_records("", PUBLISH_STATUS_SUCCESS, PUBLISH_RECORDS_DEFAULT_LIMIT);
        double success_ms = ms_since(t0);
        size_t page_retryable = 0;
        const double page_ms = page_retryable_ms(store, page_retryable);
        t0 = Clock::now();
        double c0 = cpu_ms();
        auto retryable = store.retryable_failures();
        double retryable_ms = ms_since(t0);
        double retryable_cpu = cpu_ms() - c0;

        std::printf("adds_per_s=%.0f list_ms=%.1f retryable_ms=%.1f retryable_all_ms=%.1f\n",
                    static_cast<double>(n) / add_s, std::max({keyword_ms, status_ms, success_ms}), page_ms,
                    retryable_ms);
        std::printf("records=%lld keyword_rows=%zu keyword_ms=%.1f failed_rows=%zu failed_ms=%.1f "
                    "succeeded_rows=%zu succeeded_ms=%.1f page_retryable_rows=%zu retryable_rows=%zu retryable_all_cpu_ms=%.1f\n",
                    n, by_keyword.size(), keyword_ms, by_status.size(), status_ms, by_success.size(), success_ms,
                    page_retryable, retryable.size(), retryable_cpu);

        // The same statements the store runs.
        print_plan(db, "list_records(keyword)",
                   "SELECT * FROM publish_records WHERE 1 AND (account_name LIKE ?1 OR task_name LIKE ?1 OR "
                   "media_path LIKE ?1 OR failure_reason LIKE ?1) ORDER BY id DESC LIMIT ?3");
        print_plan(db, "list_records(common status)",
                   "SELECT * FROM publish_records WHERE 1 AND +status = ?2 ORDER BY id DESC LIMIT ?3");
        print_plan(db, "list_records(rare status)",
                   "SELECT * FROM publish_records WHERE 1 AND status = ?2 ORDER BY id DESC LIMIT ?3");
        print_plan(db, "retryable_failures",
                   "SELECT * FROM publish_retryable AS f JOIN publish_records AS r ON r.id = f.record_id "
                   "ORDER BY f.record_id ASC");
        print_plan(db, "latest_for_task",
                   "SELECT * FROM publish_records AS r WHERE r.task_path = ?1 AND r.id = (SELECT MAX(l.id) FROM "
                   "publish_records AS l WHERE l.task_path = r.task_path AND l.account_name = r.account_name AND "
                   "l.row_index = r.row_index) ORDER BY r.row_index ASC, r.id ASC");
        long long stored = count_records(db);
        if (stored != n) {
            std::fprintf(stderr, "records lost: %lld of %lld stored\n", stored, n);
            return 1;
        }
        if (own_folder) fs::remove_all(db.parent_path());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
