// The run queue's rules with scripted workers: every case below starts from
// the same fixture (real store, real task sheets, real proxy resolution) and
// plays the workers' messages itself.
#include "queue_fixture.h"

#include "cloud/cloud_video_client.h"
#include "common/text.h"
#include "publishing/account_works.h"
#include "publishing/run_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace orvane::testing {
namespace {

using Case = std::function<void(QueueFixture&)>;

// Table-driven checks of the queue's scheduling: an entry is a name plus a function that receives
// a fixture built just for it, so the cases share no state and may run in any order. A typical
// body adds accounts and sheets, enqueues sheet/account pairs, speaks for a worker through send
// and finish, and then calls poll so that the queue reads those messages. The results are read
// from the pair states, the launcher's started workers, the host's log and boxes, and the store.
// Separate tests after the table cover pair keys, the login preflight and confirming an attempt as
// unpublished.
struct QueueCase {
    // Becomes part of the GoogleTest test name, so it must be unique in the table and use only
    // ASCII letters, digits and underscores.
    const char* name;
    Case run;
};

// Builds the message a worker sends after publishing. The task is the sheet's file name with its
// extension, not its path; completed holds row indices counted from 0, and increment is what gets
// added to today's count. For example, {0}, 4, 1, "X" says that row 0 of 4 is done and X published
// one more.
Json progress(const std::string& task, std::vector<int> completed, int total, int increment,
              const std::string& account) {
    return Json{{"type", "progress"},   {"task_name", task},           {"completed", completed},
                {"total", total},       {"daily_increment", increment}, {"account_name", account}};
}

const QueueCase CASES[] = {
    {"LimitTwoExample",
     [](QueueFixture& f) {
         f.add_account("X");
         f.add_account("Y");
         const std::string a = f.add_sheet("任务A", {{"X"}, {"Y"}});
         const std::string b = f.add_sheet("任务B", {{"X"}});
         // A launch happens inside enqueue when nothing blocks the pair: X is checked as started
         // below without a poll in between. The order of these three calls is also the order in
         // which waiting pairs are considered later.
         ASSERT_TRUE(f.enqueue(a, "X"));
         ASSERT_TRUE(f.enqueue(a, "Y"));
         ASSERT_TRUE(f.enqueue(b, "X"));
         // A2 waits for its task, B1 for its account, although a slot is free.
         EXPECT_EQ(f.launcher.started_accounts(), std::vector<std::string>{"X"});
         EXPECT_EQ(f.state(a, "X"), "执行中");
         EXPECT_EQ(f.state(a, "Y"), "排队中");
         EXPECT_EQ(f.state(b, "X"), "排队中");
         EXPECT_EQ(f.queue->task_state(a), "执行中");
         EXPECT_EQ(f.queue->task_state(b), "排队中");
         // Finishing X frees both task A and account X. The single poll that follows can therefore
         // launch both waiting pairs, in queue order: Y of task A, then X of task B.
         f.launcher.worker("X")->finish();
         f.poll();
         EXPECT_EQ(f.launcher.started_accounts(), (std::vector<std::string>{"X", "Y", "X"}));
         // The account list shows X twice, so only the sheet path proves that the last start
         // belongs to task B and is not a second run of task A.
         EXPECT_EQ(f.launcher.started.back()->parameters.sheet_path, queue_sheet_path(b));
         EXPECT_EQ(f.state(a, "X"), "已完成");
         EXPECT_EQ(f.state(a, "Y"), "执行中");
         EXPECT_EQ(f.state(b, "X"), "执行中");
         // The log line goes on after this text: logged looks for a part of a line, so a check can
         // leave out the changeable end.
         EXPECT_TRUE(f.host.logged("账号任务结束：任务A.xlsx / X；结果："));
     }},
    {"RetryRunsBesideItsTask",
     [](QueueFixture& f) {
         f.add_account("X");
         f.add_account("Y");
         const std::string a = f.add_sheet("任务A", {{"X"}, {"Y"}, {"Y"}});
         const std::string b = f.add_sheet("任务B", {{"X"}});
         ASSERT_TRUE(f.enqueue(a, "X"));
         Account y = f.store->accounts()[1];
         // Y of task A would wait behind X in an ordinary enqueue, as in the case above, but a
         // retry may run beside its own task. The requested rows are 2 and 0; Y owns rows 1 and 2,
         // so only row 2 is left for the worker.
         ASSERT_TRUE(f.queue->enqueue_account_task(a, y, true, false, "retry:1767225600:Y", std::nullopt,
                                                   std::nullopt, std::vector<long long>{2, 0}));
         EXPECT_EQ(f.launcher.started_accounts(), (std::vector<std::string>{"X", "Y"}));
         // Row 0 belongs to X: only the account's own rows are retried.
         EXPECT_EQ(f.launcher.worker("Y")->parameters.settings["retry_row_indices"], Json::array({2}));
         // A retry never shares the account with a running pair.
         Account x = f.store->accounts()[0];
         // Row 0 of task B does belong to X, so the request is valid and returns true. Acceptance
         // and launch are separate: the pair stays queued while X is busy with task A.
         ASSERT_TRUE(f.queue->enqueue_account_task(b, x, true, false, "retry:1767225601:X", std::nullopt,
                                                   std::nullopt, std::vector<long long>{0}));
         EXPECT_EQ(f.launcher.started.size(), 2u);
         EXPECT_EQ(f.state(b, "X"), "排队中");
         // Rows that no longer belong to the account are refused with a line.
         EXPECT_FALSE(f.queue->enqueue_account_task(b, y, true, false, "retry:1767225602:Y", std::nullopt,
                                                    std::nullopt, std::vector<long long>{0}));
         EXPECT_TRUE(f.host.logged("失败重发未加入队列：任务B.xlsx / Y；所选记录已不属于该账号或任务表已发生变化"));
     }},
    {"CompletedIsRefusedSilently",
     [](QueueFixture& f) {
         f.add_account("X");
         const std::string a = f.add_sheet("任务A", {{"X"}, {"X"}});
         // Both rows of the sheet are marked done, indices 0 and 1 of 2, so X has nothing left to
         // publish and the pair counts as completed before it is offered.
         f.store->set_task_progress("任务A.xlsx", {0, 1}, 2);
         f.store->set_task_error("任务A.xlsx", Json{{"stage", "素材上传"}, {"reason", "旧的失败"}});
         // Counted right before the call, so a line written by the refusal itself would show up as
         // a difference.
         const size_t lines = f.host.log.size();
         EXPECT_FALSE(f.enqueue(a, "X"));
         EXPECT_EQ(f.state(a, "X"), "已完成");
         EXPECT_EQ(f.host.log.size(), lines);
         EXPECT_TRUE(f.launcher.started.empty());
         // Offering the pair cleared the old error even though it was refused.
         EXPECT_TRUE(f.store->task_error("任务A.xlsx").empty());
     }},
    {"DailyLimitOnlyForRealUntimedRuns",
     [](QueueFixture& f) {
         f.add_account("X");
         f.add_account("Y");
         f.add_account("Z");
         // Two rows with a limit of one per day: after the one publication recorded below, a row
         // is still open. The refusal must then come from the limit and not from the task being
         // complete.
         const std::string a = f.add_sheet("任务A", {{"X"}, {"X"}}, "顺序发布", 1, Json{{"daily_count", 1}});
         const std::string t = f.add_sheet("定时任务", {{"Y"}, {"Y"}}, "顺序发布", 1,
                                           Json{{"daily_count", 1}, {"publish_mode", "定时发布"}});
         const std::string d = f.add_sheet("测试任务", {{"Z"}, {"Z"}}, "顺序发布", 1, Json{{"daily_count", 1}});
         f.store->add_task_daily_published("任务A.xlsx", 1, "X");
         f.store->add_task_daily_published("定时任务.xlsx", 1, "Y");
         f.store->add_task_daily_published("测试任务.xlsx", 1, "Z");
         // Today's count is 1 and the limit is 1, so reaching the limit is already enough to
         // refuse. The other two sheets have the same numbers and differ only in publish mode or
         // in being a dry run.
         EXPECT_FALSE(f.enqueue(a, "X"));
         EXPECT_EQ(f.state(a, "X"), "今日已达上限");
         EXPECT_TRUE(f.host.logged(
             "任务未加入队列：任务A.xlsx；本任务今日已发布 1 条，达到每天 1 条上限，明天可继续本任务"));
         EXPECT_TRUE(f.enqueue(t, "Y")) << "timed mode ignores the daily limit";
         EXPECT_TRUE(f.enqueue(d, "Z", /*dry_run=*/true)) << "a safe test ignores the daily limit";
     }},
    {"IntervalTurnGoesToTheEndOfTheQueue",
     [](QueueFixture& f) {
         f.add_account("X");
         f.add_account("Y");
         // X owns rows 0 to 2 and Y owns row 3. With one row per turn, X needs three turns, which
         // leaves it something to do each time it is sent to the back.
         const std::string a = f.add_sheet("轮换任务", {{"X"}, {"X"}, {"X"}, {"Y"}}, "间隔发布", 1);
         // The last argument is the turn size; it reaches the worker as parameters.turn_size. The
         // third is the dry run switch, off here so that progress counts as real publishing.
         ASSERT_TRUE(f.enqueue(a, "X", false, 1));
         ASSERT_TRUE(f.enqueue(a, "Y", false, 1));
         auto x = f.launcher.worker("X");
         ASSERT_TRUE(x);
         EXPECT_EQ(x->parameters.turn_size, 1);
         // The progress must be sent before finish: the queue works out the remaining rows from
         // it. With row 0 done, X has 3 - 1 = 2 rows left, the number in the log line below.
         x->send(progress("轮换任务.xlsx", {0}, 4, 1, "X"));
         x->finish();
         f.poll();
         EXPECT_TRUE(f.host.logged("间隔发布切换账号：X 本轮完成；该账号剩余 2 条，已排到任务队尾"));
         EXPECT_EQ(f.store->task_daily_published("轮换任务.xlsx", 0, "X"), 1);
         EXPECT_EQ(f.store->task_progress("轮换任务.xlsx", 4).completed, std::vector<int>{0});
         // Y's turn now; X waits behind it.
         EXPECT_EQ(f.launcher.started_accounts(), (std::vector<std::string>{"X", "Y"}));
         EXPECT_EQ(f.state(a, "X"), "排队中");
         EXPECT_EQ(f.queue->queued_keys(), std::vector<std::string>{f.key(a, "X")});
         f.launcher.worker("Y")->finish();
         f.poll();
         auto x2 = f.launcher.worker("X");
         // A new turn gets a new worker and does not reuse the finished one, so worker("X") now
         // has to return a different object.
         ASSERT_NE(x2, x);
         // What the first turn achieved is handed to the next worker at launch: row 0 is already
         // done and one publication counts for today. Without it the second turn would not know
         // that row 0 is out.
         EXPECT_EQ(x2->parameters.completed, std::vector<int>{0});
         EXPECT_EQ(x2->parameters.published_today, 1);
         // Stopped by the operator: the turn is not queued again.
         f.host.answers.push_back(true);
         f.queue->stop_task(a);
         // The row that was under way still gets reported after the stop. X then has row 2 open,
         // so the finish that follows would queue another turn if the stop were not remembered.
         x2->send(progress("轮换任务.xlsx", {0, 1}, 4, 1, "X"));
         x2->finish();
         f.poll();
         EXPECT_EQ(f.state(a, "X"), "已停止");
         EXPECT_TRUE(f.queue->queued_keys().empty());
         // The three starts are X, Y and X again; a fourth would mean that the stopped turn had
         // been put back.
         EXPECT_EQ(f.launcher.started.size(), 3u);
     }},
    {"DeadWorkerWithoutLastMessage",
     [](QueueFixture& f) {
         f.add_account("X");
         const std::string a = f.add_sheet("任务A", {{"X"}});
         ASSERT_TRUE(f.enqueue(a, "X"));
         auto x = f.launcher.worker("X");
         // An ordinary log message does not end a run. It shows that the worker was heard from,
         // and its text is passed on to the host's log unchanged.
         x->send(Json{{"type", "log"}, {"message", "【X】正在打开发布页"}});
         f.poll();
         EXPECT_EQ(f.state(a, "X"), "执行中");
         // The process ends here without a finished or failed message. The exit code is then the
         // only thing known about the end, and it goes into both the log and the stored error.
         x->alive = false;
         x->exit_code = -9;
         f.poll();
         EXPECT_EQ(f.state(a, "X"), "异常");
         EXPECT_TRUE(f.host.logged("【X】正在打开发布页"));
         EXPECT_TRUE(f.host.logged("任务执行异常：任务A.xlsx / X"));
         EXPECT_TRUE(f.host.logged("账号工作进程异常退出，退出码：-9"));
         EXPECT_EQ(json_text(f.store->task_error("任务A.xlsx"), "reason"), "账号工作进程异常退出，退出码：-9");
         // Already gone: nothing to stop, but its Chrome is closed with it.
         EXPECT_EQ(x->stops, 0);
         EXPECT_EQ(x->browser_closes, 1);
         EXPECT_TRUE((f.queue->worker_count() == 0));
     }},
    {"LastMessageJustBeforeDeathIsNotACrash",
     [](QueueFixture& f) {
         f.add_account("X");
         const std::string a = f.add_sheet("任务A", {{"X"}});
         ASSERT_TRUE(f.enqueue(a, "X"));
         // The worker wrote its last message and exited, and the message is
         // read only after its end was noticed.
         auto x = f.launcher.worker("X");
         // Makes the next read come back empty once. That opens the gap this case needs: the
         // process is already known to be gone while its finished message is still waiting to be
         // read.
         x->empty_reads = 1;
         x->finish();
         // Long enough for the reaper (it looks every 2 ms) to see the end.
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         f.poll();
         EXPECT_EQ(f.state(a, "X"), "已完成");
         // The state alone would not be enough, because a false crash report could have been
         // logged before the late message corrected the state.
         EXPECT_FALSE(f.host.logged("异常退出"));
     }},
    {"LoginErrorNamesItsStage",
     [](QueueFixture& f) {
         f.add_account("X");
         const std::string a = f.add_sheet("任务A", {{"X"}});
         ASSERT_TRUE(f.enqueue(a, "X"));
         auto x = f.launcher.worker("X");
         // The text has a general first line, the actual cause on the second and blank lines at
         // the end. Only the second line is kept as the reason, and since the message has no stage
         // field, the stage has to be worked out from this text.
         x->send(Json{{"type", "failed"},
                      {"error", "账号工作进程运行失败\nCreatorLoginRequired: 账号登录已失效，请重新扫码登录。\n\n"}});
         f.poll();
         const Json error = f.store->task_error("任务A.xlsx");
         EXPECT_EQ(json_text(error, "stage"), "账号登录");
         EXPECT_EQ(json_text(error, "reason"), "CreatorLoginRequired: 账号登录已失效，请重新扫码登录。");
         EXPECT_EQ(f.state(a, "X"), "异常");
         EXPECT_TRUE(f.host.logged("失败阶段：账号登录"));
         EXPECT_TRUE(f.host.logged("原始原因：CreatorLoginRequired: 账号登录已失效，请重新扫码登录。"));
         // After a failed message the queue ends the worker process itself and does not wait for
         // it to leave.
         EXPECT_TRUE(x->terminated);
         // Stopping the idle failed task confirms it.
         f.queue->stop_task(a);
         EXPECT_EQ(f.state(a, "X"), "已停止");
         EXPECT_TRUE(f.host.logged("异常任务已确认停止：任务A.xlsx；对应账号进程和浏览器会话已清理"));
     }},
    {"StoppedStaysAfterALaterFinished",
     [](QueueFixture& f) {
         f.add_account("X");
         f.add_account("Y");
         const std::string a = f.add_sheet("任务A", {{"X"}, {"Y"}});
         ASSERT_TRUE(f.enqueue(a, "X"));
         ASSERT_TRUE(f.enqueue(a, "Y"));
         // Answers are used up in the order they are added, one per question. The No comes first,
         // so the stop count of 1 further down can only come from the second call.
         f.host.answers.push_back(false);
         f.queue->stop_task(a);
         EXPECT_EQ(f.state(a, "X"), "执行中") << "answering No changes nothing";
         f.host.answers.push_back(true);
         f.queue->stop_task(a);
         EXPECT_EQ(f.host.boxes.back().title, "停止任务");
         EXPECT_EQ(f.host.boxes.back().text, "确定停止“任务A.xlsx”吗？\n当前发布步骤结束后将不再执行剩余内容。");
         EXPECT_EQ(f.state(a, "X"), "已停止");
         // Y never ran; it was still waiting for its task. Stopping a task covers its queued pairs
         // as well as the running one, which is why the log counts one of each.
         EXPECT_EQ(f.state(a, "Y"), "已停止");
         EXPECT_EQ(f.launcher.worker("X")->stops, 1);
         EXPECT_TRUE(f.queue->queued_keys().empty());
         EXPECT_TRUE(f.host.logged("已请求停止任务：任务A.xlsx；移除排队账号 1 个，停止运行账号 1 个"));
         EXPECT_EQ(f.queue->task_state(a), "已停止");
         // The worker ends normally after the stop request. Its finished message must not turn the
         // stopped state into a completed one, yet it still has to free the slot so that the
         // closing line of the queue is logged.
         f.launcher.worker("X")->finish();
         f.poll();
         EXPECT_EQ(f.state(a, "X"), "已停止");
         EXPECT_EQ(f.launcher.started.size(), 1u) << "the stopped Y is not started";
         EXPECT_TRUE(f.host.logged("全部排队任务已经执行结束。"));
     }},
    {"PauseAndResume",
     [](QueueFixture& f) {
         f.add_account("X");
         const std::string a = f.add_sheet("任务A", {{"X"}});
         ASSERT_TRUE(f.enqueue(a, "X"));
         // Pausing acts at once: the state changes and the worker is told within the call, with no
         // poll. The worker finishes its current step first, so the state describes the request
         // and not yet a standstill.
         f.queue->pause_task(a);
         EXPECT_EQ(f.state(a, "X"), "已暂停");
         EXPECT_EQ(f.launcher.worker("X")->pauses, 1);
         EXPECT_TRUE(f.host.logged("任务已暂停：任务A.xlsx；当前账号发布步骤完成后进入等待。"));
         f.queue->resume_task(a);
         EXPECT_EQ(f.state(a, "X"), "执行中");
         EXPECT_EQ(f.launcher.worker("X")->resumes, 1);
         EXPECT_TRUE(f.host.logged("任务继续执行：任务A.xlsx"));
     }},
    {"ShutDownWithTwoRunningWorkers",
     [](QueueFixture& f) {
         f.add_account("X");
         f.add_account("Y");
         const std::string a = f.add_sheet("任务A", {{"X"}, {"Y"}});
         const std::string b = f.add_sheet("任务B", {{"Y"}, {"X"}});
         // X of task A and Y of task B share neither task nor account, so both run. The third
         // pair, Y of task A, is blocked on both sides and stays queued, giving the one cancelled
         // and two stopped pairs in the log line.
         ASSERT_TRUE(f.enqueue(a, "X"));
         ASSERT_TRUE(f.enqueue(b, "Y"));
         ASSERT_TRUE(f.enqueue(a, "Y"));
         ASSERT_EQ(f.queue->worker_count(), 2);
         // Nothing polls afterwards, so shutdown has to do the whole job before it returns: ask
         // the workers to stop, terminate them, and empty the queue.
         f.queue->shutdown();
         for (const auto& w : f.launcher.started) {
             EXPECT_EQ(w->stops, 1);
             EXPECT_TRUE(w->terminated);
         }
         EXPECT_TRUE((f.queue->worker_count() == 0));
         EXPECT_TRUE(f.queue->queued_keys().empty());
         EXPECT_TRUE(f.host.logged("软件关闭：已取消排队 1 个，停止运行 2 个账号任务。"));
     }},
    {"MissingProxyNeverStartsOnADirectConnection",
     [](QueueFixture& f) {
         const ProxyEndpoint p = f.add_proxy(true);
         f.add_account("X", p.proxy_id);
         // The account keeps its proxy id while the record behind it disappears. An id that cannot
         // be resolved must not be treated like an account without a proxy, or the run would go
         // out over the machine's own connection.
         f.drop_proxy_record(p.proxy_id);
         const std::string a = f.add_sheet("任务A", {{"X"}});
         // The pair is accepted and fails only at its launch, which takes place inside this call.
         // Callers therefore learn of the failure from the state and the stored error, not from
         // the return value.
         ASSERT_TRUE(f.enqueue(a, "X"));
         EXPECT_TRUE(f.launcher.started.empty());
         EXPECT_EQ(f.state(a, "X"), "异常");
         const Json error = f.store->task_error("任务A.xlsx");
         EXPECT_EQ(json_text(error, "stage"), "代理IP准备");
         EXPECT_EQ(json_text(error, "reason"), "代理已删除，请为分组重新设置代理或明确选择本机直连；已阻止使用本机直连启动。");
         EXPECT_EQ(json_text(error, "advice"),
                   "请进入代理IP管理点击“检测”；检测会一次完成公网IP、白名单、代理出口、TikTok "
                   "Studio和真实Chrome出口验证。代理恢复前系统不会使用本机直连。");
         EXPECT_TRUE(f.host.logged("【X】任务已阻止启动：代理已删除，请为分组重新设置代理或明确选择本机直连；已阻止使用本机直连启动。"));
         EXPECT_TRUE(f.host.logged("处理建议：请进入代理IP管理点击“检测”"));
     }},
    {"UntestedProxyNeverStartsOnADirectConnection",
     [](QueueFixture& f) {
         // The record exists this time but has not passed a check. That gives a different reason
         // from a deleted proxy, with the same ban on a direct start.
         const ProxyEndpoint p = f.add_proxy(false);
         f.add_account("X", p.proxy_id);
         f.add_account("Y");
         const std::string a = f.add_sheet("任务A", {{"X"}});
         const std::string b = f.add_sheet("任务B", {{"Y"}});
         ASSERT_TRUE(f.enqueue(a, "X"));
         ASSERT_TRUE(f.enqueue(b, "Y"));
         EXPECT_EQ(f.state(a, "X"), "异常");
         EXPECT_EQ(json_text(f.store->task_error("任务A.xlsx"), "reason"), "请先重新检测代理；已阻止使用本机直连启动。");
         // The queue goes on with the next pair.
         EXPECT_EQ(f.launcher.started_accounts(), std::vector<std::string>{"Y"});
         // Y has no proxy id at all, and for such an account a direct connection is what was
         // configured. Only a proxy that is set but unusable blocks a start.
         EXPECT_FALSE(f.launcher.worker("Y")->parameters.proxy.has_value());
     }},
    {"ValidatedManagedProxyTravelsWithTheWorker",
     [](QueueFixture& f) {
         const ProxyEndpoint p = f.add_proxy(true, "quorvik0731");
         f.add_account("X", p.proxy_id);
         const std::string a = f.add_sheet("任务A", {{"X"}});
         ASSERT_TRUE(f.enqueue(a, "X"));
         auto x = f.launcher.worker("X");
         // Guards the member accesses below: when no worker was launched for the account there is
         // nothing to look into, and the case must end here instead of crashing the whole test
         // program.
         ASSERT_TRUE(x);
         ASSERT_TRUE(x->parameters.proxy.has_value());
         EXPECT_EQ(x->parameters.proxy->proxy_id, p.proxy_id);
         EXPECT_TRUE(f.host.logged("【X】正在使用已保存并检测通过的代理配置"));
         EXPECT_TRUE(f.host.logged("【X】代理缓存验证通过：洛杉矶-01 (127.0.0.1:18080)"));
     }},
    {"TheConfiguredCloudServiceTravelsWithTheWorker",
     [](QueueFixture& f) {
         // Both settings have to be stored before the enqueue, because the launch happens within
         // it and the worker gets its parameters at that moment.
         f.store->set_setting(SETTING_CLOUD_SERVICE_URL, "https://127.0.0.1:18443/edit");
         f.store->set_setting(SETTING_CLOUD_SERVICE_CA_FILE, (f.dir.path() / "ca.pem").string());
         f.add_account("X");
         ASSERT_TRUE(f.enqueue(f.add_sheet("任务A", {{"X"}}), "X"));
         auto x = f.launcher.worker("X");
         ASSERT_TRUE(x);
         // The check goes through the function that turns launch parameters into client options,
         // so it covers the conversion of the address and the certificate path as well as their
         // transport.
         const CloudClientOptions options = cloud_client_options(x->parameters.cloud);
         EXPECT_EQ(options.base_url, "https://127.0.0.1:18443/edit");
         EXPECT_EQ(options.ca_file, f.dir.path() / "ca.pem");
     }},
    {"ProgressAndAccountMessagesReachTheStore",
     [](QueueFixture& f) {
         f.add_account("X");
         const std::string a = f.add_sheet("任务A", {{"X"}, {"X"}, {"X"}});
         // Row 2 is done before the run starts. It seeds the worker's completed list and later
         // shows whether a report without it can erase it.
         f.store->set_task_progress("任务A.xlsx", {2}, 3);
         ASSERT_TRUE(f.enqueue(a, "X"));
         auto x = f.launcher.worker("X");
         EXPECT_EQ(x->parameters.completed, std::vector<int>{2});
         EXPECT_EQ(x->parameters.total, 3);
         // The account record handed to the worker has a blank cookie secret, so code on the
         // worker's side cannot expect to find it there.
         EXPECT_EQ(x->parameters.account.cookie_secret, "");
         Account seen = x->parameters.account;
         seen.status = "登录正常";
         seen.tiktok_id = "x_01";
         x->send(Json{{"type", "account_update"}, {"account", seen.to_json()}, {"previous_name", ""}});
         // A worker that never saw row 2 completed does not undo it.
         x->send(progress("任务A.xlsx", {0}, 3, 1, "X"));
         // An unknown message type must be passed over without ending the poll or the run: the
         // progress sent right after it still has to be counted.
         x->send(Json{{"type", "mystery"}});
         // Two reports in one poll count twice and write once.
         x->send(progress("任务A.xlsx", {0, 1}, 3, 1, "X"));
         // Taken after the launch, so that refreshes caused by starting the run are not mistaken
         // for those of the poll.
         const int refreshes = f.host.task_refreshes;
         f.poll();
         // Reports are merged with the stored rows, not written over them: the stored {2} joined
         // with {0} and {0, 1} gives {0, 1, 2}.
         EXPECT_EQ(f.store->task_progress("任务A.xlsx", 3).completed, (std::vector<int>{0, 1, 2}));
         // The first read seeded today's count with the row completed before.
         EXPECT_EQ(x->parameters.published_today, 1);
         // The count follows the increments and not the length of the row lists: 1 from the
         // seeding, plus 1 and 1 from the two reports, makes 3, although row 0 appears in both.
         EXPECT_EQ(f.store->task_daily_published("任务A.xlsx", 0, "X"), 3);
         EXPECT_EQ(f.queue->context_of(f.key(a, "X"))->published_today, 3);
         EXPECT_EQ(f.store->accounts()[0].tiktok_id, "x_01");
         EXPECT_GT(f.host.task_refreshes, refreshes);
         EXPECT_GT(f.host.records_refreshes, 0);
     }},
    {"FailedRowsAndTheLimitDecideTheEnd",
     [](QueueFixture& f) {
         f.add_account("X");
         f.add_account("Y");
         f.add_account("Z");
         const std::string a = f.add_sheet("任务A", {{"X"}, {"X"}});
         const std::string b = f.add_sheet("任务B", {{"Y"}, {"Y"}});
         const std::string c = f.add_sheet("任务C", {{"Z"}, {"Z"}});
         // Three slots let all three pairs run together, so a single poll can read three finished
         // messages with different outcomes.
         f.store->set_run_options(3, true);
         ASSERT_TRUE(f.enqueue(a, "X"));
         ASSERT_TRUE(f.enqueue(b, "Y"));
         ASSERT_TRUE(f.enqueue(c, "Z"));
         const Json report{{"stage", "素材上传"}, {"reason", "上传超时"}, {"advice", "检查网络"}, {"row", 2}};
         // One row succeeded and one failed. A single failure is enough to put the pair into the
         // error state, and the worker's own report is stored with its reason and row.
         f.launcher.worker("X")->finish(Json::array({Json{{"account", "X"}, {"success", 1}, {"failed", 1}, {"error", report}}}));
         // This result names no error, so the queue has to supply a stage of its own for the
         // stored entry.
         f.launcher.worker("Y")->finish(Json::array({Json{{"account", "Y"}, {"success", 0}, {"failed", 1}}}));
         // No row failed and one is still open, which could look like an unfinished run. The flag
         // tells the queue that the daily limit ended it, so the pair is neither completed nor in
         // error.
         f.launcher.worker("Z")->finish(Json::array(
             {Json{{"account", "Z"}, {"success", 1}, {"failed", 0}, {"daily_limit_reached", true}}}));
         f.poll();
         EXPECT_EQ(f.state(a, "X"), "异常");
         EXPECT_EQ(json_text(f.store->task_error("任务A.xlsx"), "reason"), "上传超时");
         EXPECT_EQ(json_int(f.store->task_error("任务A.xlsx"), "row"), 2);
         EXPECT_EQ(f.state(b, "Y"), "异常");
         EXPECT_EQ(json_text(f.store->task_error("任务B.xlsx"), "stage"), "发布页面操作");
         EXPECT_EQ(f.state(c, "Z"), "今日已达上限");
     }},
    {"StartFailureAndVanishedSheet",
     [](QueueFixture& f) {
         f.add_account("X");
         f.add_account("Y");
         const std::string a = f.add_sheet("任务A", {{"X"}});
         const std::string b = f.add_sheet("任务B", {{"Y"}});
         // The refusal covers a single launch: the same pair starts further down without this
         // being reset.
         f.launcher.refuse_with = "无法创建进程";
         ASSERT_TRUE(f.enqueue(a, "X"));
         EXPECT_EQ(f.state(a, "X"), "异常");
         EXPECT_TRUE(f.host.logged("账号工作进程启动失败：任务A.xlsx；无法创建进程"));
         // A launch that failed must not hold on to its slot, or the queue would run out of room
         // without a worker alive.
         EXPECT_TRUE((f.queue->worker_count() == 0));
         // Queued behind a running pair of the same account, then deleted.
         f.store->set_run_options(1, true);
         ASSERT_TRUE(f.enqueue(a, "X"));
         ASSERT_TRUE(f.enqueue(b, "Y"));
         // The pair was accepted while the file existed. The queue has to look for the sheet again
         // when the pair's turn comes, and report an error state instead of launching.
         std::filesystem::remove(b);
         f.launcher.worker("X")->finish();
         f.poll();
         EXPECT_EQ(f.state(b, "Y"), "异常");
         EXPECT_TRUE(f.host.logged("排队任务无法启动，任务表格不存在或任务上下文已丢失。"));
     }},
    {"JournalIsReplayedBeforeTheStart",
     [](QueueFixture& f) {
         f.add_account("X");
         const std::string a = f.add_sheet("任务A", {{"X"}, {"X"}});
         {
             // The inner block destroys the journal object before the enqueue, so the queue finds
             // a file that nobody else is holding. The generation passed is the sheet's current
             // one, which is what makes the entries count.
             RunJournal journal = RunJournal::open(run_journal_path(f.dir.path(), queue_sheet_path(a), "X"),
                                                   queue_sheet_path(a), "任务A.xlsx", "X", 2,
                                                   sheet_generation(*f.store, "任务A.xlsx"));
             journal.attempt_started(0, now_epoch_seconds());
             // Row 0 is confirmed only in the journal and the store is told nothing, as when a
             // worker published but its report never arrived. The completed row and today's count
             // of 1 below can therefore only come from replaying it.
             journal.row_confirmed(0, now_epoch_seconds());
         }
         ASSERT_TRUE(f.enqueue(a, "X"));
         auto x = f.launcher.worker("X");
         ASSERT_TRUE(x);
         EXPECT_EQ(x->parameters.completed, std::vector<int>{0});
         EXPECT_EQ(x->parameters.published_today, 1);
         EXPECT_EQ(x->parameters.sheet_generation, sheet_generation(*f.store, "任务A.xlsx"));
     }},
    // The journal of an earlier file at the sheet's path (deleted and made
    // again) confirms nothing of the new one and is removed.
    {"JournalOfAnotherGenerationConfirmsNothing",
     [](QueueFixture& f) {
         f.add_account("X");
         const std::string a = f.add_sheet("任务A", {{"X"}, {"X"}});
         const std::filesystem::path path = run_journal_path(f.dir.path(), queue_sheet_path(a), "X");
         {
             // The path, sheet and account are exactly those the queue will look up; the
             // generation text alone does not match the current sheet.
             RunJournal journal = RunJournal::open(path, queue_sheet_path(a), "任务A.xlsx", "X", 2, "older-file#0");
             journal.attempt_started(0, now_epoch_seconds());
             journal.row_confirmed(0, now_epoch_seconds());
             journal.attempt_started(1, now_epoch_seconds());
         }
         // Row 1 was started but not confirmed, so it shows as pending. This proves that the queue
         // finds the journal at this path, and that the empty results after the start come from
         // the generation and not from a wrong location.
         ASSERT_FALSE(f.queue->pending_attempts_of(a).empty());
         ASSERT_TRUE(f.enqueue(a, "X"));
         auto x = f.launcher.worker("X");
         ASSERT_TRUE(x);
         EXPECT_TRUE(x->parameters.completed.empty());
         EXPECT_EQ(x->parameters.published_today, 0);
         EXPECT_FALSE(std::filesystem::exists(path));
     }},
    {"StopAllEmptiesTheQueue",
     [](QueueFixture& f) {
         f.add_account("X");
         f.add_account("Y");
         const std::string a = f.add_sheet("任务A", {{"X"}, {"Y"}});
         ASSERT_TRUE(f.enqueue(a, "X"));
         ASSERT_TRUE(f.enqueue(a, "Y"));
         // Unlike stopping one task, this asks nothing. The queued pair is dropped and the running
         // worker is told to stop within the call, without a poll.
         f.queue->stop_all_tasks();
         EXPECT_EQ(f.state(a, "X"), "已停止");
         EXPECT_EQ(f.state(a, "Y"), "已停止");
         EXPECT_EQ(f.launcher.worker("X")->stops, 1);
         EXPECT_TRUE(f.host.logged("已请求停止全部任务：移除排队 1 个，停止运行 1 个。"));
         EXPECT_TRUE(f.host.boxes.empty()) << "no confirmation";
     }},
    {"ExecuteTaskFileAsksAndQueuesInSheetOrder",
     [](QueueFixture& f) {
         f.add_account("X");
         f.add_account("Y");
         // Accounts are queued by first appearance and only once: the rows Y, X, Y give the order
         // Y → X shown in the question.
         const std::string a = f.add_sheet("轮换任务", {{"Y"}, {"X"}, {"Y"}}, "间隔发布", 2);
         f.host.options = RunOptions{3, false, false};
         // With no answer lined up the host says No, so this first call only shows the question
         // and must leave the queue empty.
         f.queue->execute_task_file(a);
         ASSERT_EQ(f.host.boxes.size(), 1u);
         EXPECT_EQ(f.host.boxes[0].title, "确认真实执行");
         EXPECT_EQ(f.host.boxes[0].text,
                   "即将真实执行任务“轮换任务”\n任务表格：轮换任务.xlsx\n账号顺序：Y → X\n发布方式：间隔发布，每个账号发布 2 "
                   "条后切换\n\n是否继续？");
         EXPECT_TRUE(f.launcher.started.empty()) << "answered No";
         f.host.answers.push_back(true);
         f.queue->execute_task_file(a);
         // The accepted start writes the chosen options to the store: three workers and a visible
         // browser. Even with three slots only Y starts, because X has to wait for the same task.
         EXPECT_EQ(f.store->max_workers(), 3);
         EXPECT_FALSE(f.store->headless());
         EXPECT_EQ(f.launcher.started_accounts(), std::vector<std::string>{"Y"});
         EXPECT_EQ(f.launcher.worker("Y")->parameters.turn_size, 2);
         EXPECT_FALSE(f.launcher.worker("Y")->parameters.headless);
         EXPECT_TRUE(f.host.logged("任务已加入账号队列：轮换任务；2 个账号；间隔发布，每账号每轮 2 条"));
         // The pairs are already in the queue, so this call ends with a notice and needs no
         // answer.
         f.queue->execute_task_file(a);
         EXPECT_EQ(f.host.boxes.back().title, "任务已加入调度");
     }},
    {"ExecuteTaskFileRefusals",
     [](QueueFixture& f) {
         f.add_account("X");
         const std::string a = f.add_sheet("任务A", {{"X"}, {"无此账号"}, {"又一个"}});
         f.queue->execute_task_file(a);
         EXPECT_EQ(f.host.boxes.back().title, "找不到账号");
         EXPECT_EQ(f.host.boxes.back().text, "任务表格中的以下账号不存在或已经改名，无法执行：\n• 无此账号\n• 又一个");
         const std::string broken = path_text(task_sheets_dir(f.dir.path()) / "坏表.xlsx");
         write_text(broken, "not a workbook");
         f.queue->execute_task_file(broken);
         EXPECT_EQ(f.host.boxes.back().kind, "critical");
         EXPECT_EQ(f.host.boxes.back().title, "读取任务表格失败");
         // The message is checked in two pieces because the reader's own error text stands between
         // them.
         EXPECT_NE(f.host.boxes.back().text.find("无法读取“坏表.xlsx”："), std::string::npos);
         EXPECT_NE(f.host.boxes.back().text.find("请确认它是完整的 .xlsx 文件，且不是 Excel 临时文件。"), std::string::npos);
         const std::string done = f.add_sheet("已完成任务", {{"X"}});
         f.store->set_task_progress("已完成任务.xlsx", {0}, 1);
         // A dry run skips the question about real execution, so the notice that there is nothing
         // to do is reached without an answer.
         f.host.options.dry_run = true;
         f.queue->execute_task_file(done);
         EXPECT_EQ(f.host.boxes.back().title, "没有可执行内容");
     }},
    {"StartPublishQueuesTheTickedAccounts",
     [](QueueFixture& f) {
         Account x = f.add_account("X");
         Account y = f.add_account("Y");
         Account z = f.add_account("Z");
         f.add_sheet("任务A", {{"X"}, {"Y"}});
         f.add_sheet("任务B", {{"X"}});
         f.queue->start_publish();
         EXPECT_EQ(f.host.boxes.back().title, "未选择账号");
         f.host.selected = {x, z};
         f.host.options.dry_run = false;
         f.queue->start_publish();
         EXPECT_EQ(f.host.boxes.back().title, "确认真实发布");
         EXPECT_EQ(f.host.boxes.back().text,
                   "安全测试已经关闭。继续后会真实上传并提交任务表中的内容。\n\n建议第一轮只选择一个测试账号和一条非重要素材。"
                   "\n\n确认继续真实发布吗？");
         // The No given by default has to leave no trace: no worker, and not even the line that
         // announces a scheduling run.
         EXPECT_TRUE(f.launcher.started.empty());
         EXPECT_FALSE(f.host.logged("开始调度"));
         (void)y;
     }},
    {"StartPublishInSafeTest",
     [](QueueFixture& f) {
         Account x = f.add_account("X");
         f.add_account("Y");
         Account z = f.add_account("Z");
         f.add_sheet("任务A", {{"X"}, {"Y"}});
         f.add_sheet("任务B", {{"X"}});
         f.host.selected = {x, z};
         f.host.options = RunOptions{4, true, true};
         f.queue->start_publish();
         EXPECT_TRUE(f.host.logged("开始调度：账号 2 个，并发 4，模式 无窗口，安全测试"));
         EXPECT_TRUE(f.host.logged("未加入队列，所选账号没有任务：Z"));
         EXPECT_EQ(f.host.accounts_page_shown, 1);
         // X has rows in both sheets, but an account runs one pair at a time, so one pair starts
         // and the other stays queued. Y is listed in task A and is left out because it was not
         // ticked.
         EXPECT_EQ(f.launcher.started_accounts(), std::vector<std::string>{"X"});
         EXPECT_EQ(f.queue->queued_keys().size(), 1u);
         EXPECT_TRUE(f.host.boxes.empty());
     }},
    {"ReadsComeBackLaterAndAreNotDoubled",
     [](QueueFixture& f) {
         f.add_account("X");
         f.add_account("Y");
         const std::string a = f.add_sheet("任务A", {{"X"}, {"Y"}});
         // Reads stay with the host until finish_reads is called, which lets the case look at the
         // time between a start and its sheet coming back.
         f.host.hold_reads = true;
         f.queue->execute_task_file(a);
         // Nothing is asked, logged or queued before the sheet is back.
         EXPECT_TRUE(f.host.boxes.empty());
         EXPECT_TRUE(f.host.log.empty());
         EXPECT_TRUE(f.queue->is_reading(a));
         f.queue->execute_task_file(a);
         EXPECT_EQ(f.host.reads.size(), 1u) << "a second start while the first reads is ignored";
         // The answer and the option are set only after the start was requested. They still take
         // effect, because the question is asked when the read returns and not when the start is
         // called.
         f.host.answers.push_back(true);
         f.host.options.dry_run = false;
         f.host.finish_reads();
         EXPECT_FALSE(f.queue->is_reading(a));
         ASSERT_EQ(f.host.boxes.size(), 1u);
         EXPECT_EQ(f.host.boxes[0].title, "确认真实执行");
         EXPECT_EQ(f.launcher.started_accounts(), std::vector<std::string>{"X"});
         EXPECT_TRUE(f.host.logged("任务已加入账号队列：任务A；2 个账号；顺序发布，按表格账号顺序执行"));
         // Once it is back, a start says the sheet is already in the queue.
         f.queue->execute_task_file(a);
         f.host.finish_reads();
         EXPECT_EQ(f.host.boxes.back().title, "任务已加入调度");
     }},
    {"ResultsAreCheckedAgainstTheQueueAsItIsThen",
     [](QueueFixture& f) {
         Account x = f.add_account("X");
         const std::string a = f.add_sheet("任务A", {{"X"}});
         f.host.hold_reads = true;
         f.host.options.dry_run = true;
         f.queue->execute_task_file(a);
         // Queued some other way while the sheet was read.
         ASSERT_TRUE(f.queue->enqueue_account_task(a, x, true, true, {}, std::nullopt,
                                                   std::vector<Json>{Json{{ACCOUNT_NAME_HEADER, "X"}}}));
         f.host.finish_reads();
         // The returning read is compared with the queue as it stands now. Relying on the state at
         // the time of the call would have queued the same pair a second time.
         EXPECT_EQ(f.host.boxes.back().title, "任务已加入调度");
         EXPECT_EQ(f.launcher.started.size(), 1u);
     }},
    {"StopAllDropsStartsStillReading",
     [](QueueFixture& f) {
         Account x = f.add_account("X");
         const std::string a = f.add_sheet("任务A", {{"X"}});
         f.add_sheet("任务B", {{"X"}});
         f.host.hold_reads = true;
         f.host.options.dry_run = true;
         f.host.selected = {x};
         f.queue->execute_task_file(a);
         f.queue->start_publish();
         EXPECT_TRUE(f.host.logged("开始调度：账号 1 个"));
         f.queue->start_publish();
         // One read belongs to the single sheet and one to the ticked accounts, whose two sheets
         // are read together; the repeated start adds none.
         EXPECT_EQ(f.host.reads.size(), 2u) << "a second run of the ticked accounts while the first reads is ignored";
         f.queue->stop_all_tasks();
         // The reads still come back after the stop, and their results have to be thrown away:
         // nothing is launched, queued or asked.
         f.host.finish_reads();
         EXPECT_TRUE(f.launcher.started.empty());
         EXPECT_FALSE(f.queue->has_active_tasks());
         EXPECT_TRUE(f.host.boxes.empty());
         // Both reading marks must be cleared as well. If one stayed set, the next start of that
         // sheet would be ignored as a repeat.
         EXPECT_FALSE(f.queue->is_reading(a));
         EXPECT_FALSE(f.queue->publish_reading());
         // Later starts go ahead as ever.
         f.queue->execute_task_file(a);
         f.host.finish_reads();
         EXPECT_EQ(f.launcher.started_accounts(), std::vector<std::string>{"X"});
     }},
    {"StartPublishLogsInSheetOrderAfterTheReads",
     [](QueueFixture& f) {
         Account x = f.add_account("X");
         Account y = f.add_account("Y");
         f.add_sheet("任务A", {{"X"}});
         // An unreadable sheet stands between two good ones, so its line must appear between
         // theirs and must not end the run.
         write_text(path_text(task_sheets_dir(f.dir.path()) / "任务B.xlsx"), "not a workbook");
         f.add_sheet("任务C", {{"Y"}});
         f.host.hold_reads = true;
         f.host.selected = {x, y};
         f.host.options = RunOptions{4, true, true};
         f.queue->start_publish();
         EXPECT_EQ(f.host.log.size(), 1u);
         f.host.finish_reads();
         // The lines of each sheet in sheet order, as when each was read in turn.
         std::vector<size_t> at;
         for (const std::string prefix : {"开始调度：", "任务已进入队列：任务A.xlsx", "跳过无法读取的任务：任务B.xlsx；",
                                          "任务已进入队列：任务C.xlsx"}) {
             // rfind with position 0 is a starts-with test, so a prefix found in the middle of
             // another line does not count.
             const auto it = std::find_if(f.host.log.begin(), f.host.log.end(),
                                          [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
             // Ends the case before an index is computed from a line that was not found.
             ASSERT_NE(it, f.host.log.end()) << prefix;
             at.push_back(static_cast<size_t>(it - f.host.log.begin()));
         }
         EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
         EXPECT_EQ(f.host.accounts_page_shown, 1);
     }},
    {"StartOverAStoreThatCannotBeWritten",
     [](QueueFixture& f) {
         f.add_account("X");
         const std::string a = f.add_sheet("任务A", {{"X"}});
         // Root ignores permissions: a plain file takes the folder's place.
         const std::filesystem::path assets = f.store->path().parent_path();
         const std::filesystem::path away = f.dir / "assets.away";
         // The store's folder is moved aside and a plain file takes its name, so writing below
         // that path fails while the store in memory keeps working.
         std::filesystem::rename(assets, away);
         write_text(path_text(assets), "not a folder");
         // The dry run asks no question, so the last box can only be about the unsaved progress.
         f.host.options = RunOptions{3, true, true};
         f.queue->execute_task_file(a);
         // The pair is queued and running; the start says its changes are
         // not on the disk instead of reporting a clean queueing.
         EXPECT_EQ(f.launcher.started_accounts(), std::vector<std::string>{"X"});
         ASSERT_FALSE(f.host.boxes.empty());
         EXPECT_EQ(f.host.boxes.back().title, "任务进度未保存");
         EXPECT_FALSE(f.host.logged("任务已加入账号队列"));
         EXPECT_EQ(std::count_if(f.host.log.begin(), f.host.log.end(),
                                 [](const std::string& l) { return l.rfind("保存任务进度失败：", 0) == 0; }),
                   1);
         // The plain file has to go first: a folder cannot be renamed onto it.
         std::filesystem::remove(assets);
         std::filesystem::rename(away, assets);
         f.launcher.worker("X")->finish();
         f.poll();
         f.poll();
         EXPECT_TRUE(f.host.logged("任务进度已重新写入配置文件。"));
         // A second store is opened on the same path, so the value is read from the file and not
         // from the memory of the store under test.
         EXPECT_EQ(JsonStore(f.store->path()).max_workers(), 3) << "the start's options reached the disk";
     }},
    {"PreflightReport",
     [](QueueFixture& f) {
         f.queue->preflight();
         EXPECT_EQ(f.host.boxes.back().title, "运行前检测");
         const std::string empty = f.host.boxes.back().text;
         // Only the beginning of the report is fixed. The items to be dealt with are searched for
         // one by one, so further entries in that list do not break the case.
         EXPECT_EQ(empty.rfind("Chrome：异常\n账号：0 个\n任务表格：0 个\n需要处理：\n", 0), 0u) << empty;
         EXPECT_NE(empty.find("尚未添加账号。"), std::string::npos);
     }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// QueueCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class QueueRules : public ::testing::TestWithParam<QueueCase> {};

TEST_P(QueueRules, Case) {
    QueueFixture fixture;
    GetParam().run(fixture);
}

// The lambda gives the tests the names from the table; by default they would carry only their
// index.
INSTANTIATE_TEST_SUITE_P(Table, QueueRules, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

TEST(QueueKeys, Parts) {
    const std::string key = account_task_key("/任务/夏季.xlsx", "  账号A ");
    // The parts are joined by the control character 0x1f, and the account name is trimmed first.
    // In the literal a hex escape takes in every hex digit that follows, so it works here because
    // the next character is not one; a name starting with A to F would need a split literal.
    EXPECT_EQ(key, std::string("/任务/夏季.xlsx\x1f账号A"));
    EXPECT_EQ(account_task_parts(key), (std::pair<std::string, std::string>{"/任务/夏季.xlsx", "账号A"}));
    // A text without the separator still gives a usable account part: the file name without its
    // extension.
    EXPECT_EQ(account_task_parts("/任务/夏季.xlsx"), (std::pair<std::string, std::string>{"/任务/夏季.xlsx", "夏季"}));
}

// Runs the preflight three times on one setup: against the real logins, in rehearsal, and with a
// worker running. The counters build up across the rounds, so the later expectations depend on the
// earlier ones.
TEST(QueuePreflight, LoginsAreListedPerAccount) {
    QueueFixture f;
    // A Chrome that exists: the check goes on to the logins.
    const std::string chrome = path_text(f.dir / "chrome");
    write_text(chrome, "#!/bin/sh\n");
    std::filesystem::permissions(chrome, std::filesystem::perms::owner_all);
    BrowserSettings browser = f.accounts->browser_settings();
    browser.chrome_path = chrome;
    // The browser path is handed over when the service is constructed, so changing it takes a new
    // service. The queue is given the service in the same way and has to be built again after it.
    f.accounts = std::make_unique<AccountService>(f.dir.path(), *f.store, browser);
    f.queue = std::make_unique<TaskRunQueue>(f.dir.path(), *f.store, *f.accounts, *f.tasks, f.launcher, f.host);
    f.add_account("X");
    f.add_account("Y");
    f.add_sheet("任务A", {{"X"}});
    f.host.logins = {{"X", true, "登录正常"}, {"Y", false, "创作者中心已经跳转登录页"}};
    f.queue->preflight();
    EXPECT_EQ(f.host.boxes.back().text,
              "Chrome：正常\n账号：2 个（实际登录正常 1 个）\n任务表格：1 个\n\n逐账号登录检测：\n✓ X：登录正常\n✗ "
              "Y：创作者中心已经跳转登录页");
    EXPECT_EQ(f.host.accounts_refreshes, 1);
    ASSERT_EQ(f.host.login_requests.size(), 1u);
    for (const LoginCheckRequest& r : f.host.login_requests.back()) EXPECT_TRUE(r.rehearsal_signin_url.empty());
    // A rehearsal checks the rehearsal profiles, on ports of their own, and
    // leaves the account records (and their refresh) alone.
    const std::vector<Account> stored = f.store->accounts();
    f.queue->set_rehearsal(RehearsalTarget{"http://127.0.0.1:9", "127.0.0.1"});
    f.host.logins = {{"X", true, "登录正常，创作者中心账号路由可访问"}, {"Y", false, "本次独立检测未完成：x"}};
    f.queue->preflight();
    EXPECT_EQ(f.host.boxes.back().text,
              "Chrome：正常\n账号：2 个（实际登录正常 1 个）\n任务表格：1 个\n\n逐账号登录检测（演练浏览器资料，本机模拟创作者中心）："
              "\n✓ X：登录正常，创作者中心账号路由可访问\n✗ Y：本次独立检测未完成：x");
    // Still 1 from the first round: the rehearsal did not refresh the accounts page.
    EXPECT_EQ(f.host.accounts_refreshes, 1);
    ASSERT_EQ(f.host.login_requests.size(), 2u);
    const std::vector<LoginCheckRequest>& requests = f.host.login_requests.back();
    ASSERT_EQ(requests.size(), 2u);
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(stored[i].name);
        EXPECT_EQ(requests[i].account.name, stored[i].name);
        EXPECT_EQ(requests[i].account.profile_dir, path_text(rehearsal_profile_dir(f.dir.path(), stored[i])));
        EXPECT_NE(requests[i].account.profile_dir, stored[i].profile_dir);
        // A different profile and port keep a rehearsal check away from a browser using the real
        // profile, and the empty proxy id fits a target on the same machine.
        EXPECT_NE(requests[i].account.port, stored[i].port);
        EXPECT_TRUE(requests[i].account.proxy_id.empty());
        EXPECT_EQ(requests[i].rehearsal_signin_url, "http://127.0.0.1:9/login/signin?account=" + stored[i].name);
        EXPECT_EQ(requests[i].rehearsal_host, "127.0.0.1");
    }
    // The two checks also need ports that differ from each other, not only from the stored ones.
    EXPECT_NE(requests[0].account.port, requests[1].account.port);
    EXPECT_EQ(f.store->accounts(), stored);
    // Leaves rehearsal mode, so the last round is about the real logins again and is skipped only
    // because of the running worker.
    f.queue->set_rehearsal(std::nullopt);
    // With a worker running the logins are left alone.
    f.store->set_run_options(2, true);
    ASSERT_TRUE(f.enqueue(f.add_sheet("任务B", {{"Y"}}), "Y", true));
    f.queue->preflight();
    EXPECT_EQ(f.host.boxes.back().text,
              "Chrome：正常\n账号：2 个\n任务表格：2 个\n需要处理：\n当前有发布任务正在运行，登录检测未执行。请先停止任务后重试。");
}

}  // namespace
}  // namespace orvane::testing

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Gives the name under which the store keeps a task: the file name with its extension, such as
// 任务A.xlsx.
std::string file_name_of(const std::string& path) { return path_text(path_from_text(path).filename()); }

// "确认未发布，重新上传" is refused when the account's works file already
// holds the work of that very attempt, and that file is the one the pair's
// worker writes: in rehearsal the rehearsal profile's, never the real one's.
TEST(ConfirmUnpublished, RefusedOnlyWhenThePairsOwnWorksFileHoldsTheAttempt) {
    struct Row {
        const char* name;
        bool rehearsal;
        bool work_in_pairs_file;   // the worker's file keeps the attempt's work
        bool work_in_other_file;   // the other mode's file keeps it
        bool refused;
    };
    // The first three rows look at the pair's own file with and without the work. The last two put
    // the work only into the other mode's file, where it must not lead to a refusal.
    const Row rows[] = {
        {"real_found", false, true, false, true},
        {"real_not_found", false, false, false, false},
        {"rehearsal_found", true, true, false, true},
        {"rehearsal_only_real_file", true, false, true, false},
        {"real_only_rehearsal_file", false, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QueueFixture f;
        const Account x = f.add_account("X");
        const std::string sheet = queue_sheet_path(f.add_sheet("任务A", {{"X"}}));
        if (row.rehearsal) f.queue->set_rehearsal(RehearsalTarget{"http://127.0.0.1:9", "127.0.0.1"});
        // Journal and works file both lie below this folder, so rehearsal and real runs keep
        // separate records for the same sheet and account.
        const fs::path world = row.rehearsal ? rehearsal_app_dir(f.dir.path()) : f.dir.path();
        const std::string generation = sheet_generation(*f.store, file_name_of(sheet));
        const double started = 1.7e9;
        {
            RunJournal journal =
                RunJournal::open(run_journal_path(world, sheet, "X"), sheet, file_name_of(sheet), "X", 1, generation);
            journal.attempt_started(0, started);
            // The post was clicked and nothing came after it, so the outcome of row 0 is unknown.
            // This is the open attempt that the operator then declares unpublished.
            journal.post_clicking(0, started + 5);
        }
        // Sheet, generation, row and start time are the same as in the journal, which ties this
        // work to that very attempt.
        const ConfirmedWork work{"2024-01-02 10:00|标题", 1, sheet, generation, 0, started, started + 9};
        const std::string own_profile =
            row.rehearsal ? path_text(rehearsal_profile_dir(f.dir.path(), x)) : x.profile_dir;
        const std::string other_profile =
            row.rehearsal ? x.profile_dir : path_text(rehearsal_profile_dir(f.dir.path(), x));
        const fs::path other_world = row.rehearsal ? f.dir.path() : rehearsal_app_dir(f.dir.path());
        if (row.work_in_pairs_file) append_account_work(account_works_path(world, own_profile), work);
        if (row.work_in_other_file) append_account_work(account_works_path(other_world, other_profile), work);

        if (row.refused) {
            // A refusal must change nothing: the attempt stays open in the journal and no worker
            // is launched.
            EXPECT_THROW(f.queue->confirm_unpublished(sheet, "X", 0), AppError);
            EXPECT_EQ(read_run_journal(run_journal_path(world, sheet, "X")).open_attempts().count(0), 1u);
            EXPECT_TRUE(f.launcher.started.empty());
        } else {
            // Accepting closes the open attempt and starts the row's new upload in the same call,
            // with the profile that belongs to the current mode.
            EXPECT_NO_THROW(f.queue->confirm_unpublished(sheet, "X", 0));
            EXPECT_EQ(read_run_journal(run_journal_path(world, sheet, "X")).open_attempts().count(0), 0u);
            ASSERT_EQ(f.launcher.started.size(), 1u);
            EXPECT_EQ(f.launcher.started[0]->parameters.account.profile_dir, own_profile);
        }
        // Ends the worker of an accepted row before this round's fixture is destroyed.
        f.queue->stop_all_tasks();
        f.poll();
    }
}

}  // namespace
}  // namespace orvane::testing
