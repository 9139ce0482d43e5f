// One row of an account run: its media, at most two uploads with a look at
// the content page before a second one, the confirmation, the outcome's
// record and progress, the published file's removal and the pause before the
// next row.
#include "common/app_error.h"
#include "publishing/publish_scheduler_state.h"
#include "publishing/daily_limit.h"

#include "browser/page_health.h"
#include "common/app_info.h"
#include "publishing/creator_verification.h"
#include "tasks/task_service.h"

#include <fmt/format.h>

namespace orvane {

using namespace legacy_tiktok_v201;
using namespace publish_steps;

namespace {

// Looks for any of four phrases in the step's message. A match makes _attempt_row skip the content
// page look before the retry and makes the journal entry say that nothing can have been posted. A
// phrase added here must therefore never appear in a message from after the post button, or a row
// could be uploaded twice.
bool is_location_failure(const std::string& detail) {
    return contains(detail, "位置输入框") || contains(detail, "位置搜索结果") || contains(detail, "位置候选") ||
           contains(detail, "添加地点");
}

// The capture's own wait: a browser that stopped answering must not hold the
// row's failure up for long.
constexpr Millis FAILURE_CAPTURE_TIMEOUT{8000};

}  // namespace

PublishScheduler::FailureShot PublishScheduler::_capture_failure(AccountRunState& run, const std::string& open_first) {
    FailureShot shot;
    if (!run.session.page) {
        shot.error = "浏览器页面不可用";
        return shot;
    }
    if (!open_first.empty()) {
        try {
            run.page().navigate(open_first, LoadMode::full, FAILURE_CAPTURE_TIMEOUT);
        } catch (const std::exception&) {
            // Whatever the page shows instead is still worth the picture.
        }
    }
    try {
        shot.capture = capture_failure_page(run.page(), FAILURE_CAPTURE_TIMEOUT);
    } catch (const std::exception& e) {
        shot.error = operator_message(e);
    }
    return shot;
}

void PublishScheduler::_keep_failure_picture(AccountRunState& run, int row_number, std::optional<long long> record_id,
                                             const FailureShot& shot) {
    const std::string& name = run.name();
    if (!shot.capture) {
        log(fmt::format("【{}】第 {} 条失败截图未能保存：{}", name, row_number,
                        shot.error.empty() ? std::string("没有截取页面") : shot.error));
        return;
    }
    if (!record_id) {
        log(fmt::format("【{}】第 {} 条失败截图未能保存：发布记录未写入", name, row_number));
        return;
    }
    try {
        const FailurePictures pictures = publish_record_store_->failure_pictures();
        const fs::path picture = pictures.save(*record_id, *shot.capture);
        log(fmt::format("【{}】第 {} 条失败截图：{}", name, row_number, failure_picture_log_name(app_dir_, picture)));
        pictures.prune(options_.failure_picture_limit_bytes, *record_id);
    } catch (const std::exception& e) {
        log(fmt::format("【{}】第 {} 条失败截图未能保存：{}", name, row_number, operator_message(e)));
    }
}

void PublishScheduler::_log_failure_report(const std::string& name, const PublishFailureReport& report) {
    log(fmt::format("【{}】失败阶段：{}", name, report.stage));
    log(fmt::format("【{}】原始原因：{}", name, report.reason));
    log(fmt::format("【{}】处理建议：{}", name, report.advice));
}

std::map<std::string, int> PublishScheduler::_known_works(AccountRunState& run) {
    std::map<std::string, int> known = known_work_markers(read_account_works(run.works_path));
    for (const auto& [marker, count] : run.unsaved_works) known[marker] = std::max(known[marker], count);
    // A journal written before the account's file existed still knows its
    // pair's last work.
    if (!run.last_marker.empty()) known[run.last_marker] = std::max(known[run.last_marker], 1);
    return known;
}

CreatorVerification PublishScheduler::_look_for_own_work(AccountRunState& run, int index, const Json& row,
                                                        double started_at, double budget, bool twice) {
    OwnWorkQuery query;
    query.caption = compose_caption(cell(row, CAPTION_HEADER), cell(row, TAGS_HEADER));
    query.media_name = file_name_of(cell(row, MEDIA_PATH_HEADER));
    query.attempt_started = static_cast<std::time_t>(started_at);
    query.known = _known_works(run);
    const std::function<bool()> stopper = [this] { return stop_requested(); };
    CreatorVerification look = _verify_own_creator_work(run.page(), options_.browser, query, budget, clock(), stopper);
    if (!look.confirmed && twice && !stop_requested()) {
        log(fmt::format("【{}】第 {} 条首次核验暂未确认，正在刷新作品页进行第 2 次复核（不会重复上传）", run.name(),
                        index + 1));
        look = _verify_own_creator_work(run.page(), options_.browser, query, budget, clock(), stopper);
    }
    return look;
}

void PublishScheduler::_keep_confirmed_work(AccountRunState& run, int index, double started_at,
                                            const CreatorSnapshot& work, int occurrence) {
    if (work.marker.empty() || work.marker == EMPTY_WORKS_MARKER) return;
    ConfirmedWork kept;
    kept.marker = work.marker;
    kept.occurrence = occurrence;
    kept.sheet = run.sheet_path;
    kept.generation = run.generation;
    kept.row = index;
    kept.started_at = started_at;
    kept.at = now_epoch_seconds();
    int& unsaved = run.unsaved_works[work.marker];
    unsaved = std::max(unsaved, occurrence);
    try {
        append_account_work(run.works_path, kept);
    } catch (const std::exception& e) {
        log(fmt::format("【{}】第 {} 条作品记录未能写入账号作品表：{}", run.name(), index + 1, e.what()));
    }
}

void PublishScheduler::_leave_unknown(AccountRunState& run, int index, const std::string& media,
                                      const std::string& media_name, const std::string& detail,
                                      const PublishFailureReport* cause) {
    const std::string& name = run.name();
    const int n = index + 1;
    ++run.pending;
    PublishFailureReport report;
    if (cause) {
        report = *cause;
    } else {
        report.stage = "发布结果核验";
        report.reason = "待核验：" + detail;
        report.advice = PENDING_VERIFICATION_ADVICE;
        // When the look could not be made because the proxy, the network or
        // the browser failed, that is what the operator has to mend first.
        const PublishFailureReport named = explain_publish_failure(detail);
        if (named.stage == "代理" || named.stage == "网络" || named.stage == "浏览器") {
            report.stage = named.stage;
            report.advice = named.advice + PENDING_VERIFICATION_ADVICE;
        }
    }
    report.row = n;
    report.media = media_name;
    run.last_failure = report;
    // The attempt stays open: the next run and "重新核验" look for it.
    try {
        if (run.journal) run.journal->row_failed(index, now_epoch_seconds(), report.to_json(), true);
    } catch (const std::exception& e) {
        log(fmt::format("【{}】第 {} 条发布日志写入失败：{}", name, n, e.what()));
    }
    // The evidence is the content page without the work (when the browser
    // is still there); the run stops here, so leaving the upload page costs
    // nothing.
    const FailureShot shot = _capture_failure(run, options_.browser.creator_manage_url());
    auto record = _record_publish_result(run.sheet_path, run.account, index, media, PUBLISH_STATUS_PENDING, report);
    log(fmt::format("【{}】第 {} 条待核验：{}；不会自动重新上传，任务已停止", name, n, detail));
    _keep_failure_picture(run, n, record, shot);
    log(fmt::format("【{}】处理建议：{}", name, report.advice));
}

PublishScheduler::RowAttempts PublishScheduler::_attempt_row(AccountRunState& run, int index, const Json& row) {
    const std::string& name = run.name();
    const int n = index + 1;
    WaitClock& wait = clock();
    RowAttempts out;
    out.started_at = now_epoch_seconds();
    const double check_budget = options_.timings.verify_after_submit_s;

    // An attempt of an earlier run that never got an outcome may have
    // reached the platform: it is looked for, with the check's own budget,
    // and never uploaded again unless the operator says it did not.
    auto open = run.open_attempts.find(index);
    if (open != run.open_attempts.end() && open->second.before_click) {
        // Ended (a kill, a lost browser) before the post button was pressed:
        // the platform cannot have it.
        log(fmt::format("【{}】第 {} 条上次执行在点击发布前中断，尚未提交作品，正在重新上传", name, n));
        if (run.verify_only) return out;
    } else if (open != run.open_attempts.end()) {
        out.started_at = open->second.started_at;
        out.post_clicked = true;
        // Found and kept by a run killed before it journalled the outcome.
        const std::vector<ConfirmedWork> works = read_account_works(run.works_path);
        if (const ConfirmedWork* kept = work_of_attempt(works, run.sheet_path, run.generation, index, out.started_at)) {
            out.submitted = true;
            out.snapshot = CreatorSnapshot{kept->marker, replace_all(kept->marker, "|", " ")};
            out.occurrence = kept->occurrence;
            log(fmt::format("【{}】第 {} 条已在作品时间线中确认，无需重复上传", name, n));
            return out;
        }
        log(fmt::format("【{}】第 {} 条上次执行已开始但没有结果，正在先检查作品时间线，避免重复发布", name, n));
        _report_stage(run, RUN_STAGE_VERIFYING);
        CreatorVerification look = _look_for_own_work(run, index, row, out.started_at, check_budget, true);
        if (look.confirmed) {
            out.submitted = true;
            out.snapshot = look.snapshot;
            out.occurrence = look.occurrence;
            log(fmt::format("【{}】第 {} 条已在作品时间线中确认，无需重复上传", name, n));
            return out;
        }
        out.unknown = true;
        out.detail = fmt::format("上次执行（{}）已开始，但作品列表中仍没有找到本条作品", attempt_time_text(out.started_at));
        return out;
    }
    if (run.verify_only) return out;

    const Json task{{ACCOUNT_NAME_HEADER, name}};
    for (int attempt = 1; attempt <= 2; ++attempt) {
        _report_stage(run, RUN_STAGE_UPLOADING);
        out.started_at = now_epoch_seconds();
        // On disk before the upload: a kill from here on leaves the next run
        // to look on the content page first.
        if (run.journal) run.journal->attempt_started(index, out.started_at, run.last_marker);
        run.adapter->before_post_click = [&run, index] {
            if (run.journal) run.journal->post_clicking(index, now_epoch_seconds());
        };
        VideoTaskResult result = Main::runVideoTask(*run.adapter, task, index, row, run.page(), wait);
        out.submitted = result.ok();
        out.post_clicked = result.post_clicked();
        out.detail = trim(result.text());
        if (out.detail.empty()) out.detail = "发布流程未完成";
        out.location_failure = !out.submitted && is_location_failure(out.detail);
        if (result.lost_browser()) {
            // Nothing can be looked at or retried in a browser that is gone;
            // after the post click the platform may have the post.
            out.unreachable = true;
            out.unknown = out.post_clicked;
            return out;
        }
        // The upload page as the step left it; a look at the content page
        // below navigates away.
        if (!out.submitted && !stop_requested()) out.shot = _capture_failure(run);
        if (!out.submitted && !stop_requested()) {
            // Chrome's error page in place of the upload page: the proxy or
            // the network failed, whatever control the step was waiting for.
            std::string failure;
            try {
                failure = _load_failure(run, run.page().url(READ_TIMEOUT), run.page().body_text(READ_TIMEOUT), {});
            } catch (const CdpDisconnected& lost) {
                out.detail = lost.what();
                out.unreachable = true;
                out.unknown = out.post_clicked;
                return out;
            } catch (const std::exception&) {
            }
            if (!failure.empty()) {
                out.detail = failure;
                out.unreachable = true;
                out.unknown = out.post_clicked;
                return out;
            }
        }
        if (!out.submitted && !stop_requested() && out.post_clicked) {
            // The post button was pressed: the platform may list the work
            // late. The look gets the check's own budget, and a work not
            // found is unknown, never a reason to upload again.
            log(fmt::format("【{}】第 {} 条点击发布后未明确返回成功，正在按核验时限检查作品时间线，避免重复发布", name, n));
            CreatorVerification look = _look_for_own_work(run, index, row, out.started_at, check_budget, true);
            if (look.confirmed) {
                out.submitted = true;
                out.snapshot = look.snapshot;
                out.occurrence = look.occurrence;
                log(fmt::format("【{}】第 {} 条已在作品时间线中确认，无需重复上传", name, n));
                return out;
            }
            if (!stop_requested()) {
                out.unknown = true;
                out.detail = out.detail + "；核验时限内作品列表中没有找到本条作品";
            }
            return out;
        }
        if (!out.submitted && !stop_requested() && !out.location_failure) {
            log(fmt::format("【{}】第 {} 条首次流程未明确返回成功，正在先检查是否已经提交，避免重复发布", name, n));
            _report_stage(run, RUN_STAGE_VERIFYING);
            CreatorVerification look =
                _look_for_own_work(run, index, row, out.started_at, options_.timings.verify_before_retry_s, false);
            if (look.confirmed) {
                out.submitted = true;
                out.snapshot = look.snapshot;
                out.occurrence = look.occurrence;
                log(fmt::format("【{}】第 {} 条已在作品时间线中确认，无需重复上传", name, n));
                return out;
            }
        } else if (!out.submitted && out.location_failure) {
            log(fmt::format("【{}】第 {} 条在位置挂载阶段失败，尚未提交作品，跳过作品列表核验", name, n));
        }
        if (out.submitted || attempt == 2 || stop_requested()) return out;
        log(fmt::format("【{}】第 {} 条第一次执行失败：{}；确认未提交，正在重新打开发布页进行第 2 次重试", name, n,
                        out.detail));
        _open_upload_page(run);
        wait.sleep(options_.timings.retry_pause_s);
    }
    return out;
}

bool PublishScheduler::_publish_row(AccountRunState& run, size_t position) {
    const std::string& name = run.name();
    const int index = static_cast<int>(task_row_index(run.rows[position], static_cast<long long>(position)));
    const int n = index + 1;
    if (!run.account_set.count(index) || run.completed.count(index)) return true;
    // A look only: rows without an attempt of unknown outcome are not touched.
    if (run.verify_only) {
        const auto open = run.open_attempts.find(index);
        if (open == run.open_attempts.end() || open->second.before_click) return true;
    }
    if (daily_limit_reached(run.published_today + run.success, run.limit, run.timed_mode)) {
        run.daily_limit_reached = true;
        log(fmt::format("【{}】本任务今日累计已发布 {} 条，达到每天 {} 条上限，剩余内容明天可继续", name,
                        run.published_today + run.success, run.limit));
        return false;
    }
    wait_if_paused();
    if (stop_requested()) return false;

    Json row = run.rows[position];
    const std::string source_media = cell(row, MEDIA_PATH_HEADER);
    try {
        run.adapter->configure_for_row(row, run.settings);
        auto [media, is_cloud] = _resolve_cloud_media(run.settings, index, source_media, name);
        row[MEDIA_PATH_HEADER] = media;
        const std::string time_cell = cell(row, PUBLISH_TIME_HEADER);
        std::string note;
        if (!time_cell.empty() && time_cell != PUBLISH_MODE_MONITOR && time_cell != PUBLISH_MODE_IMMEDIATE)
            note = "；TikTok后台定时 " + time_cell;
        const std::string media_name = file_name_of(media);
        log(fmt::format("【{}】准备第 {} 条：{}{}", name, n, media_name, note));
        // This system publishes videos only; a picture row fails plainly
        // instead of being handed to a video upload it cannot pass.
        if (is_image_media(media))
            throw AppError(fmt::format("本系统只发布视频，图文素材无法发布：{}。请把该行换成视频文件后重试。", media_name));

        RowAttempts attempts = _attempt_row(run, index, row);

        // A stop leaves the row uncounted, whatever the step reported. Its
        // attempt stays open in the journal: a submission the stop cut short
        // is looked for on the content page before the row is uploaded again.
        if (stop_requested()) {
            log(fmt::format("【{}】第 {} 条已停止，没有计入发布成功", name, n));
            if (attempts.submitted || attempts.post_clicked) {
                // Not untried: its outcome is what nobody knows yet.
                ++run.pending;
                log(fmt::format("【{}】第 {} 条已提交但尚未核验，结果未知；下次执行会先在作品时间线中查找，避免重复发布",
                                name, n));
            }
            return false;
        }

        if (attempts.unknown) {
            _leave_unknown(run, index, media, media_name, attempts.detail);
            return false;
        }

        if (!attempts.submitted) {
            ++run.failed;
            PublishFailureReport report = explain_publish_failure(attempts.detail, row);
            report.row = n;
            report.media = media_name;
            run.last_failure = report;
            // Every attempt of the row stopped before the post button.
            if (run.journal) run.journal->row_failed(index, now_epoch_seconds(), report.to_json(), attempts.post_clicked);
            const FailureShot shot = attempts.shot.taken() ? attempts.shot : _capture_failure(run);
            auto record = _record_publish_result(run.sheet_path, run.account, index, media, PUBLISH_STATUS_FAILED, report);
            log(fmt::format("【{}】第 {} 条发布失败", name, n));
            _keep_failure_picture(run, n, record, shot);
            _log_failure_report(name, report);
            return false;
        }

        // The content page decides whether the submission counts.
        if (!attempts.snapshot) {
            log(fmt::format("【{}】第 {} 条已提交，正在读取第一条非置顶作品进行首次核验", name, n));
            _report_stage(run, RUN_STAGE_VERIFYING);
            CreatorVerification look = _look_for_own_work(run, index, row, attempts.started_at,
                                                          options_.timings.verify_after_submit_s, true);
            // A stop during the look leaves the outcome unknown, exactly as a
            // stop during the step: nothing recorded, the journal's attempt
            // stays open, and the next run looks before it uploads.
            if (!look.confirmed && stop_requested()) {
                ++run.pending;
                log(fmt::format("【{}】第 {} 条已停止，没有计入发布成功", name, n));
                log(fmt::format("【{}】第 {} 条已提交但尚未核验，结果未知；下次执行会先在作品时间线中查找，避免重复发布",
                                name, n));
                return false;
            }
            if (!look.confirmed) {
                // A content page that never loaded (the proxy or the network
                // failed after the submission) is named as the cause: it is
                // no verdict on the post.
                std::string unreachable;
                try {
                    unreachable =
                        _load_failure(run, run.page().url(READ_TIMEOUT), run.page().body_text(READ_TIMEOUT), {});
                } catch (const std::exception&) {
                }
                if (unreachable.empty() && !stop_requested()) {
                    // A proxy that stalls leaves the last page in place while
                    // the content page never commits: one more navigation
                    // says whether the page can be reached at all.
                    std::string navigation_error;
                    bool timed_out = false;
                    try {
                        run.page().navigate(options_.browser.creator_manage_url(), LoadMode::none,
                                            ms_of(options_.timings.navigate_timeout_s));
                    } catch (const CdpTimeout& error) {
                        timed_out = true;
                        navigation_error = error.what();
                    } catch (const std::exception& error) {
                        navigation_error = error.what();
                    }
                    try {
                        unreachable = _load_failure(run, run.page().url(READ_TIMEOUT), run.page().body_text(READ_TIMEOUT),
                                                    navigation_error);
                    } catch (const std::exception&) {
                    }
                    if (unreachable.empty() && timed_out && run.proxy)
                        unreachable = fmt::format(
                            "代理连接失败：账号“{}”经代理“{}”（{}）打不开创作者中心：代理在 {:.0f} 秒内没有应答。已停止，没有改用本机直连。",
                            run.name(), run.proxy->name, run.proxy->server(), options_.timings.navigate_timeout_s);
                }
                if (!unreachable.empty()) {
                    // Still unknown, but the operator reads the real cause.
                    PublishFailureReport cause = explain_publish_failure(unreachable, row);
                    cause.reason = "待核验：" + unreachable + "本条已经提交，但作品页打不开，无法核验是否发布成功。";
                    cause.advice += "重新开始前请先在创作者中心确认该视频是否已经发布，避免重复发布。";
                    log(fmt::format("【{}】第 {} 条已提交，但作品页打不开，无法核验：{}", name, n, unreachable));
                    _leave_unknown(run, index, media, media_name, "已提交，但作品页打不开", &cause);
                    return false;
                }
                // The platform may list the work late: unknown, not failed.
                log(fmt::format("【{}】第 {} 条连续两次未通过发布核验；当前第一条非置顶作品为“{}”", name, n,
                                look.snapshot.label.empty() ? "无法识别" : look.snapshot.label));
                _leave_unknown(run, index, media, media_name, "已提交，但连续两次未在作品列表中找到本条作品");
                return false;
            }
            attempts.snapshot = look.snapshot;
            attempts.occurrence = look.occurrence;
        }

        run.last_marker = attempts.snapshot->marker;
        ++run.success;
        ++run.turn_successes;
        run.completed.insert(index);
        // The success record, keyed by its attempt and timed now, goes into
        // the journal line too: whatever happens to this process or to the
        // database from here on, the record is written once, by this worker
        // or by whoever reads the journal next.
        NewPublishRecord success = _publish_record(run.sheet_path, run.account, index, media, PUBLISH_STATUS_SUCCESS);
        success.attempt_key = publish_attempt_key(success.task_path, success.account_name, index, attempts.started_at);
        success.created_at = PublishRecordStore::now_text();
        // On disk before the window hears of it: first the work, so that it
        // never confirms another row of the account, then the row.
        _keep_confirmed_work(run, index, attempts.started_at, *attempts.snapshot, attempts.occurrence);
        if (run.journal)
            run.journal->row_confirmed(index, now_epoch_seconds(), run.last_marker, journal_record_json(success));
        _report_progress(run.sheet_path, run.completed, run.total);
        if (_add_publish_record(success, name)) {
            if (run.journal) try {
                    run.journal->record_written(index, success.attempt_key);
                } catch (const std::exception&) {
                    // A later replay finds the record under its key and adds nothing.
                }
        } else if (run.journal) {
            log(fmt::format("【{}】第 {} 条的成功记录已保存在发布日志中，稍后会自动补写到发布记录", name, n));
        }
        log(fmt::format("【{}】第 {} 条发布成功；最新作品已更新为：{}", name, n,
                        attempts.snapshot->label.empty() ? "已识别新作品" : attempts.snapshot->label));

        _remove_published_file(run, index, media, source_media, is_cloud);
        if (run.verify_only) return true;

        // A timed run is let start at the limit (its rows wait for their own
        // times) but, like every run, ends once it has published up to it.
        const bool reached = daily_limit_reached(run.published_today + run.success, run.limit, false);
        if (run.remaining() > 0 && !reached) {
            std::uniform_int_distribution<int> pick(run.range.lower, std::max(run.range.lower, run.range.upper));
            const auto waiting = [this, &run](double next_at) { _report_stage(run, RUN_STAGE_WAITING, next_at); };
            if (!_wait_publish_interval(name, pick(run.random), run.range, waiting)) return false;
        }
        if (reached) {
            run.daily_limit_reached = true;
            log(fmt::format("【{}】本任务今日累计已发布 {} 条，达到每天 {} 条上限，已自动停止本任务今天的剩余内容", name,
                            run.published_today + run.success, run.limit));
            return false;
        }
        if (run.max_items && run.turn_successes >= std::max(1, *run.max_items)) {
            log(fmt::format("【{}】本轮已发布 {} 条；剩余 {} 条，正在切换到下一个账号", name, run.turn_successes,
                            run.remaining()));
            return false;
        }
        return true;
    } catch (const CloudDownloadStopped&) {
        log(fmt::format("【{}】第 {} 条云端素材下载已停止，没有计入发布失败", name, n));
        return false;
    } catch (const std::exception& e) {
        ++run.failed;
        const std::string current = cell(row, MEDIA_PATH_HEADER);
        PublishFailureReport report = explain_publish_failure(e.what(), row);
        report.row = n;
        report.media = file_name_of(current);
        run.last_failure = report;
        try {
            if (run.journal) run.journal->row_failed(index, now_epoch_seconds(), report.to_json());
        } catch (const std::exception&) {
            // The record and the log still tell the operator.
        }
        std::string recorded = !current.empty() ? current : file_name_of(current);
        if (recorded.empty()) recorded = "未知素材";
        const FailureShot shot = _capture_failure(run);
        auto record = _record_publish_result(run.sheet_path, run.account, index, recorded, PUBLISH_STATUS_FAILED, report);
        log(fmt::format("【{}】第 {} 条执行异常", name, n));
        _keep_failure_picture(run, n, record, shot);
        _log_failure_report(name, report);
        return false;
    }
}

void PublishScheduler::_remove_published_file(AccountRunState& run, int index, const std::string& media,
                                              const std::string& source_media, bool is_cloud) {
    const std::string& name = run.name();
    std::error_code ec;
    if (!(is_cloud || run.delete_after_publish) || !fs::is_regular_file(path_from_text(media), ec) ||
        !has_extension(media, VIDEO_EXTENSIONS))
        return;
    const std::string media_name = file_name_of(media);
    std::error_code removal;
    fs::remove(path_from_text(media), removal);
    if (removal) {
        log(fmt::format("【{}】视频已发布，但删除源视频失败：{}；{}", name, media, removal.message()));
        return;
    }
    log(is_cloud ? fmt::format("【{}】发布成功后已清理云端素材缓存：{}", name, media_name)
                 : fmt::format("【{}】发布成功后已删除源视频：{}", name, media_name));
    // Cloud rows stay: their cache file is the only thing removed.
    if (is_cloud || !run.delete_after_publish) return;
    try {
        int sheet_row = TaskService::clear_task_row_contents(run.sheet_path, index, name, source_media);
        log(fmt::format("【{}】已清除任务表格第 {} 行内容（保留原行号）", name, sheet_row));
    } catch (const std::exception& e) {
        log(fmt::format("【{}】源视频已删除，但清除任务表格对应行失败：{}", name, operator_message(e)));
    }
}

}  // namespace orvane
