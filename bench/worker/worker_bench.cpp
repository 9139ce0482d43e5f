// worker_bench [--sandbox URL] [--executable PATH] [--idle-seconds N] [--smaps FILE] [--verbose]
// worker_bench --peer [--runs N] [--location TEXT] [--music TEXT] [--sandbox URL] [--executable PATH] [--verbose]
//
// Starts one real account worker the way the window does (ProcessTaskController,
// the program's own executable in its worker role) against the creator-studio
// sandbox, with the account's own headless Chrome. The sheet holds two videos
// and a long interval, so after the first confirmed row the worker sits
// connected to its Chrome, waiting. Meanwhile the worker process alone (none
// of Chrome's processes) is sampled through /proc/PID/status.
//
// Prints one line:
//   first_message_ms=<start to first message> first_message_rss_mb=<RSS then>
//   idle_rss_mb=<median idle RSS> idle_pss_mb=<its proportional share>
//   idle_private_mb=<what no other process shares> idle_rss_max_mb=<max>
//   idle_threads=<threads>
//   qt_mapped=<0|1>
// A worker that ends before it idles (a build without the publishing run)
// still yields the first-message figures; the idle ones then read "none" and
// the program exits with 3.
//
// --peer puts the same first post beside a peer (bench/peer/upload_peer.js:
// playwright-core with the system's Chromium on the same signed-in profile),
// in turns, N runs (5), our worker first in odd runs. The caption (and the
// location and music when given) are the same for both. A line per run, then
// the medians and the medians of the runs' ratios ours/peer:
//   connected_ms=<process start to a connected browser> post_ms=<the first
//   row from its start to its confirmation> with peer_connected_ms=,
//   peer_post_ms=, connected_ratio=, post_ratio=, and the machine's load.
// Exits with 3 when a post of either was not confirmed.

#include "bench/bench_peer.h"
#include "browser/browser_launcher.h"
#include "browser/browser_settings.h"
#include "browser/profile_processes.h"
#include "common/json.h"
#include "platform/port_probe.h"
#include "publishing/process_task_controller.h"
#include "sandbox/studio_sandbox.h"
#include "store/records.h"
#include "support/bench_options.h"
#include "support/bench_sandbox.h"
#include "support/sandbox_tab.h"
#include "tasks/task_service.h"
#include "tasks/task_sheet_format.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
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
    fs::path executable = ORVANE_APP_EXECUTABLE;
    double idle_seconds = 6.0;
    bool verbose = false;
    // Where to copy the idle worker's /proc/PID/smaps, to see what the
    // resident memory is made of.
    std::string smaps_file;
    bool peer = false;
    int runs = 5;
    std::string location;
    std::string music;
};

// The "VmRSS" / "Threads" lines of /proc/PID/status; nothing once it is gone.
struct ProcessSample {
    double rss_mb = 0;
    int threads = 0;
};
std::optional<ProcessSample> sample_process(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return std::nullopt;
    ProcessSample s;
    bool seen = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            s.rss_mb = std::atof(line.c_str() + 6) / 1024.0;
            seen = true;
        } else if (line.rfind("Threads:", 0) == 0) {
            s.threads = std::atoi(line.c_str() + 8);
        }
    }
    if (!seen) return std::nullopt;  // a zombie has no memory lines
    return s;
}

// Of the resident memory: the proportional share (Pss) and what belongs to
// this process alone (Private_Clean + Private_Dirty), from smaps_rollup. The
// rest of the RSS are library pages shared with every other worker.
struct MemoryShares {
    double pss_mb = 0;
    double private_mb = 0;
};
std::optional<MemoryShares> sample_shares(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!in) return std::nullopt;
    MemoryShares m;
    bool seen = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) {
            m.pss_mb = std::atof(line.c_str() + 4) / 1024.0;
            seen = true;
        } else if (line.rfind("Private_Clean:", 0) == 0) {
            m.private_mb += std::atof(line.c_str() + 14) / 1024.0;
        } else if (line.rfind("Private_Dirty:", 0) == 0) {
            m.private_mb += std::atof(line.c_str() + 14) / 1024.0;
        }
    }
    if (!seen) return std::nullopt;
    return m;
}

bool maps_qt(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(in, line))
        if (line.find("libQt") != std::string::npos) return true;
    return false;
}

// Samples the worker as fast as it can from its start, so that a worker
// that ends quickly still leaves its figures behind.
class Sampler {
public:
    explicit Sampler(int pid) : pid_(pid), thread_([this] { loop(); }) {}
    ~Sampler() {
        done_ = true;
        thread_.join();
    }
    std::optional<ProcessSample> latest() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return latest_;
    }
    bool saw_qt() const { return qt_; }

private:
    void loop() {
        while (!done_) {
            if (auto s = sample_process(pid_)) {
                std::lock_guard<std::mutex> hold(mutex_);
                latest_ = s;
            }
            if (!qt_ && maps_qt(pid_)) qt_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    int pid_;
    std::atomic<bool> done_{false};
    std::atomic<bool> qt_{false};
    mutable std::mutex mutex_;
    std::optional<ProcessSample> latest_;
    std::thread thread_;
};

bool parse_options(int argc, char** argv, Options& o) {
    if (!parse_bench_flags(argc, argv,
                           {text_flag("--sandbox", o.sandbox_url), path_flag("--executable", o.executable),
                            positive_number_flag("--idle-seconds", o.idle_seconds), text_flag("--smaps", o.smaps_file),
                            switch_flag("--verbose", o.verbose), switch_flag("--peer", o.peer),
                            positive_int_flag("--runs", o.runs), text_flag("--location", o.location),
                            text_flag("--music", o.music)}))
        return false;
    o.sandbox_url = base_url_of(o.sandbox_url);
    return true;
}

int free_debug_port() {
    for (int port = TIKTOK_DEBUG_PORT_START; port <= TIKTOK_DEBUG_PORT_END; ++port)
        if (!loopback_port_accepts(port)) return port;
    return 0;
}

// The profile signed in once, as the operator does in a visible window.
void sign_in(const Account& account, const std::string& base) {
    if (!sign_in_profile(account.profile_dir, sandbox_signin_url(base, account.name)))
        throw std::runtime_error("the sandbox did not sign the profile in");
}

std::string median_text(std::vector<double> v) {
    if (v.empty()) return "none";
    std::sort(v.begin(), v.end());
    double m = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", m);
    return buf;
}

std::string mb_text(double mb) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", mb);
    return buf;
}

int run(const Options& o) {
    BenchFolder folder(fs::temp_directory_path(), "orvane-worker-bench");
    const fs::path& dir = folder.path();
    const BenchSandbox sandbox(o.sandbox_url);
    const std::string& base = sandbox.base_url();
    const BrowserSettings settings = sandbox.browser_settings();

    Account account;
    account.name = "bench1";
    account.profile_dir = (dir / "profiles" / "bench1").string();
    account.port = free_debug_port();
    if (account.port == 0) throw std::runtime_error("no free debugging port");
    fs::create_directories(account.profile_dir);
    folder.keep_profile(account.profile_dir);
    sign_in(account, base);

    // Two small videos: the first is published, then the run waits the
    // interval before the second.
    const fs::path media = dir / "media";
    fs::create_directories(media);
    for (const char* name : {"clip1.mp4", "clip2.mp4"}) {
        std::ofstream out(media / name, std::ios::binary);
        std::string bytes(200'000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + name[4]) % 251);
        out << bytes;
    }
    const Json task_settings = {{"publish_mode", "间隔发布"}, {"interval", "600-600"}};
    TaskService tasks(dir);
    auto sheets = tasks.generate(media.string(), {account}, {}, {}, "bench", task_settings);
    if (sheets.empty()) throw std::runtime_error("no task sheet was written");
    const std::string sheet = sheets.begin()->second;
    Json rows = Json::array();
    for (const auto& row : TaskService::read_task(sheet)) rows.push_back(row);

    WorkerParameters p;
    p.app_dir = dir;
    p.account = account;
    p.sheet_path = sheet;
    p.total = static_cast<int>(rows.size());
    p.headless = true;
    p.dry_run = false;
    p.daily_limit = 10;
    p.rows = rows;
    p.settings = task_settings;
    p.browser = settings;

    std::unique_ptr<ProcessTaskController> controller;
    std::unique_ptr<Sampler> sampler;
    double first_ms = -1;  // negative: not seen
    double first_rss = -1;
    bool idle = false;
    bool ended = false;
    std::string last_type;
    // A sign-in that did not reach the profile's cookie store shows as the
    // login page in the worker; the profile is signed in again, at most twice.
    for (int attempt = 1;; ++attempt) {
        const auto start = Clock::now();
        controller = ProcessTaskController::start(o.executable, p);
        sampler = std::make_unique<Sampler>(controller->pid());
        first_ms = first_rss = -1;
        idle = ended = false;
        last_type.clear();
        bool login_page = false;
        const auto deadline = start + std::chrono::seconds(120);
        while (!idle && !ended && Clock::now() < deadline) {
            for (Json& m : controller->poll_messages()) {
                const std::string type = m.value("type", "");
                if (first_ms < 0) {
                    first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                    if (auto s = sampler->latest()) first_rss = s->rss_mb;
                }
                if (o.verbose) std::fprintf(stderr, "%s\n", dump_compact(m).c_str());
                if (type == "progress" && m.value("daily_increment", 0) == 1) idle = true;
                if (type == "finished" || type == "failed") {
                    ended = true;
                    last_type = type;
                    login_page = type == "failed" && m.value("error", "").find("CreatorLoginRequired") != std::string::npos;
                    if (!o.verbose) std::fprintf(stderr, "%s\n", dump_compact(m).c_str());
                }
            }
            if (!controller->alive()) ended = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!login_page || attempt == 3) break;
        sampler.reset();
        controller->stop();
        controller->close(true);
        std::fprintf(stderr, "signing the profile in again\n");
        sign_in(account, base);
    }

    std::vector<double> idle_rss, idle_pss, idle_private;
    int threads = 0;
    if (idle) {
        // The row's last steps (record, log) settle first; then the interval
        // wait is all that happens.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto until = Clock::now() + std::chrono::duration<double>(o.idle_seconds);
        while (Clock::now() < until) {
            if (auto s = sample_process(controller->pid())) {
                idle_rss.push_back(s->rss_mb);
                threads = s->threads;
            }
            if (auto m = sample_shares(controller->pid())) {
                idle_pss.push_back(m->pss_mb);
                idle_private.push_back(m->private_mb);
            }
            for (Json& m : controller->poll_messages())
                if (o.verbose) std::fprintf(stderr, "%s\n", dump_compact(m).c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (idle && !o.smaps_file.empty()) {
        std::ifstream in("/proc/" + std::to_string(controller->pid()) + "/smaps");
        std::ofstream out(o.smaps_file);
        out << in.rdbuf();
    }
    const bool qt = sampler->saw_qt() || maps_qt(controller->pid());
    controller->stop();
    controller->close(true);

    std::printf("first_message_ms=%s first_message_rss_mb=%s idle_rss_mb=%s idle_pss_mb=%s idle_private_mb=%s "
                "idle_rss_max_mb=%s idle_threads=%s qt_mapped=%d\n",
                first_ms >= 0 ? mb_text(first_ms).c_str() : "none", first_rss >= 0 ? mb_text(first_rss).c_str() : "none",
                median_text(idle_rss).c_str(), median_text(idle_pss).c_str(), median_text(idle_private).c_str(),
                idle_rss.empty() ? "none" : mb_text(*std::max_element(idle_rss.begin(), idle_rss.end())).c_str(),
                idle_rss.empty() ? "none" : std::to_string(threads).c_str(), qt ? 1 : 0);
    if (!idle) {
        std::fprintf(stderr, "the worker did not reach its interval wait (%s)\n",
                     last_type.empty() ? "no last message" : last_type.c_str());
        return 3;
    }
    return 0;
}

// ---- --peer

struct PostFigures {
    double connected_ms = -1;  // negative: not seen
    double post_ms = -1;
};

std::string figure_text(double v) { return v >= 0 ? mb_text(v) : std::string("none"); }

// Our worker on a fresh program folder, the first row of the sheet only:
// from its start to the log of the connected browser, and from the log of
// the row's start to the progress report of its confirmation.
PostFigures our_post(const Options& o, const fs::path& app_dir, const Account& account, const fs::path& media,
                     const BrowserSettings& settings, const std::string& caption) {
    const Json task_settings = {{"publish_mode", "间隔发布"}, {"interval", "600-600"}};
    TaskService tasks(app_dir);
    auto sheets = tasks.generate(media.string(), {account}, {}, {}, "bench", task_settings);
    if (sheets.empty()) throw std::runtime_error("no task sheet was written");
    Json rows = Json::array();
    for (Json row : TaskService::read_task(sheets.begin()->second)) {
        row[CAPTION_HEADER] = caption;
        row[LOCATION_HEADER] = o.location;
        row[MUSIC_HEADER] = o.music;
        rows.push_back(row);
    }
    WorkerParameters p;
    p.app_dir = app_dir;
    p.account = account;
    p.sheet_path = sheets.begin()->second;
    p.total = static_cast<int>(rows.size());
    p.headless = true;
    p.dry_run = false;
    p.daily_limit = 10;
    p.rows = rows;
    p.settings = task_settings;
    p.browser = settings;

    PostFigures f;
    double row_started = -1;
    const auto start = Clock::now();
    auto controller = ProcessTaskController::start(o.executable, p);
    auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    const auto deadline = start + std::chrono::seconds(120);
    bool ended = false;
    while (f.post_ms < 0 && !ended && Clock::now() < deadline) {
        for (Json& m : controller->poll_messages()) {
            const std::string type = m.value("type", "");
            const std::string text = m.value("message", "");
            if (o.verbose) std::fprintf(stderr, "%s\n", dump_compact(m).c_str());
            if (type == "log" && f.connected_ms < 0 && text.find("浏览器连接成功") != std::string::npos) f.connected_ms = since();
            if (type == "log" && row_started < 0 && text.find("准备第 1 条") != std::string::npos) row_started = since();
            if (type == "progress" && m.value("daily_increment", 0) == 1 && row_started >= 0) f.post_ms = since() - row_started;
            if (type == "finished" || type == "failed") {
                ended = true;
                if (!o.verbose) std::fprintf(stderr, "%s\n", dump_compact(m).c_str());
            }
        }
        if (!controller->alive()) ended = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    controller->stop();
    controller->close(true);
    BrowserLauncher::_close_profile_chrome(account.profile_dir);
    return f;
}

// The peer on the same profile and the same first row.
PostFigures peer_post(const Options& o, const std::string& node, const fs::path& job_file, const Account& account,
                      const std::string& base, const std::string& video, const std::string& caption) {
    PostFigures f;
    double row_started = -1;
    auto process = bench::start_upload_peer(node, job_file, find_chromium(), account.profile_dir, base, 0,
                                            {{video, caption, o.location, o.music}});
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (auto line = process->next_line(deadline)) {
        if (o.verbose) std::fprintf(stderr, "peer: %s\n", line->text.c_str());
        const Json event = Json::parse(line->text, nullptr, false);
        const std::string name = event.is_object() ? json_text(event, "event") : std::string();
        if (name == "connected") f.connected_ms = line->at_ms;
        if (name == "row_started") row_started = line->at_ms;
        if (name == "posted" && row_started >= 0) f.post_ms = line->at_ms - row_started;
        if (name == "failed") std::fprintf(stderr, "peer: %s\n", line->text.c_str());
    }
    process->wait(deadline);
    BrowserLauncher::_close_profile_chrome(account.profile_dir);
    return f;
}

int run_with_peer(const Options& o) {
    const std::string node = bench::ready_peer();
    if (find_chromium().empty()) throw std::runtime_error("the peer needs chromium on PATH");
    BenchFolder folder(fs::temp_directory_path(), "orvane-worker-bench");
    const fs::path& dir = folder.path();
    const BenchSandbox sandbox(o.sandbox_url);
    const std::string& base = sandbox.base_url();
    const BrowserSettings settings = sandbox.browser_settings();

    Account account;
    account.name = "bench1";
    account.profile_dir = (dir / "profiles" / "bench1").string();
    account.port = free_debug_port();
    if (account.port == 0) throw std::runtime_error("no free debugging port");
    fs::create_directories(account.profile_dir);
    folder.keep_profile(account.profile_dir);
    sign_in(account, base);

    std::printf("load_before=\"%s\" runs=%d\n", bench::machine_load().c_str(), o.runs);
    std::vector<double> connected, post, their_connected, their_post, connected_ratio, post_ratio;
    bool all_posted = true;
    for (int run = 1; run <= o.runs; ++run) {
        // Each run publishes videos of its own, with captions of the same
        // length, so that a confirmation can only be of this run's post.
        const fs::path media = dir / ("media" + std::to_string(run));
        fs::create_directories(media);
        for (const char* name : {"clip1.mp4", "clip2.mp4"}) {
            std::ofstream out(media / name, std::ios::binary);
            std::string bytes(200'000, '\0');
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + name[4] + run * 31) % 251);
            out << bytes;
        }
        const std::string ours_caption = "基准 第" + std::to_string(run) + "轮 ours";
        const std::string peer_caption = "基准 第" + std::to_string(run) + "轮 peer";
        PostFigures a, b;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (run % 2 == 1)) {
                a = our_post(o, dir / ("run" + std::to_string(run)), account, media, settings, ours_caption);
            } else {
                b = peer_post(o, node, dir / ("peer" + std::to_string(run) + ".json"), account, base,
                              (media / "clip1.mp4").string(), peer_caption);
            }
        }
        std::printf("run=%d connected_ms=%s post_ms=%s peer_connected_ms=%s peer_post_ms=%s\n", run,
                    figure_text(a.connected_ms).c_str(), figure_text(a.post_ms).c_str(),
                    figure_text(b.connected_ms).c_str(), figure_text(b.post_ms).c_str());
        std::fflush(stdout);
        if (a.post_ms < 0 || b.post_ms < 0 || a.connected_ms < 0 || b.connected_ms < 0) {
            all_posted = false;
            continue;
        }
        connected.push_back(a.connected_ms);
        post.push_back(a.post_ms);
        their_connected.push_back(b.connected_ms);
        their_post.push_back(b.post_ms);
        connected_ratio.push_back(a.connected_ms / b.connected_ms);
        post_ratio.push_back(a.post_ms / b.post_ms);
    }
    auto m = [](const std::vector<double>& v) { return v.empty() ? std::string("none") : mb_text(bench::median(v)); };
    auto r = [](const std::vector<double>& v) {
        if (v.empty()) return std::string("none");
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", bench::median(v));
        return std::string(buf);
    };
    std::printf("connected_ms=%s post_ms=%s peer_connected_ms=%s peer_post_ms=%s connected_ratio=%s post_ratio=%s "
                "load_after=\"%s\"\n",
                m(connected).c_str(), m(post).c_str(), m(their_connected).c_str(), m(their_post).c_str(),
                r(connected_ratio).c_str(), r(post_ratio).c_str(), bench::machine_load().c_str());
    return all_posted ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    return bench_main<Options>(
        argc, argv,
        "worker_bench [--sandbox URL] [--executable PATH] [--idle-seconds N] [--smaps FILE] [--verbose]\n"
        "       worker_bench --peer [--runs N] [--location TEXT] [--music TEXT] [--sandbox URL] [--executable PATH] "
        "[--verbose]",
        parse_options, [](const Options& o) { return o.peer ? run_with_peer(o) : run(o); });
}
