/*
 * Exercises the per-task records that JsonStore keeps in one JSON document: completed rows, daily
 * publish counts, the last error and batch membership. The tests share a fixture that owns a
 * temporary folder, a store over config.json in it and a clock value that the store reads through
 * a callback. Most checks pair what a call returns with what the file on disk then holds, so a
 * change that stays in memory is noticed. Malformed or outdated content gets in by editing a copy
 * of the document, writing it out and loading it again. Time moves by assigning to the fixture's
 * clock before the next call.
 */
#include "store/json_store.h"

#include "platform/file_replace.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <thread>

using namespace orvane;
using orvane::testing::TempDir;

namespace {

// Takes local wall-clock fields because the day boundaries under test are local midnights, not UTC
// ones.
std::chrono::system_clock::time_point local_instant(int y, int mo, int d, int h, int mi, int s = 0) {
    return std::chrono::system_clock::from_time_t(orvane::testing::local_epoch(y, mo, d, h, mi, s));
}

// A store on a fresh file with a clock the test moves.
class Bookkeeping : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_unique<JsonStore>(dir_ / "config.json");
        // The callback reads now_ afresh on each call, so a test that assigns now_ later need not
        // install the clock again.
        store_->set_clock([this] { return now_; });
    }
    // What a later start of the program would see.
    Json on_disk() const { return Json::parse(read_file_bytes(dir_ / "config.json")); }
    // The document changed by hand and read again, as a later start reads it.
    void hand_edit(const std::function<void(Json&)>& edit) {
        // Starting from the store's current document keeps everything saved earlier in the test;
        // the edit changes only what it names.
        Json doc = store_->data_copy();
        edit(doc);
        orvane::testing::write_text(dir_ / "config.json", dump_pretty(doc));
        // The same store object reads the file again, so later calls through store_ see the edited
        // content.
        store_->load();
    }

    // Members are destroyed in reverse order: the store goes first, while the clock value it reads
    // and the folder with its file still exist.
    TempDir dir_;
    std::chrono::system_clock::time_point now_ = local_instant(2026, 3, 1, 10, 0);
    std::unique_ptr<JsonStore> store_;
};

}  // namespace

TEST_F(Bookkeeping, ProgressKeepsWholeIndicesBelowTheTotal) {
    hand_edit([](Json& doc) {
        // The list mixes usable and unusable entries: the text "3" counts as 3, the repeated 2 and
        // 2.0 add nothing, and -1, "x" and true are dropped. The stored published value of 9
        // matches no count of them.
        doc["task_progress"]["夏季推广.xlsx"] =
            Json::parse(R"({"published": 9, "total": 4, "completed": [0, 2, 5, "3", -1, "x", 2, 2.0, true]})");
    });
    TaskProgress p = store_->task_progress("夏季推广.xlsx", 4);
    // A total of 4 allows the indices 0 to 3, so 5 is dropped here. Published is then the size of
    // the remaining list, 3, and not the stored 9.
    EXPECT_EQ(p.completed, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(p.published, 3);
    EXPECT_EQ(p.total, 4);

    TaskProgress snap = store_->task_progress_snapshot("夏季推广.xlsx");
    // The snapshot is given no total by the caller and keeps index 5 even though the stored total
    // is 4; published again follows the list, now 4.
    EXPECT_EQ(snap.completed, (std::vector<int>{0, 2, 3, 5}));
    EXPECT_EQ(snap.total, 4);
    EXPECT_EQ(snap.published, 4);

    // An unknown task reads as no progress instead of an error; its total is the one passed in, or
    // 0 for the snapshot.
    EXPECT_EQ(store_->task_progress("missing.xlsx", 3), (TaskProgress{0, 3, {}}));
    EXPECT_EQ(store_->task_progress_snapshot("missing.xlsx"), (TaskProgress{0, 0, {}}));
}

TEST_F(Bookkeeping, SetResetAndSnapshotTotals) {
    // The input is unsorted and has one index past the total of 5 and one below zero; what is
    // saved is the sorted rest, 0, 2 and 4, with published set to 3.
    store_->set_task_progress("a.xlsx", {4, 0, 2, 9, -1}, 5);
    Json saved = on_disk()["task_progress"]["a.xlsx"];
    EXPECT_EQ(saved, Json::parse(R"({"published": 3, "total": 5, "completed": [0, 2, 4]})"));
    EXPECT_EQ(saved.begin().key(), "published");  // key order of the file format

    // The snapshot's total never falls below the number of completed rows.
    hand_edit([](Json& doc) {
        doc["task_progress"]["a.xlsx"]["total"] = 1;
    });
    // Three rows are completed, so the edited total of 1 is raised to 3.
    EXPECT_EQ(store_->task_progress_snapshot("a.xlsx").total, 3);

    // A reset keeps the key and writes an empty record with the new total, whereas
    // delete_task_progress removes the key.
    store_->reset_task_progress("a.xlsx", 7);
    EXPECT_EQ(on_disk()["task_progress"]["a.xlsx"], Json::parse(R"({"published": 0, "total": 7, "completed": []})"));
}

TEST_F(Bookkeeping, DeletingProgressRemovesOnlyThatTasksDailyEntries) {
    store_->set_task_progress("夏季推广.xlsx", {0}, 2);
    // The empty account produces the entry whose key is the bare task name, so deletion has to
    // find that shape as well as the "task::account" one.
    for (const char* account : {"", "账号A", "账号B"}) store_->add_task_daily_published("夏季推广.xlsx", 1, account);
    // These two names are near misses: one begins with the deleted name, the other is the
    // beginning of it. Matching by a bare prefix in place of the whole task name would remove the
    // wrong counts.
    store_->add_task_daily_published("夏季推广.xlsx2.xlsx", 1, "账号A");
    store_->add_task_daily_published("夏季推广", 1, "账号A");
    store_->delete_task_progress("夏季推广.xlsx");
    Json doc = on_disk();
    EXPECT_FALSE(doc["task_progress"].contains("夏季推广.xlsx"));
    std::vector<std::string> keys;
    for (auto& [k, v] : doc["task_daily_counts"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"夏季推广.xlsx2.xlsx::账号A", "夏季推广::账号A"}));
}

TEST_F(Bookkeeping, DailyKeys) {
    struct Case {
        const char* task;
        const char* account;
        const char* key;
    };
    // The account is trimmed before it joins the key, and one that is blank after trimming leaves
    // the task name alone, without the "::".
    for (const Case& c : std::vector<Case>{{"夏季推广.xlsx", "账号A", "夏季推广.xlsx::账号A"},
                                           {"夏季推广.xlsx", "  账号A ", "夏季推广.xlsx::账号A"},
                                           {"夏季推广.xlsx", "   ", "夏季推广.xlsx"},
                                           {"夏季推广.xlsx", "", "夏季推广.xlsx"}})
        EXPECT_EQ(JsonStore::_daily_task_key(c.task, c.account), c.key) << c.account;
    // One second past midnight with a one-digit month and day: the key must be zero-padded and
    // must use the local date, which in a zone ahead of UTC is already a day further than the UTC
    // date.
    now_ = local_instant(2026, 1, 5, 0, 0, 1);
    EXPECT_EQ(store_->_today_key(), "2026-01-05");
}

TEST_F(Bookkeeping, DailyCountRollsOverAtLocalMidnight) {
    EXPECT_EQ(store_->add_task_daily_published("t.xlsx", 2, "账号A"), 2);
    EXPECT_EQ(store_->add_task_daily_published("t.xlsx", -5, "账号A"), 2);  // negative increments add nothing
    now_ = local_instant(2026, 3, 1, 23, 59, 59);
    EXPECT_EQ(store_->task_daily_published("t.xlsx", 0, "账号A"), 2);
    now_ = local_instant(2026, 3, 2, 0, 0, 0);
    EXPECT_EQ(store_->task_daily_published("t.xlsx", 9, "账号A"), 0);  // no seed for an existing entry
    // The read by itself has written the new date and the zero; the rollover does not wait for the
    // next add.
    EXPECT_EQ(on_disk()["task_daily_counts"]["t.xlsx::账号A"], Json::parse(R"({"date": "2026-03-02", "published": 0})"));

    // An entry dated yesterday: the first add of the day counts from zero.
    hand_edit([](Json& doc) {
        doc["task_daily_counts"]["t.xlsx::账号B"] = Json::parse(R"({"date": "2026-03-01", "published": 4})");
    });
    EXPECT_EQ(store_->add_task_daily_published("t.xlsx", 1, "账号B"), 1);
    EXPECT_EQ(on_disk()["task_daily_counts"]["t.xlsx::账号B"]["date"], "2026-03-02");
}

TEST_F(Bookkeeping, AClockSetBackAcrossMidnightKeepsTheLaterDaysCount) {
    // Five published on 3 March; then the clock goes back to the evening
    // of 2 March. Every way of reading the count must still see the five,
    // and the next real midnight must not start them again either.
    struct Case {
        const char* name;
        std::function<int(JsonStore&)> read;
    };
    // Adding 0 serves as a reader, since it returns the count without changing it, so the same
    // sequence can run against each of these calls.
    const Case cases[] = {
        {"task_daily_published", [](JsonStore& s) { return s.task_daily_published("t.xlsx", 0, "账号A"); }},
        {"add_task_daily_published", [](JsonStore& s) { return s.add_task_daily_published("t.xlsx", 0, "账号A"); }},
        {"task_daily_published_all", [](JsonStore& s) { return s.task_daily_published_all({"t.xlsx::账号A"}).counts.at(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        now_ = local_instant(2026, 3, 3, 0, 5);
        // The previous pass leaves the entry dated 2026-03-04. Without the reset that later date
        // would be kept once the clock returns to 3 March, and the date check below would fail.
        store_->reset_task_daily_published("t.xlsx", "账号A");
        EXPECT_EQ(store_->add_task_daily_published("t.xlsx", 5, "账号A"), 5);
        now_ = local_instant(2026, 3, 2, 23, 55);
        EXPECT_EQ(c.read(*store_), 5);
        // Reading must not restamp the entry with 2 March, or the next midnight would look like a
        // new day and clear the five.
        EXPECT_EQ(on_disk()["task_daily_counts"]["t.xlsx::账号A"], Json::parse(R"({"date": "2026-03-03", "published": 5})"));
        // A publish while the clock is behind counts towards the later day.
        EXPECT_EQ(store_->add_task_daily_published("t.xlsx", 1, "账号A"), 6);
        EXPECT_EQ(on_disk()["task_daily_counts"]["t.xlsx::账号A"]["date"], "2026-03-03");
        // The clock has caught up with the stored date, so no new day has begun and the count
        // stays at 5 + 1 = 6.
        now_ = local_instant(2026, 3, 3, 0, 1);
        EXPECT_EQ(c.read(*store_), 6);
        // The day after the stored one starts from zero as always.
        now_ = local_instant(2026, 3, 4, 0, 1);
        EXPECT_EQ(c.read(*store_), 0);
        EXPECT_EQ(on_disk()["task_daily_counts"]["t.xlsx::账号A"]["date"], "2026-03-04");
    }
    // A date that is no date is not "later": the count restarts today.
    now_ = local_instant(2026, 3, 2, 12, 0);
    // Compared as plain text, the first three sort after "2026-03-02" and would pass for later
    // days, which would keep the old count of 4. The value has to be checked as a date before it
    // is compared.
    for (const char* bad : {"9999-99-9x", "2026-3-5", "later", ""}) {
        SCOPED_TRACE(bad);
        hand_edit([bad](Json& doc) {
            doc["task_daily_counts"]["t.xlsx::账号B"] = Json{{"date", bad}, {"published", 4}};
        });
        EXPECT_EQ(store_->task_daily_published("t.xlsx", 0, "账号B"), 0);
        EXPECT_EQ(on_disk()["task_daily_counts"]["t.xlsx::账号B"]["date"], "2026-03-02");
    }
}

TEST_F(Bookkeeping, SeedAppliesOnlyToAMissingEntry) {
    // The seed is stored and not merely returned: the call creates the entry with 3, so the later
    // call with 7 finds an entry and still gives 3.
    EXPECT_EQ(store_->task_daily_published("t.xlsx", 3, "账号A"), 3);
    EXPECT_EQ(on_disk()["task_daily_counts"]["t.xlsx::账号A"]["published"], 3);
    EXPECT_EQ(store_->task_daily_published("t.xlsx", 7, "账号A"), 3);
    // A negative seed is raised to 0.
    EXPECT_EQ(store_->task_daily_published("t.xlsx", -2, "账号C"), 0);

    // Hand-edited shapes: a non-object entry is recreated with the seed, a
    // negative or unreadable count reads as 0.
    hand_edit([](Json& doc) {
        auto& daily = doc["task_daily_counts"];
        daily["t.xlsx::账号D"] = "broken";
        daily["t.xlsx::账号E"] = Json::parse(R"({"date": "2026-03-01", "published": -4})");
        daily["t.xlsx::账号F"] = Json::parse(R"({"date": "2026-03-01", "published": "many"})");
    });
    EXPECT_EQ(store_->task_daily_published("t.xlsx", 2, "账号D"), 2);
    // These two entries are objects, so they count as existing: an unusable number becomes 0 and
    // the seed of 2 is not applied, unlike for the text entry above.
    EXPECT_EQ(store_->task_daily_published("t.xlsx", 2, "账号E"), 0);
    EXPECT_EQ(store_->task_daily_published("t.xlsx", 2, "账号F"), 0);

    // Resetting leaves an entry with a zero count. If it removed the entry, the next read would
    // take the seed and return 5.
    store_->reset_task_daily_published("t.xlsx", "账号A");
    EXPECT_EQ(store_->task_daily_published("t.xlsx", 5, "账号A"), 0);
}

TEST_F(Bookkeeping, ErrorsTakeDefaultsForMissingOrEmptyValues) {
    // The extra 500 milliseconds show that updated_at is stored in seconds with the fraction kept:
    // 1767225600500 ms becomes 1767225600.5.
    now_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600500));
    store_->set_task_error("t.xlsx", Json::object());
    Json e = on_disk()["task_errors"]["t.xlsx"];
    EXPECT_EQ(e, Json::parse(R"({"stage": "任务执行", "reason": "未知异常", "advice": "", "row": 0, "media": "",
                                 "updated_at": 1767225600.5})"));

    // An empty reason is treated like a missing one, the row given as text becomes the number 3,
    // and a key outside the known set is not stored.
    store_->set_task_error("t.xlsx", Json::parse(R"({"stage": "素材上传", "reason": "", "advice": "重试",
                                                     "row": "3", "media": "a.mp4", "extra": 1})"));
    e = store_->task_error("t.xlsx");
    EXPECT_EQ(e["stage"], "素材上传");
    EXPECT_EQ(e["reason"], "未知异常");
    EXPECT_EQ(e["row"], 3);
    EXPECT_FALSE(e.contains("extra"));

    store_->clear_task_error("t.xlsx");
    EXPECT_TRUE(store_->task_error("t.xlsx").empty());
    EXPECT_FALSE(on_disk()["task_errors"].contains("t.xlsx"));
    hand_edit([](Json& doc) {
        doc["task_errors"]["odd.xlsx"] = "text";
    });
    // An entry that is not an object reads the same as no entry at all.
    EXPECT_TRUE(store_->task_error("odd.xlsx").empty());
}

TEST_F(Bookkeeping, RegisterBatchNormalisesAndSharesOneId) {
    now_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600000));
    Json settings = Json::parse(R"({"publish_mode": "定时发布", "daily_count": 3})");
    // The arguments are deliberately untidy: the batch name and accounts are trimmed, blank
    // members and accounts are dropped, the unknown mode falls back to 顺序发布 and a switch count of
    // 0 is raised to 1.
    store_->register_task_batch("  夏季推广 ", {"夏季推广.xlsx", "  ", " 第二.xlsx"}, "随便", 0, settings,
                                {" 账号A", "", "账号B "});
    Json batches = on_disk()["task_batches"];
    ASSERT_EQ(batches.size(), 2u);
    Json first = batches["夏季推广.xlsx"];
    // The batch id joins the clock in milliseconds and the first kept member with a dash;
    // sheet_generation is that id followed by #0 for the member at position 0.
    EXPECT_EQ(first, Json::parse(R"({"batch_id": "1767225600000-夏季推广.xlsx", "batch_name": "夏季推广",
        "members": ["夏季推广.xlsx", " 第二.xlsx"], "mode": "顺序发布", "switch_count": 1, "position": 0,
        "sheet_generation": "1767225600000-夏季推广.xlsx#0", "accounts": ["账号A", "账号B"], "settings": {"publish_mode": "定时发布", "daily_count": 3}})"));
    Json second = store_->task_batch(" 第二.xlsx");  // kept names are not trimmed
    // The blank name is dropped before positions are given out, so the third argument gets 1 and
    // not 2.
    EXPECT_EQ(second["position"], 1);
    EXPECT_EQ(second["batch_id"], first["batch_id"]);

    store_->register_task_batch("b", {"iv.xlsx"}, "间隔发布", 3);
    EXPECT_EQ(store_->task_batch("iv.xlsx")["mode"], "间隔发布");
    EXPECT_EQ(store_->task_batch("iv.xlsx")["switch_count"], 3);
    EXPECT_EQ(store_->task_batch("iv.xlsx")["settings"], Json::object());

    // The whole document is compared, because a call without a usable member name must not leave
    // even an empty batch behind.
    Json before = on_disk();
    store_->register_task_batch("nothing", {"", "  "}, "间隔发布", 2);
    EXPECT_EQ(on_disk(), before);
    EXPECT_TRUE(store_->task_batch("none.xlsx").empty());
}

TEST_F(Bookkeeping, DeletingAMemberLeavesTheOthersConsistent) {
    store_->register_task_batch("n", {"a.xlsx", "b.xlsx", "c.xlsx"}, "顺序发布", 1);
    store_->register_task_batch("other", {"z.xlsx"}, "顺序发布", 1);
    // The foreign batch is made to list b.xlsx too. Deletion must therefore go by batch and not by
    // searching every member list, or this list would lose the name as well.
    hand_edit([](Json& doc) {
        doc["task_batches"]["z.xlsx"]["members"] = Json::array({"z.xlsx", "b.xlsx"});
    });
    store_->delete_task_batch_member("b.xlsx");
    Json batches = on_disk()["task_batches"];
    EXPECT_FALSE(batches.contains("b.xlsx"));
    // Every member carries its own copy of the member list, so removing b.xlsx has to rewrite the
    // entries of both a.xlsx and c.xlsx.
    EXPECT_EQ(batches["a.xlsx"]["members"], Json::array({"a.xlsx", "c.xlsx"}));
    EXPECT_EQ(batches["c.xlsx"]["members"], Json::array({"a.xlsx", "c.xlsx"}));
    EXPECT_EQ(batches["z.xlsx"]["members"], Json::array({"z.xlsx", "b.xlsx"}));  // another batch
}

TEST_F(Bookkeeping, UpdateBatchSettingsReachesEveryMember) {
    store_->register_task_batch("n", {"a.xlsx", "b.xlsx"}, "间隔发布", 2, Json::parse(R"({"daily_count": 1})"),
                                {"账号A"});
    store_->register_task_batch("x", {"x.xlsx"}, "顺序发布", 1);
    // The call names the second member, yet the first must change too. The unknown mode becomes
    // 顺序发布, the count of -1 becomes 1 and the new name is trimmed.
    auto updated = store_->update_task_batch_settings("b.xlsx", Json::parse(R"({"daily_count": 9})"), "其他", -1,
                                                      std::string("  新名字 "));
    EXPECT_EQ(updated, (std::vector<std::string>{"a.xlsx", "b.xlsx"}));
    Json a = on_disk()["task_batches"]["a.xlsx"];
    EXPECT_EQ(a["settings"], Json::parse(R"({"daily_count": 9})"));
    EXPECT_EQ(a["mode"], "顺序发布");
    EXPECT_EQ(a["switch_count"], 1);
    EXPECT_EQ(a["batch_name"], "新名字");
    EXPECT_EQ(a["accounts"], Json::array({"账号A"}));  // an edit never changes members or accounts
    EXPECT_EQ(a["members"], Json::array({"a.xlsx", "b.xlsx"}));
    EXPECT_EQ(store_->task_batch("x.xlsx")["batch_name"], "x");

    // Without a name the stored name stays.
    store_->update_task_batch_settings("a.xlsx", Json::object(), "间隔发布", 4);
    EXPECT_EQ(store_->task_batch("b.xlsx")["batch_name"], "新名字");
    EXPECT_EQ(store_->task_batch("b.xlsx")["mode"], "间隔发布");
}

TEST_F(Bookkeeping, UpdateWithoutEntryCreatesASequentialOne) {
    now_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(42));
    auto updated = store_->update_task_batch_settings("秋季.xlsx", Json::parse(R"({"k": 1})"), "间隔发布", 3);
    EXPECT_EQ(updated, (std::vector<std::string>{"秋季.xlsx"}));
    // The created entry keeps the switch count of 3 but not the requested mode, takes its name
    // from the file name without the extension, and has no accounts or sheet_generation key,
    // unlike a registered batch.
    EXPECT_EQ(on_disk()["task_batches"]["秋季.xlsx"],
              Json::parse(R"({"batch_id": "42-秋季.xlsx", "batch_name": "秋季", "members": ["秋季.xlsx"],
                              "mode": "顺序发布", "switch_count": 3, "position": 0, "settings": {"k": 1}})"));
    store_->update_task_batch_settings("冬季.xlsx", Json::object(), "间隔发布", 1, std::string(" 冬 "));
    EXPECT_EQ(store_->task_batch("冬季.xlsx")["batch_name"], "冬");
}

TEST_F(Bookkeeping, ReadsReturnCopies) {
    store_->register_task_batch("n", {"a.xlsx"}, "顺序发布", 1, Json::parse(R"({"daily_count": 2})"));
    Json copy = store_->task_batch("a.xlsx");
    // Changes a nested value on purpose: a result that shared its inner settings with the store
    // would show the 99 in the next read.
    copy["settings"]["daily_count"] = 99;
    EXPECT_EQ(store_->task_batch("a.xlsx")["settings"]["daily_count"], 2);
}

TEST_F(Bookkeeping, ConcurrentCountersLoseNoIncrement) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i) {
                store_->add_task_daily_published("t.xlsx", 1, "账号A");
                // Progress reads and writes run between the adds because they use the same
                // document; a writer that saved an outdated state of it would wipe out another
                // thread's increment.
                store_->task_progress_snapshot("t.xlsx");
                store_->set_task_progress("t.xlsx", {t, i}, 100);
            }
        });
    // The threads use the fixture's store, so all must have ended before the totals are read and
    // the fixture goes away.
    for (auto& th : threads) th.join();
    // Four threads with 25 adds each make 100. The file is checked as well, since an older state
    // saved last would show only there.
    EXPECT_EQ(store_->task_daily_published("t.xlsx", 0, "账号A"), 100);
    EXPECT_EQ(on_disk()["task_daily_counts"]["t.xlsx::账号A"]["published"], 100);
}

TEST_F(Bookkeeping, SurvivesAReload) {
    store_->register_task_batch("n", {"a.xlsx"}, "间隔发布", 2, Json::parse(R"({"publish_mode": "定时发布"})"));
    store_->set_task_progress("a.xlsx", {1}, 3);
    store_->add_task_daily_published("a.xlsx", 2, "账号A");
    // Construction alone reads the file; load() is not called on this second store.
    JsonStore again(dir_ / "config.json");
    // A store does not take over another one's clock. On a different date the entry of 1 March
    // would roll over and read as 0 instead of 2.
    again.set_clock([this] { return now_; });
    EXPECT_EQ(again.task_batch("a.xlsx")["settings"]["publish_mode"], "定时发布");
    EXPECT_EQ(again.task_progress("a.xlsx", 3).completed, std::vector<int>{1});
    EXPECT_EQ(again.task_daily_published("a.xlsx", 0, "账号A"), 2);
}
