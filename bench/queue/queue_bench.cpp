// queue_bench [--sandbox URL] [--workers N] [--rows M] [--records R] [--dir PATH] [--executable PATH] [--verbose]
//
// The run queue at full width with real workers: N accounts (24), each with
// a sheet of M videos (5) in sequential mode, started together with a limit
// of N. Every worker is the program's own executable in its worker role,
// publishing to the creator-studio sandbox with the account's own headless
// Chrome (its profile signed in first, as the operator does). The bench
// plays the window: it calls poll_account_workers every 250 ms and times
// each call, with the records page shown: the store holds R records
// (100,000) before the run, and every refresh the queue asks for requests
// the page's own reads of it, which run beside the poll on a thread of their
// own as the page's do.
//
// Prints one line:
//   workers=<N> rows_each=<M> posts=<our posts received> duplicates=<posts of
//   a video already received> wall_s=<first start to last end>
//   poll_p50_ms=<> poll_p99_ms=<> poll_max_ms=<> polls=<count>
//   quiet_poll_p99_ms=<the same over the polls in which no worker ended: a
//   worker's end waits for its process to exit> quiet_polls=<count>
//   peak_rss_mb=<largest sum of the bench's and the workers' resident memory;
//   no Chrome process counted> records=<R> records_refresh_p99_ms=<one read
//   of the records page, off the poll> records_refreshes=<reads run>
//   records_requests=<refreshes the queue asked for>
// Exits with 3 when not every post arrived exactly once.

#include "accounts/account_service.h"
#include "browser/browser_launcher.h"
#include "browser/browser_settings.h"
#include "browser/profile_processes.h"
#include "common/app_info.h"
#include "common/digest.h"
#include "common/json.h"
#include "platform/port_probe.h"
#include "publishing/task_run_queue.h"
#include "sandbox/studio_sandbox.h"
#include "store/json_store.h"
#include "tasks/task_generation.h"
#include "support/bench_options.h"
#include "support/bench_sandbox.h"
#include "bench_records.h"
#include "support/sandbox_tab.h"
#include "tasks/task_service.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string sandbox_url;
    int workers = 24;
    int rows = 5;
    int records = 100'000;
    fs::path executable = ORVANE_APP_EXECUTABLE;
    bool verbose = false;
    // Where the program folder (store, sheets, profiles) goes; a tmpfs
    // here takes the disk's fsync out of the store writes.
    fs::path parent = fs::temp_directory_path();
};

bool parse_options(int argc, char** argv, Options& o) {
    if (!parse_bench_flags(argc, argv,
                           {text_flag("--sandbox", o.sandbox_url), positive_int_flag("--workers", o.workers),
                            positive_int_flag("--rows", o.rows), positive_int_flag("--records", o.records),
                            path_flag("--executable", o.executable),
                            path_flag("--dir", o.parent), switch_flag("--verbose", o.verbose)}))
        return false;
    o.sandbox_url = base_url_of(o.sandbox_url);
    return true;
}

double rss_mb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// The window's side, with every question answered yes.
class BenchHost : public TaskRunHost {
public:
    BenchHost(int limit, bool verbose, RecordsRefresh& records) : limit_(limit), verbose_(verbose), records_(records) {}
    void append_log(const std::string& line) override {
        if (verbose_) std::fprintf(stderr, "%s\n", line.c_str());
    }
    void refresh_task_page() override {}
    // The records page is the page shown.
    void refresh_publish_records() override { records_.refresh(); }
    void refresh_dashboard() override {}
    void refresh_accounts() override {}
    void show_accounts_page() override {}
    void information(const std::string&, const std::string&) override {}
    void warning(const std::string& t, const std::string& x) override {
        std::fprintf(stderr, "%s: %s\n", t.c_str(), x.c_str());
    }
    void critical(const std::string& t, const std::string& x) override {
        std::fprintf(stderr, "%s: %s\n", t.c_str(), x.c_str());
    }
    bool question(const std::string&, const std::string&) override { return true; }
    RunOptions run_options() override { return RunOptions{limit_, true, false}; }
    std::vector<Account> selected_accounts() override { return {}; }
    void run_blocking(std::vector<std::function<void()>> jobs, const std::string&) override {
        for (auto& job : jobs) job();
    }
    std::vector<LoginCheck> check_logins(const std::vector<Account>&) override { return {}; }

private:
    int limit_;
    bool verbose_;
    RecordsRefresh& records_;
};

int run(const Options& o) {
    BenchFolder folder(o.parent, "orvane-queue-bench");
    const fs::path& dir = folder.path();
    std::vector<Account> accounts;
    const BenchSandbox sandbox(o.sandbox_url);
    const std::string& base = sandbox.base_url();
    const BrowserSettings settings = sandbox.browser_settings();

    JsonStore store(config_file(dir));
    store.set_setting(SETTING_CHROME_PATH, settings.chrome_path);
    store.set_setting(SETTING_PLATFORM_WEB_URL, settings.platform_web_url);
    store.set_setting(SETTING_CREATOR_CENTER_HOST, settings.creator_center_host);
    int port = TIKTOK_DEBUG_PORT_START;
    for (int w = 0; w < o.workers; ++w) {
        while (port <= TIKTOK_DEBUG_PORT_END && loopback_port_accepts(port)) ++port;
        if (port > TIKTOK_DEBUG_PORT_END) throw std::runtime_error("no free debugging port");
        Account a;
        a.name = "bench" + std::to_string(w + 1);
        a.profile_dir = path_text(profiles_root(dir) / a.name);
        a.port = port++;
        a.status = "登录正常";
        fs::create_directories(a.profile_dir);
        store.upsert_account(a);
        accounts.push_back(a);
        folder.keep_profile(a.profile_dir);
    }

    // Six sign-ins at a time: the machine is shared.
    {
        std::atomic<size_t> next{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&] {
                for (size_t i = next++; i < accounts.size(); i = next++) {
                    bool in = false;
                    for (int attempt = 0; attempt < 2 && !in; ++attempt) {
                        try {
                            in = sign_in_profile(accounts[i].profile_dir, sandbox_signin_url(base, accounts[i].name));
                        } catch (const std::exception& e) {
                            std::fprintf(stderr, "%s: %s\n", accounts[i].name.c_str(), e.what());
                        }
                    }
                    if (!in) ++failed;
                }
            });
        for (auto& t : threads) t.join();
        if (failed > 0) throw std::runtime_error("the sandbox did not sign every profile in");
    }

    // Every video distinct, so that a duplicate shows by its digest.
    std::set<std::string> ours;
    std::vector<std::string> sheets;
    const Json task_settings{{"interval", "1-1"}, {"daily_count", 100}};
    for (size_t w = 0; w < accounts.size(); ++w) {
        std::vector<TaskSheetRow> rows;
        for (int r = 0; r < o.rows; ++r) {
            const fs::path video = dir / "media" / (accounts[w].name + "_" + std::to_string(r) + ".mp4");
            fs::create_directories(video.parent_path());
            // The pattern alone repeats after 251 seeds; the tag in front
            // keeps every video distinct.
            std::string bytes(150'000, '\0');
            const size_t seed = w * 1000 + static_cast<size_t>(r) + 1;
            for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 31 + seed * 131) % 251);
            const std::string tag = accounts[w].name + "/" + std::to_string(r);
            bytes.replace(0, tag.size(), tag);
            std::ofstream(video, std::ios::binary) << bytes;
            ours.insert(sha256_hex(bytes));
            TaskSheetRow row{};
            row[0] = accounts[w].name;
            row[1] = path_text(video);
            row[2] = "压测 " + accounts[w].name + " 第" + std::to_string(r + 1) + "条";
            row[6] = "立即发布";
            row[7] = "本地发布";
            rows.push_back(row);
        }
        const std::string name = "压测" + std::to_string(w + 1);
        write_task_workbook(task_sheets_dir(dir) / (name + ".xlsx"), rows);
        store.register_task_batch(name, {name + ".xlsx"}, "顺序发布", 1, task_settings, {accounts[w].name});
        sheets.push_back(path_text(task_sheets_dir(dir) / (name + ".xlsx")));
    }

    AccountService account_service(dir, store, settings);
    TaskService tasks(dir);
    ProcessWorkerLauncher launcher(o.executable);
    fill_publish_records(publish_records_db(dir), o.records);
    RecordsRefresh records(publish_records_db(dir));
    BenchHost host(o.workers, o.verbose, records);
    TaskRunQueue queue(dir, store, account_service, tasks, launcher, host);

    const auto start = Clock::now();
    for (const std::string& sheet : sheets) queue.execute_task_file(sheet);
    std::vector<double> polls;
    std::vector<double> quiet_polls;  // no worker ended in them
    double peak_rss = 0;
    const int self = static_cast<int>(::getpid());
    const auto deadline = start + std::chrono::minutes(20);
    auto next_tick = Clock::now();
    while (queue.has_active_tasks() && Clock::now() < deadline) {
        next_tick += std::chrono::milliseconds(250);
        std::this_thread::sleep_until(next_tick);
        std::set<std::string> before;
        for (const std::string& key : queue.worker_keys()) before.insert(key);
        const auto t0 = Clock::now();
        queue.poll_account_workers();
        polls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        bool ended = false;
        const std::vector<std::string> after = queue.worker_keys();
        for (const std::string& key : before) ended |= std::find(after.begin(), after.end(), key) == after.end();
        if (!ended) quiet_polls.push_back(polls.back());
        double rss = rss_mb(self);
        for (const std::string& key : after)
            if (queue.worker_pid(key) > 0) rss += rss_mb(queue.worker_pid(key));
        peak_rss = std::max(peak_rss, rss);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const bool finished = !queue.has_active_tasks();
    if (!finished) queue.shutdown();

    // What the sandbox received of ours, from its control interface (the
    // same whether it is ours or already running).
    httplib::Client client(base);
    auto answer = client.Get("/__sandbox/posts");
    if (!answer || answer->status != 200) throw std::runtime_error("the sandbox did not list its posts");
    const Json listed = Json::parse(answer->body);
    const Json& list = listed.is_array() ? listed : listed.value("posts", Json::array());
    int posts = 0;
    int duplicates = 0;
    std::set<std::string> seen;
    for (const Json& post : list) {
        const std::string sha = json_text(post, "sha256");
        if (!ours.count(sha)) continue;
        ++posts;
        if (!seen.insert(sha).second) ++duplicates;
    }

    std::printf("workers=%d rows_each=%d posts=%d duplicates=%d wall_s=%.1f poll_p50_ms=%.3f poll_p99_ms=%.3f "
                "poll_max_ms=%.3f polls=%zu quiet_poll_p99_ms=%.3f quiet_polls=%zu peak_rss_mb=%.1f records=%d "
                "records_refresh_p99_ms=%.3f records_refreshes=%zu records_requests=%zu\n",
                o.workers, o.rows, posts, duplicates, wall, percentile(polls, 0.5), percentile(polls, 0.99),
                polls.empty() ? 0.0 : *std::max_element(polls.begin(), polls.end()), polls.size(),
                percentile(quiet_polls, 0.99), quiet_polls.size(), peak_rss, o.records, percentile(records.ms(), 0.99),
                records.ms().size(), records.requests);
    if (!finished) std::fprintf(stderr, "the run did not end within 20 minutes\n");
    return finished && posts == o.workers * o.rows && duplicates == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    return bench_main<Options>(
        argc, argv,
        "queue_bench [--sandbox URL] [--workers N] [--rows M] [--records R] [--dir PATH] [--executable PATH] [--verbose]",
        parse_options, run);
}
