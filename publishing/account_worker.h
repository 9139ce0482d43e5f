#pragma once

#include "browser/browser_settings.h"
#include "common/json.h"
#include "platform/worker_process.h"
#include "publishing/run_journal.h"
#include "store/json_store.h"
#include "store/records.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane {

// The hidden argument that selects the worker role of the program's own
// executable. It carries no data: everything else arrives over the channel.
inline constexpr const char* ACCOUNT_WORKER_ROLE_ARGUMENT = "--orvane-account-worker";
bool is_account_worker_role(int argc, char** argv);

// The account fields a worker is given: its identity and state, never its
// secrets or figures. The one list of them.
inline constexpr const char* WORKER_ACCOUNT_FIELDS[] = {"name",       "group",  "profile_dir",
                                                        "port",       "tiktok_id", "status",
                                                        "created_at", "status_detail", "proxy_id"};
// The account with only those fields; the rest take their defaults.
Account worker_account(const Account& account);

// Everything a worker is given, copied at its start: the one record of a
// run's parameters, built by the run queue and read by the worker's run.
struct WorkerParameters {
    std::filesystem::path app_dir;
    Account account;
    std::optional<ProxyEndpoint> proxy;
    std::string sheet_path;
    std::vector<int> completed;
    int total = 0;
    bool headless = true;
    bool dry_run = true;
    std::optional<int> turn_size;
    int daily_limit = 5;
    int published_today = 0;
    Json rows = Json::array();
    Json settings = Json::object();
    BrowserSettings browser;
    // Where cloud media comes from: the configuration's "cloud_service_url"
    // and "cloud_service_ca_file" (empty: the built-in service).
    Json cloud = Json::object();
    // The configuration's "failure_screenshot_limit_mb": the disk the
    // pictures of failed rows may take.
    long long failure_screenshot_limit_mb = DEFAULT_FAILURE_SCREENSHOT_LIMIT_MB;
    // A rehearsal: the browser settings point at the program's own local
    // creator studio, the account's profile is a rehearsal profile, and the
    // run first opens `signin_url` there so the account is signed in.
    bool rehearsal = false;
    std::string signin_url;
    // The sheet's generation (JsonStore's "sheet_generation"): the journal
    // of another file at the same path confirms nothing.
    std::string sheet_generation;

    Json to_json() const;
    static WorkerParameters from_json(const Json& document);
};

// The longest message the window accepts: a progress report lists every
// completed row, about 8 MB for a sheet of a million rows. How much the
// window reads of one worker in one poll, so that a worker that writes
// without pause never holds the window (the rest is read at the next poll).
inline constexpr std::size_t MAX_WORKER_MESSAGE_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t WORKER_READ_BUDGET_BYTES = std::size_t{4} << 20;

// A message as the window may apply it: the numbers of a "progress" report
// (row indices, total, daily increment) are kept only when a sheet can have
// them, so that no sum or conversion of them can overflow; an index or an
// increment out of range is dropped, a total out of range becomes 0. A
// "stage" report of an unknown stage, or with a number or time out of range,
// comes back as a message of type "ignored".
Json checked_worker_message(Json message);

// Where a run stands, for the window's run monitor: the "stage" message.
// `stage` is one of the four below; `row` is the account's row being worked
// on (or waited for) counted among all its rows of the sheet, `rows` how many
// it has, `left` how many this run may still try including that one (the
// daily limit and an interval turn cut it short). `next_at` (seconds since
// the epoch) is when a waiting run posts its next row; `interval_lower` and
// `interval_upper` are the sheet's wait between two rows, in seconds.
inline constexpr const char* RUN_STAGE_CONNECTING = "connecting";
inline constexpr const char* RUN_STAGE_UPLOADING = "uploading";
inline constexpr const char* RUN_STAGE_VERIFYING = "verifying";
inline constexpr const char* RUN_STAGE_WAITING = "waiting";
struct RunStageReport {
    std::string stage;
    long long row = 0;
    long long rows = 0;
    long long left = 0;
    std::optional<double> next_at;
    long long interval_lower = 0;
    long long interval_upper = 0;
};
// The longest wait between two rows a report may name, and the latest
// `next_at`: anything beyond is no time this program produced.
inline constexpr long long MAX_REPORTED_INTERVAL_SECONDS = 7LL * 24 * 3600;
inline constexpr double MAX_REPORTED_EPOCH_SECONDS = 32503680000.0;  // the year 3000
// The report of a checked "stage" message; nothing for any other message.
std::optional<RunStageReport> run_stage_report(const Json& message);

// The message records, one JSON object per line on the channel.
Json worker_log_message(const std::string& text);
Json worker_stage_message(const RunStageReport& report);
Json worker_progress_message(const std::string& task_name, const std::set<int>& completed, int total,
                             int daily_increment, const std::string& account_name);
Json worker_account_update_message(const Account& account, const std::string& previous_name);
Json worker_finished_message(const Json& result);
Json worker_failed_message(const std::string& report);

// The multi-line report of an error whose last line is "{kind}: {message}".
std::string worker_error_report(const std::exception& error);

// The worker's end of the channel: whole lines, in the order sent, from any
// thread of the worker.
class WorkerChannel {
public:
    explicit WorkerChannel(int fd) : fd_(fd) {}
    ~WorkerChannel();
    WorkerChannel(const WorkerChannel&) = delete;
    WorkerChannel& operator=(const WorkerChannel&) = delete;
    // False once the window's end is gone; the message is then lost, which
    // only happens when nobody is left to read it.
    bool send(const Json& message);
    // Closes the write end; everything written is in the pipe by then.
    void close();

private:
    std::mutex mutex_;
    int fd_ = -1;
};

// The store a run sees in a worker: it holds the progress it was given and
// turns every mutation into a message. Confirmed rows are journalled before
// their "progress" message leaves.
class WorkerProgressStore {
public:
    WorkerProgressStore(std::string task_name, const std::vector<int>& completed, int total,
                        WorkerChannel& channel, std::string account_name, RunJournal* journal = nullptr);

    TaskProgress task_progress(const std::string& task_name, int total) const;
    void set_task_progress(const std::string& task_name, const std::set<int>& completed, int total);
    void upsert_account(const Account& account, const std::string& previous_name = {});
    void report_stage(const RunStageReport& report);

    const std::string& task_name() const { return task_name_; }
    const std::string& account_name() const { return account_name_; }

private:
    std::string task_name_;
    std::string account_name_;
    std::set<int> completed_;
    int total_ = 0;
    WorkerChannel& channel_;
    RunJournal* journal_;
};

// What the worker hands to the publishing run.
struct AccountRunContext {
    const WorkerParameters& parameters;
    WorkerProgressStore& store;
    std::function<void(const std::string&)> log;
    WorkerFlags& flags;  // stop, pause: shared with the window
    // The pair's journal: the run records each attempt's start, and asks it
    // which rows had an attempt and no outcome in an earlier run.
    RunJournal& journal;
};

// The publishing run as the worker drives it.
class AccountRun {
public:
    virtual ~AccountRun() = default;
    // The list of result maps (one element, or none when the sheet is
    // missing). Raises on failures outside a row.
    virtual Json run() = 0;
    // Sets the stop flag, clears pause and closes the Chrome the run holds.
    virtual void stop() = 0;
};

using AccountRunFactory = std::function<std::unique_ptr<AccountRun>(AccountRunContext&)>;

// The run the program's own worker role uses: the publishing run.
AccountRunFactory default_account_run_factory();

// Runs one account run and reports its outcome as the last message. Never
// raises.
void account_worker_entry(const WorkerParameters& parameters, WorkerFlags& flags, WorkerChannel& channel,
                          const AccountRunFactory& factory);

// The whole worker role: attach to the parent, read the parameters, run.
// Returns the process exit code.
int run_account_worker_process(const AccountRunFactory& factory);

}  // namespace orvane
