#pragma once

// What the run queue writes into one configuration store: the progress of
// task sheets, today's counts and the task errors. There is one for the real
// store and one for the rehearsal's. A failed save never leaves here as an
// exception (it would cross the window's timer and end the program with
// every worker): the changes stay in memory, pending for the next save, and
// the failure comes back as a value from the end of the batch.

#include "common/json.h"
#include "store/json_store.h"

#include <optional>
#include <set>
#include <string>

namespace orvane {

// Whether the workers' reports of their accounts (sign-in state, name) are
// kept: a rehearsal's workers sign in to the studio on this machine, which
// says nothing about the real accounts.
enum class AccountUpdates { kept, ignored };

class RunBookkeeping {
public:
    explicit RunBookkeeping(JsonStore& store, AccountUpdates accounts = AccountUpdates::kept)
        : store_(store), accounts_(accounts) {}
    RunBookkeeping(const RunBookkeeping&) = delete;
    RunBookkeeping& operator=(const RunBookkeeping&) = delete;

    JsonStore& store() { return store_; }
    const JsonStore& store() const { return store_; }

    // Holds the store's saves until it ends, so that the changes of one poll
    // or one start cost one write. Batches nest; the outermost one writes.
    class Batch {
    public:
        Batch(RunBookkeeping& books, JsonStore::Write write);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        // Ends the batch; the failure of its save (or of an earlier write
        // behind, or of a change inside it), empty when none.
        std::string finish();

    private:
        RunBookkeeping& books_;
        std::optional<JsonStore::SaveBatch> batch_;
    };

    TaskProgress progress(const std::string& task_name, int total) const;
    // Today's count of the account's pairs of the task (seeded once a day by
    // the rows already completed, as the store does).
    int daily_published(const std::string& task_name, int seed, const std::string& account);
    // The worker's completed rows merged into the stored ones.
    void merge_progress(const std::string& task_name, const std::set<int>& completed, int total);
    // The new count.
    int add_daily(const std::string& task_name, int increment, const std::string& account);
    // A worker's "account_update": its fields into the account store, unless
    // this bookkeeping ignores them. Raises AppError for fields that are no
    // account, and what the store raises.
    void update_account(const Json& fields, const std::string& previous_name);
    void set_error(const std::string& task_name, const Json& report);
    void clear_error(const std::string& task_name);
    // The operator's stop, kept across restarts (see JsonStore::task_stopped).
    void set_stopped(const std::string& task_name, bool stopped);
    // Today's daily limit ended the task (see JsonStore::task_limit_reached_today).
    void set_limit_reached(const std::string& task_name, bool reached);
    // The run options of a start (settings "max_workers" and "headless").
    void set_run_options(int max_workers, bool headless);
    // Once a save has succeeded after failures: the failure of a write
    // behind from the failing time, still unreported, is dropped, since
    // everything it held is on the disk now.
    void forget_earlier_failures();

private:
    template <class F>
    auto guarded(F&& change) -> decltype(change());
    JsonStore& store_;
    AccountUpdates accounts_;
    // The first failure since the outermost batch began.
    std::string failure_;
};

// The queue's one line about saves that fail: said when the failure begins
// (with what to do) and when the changes are on the disk again, never once a
// poll in between.
class SaveFailureNotice {
public:
    // The line to log for the result of one save; empty when nothing is new.
    std::string on_result(const std::string& failure);
    bool failing() const { return failing_; }

private:
    bool failing_ = false;
};

}  // namespace orvane
