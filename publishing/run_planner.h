#pragma once

// The run queue's rules and nothing else: which pairs wait, which run, which
// account and which logical task are busy, and what each pair's run state is.
// No store, no processes, no clock: every fact arrives as an input and every
// answer goes back as a decision, so the rules are tested as a table.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane {

// ---- run states of a (task sheet, account) pair
inline constexpr const char* RUN_STATE_IDLE = "未开始";
inline constexpr const char* RUN_STATE_QUEUED = "排队中";
inline constexpr const char* RUN_STATE_RUNNING = "执行中";
inline constexpr const char* RUN_STATE_PAUSED = "已暂停";
inline constexpr const char* RUN_STATE_STOPPED = "已停止";
inline constexpr const char* RUN_STATE_DONE = "已完成";
inline constexpr const char* RUN_STATE_FAILED = "异常";
inline constexpr const char* RUN_STATE_LIMIT = "今日已达上限";
// A row may be on the platform and was not found there yet: nothing is
// uploaded again until it is found or the operator says it is not there.
inline constexpr const char* RUN_STATE_PENDING = "待核验";

class RunPlanner {
public:
    // One pair as the rules see it.
    struct Pair {
        std::string key;
        std::string account;          // trimmed
        std::string logical_task_id;  // empty: belongs to no task
    };
    // What the bookkeeping says about a pair offered to the queue.
    struct Offer {
        Pair pair;
        bool all_rows_completed = false;
        bool over_daily_limit = false;
    };
    enum class Refusal { none, active, completed, daily_limit };

    // What a worker's last message came to.
    struct Report {
        bool failed = false;          // a "failed" message, or a death without one
        long long failed_rows = 0;
        long long pending_rows = 0;   // rows left "待核验"
        bool limit_reached = false;
        // The pair takes turns (interval mode, a real run) and still has rows.
        bool another_turn_wanted = false;
    };
    enum class Outcome {
        requeued,   // back at the end of the queue
        finished,   // the state says how
        stopped,    // the operator's stop stays
    };

    // ---- inputs
    // Queued (state 排队中) unless the pair waits or runs already, all its
    // rows are done (已完成) or today's limit holds (今日已达上限).
    Refusal enqueue(const Offer& offer);
    // The next pair to start under `limit` running pairs, taken from the
    // queue with its account and logical task marked busy; nothing when no
    // queued pair may start now. Pairs passed over keep their places.
    std::optional<Pair> next_start(int limit);
    // The pair's worker process runs (执行中).
    void started(const std::string& key);
    // The pair never got a process (proxy refused, start failed, sheet gone):
    // 异常, and its account and task are free at once.
    void start_refused(const std::string& key);
    // The worker's last message (or its death without one). The account and
    // the task stay busy until `gone`.
    Outcome reported(const std::string& key, const Report& report);
    // The worker's process has been reaped: its account and task are free.
    void gone(const std::string& key);

    struct StopPlan {
        std::vector<std::string> removed;  // queued pairs dropped
        std::vector<std::string> stopped;  // running pairs whose worker must stop
    };
    // Of `keys`, queued pairs leave the queue and running ones are to be
    // stopped; each becomes 已停止.
    StopPlan stop(const std::vector<std::string>& keys);
    // Every queued and running pair, as stop() does.
    StopPlan stop_all();
    // Running pairs of `keys` that are neither stopped nor ending.
    std::vector<std::string> pause(const std::vector<std::string>& keys);
    std::vector<std::string> resume(const std::vector<std::string>& keys);
    // The window closes: the queue is emptied; the running pairs are given
    // back for their workers to be ended. States are left as they are.
    StopPlan shut_down();
    // A pair's state set from outside the rules (the wizard stops an edited
    // task's pairs).
    void set_state(const std::string& key, const std::string& state);
    // The pair leaves the queue and its state is forgotten (a deleted sheet);
    // a running pair is left alone.
    void forget(const std::string& key);
    // The states of another world take the place of these, which are given
    // back: the queue keeps one set per world (real runs, rehearsals) so that
    // a verdict of one is never shown as the other's. Queue and running pairs
    // are left as they are.
    std::map<std::string, std::string> exchange_states(std::map<std::string, std::string> states);

    // ---- what the rules hold
    std::string state(const std::string& key) const;
    const std::map<std::string, std::string>& states() const { return states_; }
    const std::vector<std::string>& queued() const { return queue_; }
    bool is_queued(const std::string& key) const;
    // A worker runs and has not sent its last message.
    bool is_running(const std::string& key) const;
    // A worker process exists for the pair (running, or ending after its
    // last message until it is reaped).
    bool has_worker(const std::string& key) const { return running_.count(key) > 0; }
    // Pairs with a worker process; each takes one place under the limit.
    int worker_count() const { return static_cast<int>(running_.size()); }
    std::vector<std::string> running_keys() const;
    // Pairs with a worker process, ending ones included.
    std::vector<std::string> worker_keys() const;
    bool account_busy(const std::string& account) const { return busy_accounts_.count(account) > 0; }
    bool task_busy(const std::string& logical_task_id) const { return busy_tasks_.count(logical_task_id) > 0; }

private:
    struct Running {
        Pair pair;
        bool reported = false;
    };
    void release(const Pair& pair);
    void remove_queued(const std::string& key);

    std::map<std::string, std::string> states_;
    std::vector<std::string> queue_;
    std::map<std::string, Pair> queued_pairs_;
    std::map<std::string, Running> running_;
    std::multiset<std::string> busy_accounts_;
    std::multiset<std::string> busy_tasks_;
};

// The sheet's state from the states of its keys: the first of 执行中, 已暂停,
// 排队中, 异常, 今日已达上限 present wins; else 已完成 when all are; else
// 已停止 when any is; else 未开始.
std::string combined_sheet_state(const std::vector<std::string>& key_states);

// What the store keeps of a sheet in one world, read when this program run
// has no verdict of its own for it.
struct StoredSheetFacts {
    bool stopped = false;    // the operator's stop was kept
    bool has_error = false;  // a task error is stored
    int published = 0;
    int total = 0;
    int pending = 0;  // attempts of unknown outcome the journals keep
    bool limit_reached_today = false;  // today's daily limit ended the task
};
// An attempt of unknown outcome reads 待核验 unless the pair is queued,
// running or paused; otherwise this run's combined state wins unless it is
// 未开始; then a kept stop reads 已停止, a stored error 异常, every row
// published 已完成, today's daily limit 今日已达上限, else 未开始.
std::string shown_sheet_state(const std::string& live_state, const StoredSheetFacts& facts);

}  // namespace orvane
