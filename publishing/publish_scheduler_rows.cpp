// One row of an account run: its media, at most two uploads with a look at
// the content page before a second one, the confirmation, the outcome's
// record and progress, the published file's removal and the pause before the
// next row.
#include "common/app_error.h"
#include "publishing/publish_scheduler_state.h"
#include "publishing/daily_limit.h"

#include "browser/page_health.h"
#include "publishing/creator_verification.h"
#include "tasks/task_service.h"

#include <fmt/format.h>

namespace orvane {

using namespace legacy_tiktok_v201;
using namespace publish_steps;

namespace {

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

PublishScheduler::RowAttempts PublishScheduler::_attempt_row(AccountRunState& run, int index, const Json& row) {
    const std::string& name = run.name();
    const int n = index + 1;
    WaitClock& wait = clock();
    RowAttempts out;
    out.started_at = now_epoch_seconds();
    const std::function<bool()> stopper = [this] { return stop_requested(); };

    // An attempt of an earlier run that never got an outcome may have
    // reached the platform: look before uploading the row again.
    auto open = run.open_attempts.find(index);
    if (open != run.open_attempts.end()) {
        log(fmt::format("【{}】第 {} 条上次执行已开始但没有结果，正在先检查作品时间线，避免重复发布", name, n));
        _report_stage(run, RUN_STAGE_VERIFYING);
        const std::string& previous =
            open->second.previous_marker.empty() ? run.last_marker : open->second.previous_marker;
        CreatorVerification look =
            _verify_recent_creator_work(run.page(), options_.browser, static_cast<std::time_t>(open->second.started_at),
                                        previous, options_.timings.verify_before_retry_s, wait, stopper);
        if (look.confirmed && look.snapshot.marker != run.last_marker) {
            out.submitted = true;
            out.snapshot = look.snapshot;
            out.started_at = open->second.started_at;
            log(fmt::format("【{}】第 {} 条已在作品时间线中确认，无需重复上传", name, n));
            return out;
        }
        // A look cut short by a stop proves nothing: no upload after it.
        if (stop_requested()) return out;
    }

    const Json task{{ACCOUNT_NAME_HEADER, name}};
    for (int attempt = 1; attempt <= 2; ++attempt) {
        _report_stage(run, RUN_STAGE_UPLOADING);
        out.started_at = now_epoch_seconds();
        // On disk before the upload: a kill from here on leaves the next run
        // to look on the content page first.
        if (run.journal) run.journal->attempt_started(index, out.started_at, run.last_marker);
        VideoTaskResult result = Main::runVideoTask(*run.adapter, task, index, row, run.page(), wait);
        out.submitted = result.ok();
        out.detail = trim(result.text());
        if (out.detail.empty()) out.detail = "发布流程未完成";
        out.location_failure = !out.submitted && is_location_failure(out.detail);
        if (result.lost_browser()) {
            // Nothing can be looked at or retried in a browser that is gone.
            out.unreachable = true;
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
                return out;
            } catch (const std::exception&) {
            }
            if (!failure.empty()) {
                out.detail = failure;
                out.unreachable = true;
                return out;
            }
        }
        if (!out.submitted && !stop_requested() && !out.location_failure) {
            log(fmt::format("【{}】第 {} 条首次流程未明确返回成功，正在先检查是否已经提交，避免重复发布", name, n));
            _report_stage(run, RUN_STAGE_VERIFYING);
            CreatorVerification look =
                _verify_recent_creator_work(run.page(), options_.browser, static_cast<std::time_t>(out.started_at),
                                            run.last_marker, options_.timings.verify_before_retry_s, wait, stopper);
            if (look.confirmed) {
                out.submitted = true;
                out.snapshot = look.snapshot;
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
            if (attempts.submitted)
                log(fmt::format("【{}】第 {} 条已提交但尚未核验，结果未知；下次执行会先在作品时间线中查找，避免重复发布",
                                name, n));
            return false;
        }

        if (!attempts.submitted) {
            ++run.failed;
            PublishFailureReport report = explain_publish_failure(attempts.detail, row);
            report.row = n;
            report.media = media_name;
            run.last_failure = report;
            // Only a location failure certainly stopped before the post button.
            if (run.journal)
                run.journal->row_failed(index, now_epoch_seconds(), report.to_json(), !attempts.location_failure);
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
            const auto started = static_cast<std::time_t>(attempts.started_at);
            const std::function<bool()> stopper = [this] { return stop_requested(); };
            CreatorVerification look = _verify_recent_creator_work(run.page(), options_.browser, started, run.last_marker,
                                                                   options_.timings.verify_after_submit_s, clock(), stopper);
            if (!look.confirmed && !stop_requested()) {
                log(fmt::format("【{}】第 {} 条首次核验暂未确认，正在刷新作品页进行第 2 次复核（不会重复上传）", name, n));
                look = _verify_recent_creator_work(run.page(), options_.browser, started, run.last_marker,
                                                   options_.timings.verify_after_submit_s, clock(), stopper);
            }
            // A stop during the look leaves the outcome unknown, exactly as a
            // stop during the step: nothing recorded, the journal's attempt
            // stays open, and the next run looks before it uploads.
            if (!look.confirmed && stop_requested()) {
                log(fmt::format("【{}】第 {} 条已停止，没有计入发布成功", name, n));
                log(fmt::format("【{}】第 {} 条已提交但尚未核验，结果未知；下次执行会先在作品时间线中查找，避免重复发布",
                                name, n));
                return false;
            }
            if (!look.confirmed) {
                ++run.failed;
                PublishFailureReport report;
                report.stage = "发布结果核验";
                report.reason = "连续两次未识别到本次提交后的新作品";
                report.advice =
                    "请先进入创作者中心确认该视频是否进入审核。若未发布，再切换可视模式重试；若已进入审核，请勿重复启动该行。";
                report.row = n;
                report.media = media_name;
                run.last_failure = report;
                // The post may still appear: the next run looks before uploading.
                if (run.journal) run.journal->row_failed(index, now_epoch_seconds(), report.to_json(), true);
                // The look ends back on the upload page; the evidence is the
                // content page without the work. The run stops here, so
                // leaving the upload page costs nothing.
                const FailureShot shot = _capture_failure(run, options_.browser.creator_manage_url());
                auto record =
                    _record_publish_result(run.sheet_path, run.account, index, media, PUBLISH_STATUS_FAILED, report);
                log(fmt::format("【{}】第 {} 条连续两次未通过发布核验；当前第一条非置顶作品为“{}”，任务已停止", name, n,
                                look.snapshot.label.empty() ? "无法识别" : look.snapshot.label));
                _keep_failure_picture(run, n, record, shot);
                log(fmt::format("【{}】处理建议：{}", name, report.advice));
                return false;
            }
            attempts.snapshot = look.snapshot;
        }

        run.last_marker = attempts.snapshot->marker;
        ++run.success;
        ++run.turn_successes;
        run.completed.insert(index);
        // On disk before the window hears of it.
        if (run.journal) run.journal->row_confirmed(index, now_epoch_seconds(), run.last_marker);
        _report_progress(run.sheet_path, run.completed, run.total);
        _record_publish_result(run.sheet_path, run.account, index, media, PUBLISH_STATUS_SUCCESS);
        log(fmt::format("【{}】第 {} 条发布成功；最新作品已更新为：{}", name, n,
                        attempts.snapshot->label.empty() ? "已识别新作品" : attempts.snapshot->label));

        _remove_published_file(run, index, media, source_media, is_cloud);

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
    if (!(is_cloud || run.delete_after_publish) || !fs::is_regular_file(media, ec) ||
        !has_extension(media, VIDEO_EXTENSIONS))
        return;
    const std::string media_name = file_name_of(media);
    std::error_code removal;
    fs::remove(media, removal);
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
