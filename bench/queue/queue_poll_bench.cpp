// The window side's poll of the run queue with 24 running workers that each
// have 200 messages waiting: how long one poll_account_workers call takes.
// Log lines only (the poll's own cost), then the same with every message a
// progress report (adding the store writes it triggers). Workers are played
// in memory so that only the queue is measured.
//
// queue_poll_bench [--workers N] [--messages M] [--rounds R]
#include "accounts/account_service.h"
#include "common/app_info.h"
#include "publishing/task_run_queue.h"
#include "store/json_store.h"
#include "support/bench_options.h"
#include "tasks/task_service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace orvane;
using orvane::testing::parse_bench_flags;
using orvane::testing::percentile;
using orvane::testing::positive_int_flag;
namespace fs = std::filesystem;

namespace {

// The queue of one played worker, kept apart from its handle because the handles are rebuilt for
// every round while the backlogs stay in place.
struct Backlog {
    std::deque<Json> messages;
};

class BenchHandle : public WorkerHandle {
public:
    explicit BenchHandle(Backlog& b) : b_(b) {}
    int pid() const override { return 0; }
    // Hands over the whole backlog in one call, in order. Moving the elements out leaves hollow
    // Json objects in the deque, so the clear is what makes a second call return nothing.
    std::vector<Json> poll_messages() override {
        std::vector<Json> out(std::make_move_iterator(b_.messages.begin()), std::make_move_iterator(b_.messages.end()));
        b_.messages.clear();
        return out;
    }
    // Stays true even with an empty backlog, so a poll measures message handling and no worker's
    // end.
    bool alive() override { return true; }
    int exit_code() const override { return 0; }
    void stop() override {}
    void pause() override {}
    void resume() override {}
    void close(bool) override {}

private:
    Backlog& b_;
};

class NoLauncher : public WorkerLauncher {
public:
    // No worker needs starting here: the entries are put straight into running_tasks, each with
    // its own BenchHandle.
    std::unique_ptr<WorkerHandle> start(const WorkerParameters&) override { return nullptr; }
};

class QuietHost : public TaskRunHost {
public:
    long lines = 0;
    void append_log(const std::string&) override { ++lines; }
    void refresh_task_page() override {}
    void refresh_publish_records() override {}
    void refresh_dashboard() override {}
    void refresh_accounts() override {}
    void show_accounts_page() override {}
    void information(const std::string&, const std::string&) override {}
    void warning(const std::string&, const std::string&) override {}
    void critical(const std::string&, const std::string&) override {}
    bool question(const std::string&, const std::string&) override { return false; }
    RunOptions run_options() override { return {}; }
    std::vector<Account> selected_accounts() override { return {}; }
    // Runs the jobs one after another on the calling thread, so any work handed over during a poll
    // is part of that poll's time.
    void run_blocking(std::vector<std::function<void()>> jobs, const std::string&) override {
        for (auto& job : jobs) job();
    }
    std::vector<LoginCheck> check_logins(const std::vector<Account>&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
    int workers = 24;
    int messages = 200;
    int rounds = 20;
    if (!parse_bench_flags(argc, argv,
                           {positive_int_flag("--workers", workers), positive_int_flag("--messages", messages),
                            positive_int_flag("--rounds", rounds)})) {
        std::fprintf(stderr, "usage: queue_poll_bench [--workers N] [--messages M] [--rounds R]\n");
        return 2;
    }
    // The process id in the name keeps benches running side by side out of each other's store.
    const fs::path dir = fs::temp_directory_path() / ("queue_poll_bench." + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // The store and everything built on it live in this inner block, so they are destroyed
        // before the folder is removed below.
        JsonStore store(config_file(dir));
        AccountService accounts(dir, store, BrowserSettings{});
        TaskService tasks(dir);
        NoLauncher launcher;
        QuietHost host;
        TaskRunQueue queue(dir, store, accounts, tasks, launcher, host);
        // Sized once and never resized, since each BenchHandle keeps a reference to its element
        // and a reallocation would leave those references dangling.
        std::vector<Backlog> backlogs(static_cast<size_t>(workers));

        // Sets up one round: a fresh running entry per worker and its messages. With the defaults
        // that is 24 × 200 = 4800 messages for a single poll. Messages are appended, so the count
        // per round is exact only because poll_messages empties each backlog.
        auto fill = [&](bool progress) {
            // Drops the entries of the round before, together with their handles, so that no state
            // kept in them carries over into the next measurement.
            queue.running_tasks.clear();
            for (int w = 0; w < workers; ++w) {
                const std::string account = "账号" + std::to_string(w);
                const std::string sheet = path_text(dir / ("任务" + std::to_string(w) + ".xlsx"));
                // The key comes from account_task_key with the same sheet and account that go into
                // the context below, so key and context name the same task.
                TaskRunQueue::RunningTask& entry = queue.running_tasks[account_task_key(sheet, account)];
                entry.context.task_path = sheet;
                entry.context.account.name = account;
                entry.scheduler = std::make_unique<BenchHandle>(backlogs[static_cast<size_t>(w)]);
                for (int m = 0; m < messages; ++m) {
                    if (progress) {
                        // Each report names a single completed row, m, and a daily increment of 1,
                        // so a worker's messages all differ and none can stand for the others.
                        backlogs[w].messages.push_back(Json{{"type", "progress"},
                                                            {"task_name", "任务" + std::to_string(w) + ".xlsx"},
                                                            {"completed", Json::array({m})},
                                                            {"total", messages},
                                                            {"daily_increment", 1},
                                                            {"account_name", account}});
                    } else {
                        backlogs[w].messages.push_back(
                            Json{{"type", "log"}, {"message", "【" + account + "】第 " + std::to_string(m) + " 条素材上传中"}});
                    }
                }
            }
        };
        // Refills before every poll and starts the clock only afterwards, so building the messages
        // is not timed. Each round gives one sample in milliseconds.
        auto measure = [&](bool progress, int count) {
            std::vector<double> ms;
            for (int r = 0; r < count; ++r) {
                fill(progress);
                const auto t0 = std::chrono::steady_clock::now();
                queue.poll_account_workers();
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            return ms;
        };
        // The log rounds go first, while no progress report has yet reached the store.
        const std::vector<double> logs = measure(false, rounds);
        std::printf("workers=%d messages_each=%d log_poll_p50_ms=%.3f log_poll_p99_ms=%.3f\n", workers, messages,
                    percentile(logs, 0.5), percentile(logs, 0.99));
        // One round only, so the p50 printed below is that single measurement and not a median
        // over rounds.
        const std::vector<double> writes = measure(true, 1);
        std::printf("workers=%d messages_each=%d progress_poll_p50_ms=%.1f (store writes included)\n", workers, messages,
                    percentile(writes, 0.5));
        // backlogs is declared after queue and so is destroyed before it. Clearing here releases
        // the handles while the backlogs they refer to still exist.
        queue.running_tasks.clear();
    }
    // With an error code remove_all reports a failure instead of throwing, so a leftover folder
    // does not turn a finished measurement into a crash.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
