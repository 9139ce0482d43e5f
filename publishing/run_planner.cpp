#include "publishing/run_planner.h"

#include <algorithm>

namespace orvane {

std::string combined_sheet_state(const std::vector<std::string>& key_states) {
    for (const char* winner : {RUN_STATE_RUNNING, RUN_STATE_PAUSED, RUN_STATE_QUEUED, RUN_STATE_FAILED, RUN_STATE_LIMIT})
        if (std::find(key_states.begin(), key_states.end(), winner) != key_states.end()) return winner;
    if (!key_states.empty() &&
        std::all_of(key_states.begin(), key_states.end(), [](const std::string& s) { return s == RUN_STATE_DONE; }))
        return RUN_STATE_DONE;
    if (std::find(key_states.begin(), key_states.end(), RUN_STATE_STOPPED) != key_states.end()) return RUN_STATE_STOPPED;
    return RUN_STATE_IDLE;
}

std::string RunPlanner::state(const std::string& key) const {
    const auto it = states_.find(key);
    return it == states_.end() ? RUN_STATE_IDLE : it->second;
}

void RunPlanner::set_state(const std::string& key, const std::string& state) { states_[key] = state; }

bool RunPlanner::is_queued(const std::string& key) const { return queued_pairs_.count(key) > 0; }

bool RunPlanner::is_running(const std::string& key) const {
    const auto it = running_.find(key);
    return it != running_.end() && !it->second.reported;
}

std::vector<std::string> RunPlanner::running_keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : running_)
        if (!entry.reported) keys.push_back(key);
    return keys;
}

std::vector<std::string> RunPlanner::worker_keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : running_) keys.push_back(key);
    return keys;
}

void RunPlanner::remove_queued(const std::string& key) {
    queue_.erase(std::remove(queue_.begin(), queue_.end(), key), queue_.end());
    queued_pairs_.erase(key);
}

void RunPlanner::release(const Pair& pair) {
    auto account = busy_accounts_.find(pair.account);
    if (account != busy_accounts_.end()) busy_accounts_.erase(account);
    if (pair.logical_task_id.empty()) return;
    auto task = busy_tasks_.find(pair.logical_task_id);
    if (task != busy_tasks_.end()) busy_tasks_.erase(task);
}

RunPlanner::Refusal RunPlanner::enqueue(const Offer& offer) {
    const std::string& key = offer.pair.key;
    if (is_running(key) || is_queued(key)) return Refusal::active;
    if (offer.all_rows_completed) {
        states_[key] = RUN_STATE_DONE;
        return Refusal::completed;
    }
    if (offer.over_daily_limit) {
        states_[key] = RUN_STATE_LIMIT;
        return Refusal::daily_limit;
    }
    queue_.push_back(key);
    queued_pairs_[key] = offer.pair;
    states_[key] = RUN_STATE_QUEUED;
    return Refusal::none;
}

std::optional<RunPlanner::Pair> RunPlanner::next_start(int limit) {
    if (worker_count() >= limit) return std::nullopt;
    const auto pick = std::find_if(queue_.begin(), queue_.end(), [&](const std::string& key) {
        const Pair& pair = queued_pairs_.at(key);
        // A pair whose previous worker is still ending waits for it as well:
        // its account is busy until that process has been reaped.
        return !account_busy(pair.account) && (pair.logical_task_id.empty() || !task_busy(pair.logical_task_id)) &&
               !running_.count(key);
    });
    if (pick == queue_.end()) return std::nullopt;
    Pair pair = queued_pairs_.at(*pick);
    queued_pairs_.erase(*pick);
    queue_.erase(pick);
    busy_accounts_.insert(pair.account);
    if (!pair.logical_task_id.empty()) busy_tasks_.insert(pair.logical_task_id);
    running_[pair.key] = Running{pair, false};
    return pair;
}

void RunPlanner::started(const std::string& key) {
    if (running_.count(key)) states_[key] = RUN_STATE_RUNNING;
}

void RunPlanner::start_refused(const std::string& key) {
    const auto it = running_.find(key);
    if (it != running_.end()) {
        release(it->second.pair);
        running_.erase(it);
    }
    states_[key] = RUN_STATE_FAILED;
}

RunPlanner::Outcome RunPlanner::reported(const std::string& key, const Report& report) {
    const auto it = running_.find(key);
    if (it == running_.end() || it->second.reported) return Outcome::stopped;
    it->second.reported = true;
    if (state(key) == RUN_STATE_STOPPED) return Outcome::stopped;
    if (!report.failed && report.pending_rows > 0) {
        states_[key] = RUN_STATE_PENDING;
        return Outcome::finished;
    }
    if (report.failed || report.failed_rows > 0) {
        states_[key] = RUN_STATE_FAILED;
        return Outcome::finished;
    }
    if (!report.limit_reached && report.another_turn_wanted) {
        if (!is_queued(key)) {
            queue_.push_back(key);
            queued_pairs_[key] = it->second.pair;
        }
        states_[key] = RUN_STATE_QUEUED;
        return Outcome::requeued;
    }
    states_[key] = report.limit_reached ? RUN_STATE_LIMIT : RUN_STATE_DONE;
    return Outcome::finished;
}

void RunPlanner::gone(const std::string& key) {
    const auto it = running_.find(key);
    if (it == running_.end()) return;
    release(it->second.pair);
    running_.erase(it);
}

RunPlanner::StopPlan RunPlanner::stop(const std::vector<std::string>& keys) {
    StopPlan plan;
    for (const std::string& key : keys) {
        if (is_queued(key)) {
            remove_queued(key);
            plan.removed.push_back(key);
            states_[key] = RUN_STATE_STOPPED;
        }
        if (is_running(key)) {
            plan.stopped.push_back(key);
            states_[key] = RUN_STATE_STOPPED;
        }
    }
    return plan;
}

RunPlanner::StopPlan RunPlanner::stop_all() {
    std::vector<std::string> keys = queue_;
    for (const std::string& key : running_keys()) keys.push_back(key);
    return stop(keys);
}

std::vector<std::string> RunPlanner::pause(const std::vector<std::string>& keys) {
    std::vector<std::string> paused;
    for (const std::string& key : keys) {
        // A stopped pair waits for its last message; it is neither paused
        // nor running again.
        if (!is_running(key) || state(key) == RUN_STATE_STOPPED) continue;
        states_[key] = RUN_STATE_PAUSED;
        paused.push_back(key);
    }
    return paused;
}

std::vector<std::string> RunPlanner::resume(const std::vector<std::string>& keys) {
    std::vector<std::string> resumed;
    for (const std::string& key : keys) {
        if (!is_running(key) || state(key) == RUN_STATE_STOPPED) continue;
        states_[key] = RUN_STATE_RUNNING;
        resumed.push_back(key);
    }
    return resumed;
}

RunPlanner::StopPlan RunPlanner::shut_down() {
    StopPlan plan;
    plan.removed = queue_;
    queue_.clear();
    queued_pairs_.clear();
    plan.stopped = running_keys();
    return plan;
}

std::map<std::string, std::string> RunPlanner::exchange_states(std::map<std::string, std::string> states) {
    states_.swap(states);
    return states;
}

void RunPlanner::forget(const std::string& key) {
    if (running_.count(key)) return;
    remove_queued(key);
    states_.erase(key);
}

std::string shown_sheet_state(const std::string& live_state, const StoredSheetFacts& facts) {
    // An attempt of unknown outcome outlasts the end of the run that left it.
    const bool live = live_state == RUN_STATE_QUEUED || live_state == RUN_STATE_RUNNING || live_state == RUN_STATE_PAUSED;
    if (facts.pending > 0 && !live) return RUN_STATE_PENDING;
    if (!live_state.empty() && live_state != RUN_STATE_IDLE) return live_state;
    if (facts.stopped) return RUN_STATE_STOPPED;
    if (facts.has_error) return RUN_STATE_FAILED;
    if (facts.total > 0 && facts.published >= facts.total) return RUN_STATE_DONE;
    if (facts.limit_reached_today) return RUN_STATE_LIMIT;
    return RUN_STATE_IDLE;
}

}  // namespace orvane
