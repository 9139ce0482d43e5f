#pragma once

#include "common/json.h"
#include "platform/file_lock.h"
#include "platform/file_replace.h"
#include "publishing/publish_records.h"
#include "tasks/task_sheet_format.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvane {

class JsonStore;

// The durable journal of one (task sheet, account) pair. A worker writes an
// entry and flushes it to disk before it sends the message that reports the
// same fact, so a worker or a window killed at any moment loses nothing the
// platform already has: the window replays what it had not applied, and the
// next run looks on the content page for a row whose attempt never got an
// outcome instead of uploading it again.
//
// One JSON object per line under assets/run_journal/, named by the digest of
// the pair. Kinds: "pair" (first line: `sheet`, `task_name`, `account`,
// `total`), "attempt" (`row`, `started_at`), "confirmed" (`row`, `at`),
// "failed" (`row`, `at`, `report`). A torn last line (a kill during a write)
// is dropped when the journal is read or opened again.
//
// The content page tells works apart only by their shown time (to the
// minute) and title, so a look for an unresolved attempt must know which work
// was already confirmed before it: "attempt" carries `previous_marker`,
// "confirmed" its `marker`, and a rewritten journal keeps the latest one in a
// "marker" line. A "failed" entry with `maybe_submitted` (the platform may
// hold the post after all) leaves its attempt open for the next run's look.
//
// A "confirmed" line also carries the "成功" record of the row under `record`
// (its attempt key, task name and path, account, media path, publish type
// and time), so that a record the worker could not write (a kill right after
// the line, a full disk, a database held by another process past its busy
// wait) is written by whoever reads the journal next: the pair's next worker
// at its start, or the window at its start. "recorded" (`row`, `key`) says
// the record with that key is in the database; the key makes a second write
// of the same record add nothing.

inline constexpr const char* RUN_JOURNAL_FOLDER = "run_journal";
// What a journal line may hold when it is read back. A line carries one
// failure report of a few hundred bytes; rows and totals are those a
// worksheet can have below its header; times end in the year 3000. A line
// or number beyond them is damage (or forgery) and is skipped like a torn
// line.
inline constexpr std::size_t MAX_JOURNAL_LINE_BYTES = std::size_t{64} << 10;
inline constexpr long long MAX_JOURNAL_ROW = MAX_TASK_ROW_COUNT - 1;
inline constexpr double MAX_JOURNAL_TIME = 32503680000.0;

std::filesystem::path run_journal_path(const std::filesystem::path& app_dir, const std::string& sheet_path,
                                       const std::string& account_name);

struct RunJournalEntry {
    std::string kind;
    int row = -1;
    double at = 0;  // attempt start or outcome time, seconds since the epoch
    Json report;    // "failed" only
    std::string marker;  // "attempt": the marker before it; "confirmed": the work's
    bool maybe_submitted = false;  // "failed" only
    Json record;  // "confirmed" only: the success record it carries, or null
    bool before_click = false;     // "attempt": written before the post button
};

// An attempt without an outcome: when it started and which work the content
// page showed as confirmed before it.
struct OpenAttempt {
    double started_at = 0;
    std::string previous_marker;
    // The journal shows the attempt ended before the post button was
    // pressed: the platform cannot have the post. False when unknown
    // (attempts journalled before this was kept count as pressed).
    bool before_click = false;
};

struct RunJournalContents {
    std::string sheet;
    std::string task_name;
    std::string account;
    // The sheet's generation (JsonStore's "sheet_generation" of its batch):
    // a new file at the same path is a new generation. Empty for sheets made
    // before generations were kept.
    std::string generation;
    int total = 0;
    std::vector<RunJournalEntry> entries;
    // Whole lines left out because they were no usable entry (not JSON, too
    // long or deep, or a row or time out of range); a torn last line is not
    // counted, it is an ordinary trace of a kill.
    int damaged_lines = 0;
    // Rows whose latest attempt has neither a confirmation nor a failure,
    // with that attempt's start time.
    std::map<int, double> unresolved_attempts() const;
    std::map<int, OpenAttempt> open_attempts() const;
    // The marker of the latest confirmed work known to the journal.
    std::string last_marker() const;
    // Attempt keys of the records a "recorded" line says are written.
    std::set<std::string> recorded_keys;
    // The success records of "confirmed" lines that no "recorded" line
    // follows, in journal order.
    std::vector<NewPublishRecord> unrecorded_successes() const;
};

// The "record" member of a "confirmed" line for `record`.
Json journal_record_json(const NewPublishRecord& record);
// Writes the journal's success records that are not known to be in the
// database `database`, each once (their attempt keys); opens the database
// only when there is one. Returns the records written or found there
// already; never throws: the first failure stops it, and `failure` gets the
// database's reason.
std::vector<NewPublishRecord> write_unrecorded_successes(const RunJournalContents& contents,
                                                         const std::filesystem::path& database, std::string* failure);

// Reads a journal; a missing file gives empty contents. Never raises for a
// damaged line: it is skipped.
RunJournalContents read_run_journal(const std::filesystem::path& path);

// The worker's writer. Holds the pair's journal lock for its lifetime, so the
// window never rewrites a journal a live worker appends to.
class RunJournal {
public:
    RunJournal() = default;
    // Opens (creating when missing) the journal of the pair and waits up to
    // 5 s for its lock. Throws AppError.
    // A journal of another generation of the sheet is emptied first.
    static RunJournal open(const std::filesystem::path& path, const std::string& sheet,
                           const std::string& task_name, const std::string& account, int total,
                           const std::string& generation = {});
    RunJournal(RunJournal&&) noexcept;
    RunJournal& operator=(RunJournal&&) noexcept;
    ~RunJournal();

    bool is_open() const { return file_.is_open(); }
    // Each returns once the entry is on disk; throws AppError when it cannot
    // be written, so the run never reports what it could not journal.
    void attempt_started(int row, double started_at, const std::string& previous_marker = {});
    // `record`: the row's success record (journal_record_json), or null.
    void row_confirmed(int row, double at, const std::string& marker = {}, const Json& record = nullptr);
    // The success record with this attempt key is in the database.
    void record_written(int row, const std::string& key);
    // Writes the success records of this and earlier runs that no
    // "recorded" line follows, then journals each as written; never
    // throws. Returns how many it wrote or found written; `failure` gets the
    // database's reason when some could not be written.
    int write_unrecorded_successes(const std::filesystem::path& database, std::string* failure = nullptr);
    // Right before the post button is pressed ("clicking"): the attempt's
    // outcome is unknown from here until it is confirmed or found.
    void post_clicking(int row, double at);
    void row_failed(int row, double at, const Json& report, bool maybe_submitted = false);
    // Whether the row's latest entry is a confirmation.
    bool confirmed(int row) const;

    // Rows with an attempt started and no outcome, from this and earlier
    // runs of the pair, with the journalled start time.
    std::map<int, double> unresolved_attempts() const;
    std::map<int, OpenAttempt> open_attempts() const { return contents_.open_attempts(); }
    std::string last_marker() const { return contents_.last_marker(); }

private:
    void _append(const Json& entry);
    std::filesystem::path path_;
    AppendOnlyFile file_;
    FileByteLock lock_;
    RunJournalContents contents_;
};

// ---- the window's side

struct RunJournalReplay {
    bool busy = false;          // a live worker holds the journal; nothing done
    std::string task_name;
    std::vector<int> applied;   // rows newly marked completed in the store
    int counted_today = 0;      // of these, added to today's daily count
    int unresolved = 0;         // attempts kept for the next run to look up
    int damaged_lines = 0;      // whole lines that could not be used and were left out
    int records_written = 0;    // success records written from the journal (start-up only)
    // Success records the database refused (its reason): their lines stay
    // in the journal for the next start.
    std::string records_failure;
};

// Applies the journal's confirmed rows that the store does not hold yet
// (completed set; today's daily count for those confirmed today) in one
// write of the store, so that a kill cannot leave a row counted without being
// completed; writes the success records the database lacks (the database
// beside the journal folder: assets/publish_records.db); then rewrites the
// journal down to its unresolved attempts and the confirmed lines whose
// record could not be written, or removes it when none are left. With `restore_error` the last failure, when the journal
// ends on one, becomes the task error (start-up only: a pair about to start
// again has just had its error cleared by the queue).
RunJournalReplay replay_run_journal(JsonStore& store, const std::filesystem::path& path, bool restore_error);
// The pair's journal, just before the window starts a worker for it: its
// confirmed rows the store lacks go into the store's memory, to be saved
// with the caller's batch; the journal itself is only read (no flush to the
// disk at a start; the next start-up shrinks it after its own). Busy when a
// live worker holds it.
RunJournalReplay replay_pair_journal(JsonStore& store, const std::filesystem::path& app_dir,
                                     const std::string& sheet_path, const std::string& account_name);
// Every journal under the application directory (start-up), after removing
// the temporaries of journal rewrites a kill cut short.
std::vector<RunJournalReplay> replay_run_journals(JsonStore& store, const std::filesystem::path& app_dir);

// ---- sheet generations and attempts of unknown outcome

// The generation the store keeps for a sheet (by file name), empty when none.
std::string sheet_generation(const JsonStore& store, const std::string& task_name);
// Removes the pair's journal when it belongs to another generation of the
// sheet than `generation`; true when it did. A journal a live worker holds
// is left alone.
bool discard_journal_of_other_generation(const std::filesystem::path& app_dir, const std::string& sheet_path,
                                         const std::string& account_name, const std::string& generation);
// The same for every journal whose task the store keeps a generation for
// (start-up, before the replay); how many were removed.
int discard_journals_of_other_generations(const JsonStore& store, const std::filesystem::path& app_dir);
// Removes every journal of the sheet (it was deleted, or a new file took
// its path); how many. Journals held by a live worker are left.
int remove_sheet_journals(const std::filesystem::path& app_dir, const std::string& sheet_path);

// An attempt whose outcome nobody knows yet ("待核验").
struct PendingAttempt {
    std::string sheet;
    std::string task_name;
    std::string account;
    int row = -1;
    double started_at = 0;
};
// Every open attempt of every journal under the application directory, by
// sheet path then row.
std::vector<PendingAttempt> pending_attempts(const std::filesystem::path& app_dir);
// The operator's word that the attempt never reached the platform: a
// "dismissed" line closes it, so the row may be uploaded again. Throws
// AppError when a live worker holds the journal.
void dismiss_open_attempt(const std::filesystem::path& app_dir, const std::string& sheet_path,
                          const std::string& account_name, int row);

}  // namespace orvane
