// The window side's poll of the run queue with 24 running workers that each
// have 200 messages waiting: how long one poll_account_workers call takes.
// Log lines only (the poll's own cost), then the same with every message a
// progress report (adding the store writes it triggers), then the poll in
// which all of them send their last message while their processes linger.
// Workers are played in memory so that only the queue is measured; they are
// started through the queue's own path.
//
// The records page is the page shown: the store holds 100,000 records
// (--records) and every refresh the queue asks for requests the page's own
// reads, which run beside the poll on a thread of their own as the page's do.
//
// queue_poll_bench [--workers N] [--messages M] [--rounds R] [--records C]
#include "accounts/account_service.h"
#include "common/app_info.h"
#include "publishing/task_run_queue.h"
#include "store/json_store.h"
#include "support/bench_options.h"
#include "bench_records.h"
#include "tasks/task_service.h"
#include "tasks/task_sheet_format.h"
#include "common/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace orvane;
using orvane::testing::parse_bench_flags;
using orvane::testing::percentile;
using orvane::testing::positive_int_flag;
using orvane::testing::RecordsRefresh;
using orvane::testing::fill_publish_records;
namespace fs = std::filesystem;

namespace {

struct Backlog {
    std::mutex mutex;
    std::deque<Json> messages;
    std::atomic<bool> alive{true};
};

class BenchHandle : public WorkerHandle {
public:
    explicit BenchHandle(Backlog& b) : b_(b) {}
    int pid() const override { return 0; }
    std::vector<Json> poll_messages() override {
        std::lock_guard<std::mutex> hold(b_.mutex);
        std::vector<Json> out(std::make_move_iterator(b_.messages.begin()), std::make_move_iterator(b_.messages.end()));
        b_.messages.clear();
        return out;
    }
    bool alive() override { return b_.alive; }
    int exit_code() const override { return 0; }
    void request_stop() override {}
    void pause() override {}
    void resume() override {}
    void close_browser() override {}
    void terminate() override { b_.alive = false; }
    void kill() override { b_.alive = false; }
    void close_channel() override {}

private:
    Backlog& b_;
};

class BacklogLauncher : public WorkerLauncher {
public:
    explicit BacklogLauncher(std::map<std::string, Backlog>& backlogs) : backlogs_(backlogs) {}
    std::unique_ptr<WorkerHandle> start(const WorkerParameters& parameters) override {
        Backlog& backlog = backlogs_[parameters.account.name];
        backlog.alive = true;
        return std::make_unique<BenchHandle>(backlog);
    }

private:
    std::map<std::string, Backlog>& backlogs_;
};

class QuietHost : public TaskRunHost {
public:
    explicit QuietHost(RecordsRefresh& records) : records_(records) {}
    long lines = 0;
    void append_log(const std::string&) override { ++lines; }
    void refresh_task_page() override {}
    void refresh_publish_records() override { records_.refresh(); }
    RecordsRefresh& records_;
    void refresh_dashboard() override {}
    void refresh_accounts() override {}
    void show_accounts_page() override {}
    void information(const std::string&, const std::string&) override {}
    void warning(const std::string&, const std::string&) override {}
    void critical(const std::string&, const std::string&) override {}
    bool question(const std::string&, const std::string&) override { return false; }
    RunOptions run_options() override { return {}; }
    std::vector<Account> selected_accounts() override { return {}; }
    void run_blocking(std::vector<std::function<void()>> jobs, const std::string&) override {
        for (auto& job : jobs) job();
    }
    std::vector<LoginCheck> check_logins(const std::vector<LoginCheckRequest>&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
    int workers = 24;
    int messages = 200;
    int rounds = 20;
    int records = 100'000;
    if (!parse_bench_flags(argc, argv,
                           {positive_int_flag("--workers", workers), positive_int_flag("--messages", messages),
                            positive_int_flag("--rounds", rounds), positive_int_flag("--records", records)})) {
        std::fprintf(stderr, "usage: queue_poll_bench [--workers N] [--messages M] [--rounds R] [--records C]\n");
        return 2;
    }
    const fs::path dir = fs::temp_directory_path() / ("queue_poll_bench." + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        JsonStore store(config_file(dir));
        store.set_run_options(MAX_CONCURRENT_ACCOUNTS, true);
        AccountService accounts(dir, store, BrowserSettings{});
        TaskService tasks(dir);
        std::map<std::string, Backlog> backlogs;
        BacklogLauncher launcher(backlogs);
        fill_publish_records(publish_records_db(dir), records);
        RecordsRefresh refresh(publish_records_db(dir));
        QuietHost host(refresh);
        TaskRunQueue queue(dir, store, accounts, tasks, launcher, host);
        workers = std::min(workers, MAX_CONCURRENT_ACCOUNTS);
        std::vector<std::string> names;
        std::vector<std::string> sheets;
        for (int w = 0; w < workers; ++w) {
            Account account;
            account.name = "账号" + std::to_string(w);
            account.profile_dir = path_text(dir / "profiles" / account.name);
            account.port = TIKTOK_DEBUG_PORT_START + w;
            store.upsert_account(account);
            names.push_back(account.name);
            backlogs[account.name];
            sheets.push_back(path_text(dir / ("任务" + std::to_string(w) + ".xlsx")));
            std::ofstream(path_from_text(sheets.back())) << "";
        }
        auto start_all = [&] {
            for (int w = 0; w < workers; ++w) {
                TaskRows rows;
                for (int m = 0; m < messages; ++m) rows.push_back(Json{{ACCOUNT_NAME_HEADER, names[w]}});
                for (const Account& account : store.accounts())
                    if (account.name == names[w]) queue.enqueue_account_task(sheets[w], account, true, true, {}, std::nullopt, rows);
            }
        };
        start_all();
        if (queue.worker_count() != workers) {
            std::fprintf(stderr, "only %d of %d workers started\n", queue.worker_count(), workers);
            return 1;
        }

        auto fill = [&](bool progress) {
            for (int w = 0; w < workers; ++w) {
                Backlog& backlog = backlogs[names[w]];
                std::lock_guard<std::mutex> hold(backlog.mutex);
                for (int m = 0; m < messages; ++m) {
                    if (progress) {
                        backlog.messages.push_back(Json{{"type", "progress"},
                                                        {"task_name", "任务" + std::to_string(w) + ".xlsx"},
                                                        {"completed", Json::array({m})},
                                                        {"total", messages},
                                                        {"daily_increment", 1},
                                                        {"account_name", names[w]}});
                    } else {
                        backlog.messages.push_back(
                            Json{{"type", "log"}, {"message", "【" + names[w] + "】第 " + std::to_string(m) + " 条素材上传中"}});
                    }
                }
            }
        };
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
        const std::vector<double> logs = measure(false, rounds);
        std::printf("workers=%d messages_each=%d log_poll_p50_ms=%.3f log_poll_p99_ms=%.3f\n", workers, messages,
                    percentile(logs, 0.5), percentile(logs, 0.99));
        const std::vector<double> writes = measure(true, 1);
        const std::vector<double> progress = measure(true, rounds);
        std::printf("workers=%d messages_each=%d progress_poll_p50_ms=%.3f progress_poll_p99_ms=%.3f first_progress_poll_ms=%.3f "
                    "records=%d records_refresh_p99_ms=%.3f records_refreshes=%zu of %zu requested\n",
                    workers, messages, percentile(progress, 0.5), percentile(progress, 0.99), writes.front(), records,
                    percentile(refresh.ms(), 0.99), refresh.ms().size(), refresh.requests);

        // Every worker sends its last message in the same poll and its
        // process stays a while (it closes its browser): the poll must not
        // wait for any of them.
        for (int w = 0; w < workers; ++w) {
            Backlog& backlog = backlogs[names[w]];
            std::lock_guard<std::mutex> hold(backlog.mutex);
            backlog.messages.push_back(Json{{"type", "finished"},
                                            {"result", Json::array({Json{{"account", names[w]}, {"success", 1}, {"failed", 0}}})}});
        }
        const auto t0 = std::chrono::steady_clock::now();
        queue.poll_account_workers();
        const double finishing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (auto& [name, backlog] : backlogs) backlog.alive = false;
        std::vector<double> after;
        while (queue.worker_count() > 0) {
            const auto t1 = std::chrono::steady_clock::now();
            queue.poll_account_workers();
            after.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::printf("workers=%d finishing_poll_ms=%.3f reaped_poll_max_ms=%.3f (all last messages in one poll)\n",
                    workers, finishing, after.empty() ? 0.0 : *std::max_element(after.begin(), after.end()));
        queue.shutdown();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
