// What the pages show of a sheet: this run's verdict, else what the store of
// the world shown keeps, and the same figures on every page of that world.
#include "publishing/run_planner.h"
#include "publishing/tasks_page_model.h"
#include "queue_fixture.h"

#include <gtest/gtest.h>

namespace orvane::testing {
namespace {

TEST(ShownSheetState, LiveVerdictElseWhatTheStoreKeeps) {
    struct Row {
        const char* live;
        StoredSheetFacts facts;
        const char* shown;
    };
    const Row rows[] = {
        // Nothing happened in this run: the store decides.
        {"未开始", {}, "未开始"},
        {"未开始", {false, false, 0, 6}, "未开始"},
        {"未开始", {false, false, 2, 2}, "已完成"},
        {"未开始", {false, false, 3, 2}, "已完成"},
        {"未开始", {false, false, 0, 0}, "未开始"},  // no rows known: not done
        {"未开始", {false, true, 1, 2}, "异常"},
        {"未开始", {false, true, 2, 2}, "异常"},
        {"未开始", {true, true, 1, 2}, "已停止"},  // a stopped failure stays stopped
        {"未开始", {true, false, 2, 2}, "已停止"},
        {"", {true, false, 0, 2}, "已停止"},
        // This run's verdict wins over anything kept.
        {"执行中", {true, true, 2, 2}, "执行中"},
        {"排队中", {true, false, 0, 2}, "排队中"},
        {"已暂停", {false, true, 0, 2}, "已暂停"},
        {"已完成", {false, true, 1, 2}, "已完成"},
        {"异常", {true, false, 2, 2}, "异常"},
        {"今日已达上限", {false, false, 1, 2}, "今日已达上限"},
        {"已停止", {false, false, 2, 2}, "已停止"},
        // An attempt of unknown outcome outlasts the run that left it, and
        // any error or stop kept beside it; a pair at work shows its work.
        {"未开始", {true, true, 1, 2, 1}, "待核验"},
        {"异常", {false, true, 1, 2, 1}, "待核验"},
        {"已完成", {false, false, 1, 2, 1}, "待核验"},
        {"执行中", {false, false, 1, 2, 1}, "执行中"},
        {"排队中", {false, false, 1, 2, 1}, "排队中"},
        {"已暂停", {false, false, 1, 2, 1}, "已暂停"},
        // Today's limit, kept: after a restart it still reads so, unless the
        // sheet is done, stopped or failed.
        {"未开始", {false, false, 1, 2, 0, true}, "今日已达上限"},
        {"未开始", {false, false, 2, 2, 0, true}, "已完成"},
        {"未开始", {true, false, 1, 2, 0, true}, "已停止"},
        {"未开始", {false, true, 1, 2, 0, true}, "异常"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(shown_sheet_state(row.live, row.facts), row.shown)
            << row.live << " stopped=" << row.facts.stopped << " error=" << row.facts.has_error << " "
            << row.facts.published << "/" << row.facts.total;
}

TEST(StoreStops, KeptAcrossLoadsAndOldDocumentsRead) {
    TempDir dir;
    const auto file = config_file(dir.path());
    {
        JsonStore store(file);
        EXPECT_FALSE(store.task_stopped("甲.xlsx"));
        store.set_task_stopped("甲.xlsx", true);
        store.set_task_stopped("乙.xlsx", true);
        store.set_task_stopped("乙.xlsx", false);
        store.flush();
    }
    JsonStore again(file);
    EXPECT_TRUE(again.task_stopped("甲.xlsx"));
    EXPECT_FALSE(again.task_stopped("乙.xlsx"));

    // A document of an older program: no section, and keys this program does
    // not know, which stay.
    TempDir old_dir;
    write_text(config_file(old_dir.path()), R"({"accounts": [], "task_progress": {}, "future_key": {"a": 1}})");
    JsonStore old(config_file(old_dir.path()));
    EXPECT_FALSE(old.task_stopped("甲.xlsx"));
    old.set_task_stopped("甲.xlsx", false);  // nothing to clear: the document stays as it was
    EXPECT_FALSE(old.data_copy().contains("task_stops"));
    old.set_task_stopped("甲.xlsx", true);
    old.flush();
    JsonStore reread(config_file(old_dir.path()));
    EXPECT_TRUE(reread.task_stopped("甲.xlsx"));
    EXPECT_EQ(reread.data_copy()["future_key"]["a"], 1);
}

TEST(RunSummary, CountsRowsNotTried) {
    struct Row {
        Json item;
        const char* text;
    };
    const Row rows[] = {
        {Json{{"account", "X"}, {"success", 1}, {"failed", 1}, {"not_run", 1}}, "X 成功 1 条，失败 1 条，未执行 1 条"},
        {Json{{"account", "X"}, {"success", 2}, {"failed", 0}, {"not_run", 0}}, "X 成功 2 条，失败 0 条"},
        // A worker of an older program says nothing of untried rows.
        {Json{{"account", "X"}, {"success", 2}, {"failed", 0}}, "X 成功 2 条，失败 0 条"},
        {Json{{"account", "X"}, {"success", 1}, {"failed", 0}, {"not_run", 4}, {"daily_limit_reached", true},
              {"published_today", 5}, {"daily_limit", 5}},
         "X 成功 1 条，失败 0 条，未执行 4 条，今日已发布 5 条，达到每天 5 条上限"},
    };
    for (const Row& row : rows) EXPECT_EQ(describe_run_results(Json::array({row.item})), row.text) << row.item.dump();
}

// One sheet of two rows of account X, driven into an end in one world, seen
// in both worlds before and after a restart.
enum class End { fresh, finished, stopped, failed, limit };

struct WorldCase {
    const char* name;
    End end;
    bool rehearsal;
    const char* state;     // in the world it ran in, before and after a restart
    const char* progress;  // likewise
    TaskCounters counters;
};

Json progress_message(std::vector<int> completed) {
    return Json{{"type", "progress"}, {"task_name", "表A.xlsx"}, {"completed", completed}, {"total", 2},
                {"daily_increment", static_cast<int>(completed.size())}, {"account_name", "X"}};
}

class ShownWorlds : public ::testing::TestWithParam<WorldCase> {
protected:
    void open_queue(bool rehearsal) {
        f.queue = std::make_unique<TaskRunQueue>(f.dir.path(), *f.store, *f.accounts, *f.tasks, f.launcher, f.host,
                                                 QueueFixture::TIMINGS);
        switch_world(rehearsal);
    }
    void switch_world(bool rehearsal) {
        // As the window does: the rehearsal's store is opened first.
        if (rehearsal) f.queue->rehearsal_store();
        f.queue->set_rehearsal(rehearsal ? std::optional<RehearsalTarget>(RehearsalTarget{"http://127.0.0.1:9", "127.0.0.1"})
                                         : std::nullopt);
    }
    void restart(bool rehearsal) {
        f.queue.reset();
        f.accounts.reset();
        f.store->flush();
        f.store = std::make_unique<JsonStore>(config_file(f.dir.path()));
        BrowserSettings browser;
        browser.chrome_path = path_text(f.dir.path() / "no-chrome");
        browser.platform_web_url = "http://127.0.0.1:9";
        browser.creator_center_host = "127.0.0.1";
        f.accounts = std::make_unique<AccountService>(f.dir.path(), *f.store, browser);
        open_queue(rehearsal);
    }
    TaskPageRow row() { return task_page_row(*f.queue, f.queue->shown_bookkeeping(), sheet); }
    TaskCounters counters() { return count_task_sheets(*f.queue, {sheet}); }

    QueueFixture f;
    std::string sheet;
};

TEST_P(ShownWorlds, EveryPageOfAWorldTellsTheSameStory) {
    const WorldCase& c = GetParam();
    f.add_account("X");
    sheet = f.add_sheet("表A", {{"X"}, {"X"}});
    // What the wizard writes with a new sheet: its row count.
    f.store->reset_task_progress("表A.xlsx", 2);
    switch_world(c.rehearsal);

    if (c.end != End::fresh) {
        ASSERT_TRUE(f.enqueue(sheet, "X"));
        auto x = f.launcher.worker("X");
        ASSERT_TRUE(x);
        if (c.end == End::finished) {
            x->send(progress_message({0, 1}));
            x->finish(Json::array({Json{{"account", "X"}, {"success", 2}, {"failed", 0}}}));
        } else if (c.end == End::limit) {
            x->send(progress_message({0}));
            x->finish(Json::array({Json{{"account", "X"}, {"success", 1}, {"failed", 0}, {"not_run", 1},
                                        {"daily_limit_reached", true}, {"published_today", 5}, {"daily_limit", 5}}}));
        } else if (c.end == End::stopped) {
            x->send(progress_message({0}));
            f.host.answers.push_back(true);
            f.queue->stop_task(sheet);
            x->finish(Json::array({Json{{"account", "X"}, {"success", 1}, {"failed", 0}}}));
        } else {
            x->send(progress_message({0}));
            x->send(Json{{"type", "failed"}, {"error", "账号工作进程运行失败\nCreatorLoginRequired: 账号登录已失效\n"}});
            x->alive = false;
        }
        f.poll();
    }

    for (int restarted = 0; restarted < 2; ++restarted) {
        SCOPED_TRACE(restarted ? "after a restart" : "in the run");
        const TaskPageRow shown = row();
        EXPECT_EQ(shown.state, c.state);
        EXPECT_EQ(shown.progress, c.progress);
        EXPECT_EQ(counters(), c.counters);
        EXPECT_EQ(shown.error.text.empty(), c.end != End::failed);
        EXPECT_EQ(shown.actions.start, true);

        // The other world has seen nothing of this sheet but its rows.
        switch_world(!c.rehearsal);
        const TaskPageRow other = row();
        EXPECT_EQ(other.state, "未开始");
        EXPECT_EQ(other.progress, "已发 0 / 未发 2");
        EXPECT_TRUE(other.error.text.empty());
        EXPECT_EQ(counters(), (TaskCounters{0, 0, 1, 0}));
        switch_world(c.rehearsal);
        if (!restarted) restart(c.rehearsal);
    }

    // A failure kept from before the restart is stopped as one of this run.
    if (c.end == End::failed) {
        f.queue->stop_task(sheet);
        EXPECT_EQ(row().state, "已停止");
        EXPECT_EQ(counters(), (TaskCounters{0, 0, 1, 0}));
        EXPECT_TRUE(f.host.logged("异常任务已确认停止：表A.xlsx"));
    }

    // Queued again: the kept stop and error are gone, in that world only.
    if (c.end == End::stopped || c.end == End::failed || c.end == End::limit) {
        ASSERT_TRUE(f.enqueue(sheet, "X"));
        EXPECT_EQ(row().state, "执行中");
        JsonStore& books = f.queue->shown_bookkeeping();
        EXPECT_FALSE(books.task_stopped("表A.xlsx"));
        EXPECT_TRUE(books.task_error("表A.xlsx").empty());
        EXPECT_FALSE(books.task_limit_reached_today("表A.xlsx"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShownWorlds,
    ::testing::Values(
        WorldCase{"RealFresh", End::fresh, false, "未开始", "已发 0 / 未发 2", {0, 0, 1, 0}},
        WorldCase{"RealFinished", End::finished, false, "已完成", "已发 2 / 未发 0", {0, 0, 1, 0}},
        WorldCase{"RealStopped", End::stopped, false, "已停止", "已发 1 / 未发 1", {0, 0, 1, 0}},
        WorldCase{"RealFailed", End::failed, false, "异常", "已发 1 / 未发 1", {0, 0, 1, 1}},
        WorldCase{"RealLimit", End::limit, false, "今日已达上限", "已发 1 / 未发 1", {0, 0, 1, 0}},
        WorldCase{"RehearsalLimit", End::limit, true, "今日已达上限", "已发 1 / 未发 1", {0, 0, 1, 0}},
        WorldCase{"RehearsalFresh", End::fresh, true, "未开始", "已发 0 / 未发 2", {0, 0, 1, 0}},
        WorldCase{"RehearsalFinished", End::finished, true, "已完成", "已发 2 / 未发 0", {0, 0, 1, 0}},
        WorldCase{"RehearsalStopped", End::stopped, true, "已停止", "已发 1 / 未发 1", {0, 0, 1, 0}},
        WorldCase{"RehearsalFailed", End::failed, true, "异常", "已发 1 / 未发 1", {0, 0, 1, 1}}),
    [](const ::testing::TestParamInfo<WorldCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::testing
