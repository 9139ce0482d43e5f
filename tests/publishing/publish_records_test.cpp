/*
 * Tests the SQLite store of publish records through its own methods, and reads the file over
 * separate connections to see what is really on disk. The fixture opens a store on a new folder,
 * so each test begins with an empty table, adds rows through a small builder and mostly compares
 * ids, which rise with every add. The recurring question is which rows can be retried: those whose
 * latest outcome, for one sheet text, account and row number, is a failure. Later tests step back
 * to older table layouts, act as another program with raw SQL, and run a writer program in several
 * processes on one file.
 */
#include "common/app_info.h"
#include "publishing/publish_records.h"
#include "common/app_error.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::run_command;
using orvane::testing::TempDir;

// Builds a record from the few values a test cares about. The failure fields are filled for failed
// records alone, and a reason passed with another status is dropped. The time stays empty for the
// store to set, and there is no attempt key unless keyed() adds one.
NewPublishRecord record(const std::string& path, const std::string& account, long long row, const std::string& status,
                        const std::string& reason = {}) {
    NewPublishRecord r;
    // The task name is the file name without its extension: 夏季推广.xlsx gives 夏季推广.
    r.task_name = path_text(path_from_text(path).stem());
    r.task_path = path;
    r.account_name = account;
    r.row_index = row;
    // Made from account and row, so it is predictable: 李四 and 1 give /videos/李四-1.mp4, which the
    // keyword test searches for.
    r.media_path = "/videos/" + account + "-" + std::to_string(row) + ".mp4";
    r.publish_type = PUBLISH_TYPE_VIDEO;
    r.status = status;
    if (status == PUBLISH_STATUS_FAILED) {
        r.failure_stage = "素材上传";
        r.failure_reason = reason.empty() ? "等待视频上传完成超时" : reason;
        r.failure_advice = "请确认视频路径存在";
    }
    return r;
}

// Keeps the order of the records, so comparing the result checks the sorting as well as the
// selection.
std::vector<long long> ids_of(const std::vector<PublishRecord>& records) {
    std::vector<long long> ids;
    for (const auto& r : records) ids.push_back(r.id);
    return ids;
}

// Reads one value with a connection of its own, to see what is really on disk.
std::string sql_text(const fs::path& db, const std::string& sql) {
    // Rows are joined by line breaks and an SQL NULL reads as the word NULL. A statement that
    // cannot be prepared gives an empty text, the same as a query without rows, so a check that
    // expects an empty answer would not notice a typing error in its SQL.
    sqlite3* handle = nullptr;
    // Opened for reading, so a missing file is not created by the very check that looks at it.
    sqlite3_open_v2(path_text(db).c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(stmt, 0);
            if (!out.empty()) out += "\n";
            out += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
    }
    // The statement has to go first: SQLite refuses to close a connection that still has one open.
    // Both calls accept a null pointer, which is what remains if opening or preparing failed.
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return out;
}

class Records : public ::testing::Test {
protected:
    TempDir dir;
    // Declared between the folder and the store because each needs the one before it; the sheet
    // path below also depends on the folder.
    fs::path db = dir / "assets" / "publish_records.db";
    PublishRecordStore store{db};
    const std::string sheet = path_of("夏季推广.xlsx");

    // An absolute path inside the test's folder. The sheet itself is not created: the store is
    // given its path as text.
    std::string path_of(const std::string& name) {
        return path_text(dir.path() / path_from_text("任务表格目录") / path_from_text(name));
    }
};

TEST_F(Records, SchemaIndexesWalAndVersionOnAFreshFile) {
    EXPECT_TRUE(fs::exists(db));
    std::string table = sql_text(db, "SELECT sql FROM sqlite_master WHERE name='publish_records'");
    EXPECT_NE(table.find("id INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
    EXPECT_NE(table.find("failure_stage TEXT NOT NULL DEFAULT ''"), std::string::npos);
    // The prefix leaves out indexes that SQLite makes by itself, whose names start with sqlite_.
    EXPECT_EQ(sql_text(db, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"),
              "idx_publish_records_attempt\nidx_publish_records_latest\nidx_publish_records_status");
    // Write-ahead logging is a property of the file, so a new connection reports it without having
    // set it.
    EXPECT_EQ(sql_text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sql_text(db, "PRAGMA user_version"), std::to_string(PUBLISH_RECORDS_SCHEMA_VERSION));
}

TEST_F(Records, AddStoresEveryFieldAndTheLocalTime) {
    NewPublishRecord r = record(sheet, "账号A", 4, PUBLISH_STATUS_FAILED, "发布页没有提供位置输入框");
    long long id = store.add(r);
    auto rows = store.list_records();
    ASSERT_EQ(rows.size(), 1u);
    const PublishRecord& got = rows[0];
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.task_name, "夏季推广");
    EXPECT_EQ(got.task_path, sheet);
    EXPECT_EQ(got.account_name, "账号A");
    EXPECT_EQ(got.row_index, 4);
    EXPECT_EQ(got.publish_type, "本地视频");
    EXPECT_EQ(got.status, "失败");
    EXPECT_EQ(got.failure_stage, "素材上传");
    EXPECT_EQ(got.failure_reason, "发布页没有提供位置输入框");
    EXPECT_EQ(got.failure_advice, "请确认视频路径存在");
    EXPECT_TRUE(std::regex_match(got.created_at, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
    Json j = got.to_json();
    EXPECT_EQ(j["id"], id);
    EXPECT_TRUE(j["row_index"].is_number_integer());
    EXPECT_EQ(j["media_path"], got.media_path);
    // The twelve columns of a record without the attempt key. A field added to the JSON has to
    // change this number.
    EXPECT_EQ(j.size(), 12u);
    // SQLite keeps a type with each value, so this shows that the row number was stored as a
    // number and not as text.
    EXPECT_EQ(sql_text(db, "SELECT typeof(row_index) FROM publish_records"), "integer");

    NewPublishRecord given = record(sheet, "账号A", 5, PUBLISH_STATUS_SUCCESS);
    given.created_at = "2025-03-01 08:05:09";
    store.add(given);
    // The time given is kept as it is. It also lies before the time of the first record, yet this
    // one is listed first: newest means highest id, not latest time.
    EXPECT_EQ(store.list_records()[0].created_at, "2025-03-01 08:05:09");
    EXPECT_EQ(store.list_records()[0].failure_stage, "");
}

TEST_F(Records, FailureThenSuccessIsNotRetryableAndLatestIsTheSuccess) {
    store.add(record(sheet, "A", 0, PUBLISH_STATUS_FAILED));
    long long success = store.add(record(sheet, "A", 0, PUBLISH_STATUS_SUCCESS));
    EXPECT_TRUE(store.retryable_failures().empty());
    auto latest = store.latest_for_task(path_from_text(sheet));
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0].id, success);
}

TEST_F(Records, OnlyTheSecondOfTwoFailuresIsRetryable) {
    store.add(record(sheet, "A", 1, PUBLISH_STATUS_FAILED));
    long long second = store.add(record(sheet, "A", 1, PUBLISH_STATUS_FAILED));
    // The earlier failure is superseded even though the row still fails, so a retry would take the
    // row once and not twice.
    EXPECT_EQ(ids_of(store.retryable_failures()), std::vector<long long>{second});
}

TEST_F(Records, SameRowUnderTwoAccountsIsTwoRows) {
    long long a = store.add(record(sheet, "A", 2, PUBLISH_STATUS_FAILED));
    long long b = store.add(record(sheet, "B", 2, PUBLISH_STATUS_FAILED));
    long long other_sheet = store.add(record(path_of("其他.xlsx"), "A", 2, PUBLISH_STATUS_FAILED));
    // Row 2 appears three times, but each time with another account or another sheet, so none of
    // the three supersedes another.
    EXPECT_EQ(ids_of(store.retryable_failures()), (std::vector<long long>{a, b, other_sheet}));
    EXPECT_EQ(ids_of(store.latest_for_task(path_from_text(sheet))), (std::vector<long long>{a, b}));
}

TEST_F(Records, RetryableFailuresRestrictedToGivenIds) {
    long long a = store.add(record(sheet, "A", 0, PUBLISH_STATUS_FAILED));
    long long b = store.add(record(sheet, "A", 1, PUBLISH_STATUS_FAILED));
    long long c = store.add(record(sheet, "A", 2, PUBLISH_STATUS_FAILED));
    store.add(record(sheet, "A", 3, PUBLISH_STATUS_SUCCESS));
    // The answer comes in rising id order, not in the order asked, and an unknown id is passed
    // over without an error.
    EXPECT_EQ(ids_of(store.retryable_failures({c, a, 9999})), (std::vector<long long>{a, c}));
    // An empty list here means no restriction, the opposite of retryable_ids further down, where
    // no ids give no answer. Mixing the two up would turn an empty selection into a retry of
    // everything.
    EXPECT_EQ(ids_of(store.retryable_failures({})), (std::vector<long long>{a, b, c}));
    // The page's question: the same answer by id, and nothing for no ids.
    const long long later = store.add(record(sheet, "A", 1, PUBLISH_STATUS_SUCCESS));
    // Row 1 has succeeded in the meantime, so its failure b drops out, and the success itself was
    // never a candidate.
    EXPECT_EQ(store.retryable_ids({c, b, a, later, 9999}), (std::set<long long>{a, c}));
    EXPECT_TRUE(store.retryable_ids({}).empty());
}

TEST_F(Records, LatestForTaskOrdersByRowThenIdAndResolvesRelativePaths) {
    long long r5 = store.add(record(sheet, "B", 5, PUBLISH_STATUS_SUCCESS));
    store.add(record(sheet, "A", 3, PUBLISH_STATUS_FAILED));
    long long r3 = store.add(record(sheet, "A", 3, PUBLISH_STATUS_SUCCESS));
    long long r0b = store.add(record(sheet, "B", 0, PUBLISH_STATUS_FAILED));
    long long r0a = store.add(record(sheet, "A", 0, PUBLISH_STATUS_SUCCESS));
    store.add(record(path_of("其他.xlsx"), "A", 1, PUBLISH_STATUS_SUCCESS));
    // In row 0 account B comes before A because its record was added first: after the row number
    // the id decides, not the account. The earlier failure of row 3 is hidden by its success.
    EXPECT_EQ(ids_of(store.latest_for_task(path_from_text(sheet))), (std::vector<long long>{r0b, r0a, r3, r5}));

    fs::create_directories(path_from_text(sheet).parent_path());
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    // The folder 子目录 is not created, so the step into it and out again has to be resolved without
    // it being on disk.
    auto relative = store.latest_for_task(path_from_text("任务表格目录/./子目录/../夏季推广.xlsx"));
    // The working folder belongs to the whole process, so it is put back before anything is
    // checked and later tests start from where they expect.
    fs::current_path(old);
    EXPECT_EQ(ids_of(relative), (std::vector<long long>{r0b, r0a, r3, r5}));
}

TEST_F(Records, RetryableGroupsByStoredTextExactlyAsWritten) {
    // The same sheet written once with a redundant "./": two different rows
    // as far as the stored texts go.
    std::string spelled_differently =
        path_text(dir.path() / path_from_text("任务表格目录") / "." / path_from_text("夏季推广.xlsx"));
    // The success stands under the other spelling and therefore does not cancel this failure. This
    // differs from latest_for_task, which resolves the path it is asked about.
    long long a = store.add(record(sheet, "A", 0, PUBLISH_STATUS_FAILED));
    store.add(record(spelled_differently, "A", 0, PUBLISH_STATUS_SUCCESS));
    EXPECT_EQ(ids_of(store.retryable_failures()), std::vector<long long>{a});
}

struct ListCase {
    const char* name;
    const char* keyword;
    const char* status;
    // Positions rather than ids, written newest first to match the listing; the loop turns them
    // into the ids the store gave.
    std::vector<int> expected;  // positions in the added order
};

TEST_F(Records, ListFiltersByKeywordAndStatus) {
    std::vector<long long> ids;
    ids.push_back(store.add(record(sheet, "张三", 0, PUBLISH_STATUS_SUCCESS)));                      // 0
    ids.push_back(store.add(record(sheet, "李四", 1, PUBLISH_STATUS_FAILED, "位置输入框缺失")));     // 1
    ids.push_back(store.add(record(path_of("秋季.xlsx"), "张三", 2, PUBLISH_STATUS_FAILED, "100% 卡住")));  // 2
    ids.push_back(store.add(record(path_of("a_b.xlsx"), "王五", 3, PUBLISH_STATUS_SUCCESS)));        // 3

    // The keyword is looked for anywhere in the text fields, with % and _ keeping their LIKE
    // meaning: 张_ finds 张三 because the underscore stands for one character. Blanks around either
    // filter are dropped, and 全部状态 means no status filter. Quotes in the filters must stay part of
    // the value, so those two cases find nothing instead of everything.
    const ListCase cases[] = {
        {"everything_newest_first", "", "", {3, 2, 1, 0}},
        {"account", "张三", "", {2, 0}},
        {"task_name", "秋季", "", {2}},
        {"media_path", "李四-1.mp4", "", {1}},
        {"failure_reason", "输入框", "", {1}},
        {"keyword_trimmed", "  王五 ", "", {3}},
        {"status", "", "失败", {2, 1}},
        {"status_trimmed", "", " 成功 ", {3, 0}},
        {"all_statuses", "", "全部状态", {3, 2, 1, 0}},
        {"keyword_and_status", "张三", "失败", {2}},
        {"percent_is_a_wildcard", "%", "", {3, 2, 1, 0}},
        {"underscore_is_a_wildcard", "a_b", "", {3}},
        {"underscore_matches_any_one", "张_", "", {2, 0}},
        {"injection_text_is_only_a_pattern", "%' OR 1=1 --", "", {}},
        {"status_injection", "", "成功' OR '1'='1", {}},
        {"nothing_matches", "不存在", "", {}},
    };
    for (const auto& c : cases) {
        std::vector<long long> expected;
        for (int i : c.expected) expected.push_back(ids[i]);
        EXPECT_EQ(ids_of(store.list_records(c.keyword, c.status)), expected) << c.name;
    }
    // The table is intact after the hostile texts.
    EXPECT_EQ(store.list_records().size(), 4u);
}

TEST_F(Records, LimitIsClampedTo1Through10000) {
    for (int i = 0; i < 12; ++i) store.add(record(sheet, "A", i, PUBLISH_STATUS_SUCCESS));
    // Zero and negative limits become 1 rather than meaning unlimited, which is what a negative
    // LIMIT means in SQLite. Twelve records cannot show the upper end; the next test but one does
    // that.
    EXPECT_EQ(store.list_records("", "", 0).size(), 1u);
    EXPECT_EQ(store.list_records("", "", -5).size(), 1u);
    EXPECT_EQ(store.list_records("", "", 5).size(), 5u);
    EXPECT_EQ(store.list_records("", "", 1000000).size(), 12u);
}

TEST_F(Records, StatusFilterGivesTheNewestWhetherTheStatusIsCommonOrRare) {
    std::vector<long long> failures, successes, a_successes;
    for (int i = 0; i < 30; ++i) {
        // Rows 3, 13 and 23 fail. All three are odd and so belong to account A, which leaves A
        // with 12 successes out of 15 rows.
        bool fails = i % 10 == 3;
        const char* account = i % 2 ? "A" : "B";
        long long id = store.add(record(sheet, account, i, fails ? PUBLISH_STATUS_FAILED : PUBLISH_STATUS_SUCCESS));
        (fails ? failures : successes).push_back(id);
        if (!fails && i % 2) a_successes.push_back(id);
    }
    // The expected page, worked out without the store: the last n ids in reverse. The smaller of
    // the two sizes keeps the resize from padding with zeros when fewer than n exist.
    auto newest = [](std::vector<long long> ids, size_t n) {
        std::vector<long long> out(ids.rbegin(), ids.rend());
        out.resize(std::min(n, out.size()));
        return out;
    };
    // 27 successes against a page of 4 are walked by id; 3 failures are
    // looked up through the status index. Both give the newest first.
    EXPECT_EQ(ids_of(store.list_records("", "成功", 4)), newest(successes, 4));
    EXPECT_EQ(ids_of(store.list_records("", "失败", 4)), newest(failures, 4));
    EXPECT_EQ(ids_of(store.list_records("", "失败", 1)), newest(failures, 1));
    EXPECT_EQ(ids_of(store.list_records("A", "成功", 3)), newest(a_successes, 3));
    // A page larger than the matches must return all 12, not stop early or fill up with records of
    // other accounts.
    EXPECT_EQ(ids_of(store.list_records("A", "成功", 100)), newest(a_successes, 100));
}

TEST_F(Records, TenThousandIsTheCeiling) {
    // One transaction for the fixture: 10,001 single adds would take a while.
    sqlite3* handle = nullptr;
    sqlite3_open(path_text(db).c_str(), &handle);
    sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 10001; ++i) {
        sqlite3_exec(handle,
                     "INSERT INTO publish_records (task_name, task_path, account_name, row_index, media_path,"
                     " publish_type, status, created_at) VALUES ('t', '/t.xlsx', 'a', 0, 'm', 'v', '成功', 'x')",
                     nullptr, nullptr, nullptr);
    }
    sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    // One record more than the ceiling, and a limit above both, so the count returned can come
    // from the ceiling alone.
    EXPECT_EQ(store.list_records("", "", 20000).size(), 10000u);
}

TEST_F(Records, DeleteAndClearCountAndIdsAreNeverReused) {
    long long a = store.add(record(sheet, "A", 0, PUBLISH_STATUS_SUCCESS));
    long long b = store.add(record(sheet, "A", 1, PUBLISH_STATUS_SUCCESS));
    long long c = store.add(record(sheet, "A", 2, PUBLISH_STATUS_SUCCESS));
    // No ids delete nothing; an empty selection must not be taken as all records.
    EXPECT_EQ(store.delete_records({}), 0);
    // The unknown id is not counted, so the number returned is of records really removed.
    EXPECT_EQ(store.delete_records({c, 424242}), 1);
    // The highest id was deleted; a new record still gets a higher one.
    long long d = store.add(record(sheet, "A", 3, PUBLISH_STATUS_SUCCESS));
    // This rests on AUTOINCREMENT. A plain integer key takes the highest existing id plus one and
    // would hand out c again, and anything still filed under the old id would then belong to the
    // wrong record.
    EXPECT_GT(d, c);
    // Three remain to be cleared: a, b and d.
    EXPECT_EQ(store.clear(), 3);
    EXPECT_EQ(store.clear(), 0);
    long long e = store.add(record(sheet, "A", 4, PUBLISH_STATUS_SUCCESS));
    // The counter has to survive an emptied table as well, not just the loss of the last record.
    EXPECT_GT(e, d);
    EXPECT_EQ(ids_of(store.list_records()), std::vector<long long>{e});
    (void)a;
    (void)b;
}

TEST_F(Records, ASecondInstanceAndAnOlderFileAreUsedAsTheyAre) {
    long long id = store.add(record(sheet, "A", 0, PUBLISH_STATUS_SUCCESS));
    PublishRecordStore again(db);
    EXPECT_EQ(ids_of(again.list_records()), std::vector<long long>{id});

    // A file written by the older edition: same table, no indexes, version 0.
    fs::path old = dir / "old.db";
    sqlite3* handle = nullptr;
    sqlite3_open(path_text(old).c_str(), &handle);
    // Row 7 has a failure alone, row 8 a failure followed by a success. Opening the file must
    // therefore work out from the existing records that row 7 is the one to retry.
    sqlite3_exec(handle,
                 "CREATE TABLE publish_records (id INTEGER PRIMARY KEY AUTOINCREMENT, task_name TEXT NOT NULL,"
                 " task_path TEXT NOT NULL, account_name TEXT NOT NULL, row_index INTEGER NOT NULL,"
                 " media_path TEXT NOT NULL, publish_type TEXT NOT NULL, status TEXT NOT NULL,"
                 " failure_stage TEXT NOT NULL DEFAULT '', failure_reason TEXT NOT NULL DEFAULT '',"
                 " failure_advice TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);"
                 "INSERT INTO publish_records (task_name, task_path, account_name, row_index, media_path,"
                 " publish_type, status, created_at) VALUES ('旧', '/旧.xlsx', 'A', 7, 'm', '本地视频', '失败', "
                 "'2024-01-01 00:00:00');"
                 "INSERT INTO publish_records (task_name, task_path, account_name, row_index, media_path,"
                 " publish_type, status, failure_reason, created_at) VALUES ('旧', '/旧.xlsx', 'A', 8, 'm', '本地视频',"
                 " '失败', '已重发', '2024-01-01 00:00:01');"
                 "INSERT INTO publish_records (task_name, task_path, account_name, row_index, media_path,"
                 " publish_type, status, created_at) VALUES ('旧', '/旧.xlsx', 'A', 8, 'm', '本地视频', '成功', "
                 "'2024-01-01 00:00:02');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    PublishRecordStore older(old);
    auto rows = older.retryable_failures();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].task_name, "旧");
    EXPECT_EQ(rows[0].row_index, 7);
    EXPECT_EQ(rows[0].created_at, "2024-01-01 00:00:00");
    // The missing indexes are added to the old table, the same three that a new file gets.
    EXPECT_EQ(sql_text(old, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), "3");
    EXPECT_EQ(sql_text(old, "PRAGMA user_version"), std::to_string(PUBLISH_RECORDS_SCHEMA_VERSION));
    // Migrated once: a second instance finds nothing to fill and changes nothing.
    PublishRecordStore again_older(old);
    EXPECT_EQ(ids_of(again_older.retryable_failures()), ids_of(rows));
}

// A success that carries the key of its attempt, by which a repeated report of the same attempt is
// recognised.
NewPublishRecord keyed(const std::string& path, const std::string& account, long long row, const std::string& key) {
    NewPublishRecord r = record(path, account, row, PUBLISH_STATUS_SUCCESS);
    r.attempt_key = key;
    return r;
}

TEST_F(Records, AnAttemptKeyIsRecordedOnce) {
    bool added = false;
    const long long first = store.add(keyed(sheet, "A", 3, "k1"), &added);
    EXPECT_TRUE(added);
    NewPublishRecord again = keyed(sheet, "A", 3, "k1");
    again.media_path = "/videos/other.mp4";  // whatever else it says
    // The same key returns the id of the record already there and reports nothing added. The
    // differing media path is ignored rather than written over the first one, which the query at
    // the end confirms.
    EXPECT_EQ(store.add(again, &added), first);
    EXPECT_FALSE(added);
    // Another attempt of the same row, and outcomes without a key, are
    // records of their own.
    EXPECT_NE(store.add(keyed(sheet, "A", 3, "k2"), &added), first);
    EXPECT_TRUE(added);
    store.add(record(sheet, "A", 3, PUBLISH_STATUS_FAILED));
    store.add(record(sheet, "A", 3, PUBLISH_STATUS_FAILED));
    // Two keyed records and two failures without a key. The second use of k1 added none.
    EXPECT_EQ(store.list_records().size(), 4u);
    EXPECT_EQ(sql_text(db, "SELECT media_path FROM publish_records WHERE attempt_key = 'k1'"), "/videos/A-3.mp4");
    // Records without a key must hold NULL, not an empty text: a unique index lets any number of
    // NULLs stand side by side but would accept an empty text once.
    EXPECT_EQ(sql_text(db, "SELECT count(*) FROM publish_records WHERE attempt_key IS NULL"), "2");
}

// The previous layout (version 2): publish_retryable and its triggers, no
// attempt key.
void write_version_2_file(const fs::path& file) {
    { PublishRecordStore fresh(file); }
    sqlite3* handle = nullptr;
    // An assertion that fails here leaves this helper, not the test that called it, so the caller
    // goes on with whatever file there is.
    ASSERT_EQ(sqlite3_open(path_text(file).c_str(), &handle), SQLITE_OK);
    char* error = nullptr;
    // The index goes first, because SQLite will not drop a column that an index still uses. The
    // version is then set back to 2, so that the next store to open the file finds the old layout
    // and migrates it. The store that made the file was closed before this connection opened.
    ASSERT_EQ(sqlite3_exec(handle,
                           "DROP INDEX idx_publish_records_attempt; ALTER TABLE publish_records DROP COLUMN attempt_key;"
                           "PRAGMA user_version=2;",
                           nullptr, nullptr, &error),
              SQLITE_OK)
        << (error ? error : "");
    sqlite3_close(handle);
}

TEST_F(Records, AVersion2FileGainsTheKeyAndKeepsItsRecords) {
    const fs::path old = dir / "v2.db";
    write_version_2_file(old);
    {
        PublishRecordStore v2(old);  // migrates
    }
    ASSERT_EQ(sql_text(old, "SELECT count(*) FROM pragma_table_info('publish_records') WHERE name='attempt_key'"), "1");
    // Written by a program that knew nothing of the key: migrated again,
    // nothing lost, nothing doubled.
    sqlite3* handle = nullptr;
    // The insert names no attempt key, as an older program would, so the column takes its default.
    sqlite3_open(path_text(old).c_str(), &handle);
    sqlite3_exec(handle,
                 "INSERT INTO publish_records (task_name, task_path, account_name, row_index, media_path, publish_type,"
                 " status, created_at) VALUES ('旧', '/旧.xlsx', 'A', 1, 'm', '本地视频', '失败', '2024-01-01 00:00:00');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    PublishRecordStore store3(old);
    EXPECT_EQ(sql_text(old, "PRAGMA user_version"), "3");
    // The failure written past the store is found as well, so the answer does not depend on the
    // store's own add.
    ASSERT_EQ(store3.retryable_failures().size(), 1u);
    const long long id = store3.add(keyed("/旧.xlsx", "A", 1, "after"));
    EXPECT_EQ(store3.add(keyed("/旧.xlsx", "A", 1, "after")), id);
    EXPECT_TRUE(store3.retryable_failures().empty()) << "the success follows the failure";
    // The failure from outside and one success; the repeated key left no third record.
    EXPECT_EQ(store3.list_records().size(), 2u);
}

// The failures the definition names: latest of their sheet text, account
// and row, oldest first. Computed from the records alone.
std::string retryable_by_definition(const fs::path& db) {
    // The reference for the random test. For each failure the inner query finds the highest id
    // with the same sheet text, account and row, and the failure counts if that is its own id. It
    // uses nothing but the records table, so a mistake in whatever the store keeps besides cannot
    // hide here.
    return sql_text(db,
                    "SELECT r.id FROM publish_records AS r WHERE r.status = '失败' AND r.id = (SELECT MAX(l.id)"
                    " FROM publish_records AS l WHERE l.task_path = r.task_path AND l.account_name = r.account_name"
                    " AND l.row_index = r.row_index) ORDER BY r.id");
}

// Writes ids the way sql_text joins rows, so both answers can be compared as text; an empty list
// gives the same empty text as a query without rows.
std::string joined(const std::vector<long long>& ids) {
    std::string out;
    for (long long id : ids) out += (out.empty() ? "" : "\n") + std::to_string(id);
    return out;
}

TEST_F(Records, RetryableFollowsEveryChangeWhoeverMakesIt) {
    // Adds, deletions and clears of the store mixed with statements of
    // another program on the same file (a raw insert, deleting a row's
    // latest outcome so that the one before it counts again, an edit
    // moving a record to another row); after each step the answer must
    // equal the definition evaluated over the records.
    std::mt19937 random(20270102);
    const std::string sheets[] = {sheet, path_of("其他.xlsx")};
    auto raw = [&](const std::string& sql) {
        // A new connection for each statement, as another program would have. The waiting time
        // lets it stand in line for the write lock instead of failing at once.
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(path_text(db).c_str(), &handle), SQLITE_OK);
        sqlite3_busy_timeout(handle, 20000);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(handle);
    };
    for (int step = 0; step < 250; ++step) {
        // Two sheets, two accounts and four rows make 16 combinations. In 250 steps each is likely
        // to come up again and again, which is needed for outcomes to supersede one another.
        const std::string& path = sheets[random() % 2];
        const std::string account = random() % 2 ? "A" : "B";
        const long long row = random() % 4;
        const int what = static_cast<int>(random() % 100);
        // The bands give 55 in 100 to adds, 15 to deletions by the store, 10 to raw deletions, 8
        // to raw inserts, 9 to raw edits and 3 to clears. A draw of 72, for example, is a raw
        // deletion. Clears are rare so that the table has time to fill.
        if (what < 55) {
            store.add(record(path, account, row, random() % 2 ? PUBLISH_STATUS_FAILED : PUBLISH_STATUS_SUCCESS));
        } else if (what < 70) {
            auto some = store.list_records("", "", 3);
            if (!some.empty()) store.delete_records({some[random() % some.size()].id});
        } else if (what < 80) {
            // On an empty table the inner query gives NULL, which equals no id, so the statement
            // does nothing.
            raw("DELETE FROM publish_records WHERE id = (SELECT MAX(id) FROM publish_records)");
        } else if (what < 88) {
            raw(fmt::format("INSERT INTO publish_records (task_name, task_path, account_name, row_index, media_path,"
                            " publish_type, status, created_at) VALUES ('外部', '{}', '{}', {}, 'm', '本地视频', '{}',"
                            " '2025-01-01 00:00:00')",
                            path, account, row, random() % 2 ? "失败" : "成功"));
        } else if (what < 97) {
            // Moving the oldest record can change two rows at once: the one it leaves and the one
            // it joins. The status may change in the same statement, so a failure can appear or
            // vanish without any insert.
            raw(fmt::format("UPDATE publish_records SET row_index = {}, status = '{}' WHERE id = (SELECT MIN(id) FROM"
                            " publish_records)",
                            random() % 4, random() % 2 ? "失败" : "成功"));
        } else {
            store.clear();
        }
        // Asserted after each step, so the test ends at the first step that goes wrong and not at
        // a later consequence of it.
        ASSERT_EQ(joined(ids_of(store.retryable_failures())), retryable_by_definition(db)) << "step " << step;
    }
    // The copies carry every field of their record.
    for (const auto& failure : store.retryable_failures()) {
        // The listing is asked for with the highest limit, so that no record is missed merely
        // because a page was full.
        auto listed = store.list_records("", "", 10000);
        auto same = std::find_if(listed.begin(), listed.end(), [&](const auto& r) { return r.id == failure.id; });
        ASSERT_NE(same, listed.end());
        EXPECT_EQ(*same, failure);
    }
}

TEST_F(Records, AReadIsNotHeldBehindADeletionWaitingForAnotherProcessesWrite) {
    long long id = store.add(record(sheet, "A", 0, PUBLISH_STATUS_FAILED));
    // Another process in the middle of its write transaction.
    sqlite3* worker = nullptr;
    ASSERT_EQ(sqlite3_open(path_text(db).c_str(), &worker), SQLITE_OK);
    // Takes the write lock at once, before anything is written. In write-ahead mode that holds up
    // other writers but not readers, and this is what the test relies on.
    ASSERT_EQ(sqlite3_exec(worker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::atomic<bool> deletion_done{false};
    std::thread deletion([&] {
        EXPECT_EQ(store.delete_records({id}), 1);
        deletion_done = true;
    });
    // Give the deletion time to reach its busy wait; a read that starts
    // first proves nothing, but neither does it fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Run on a thread of its own so that the wait can give up after five seconds; a direct call
    // that hung would hang the test.
    auto read = std::async(std::launch::async, [&] { return store.list_records().size(); });
    const bool answered = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the read waited for the deletion";
    // The lock is still held, so the deletion cannot have finished; if it had, the read would have
    // had nothing to wait for and the test would show nothing.
    EXPECT_FALSE(deletion_done);
    // Fetched only if ready, because get() would otherwise block here, before the COMMIT below
    // that frees the lock. The one record is still seen, as the deletion has not taken place.
    if (answered) EXPECT_EQ(read.get(), 1u);

    sqlite3_exec(worker, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(worker);
    // Joined after the COMMIT, which is what lets the waiting deletion go through.
    deletion.join();
    EXPECT_TRUE(store.list_records().empty());
}

TEST_F(Records, AReadLeavesTheWritersLogToTheWriters) {
    // A worker's committed records still in the write-ahead log, the worker
    // gone without copying them back. The window's read is then the last
    // connection to close: it must not do that copy and disk flush itself.
    sqlite3* worker = nullptr;
    ASSERT_EQ(sqlite3_open(path_text(db).c_str(), &worker), SQLITE_OK);
    // Both settings are needed to leave the log behind: this one stops the copying while the
    // worker writes, the next stops the copying that the last connection to close would do.
    sqlite3_exec(worker, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    sqlite3_db_config(worker, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(worker,
                           "INSERT INTO publish_records (task_name, task_path, account_name, row_index, media_path,"
                           " publish_type, status, created_at) VALUES ('t', '/t.xlsx', 'a', 0, 'm', '本地视频', '失败',"
                           " '2025-01-01 00:00:00')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(worker);
    const fs::path wal = path_from_text(path_text(db) + "-wal");
    ASSERT_TRUE(fs::exists(wal));
    // The size is the evidence: if a read had copied the log back on closing, the file would be
    // gone or shorter afterwards.
    const auto logged = fs::file_size(wal);
    ASSERT_GT(logged, 0u);

    EXPECT_EQ(store.list_records().size(), 1u);
    EXPECT_EQ(store.retryable_failures().size(), 1u);
    ASSERT_TRUE(fs::exists(wal));
    EXPECT_EQ(fs::file_size(wal), logged);
    // The next write takes the log back as usual.
    store.add(record(sheet, "A", 0, PUBLISH_STATUS_SUCCESS));
    EXPECT_EQ(store.list_records().size(), 2u);
}

TEST_F(Records, AFileThatIsNotADatabaseRaisesAnOperatorMessage) {
    fs::path junk = dir / "junk.db";
    orvane::testing::write_text(junk, std::string(4096, 'x'));
    try {
        // The constructor itself has to notice the damage; waiting for the first query would be
        // too late for this test. An exception of another type is not caught here and fails the
        // test as well.
        PublishRecordStore broken(junk);
        FAIL() << "no error";
    } catch (const AppError& e) {
        EXPECT_NE(std::string(e.what()).find("发布记录数据库"), std::string::npos) << e.what();
    }
}

TEST_F(Records, ThreadsOfOneProcessShareAnInstance) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes under its own account and all use the same store object, so 4
            // times 50 records must be there at the end.
            for (int i = 0; i < 50; ++i) store.add(record(sheet, "T" + std::to_string(t), i, PUBLISH_STATUS_SUCCESS));
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.list_records("", "", 10000).size(), 200u);
}

// ---- several processes on one file ----------------------------------------

const std::string WRITER = PUBLISH_RECORDS_WRITER;

TEST_F(Records, EightProcessesAddingWhileAnotherListsLoseNothing) {
    const int per_process = 500;
    // Sized before the threads start, so each writes to its own element and needs no lock. Slots 0
    // to 7 are the adding processes, slot 8 the listing one.
    std::vector<orvane::testing::CommandResult> results(9);
    std::vector<std::thread> threads;
    for (int p = 0; p < 8; ++p) {
        threads.emplace_back([&, p] {
            results[p] = run_command({WRITER, path_text(db), "add", "w" + std::to_string(p), std::to_string(per_process)},
                                     300);
        });
    }
    threads.emplace_back([&] { results[8] = run_command({WRITER, path_text(db), "list", "40"}, 300); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        EXPECT_EQ(r.exit_code, 0) << r.output;
        // SQLite reports a lost wait for the lock as a locked database, so the word must not turn
        // up even in the output of a process that ended well.
        EXPECT_EQ(r.output.find("locked"), std::string::npos) << r.output;
    }
    auto all = store.list_records("", "", 10000);
    // 8 times 500 makes 4000 records, below the listing ceiling of 10,000. Larger numbers would
    // make this count wrong without any record being lost.
    ASSERT_EQ(all.size(), 8u * per_process);
    std::set<long long> ids;
    std::map<std::string, std::set<long long>> rows_per_account;
    for (const auto& r : all) {
        ids.insert(r.id);
        // Sets drop repeats, so 500 different rows per account, together with the total, show that
        // none was lost and none written twice.
        rows_per_account[r.account_name].insert(r.row_index);
    }
    EXPECT_EQ(ids.size(), all.size());
    ASSERT_EQ(rows_per_account.size(), 8u);
    for (const auto& [account, rows] : rows_per_account) EXPECT_EQ(rows.size(), size_t(per_process)) << account;
}

// A fresh installation: the first workers of a run open a file nobody made
// yet, all at once, and each must get its records in.
TEST_F(Records, ProcessesOpeningANewFileTogetherAllGetIn) {
    // Whether the processes really meet while the file is being made depends on timing, so it is
    // tried 20 times, each time with a file name not used before.
    for (int round = 0; round < 20; ++round) {
        const fs::path fresh = db.parent_path() / ("fresh" + std::to_string(round) + ".db");
        std::vector<orvane::testing::CommandResult> results(8);
        std::vector<std::thread> threads;
        for (int p = 0; p < 8; ++p)
            threads.emplace_back([&, p] {
                results[p] = run_command({WRITER, fresh.string(), "add", "n" + std::to_string(p), "2"}, 120);
            });
        for (auto& t : threads) t.join();
        for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << "round " << round << ": " << r.output;
        // Eight processes with two records each. The store is opened here after all of them have
        // ended, so it cannot help to prepare the file.
        EXPECT_EQ(PublishRecordStore(fresh).list_records("", "", 100).size(), 16u) << "round " << round;
    }
}

TEST_F(Records, DeletionsAndClearWhileAddsGoOnLoseNoAdd) {
    const int per_process = 300;
    const int processes = 4;
    // Raised after a process has ended, so once it reaches 4 no more adds can come.
    std::atomic<int> finished{0};
    std::vector<orvane::testing::CommandResult> results(processes);
    std::vector<std::thread> threads;
    for (int p = 0; p < processes; ++p) {
        threads.emplace_back([&, p] {
            results[p] = run_command({WRITER, path_text(db), "add", "d" + std::to_string(p), std::to_string(per_process)},
                                     300);
            ++finished;
        });
    }
    // Every add either lands before a deletion (and is counted by it) or
    // after it (and is still there): the counts must add up exactly.
    long long removed = 0;
    int rounds = 0;
    while (rounds < 400) {
        auto some = store.list_records("", "", 7);
        std::vector<long long> ids = ids_of(some);
        // The ids come from a listing made just before, and no one else deletes, so the number
        // returned counts each record once. An empty listing passes no ids and removes nothing.
        removed += store.delete_records(ids);
        // A clear in every tenth round. Its count must be taken in the same step as the removal,
        // or an add landing in between would be lost from the sum.
        if (rounds % 10 == 9) removed += store.clear();
        ++rounds;
        // Checked after a round of deletions, so at least one round takes place however fast the
        // processes are. The limit of 400 rounds ends the loop if they are slow.
        if (finished == processes) break;
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.output;
    long long remaining = static_cast<long long>(store.list_records("", "", 10000).size());
    // 4 times 300 makes 1200: whatever was removed and whatever remains must add up to exactly
    // that.
    EXPECT_EQ(removed + remaining, processes * per_process);
    // Without any removal the sum above would hold trivially and say nothing about deletions
    // meeting adds.
    EXPECT_GT(removed, 0);
}

// Several workers start on a file of the previous layout at the same moment
// (each migrates it if nobody has yet) and write the same keyed records:
// each key is recorded once.
TEST_F(Records, ProcessesMigratingAndAddingTheSameKeysRecordEachOnce) {
    const fs::path old = dir / "race.db";
    // Prepared and closed before the first process starts, so each of them finds version 2 unless
    // another has been quicker.
    write_version_2_file(old);
    const int per_process = 150;
    std::vector<orvane::testing::CommandResult> results(6);
    std::vector<std::thread> threads;
    for (int p = 0; p < 6; ++p)
        threads.emplace_back([&, p] {
            // All six get the same account and the same count, unlike the tests above, so their
            // keys coincide: 900 adds are attempted and 150 may remain.
            results[p] = run_command({WRITER, old.string(), "add-keyed", "同一账号", std::to_string(per_process)}, 300);
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(sql_text(old, "SELECT count(*) FROM publish_records"), std::to_string(per_process));
    // Distinct counting leaves out NULL, so the same number here and above means that each record
    // has a key and no key occurs twice.
    EXPECT_EQ(sql_text(old, "SELECT count(DISTINCT attempt_key) FROM publish_records"), std::to_string(per_process));
}

}  // namespace
}  // namespace orvane
