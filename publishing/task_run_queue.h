#pragma once

#include "common/json.h"
#include "publishing/account_worker.h"
#include "publishing/process_task_controller.h"
#include "publishing/run_bookkeeping.h"
#include "publishing/run_monitor.h"
#include "publishing/run_planner.h"
#include "publishing/worker_supervisor.h"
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
    // Queued while rehearsal mode was on: runs against the local studio.
    bool rehearsal = false;
    // Where the pair's progress, daily counts and task errors go: the real
    // store's bookkeeping or the rehearsal's (owned by the queue).
    RunBookkeeping* bookkeeping = nullptr;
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
// Where a rehearsal profile signs in to the local studio as the account.
std::string rehearsal_signin_url(const RehearsalTarget& target, const std::string& account_name);
// At start: journals of rehearsal workers a killed window left behind reach
// the rehearsal's own bookkeeping, never the real one. Creates nothing when
// no rehearsal ever ran.
void replay_rehearsal_run_journals(const std::filesystem::path& app_dir);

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

// One login test of the pre-run check: the account as stored, or, in
// rehearsal mode, as its rehearsal profile (profile and port) together with
// the local studio's sign-in address and host.
struct LoginCheckRequest {
    Account account;
    std::string rehearsal_signin_url;  // empty: the real account
    std::string rehearsal_host;
};
// One login test of the pre-run check through `accounts` (a background
// thread's work; the account service serialises its own writes).
LoginCheck run_login_check(AccountService& accounts, const LoginCheckRequest& request);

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
    // In rehearsal mode every request names a rehearsal profile; the real
    // profiles are never opened then.
    virtual std::vector<LoginCheck> check_logins(const std::vector<LoginCheckRequest>& requests) = 0;
    // Reading task sheets: `work` touches nothing but its own values and may
    // run on another thread; `then` runs on the window's thread once `work`
    // has ended, and is dropped when the window closed meanwhile. The window
    // stays responsive while a large sheet is read. By default both run
    // here and now.
    virtual void read_in_background(std::function<void()> work, std::function<void()> then) {
        work();
        then();
    }
    // Every queued pair has ended: the window shows `notice` for a moment.
    virtual void all_pairs_ended(const std::string& notice) { (void)notice; }
};

// The window-side scheduler of publishing: the rules live in its planner,
// the worker processes in its supervisor and the writes in its bookkeeping;
// the queue reads the sheets, resolves proxies, builds each worker's
// parameters, applies the workers' messages and tells the window. Runs on the
// window's thread.
class TaskRunQueue {
public:
    TaskRunQueue(std::filesystem::path app_dir, JsonStore& store, AccountService& accounts, TaskService& tasks,
                 WorkerLauncher& launcher, TaskRunHost& host,
                 WorkerSupervisor::Timings worker_timings = WorkerSupervisor::Timings{});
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
    // `rows` missing: the sheet is read on the host's reading thread and the
    // pair is queued once it is back (true then means "being read"; a
    // refusal is logged). `retry_row_indices`: only these rows of the
    // account are published (a retry from the records page).
    bool enqueue_account_task(const std::string& path, const Account& account, bool headless, bool dry_run,
                              const std::string& logical_task_id = {}, std::optional<int> turn_size = std::nullopt,
                              const std::optional<TaskRows>& rows = std::nullopt,
                              const std::optional<std::vector<long long>>& retry_row_indices = std::nullopt);
    void pump_task_queue();
    void poll_account_workers();
    // The end of a running pair: its worker's "finished" or "failed" message
    // (or its death without one). Called by the poll.
    void queued_task_finished(const std::string& key, const Json& result);
    void queued_task_failed(const std::string& key, const std::string& error);
    void pause_task(const std::string& path);
    void resume_task(const std::string& path);
    void stop_task(const std::string& path);
    void stop_all_tasks();
    // Closing the window: the queue is emptied and every worker ended; waits
    // (behind the host's busy box) until every worker process is gone.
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
    JsonStore& shown_bookkeeping() { return bookkeeping_for(rehearsal()).store(); }
    // A sheet that is gone leaves no rehearsal progress or error behind for
    // a later sheet of its name; nothing is created when none was kept.
    void forget_rehearsal_bookkeeping(const std::string& file);
    // The real configuration store (accounts, batches, the real bookkeeping).
    const JsonStore& real_store() const { return store_; }

    // ---- what the pages read
    int max_concurrent_accounts() const;
    std::string run_state(const std::string& key) const { return planner_.state(key); }
    // A state set from outside the queue's rules (the wizard stops the pairs
    // of a task it edited).
    void set_run_state(const std::string& key, const std::string& state) { planner_.set_state(key, state); }
    std::string task_state(const std::string& path) const;
    // The state the pages show for the world they show: this run's verdict
    // when there is one, else what the shown bookkeeping keeps (a stop, a
    // task error, every row published), so that a restart or a switch of
    // world starts right.
    std::string shown_task_state(const std::string& path) const;
    // The sheet's progress in the shown bookkeeping; a rehearsal that has
    // not touched the sheet yet still counts its rows.
    TaskProgress shown_progress(const std::string& path) const;
    // The batch record's accounts: trimmed, blanks and repeats dropped.
    std::vector<std::string> cached_task_account_names(const std::string& path) const;
    // Keys of the batch's accounts (or the file-name key without any), plus
    // the keys of this sheet the queue has seen in this program run.
    std::vector<std::string> task_worker_keys(const std::string& path) const;
    // "task:{path}" unless the batch has a batch_id.
    std::string logical_task_id(const std::string& path) const;
    // A worker runs for the pair and has not sent its last message.
    bool is_running(const std::string& key) const { return planner_.is_running(key); }
    bool is_queued(const std::string& key) const { return planner_.is_queued(key); }
    bool has_active_tasks() const { return planner_.worker_count() > 0 || !planner_.queued().empty(); }
    bool sheet_has_running_key(const std::string& path) const;
    bool sheet_has_active_key(const std::string& path) const;
    // The sheet's keys leave the queue, the contexts and the run states (a
    // deleted sheet); running keys stay.
    void forget_sheet(const std::string& path);
    // A deleted sheet's journals go with it (real and rehearsal).
    void remove_journals_of_sheet(const std::string& path);

    // ---- attempts of unknown outcome ("待核验")
    // The sheet's open attempts in the world now shown (every account), as
    // the journals keep them; read again after a worker ends or an action.
    std::vector<PendingAttempt> pending_attempts_of(const std::string& path) const;
    // The journals are read again at the next look (something outside the
    // queue changed them).
    void reread_pending_attempts() { pending_cache_.reset(); }
    // "重新核验": a look-only run (nothing is uploaded) of every pair of the
    // sheet with such attempts, `account` alone when given; the rows are
    // read on the host's reading thread. How many pairs were queued (or are
    // being read).
    int enqueue_verification(const std::string& path, const std::string& account = {});
    // "确认未发布，重新上传": the operator's word that the attempt is not on the
    // platform closes it, and the row is queued for upload. Throws AppError
    // with the reason when the journal cannot take it.
    bool confirm_unpublished(const std::string& path, const std::string& account, long long row);
    const std::vector<std::string>& queued_keys() const { return planner_.queued(); }
    // Pairs whose worker has not sent its last message yet.
    std::vector<std::string> running_keys() const { return planner_.running_keys(); }
    // Pairs with a worker process (running, or ending until it is reaped).
    int worker_count() const { return planner_.worker_count(); }
    std::vector<std::string> worker_keys() const { return planner_.worker_keys(); }
    // The context of a queued or running pair; null when there is none.
    const TaskContext* context_of(const std::string& key) const;
    // The live view of the pairs that run, wait or ended since the queue was
    // last idle (run_monitor_lines composes its lines).
    const RunMonitor& monitor() const { return monitor_; }
    // The worker's process id; 0 when the pair has no worker.
    int worker_pid(const std::string& key) const { return supervisor_.pid(key); }

private:
    mutable std::optional<std::vector<PendingAttempt>> pending_cache_;
    std::set<std::string> verify_only_keys_;
    // A pair with a worker process: what it was started with and whether its
    // last message (or its death) was seen.
    struct RunningPair {
        TaskContext context;
        bool terminal_received = false;
    };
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
    void refresh_records();
    void refresh_dashboard();
    // enqueue_account_task with the rows by address (null: read the sheet).
    bool enqueue_pair(const std::string& path, const Account& account, bool headless, bool dry_run,
                      const std::string& logical_task_id, std::optional<int> turn_size,
                      std::shared_ptr<const SheetRows> rows,
                      const std::optional<std::vector<long long>>& retry_row_indices);
    void hold_refreshes();
    void release_refreshes();
    // Every store change of `work` saved once at its end; a failing save is
    // logged (once while it keeps failing), never raised. Returns the
    // failure of the save (empty inside an outer call, which saves).
    template <class F>
    std::string with_bookkeeping(JsonStore::Write write, F&& work);
    // The result of one outermost save: logged once a failure begins and
    // once it is over. Returns the failure.
    std::string report_saves(std::string real_failure, std::string rehearsal_failure);
    void apply_task_file(const SheetRead& read);
    void apply_publish(const std::vector<Account>& selected, const RunOptions& options,
                       const std::vector<SheetRead>& reads);

    // Starts the pair the planner picked; false when it got no process.
    bool start_one(const std::string& key);
    void queue_sheet_accounts(const std::string& path, const std::shared_ptr<const SheetRows>& rows,
                              const std::vector<Account>& accounts, const RunOptions& options, int& queued);
    std::vector<std::string> sheet_keys_in(const std::string& path) const;
    void run_blocking(std::vector<std::function<void()>> jobs, const std::string& text);
    std::string file_of(const std::string& path) const;
    // The bookkeeping a pair's progress, daily counts and task errors go to.
    RunBookkeeping& bookkeeping_for(bool rehearsal);
    int rehearsal_port(const Account& account);
    // Applies one worker's messages; true when progress arrived.
    bool apply_messages(const std::string& key, RunningPair& entry, std::vector<Json> messages);
    // The ends of workers whose processes were reaped.
    void collect_gone();
    void end_pair(const std::string& key, bool with_stop);

    std::filesystem::path app_dir_;
    JsonStore& store_;
    AccountService& accounts_;
    TaskService& tasks_;
    WorkerLauncher& launcher_;
    TaskRunHost& host_;
    RunPlanner planner_;
    // Contexts of queued pairs; running pairs keep theirs in running_.
    std::map<std::string, TaskContext> queued_contexts_;
    std::map<std::string, RunningPair> running_;
    RunBookkeeping real_bookkeeping_;
    std::unique_ptr<JsonStore> rehearsal_store_;
    std::unique_ptr<RunBookkeeping> rehearsal_bookkeeping_;
    SaveFailureNotice save_notice_;
    int bookkeeping_depth_ = 0;
    // A pair finished since the queue was last idle: the line that says all
    // queued work has ended is due once the last worker is gone.
    bool finished_since_idle_ = false;
    // Set while blocking work runs in the window's nested loop: the timer's
    // poll must not apply what that work is ending.
    bool blocking_ = false;
    bool pumping_ = false;
    int refreshes_held_ = 0;
    bool refresh_pending_ = false;
    bool records_refresh_pending_ = false;
    bool dashboard_refresh_pending_ = false;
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
    // The run states of the world not shown; exchanged with the planner's at
    // every switch of world (which waits for an idle queue).
    std::map<std::string, std::string> other_world_states_;
    // One debugging port per rehearsal profile for the program run, so that a
    // rehearsal Chrome still open is found again rather than doubled.
    std::map<std::string, int> rehearsal_ports_;
    RunMonitor monitor_;
    // Declared last: destroyed first, so that every worker has ended before
    // anything it was started with goes.
    WorkerSupervisor supervisor_;
};

// The "账号任务结束" rendering of a result list.
std::string describe_run_results(const Json& result);

}  // namespace orvane
