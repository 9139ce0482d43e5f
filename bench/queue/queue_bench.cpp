// queue_bench [--sandbox URL] [--workers N] [--rows M] [--records R] [--dir PATH] [--executable PATH] [--verbose]
//             [--peer [--runs R]]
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
//
// --peer runs the same width beside a peer, in turns, R runs (5), ours first
// in odd runs: per account one upload peer (bench/peer/upload_peer.js,
// playwright-core with the system's Chromium on the same signed-in
// profile), all started together, each publishing the account's M videos
// with the same one-second interval. Every run publishes videos and captions
// of its own. A line per run (wall_s=, posts=, duplicates=, peak_rss_mb= and
// the peer's), then the medians of the walls, the median of the runs'
// ratios ours/peer and the machine's load.

#include "accounts/account_service.h"
#include "bench/bench_peer.h"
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
#include "support/debug_port_lock.h"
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
    bool peer = false;
    int runs = 5;
};

bool parse_options(int argc, char** argv, Options& o) {
    if (!parse_bench_flags(argc, argv,
                           {text_flag("--sandbox", o.sandbox_url), positive_int_flag("--workers", o.workers),
                            positive_int_flag("--rows", o.rows), positive_int_flag("--records", o.records),
                            path_flag("--executable", o.executable),
                            path_flag("--dir", o.parent), switch_flag("--verbose", o.verbose),
                            switch_flag("--peer", o.peer), positive_int_flag("--runs", o.runs)}))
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
    // A run that falls short of its posts says why without --verbose.
    void append_log(const std::string& line) override {
        if (verbose_ || line.find("失败") != std::string::npos || line.find("异常") != std::string::npos)
            std::fprintf(stderr, "%s\n", line.c_str());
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
    std::vector<LoginCheck> check_logins(const std::vector<LoginCheckRequest>&) override { return {}; }

private:
    int limit_;
    bool verbose_;
    RecordsRefresh& records_;
};

// One run at full width, ours or the peer's: what the sandbox received of
// its videos, and how long it took from the first start to the last end.
struct QueueRun {
    int posts = 0;
    int duplicates = 0;
    double wall_s = 0;
    bool finished = false;
    std::vector<double> polls;
    std::vector<double> quiet_polls;  // no worker ended in them
    double peak_rss_mb = 0;           // Chrome not counted
    std::vector<double> records_refreshes;
    size_t records_requests = 0;
};

// A video of its own for every account, row and run, so that a duplicate
// shows by its digest and no run counts another's posts.
std::string write_video(const fs::path& video, size_t seed, const std::string& tag) {
    fs::create_directories(video.parent_path());
    // The pattern alone repeats after 251 seeds; the tag in front keeps
    // every video distinct.
    std::string bytes(150'000, '\0');
    for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 31 + seed * 131) % 251);
    bytes.replace(0, tag.size(), tag);
    std::ofstream(video, std::ios::binary) << bytes;
    return sha256_hex(bytes);
}

// What the sandbox received of the given videos, from its control interface
// (the same whether the sandbox is ours or already running).
void count_posts(const std::string& base, const std::set<std::string>& videos, QueueRun& run) {
    httplib::Client client(base);
    auto answer = client.Get("/__sandbox/posts");
    if (!answer || answer->status != 200) throw std::runtime_error("the sandbox did not list its posts");
    const Json listed = Json::parse(answer->body);
    const Json& list = listed.is_array() ? listed : listed.value("posts", Json::array());
    std::set<std::string> seen;
    for (const Json& post : list) {
        const std::string sha = json_text(post, "sha256");
        if (!videos.count(sha)) continue;
        ++run.posts;
        if (!seen.insert(sha).second) ++run.duplicates;
    }
}

// The caption of a row; a run's captions differ from every other run's and
// have the same length for ours and the peer's.
std::string caption_of(const Account& a, int row, int run, const char* who) {
    std::string text = "压测 " + a.name + " 第" + std::to_string(row + 1) + "条";
    if (run > 0) text += " 第" + std::to_string(run) + "轮 " + who;
    return text;
}

// The accounts' debugging ports, given out just before the queue starts
// their workers and from the top of the range down: a test of another
// checkout on this machine that does not hold the port-range lock takes the
// range's lowest free port (or a random one) when it starts an account's
// Chrome, and a port handed out a minute before the workers start (ahead
// of the sign-ins) was found taken by such a browser (the account's worker
// then rightly refuses to use it, and its posts are lost to the bench).
void assign_ports(JsonStore& store, std::vector<Account>& accounts) {
    int port = TIKTOK_DEBUG_PORT_END;
    for (Account& a : accounts) {
        while (port >= TIKTOK_DEBUG_PORT_START && loopback_port_accepts(port)) --port;
        if (port < TIKTOK_DEBUG_PORT_START) throw std::runtime_error("no free debugging port");
        a.port = port--;
        store.upsert_account(a);
    }
}

QueueRun our_queue_run(const Options& o, const fs::path& dir, JsonStore& store, std::vector<Account>& accounts,
                       const BrowserSettings& settings, const std::string& base, int run_number) {
    assign_ports(store, accounts);
    std::set<std::string> ours;
    std::vector<std::string> sheets;
    const Json task_settings{{"interval", "1-1"}, {"daily_count", 100}};
    const std::string run_tag = run_number > 0 ? "r" + std::to_string(run_number) + "_" : "";
    for (size_t w = 0; w < accounts.size(); ++w) {
        std::vector<TaskSheetRow> rows;
        for (int r = 0; r < o.rows; ++r) {
            const fs::path video = dir / "media" / (run_tag + accounts[w].name + "_" + std::to_string(r) + ".mp4");
            ours.insert(write_video(video, w * 1000 + static_cast<size_t>(r) + 1 + static_cast<size_t>(run_number) * 100'000,
                                    run_tag + accounts[w].name + "/" + std::to_string(r)));
            TaskSheetRow row{};
            row[0] = accounts[w].name;
            row[1] = path_text(video);
            row[2] = caption_of(accounts[w], r, run_number, "ours");
            row[6] = "立即发布";
            row[7] = "本地发布";
            rows.push_back(row);
        }
        const std::string name = "压测" + run_tag + std::to_string(w + 1);
        write_task_workbook(task_sheets_dir(dir) / (name + ".xlsx"), rows);
        store.register_task_batch(name, {name + ".xlsx"}, "顺序发布", 1, task_settings, {accounts[w].name});
        sheets.push_back(path_text(task_sheets_dir(dir) / (name + ".xlsx")));
    }

    AccountService account_service(dir, store, settings);
    TaskService tasks(dir);
    ProcessWorkerLauncher launcher(o.executable);
    RecordsRefresh records(publish_records_db(dir));
    BenchHost host(o.workers, o.verbose, records);
    TaskRunQueue queue(dir, store, account_service, tasks, launcher, host);

    QueueRun out;
    const auto start = Clock::now();
    for (const std::string& sheet : sheets) queue.execute_task_file(sheet);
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
        out.polls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        bool ended = false;
        const std::vector<std::string> after = queue.worker_keys();
        for (const std::string& key : before) ended |= std::find(after.begin(), after.end(), key) == after.end();
        if (!ended) out.quiet_polls.push_back(out.polls.back());
        double rss = rss_mb(self);
        for (const std::string& key : after)
            if (queue.worker_pid(key) > 0) rss += rss_mb(queue.worker_pid(key));
        out.peak_rss_mb = std::max(out.peak_rss_mb, rss);
    }
    out.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    out.finished = !queue.has_active_tasks();
    if (!out.finished) queue.shutdown();
    out.records_refreshes = records.ms();
    out.records_requests = records.requests;
    count_posts(base, ours, out);
    return out;
}

// The peer at the same width: one upload peer per account, all started
// together, each publishing its rows with the same interval as ours.
QueueRun peer_queue_run(const Options& o, const std::string& node, const fs::path& dir,
                        const std::vector<Account>& accounts, const std::string& base, int run_number) {
    std::set<std::string> theirs;
    std::vector<std::vector<bench::PeerRow>> jobs(accounts.size());
    for (size_t w = 0; w < accounts.size(); ++w) {
        for (int r = 0; r < o.rows; ++r) {
            const std::string tag = "p" + std::to_string(run_number) + "_" + accounts[w].name + "/" + std::to_string(r);
            const fs::path video =
                dir / "media" / ("p" + std::to_string(run_number) + "_" + accounts[w].name + "_" + std::to_string(r) + ".mp4");
            theirs.insert(write_video(video, w * 1000 + static_cast<size_t>(r) + 1 + static_cast<size_t>(run_number) * 100'000 + 50'000, tag));
            jobs[w].push_back({path_text(video), caption_of(accounts[w], r, run_number, "peer"), "", ""});
        }
    }
    const std::string chromium = find_chromium();
    QueueRun out;
    const auto start = Clock::now();
    std::vector<std::unique_ptr<bench::PeerProcess>> peers;
    for (size_t w = 0; w < accounts.size(); ++w)
        peers.push_back(bench::start_upload_peer(
            node, dir / ("peer_" + accounts[w].name + ".json"), chromium, accounts[w].profile_dir, base, 1.0, jobs[w]));
    const auto deadline = start + std::chrono::minutes(20);
    size_t running = peers.size();
    std::vector<bool> ended(peers.size(), false);
    while (running > 0 && Clock::now() < deadline) {
        for (size_t w = 0; w < peers.size(); ++w) {
            if (!ended[w] && peers[w]->exit_status()) {
                ended[w] = true;
                --running;
            }
        }
        double rss = rss_mb(static_cast<int>(::getpid()));
        for (size_t w = 0; w < peers.size(); ++w)
            if (!ended[w]) rss += rss_mb(peers[w]->pid());
        out.peak_rss_mb = std::max(out.peak_rss_mb, rss);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    out.finished = running == 0;
    // A peer writes a dozen short lines, far below what its pipe holds, so
    // they are read once it has ended: a failure as the peer reported it.
    for (size_t w = 0; w < peers.size(); ++w)
        while (auto line = peers[w]->next_line(Clock::now() + std::chrono::seconds(1)))
            if (o.verbose || line->text.find("\"failed\"") != std::string::npos)
                std::fprintf(stderr, "%s: %s\n", accounts[w].name.c_str(), line->text.c_str());
    peers.clear();
    for (const Account& a : accounts) BrowserLauncher::_close_profile_chrome(a.profile_dir);
    count_posts(base, theirs, out);
    return out;
}

int run(const Options& o) {
    // The accounts' ports come from the range the tests' account browsers
    // use: a test's Chrome that took one of them meanwhile would answer for
    // a bench account (the product refuses it, and the bench loses those
    // posts). The tests' machine-wide lock keeps the two apart.
    const DebugPortRangeLock ports;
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
    for (int w = 0; w < o.workers; ++w) {
        Account a;
        a.name = "bench" + std::to_string(w + 1);
        a.profile_dir = path_text(profiles_root(dir) / a.name);
        a.port = TIKTOK_DEBUG_PORT_END - w;  // given out again before each run (assign_ports)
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

    fill_publish_records(publish_records_db(dir), o.records);
    if (!o.peer) {
        const QueueRun r = our_queue_run(o, dir, store, accounts, settings, base, 0);
        std::printf("workers=%d rows_each=%d posts=%d duplicates=%d wall_s=%.1f poll_p50_ms=%.3f poll_p99_ms=%.3f "
                    "poll_max_ms=%.3f polls=%zu quiet_poll_p99_ms=%.3f quiet_polls=%zu peak_rss_mb=%.1f records=%d "
                    "records_refresh_p99_ms=%.3f records_refreshes=%zu records_requests=%zu\n",
                    o.workers, o.rows, r.posts, r.duplicates, r.wall_s, percentile(r.polls, 0.5),
                    percentile(r.polls, 0.99), r.polls.empty() ? 0.0 : *std::max_element(r.polls.begin(), r.polls.end()),
                    r.polls.size(), percentile(r.quiet_polls, 0.99), r.quiet_polls.size(), r.peak_rss_mb, o.records,
                    percentile(r.records_refreshes, 0.99), r.records_refreshes.size(), r.records_requests);
        if (!r.finished) std::fprintf(stderr, "the run did not end within 20 minutes\n");
        return r.finished && r.posts == o.workers * o.rows && r.duplicates == 0 ? 0 : 3;
    }

    const std::string node = bench::ready_peer();
    if (find_chromium().empty()) throw std::runtime_error("the peer needs chromium on PATH");
    std::printf("load_before=\"%s\" workers=%d rows_each=%d runs=%d\n", bench::machine_load().c_str(), o.workers, o.rows,
                o.runs);
    std::vector<double> walls, their_walls, ratios;
    bool all = true;
    for (int run = 1; run <= o.runs; ++run) {
        QueueRun ours, theirs;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (run % 2 == 1))
                ours = our_queue_run(o, dir, store, accounts, settings, base, run);
            else
                theirs = peer_queue_run(o, node, dir, accounts, base, run);
        }
        const bool complete = ours.finished && theirs.finished && ours.posts == o.workers * o.rows &&
                              theirs.posts == o.workers * o.rows && ours.duplicates == 0 && theirs.duplicates == 0;
        std::printf("run=%d wall_s=%.1f posts=%d duplicates=%d peer_wall_s=%.1f peer_posts=%d peer_duplicates=%d "
                    "peak_rss_mb=%.1f peer_peak_rss_mb=%.1f\n",
                    run, ours.wall_s, ours.posts, ours.duplicates, theirs.wall_s, theirs.posts, theirs.duplicates,
                    ours.peak_rss_mb, theirs.peak_rss_mb);
        std::fflush(stdout);
        if (!complete) {
            all = false;
            continue;
        }
        walls.push_back(ours.wall_s);
        their_walls.push_back(theirs.wall_s);
        ratios.push_back(ours.wall_s / theirs.wall_s);
    }
    std::printf("wall_s=%.1f peer_wall_s=%.1f ratio=%.2f load_after=\"%s\"\n", bench::median(walls),
                bench::median(their_walls), bench::median(ratios), bench::machine_load().c_str());
    return all ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    return bench_main<Options>(
        argc, argv,
        "queue_bench [--sandbox URL] [--workers N] [--rows M] [--records R] [--dir PATH] [--executable PATH] [--verbose] "
        "[--peer [--runs R]]",
        parse_options, run);
}
