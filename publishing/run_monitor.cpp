#include "publishing/run_monitor.h"

#include "common/app_info.h"
#include "common/text.h"
#include "platform/calendar.h"
#include "publishing/task_run_queue.h"
#include "publishing/tasks_page_model.h"
#include "store/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace orvane {

std::string run_stage_text(const std::string& stage) {
    if (stage == RUN_STAGE_CONNECTING) return "连接浏览器";
    if (stage == RUN_STAGE_UPLOADING) return "上传中";
    if (stage == RUN_STAGE_VERIFYING) return "核验中";
    if (stage == RUN_STAGE_WAITING) return "等待下一条";
    return {};
}

MonitoredPair& RunMonitor::entry(const std::string& key) {
    auto [it, added] = pairs_.try_emplace(key);
    if (added) it->second.sequence = next_sequence_++;
    return it->second;
}

void RunMonitor::seen(const std::string& key) {
    entry(key);
    ++revision_;
}

void RunMonitor::started(const std::string& key, double now) {
    MonitoredPair& pair = entry(key);
    // A new turn of the pair: its stage starts over, while the row times of
    // its earlier turns still say how long a row takes.
    pair.report.reset();
    pair.row_started_at.reset();
    pair.started_at = now;
    pair.stage_since = now;
    ++revision_;
}

void RunMonitor::reported(const std::string& key, const RunStageReport& report, double now) {
    MonitoredPair& pair = entry(key);
    // A row is done once a report names a later row or its wait: the time
    // from its first upload to then is what a row takes.
    const bool moved_on = report.row > pair.row_started || report.stage == RUN_STAGE_WAITING;
    if (pair.row_started_at && moved_on && report.stage != RUN_STAGE_CONNECTING) {
        pair.row_seconds_sum += std::max(0.0, now - *pair.row_started_at);
        ++pair.rows_timed;
        pair.row_started_at.reset();
    }
    if (report.stage == RUN_STAGE_UPLOADING && (!pair.row_started_at || report.row != pair.row_started)) {
        pair.row_started_at = now;
        pair.row_started = report.row;
    }
    pair.report = report;
    pair.stage_since = now;
    ++revision_;
}

void RunMonitor::forget(const std::string& key) {
    if (pairs_.erase(key)) ++revision_;
}

void RunMonitor::keep_only(const std::vector<std::string>& keys) {
    for (auto it = pairs_.begin(); it != pairs_.end();) {
        if (std::find(keys.begin(), keys.end(), it->first) == keys.end()) {
            it = pairs_.erase(it);
            ++revision_;
        } else {
            ++it;
        }
    }
}

std::vector<std::string> RunMonitor::keys() const {
    std::vector<std::string> out;
    out.reserve(pairs_.size());
    for (const auto& [key, pair] : pairs_) out.push_back(key);
    return out;
}

const MonitoredPair* RunMonitor::find(const std::string& key) const {
    const auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : &it->second;
}

std::optional<double> RunMonitor::estimated_end(const MonitoredPair& pair, double now) {
    if (!pair.report || pair.rows_timed == 0) return std::nullopt;
    const RunStageReport& r = *pair.report;
    const double row = pair.row_seconds_sum / pair.rows_timed;
    const double wait = (static_cast<double>(r.interval_lower) + static_cast<double>(r.interval_upper)) / 2;
    const double left = static_cast<double>(std::max<long long>(1, r.left));
    if (r.stage == RUN_STAGE_WAITING) {
        const double next = r.next_at.value_or(pair.stage_since);
        return std::max(now, next) + left * row + (left - 1) * wait;
    }
    if (r.stage == RUN_STAGE_UPLOADING || r.stage == RUN_STAGE_VERIFYING) {
        const double began = pair.row_started_at.value_or(pair.stage_since);
        return std::max(now, began + row) + (left - 1) * (wait + row);
    }
    return now + left * row + (left - 1) * wait;
}

std::string local_clock_text(double epoch_seconds) {
    const std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
    std::tm parts{};
    local_time_parts(&t, &parts);
    return fmt::format("{:02}:{:02}:{:02}", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string all_pairs_ended_text(double at) {
    return fmt::format("全部排队任务已经执行结束（{}）", local_clock_text(at));
}

namespace {

std::string stem_of(const std::string& path) {
    try {
        return path_text(path_from_text(path).stem());
    } catch (...) {
        return path;
    }
}

}  // namespace

std::vector<MonitorLine> run_monitor_lines(const TaskRunQueue& queue, double now) {
    const RunMonitor& monitor = queue.monitor();
    // Running pairs first, then the queued, then the ended; each group in
    // the order the pairs were first seen.
    std::vector<std::pair<std::pair<int, long long>, MonitorLine>> ordered;
    for (const std::string& key : monitor.keys()) {
        const MonitoredPair& pair = *monitor.find(key);
        MonitorLine line;
        line.key = key;
        const auto [path, account] = account_task_parts(key);
        line.account = account;
        line.task = stem_of(path);
        if (pair.report && pair.report->rows > 0)
            line.progress = fmt::format("第 {} / {} 条", pair.report->row, pair.report->rows);
        line.next_post = "—";
        line.estimated_end = "—";
        const std::string state = queue.run_state(key);
        if (queue.is_running(key)) {
            line.active = true;
            line.stage = pair.report ? run_stage_text(pair.report->stage) : "启动中";
            line.stage_color = task_state_color(RUN_STATE_RUNNING);
            if (state == RUN_STATE_PAUSED) {
                line.stage = "已暂停";
                line.stage_color = task_state_color(RUN_STATE_PAUSED);
            }
            if (pair.report && pair.report->stage == RUN_STAGE_WAITING && pair.report->next_at) {
                line.next_post_at = pair.report->next_at;
                const long long in = std::max(0LL, static_cast<long long>(std::ceil(*pair.report->next_at - now)));
                line.next_post = fmt::format("{}（{} 秒后）", local_clock_text(*pair.report->next_at), in);
            }
            line.estimated_end_at = RunMonitor::estimated_end(pair, now);
            line.estimated_end =
                line.estimated_end_at ? "约 " + local_clock_text(*line.estimated_end_at).substr(0, 5) : "估算中";
        } else if (queue.is_queued(key)) {
            line.active = true;
            // A pair queued again after its turn of an interval sheet.
            line.stage = pair.report ? "等待下一轮" : "排队中";
            line.stage_color = task_state_color(RUN_STATE_QUEUED);
        } else {
            const bool known = !state.empty() && state != RUN_STATE_IDLE;
            line.stage = known ? "已结束：" + state : "已结束";
            line.stage_color = task_state_color(known ? state : RUN_STATE_IDLE);
            line.estimated_end = "已结束";
        }
        const int group = !line.active ? 2 : queue.is_running(key) ? 0 : 1;
        ordered.emplace_back(std::make_pair(group, pair.sequence), std::move(line));
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<MonitorLine> lines;
    lines.reserve(ordered.size());
    for (auto& [sequence, line] : ordered) lines.push_back(std::move(line));
    return lines;
}

}  // namespace orvane
