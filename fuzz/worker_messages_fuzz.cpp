// Worker messages as the window applies them: the input is what one worker
// wrote on its channel, one message a line. The lines go through the
// window's own reading of a worker's lines and then through the run queue's
// poll on a real store, as a worker started by the queue: log lines,
// progress merged into the store and counted for the day, account updates,
// and the last message turned into the pair's state and task error. Only the
// pipe is played: each poll hands the queue the next part of the lines, and
// the process ends once all of them were read.
//
// Nothing may crash the window, and what the poll wrote must stay inside
// what a sheet can hold: completed rows within the progress span, a span
// and today's count no larger than a sheet's rows.
#include "accounts/account_service.h"
#include "common/app_info.h"
#include "fuzz/fuzz_input.h"
#include "publishing/process_task_controller.h"
#include "publishing/task_run_queue.h"
#include "store/json_store.h"
#include "tasks/task_service.h"
#include "tasks/task_sheet_format.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

using namespace orvane;
namespace fs = std::filesystem;

namespace {

constexpr int SHEET_ROWS = 8;
// How many polls the lines are spread over.
constexpr size_t READS = 3;

struct Channel {
    std::vector<std::string> lines;
    size_t next = 0;
    std::atomic<bool> alive{true};
    bool refused = false;
};

class FuzzHandle : public WorkerHandle {
public:
    explicit FuzzHandle(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
    int pid() const override { return 0; }
    std::vector<Json> poll_messages() override {
        if (c_->refused || c_->next >= c_->lines.size()) {
            c_->alive = false;
            return {};
        }
        const size_t step = std::max<size_t>(1, c_->lines.size() / READS);
        const size_t end = std::min(c_->lines.size(), c_->next + step);
        std::vector<std::string> part;
        for (size_t i = c_->next; i < end; ++i) {
            // The channel ends a worker whose line is longer than a message
            // may be, after the lines before it.
            if (c_->lines[i].size() > MAX_WORKER_MESSAGE_BYTES) {
                WorkerLinesRead read = read_worker_lines(part);
                return refuse(std::move(read.messages), overlong_worker_message_text());
            }
            part.push_back(c_->lines[i]);
        }
        c_->next = end;
        WorkerLinesRead read = read_worker_lines(part);
        if (!read.refusal.empty()) return refuse(std::move(read.messages), read.refusal);
        return std::move(read.messages);
    }
    bool alive() override { return c_->alive; }
    int exit_code() const override { return 1; }
    void request_stop() override {}
    void pause() override {}
    void resume() override {}
    void close_browser() override {}
    void terminate() override { c_->alive = false; }
    void kill() override { c_->alive = false; }
    void close_channel() override {}

private:
    // As the process handle does: the worker is ended and its last message
    // says why.
    std::vector<Json> refuse(std::vector<Json> messages, const std::string& reason) {
        c_->refused = true;
        c_->alive = false;
        messages.push_back(worker_failed_message("账号工作进程运行失败\nAppError: " + reason));
        return messages;
    }
    std::shared_ptr<Channel> c_;
};

class FuzzLauncher : public WorkerLauncher {
public:
    std::shared_ptr<Channel> next;
    std::unique_ptr<WorkerHandle> start(const WorkerParameters&) override { return std::make_unique<FuzzHandle>(next); }
};

class QuietHost : public TaskRunHost {
public:
    void append_log(const std::string&) override {}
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
    void run_blocking(std::vector<std::function<void()>> jobs, const std::string&) override {
        for (auto& job : jobs) job();
    }
    std::vector<LoginCheck> check_logins(const std::vector<LoginCheckRequest>&) override { return {}; }
};

fs::path folder_of_this_process() {
    return fs::temp_directory_path() / ("worker_messages_fuzz." + std::to_string(::getpid()));
}

const fs::path& folder() {
    static const fs::path dir = [] {
        fs::path d = folder_of_this_process();
        fs::create_directories(d);
        // Named again at exit: this path object may be gone by then.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(folder_of_this_process(), ignored);
        });
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& dir = folder();
    std::error_code ec;
    fs::remove(config_file(dir), ec);
    const std::string sheet = path_text(dir / "任务.xlsx");
    if (!fs::exists(path_from_text(sheet))) std::ofstream(path_from_text(sheet)) << "";

    auto channel = std::make_shared<Channel>();
    channel->lines = fuzzing::lines_of(fuzzing::as_text(data, size));
    {
        JsonStore store(config_file(dir));
        store.set_run_options(2, true);
        BrowserSettings browser;
        browser.chrome_path = path_text(dir / "no-chrome");
        AccountService accounts(dir, store, browser);
        TaskService tasks(dir);
        FuzzLauncher launcher;
        launcher.next = channel;
        QuietHost host;
        Account account;
        account.name = "账号";
        account.profile_dir = path_text(dir / "profiles" / account.name);
        account.port = TIKTOK_DEBUG_PORT_START;
        store.upsert_account(account);
        {
            TaskRunQueue queue(dir, store, accounts, tasks, launcher, host, WorkerSupervisor::Timings{0, 0, 0.001});
            TaskRows rows;
            for (int i = 0; i < SHEET_ROWS; ++i) rows.push_back(Json{{ACCOUNT_NAME_HEADER, account.name}});
            queue.enqueue_account_task(sheet, account, true, true, {}, std::nullopt, rows);
            if (queue.worker_count() != 1) std::abort();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (queue.worker_count() > 0) {
                queue.poll_account_workers();
                if (std::chrono::steady_clock::now() > deadline) std::abort();  // the pair never ended
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            queue.shutdown();
        }
        const Json document = store.data_copy();
        const Json sections = document.value("task_progress", Json::object());
        if (sections.is_object())
            for (const auto& [name, section] : sections.items()) {
                const long long total = json_int(section, "total");
                if (total < 0 || total > MAX_TASK_ROW_COUNT) std::abort();
                const Json completed = section.value("completed", Json::array());
                if (completed.is_array())
                    for (const Json& index : completed)
                        if (!index.is_number_integer() || index.get<long long>() < 0 || index.get<long long>() >= total)
                            std::abort();
            }
        for (const std::string& name : {std::string("任务.xlsx"), std::string("任务")}) {
            const long long today = store.task_daily_published(name, 0, account.name);
            if (today < 0 || today > MAX_TASK_ROW_COUNT) std::abort();
        }
    }
    return 0;
}
