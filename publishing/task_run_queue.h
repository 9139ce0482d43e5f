#pragma once

#include "common/json.h"
#include "publishing/account_worker.h"
#include "store/records.h"
#include "tasks/task_sheet_format.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class AccountService;
class JsonStore;
class TaskService;

// ---- run states of a (task sheet, account) pair
inline constexpr const char* RUN_STATE_IDLE = "未开始";
inline constexpr const char* RUN_STATE_QUEUED = "排队中";
inline constexpr const char* RUN_STATE_RUNNING = "执行中";
inline constexpr const char* RUN_STATE_PAUSED = "已暂停";
inline constexpr const char* RUN_STATE_STOPPED = "已停止";
inline constexpr const char* RUN_STATE_DONE = "已完成";
inline constexpr const char* RUN_STATE_FAILED = "异常";
inline constexpr const char* RUN_STATE_LIMIT = "今日已达上限";

inline constexpr int MAX_CONCURRENT_ACCOUNTS = 24;

// ---- worker keys: the sheet path, U+001F, the trimmed account name
inline constexpr char WORKER_KEY_SEPARATOR = '\x1f';
std::string account_task_key(const std::string& sheet_path, const std::string& account_name);
// Split at the last separator; a key without one gives (the key, its file
// name without extension).
std::pair<std::string, std::string> account_task_parts(const std::string& key);

// The form of a sheet path that keys and logical ids are made of: absolute,
// normalised, links resolved as far as they exist. The tasks page and the
// records page name the same sheet in the same way through it.
std::string queue_sheet_path(const std::string& path);

// The sheet's state from the states of its keys: the first of 执行中, 已暂停,
// 排队中, 异常, 今日已达上限 present wins; else 已完成 when all are; else
// 已停止 when any is; else 未开始.
std::string combined_sheet_state(const std::vector<std::string>& key_states);

// A workbook another program holds open so that it cannot be read (the
// spreadsheet program's share lock, a file without read permission).
bool task_sheet_locked(const std::string& path);

// What one queued or running pair carries.
// A sheet's rows as one start read them, with what each of its pairs asks
// of them worked out once (a start of many accounts over large sheets would
// otherwise walk every row once a pair). Shared by the pairs, never changed.
struct SheetRows {
    explicit SheetRows(TaskRows read_rows);
    TaskRows rows;
    long long total = 0;  // task_rows_total
    // Trimmed account name → its rows' stable indices, in sheet order.
    std::map<std::string, std::vector<long long>> indices_by_account;
    const std::vector<long long>& indices_of(const std::string& account) const;
};

struct TaskContext {
    Account account;
    std::string task_path;
    bool headless = true;
    bool dry_run = true;
    int daily_limit = 5;
    int published_today = 0;
    std::string logical_task_id;
    std::string task_name;
    std::optional<int> interval_count;
    // Shared by every pair of one start of the sheet: a start of many
    // accounts over large sheets would otherwise copy the rows once a pair.
    std::shared_ptr<const SheetRows> task_rows;
    const TaskRows& rows() const;
    Json task_settings = Json::object();
    // Queued while rehearsal mode was on: runs against the local studio and
    // keeps its bookkeeping apart.
    bool rehearsal = false;
};

// The program's own local creator studio that rehearsals publish to.
struct RehearsalTarget {
    std::string base_url;  // "http://127.0.0.1:PORT"
    std::string host;      // "127.0.0.1"
};

// Where a rehearsal keeps what it writes: its own assets folder below the
// program's (config.json with its progress and daily counts, the publish
// records, the run journals) and one Chrome profile per account.
std::filesystem::path rehearsal_app_dir(const std::filesystem::path& app_dir);
std::filesystem::path rehearsal_profile_dir(const std::filesystem::path& app_dir, const Account& account);
// At start: journals of rehearsal workers a killed window left behind reach
// the rehearsal's own bookkeeping, never the real one. Creates nothing when
// no rehearsal ever ran.
void replay_rehearsal_run_journals(const std::filesystem::path& app_dir);

// The queue's handle on one started worker.
class WorkerHandle {
public:
    virtual ~WorkerHandle() = default;
    // The worker's process id (0 when it has none).
    virtual int pid() const = 0;
    // Every whole message available now; never waits.
    virtual std::vector<Json> poll_messages() = 0;
    virtual bool alive() = 0;
    // Exit code, or minus the signal number, once the process has ended.
    virtual int exit_code() const = 0;
    // Stop flag set and pause cleared, then the account's Chrome closed.
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Waits for the end (terminating when asked) and closes the channel.
    virtual void close(bool terminate) = 0;
};

// Starts workers; raises AppError when a worker cannot be started.
class WorkerLauncher {
public:
    virtual ~WorkerLauncher() = default;
    virtual std::unique_ptr<WorkerHandle> start(const WorkerParameters& parameters) = 0;
};

// Real worker processes of `executable` through ProcessTaskController.
class ProcessWorkerLauncher : public WorkerLauncher {
public:
    using ProfileCloser = std::function<void(const std::string& profile_dir)>;
    // `close_profile` empty: the account's Chrome processes are ended.
    explicit ProcessWorkerLauncher(std::filesystem::path executable, ProfileCloser close_profile = {});
    std::unique_ptr<WorkerHandle> start(const WorkerParameters& parameters) override;

private:
    std::filesystem::path executable_;
    ProfileCloser close_profile_;
};

// The settings page's run controls as they are at the moment of a start.
struct RunOptions {
    int max_workers = 5;
    bool headless = true;
    bool dry_run = false;
};

// One account's login as the pre-run check saw it.
struct LoginCheck {
    std::string name;
    bool ok = false;
    std::string detail;
};

// Everything the queue needs of the window. Texts are UTF-8.
class TaskRunHost {
public:
    virtual ~TaskRunHost() = default;
    virtual void append_log(const std::string& message) = 0;
    virtual void refresh_task_page() = 0;
    virtual void refresh_publish_records() = 0;
    virtual void refresh_dashboard() = 0;
    virtual void refresh_accounts() = 0;
    virtual void show_accounts_page() = 0;
    virtual void information(const std::string& title, const std::string& text) = 0;
    virtual void warning(const std::string& title, const std::string& text) = 0;
    virtual void critical(const std::string& title, const std::string& text) = 0;
    // Yes/No; the safe answer No is the default.
    virtual bool question(const std::string& title, const std::string& text) = 0;
    virtual RunOptions run_options() = 0;
    // The accounts ticked on the accounts page, in stored order.
    virtual std::vector<Account> selected_accounts() = 0;
    // Work that waits on processes (closing a browser, ending a worker):
    // the window runs it off its thread behind a busy box; the queue does
    // not poll meanwhile.
    virtual void run_blocking(std::vector<std::function<void()>> jobs, const std::string& progress_text) = 0;
    // The pre-run check's login tests, one per account in the order given.
    virtual std::vector<LoginCheck> check_logins(const std::vector<Account>& accounts) = 0;
    // Reading task sheets: `work` touches nothing but its own values and may
    // run on another thread; `then` runs on the window's thread once `work`
    // has ended, and is dropped when the window closed meanwhile. The window
    // stays responsive while a large sheet is read. By default both run
    // here and now.
    virtual void read_in_background(std::function<void()> work, std::function<void()> then) {
        work();
        then();
    }
};

// The window-side scheduler of publishing: (sheet, account) pairs queued,
// started as worker processes under the concurrency limit, never two of one
// logical task or of one account at once, their messages applied to the
// store, their ends turned into run states. Runs on the window's thread.
class TaskRunQueue {
public:
    struct RunningTask {
        std::unique_ptr<WorkerHandle> scheduler;
        TaskContext context;
        bool terminal_received = false;
    };

    TaskRunQueue(std::filesystem::path app_dir, JsonStore& store, AccountService& accounts, TaskService& tasks,
                 WorkerLauncher& launcher, TaskRunHost& host);
    ~TaskRunQueue();
    TaskRunQueue(const TaskRunQueue&) = delete;
    TaskRunQueue& operator=(const TaskRunQueue&) = delete;

    // ---- the operations
    // Both read their sheets through the host's read_in_background and carry
    // on with what they read once it is back: the boxes and questions come
    // after the read, as they always did. A start of a sheet (or of the
    // ticked accounts) whose read is still going on is ignored.
    void execute_task_file(const std::string& path);
    void start_publish();
    // Whether a start is reading its sheets.
    bool is_reading(const std::string& path) const { return reading_sheets_.count(queue_sheet_path(path)) > 0; }
    bool publish_reading() const { return publish_reading_; }
    // True when queued. `logical_task_id` empty: the sheet's own logical id.
    // `rows` missing: the sheet is read. `retry_row_indices`: only these rows
    // of the account are published (a retry from the records page).
    bool enqueue_account_task(const std::string& path, const Account& account, bool headless, bool dry_run,
                              const std::string& logical_task_id = {}, std::optional<int> turn_size = std::nullopt,
                              const std::optional<TaskRows>& rows = std::nullopt,
                              const std::optional<std::vector<long long>>& retry_row_indices = std::nullopt);
    void pump_task_queue();
    void poll_account_workers();
    void queued_task_finished(const std::string& key, const Json& result);
    void queued_task_failed(const std::string& key, const std::string& error);
    void pause_task(const std::string& path);
    void resume_task(const std::string& path);
    void stop_task(const std::string& path);
    void stop_all_tasks();
    // Closing the window: the queue is emptied and every worker ended.
    void shutdown();
    void preflight();

    // ---- rehearsal mode
    // Set: pairs queued from now on are rehearsals against `target`. Empty:
    // pairs queued from now on are real. Pairs already queued keep their kind.
    void set_rehearsal(std::optional<RehearsalTarget> target);
    bool rehearsal() const { return rehearsal_.has_value(); }
    // The bookkeeping of rehearsals (progress, daily counts, task errors).
    JsonStore& rehearsal_store();
    // The bookkeeping the pages show: the rehearsal's while the mode is on.
    JsonStore& shown_bookkeeping() { return book(rehearsal()); }
    // A sheet that is gone leaves no rehearsal progress or error behind for
    // a later sheet of its name; nothing is created when none was kept.
    void forget_rehearsal_bookkeeping(const std::string& file);

    // ---- what the pages read
    int max_concurrent_accounts() const;
    std::string run_state(const std::string& key) const;
    std::string task_state(const std::string& path) const;
    // The batch record's accounts: trimmed, blanks and repeats dropped.
    std::vector<std::string> cached_task_account_names(const std::string& path) const;
    // Keys of the batch's accounts (or the file-name key without any), plus
    // the keys of this sheet the queue has seen in this program run.
    std::vector<std::string> task_worker_keys(const std::string& path) const;
    // "task:{path}" unless the batch has a batch_id.
    std::string logical_task_id(const std::string& path) const;
    bool is_running(const std::string& key) const { return running_tasks.count(key) > 0; }
    bool is_queued(const std::string& key) const;
    bool has_active_tasks() const { return !running_tasks.empty() || !task_queue.empty(); }
    bool sheet_has_running_key(const std::string& path) const;
    bool sheet_has_active_key(const std::string& path) const;
    // The sheet's keys leave the queue, the contexts and the run states (a
    // deleted sheet); running keys stay.
    void forget_sheet(const std::string& path);

    // ---- state (window memory; nothing survives a restart)
    std::map<std::string, std::string> task_run_states;
    std::vector<std::string> task_queue;
    std::map<std::string, TaskContext> task_context;
    std::map<std::string, RunningTask> running_tasks;

private:
    // What the read of one sheet gave: its rows, or why there are none.
    struct SheetRead {
        std::string path;
        // Made on the reading thread and shared by the sheet's pairs, so the
        // window never copies them.
        std::shared_ptr<const SheetRows> rows;
        const TaskRows& row_list() const;
        bool failed = false;
        bool locked = false;
        std::string error;
    };
    static SheetRead read_sheet(const std::string& path);
    void drop_pending_reads();
    void queue_read_sheets(const std::vector<Account>& selected, const RunOptions& options,
                           const std::vector<SheetRead>& reads, int& queued, std::set<std::string>& found);
    // The tasks page is redrawn once after a start has queued its pairs,
    // not once per pair: its redraw rebuilds every row's buttons.
    void refresh_tasks();
    // enqueue_account_task with the rows by address (null: read the sheet).
    bool enqueue_pair(const std::string& path, const Account& account, bool headless, bool dry_run,
                      const std::string& logical_task_id, std::optional<int> turn_size,
                      std::shared_ptr<const SheetRows> rows,
                      const std::optional<std::vector<long long>>& retry_row_indices);
    void hold_refreshes();
    void release_refreshes();
    // Pauses or resumes every running pair of the sheet; false when none.
    bool set_sheet_paused(const std::string& path, bool paused);
    // The stores a start writes to, written once when it ends.
    struct StartBatches {
        explicit StartBatches(TaskRunQueue& queue)
            : real(queue.store_), rehearsal(queue.rehearsal() ? &queue.rehearsal_store() : nullptr) {
            if (rehearsal) rehearsal_batch.emplace(*rehearsal);
        }
        JsonStore::SaveBatch real;
        JsonStore* rehearsal;
        std::optional<JsonStore::SaveBatch> rehearsal_batch;
    };
    void apply_task_file(const SheetRead& read);
    void apply_publish(const std::vector<Account>& selected, const RunOptions& options,
                       const std::vector<SheetRead>& reads);

    void set_state(const std::string& key, const std::string& state);
    bool start_one(const std::string& key);
    void queue_sheet_accounts(const std::string& path, const std::shared_ptr<const SheetRows>& rows,
                              const std::vector<Account>& accounts, const RunOptions& options, int& queued);
    std::vector<std::string> sheet_keys_in(const std::string& path) const;
    void remove_from_queue(const std::string& key);
    void run_blocking(std::vector<std::function<void()>> jobs, const std::string& text);
    std::string file_of(const std::string& path) const;
    // The store a pair's progress, daily counts and task errors go to.
    JsonStore& book(bool rehearsal);
    int rehearsal_port(const Account& account);

    std::filesystem::path app_dir_;
    JsonStore& store_;
    AccountService& accounts_;
    TaskService& tasks_;
    WorkerLauncher& launcher_;
    TaskRunHost& host_;
    // Set while blocking work runs in the window's nested loop: the timer's
    // poll must not read the handles that work is closing.
    bool blocking_ = false;
    bool pumping_ = false;
    int refreshes_held_ = 0;
    bool refresh_pending_ = false;
    // Starts whose sheets are being read. A stop of everything or the
    // shut-down turns the generation, and reads of an older one are dropped
    // when they come back: the operator's stop covers a start just pressed.
    std::set<std::string> reading_sheets_;
    bool publish_reading_ = false;
    unsigned long long read_generation_ = 0;
    // Set by the shut-down: a start that reads many sheets gives up between
    // two of them.
    std::shared_ptr<std::atomic<bool>> reads_cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<RehearsalTarget> rehearsal_;
    std::unique_ptr<JsonStore> rehearsal_store_;
    // One debugging port per rehearsal profile for the program run, so that a
    // rehearsal Chrome still open is found again rather than doubled.
    std::map<std::string, int> rehearsal_ports_;
};

// The "账号任务结束" rendering of a result list.
std::string describe_run_results(const Json& result);

}  // namespace orvane
