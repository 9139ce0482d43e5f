/*
 * Carries out one account's turn on one task sheet. run() checks that the sheet exists and hands
 * over to _run_account, which picks the rows still due, has _open_publish_page bring up the
 * browser and prove the login, passes the rows one by one to _publish_row and returns a JSON
 * summary. An AccountRunState travels through these steps and holds the counts, settings and
 * browser session they share. Stop and pause are flags that waits poll, and the set of active
 * profiles, kept under a lock, lets stop() close a browser while a run is still using it.
 */
#include "publishing/publish_scheduler_state.h"
#include "publishing/daily_limit.h"

#include "browser/page_health.h"
#include "browser/profile_processes.h"
#include "common/app_error.h"
#include "common/app_info.h"
#include "common/text.h"
#include "publishing/creator_verification.h"
#include "publishing/page_wake.h"
#include "tasks/platform_config.h"
#include "tasks/task_generation.h"
#include "tasks/task_service.h"
#include "tasks/task_sheet_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace orvane {

using namespace legacy_tiktok_v201;
using namespace publish_steps;

// ---- stores

PublishRunStore PublishRunStore::of(WorkerProgressStore& store) {
    // The callbacks hold the progress store by reference, so it must outlive the returned object.
    // The scheduler tests a callback before calling it, which makes an unset one a switched-off
    // feature rather than an error.
    PublishRunStore s;
    s.task_progress = [&store](const std::string& name, int total) { return store.task_progress(name, total); };
    s.set_task_progress = [&store](const std::string& name, const std::set<int>& completed, int total) {
        store.set_task_progress(name, completed, total);
    };
    s.upsert_account = [&store](const Account& account) { store.upsert_account(account); };
    s.report_stage = [&store](const RunStageReport& report) { store.report_stage(report); };
    return s;
}

// ---- the scheduler

namespace {

// The options borrow the context's journal by pointer, so the context has to live as long as the
// scheduler built from them. A null clock is passed on as it is; clock() turns it into the real
// one.
PublishSchedulerOptions worker_options(const AccountRunContext& c, WaitClock* clock) {
    PublishSchedulerOptions options;
    options.browser = c.parameters.browser;
    options.cloud = cloud_client_options(c.parameters.cloud);
    options.journal = &c.journal;
    options.clock = clock;
    // A negative limit counts as 0. The value is widened to unsigned long long before it is
    // multiplied, so large limits do not overflow an int: 200 MB becomes 209715200 bytes.
    options.failure_picture_limit_bytes =
        static_cast<unsigned long long>(std::max<long long>(0, c.parameters.failure_screenshot_limit_mb)) * 1024 * 1024;
    // Outside a rehearsal signin_url keeps its default, and _open_publish_page skips the automatic
    // sign-in when that address is empty.
    if (c.parameters.rehearsal) {
        options.signin_url = c.parameters.signin_url;
        options.loopback_only = true;
    }
    // The worker runs the scheduler on its main thread for its whole life.
    options.tie_browser_to_process = true;
    return options;
}

}  // namespace

// Building the record store here opens the database before any browser starts, so a database that
// cannot be created fails the construction and not a run that is half done.
PublishScheduler::PublishScheduler(AccountRunContext& context, WaitClock* clock)
    : parameters_(context.parameters), app_dir_(context.parameters.app_dir),
      store_(PublishRunStore::of(context.store)), log_(context.log), proxy_override_(context.parameters.proxy),
      options_(worker_options(context, clock)), flags_(context.flags) {
    publish_record_store_ = std::make_unique<PublishRecordStore>(app_dir_ / "assets" / "publish_records.db");
}

void PublishScheduler::log(const std::string& line) const {
    if (log_) log_(line);
}

WaitClock& PublishScheduler::clock() const { return options_.clock ? *options_.clock : WaitClock::real(); }

bool PublishScheduler::stop_requested() const { return flags_.stop(); }
bool PublishScheduler::pause_requested() const { return flags_.pause(); }
void PublishScheduler::set_stop(bool value) { flags_.set_stop(value); }
void PublishScheduler::set_pause(bool value) { flags_.set_pause(value); }

// Erasing a profile that is not in the set does nothing, so _quit_browser may call this on any
// path, even when no browser was registered.
void PublishScheduler::forget_profile(const std::string& profile_dir) {
    std::lock_guard<std::recursive_mutex> hold(active_profiles_lock_);
    active_profiles_.erase(profile_dir);
}

// The flag is set under the same lock that guards the profile set. _open_publish_page inserts its
// profile under that lock and checks the flag afterwards, so a stop during launch is caught one
// way or the other: either the profile is found here and closed, or the later check sees the flag.
// Setting the flag after the loop would open a gap between the two.
void PublishScheduler::stop() {
    std::lock_guard<std::recursive_mutex> hold(active_profiles_lock_);
    set_stop(true);
    // Pause is cleared so that a stopped run is not left marked as paused as well.
    set_pause(false);
    for (const std::string& profile : active_profiles_) BrowserLauncher::_close_profile_chrome(profile);
}

// Also returns when a stop arrives during the pause, so a caller has to check stop_requested()
// before it goes on.
void PublishScheduler::wait_if_paused() {
    while (pause_requested() && !stop_requested()) clock().sleep(options_.timings.pause_poll_s);
}

// Returns true when the whole interval passed and false when a stop cut it short. A negative
// number of seconds counts as 0 and returns at once. Pause is not looked at here, so the interval
// keeps running down while the run is paused.
bool PublishScheduler::_wait_publish_interval(const std::string& account_name, int seconds,
                                              const PublishInterval& range,
                                              const std::function<void(double next_at)>& waiting) {
    log(fmt::format("【{}】等待 {} 秒后发布下一条（间隔 {}-{} 秒）", account_name, seconds, range.lower, range.upper));
    WaitClock& c = clock();
    // The callback gets a wall-clock time, while the deadline below is measured on the run's own
    // clock; real_seconds converts between the two so that a displayed time stays right with a
    // substitute clock.
    if (waiting) waiting(now_epoch_seconds() + c.real_seconds(std::max(0, seconds)));
    const double deadline = c.now() + std::max(0, seconds);
    while (c.now() < deadline) {
        if (stop_requested()) return false;
        // The last sleep is cut to what is left: with a 2 s poll and a 45 s interval, the sleep
        // that starts at 44 s lasts 1 s. A stop is noticed after one poll at the latest.
        c.sleep(std::min(options_.timings.pause_poll_s, deadline - c.now()));
    }
    return !stop_requested();
}

// A missing sheet is logged and gives an empty array, which differs from the one-element array of
// a run that found nothing to do. Exceptions from _run_account pass through to the caller.
Json PublishScheduler::run() {
    Json results = Json::array();
    const WorkerParameters& p = parameters_;
    std::error_code ec;
    if (!fs::is_regular_file(path_from_text(p.sheet_path), ec)) {
        log(fmt::format("【{}】未找到任务表：{}", p.account.name, p.sheet_path));
        return results;
    }
    results.push_back(_run_account(p));
    return results;
}

// Finds the cloud entry of a row, by its row_index or by a cache path that names the same file as
// the row's media path. Both tests are made on one item before the next is looked at, so the first
// item in list order that meets either of them is returned. An empty object means no match.
Json PublishScheduler::_cloud_item_for_row(const Json& settings, long long row_index,
                                           const std::string& media_path) const {
    if (!settings.is_object() || !settings.contains("cloud_items") || !settings["cloud_items"].is_array())
        return Json::object();
    const std::string media_key = media_path.empty() ? std::string() : absolute_key(media_path);
    for (const Json& item : settings["cloud_items"]) {
        if (!item.is_object()) continue;
        long long index = 0;
        if (item.contains("row_index") && json_as_int(item["row_index"], index) && index == row_index) return item;
        std::string cache = json_text(item, "cache_path");
        if (!cache.empty() && !media_key.empty() && absolute_key(cache) == media_key) return item;
    }
    return Json::object();
}

// Returns the file to upload and whether it came from the cloud. Local tasks get their path back
// untouched. For cloud tasks a missing entry throws, because uploading a file that belongs to
// another row would be worse than stopping.
std::pair<std::string, bool> PublishScheduler::_resolve_cloud_media(const Json& settings, long long row_index,
                                                                    const std::string& media_path,
                                                                    const std::string& account_name) {
    if (json_text(settings, "source_type", "local") != "cloud") return {media_path, false};
    Json item = _cloud_item_for_row(settings, row_index, media_path);
    if (item.empty()) throw AppError("云端素材快照与任务表当前行不匹配，请重新生成该任务。");
    std::string cached = json_text(item, "cache_path");
    // Without a cache path the sheet's own media path is tried. A file that exists and is not
    // empty saves the download; an empty file does not count as cached.
    if (cached.empty()) cached = media_path;
    if (existing_nonempty_file(cached)) return {cached, true};
    CloudVideoClient client(options_.cloud);
    // The callback lets a stop be seen while the download is going on. Row indexes start at 0,
    // hence the + 1 in the message.
    fs::path downloaded = client.ensure_cached(app_dir_, item, [this] { return stop_requested(); });
    log(fmt::format("【{}】第 {} 条云端素材下载完成：{}", account_name, row_index + 1, path_text(downloaded.filename())));
    return {path_text(downloaded), true};
}

// Progress is keyed by the sheet's file name without its folder, the same key _run_account reads
// it back with; the two must stay alike. The whole completed set is handed over, not just the
// latest row.
void PublishScheduler::_report_progress(const std::string& sheet_path, const std::set<int>& completed, int total) {
    const std::string name = file_name_of(sheet_path);
    if (store_.set_task_progress) store_.set_task_progress(name, completed, total);
}

// Leaves created_at and attempt_key empty: the store then fills in the local time and does not
// check for a duplicate. A caller that needs an attempt recorded once has to set the key itself
// before adding the record.
NewPublishRecord PublishScheduler::_publish_record(const std::string& sheet_path, const Account& account,
                                                  long long row_index, const std::string& media_path,
                                                  const std::string& status,
                                                  const std::optional<PublishFailureReport>& report) {
    NewPublishRecord r;
    r.task_name = path_text(path_from_text(sheet_path).stem());
    // The path is stored in resolved form because latest_for_task resolves its argument before
    // comparing; a relative path stored here would not be found again.
    r.task_path = resolved_path(sheet_path);
    r.account_name = account.name;
    r.row_index = row_index;
    r.media_path = media_path;
    r.publish_type = is_image_media(media_path) ? PUBLISH_TYPE_IMAGE : PUBLISH_TYPE_VIDEO;
    r.status = status;
    if (report) {
        r.failure_stage = report->stage;
        r.failure_reason = report->reason;
        r.failure_advice = report->advice;
    }
    return r;
}

// Returns the record's id, or nothing when it could not be written. Failures are logged and not
// thrown, so a database error cannot end a run whose publish outcome is already settled. The inner
// call handles errors of the store; the catch here covers building the record, such as resolving
// the sheet path.
std::optional<long long> PublishScheduler::_record_publish_result(const std::string& sheet_path,
                                                                 const Account& account, long long row_index,
                                                                 const std::string& media_path,
                                                                 const std::string& status,
                                                                 const std::optional<PublishFailureReport>& report) {
    try {
        return _add_publish_record(_publish_record(sheet_path, account, row_index, media_path, status, report),
                                   account.name);
    } catch (const std::exception& e) {
        log(fmt::format("【{}】发布已完成，但写入发布记录失败：{}", account.name, operator_message(e)));
    }
    return std::nullopt;
}

std::optional<long long> PublishScheduler::_add_publish_record(const NewPublishRecord& record,
                                                              const std::string& account_name) {
    try {
        return publish_record_store_->add(record);
    } catch (const std::exception& e) {
        log(fmt::format("【{}】发布已完成，但写入发布记录失败：{}", account_name, e.what()));
    }
    return std::nullopt;
}

// The steps run from cheap to costly: rows, retry selection, progress and daily limit are settled
// before a browser is started, and each of these can end the run with a summary of zero successes
// and failures. Most of these early ends add a flag that tells the caller why nothing was
// published. Problems in opening the page leave as exceptions instead.
Json PublishScheduler::_run_account(const WorkerParameters& parameters) {
    const Account& account = parameters.account;
    const std::string& sheet_path = parameters.sheet_path;
    const bool headless = parameters.headless;
    const bool dry_run = parameters.dry_run;
    const Json& given_rows = parameters.rows;
    // The window judged the limit when it queued the pair; the run holds to
    // the same figure, never below one.
    const int published_today = std::max(0, parameters.published_today);
    AccountRunState run;
    run.account = account;
    run.sheet_path = sheet_path;
    // Settings that are not a JSON object become an empty one, so the lookups below and the
    // rehearsal override can rely on an object.
    run.settings = parameters.settings.is_object() ? parameters.settings : Json::object();
    // A rehearsal leaves the operator's videos and sheet as they are.
    if (parameters.rehearsal) run.settings["delete_after_publish"] = false;
    run.max_items = parameters.turn_size;
    run.generation = parameters.sheet_generation;
    run.works_path = account_works_path(app_dir_, account.profile_dir);
    run.verify_only = settings_flag(run.settings, "verify_only");
    run.published_today = published_today;
    run.limit = held_daily_limit(parameters.daily_limit);
    const std::string& name = account.name;
    auto summary = [&](int success, int failed) {
        return Json{{"account", name}, {"success", success}, {"failed", failed}};
    };

    // A worker handed no rows reads the sheet.
    run.rows = rows_of(given_rows).empty() ? TaskService::read_task(sheet_path) : rows_of(given_rows);
    run.timed_mode = json_text(run.settings, "publish_mode") == PUBLISH_MODE_TIMED;
    run.range = parse_publish_interval(run.settings.contains("interval") ? run.settings["interval"] : Json(nullptr));
    if (run.rows.empty()) return summary(0, 0);

    // This account's rows, narrowed to a retry selection when there is one.
    for (long long index : account_row_indices(run.rows, name)) run.account_indices.push_back(static_cast<int>(index));
    // The retry list can narrow the account's rows but not add to them: with rows 2, 5, 9 and a
    // list of 5, 9, 12, rows 5 and 9 remain. A list that is present but empty removes every row
    // and ends in the no_assigned_rows summary below.
    if (run.settings.contains("retry_row_indices") && run.settings["retry_row_indices"].is_array()) {
        std::set<long long> wanted;
        for (const Json& v : run.settings["retry_row_indices"]) {
            long long i = 0;
            if (json_as_int(v, i)) wanted.insert(i);
        }
        std::erase_if(run.account_indices, [&](int i) { return !wanted.count(i); });
    }
    if (run.account_indices.empty()) {
        log(fmt::format("【{}】任务表中没有分配给该账号的内容", name));
        Json r = summary(0, 0);
        r["no_assigned_rows"] = true;
        return r;
    }
    // Built after the narrowing, so lookups in this set leave out rows that the retry selection
    // dropped.
    run.account_set = std::set<int>(run.account_indices.begin(), run.account_indices.end());

    // The total is taken from all the rows of the sheet and not from this account's share, since
    // progress is stored per sheet.
    run.total = static_cast<int>(task_rows_total(run.rows));
    if (store_.task_progress)
        for (int i : store_.task_progress(file_name_of(sheet_path), run.total).completed) run.completed.insert(i);

    // A dry run skips progress, daily limit and timing, so it can test the login even when no row
    // is left to publish, and it leaves the stored progress alone.
    if (!dry_run) {
        _report_progress(sheet_path, run.completed, run.total);
        if (run.remaining() == 0) {
            log(fmt::format("【{}】任务已全部发布，无未发内容", name));
            Json r = summary(0, 0);
            r["already_completed"] = true;
            return r;
        }
        if (daily_limit_reached(published_today, run.limit, run.timed_mode)) {
            log(fmt::format("【{}】本任务今日已发布 {} 条，已达到本任务每天 {} 条上限，今天不再执行本任务剩余内容", name,
                            published_today, run.limit));
            Json r = summary(0, 0);
            r["daily_limit_reached"] = true;
            r["published_today"] = published_today;
            r["daily_limit"] = run.limit;
            return r;
        }
        // The completed rows have to be known before the times are worked out, because the timing
        // takes them into account. The rows it returns replace the loaded ones, so the steps that
        // follow see the new publish times.
        std::set<long long> done(run.completed.begin(), run.completed.end());
        run.rows = apply_task_publish_timing(run.rows, name, run.settings, done, local_now());
        if (run.timed_mode) {
            std::vector<std::string> times;
            // Collects the times for the log line alone. Finished rows and rows outside this run
            // are passed over, so the first and last time shown belong to rows still to be
            // published.
            for (size_t i = 0; i < run.rows.size(); ++i) {
                int index = static_cast<int>(task_row_index(run.rows[i], static_cast<long long>(i)));
                if (!run.account_set.count(index) || run.completed.count(index)) continue;
                std::string t = cell(run.rows[i], PUBLISH_TIME_HEADER);
                if (!t.empty()) times.push_back(t);
            }
            if (!times.empty())
                log(fmt::format("【{}】已按基于时刻规则生成 {} 个定时发布时刻；首条 {}，末条 {}", name, times.size(),
                                times.front(), times.back()));
        }
    }

    log(fmt::format("【{}】启动账号会话，分配任务 {} 条", name, run.account_indices.size()));
    log(fmt::format("【{}】正在连接独立浏览器（端口 {}，{}模式）", name, account.port, headless ? "无窗口" : "可视"));
    _report_stage(run, RUN_STAGE_CONNECTING);
    _open_publish_page(run, headless);

    // This point is reached only after _open_publish_page returned, which it does not do for an
    // expired login or a page it could not confirm. The account may therefore be stored as signed
    // in; moving this above the call would report a login nobody checked.
    Account confirmed_account = account;
    confirmed_account.status = ACCOUNT_STATUS_OK;
    confirmed_account.status_detail = "发布任务已验证创作者中心登录正常";
    if (store_.upsert_account) store_.upsert_account(confirmed_account);

    // A dry run ends here, before the journal is read or a row is tried. The title is only for the
    // log: if it cannot be read it stays empty and the test still passes.
    if (dry_run) {
        std::string title;
        try {
            title = run.page().title(READ_TIMEOUT);
        } catch (const std::exception&) {
        }
        _quit_browser(run);
        log(fmt::format("【{}】安全测试通过：已打开发布页（{}）", name, title));
        Json r = summary(0, 0);
        r["dry_run"] = true;
        return r;
    }

    // A journal that is not open is treated like none at all, so later steps need to test just
    // this one pointer.
    run.journal = options_.journal && options_.journal->is_open() ? options_.journal : nullptr;
    // A work confirmed by an earlier run of the pair is as known as one of
    // this run: the content page must never count it for another row.
    if (run.journal) {
        run.last_marker = run.journal->last_marker();
        run.open_attempts = run.journal->open_attempts();
    }
    log(fmt::format("【{}】登录验证通过；不预读作品列表，仅在每条提交后读取第一条非置顶作品进行核验", name));
    run.adapter = std::make_unique<LegacyAdapter>(log_);
    // Held open for the loop as the step's context expects; the step writes nothing to it.
    std::ofstream runtime_log(runtime_log_file(app_dir_), std::ios::app);
    run.delete_after_publish = settings_flag(run.settings, "delete_after_publish");

    // Walks every row of the sheet, including those of other accounts and those already completed;
    // choosing the rows to publish is left to _publish_row. A false result ends the run early.
    for (size_t position = 0; position < run.rows.size(); ++position)
        if (!_publish_row(run, position)) break;

    _quit_browser(run);
    // Failed and pending rows still count as remaining, so both are taken off to get the untried
    // ones: with 10 remaining, 2 failed and 1 pending, not_run is 7. The key is left out when the
    // number is zero or the run only verifies.
    Json result = summary(run.success, run.failed);
    // The account's rows this run left untried (a stop, the daily limit, the
    // end of a turn, a failure that ends the run): the summary counts them so
    // that successes and failures never read as the whole task.
    if (const int not_run = run.remaining() - run.failed - run.pending; not_run > 0 && !run.verify_only)
        result["not_run"] = not_run;
    // Rows that may be on the platform: neither failed nor untried.
    if (run.pending > 0) result["pending_verification"] = run.pending;
    if (run.daily_limit_reached) {
        result["daily_limit_reached"] = true;
        // The count given by the window dates from before the run, so this run's successes are
        // added: 3 earlier and 2 now are reported as 5.
        result["published_today"] = published_today + run.success;
        result["daily_limit"] = run.limit;
    }
    if (run.last_failure) result["error"] = run.last_failure->to_json();
    return result;
}

// Sends the monitor a snapshot computed afresh from the run state. The row number starts at 1 and
// stops at the last row: with 8 rows and 3 remaining, 5 are done and row 6 is reported; with none
// remaining it stays at 8 instead of 9.
void PublishScheduler::_report_stage(const AccountRunState& run, const char* stage, std::optional<double> next_at) {
    if (!store_.report_stage) return;
    RunStageReport report;
    report.stage = stage;
    report.rows = static_cast<long long>(run.account_indices.size());
    const long long done = report.rows - run.remaining();
    report.row = std::min(done + 1, report.rows);
    // What this run may still try: the rows left, cut by today's limit and
    // by the turn of an interval sheet.
    long long left = run.remaining();
    // The smallest bound wins. With 5 rows remaining, a limit of 10, 7 published earlier today and
    // 1 success in this run, 2 are left; a turn of 3 with 2 successes so far lowers that to 1. A
    // turn size below 1 counts as 1.
    left = std::min<long long>(left, std::max(0, run.limit - run.published_today - run.success));
    if (run.max_items) left = std::min<long long>(left, std::max(0, std::max(1, *run.max_items) - run.turn_successes));
    report.left = std::max(0LL, left);
    report.next_at = next_at;
    report.interval_lower = std::max(0, run.range.lower);
    // Keeps the upper bound from falling below the lower one: a range of 60 to 30 is reported as
    // 60 to 60.
    report.interval_upper = std::max(run.range.lower, run.range.upper);
    try {
        store_.report_stage(report);
    } catch (const std::exception&) {
        // The monitor misses one stage; the run goes on.
    }
}

// Returns with the browser left open on the upload page, or throws. After the launch, the failures
// judged here close the browser before they throw, so that neither Chrome nor the entry in
// active_profiles_ outlives the attempt.
void PublishScheduler::_open_publish_page(AccountRunState& run, bool headless) {
    const std::string& name = run.name();
    PublishBrowser launcher(options_.browser, store_.proxy_lookup, proxy_override_, log_);
    launcher.launch_wait_seconds = options_.launch_wait_s;
    launcher.loopback_only = options_.loopback_only;
    launcher.tie_to_caller = options_.tie_browser_to_process;
    launcher.stop_requested = [this] { return stop_requested(); };
    // Kept in the run state so that later error messages can name the proxy the browser went
    // through.
    run.proxy = launcher.launch_proxy(run.account);
    run.session = launcher._browser(run.account, headless);
    {
        // The lock is held for the insertion alone and released before the stop check below. The
        // insertion has to come first: checked the other way round, a stop between the two steps
        // would neither find the profile nor be noticed here.
        std::lock_guard<std::recursive_mutex> hold(active_profiles_lock_);
        active_profiles_.insert(run.account.profile_dir);
    }
    // A stop that arrived while the browser came up: nothing has been
    // checked, so nothing may be reported as checked.
    if (stop_requested()) {
        _quit_browser(run);
        throw AppError("任务已停止，没有打开发布页。");
    }
    CdpPage& page = run.page();
    // A JavaScript dialog blocks its page until it is answered, and nobody may be there to do so.
    page.set_auto_accept_dialogs(true);

    if (!options_.signin_url.empty()) {
        // A rehearsal profile has no session of the local studio yet (its
        // sessions end with the program): it signs in the way an operator would.
        try {
            // A failed sign-in is only logged. The checks below look at the page itself and end
            // the run if the login is really missing.
            page.navigate(options_.signin_url, LoadMode::eager, ms_of(options_.timings.navigate_timeout_s));
            log(fmt::format("【{}】演练模式：已自动登录本地模拟创作者中心", name));
        } catch (const std::exception& error) {
            log(fmt::format("【{}】演练模式：自动登录本地模拟创作者中心失败：{}", name, operator_message(error)));
        }
    }
    log(fmt::format("【{}】浏览器连接成功，正在打开TikTok发布页面", name));
    // A refused navigation comes back as text and is judged inside the loop together with what the
    // page shows.
    const std::string navigation_error = _open_upload_page(run);

    // The login is checked on the page itself: a page that cannot be read,
    // Chrome's error page (the proxy or the network failed) or a page that
    // never became the upload page proves nothing and ends the run with its
    // own cause.
    // Page loads take real time, whatever clock the run's own waits use.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.timings.navigate_timeout_s);
    std::string url;
    std::string read_error;
    // Read again as soon as the page changed, at the latest after 250 ms.
    PageWake wake(page);
    while (true) {
        // The mark is taken before the page is read. A change that happens between the read and
        // the wait is then newer than the mark and wakes the loop, where a mark taken after the
        // read would miss it.
        std::uint64_t mark = 0;
        try {
            mark = wake.mark();
        } catch (const CdpDisconnected& lost) {
            _quit_browser(run);
            throw AppError(lost.what());
        }
        std::string body;
        try {
            url = page.url(READ_TIMEOUT);
            body = page.body_text(READ_TIMEOUT);
            read_error.clear();
        } catch (const CdpDisconnected& lost) {
            _quit_browser(run);
            throw AppError(lost.what());
        } catch (const std::exception& error) {
            // A lost connection ends the run at once, but other read errors may pass while a page
            // is loading, so they are tried again until the deadline. The address is cleared so
            // that one from an earlier pass is not judged as the current one.
            read_error = error.what();
            url.clear();
        }
        // Network failures are looked for before the login, so that Chrome's error page is
        // reported with its own cause and not taken for a missing session.
        const std::string failure = _load_failure(run, url, body, navigation_error);
        if (!failure.empty()) {
            _quit_browser(run);
            throw AppError(failure);
        }
        // Judged only on a page that could be read. The separate exception type lets a caller tell
        // an expired login from a network or browser failure.
        if (read_error.empty() && creator_login_required(url, body)) {
            _quit_browser(run);
            throw CreatorLoginRequired(CREATOR_LOGIN_EXPIRED_TEXT);
        }
        // The address alone is not enough to leave early: it can be right before any content is
        // there, and a login prompt could still follow.
        if (read_error.empty() && starts_with(url, options_.browser.creator_home_url()) && !trim(body).empty()) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        wake.wait(mark, 0.25);
    }
    // The loop also ends at the deadline, so its result is checked again. An unread page is blamed
    // on the browser; a readable page at another address is blamed on the proxy if one is in use,
    // otherwise on the network.
    if (!read_error.empty() || !starts_with(url, options_.browser.creator_home_url())) {
        _quit_browser(run);
        // A browser that answers no read is the browser's problem, not the way to the platform.
        if (!read_error.empty())
            throw AppError(fmt::format("账号“{}”的浏览器页面无法读取（{}），无法确认账号状态，已停止。", name, read_error));
        const std::string seen = "当前页面 " + url;
        if (run.proxy)
            throw AppError(fmt::format("代理连接失败：账号“{}”经代理“{}”（{}）在 {} 秒内没有打开创作者中心发布页（{}）。"
                                       "已停止，没有改用本机直连。",
                                       name, run.proxy->name, run.proxy->server(), options_.timings.navigate_timeout_s,
                                       seen));
        throw AppError(fmt::format("网络连接失败：账号“{}”在 {} 秒内没有打开创作者中心发布页（{}），无法确认账号状态。",
                                   name, options_.timings.navigate_timeout_s, seen));
    }
    log(fmt::format("【{}】发布页面已打开", name));
}

// Gives back Chrome's reason as text, empty when the navigation was accepted. LoadMode::none does
// not wait for the page, so an empty result does not mean that it loaded.
std::string PublishScheduler::_open_upload_page(AccountRunState& run) {
    try {
        run.page().navigate(options_.browser.creator_publish_url(), LoadMode::none,
                            ms_of(options_.timings.navigate_timeout_s));
    } catch (const std::exception& error) {
        // The step's own waits judge whether the page came; Chrome's reason
        // for a refusal is the caller's to name.
        return error.what();
    }
    return {};
}

// Returns the message to end the run with, or an empty string when no network error is seen. The
// navigation error stays the same on every pass of the caller's loop, so a refusal with a
// recognised name ends the wait on the first pass instead of running to the deadline.
std::string PublishScheduler::_load_failure(AccountRunState& run, const std::string& href, const std::string& body,
                                            const std::string& navigation_error) {
    // Chrome's own refusal of the navigation names the error best; its error
    // page does not always carry the name in its text.
    std::string error = chrome_error_name(navigation_error);
    if (error.empty()) error = chrome_error_page(href, body);
    if (error.empty()) return {};
    const std::string what = describe_network_error(error);
    if (run.proxy)
        return fmt::format("代理连接失败：账号“{}”经代理“{}”（{}）打不开创作者中心：{}。已停止，没有改用本机直连。",
                           run.name(), run.proxy->name, run.proxy->server(), what);
    return fmt::format("网络连接失败：账号“{}”打不开创作者中心：{}。", run.name(), what);
}

// Errors are swallowed because callers often throw their own reason right after this, and a
// failing quit must not replace it. It also works when no browser was started.
void PublishScheduler::_quit_browser(AccountRunState& run) {
    bool asked = false;
    try {
        if (run.session.browser) {
            run.session.browser->quit(QUIT_TIMEOUT);
            asked = true;
        }
    } catch (...) {
    }
    // The worker may end right after the run: the browser is left the time
    // to write its cookie store before the worker goes (and takes it along).
    if (asked) {
        // Polls every 100 ms, for 15 s at most, until no Chrome process uses the profile. If the
        // quit request itself failed there is no wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!profile_chrome_processes(run.account.profile_dir).empty() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Comes last, so that stop() can still find and close the profile while Chrome is shutting
    // down.
    forget_profile(run.account.profile_dir);
}

// ---- the worker's run

AccountRunFactory publish_run_factory(WaitClock* clock) {
    // The factory keeps the bare clock pointer, so a clock that is passed in must outlive the
    // factory and its runs. Null selects the real clock.
    return [clock](AccountRunContext& context) -> std::unique_ptr<AccountRun> {
        return std::make_unique<PublishScheduler>(context, clock);
    };
}

AccountRunFactory default_account_run_factory() { return publish_run_factory(nullptr); }

}  // namespace orvane
