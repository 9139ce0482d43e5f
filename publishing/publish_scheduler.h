#pragma once

// One account run: the pending rows of one task sheet that belong to one
// account, published one after another in that account's own Chrome. It
// stops at the first failed row, at a stop, at the daily limit, at the end of
// an interval-mode turn, or when nothing is left.

#include "browser/browser_settings.h"
#include "cloud/cloud_video_client.h"
#include "common/json.h"
#include "platform/worker_process.h"
#include "publishing/account_worker.h"
#include "publishing/creator_verification.h"
#include "publishing/failure_pictures.h"
#include "publishing/legacy_tiktok_v201.h"
#include "publishing/publish_browser.h"
#include "publishing/publish_records.h"
#include "publishing/publish_verification.h"
#include "publishing/run_journal.h"
#include "publishing/wait_clock.h"
#include "store/json_store.h"
#include "store/records.h"
#include "tasks/publish_timing.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// What the run reads progress from and writes progress and account changes
// to: the worker's progress store, which turns each change into a message.
struct PublishRunStore {
    std::function<TaskProgress(const std::string& task_name, int total)> task_progress;
    std::function<void(const std::string& task_name, const std::set<int>& completed, int total)> set_task_progress;
    std::function<void(const Account& account)> upsert_account;
    // Where the run stands, for the window's run monitor.
    std::function<void(const RunStageReport& report)> report_stage;
    // Proxy lookups only the configuration store offers.
    PublishBrowser::ProxyLookup proxy_lookup;

    static PublishRunStore of(WorkerProgressStore& store);
};

// The waits of a run that are not the upload step's own.
struct PublishRunTimings {
    double navigate_timeout_s = 20;
    double retry_pause_s = 3;
    double verify_after_submit_s = 45;
    double verify_before_retry_s = 20;
    double pause_poll_s = 0.2;
};

struct PublishSchedulerOptions {
    BrowserSettings browser;
    CloudClientOptions cloud;
    // The pair's journal; nothing outside a worker.
    RunJournal* journal = nullptr;
    // Every wait of the run and of the steps it calls.
    WaitClock* clock = nullptr;
    PublishRunTimings timings;
    // Chrome's DevTools answer time after a launch.
    double launch_wait_s = 15;
    // The disk the failure pictures may take; the oldest go beyond it.
    unsigned long long failure_picture_limit_bytes =
        static_cast<unsigned long long>(DEFAULT_FAILURE_SCREENSHOT_LIMIT_MB) * 1024 * 1024;
    // Opened before the upload page when set: the local creator studio's
    // sign-in address of a rehearsal.
    std::string signin_url;
    // A rehearsal: the browser may reach this machine only.
    bool loopback_only = false;
    // The browser ends with the process that runs the scheduler (a worker
    // running it on its main thread), so none outlives a killed worker.
    bool tie_browser_to_process = false;
};

// The worker's account run: one account's pending rows of one sheet, from
// its browser to its result map, on the parameters record the worker got.
class PublishScheduler : public AccountRun {
public:
    using LogFn = std::function<void(const std::string&)>;

    // The worker's run: its parameters, progress store, log, shared flags
    // and journal; `clock` (null: real time) drives every wait.
    PublishScheduler(AccountRunContext& context, WaitClock* clock);

    // The list of result maps: one element, or none when the sheet is
    // missing. Errors of the account run propagate.
    Json run() override;

    Json _run_account(const WorkerParameters& parameters);

    void stop() override;
    void wait_if_paused();
    // `waiting` (when given) is told when the wait ends, before it begins.
    bool _wait_publish_interval(const std::string& account_name, int seconds, const PublishInterval& range,
                                const std::function<void(double next_at)>& waiting = {});

    // (path to publish, is cloud media).
    std::pair<std::string, bool> _resolve_cloud_media(const Json& task_settings, long long row_index,
                                                      const std::string& media_path, const std::string& account_name);
    Json _cloud_item_for_row(const Json& task_settings, long long row_index, const std::string& media_path) const;
    void _report_progress(const std::string& sheet_path, const std::set<int>& completed, int total);
    // The record of one outcome, as _record_publish_result writes it.
    static NewPublishRecord _publish_record(const std::string& sheet_path, const Account& account, long long row_index,
                                            const std::string& media_path, const std::string& status,
                                            const std::optional<PublishFailureReport>& report = std::nullopt);
    // The new record's id; nothing when it could not be written (logged).
    std::optional<long long> _record_publish_result(const std::string& sheet_path, const Account& account,
                                                    long long row_index, const std::string& media_path,
                                                    const std::string& status,
                                                    const std::optional<PublishFailureReport>& report = std::nullopt);
    std::optional<long long> _add_publish_record(const NewPublishRecord& record, const std::string& account_name);

    bool stop_requested() const;
    bool pause_requested() const;

    const std::filesystem::path& app_dir() const { return app_dir_; }

private:
    struct AccountRunState;  // publish_scheduler_state.h
    // The page as a row failed, or why it could not be captured.
    struct FailureShot {
        std::optional<PageCapture> capture;
        std::string error;
        bool taken() const { return capture || !error.empty(); }
    };
    // What the uploads of one row came to.
    struct RowAttempts {
        bool submitted = false;
        // Set when a look at the content page already confirmed the work.
        std::optional<CreatorSnapshot> snapshot;
        std::string detail;
        bool location_failure = false;
        // The browser or the way to the platform is gone: no look at the
        // content page, no second upload.
        bool unreachable = false;
        // The post button was pressed in the attempt that counts.
        bool post_clicked = false;
        // Nobody knows whether the platform has the post: the row stays open
        // ("待核验") and is never uploaded again by itself.
        bool unknown = false;
        // Which of the works showing the found marker is the row's.
        int occurrence = 1;
        double started_at = 0;  // of the attempt that counts, seconds since the epoch
        // The page right after the last failed upload, before a look at the
        // content page navigates away from it.
        FailureShot shot;
    };

    // The browser launched and attached, the upload page open, the login
    // checked (raises CreatorLoginRequired after quitting the browser).
    void _open_publish_page(AccountRunState& run, bool headless);
    // Opens the upload page; Chrome's reason when it refused the navigation.
    std::string _open_upload_page(AccountRunState& run);
    // The failure text when the page is Chrome's error page (or `navigation_error`
    // names a network error): the proxy's when the run has one, else the
    // network's. Empty for a page of the platform.
    std::string _load_failure(AccountRunState& run, const std::string& href, const std::string& body,
                              const std::string& navigation_error);
    void _quit_browser(AccountRunState& run);
    // Tells the window the run's stage; `next_at` for a wait between rows.
    void _report_stage(const AccountRunState& run, const char* stage, std::optional<double> next_at = std::nullopt);
    // False when the run must leave the row loop.
    bool _publish_row(AccountRunState& run, size_t position);
    RowAttempts _attempt_row(AccountRunState& run, int index, const Json& row);
    // The look for the row's own work on the content page: once, or (with
    // `twice`) again after a refresh, each within `budget` seconds.
    CreatorVerification _look_for_own_work(AccountRunState& run, int index, const Json& row, double started_at,
                                           double budget, bool twice);
    // Marker → how many works showing it the account has confirmed.
    std::map<std::string, int> _known_works(AccountRunState& run);
    // Keeps the confirmed work in the account's file (before the row is
    // reported); a failure to keep it is logged, never raised.
    void _keep_confirmed_work(AccountRunState& run, int index, double started_at, const CreatorSnapshot& work,
                              int occurrence);
    // Ends the row as "待核验": the attempt stays open, a record says so.
    // `cause`, when known (the content page could not be reached), is the
    // report the operator reads instead of the plain "待核验" one.
    void _leave_unknown(AccountRunState& run, int index, const std::string& media, const std::string& media_name,
                        const std::string& detail, const PublishFailureReport* cause = nullptr);
    void _remove_published_file(AccountRunState& run, int index, const std::string& media,
                                const std::string& source_media, bool is_cloud);
    void _log_failure_report(const std::string& account_name, const PublishFailureReport& report);
    // The page as it is, or `open_first` once it has loaded.
    FailureShot _capture_failure(AccountRunState& run, const std::string& open_first = {});
    // Stores the picture under the failure record's id and logs the line
    // that names it (or why there is none).
    void _keep_failure_picture(AccountRunState& run, int row_number, std::optional<long long> record_id,
                               const FailureShot& shot);

    void set_stop(bool value);
    void set_pause(bool value);
    void log(const std::string& line) const;
    WaitClock& clock() const;
    void forget_profile(const std::string& profile_dir);

    const WorkerParameters& parameters_;
    std::filesystem::path app_dir_;
    PublishRunStore store_;
    LogFn log_;
    std::optional<ProxyEndpoint> proxy_override_;
    PublishSchedulerOptions options_;

    // Shared with the window: its stop and pause reach the run here.
    WorkerFlags& flags_;

    std::set<std::string> active_profiles_;
    std::recursive_mutex active_profiles_lock_;

    std::unique_ptr<PublishRecordStore> publish_record_store_;
};

// The worker's run on the publishing scheduler; `clock` (nothing: real time)
// drives every wait of the run.
AccountRunFactory publish_run_factory(WaitClock* clock);

}  // namespace orvane
