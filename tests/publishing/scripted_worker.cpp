// A worker executable with a scripted run in place of the publishing run, so
// that the worker mechanism is exercised through real processes. The script
// is the task settings' "script" list; each step does one thing.
#include "common/app_error.h"
#include "platform/process.h"
#include "publishing/account_worker.h"
#include "publishing/process_task_controller.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace orvane;

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Lists the process's open descriptors from /proc/self/fd, so it needs Linux. The result is keyed
// by descriptor number as text and gives what each one points at and whether it closes on exec,
// which is how an inherited descriptor can be told from one opened here.
Json open_descriptors() {
    Json fds = Json::object();
    for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(item.path().filename().c_str());
        // The error_code overload returns an empty path instead of throwing when a link cannot be
        // read.
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(item.path(), ec).string();
        int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;  // the directory listing's own descriptor
        fds[std::to_string(fd)] = Json{{"target", target}, {"cloexec", (flags & FD_CLOEXEC) != 0}};
    }
    return fds;
}

class ScriptedRun : public AccountRun {
public:
    explicit ScriptedRun(AccountRunContext& context) : c_(context) {}

    Json run() override {
        std::set<int> completed(c_.parameters.completed.begin(), c_.parameters.completed.end());
        const Json script = c_.parameters.settings.value("script", Json::array());
        for (const Json& step : script) {
            const std::string op = json_text(step, "op");
            if (op == "log") {
                c_.log(json_text(step, "text"));
            } else if (op == "progress") {
                for (const Json& r : step.value("rows", Json::array())) completed.insert(r.get<int>());
                c_.store.set_task_progress(c_.store.task_name(), completed, c_.parameters.total);
            } else if (op == "account_update") {
                Account a = c_.parameters.account;
                a.status = "登录正常";
                c_.store.upsert_account(a);
            } else if (op == "attempt") {
                c_.journal.attempt_started(static_cast<int>(json_int(step, "row")), json_real(step, "at"));
            } else if (op == "confirmed") {
                // The journal line of a confirmed row with its success
                // record, as the publishing run writes it; no record is added
                // to the database here.
                const int row = static_cast<int>(json_int(step, "row"));
                NewPublishRecord r;
                r.task_name = "任务一";
                r.task_path = c_.parameters.sheet_path;
                r.account_name = c_.parameters.account.name;
                r.row_index = row;
                r.media_path = "/videos/" + std::to_string(row) + ".mp4";
                r.publish_type = PUBLISH_TYPE_VIDEO;
                r.status = PUBLISH_STATUS_SUCCESS;
                r.created_at = "2027-01-02 08:00:00";
                r.attempt_key = publish_attempt_key(r.task_path, r.account_name, row, 1.7e9 + row);
                c_.journal.row_confirmed(row, now_epoch_seconds(), {}, journal_record_json(r));
            } else if (op == "failed_row") {
                c_.journal.row_failed(static_cast<int>(json_int(step, "row")), 1.0,
                                      Json{{"stage", "素材上传"}, {"reason", "r"}, {"advice", "a"}});
            } else if (op == "unresolved") {
                Json out = Json::object();
                for (const auto& [row, at] : c_.journal.unresolved_attempts()) out[std::to_string(row)] = at;
                c_.log("unresolved " + dump_compact(out));
            } else if (op == "wait_pause") {
                while (!c_.flags.pause()) sleep_ms(5);
                c_.log("paused");
                while (c_.flags.pause() && !c_.flags.stop()) sleep_ms(5);
                c_.log("resumed");
            } else if (op == "wait_stop") {
                while (!c_.flags.stop()) sleep_ms(5);
                c_.log(c_.flags.pause() ? "stopped paused" : "stopped");
            } else if (op == "set_stop") {
                c_.flags.set_stop(true);
            } else if (op == "fds") {
                c_.log("fds " + dump_compact(open_descriptors()));
            } else if (op == "ignore_term") {
                std::signal(SIGTERM, SIG_IGN);
            } else if (op == "hold") {
                c_.log("holding");
                for (;;) sleep_ms(1000);
            } else if (op == "raw") {
                // Bytes straight onto the channel, as a worker gone wrong
                // writes them: `text`, then `repeat` bytes of "x", each
                // `times` times.
                const std::string text = json_text(step, "text");
                const std::string filler(static_cast<size_t>(json_int(step, "repeat")), 'x');
                for (long long i = 0, n = json_int(step, "times", 1); i < n; ++i) {
                    if (!write_all(WORKER_CHANNEL_FD, text) || !write_all(WORKER_CHANNEL_FD, filler)) break;
                }
            } else if (op == "raise_login") {
                throw CreatorLoginRequired("账号登录已失效，请重新扫码登录。");
            } else if (op == "wait_file") {
                while (!std::filesystem::exists(json_text(step, "path"))) sleep_ms(5);
            } else if (op == "linger") {
                linger_ms_ = static_cast<int>(json_int(step, "ms"));
            } else if (op == "fail_row") {
                failed_rows_ = 1;
            } else if (op == "settings") {
                c_.log("browser " + c_.parameters.browser.chrome_path + " " + c_.parameters.browser.platform_web_url +
                       " " + c_.parameters.browser.creator_center_host);
            }
        }
        Json result{{"account", c_.parameters.account.name}, {"success", 0}, {"failed", failed_rows_}};
        if (failed_rows_ > 0) result["error"] = Json{{"stage", "素材上传"}, {"reason", "上传超时"}, {"advice", "检查网络"}};
        return Json::array({result});
    }

    // Runs after the last message: a worker that lingers here (closing its
    // browser, say) is still a running process of its account.
    void stop() override {
        c_.flags.set_stop(true);
        if (linger_ms_ > 0) sleep_ms(linger_ms_);
    }

private:
    AccountRunContext& c_;
    int linger_ms_ = 0;
    int failed_rows_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (is_account_worker_role(argc, argv))
        return run_account_worker_process([](AccountRunContext& c) { return std::make_unique<ScriptedRun>(c); });
    // Parent role for the death test: start a worker that holds, print its
    // process id, then wait to be killed.
    if (argc == 3 && std::strcmp(argv[1], "--parent") == 0) {
        WorkerParameters p = WorkerParameters::from_json(Json::parse(argv[2]));
        // The controller stays in scope through the endless loop below, so its destructor never
        // runs and cannot end the worker before this process is killed.
        auto controller = ProcessTaskController::start(current_executable_path(), p, [](const std::string&) {});
        std::printf("%d\n", controller->pid());
        // Output to a pipe is held in a buffer, and this process never exits normally to empty it.
        // Without the flush the reader would wait for the process id forever.
        std::fflush(stdout);
        for (;;) sleep_ms(1000);
    }
    std::fprintf(stderr, "usage: scripted_worker --parent PARAMETERS\n");
    return 2;
}
