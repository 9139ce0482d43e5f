#include "publishing/publish_records.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/digest.h"
#include "common/text.h"
#include "platform/calendar.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <thread>
#include <variant>

namespace fs = std::filesystem;

namespace orvane {

namespace {

constexpr int BUSY_TIMEOUT_MS = 20000;

// Macros only so that the trigger texts below can be put together at
// compile time; no value ever enters them.
#define RECORD_FIELDS_SQL                                                                            \
    "task_name, task_path, account_name, row_index, media_path, publish_type, status, failure_stage, " \
    "failure_reason, failure_advice, created_at"
constexpr const char* RECORD_FIELDS = RECORD_FIELDS_SQL;
constexpr const char* COLUMNS = "id, " RECORD_FIELDS_SQL;

// Copies the latest record of ROW's sheet row and account into
// publish_retryable when it is a failure.
#define COPY_LATEST_FAILURE_SQL(ROW)                                                                        \
    " INSERT OR IGNORE INTO publish_retryable (record_id, " RECORD_FIELDS_SQL ")"                            \
    "  SELECT id, " RECORD_FIELDS_SQL " FROM (SELECT id, " RECORD_FIELDS_SQL " FROM publish_records"          \
    "  WHERE task_path = " ROW ".task_path AND account_name = " ROW ".account_name AND row_index = " ROW        \
    ".row_index ORDER BY id DESC LIMIT 1) WHERE status = '失败';"

constexpr const char* SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS publish_records ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " task_name TEXT NOT NULL,"
    " task_path TEXT NOT NULL,"
    " account_name TEXT NOT NULL,"
    " row_index INTEGER NOT NULL,"
    " media_path TEXT NOT NULL,"
    " publish_type TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " failure_stage TEXT NOT NULL DEFAULT '',"
    " failure_reason TEXT NOT NULL DEFAULT '',"
    " failure_advice TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL,"
    " attempt_key TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_publish_records_latest"
    " ON publish_records (task_path, account_name, row_index, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_publish_records_status ON publish_records (status, created_at DESC)",
    // The failures that are still the latest outcome of their sheet row and
    // account, each a copy of its record: the records page asks for them on
    // every refresh, and they lie scattered over the whole records table,
    // one page read each. Triggers keep the copy in the same transaction as
    // every change of publish_records, whichever program or statement makes
    // it.
    "CREATE TABLE IF NOT EXISTS publish_retryable ("
    " record_id INTEGER PRIMARY KEY,"
    " task_name TEXT NOT NULL,"
    " task_path TEXT NOT NULL,"
    " account_name TEXT NOT NULL,"
    " row_index INTEGER NOT NULL,"
    " media_path TEXT NOT NULL,"
    " publish_type TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " failure_stage TEXT NOT NULL DEFAULT '',"
    " failure_reason TEXT NOT NULL DEFAULT '',"
    " failure_advice TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL)",
    // A row's entry, if any, is its latest record, which after an insert is
    // one of its two newest: a row retried ten thousand times costs no more
    // than one published once.
    "CREATE TRIGGER IF NOT EXISTS publish_records_retryable_insert AFTER INSERT ON publish_records BEGIN"
    " DELETE FROM publish_retryable WHERE record_id IN (SELECT id FROM publish_records"
    "  WHERE task_path = NEW.task_path AND account_name = NEW.account_name AND row_index = NEW.row_index"
    "  ORDER BY id DESC LIMIT 2);"
    COPY_LATEST_FAILURE_SQL("NEW")
    " END",
    // Deleting a row's latest outcome makes the one before it the latest.
    "CREATE TRIGGER IF NOT EXISTS publish_records_retryable_delete AFTER DELETE ON publish_records BEGIN"
    " DELETE FROM publish_retryable WHERE record_id = OLD.id;"
    COPY_LATEST_FAILURE_SQL("OLD")
    " END",
    "CREATE TRIGGER IF NOT EXISTS publish_records_retryable_update AFTER UPDATE ON publish_records BEGIN"
    " DELETE FROM publish_retryable WHERE record_id = OLD.id OR record_id IN (SELECT id FROM publish_records"
    "  WHERE task_path = NEW.task_path AND account_name = NEW.account_name AND row_index = NEW.row_index"
    "  ORDER BY id DESC LIMIT 2);"
    COPY_LATEST_FAILURE_SQL("OLD")
    COPY_LATEST_FAILURE_SQL("NEW")
    " END",
};

// Version 2 added publish_retryable: files of earlier versions get it
// filled from the records they hold.
constexpr const char* FILL_RETRYABLE =
    "INSERT INTO publish_retryable (record_id, " RECORD_FIELDS_SQL ") SELECT id, " RECORD_FIELDS_SQL
    " FROM publish_records AS r WHERE r.status = '失败'"
    " AND r.id = (SELECT MAX(l.id) FROM publish_records AS l"
    " WHERE l.task_path = r.task_path AND l.account_name = r.account_name AND l.row_index = r.row_index)";

// Version 3 added the attempt key; records of earlier versions have none
// (NULL, which the unique index lets any number of records share).
constexpr const char* ATTEMPT_KEY_INDEX =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_publish_records_attempt ON publish_records (attempt_key)";

#undef COPY_LATEST_FAILURE_SQL
#undef RECORD_FIELDS_SQL

[[noreturn]] void fail(sqlite3* db, const char* doing) {
    const char* reason = db ? sqlite3_errmsg(db) : "内存不足";
    throw AppError(fmt::format("发布记录数据库{}失败：{}", doing, reason));
}

// One prepared statement; values only ever enter through bind().
class Statement {
public:
    using Value = std::variant<long long, std::string>;

    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db, "语句准备");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const Value& value) {
        int rc = std::holds_alternative<long long>(value)
                     ? sqlite3_bind_int64(stmt_, index, std::get<long long>(value))
                     : sqlite3_bind_text(stmt_, index, std::get<std::string>(value).data(),
                                         static_cast<int>(std::get<std::string>(value).size()), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) fail(db_, "参数绑定");
    }

    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, "读写");
    }

    long long integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const {
        std::string out;
        read_text(column, out);
        return out;
    }
    void read_text(int column, std::string& out) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        if (p) out.assign(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }

    // The current row, selected with COLUMNS, written into `r` in place.
    void read_record(PublishRecord& r) const {
        r.id = integer(0);
        read_text(1, r.task_name);
        read_text(2, r.task_path);
        read_text(3, r.account_name);
        r.row_index = integer(4);
        read_text(5, r.media_path);
        read_text(6, r.publish_type);
        read_text(7, r.status);
        read_text(8, r.failure_stage);
        read_text(9, r.failure_reason);
        read_text(10, r.failure_advice);
        read_text(11, r.created_at);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

enum class Pages { mapped, copied };

// One connection for one operation: opened with the busy wait and the
// write-ahead log, closed when the operation ends.
class Connection {
public:
    Connection(const fs::path& path, Pages pages) {
        int rc = sqlite3_open_v2(path_text(path).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string reason = db_ ? sqlite3_errmsg(db_) : "内存不足";
            sqlite3_close(db_);
            throw AppError(fmt::format("无法打开发布记录数据库：{}：{}", path_text(path), reason));
        }
        try {
            // The busy handler first: switching to WAL itself may wait for
            // another process's lock.
            sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
            exec("PRAGMA busy_timeout=20000");
            switch_to_wal();
            // Reads map the file instead of copying every page through a
            // system call: the window's lists touch thousands of pages, and a
            // fresh connection per operation starts with a cold page cache.
            // A read of a few hundred pages is faster copied: every mapped
            // page costs a fault on first touch and its share of the unmap.
            if (pages == Pages::mapped) exec("PRAGMA mmap_size=268435456");
        } catch (...) {
            sqlite3_close(db_);
            throw;
        }
    }
    ~Connection() { sqlite3_close(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }

    void exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string reason = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            throw AppError(fmt::format("发布记录数据库读写失败：{}", reason));
        }
    }

    long long changes() const { return sqlite3_changes64(db_); }

    // A new file is switched to WAL by whichever process opens it first;
    // the switch needs the file to itself and SQLite answers a race for it
    // with "database is locked" at once, without its busy handler, so
    // several workers starting on a fresh installation would fail. Retried
    // within the same bound as every other wait for the lock.
    void switch_to_wal() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
        for (;;) {
            const int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            const int primary = rc & 0xff;
            if (rc == SQLITE_OK) return;
            if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
                throw AppError(fmt::format("发布记录数据库读写失败：{}", sqlite3_errmsg(db_)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void set_triggers(bool on) {
        if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, nullptr) != SQLITE_OK) {
            fail(db_, "设置");
        }
    }

private:
    sqlite3* db_ = nullptr;
};

// Committed when the work returns, rolled back when it raises. Writers take
// the write lock at BEGIN: a read transaction that later wants to write
// cannot wait for the lock in WAL mode and would fail at once.
enum class TxKind { read, write };

template <typename Work>
auto in_transaction(const fs::path& path, TxKind kind, Work&& work, Pages pages = Pages::mapped) {
    Connection connection(path, pages);
    // The last connection to close copies the write-ahead log back into the
    // database and syncs it. Readers leave that to the writers (which also
    // do it as the log grows), so a read on the window's thread never ends
    // with a worker's pages to write and a disk flush.
    if (kind == TxKind::read) sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    connection.exec(kind == TxKind::write ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
        if constexpr (std::is_void_v<decltype(work(connection))>) {
            work(connection);
            connection.exec("COMMIT");
        } else {
            auto result = work(connection);
            connection.exec("COMMIT");
            return result;
        }
    } catch (...) {
        sqlite3_exec(connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Each record is filled where it lies: a record is a dozen texts, and a
// temporary moved in costs a second construction of every one. Counting the
// rows first to reserve room costs more than the growth it saves.
std::vector<PublishRecord> all_records(Statement& statement) {
    std::vector<PublishRecord> out;
    while (statement.step()) statement.read_record(out.emplace_back());
    return out;
}

// An id list as one bound JSON array, read back with json_each: any number of
// ids, and no value is ever part of the SQL text.
std::string id_array(const std::vector<long long>& ids) {
    Json array = Json::array();
    for (long long id : ids) array.push_back(id);
    return dump_compact(array);
}

std::string resolved_path_text(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) resolved = absolute.lexically_normal();
    return path_text(resolved);
}

// The highest id the table ever gave (AUTOINCREMENT keeps it after
// deletions); 0 for a table that never held a record.
long long highest_id_given(Connection& c) {
    Statement query(c.handle(), "SELECT seq FROM sqlite_sequence WHERE name = 'publish_records'");
    long long last = query.step() ? query.integer(0) : 0;
    Statement max(c.handle(), "SELECT COALESCE(MAX(id), 0) FROM publish_records");
    if (max.step()) last = std::max(last, max.integer(0));
    return last;
}

}  // namespace

Json PublishRecord::to_json() const {
    Json r = Json::object();
    r["id"] = id;
    r["task_name"] = task_name;
    r["task_path"] = task_path;
    r["account_name"] = account_name;
    r["row_index"] = row_index;
    r["media_path"] = media_path;
    r["publish_type"] = publish_type;
    r["status"] = status;
    r["failure_stage"] = failure_stage;
    r["failure_reason"] = failure_reason;
    r["failure_advice"] = failure_advice;
    r["created_at"] = created_at;
    return r;
}

std::string PublishRecordStore::now_text() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    local_time_parts(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

PublishRecordStore::PublishRecordStore(fs::path database) : path_(std::move(database)) {
    std::error_code ec;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
    if (ec) {
        throw AppError(fmt::format("无法创建发布记录目录：{}：{}", path_text(path_.parent_path()), system_reason(ec)));
    }
    in_transaction(path_, TxKind::write, [](Connection& c) {
        for (const char* sql : SCHEMA) c.exec(sql);
        // Files of the older edition carry version 0 and the same records
        // table; a newer edition's higher version is left as it is. The
        // version is read inside the write transaction, so of several
        // processes starting at once exactly one migrates.
        Statement version(c.handle(), "PRAGMA user_version");
        long long current = version.step() ? version.integer(0) : 0;
        if (current < 2) {
            c.exec("DELETE FROM publish_retryable");
            c.exec(FILL_RETRYABLE);
        }
        // Looked up rather than inferred from the version: a file an older
        // edition wrote after a newer one had opened it keeps its column.
        Statement column(c.handle(),
                         "SELECT count(*) FROM pragma_table_info('publish_records') WHERE name = 'attempt_key'");
        if (!(column.step() && column.integer(0) > 0)) c.exec("ALTER TABLE publish_records ADD COLUMN attempt_key TEXT");
        c.exec(ATTEMPT_KEY_INDEX);
        if (current < PUBLISH_RECORDS_SCHEMA_VERSION)
            c.exec(fmt::format("PRAGMA user_version={}", PUBLISH_RECORDS_SCHEMA_VERSION).c_str());
    });
}

std::string publish_attempt_key(const std::string& task_path, const std::string& account_name, long long row_index,
                                double attempt_started_at) {
    return sha256_hex(fmt::format("{}\x1f{}\x1f{}\x1f{:.6f}", task_path, account_name, row_index, attempt_started_at))
        .substr(0, 32);
}

long long PublishRecordStore::add(const NewPublishRecord& r, bool* added) {
    std::string created = r.created_at.empty() ? now_text() : r.created_at;
    return in_transaction(path_, TxKind::write, [&](Connection& c) {
        // Only the attempt key can conflict: every other column is bound.
        Statement insert(c.handle(),
                         "INSERT OR IGNORE INTO publish_records (task_name, task_path, account_name, row_index,"
                         " media_path, publish_type, status, failure_stage, failure_reason, failure_advice, created_at,"
                         " attempt_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        insert.bind(1, r.task_name);
        insert.bind(2, r.task_path);
        insert.bind(3, r.account_name);
        insert.bind(4, r.row_index);
        insert.bind(5, r.media_path);
        insert.bind(6, r.publish_type);
        insert.bind(7, r.status);
        insert.bind(8, r.failure_stage);
        insert.bind(9, r.failure_reason);
        insert.bind(10, r.failure_advice);
        insert.bind(11, created);
        if (!r.attempt_key.empty()) insert.bind(12, r.attempt_key);
        insert.step();
        const bool inserted = c.changes() > 0;
        if (added) *added = inserted;
        if (inserted) return static_cast<long long>(sqlite3_last_insert_rowid(c.handle()));
        Statement stored(c.handle(), "SELECT id FROM publish_records WHERE attempt_key = ?1");
        stored.bind(1, r.attempt_key);
        return stored.step() ? stored.integer(0) : 0LL;
    });
}

std::vector<PublishRecord> PublishRecordStore::list_records(const std::string& keyword, const std::string& status, int limit) {
    const std::string word = trim(keyword);
    const std::string wanted = trim(status);
    const bool by_word = !word.empty();
    const bool by_status = !wanted.empty() && wanted != PUBLISH_STATUS_ALL;
    const long long count = std::clamp(limit, 1, PUBLISH_RECORDS_MAX_LIMIT);

    return in_transaction(path_, TxKind::read, [&](Connection& c) {
        // A status shared by many records is found fastest by walking the
        // ids downwards until the page is full; looking it up in the status
        // index would fetch and sort every one of them first. A rare status
        // is the other way round, so count it first (the index alone answers).
        bool through_status_index = false;
        if (by_status) {
            Statement tally(c.handle(), "SELECT count(*) FROM publish_records WHERE status = ?1");
            tally.bind(1, wanted);
            through_status_index = tally.step() && tally.integer(0) <= 2 * count;
        }
        std::string sql = fmt::format("SELECT {} FROM publish_records WHERE 1", COLUMNS);
        if (by_word) {
            sql += " AND (account_name LIKE ?1 OR task_name LIKE ?1 OR media_path LIKE ?1 OR failure_reason LIKE ?1)";
        }
        // A unary "+" keeps the planner off the index.
        if (by_status) sql += through_status_index ? " AND status = ?2" : " AND +status = ?2";
        sql += " ORDER BY id DESC LIMIT ?3";

        Statement query(c.handle(), sql.c_str());
        if (by_word) query.bind(1, "%" + word + "%");
        if (by_status) query.bind(2, wanted);
        query.bind(3, count);
        return all_records(query);
    });
}

std::vector<PublishRecord> PublishRecordStore::latest_for_task(const fs::path& task_path) {
    const std::string path = resolved_path_text(task_path);
    return in_transaction(path_, TxKind::read, [&](Connection& c) {
        Statement query(c.handle(),
                        fmt::format("SELECT {} FROM publish_records AS r WHERE r.task_path = ?1"
                                    " AND r.id = (SELECT MAX(l.id) FROM publish_records AS l"
                                    " WHERE l.task_path = r.task_path AND l.account_name = r.account_name"
                                    " AND l.row_index = r.row_index)"
                                    " ORDER BY r.row_index ASC, r.id ASC",
                                    COLUMNS)
                            .c_str());
        query.bind(1, path);
        return all_records(query);
    });
}

std::vector<PublishRecord> PublishRecordStore::retryable_failures(const std::vector<long long>& ids) {
    // The copies in publish_retryable lie together in id order: no sort and
    // no look-up in the records table.
    std::string sql = fmt::format("SELECT record_id, {} FROM publish_retryable", RECORD_FIELDS);
    if (!ids.empty()) sql += " WHERE record_id IN (SELECT value FROM json_each(?1))";
    sql += " ORDER BY record_id ASC";
    return in_transaction(path_, TxKind::read, [&](Connection& c) {
        std::vector<PublishRecord> out;
        // Unlike the records table, the small table is counted from the
        // very pages the read walks next, in the same transaction: the
        // count is nearly free, while growing into thousands of records
        // moves every text several times and faults in twice the memory.
        if (ids.empty()) {
            Statement tally(c.handle(), "SELECT count(*) FROM publish_retryable");
            if (tally.step()) out.reserve(static_cast<size_t>(tally.integer(0)));
        }
        Statement query(c.handle(), sql.c_str());
        if (!ids.empty()) query.bind(1, id_array(ids));
        while (query.step()) query.read_record(out.emplace_back());
        return out;
    }, Pages::copied);
}

std::set<long long> PublishRecordStore::retryable_ids(const std::vector<long long>& ids) {
    std::set<long long> out;
    if (ids.empty()) return out;
    // Looked up by primary key: the records' texts are never read.
    in_transaction(path_, TxKind::read, [&](Connection& c) {
        Statement query(c.handle(),
                        "SELECT record_id FROM publish_retryable WHERE record_id IN (SELECT value FROM json_each(?1))");
        query.bind(1, id_array(ids));
        while (query.step()) out.insert(out.end(), query.integer(0));
    }, Pages::copied);
    return out;
}

int PublishRecordStore::delete_records(const std::vector<long long>& ids) {
    if (ids.empty()) return 0;
    const int deleted = in_transaction(path_, TxKind::write, [&](Connection& c) {
        Statement erase(c.handle(), "DELETE FROM publish_records WHERE id IN (SELECT value FROM json_each(?1))");
        erase.bind(1, id_array(ids));
        erase.step();
        return static_cast<int>(c.changes());
    });
    // After the commit: a kill in between leaves pictures without records,
    // which the next start removes; never records without their pictures
    // named by a reused id (ids are never reused).
    failure_pictures().remove(ids);
    return deleted;
}

int PublishRecordStore::clear() {
    long long last_id = 0;
    const int deleted = in_transaction(path_, TxKind::write, [&](Connection& c) {
        last_id = highest_id_given(c);
        // Row by row, the retryable triggers would look up every record's
        // predecessors only to find nothing left; with both tables emptied
        // in one transaction they have nothing to keep in step.
        c.set_triggers(false);
        c.exec("DELETE FROM publish_records");
        const int count = static_cast<int>(c.changes());
        c.exec("DELETE FROM publish_retryable");
        return count;
    });
    // Records a worker adds after the clear have higher ids: their
    // pictures stay.
    failure_pictures().remove_up_to(last_id);
    return deleted;
}

void PublishRecordStore::tidy_failure_pictures(unsigned long long limit_bytes) {
    std::set<long long> ids;
    long long last_id = 0;
    in_transaction(path_, TxKind::read, [&](Connection& c) {
        last_id = highest_id_given(c);
        Statement query(c.handle(), "SELECT id FROM publish_records");
        while (query.step()) ids.insert(query.integer(0));
    });
    const FailurePictures pictures = failure_pictures();
    pictures.remove_leftovers(ids, last_id);
    pictures.prune(limit_bytes);
}

}  // namespace orvane
