#pragma once

// The live view of a run: one line per pair that runs, waits in the queue or
// has ended since the queue was last idle, with its account, task, current
// row, stage, the time of its next post and an estimate of its end. Fed by
// the workers' "stage" messages as the poll applies them; the lines are
// composed from what the queue knows at the moment they are asked for.

#include "publishing/account_worker.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class TaskRunQueue;

// "连接浏览器", "上传中", "核验中", "等待下一条"; empty for any other stage.
std::string run_stage_text(const std::string& stage);

// What the monitor keeps of one pair between two looks.
struct MonitoredPair {
    long long sequence = 0;  // the order pairs were first seen in
    std::optional<RunStageReport> report;
    double started_at = 0;     // the worker's start, seconds since the epoch
    double stage_since = 0;    // when the current stage's report arrived
    // When the row now uploading began (its first upload report).
    std::optional<double> row_started_at;
    long long row_started = 0;  // which row that was
    // Durations of this run's rows from their first upload to the report
    // that followed their confirmation.
    double row_seconds_sum = 0;
    int rows_timed = 0;
};

class RunMonitor {
public:
    // A worker started for the pair: a new run, measured afresh.
    void started(const std::string& key, double now);
    void reported(const std::string& key, const RunStageReport& report, double now);
    void forget(const std::string& key);
    // Keeps only the pairs named (the ones still queued or running).
    void keep_only(const std::vector<std::string>& keys);
    // A pair queued first in the current stretch of work.
    void seen(const std::string& key);
    const MonitoredPair* find(const std::string& key) const;
    std::vector<std::string> keys() const;
    // Every queued pair has ended: when, or nothing while work goes on.
    void set_all_ended(std::optional<double> at) { all_ended_at_ = at; }
    std::optional<double> all_ended_at() const { return all_ended_at_; }
    // Grows with every change, so that a view redraws only when needed.
    unsigned long long revision() const { return revision_; }

    // When the pair is likely to end: its rows left, each taking the mean of
    // this run's timed rows plus the mean wait between rows. Nothing before a
    // row of this run has been timed.
    static std::optional<double> estimated_end(const MonitoredPair& pair, double now);

private:
    MonitoredPair& entry(const std::string& key);
    std::map<std::string, MonitoredPair> pairs_;
    long long next_sequence_ = 0;
    std::optional<double> all_ended_at_;
    unsigned long long revision_ = 0;
};

// One line of the monitor.
struct MonitorLine {
    std::string key;
    std::string account;
    std::string task;      // the sheet's file name without extension
    std::string progress;  // "第 n / m 条", empty before the worker said
    std::string stage;     // "连接浏览器" ... "排队中", "已结束：已完成"
    std::string stage_color;
    std::optional<double> next_post_at;
    std::optional<double> estimated_end_at;
    std::string next_post;     // "10:32:15（35 秒后）", "—"
    std::string estimated_end;  // "约 10:45", "估算中", "已结束", "—"
    bool active = false;        // runs or waits in the queue
};

// The running pairs, then the queued, then the ended, each group in the
// order the pairs were first seen; ended pairs stay until the queue starts
// new work after an idle spell.
std::vector<MonitorLine> run_monitor_lines(const TaskRunQueue& queue, double now);

// "HH:MM:SS" of a local time.
std::string local_clock_text(double epoch_seconds);
// The short notice once every queued pair has ended.
std::string all_pairs_ended_text(double at);

}  // namespace orvane
