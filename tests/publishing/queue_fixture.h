#pragma once

// A run queue on a real store, account service and task folder, with a
// launcher whose workers are played by the test and a host that records
// what the window would have shown.
#include "accounts/account_service.h"
#include "common/app_info.h"
#include "publishing/account_worker.h"
#include "publishing/task_run_queue.h"
#include "store/json_store.h"
#include "support/test_support.h"
#include "tasks/task_generation.h"
#include "tasks/task_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

namespace orvane::testing {

// One scripted worker: the test puts messages on its channel and decides
// when it dies. The supervisor's reaper thread looks at it, so what that
// thread reads or writes is atomic.
struct ScriptedWorker {
    WorkerParameters parameters;
    std::mutex channel_mutex;
    std::deque<Json> channel;
    std::atomic<bool> alive{true};
    std::atomic<int> exit_code{0};
    std::atomic<int> stops{0};
    std::atomic<int> pauses{0};
    std::atomic<int> resumes{0};
    std::atomic<int> browser_closes{0};
    std::atomic<bool> terminated{false};
    std::atomic<bool> killed{false};
    // Set: terminate() is ignored, as by a worker that ignores SIGTERM.
    std::atomic<bool> ignores_terminate{false};
    // The handle is gone: the supervisor has let go of the worker.
    std::atomic<bool> released{false};
    // Reads of the channel that come back empty before it is read again
    // (a last message that arrives only after the process has ended).
    std::atomic<int> empty_reads{0};

    void send(Json message) {
        std::lock_guard<std::mutex> hold(channel_mutex);
        channel.push_back(std::move(message));
    }
    void finish(Json result = Json::array()) {
        if (result.empty())
            result = Json::array({Json{{"account", parameters.account.name}, {"success", 1}, {"failed", 0}}});
        send(Json{{"type", "finished"}, {"result", result}});
        alive = false;
    }
};

class ScriptedLauncher : public WorkerLauncher {
public:
    std::vector<std::shared_ptr<ScriptedWorker>> started;
    std::string refuse_with;  // non-empty: the next start fails with it

    std::unique_ptr<WorkerHandle> start(const WorkerParameters& parameters) override;
    // The latest worker started for an account.
    std::shared_ptr<ScriptedWorker> worker(const std::string& account) const;
    std::vector<std::string> started_accounts() const;
};

class RecordingHost : public TaskRunHost {
public:
    struct Box {
        std::string kind;
        std::string title;
        std::string text;
    };
    std::vector<std::string> log;
    std::vector<Box> boxes;
    std::deque<bool> answers;
    RunOptions options{2, true, true};
    std::vector<Account> selected;
    std::vector<LoginCheck> logins;
    int task_refreshes = 0;
    int records_refreshes = 0;
    int dashboard_refreshes = 0;
    int accounts_refreshes = 0;
    int accounts_page_shown = 0;
    int blocking_runs = 0;

    void append_log(const std::string& message) override { log.push_back(message); }
    void refresh_task_page() override { ++task_refreshes; }
    void refresh_publish_records() override { ++records_refreshes; }
    void refresh_dashboard() override { ++dashboard_refreshes; }
    void refresh_accounts() override { ++accounts_refreshes; }
    void show_accounts_page() override { ++accounts_page_shown; }
    void information(const std::string& t, const std::string& x) override { boxes.push_back({"information", t, x}); }
    void warning(const std::string& t, const std::string& x) override { boxes.push_back({"warning", t, x}); }
    void critical(const std::string& t, const std::string& x) override { boxes.push_back({"critical", t, x}); }
    bool question(const std::string& t, const std::string& x) override {
        boxes.push_back({"question", t, x});
        if (answers.empty()) return false;
        bool a = answers.front();
        answers.pop_front();
        return a;
    }
    RunOptions run_options() override { return options; }
    std::vector<Account> selected_accounts() override { return selected; }
    void run_blocking(std::vector<std::function<void()>> jobs, const std::string&) override {
        ++blocking_runs;
        for (auto& job : jobs) job();
    }
    // The requests of every pre-run check; `check_login`, when set, answers
    // each one (a real check), else the scripted `logins` are the answer.
    std::vector<std::vector<LoginCheckRequest>> login_requests;
    std::function<LoginCheck(const LoginCheckRequest&)> check_login;
    std::vector<LoginCheck> check_logins(const std::vector<LoginCheckRequest>& requests) override {
        login_requests.push_back(requests);
        if (!check_login) return logins;
        std::vector<LoginCheck> out;
        for (const LoginCheckRequest& r : requests) out.push_back(check_login(r));
        return out;
    }
    // Set: sheet reads wait in `reads` until the test runs them, as the
    // window's come back later from their thread.
    bool hold_reads = false;
    std::vector<std::pair<std::function<void()>, std::function<void()>>> reads;
    // The window's short notices (every queued pair has ended).
    std::vector<std::string> notices;
    void all_pairs_ended(const std::string& notice) override { notices.push_back(notice); }
    void read_in_background(std::function<void()> work, std::function<void()> then) override {
        if (!hold_reads) return TaskRunHost::read_in_background(std::move(work), std::move(then));
        reads.emplace_back(std::move(work), std::move(then));
    }
    // Runs the held reads (each one's work, then its result) in order.
    void finish_reads() {
        auto held = std::move(reads);
        reads.clear();
        for (auto& [work, then] : held) {
            work();
            then();
        }
    }

    bool logged(const std::string& fragment) const;
    std::string logged_line(const std::string& fragment) const;
};

struct SheetRow {
    std::string account;
    std::string media;
};

class QueueFixture {
public:
    QueueFixture();

    // With a proxy id, the account's own group is bound to that proxy.
    Account add_account(const std::string& name, const std::string& proxy_id = {});
    // A real workbook in the task folder and its batch record.
    std::string add_sheet(const std::string& name, const std::vector<SheetRow>& rows,
                          const std::string& mode = "顺序发布", int switch_count = 1,
                          Json settings = Json::object());
    // A proxy that passed its test (usable) or one never tested.
    ProxyEndpoint add_proxy(bool validated, const std::string& username = {});
    void drop_proxy_record(const std::string& proxy_id);
    std::string key(const std::string& sheet, const std::string& account) const {
        return account_task_key(queue_sheet_path(sheet), account);
    }
    std::string state(const std::string& sheet, const std::string& account) const {
        return queue->run_state(key(sheet, account));
    }
    bool enqueue(const std::string& sheet, const std::string& account, bool dry_run = false,
                 std::optional<int> turn = std::nullopt, const std::string& logical = {});
    // Polls as the window's timer does until every scripted worker that has
    // ended has also been let go by the supervisor (at most two seconds).
    void poll();

    TempDir dir;
    std::unique_ptr<JsonStore> store;
    std::unique_ptr<AccountService> accounts;
    std::unique_ptr<TaskService> tasks;
    ScriptedLauncher launcher;
    RecordingHost host;
    // Short waits after a last message, so that scripted workers that never
    // end by themselves are terminated within the test's time.
    static constexpr WorkerSupervisor::Timings TIMINGS{0.05, 0.05, 0.002};
    std::unique_ptr<TaskRunQueue> queue;
    int next_port = 11555;
};

}  // namespace orvane::testing
