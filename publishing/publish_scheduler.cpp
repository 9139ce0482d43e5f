#include "publishing/publish_scheduler.h"

#include "common/app_error.h"
#include "common/text.h"
#include "publishing/creator_verification.h"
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

namespace fs = std::filesystem;

namespace orvane {

using namespace legacy_tiktok_v201;

namespace {

constexpr Millis READ_TIMEOUT{10000};
constexpr Millis QUIT_TIMEOUT{5000};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Millis ms_of(double seconds) { return Millis(std::max<long long>(1, std::llround(seconds * 1000))); }

std::string cell(const Json& row, const char* key) {
    if (!row.is_object()) return {};
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return {};
    if (it->is_string()) return trim(it->get<std::string>());
    return trim(it->dump());
}

std::string file_name_of(const std::string& path) {
    try {
        return fs::path(path).filename().string();
    } catch (...) {
        return {};
    }
}

bool has_extension(const std::string& path, const std::vector<std::string>& extensions) {
    std::string ext = to_lower_ascii(fs::path(path).extension().string());
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

bool is_folder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

bool is_image_media(const std::string& path) { return is_folder(path) || has_extension(path, IMAGE_EXTENSIONS); }

bool existing_nonempty_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string absolute_key(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) p = path;
    return case_fold(p.lexically_normal().string());
}

std::string resolved_path(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    return ec ? fs::absolute(path).string() : p.string();
}

// The rows of a JSON list as the run works on them.
std::vector<Json> rows_of(const Json& rows) {
    std::vector<Json> out;
    if (rows.is_array())
        for (const Json& r : rows)
            if (r.is_object()) out.push_back(r);
    return out;
}

bool settings_flag(const Json& settings, const char* key) {
    if (!settings.is_object() || !settings.contains(key)) return false;
    const Json& v = settings[key];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        std::string t = to_lower_ascii(trim(v.get<std::string>()));
        return t == "true" || t == "1" || t == "yes";
    }
    return false;
}

}  // namespace

// ---- stores

PublishRunStore PublishRunStore::of(WorkerProgressStore& store) {
    PublishRunStore s;
    s.task_progress = [&store](const std::string& name, int total) { return store.task_progress(name, total); };
    s.set_task_progress = [&store](const std::string& name, const std::set<int>& completed, int total) {
        store.set_task_progress(name, completed, total);
    };
    s.upsert_account = [&store](const Account& account) { store.upsert_account(account); };
    return s;
}

PublishRunStore PublishRunStore::of(JsonStore& store) {
    PublishRunStore s;
    s.task_progress = [&store](const std::string& name, int total) { return store.task_progress(name, total); };
    s.set_task_progress = [&store](const std::string& name, const std::set<int>& completed, int total) {
        store.set_task_progress(name, completed, total);
    };
    s.upsert_account = [&store](const Account& account) { store.upsert_account(account); };
    s.proxy_lookup = PublishBrowser::lookup_in(store);
    return s;
}

// ---- the scheduler

PublishScheduler::PublishScheduler(fs::path app_dir, PublishRunStore store, LogFn log, ProgressFn progress,
                                   std::optional<ProxyEndpoint> proxy_override, PublishSchedulerOptions options)
    : app_dir_(std::move(app_dir)), store_(std::move(store)), log_(std::move(log)), progress_(std::move(progress)),
      proxy_override_(std::move(proxy_override)), options_(std::move(options)) {
    publish_record_store_ = std::make_unique<PublishRecordStore>(app_dir_ / "assets" / "publish_records.db");
}

void PublishScheduler::log(const std::string& line) const {
    if (log_) log_(line);
}

WaitClock& PublishScheduler::clock() const { return options_.clock ? *options_.clock : WaitClock::real(); }

bool PublishScheduler::stop_requested() const { return shared_flags_ ? shared_flags_->stop() : stop_event_.load(); }
bool PublishScheduler::pause_requested() const {
    return shared_flags_ ? shared_flags_->pause() : pause_event_.load();
}
void PublishScheduler::set_stop(bool value) {
    if (shared_flags_)
        shared_flags_->set_stop(value);
    else
        stop_event_ = value;
}
void PublishScheduler::set_pause(bool value) {
    if (shared_flags_)
        shared_flags_->set_pause(value);
    else
        pause_event_ = value;
}

void PublishScheduler::forget_profile(const std::string& profile_dir) {
    std::lock_guard<std::recursive_mutex> hold(active_profiles_lock_);
    active_profiles_.erase(profile_dir);
}

void PublishScheduler::stop() {
    std::lock_guard<std::recursive_mutex> hold(active_profiles_lock_);
    set_stop(true);
    set_pause(false);
    for (const std::string& profile : active_profiles_) BrowserLauncher::_close_profile_chrome(profile);
}

void PublishScheduler::wait_if_paused() {
    while (pause_requested() && !stop_requested()) clock().sleep(options_.timings.pause_poll_s);
}

bool PublishScheduler::_wait_publish_interval(const std::string& account_name, int seconds,
                                              const PublishInterval& range) {
    log(fmt::format("【{}】等待 {} 秒后发布下一条（间隔 {}-{} 秒）", account_name, seconds, range.lower, range.upper));
    WaitClock& c = clock();
    const double deadline = c.now() + std::max(0, seconds);
    while (c.now() < deadline) {
        if (stop_requested()) return false;
        c.sleep(std::min(options_.timings.pause_poll_s, deadline - c.now()));
    }
    return !stop_requested();
}

Json PublishScheduler::run(const std::vector<Account>& accounts, const fs::path& sheet_dir, int, bool headless,
                           bool dry_run, std::optional<int> turn_size, int daily_limit, int published_today,
                           const std::string& sheet_path, const Json& rows, const Json& task_settings) {
    Json results = Json::array();
    for (const Account& account : accounts) {
        std::string sheet = sheet_path.empty() ? (sheet_dir / (account.name + ".xlsx")).string() : sheet_path;
        std::error_code ec;
        if (!fs::is_regular_file(sheet, ec)) {
            log(fmt::format("【{}】未找到任务表：{}", account.name, sheet));
            continue;
        }
        results.push_back(_run_account(account, sheet, headless, dry_run, turn_size, daily_limit, published_today,
                                       rows, task_settings));
    }
    return results;
}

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

std::pair<std::string, bool> PublishScheduler::_resolve_cloud_media(const Json& settings, long long row_index,
                                                                    const std::string& media_path,
                                                                    const std::string& account_name) {
    if (json_text(settings, "source_type", "local") != "cloud") return {media_path, false};
    Json item = _cloud_item_for_row(settings, row_index, media_path);
    if (item.empty()) throw AppError("云端素材快照与任务表当前行不匹配，请重新生成该任务。");
    std::string cached = json_text(item, "cache_path");
    if (cached.empty()) cached = media_path;
    if (existing_nonempty_file(cached)) return {cached, true};
    CloudVideoClient client(options_.cloud);
    fs::path downloaded = client.ensure_cached(app_dir_, item, [this] { return stop_requested(); });
    log(fmt::format("【{}】第 {} 条云端素材下载完成：{}", account_name, row_index + 1, downloaded.filename().string()));
    return {downloaded.string(), true};
}

void PublishScheduler::_report_progress(const std::string& sheet_path, const std::set<int>& completed, int total) {
    const std::string name = file_name_of(sheet_path);
    if (store_.set_task_progress) store_.set_task_progress(name, completed, total);
    if (progress_) progress_(name, static_cast<int>(completed.size()), total);
}

void PublishScheduler::_record_publish_result(const std::string& sheet_path, const Account& account,
                                              long long row_index, const std::string& media_path,
                                              const std::string& status,
                                              const std::optional<PublishFailureReport>& report) {
    try {
        NewPublishRecord r;
        r.task_name = fs::path(sheet_path).stem().string();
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
        publish_record_store_->add(r);
    } catch (const std::exception& e) {
        log(fmt::format("【{}】发布已完成，但写入发布记录失败：{}", account.name, e.what()));
    }
}

Json PublishScheduler::_run_account(const Account& account, const std::string& sheet_path, bool headless,
                                    bool dry_run, std::optional<int> max_items, int daily_limit, int published_today,
                                    const Json& given_rows, const Json& settings_in) {
    const std::string& name = account.name;
    const Json settings = settings_in.is_object() ? settings_in : Json::object();
    auto summary = [&](int success, int failed) { return Json{{"account", name}, {"success", success}, {"failed", failed}}; };

    // 1. Rows, mode and interval. A worker handed no rows reads the sheet.
    std::vector<Json> rows =
        rows_of(given_rows).empty() ? TaskService::read_task(sheet_path) : rows_of(given_rows);
    const bool timed_mode = json_text(settings, "publish_mode") == PUBLISH_MODE_TIMED;
    const PublishInterval range =
        parse_publish_interval(settings.contains("interval") ? settings["interval"] : Json(nullptr));
    if (rows.empty()) return summary(0, 0);

    // 3-4. This account's rows, narrowed to a retry selection.
    std::vector<int> account_indices;
    for (size_t i = 0; i < rows.size(); ++i)
        if (cell(rows[i], ACCOUNT_NAME_HEADER) == trim(name))
            account_indices.push_back(static_cast<int>(task_row_index(rows[i], static_cast<long long>(i))));
    if (settings.contains("retry_row_indices") && settings["retry_row_indices"].is_array()) {
        std::set<long long> wanted;
        for (const Json& v : settings["retry_row_indices"]) {
            long long i = 0;
            if (json_as_int(v, i)) wanted.insert(i);
        }
        std::erase_if(account_indices, [&](int i) { return !wanted.count(i); });
    }
    if (account_indices.empty()) {
        log(fmt::format("【{}】任务表中没有分配给该账号的内容", name));
        Json r = summary(0, 0);
        r["no_assigned_rows"] = true;
        return r;
    }
    const std::set<int> account_set(account_indices.begin(), account_indices.end());

    // 6. Progress so far.
    const int total = static_cast<int>(task_rows_total(rows));
    const std::string task_file = file_name_of(sheet_path);
    std::set<int> completed;
    if (store_.task_progress)
        for (int i : store_.task_progress(task_file, total).completed) completed.insert(i);
    const int limit = std::max(1, daily_limit);

    // 7. Unless dry run: first progress, nothing left, daily limit, timing.
    if (!dry_run) {
        _report_progress(sheet_path, completed, total);
        if (std::all_of(account_indices.begin(), account_indices.end(), [&](int i) { return completed.count(i); })) {
            log(fmt::format("【{}】任务已全部发布，无未发内容", name));
            Json r = summary(0, 0);
            r["already_completed"] = true;
            return r;
        }
        if (!timed_mode && published_today >= limit) {
            log(fmt::format("【{}】本任务今日已发布 {} 条，已达到本任务每天 {} 条上限，今天不再执行本任务剩余内容", name,
                            published_today, limit));
            Json r = summary(0, 0);
            r["daily_limit_reached"] = true;
            r["published_today"] = published_today;
            r["daily_limit"] = limit;
            return r;
        }
        std::set<long long> done(completed.begin(), completed.end());
        rows = apply_task_publish_timing(rows, name, settings, done, local_now());
        if (timed_mode) {
            std::vector<std::string> times;
            for (size_t i = 0; i < rows.size(); ++i) {
                int index = static_cast<int>(task_row_index(rows[i], static_cast<long long>(i)));
                if (account_set.count(index) && !completed.count(index)) {
                    std::string t = cell(rows[i], PUBLISH_TIME_HEADER);
                    if (!t.empty()) times.push_back(t);
                }
            }
            if (!times.empty())
                log(fmt::format("【{}】已按基于时刻规则生成 {} 个定时发布时刻；首条 {}，末条 {}", name, times.size(),
                                times.front(), times.back()));
        }
    }

    // 8-9. The account's own browser.
    log(fmt::format("【{}】启动账号会话，分配任务 {} 条", name, account_indices.size()));
    log(fmt::format("【{}】正在连接独立浏览器（端口 {}，{}模式）", name, account.port, headless ? "无窗口" : "可视"));
    PublishBrowser launcher(options_.browser, store_.proxy_lookup, proxy_override_, log_);
    launcher.launch_wait_seconds = options_.launch_wait_s;
    BrowserSession session = launcher._browser(account, headless);
    {
        std::lock_guard<std::recursive_mutex> hold(active_profiles_lock_);
        active_profiles_.insert(account.profile_dir);
    }
    CdpPage& page = *session.page;
    auto quit_browser = [&] {
        try {
            if (session.browser) session.browser->quit(QUIT_TIMEOUT);
        } catch (...) {
        }
        forget_profile(account.profile_dir);
    };
    page.set_auto_accept_dialogs(true);

    const std::string publish_url = options_.browser.creator_publish_url();
    auto open_upload_page = [&] {
        try {
            page.navigate(publish_url, LoadMode::none, ms_of(options_.timings.navigate_timeout_s));
        } catch (const std::exception&) {
            // The step's own waits judge whether the page came.
        }
    };

    // 10-12. The upload page and the login check.
    log(fmt::format("【{}】浏览器连接成功，正在打开TikTok发布页面", name));
    open_upload_page();
    log(fmt::format("【{}】发布页面已打开", name));
    std::string url;
    std::string body;
    try {
        // The page was only asked for; give it the moment it needs to show
        // either the studio or the login page.
        page.wait_ready(LoadMode::eager, ms_of(options_.timings.navigate_timeout_s));
    } catch (const std::exception&) {
    }
    try {
        url = page.url(READ_TIMEOUT);
        body = page.body_text(READ_TIMEOUT);
    } catch (const std::exception&) {
        url.clear();
        body.clear();
    }
    if (creator_login_required(url, body)) {
        quit_browser();
        throw CreatorLoginRequired(CREATOR_LOGIN_EXPIRED_TEXT);
    }

    // 13. The login is confirmed.
    Account confirmed_account = account;
    confirmed_account.status = ACCOUNT_STATUS_OK;
    confirmed_account.status_detail = "发布任务已验证创作者中心登录正常";
    if (store_.upsert_account) store_.upsert_account(confirmed_account);

    // 14. Dry run.
    if (dry_run) {
        std::string title;
        try {
            title = page.title(READ_TIMEOUT);
        } catch (const std::exception&) {
        }
        quit_browser();
        log(fmt::format("【{}】安全测试通过：已打开发布页（{}）", name, title));
        Json r = summary(0, 0);
        r["dry_run"] = true;
        return r;
    }

    // 15-16. Counters and the step's context.
    int success = 0;
    int failed = 0;
    int turn_successes = 0;
    std::optional<PublishFailureReport> last_failure;
    bool daily_limit_reached = false;
    RunJournal* journal = options_.journal && options_.journal->is_open() ? options_.journal : nullptr;
    // A work confirmed by an earlier run of the pair is as known as one of
    // this run: the content page must never count it for another row.
    std::string last_marker = journal ? journal->last_marker() : std::string();
    const std::map<int, OpenAttempt> open_attempts = journal ? journal->open_attempts() : std::map<int, OpenAttempt>{};
    log(fmt::format("【{}】登录验证通过；不预读作品列表，仅在每条提交后读取第一条非置顶作品进行核验", name));
    LegacyAdapter adapter(log_);
    std::ofstream runtime_log(app_dir_ / "assets" / "运行日志.txt", std::ios::app);
    const Json step_task = Json{{ACCOUNT_NAME_HEADER, name}};
    const bool delete_after_publish = settings_flag(settings, "delete_after_publish");
    WaitClock& wait = clock();
    std::mt19937 random(std::random_device{}());

    auto log_report = [&](const PublishFailureReport& report) {
        log(fmt::format("【{}】失败阶段：{}", name, report.stage));
        log(fmt::format("【{}】原始原因：{}", name, report.reason));
        log(fmt::format("【{}】处理建议：{}", name, report.advice));
    };
    auto remaining = [&] {
        int left = 0;
        for (int i : account_indices)
            if (!completed.count(i)) ++left;
        return left;
    };

    for (size_t position = 0; position < rows.size(); ++position) {
        const int index = static_cast<int>(task_row_index(rows[position], static_cast<long long>(position)));
        const int n = index + 1;
        if (!account_set.count(index) || completed.count(index)) continue;
        if (!timed_mode && published_today + success >= limit) {
            daily_limit_reached = true;
            log(fmt::format("【{}】本任务今日累计已发布 {} 条，达到每天 {} 条上限，剩余内容明天可继续", name,
                            published_today + success, limit));
            break;
        }
        wait_if_paused();
        if (stop_requested()) break;

        Json row = rows[position];
        const std::string source_media = cell(row, MEDIA_PATH_HEADER);
        bool leave = false;
        try {
            adapter.configure_for_row(row, settings);
            auto [media, is_cloud] = _resolve_cloud_media(settings, index, source_media, name);
            row[MEDIA_PATH_HEADER] = media;
            const std::string time_cell = cell(row, PUBLISH_TIME_HEADER);
            std::string note;
            if (!time_cell.empty() && time_cell != PUBLISH_MODE_MONITOR && time_cell != PUBLISH_MODE_IMMEDIATE)
                note = "；TikTok后台定时 " + time_cell;
            const std::string media_name = file_name_of(media);
            log(fmt::format("【{}】准备第 {} 条：{}{}", name, n, media_name, note));
            if (is_image_media(media))
                throw AppError(fmt::format("本系统只发布视频，图文素材无法发布：{}。请把该行换成视频文件后重试。",
                                           media_name));

            bool submitted = false;
            std::optional<CreatorSnapshot> confirmed_snapshot;
            std::string detail;
            bool location_failure = false;
            double attempt_started = now_seconds();

            // An attempt of an earlier run that never got an outcome may have
            // reached the platform: look before uploading the row again.
            auto open = open_attempts.find(index);
            if (open != open_attempts.end()) {
                log(fmt::format("【{}】第 {} 条上次执行已开始但没有结果，正在先检查作品时间线，避免重复发布", name, n));
                std::string previous = open->second.previous_marker.empty() ? last_marker : open->second.previous_marker;
                CreatorVerification look = _verify_recent_creator_work(
                    page, options_.browser, static_cast<std::time_t>(open->second.started_at), previous,
                    options_.timings.verify_before_retry_s, wait);
                if (look.confirmed && look.snapshot.marker != last_marker) {
                    submitted = true;
                    confirmed_snapshot = look.snapshot;
                    attempt_started = open->second.started_at;
                    log(fmt::format("【{}】第 {} 条已在作品时间线中确认，无需重复上传", name, n));
                }
            }

            // 4. At most two attempts.
            for (int attempt = 1; !submitted && attempt <= 2; ++attempt) {
                attempt_started = now_seconds();
                if (journal) journal->attempt_started(index, attempt_started, last_marker);
                VideoTaskResult result = Main::runVideoTask(adapter, step_task, index, row, page, wait);
                submitted = result.ok();
                detail = trim(result.text());
                if (detail.empty()) detail = "发布流程未完成";
                location_failure = !submitted && (contains(detail, "位置输入框") || contains(detail, "位置搜索结果") ||
                                                  contains(detail, "位置候选") || contains(detail, "添加地点"));
                if (!submitted && !stop_requested() && !location_failure) {
                    log(fmt::format("【{}】第 {} 条首次流程未明确返回成功，正在先检查是否已经提交，避免重复发布", name, n));
                    CreatorVerification look =
                        _verify_recent_creator_work(page, options_.browser, static_cast<std::time_t>(attempt_started),
                                                    last_marker, options_.timings.verify_before_retry_s, wait);
                    if (look.confirmed) {
                        submitted = true;
                        confirmed_snapshot = look.snapshot;
                        log(fmt::format("【{}】第 {} 条已在作品时间线中确认，无需重复上传", name, n));
                        break;
                    }
                } else if (!submitted && location_failure) {
                    log(fmt::format("【{}】第 {} 条在位置挂载阶段失败，尚未提交作品，跳过作品列表核验", name, n));
                }
                if (!submitted && attempt == 1 && !stop_requested()) {
                    log(fmt::format("【{}】第 {} 条第一次执行失败：{}；确认未提交，正在重新打开发布页进行第 2 次重试", name,
                                    n, detail));
                    open_upload_page();
                    wait.sleep(options_.timings.retry_pause_s);
                    continue;
                }
                break;
            }

            // 4.5 A stop ends the row unseen, whatever the step reported.
            if (stop_requested()) {
                log(fmt::format("【{}】第 {} 条已停止，没有计入发布成功", name, n));
                break;
            }

            // 4.6 Both attempts failed.
            if (!submitted) {
                ++failed;
                PublishFailureReport report = explain_publish_failure(detail, row);
                report.row = n;
                report.media = media_name;
                last_failure = report;
                if (journal) journal->row_failed(index, now_seconds(), report.to_json(), !location_failure);
                _record_publish_result(sheet_path, account, index, media, PUBLISH_STATUS_FAILED, report);
                log(fmt::format("【{}】第 {} 条发布失败", name, n));
                log_report(report);
                break;
            }

            // 4.7 The content page decides.
            if (!confirmed_snapshot) {
                log(fmt::format("【{}】第 {} 条已提交，正在读取第一条非置顶作品进行首次核验", name, n));
                CreatorVerification look =
                    _verify_recent_creator_work(page, options_.browser, static_cast<std::time_t>(attempt_started),
                                                last_marker, options_.timings.verify_after_submit_s, wait);
                if (!look.confirmed && !stop_requested()) {
                    log(fmt::format("【{}】第 {} 条首次核验暂未确认，正在刷新作品页进行第 2 次复核（不会重复上传）", name, n));
                    look = _verify_recent_creator_work(page, options_.browser, static_cast<std::time_t>(attempt_started),
                                                       last_marker, options_.timings.verify_after_submit_s, wait);
                }
                if (!look.confirmed) {
                    ++failed;
                    PublishFailureReport report;
                    report.stage = "发布结果核验";
                    report.reason = "连续两次未识别到本次提交后的新作品";
                    report.advice = "请先进入创作者中心确认该视频是否进入审核。若未发布，再切换可视模式重试；若已进入审核，请勿重复启动该行。";
                    report.row = n;
                    report.media = media_name;
                    last_failure = report;
                    // The post may still appear: the next run looks before uploading.
                    if (journal) journal->row_failed(index, now_seconds(), report.to_json(), true);
                    _record_publish_result(sheet_path, account, index, media, PUBLISH_STATUS_FAILED, report);
                    log(fmt::format("【{}】第 {} 条连续两次未通过发布核验；当前第一条非置顶作品为“{}”，任务已停止", name, n,
                                    look.snapshot.label.empty() ? "无法识别" : look.snapshot.label));
                    log(fmt::format("【{}】处理建议：{}", name, report.advice));
                    break;
                }
                confirmed_snapshot = look.snapshot;
            }

            // 4.9 Confirmed.
            last_marker = confirmed_snapshot->marker;
            ++success;
            ++turn_successes;
            completed.insert(index);
            if (journal) journal->row_confirmed(index, now_seconds(), last_marker);
            _report_progress(sheet_path, completed, total);
            _record_publish_result(sheet_path, account, index, media, PUBLISH_STATUS_SUCCESS);
            log(fmt::format("【{}】第 {} 条发布成功；最新作品已更新为：{}", name, n,
                            confirmed_snapshot->label.empty() ? "已识别新作品" : confirmed_snapshot->label));

            // 4.10 File removal.
            std::error_code ec;
            if ((is_cloud || delete_after_publish) && fs::is_regular_file(media, ec) &&
                has_extension(media, VIDEO_EXTENSIONS)) {
                std::error_code removal;
                fs::remove(media, removal);
                if (!removal) {
                    log(is_cloud ? fmt::format("【{}】发布成功后已清理云端素材缓存：{}", name, media_name)
                                 : fmt::format("【{}】发布成功后已删除源视频：{}", name, media_name));
                    if (!is_cloud && delete_after_publish) {
                        try {
                            int sheet_row = TaskService::clear_task_row_contents(sheet_path, index, name, source_media);
                            log(fmt::format("【{}】已清除任务表格第 {} 行内容（保留原行号）", name, sheet_row));
                        } catch (const std::exception& e) {
                            log(fmt::format("【{}】源视频已删除，但清除任务表格对应行失败：{}", name, e.what()));
                        }
                    }
                } else {
                    log(fmt::format("【{}】视频已发布，但删除源视频失败：{}；{}", name, media, removal.message()));
                }
            }

            // 4.11 The pause between items.
            if (remaining() > 0 && published_today + success < limit) {
                std::uniform_int_distribution<int> pick(range.lower, std::max(range.lower, range.upper));
                if (!_wait_publish_interval(name, pick(random), range)) break;
            }
            // 4.12 Daily limit, in every mode.
            if (published_today + success >= limit) {
                daily_limit_reached = true;
                log(fmt::format("【{}】本任务今日累计已发布 {} 条，达到每天 {} 条上限，已自动停止本任务今天的剩余内容", name,
                                published_today + success, limit));
                break;
            }
            // 4.13 End of an interval-mode turn.
            if (max_items && turn_successes >= std::max(1, *max_items)) {
                log(fmt::format("【{}】本轮已发布 {} 条；剩余 {} 条，正在切换到下一个账号", name, turn_successes,
                                remaining()));
                break;
            }
        } catch (const CloudDownloadStopped&) {
            log(fmt::format("【{}】第 {} 条云端素材下载已停止，没有计入发布失败", name, n));
            leave = true;
        } catch (const std::exception& e) {
            ++failed;
            std::string current = cell(row, MEDIA_PATH_HEADER);
            PublishFailureReport report = explain_publish_failure(e.what(), row);
            report.row = n;
            report.media = file_name_of(current);
            last_failure = report;
            try {
                if (journal) journal->row_failed(index, now_seconds(), report.to_json());
            } catch (const std::exception&) {
            }
            std::string recorded = !current.empty() ? current : file_name_of(current);
            if (recorded.empty()) recorded = "未知素材";
            _record_publish_result(sheet_path, account, index, recorded, PUBLISH_STATUS_FAILED, report);
            log(fmt::format("【{}】第 {} 条执行异常", name, n));
            log_report(report);
            leave = true;
        }
        if (leave) break;
    }

    // 10. End of the account run.
    quit_browser();
    Json result = summary(success, failed);
    if (daily_limit_reached) {
        result["daily_limit_reached"] = true;
        result["published_today"] = published_today + success;
        result["daily_limit"] = limit;
    }
    if (last_failure) result["error"] = last_failure->to_json();
    return result;
}

// ---- the worker's run

namespace {

class SchedulerAccountRun : public AccountRun {
public:
    SchedulerAccountRun(AccountRunContext& context, WaitClock* clock) : c_(context) {
        PublishSchedulerOptions options;
        options.browser = c_.parameters.browser;
        options.cloud = cloud_client_options(c_.parameters.cloud);
        options.journal = &c_.journal;
        options.clock = clock;
        scheduler_ = std::make_unique<PublishScheduler>(c_.parameters.app_dir, PublishRunStore::of(c_.store), c_.log,
                                                        PublishScheduler::ProgressFn{}, c_.parameters.proxy, options);
        scheduler_->use_shared_flags(&c_.flags);
    }

    Json run() override {
        const WorkerParameters& p = c_.parameters;
        return scheduler_->run({p.account}, fs::path(p.sheet_path).parent_path(), 1, p.headless, p.dry_run,
                               p.turn_size, std::max(1, p.daily_limit), std::max(0, p.published_today), p.sheet_path,
                               p.rows, p.settings);
    }

    void stop() override { scheduler_->stop(); }

private:
    AccountRunContext& c_;
    std::unique_ptr<PublishScheduler> scheduler_;
};

}  // namespace

AccountRunFactory publish_run_factory(WaitClock* clock) {
    return [clock](AccountRunContext& context) -> std::unique_ptr<AccountRun> {
        return std::make_unique<SchedulerAccountRun>(context, clock);
    };
}

AccountRunFactory default_account_run_factory() { return publish_run_factory(nullptr); }

}  // namespace orvane
