#include "publishing/run_journal.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/digest.h"
#include "platform/file_replace.h"
#include "store/json_store.h"
#include "platform/calendar.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>
#include <tuple>


namespace fs = std::filesystem;

namespace orvane {

namespace {

constexpr const char* JOURNAL_SUFFIX = ".journal";

// Appends to the whole name, so x.journal gets x.journal.lock. The extension is then .lock, which
// is how the scan in replay_run_journals passes lock files over.
fs::path lock_path_of(const fs::path& journal) {
    fs::path p = journal;
    p += ".lock";
    return p;
}


bool same_local_day(double a, double b) {
    // Both are checked times, so the conversions below cannot overflow.
    std::time_t ta = static_cast<std::time_t>(a), tb = static_cast<std::time_t>(b);
    std::tm la{}, lb{};
    local_time_parts(&ta, &la);
    local_time_parts(&tb, &lb);
    return la.tm_year == lb.tm_year && la.tm_yday == lb.tm_yday;
}


// Complete lines only: text after the last newline is a write a kill cut short.
size_t complete_length(const std::string& text) {
    // For a complete line of two characters and a newline followed by torn text, the newline sits
    // at index 2 and the result is 3, the offset where the next entry may start.
    size_t last = text.rfind('\n');
    return last == std::string::npos ? 0 : last + 1;
}

// A row index or total as the journal gives it, when it is one a sheet can
// have; anything else (a damaged or forged number) makes the line unusable.
std::optional<int> journal_row(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    long long v = 0;
    if (!(it->is_number_integer() || it->is_number_unsigned()) || !json_as_int(*it, v) || v < 0 ||
        v > MAX_JOURNAL_ROW)
        return std::nullopt;
    return static_cast<int>(v);
}

// A time in seconds since the epoch, or 0 (unknown) when it is not a number
// a calendar can show: 1e300 or NaN must never reach a conversion to time_t.
double journal_time(const Json& entry, const char* key) {
    const double t = json_real(entry, key);
    return std::isfinite(t) && t >= 0 && t <= MAX_JOURNAL_TIME ? t : 0;
}

RunJournalContents parse_journal(const std::string& text) {
    RunJournalContents contents;
    size_t end = complete_length(text);
    size_t pos = 0;
    while (pos < end) {
        size_t nl = text.find('\n', pos);
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        std::optional<Json> parsed = read_json(line, {MAX_JOURNAL_LINE_BYTES});
        if (!parsed || !parsed->is_object()) {
            ++contents.damaged_lines;
            continue;
        }
        const Json& entry = *parsed;
        std::string kind = json_text(entry, "kind");
        if (kind == "pair") {
            // A damaged total is only a lower bound lost: the pair's names
            // still lead the confirmed rows to their task.
            std::optional<int> total = journal_row(entry, "total");
            contents.sheet = json_text(entry, "sheet");
            contents.task_name = json_text(entry, "task_name");
            contents.account = json_text(entry, "account");
            contents.generation = json_text(entry, "generation");
            contents.total = total.value_or(0);
            continue;
        }
        if (kind == "marker") {
            contents.entries.push_back({"marker", -1, 0, {}, json_text(entry, "marker"), false, nullptr});
            continue;
        }
        if (kind == "recorded") {
            const std::string key = json_text(entry, "key");
            if (!key.empty()) contents.recorded_keys.insert(key);
            continue;
        }
        if (kind != "attempt" && kind != "confirmed" && kind != "failed" && kind != "dismissed" && kind != "clicking")
            continue;
        RunJournalEntry e;
        e.kind = kind;
        std::optional<int> row = journal_row(entry, "row");
        if (!row) {
            ++contents.damaged_lines;
            continue;
        }
        e.row = *row;
        e.at = journal_time(entry, kind == "attempt" ? "started_at" : "at");
        if (kind == "failed" && entry.contains("report")) e.report = entry.at("report");
        if (kind == "attempt") e.marker = json_text(entry, "previous_marker");
        if (kind == "attempt") e.before_click = json_bool(entry, "before_click", false);
        if (kind == "confirmed") {
            e.marker = json_text(entry, "marker");
            if (auto it = entry.find("record"); it != entry.end() && it->is_object()) e.record = *it;
        }
        if (kind == "failed") e.maybe_submitted = json_bool(entry, "maybe_submitted", false);
        contents.entries.push_back(std::move(e));
    }
    return contents;
}

Json pair_line(const RunJournalContents& c) {
    Json line{{"kind", "pair"}, {"sheet", c.sheet}, {"task_name", c.task_name}, {"account", c.account},
              {"total", c.total}};
    if (!c.generation.empty()) line["generation"] = c.generation;
    return line;
}

Json confirmed_line(int row, double at, const std::string& marker, const Json& record) {
    Json line{{"kind", "confirmed"}, {"row", row}, {"at", at}};
    if (!marker.empty()) line["marker"] = marker;
    if (record.is_object()) line["record"] = record;
    return line;
}

// The success record a "confirmed" entry carries, when it carries a whole one.
std::optional<NewPublishRecord> success_record_of(const RunJournalEntry& e) {
    if (e.kind != "confirmed" || !e.record.is_object()) return std::nullopt;
    NewPublishRecord r;
    r.attempt_key = json_text(e.record, "key");
    r.task_name = json_text(e.record, "task_name");
    r.task_path = json_text(e.record, "task_path");
    r.account_name = json_text(e.record, "account_name");
    r.media_path = json_text(e.record, "media_path");
    r.publish_type = json_text(e.record, "publish_type");
    r.created_at = json_text(e.record, "created_at");
    r.row_index = e.row;
    r.status = PUBLISH_STATUS_SUCCESS;
    if (r.attempt_key.empty() || r.task_path.empty() || r.account_name.empty() || r.created_at.empty())
        return std::nullopt;
    if (r.publish_type.empty()) r.publish_type = PUBLISH_TYPE_VIDEO;
    return r;
}

Json attempt_line(int row, double started_at, const std::string& previous_marker, bool before_click = false) {
    Json line{{"kind", "attempt"}, {"row", row}, {"started_at", started_at}};
    if (!previous_marker.empty()) line["previous_marker"] = previous_marker;
    if (before_click) line["before_click"] = true;
    return line;
}

}  // namespace

fs::path run_journal_path(const fs::path& app_dir, const std::string& sheet_path, const std::string& account_name) {
    // The name carries no account or path text of its own: only the digest
    // of the pair, which the window and the worker both compute.
    std::string digest = sha256_hex(sheet_path + '\x1f' + account_name).substr(0, 32);
    return app_dir / "assets" / RUN_JOURNAL_FOLDER / path_from_text(digest + JOURNAL_SUFFIX);
}

std::map<int, OpenAttempt> RunJournalContents::open_attempts() const {
    std::map<int, OpenAttempt> open;
    for (const RunJournalEntry& e : entries) {
        if (e.kind == "marker") continue;
        if (e.kind == "attempt") {
            open[e.row] = OpenAttempt{e.at, e.marker, e.before_click};
        } else if (e.kind == "clicking") {
            if (auto it = open.find(e.row); it != open.end()) it->second.before_click = false;
        } else if (!(e.kind == "failed" && e.maybe_submitted)) {
            open.erase(e.row);
        }
    }
    return open;
}

std::map<int, double> RunJournalContents::unresolved_attempts() const {
    std::map<int, double> open;
    for (const auto& [row, attempt] : open_attempts()) open[row] = attempt.started_at;
    return open;
}

// Empty markers are passed over, so a confirmation journalled without one does not hide the marker
// known before it.
std::string RunJournalContents::last_marker() const {
    std::string marker;
    for (const RunJournalEntry& e : entries)
        if ((e.kind == "confirmed" || e.kind == "marker") && !e.marker.empty()) marker = e.marker;
    return marker;
}

std::vector<NewPublishRecord> RunJournalContents::unrecorded_successes() const {
    std::vector<NewPublishRecord> out;
    std::set<std::string> seen = recorded_keys;
    for (const RunJournalEntry& e : entries) {
        std::optional<NewPublishRecord> r = success_record_of(e);
        if (r && seen.insert(r->attempt_key).second) out.push_back(std::move(*r));
    }
    return out;
}

Json journal_record_json(const NewPublishRecord& r) {
    return Json{{"key", r.attempt_key},         {"task_name", r.task_name},
                {"task_path", r.task_path},     {"account_name", r.account_name},
                {"media_path", r.media_path},   {"publish_type", r.publish_type},
                {"created_at", r.created_at}};
}

std::vector<NewPublishRecord> write_unrecorded_successes(const RunJournalContents& contents, const fs::path& database,
                                                         std::string* failure) {
    std::vector<NewPublishRecord> written;
    std::vector<NewPublishRecord> missing = contents.unrecorded_successes();
    if (missing.empty()) return written;
    try {
        PublishRecordStore records(database);
        for (NewPublishRecord& r : missing) {
            records.add(r);
            written.push_back(std::move(r));
        }
    } catch (const std::exception& error) {
        if (failure) *failure = error.what();
    }
    return written;
}

RunJournalContents read_run_journal(const fs::path& path) {
    std::string text;
    if (read_whole_file(path, text)) return {};
    return parse_journal(text);
}

// ---- writer

RunJournal RunJournal::open(const fs::path& path, const std::string& sheet, const std::string& task_name,
                            const std::string& account, int total, const std::string& generation) {
    RunJournal journal;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    journal.lock_ = FileByteLock::acquire(lock_path_of(path), std::chrono::milliseconds(5000),
                                          "发布日志正被另一个进程使用，请稍后重试。");
    journal.path_ = path;
    std::string text;
    bool existed = !read_whole_file(path, text);
    journal.contents_ = parse_journal(text);
    // A journal of an earlier file at the same path (the sheet was deleted
    // and made again) knows nothing of this one: it confirms nothing and
    // starts over.
    const bool other_generation = existed && !journal.contents_.task_name.empty() &&
                                  journal.contents_.generation != generation;
    if (other_generation) {
        journal.contents_ = RunJournalContents{};
        text.clear();
    }
    // Cut a torn last line so that the next entry starts on a line of its own.
    if (std::error_code code = journal.file_.open(path, complete_length(text)))
        throw AppError(fmt::format("无法打开发布日志 {}：{}", path_text(path), system_reason(code)));
    if (!existed || journal.contents_.task_name.empty()) {
        journal.contents_.sheet = sheet;
        journal.contents_.task_name = task_name;
        journal.contents_.account = account;
        journal.contents_.generation = generation;
        journal.contents_.total = total;
        journal._append(pair_line(journal.contents_));
        sync_folder(path.parent_path());
    } else if (total > journal.contents_.total) {
        journal.contents_.total = total;
        journal._append(pair_line(journal.contents_));
    }
    return journal;
}

RunJournal::RunJournal(RunJournal&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), lock_(std::move(other.lock_)),
      contents_(std::move(other.contents_)) {}

RunJournal& RunJournal::operator=(RunJournal&& other) noexcept {
    if (this != &other) {
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        lock_ = std::move(other.lock_);
        contents_ = std::move(other.contents_);
    }
    return *this;
}

RunJournal::~RunJournal() = default;

void RunJournal::_append(const Json& entry) {
    if (!file_.is_open()) throw AppError("发布日志没有打开。");
    if (std::error_code code = file_.append(dump_compact(entry) + "\n"))
        throw AppError(fmt::format("无法写入发布日志：{}", system_reason(code)));
}

void RunJournal::attempt_started(int row, double started_at, const std::string& previous_marker) {
    // Until a "clicking" line follows, the attempt certainly posted nothing.
    _append(attempt_line(row, started_at, previous_marker, true));
    RunJournalEntry e{"attempt", row, started_at, {}, previous_marker, false, nullptr};
    e.before_click = true;
    contents_.entries.push_back(std::move(e));
}

void RunJournal::post_clicking(int row, double at) {
    _append(Json{{"kind", "clicking"}, {"row", row}, {"at", at}});
    contents_.entries.push_back({"clicking", row, at, {}, {}, false, nullptr});
}

void RunJournal::row_confirmed(int row, double at, const std::string& marker, const Json& record) {
    _append(confirmed_line(row, at, marker, record));
    contents_.entries.push_back({"confirmed", row, at, {}, marker, false, record.is_object() ? record : Json()});
}

void RunJournal::record_written(int row, const std::string& key) {
    if (key.empty()) return;
    _append(Json{{"kind", "recorded"}, {"row", row}, {"key", key}});
    contents_.recorded_keys.insert(key);
}

int RunJournal::write_unrecorded_successes(const fs::path& database, std::string* failure) {
    const std::vector<NewPublishRecord> written = orvane::write_unrecorded_successes(contents_, database, failure);
    for (const NewPublishRecord& r : written) {
        try {
            record_written(static_cast<int>(r.row_index), r.attempt_key);
        } catch (const std::exception&) {
            // The key keeps a later write of the same record from adding one.
            contents_.recorded_keys.insert(r.attempt_key);
        }
    }
    return static_cast<int>(written.size());
}

void RunJournal::row_failed(int row, double at, const Json& report, bool maybe_submitted) {
    Json line{{"kind", "failed"}, {"row", row}, {"at", at}, {"report", report}};
    if (maybe_submitted) line["maybe_submitted"] = true;
    _append(line);
    contents_.entries.push_back({"failed", row, at, report, {}, maybe_submitted, nullptr});
}

bool RunJournal::confirmed(int row) const {
    for (auto it = contents_.entries.rbegin(); it != contents_.entries.rend(); ++it)
        if (it->row == row && it->kind != "marker" && it->kind != "clicking") return it->kind == "confirmed";
    return false;
}

std::map<int, double> RunJournal::unresolved_attempts() const { return contents_.unresolved_attempts(); }

// ---- replay

namespace {

// The journal's confirmed rows the store lacks, into the store's memory
// (completed set; today's count for those confirmed today).
void apply_confirmed_rows(JsonStore& store, const RunJournalContents& contents, RunJournalReplay& result) {
    if (contents.task_name.empty()) return;
    // A row's daily count and its place in the completed set reach the disk
    // in the same document: the completed set is what tells a later replay
    // that the row was counted, so neither may be written without the other.
    JsonStore::SaveBatch batch(store);
    TaskProgress progress = store.task_progress(contents.task_name, contents.total);
    std::set<int> completed(progress.completed.begin(), progress.completed.end());
    const double now = now_epoch_seconds();
    for (const RunJournalEntry& e : contents.entries) {
        if (e.kind != "confirmed" || completed.count(e.row)) continue;
        completed.insert(e.row);
        result.applied.push_back(e.row);
        if (same_local_day(e.at, now)) {
            store.add_task_daily_published(contents.task_name, 1, contents.account);
            ++result.counted_today;
        }
    }
    if (!result.applied.empty()) {
        int total = std::max(contents.total, progress.total);
        store.set_task_progress(contents.task_name, completed, std::max(total, *completed.rbegin() + 1));
    }
    batch.finish();
}

// The record database of the installation a journal belongs to
// (assets/run_journal/<name> → assets/publish_records.db).
fs::path records_beside(const fs::path& journal) {
    return journal.parent_path().parent_path() / "publish_records.db";
}

}  // namespace

RunJournalReplay replay_run_journal(JsonStore& store, const fs::path& path, bool restore_error) {
    RunJournalReplay result;
    std::optional<FileByteLock> lock = FileByteLock::try_acquire(lock_path_of(path));
    if (!lock) {
        result.busy = true;
        return result;
    }
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return result;
    }
    RunJournalContents contents = read_run_journal(path);
    result.task_name = contents.task_name;
    result.damaged_lines = contents.damaged_lines;
    {
        JsonStore::SaveBatch batch(store);
        apply_confirmed_rows(store, contents, result);
        if (!contents.task_name.empty()) {
            if (restore_error && !contents.entries.empty() && contents.entries.back().kind == "failed" &&
                contents.entries.back().report.is_object())
                store.set_task_error(contents.task_name, contents.entries.back().report);
        }
        // The store may be inside a batch (a poll starting the pair's next
        // run): what the journal held is on the disk before the journal shrinks.
        if (!result.applied.empty() || restore_error) store.save_now();
        batch.finish();
    }

    // Records the worker never wrote; those the database refuses keep their
    // lines for the next start.
    std::set<std::string> unwritten;
    for (const NewPublishRecord& r : contents.unrecorded_successes()) unwritten.insert(r.attempt_key);
    for (const NewPublishRecord& r : write_unrecorded_successes(contents, records_beside(path), &result.records_failure)) {
        unwritten.erase(r.attempt_key);
        ++result.records_written;
    }

    std::map<int, OpenAttempt> open = contents.open_attempts();
    const std::string marker = contents.last_marker();
    result.unresolved = static_cast<int>(open.size());
    if ((open.empty() && marker.empty() && unwritten.empty()) || contents.task_name.empty()) {
        fs::remove(path, ec);
        sync_folder(path.parent_path());
        // The lock file stays: removing it could split a worker that opens it
        // right now from the next one.
        return result;
    }
    std::string text = dump_compact(pair_line(contents)) + "\n";
    for (const RunJournalEntry& e : contents.entries) {
        std::optional<NewPublishRecord> r = success_record_of(e);
        if (r && unwritten.erase(r->attempt_key)) text += dump_compact(confirmed_line(e.row, e.at, {}, e.record)) + "\n";
    }
    if (!marker.empty()) text += dump_compact(Json{{"kind", "marker"}, {"marker", marker}}) + "\n";
    for (const auto& [row, attempt] : open)
        text += dump_compact(attempt_line(row, attempt.started_at, attempt.previous_marker, attempt.before_click)) + "\n";
    replace_file(path, text);
    return result;
}

RunJournalReplay replay_pair_journal(JsonStore& store, const fs::path& app_dir, const std::string& sheet_path,
                                     const std::string& account_name) {
    const fs::path path = run_journal_path(app_dir, sheet_path, account_name);
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    RunJournalReplay result;
    // A live worker of the pair still writes it: nothing is judged yet.
    std::optional<FileByteLock> lock = FileByteLock::try_acquire(lock_path_of(path));
    if (!lock) {
        result.busy = true;
        return result;
    }
    const RunJournalContents contents = read_run_journal(path);
    result.task_name = contents.task_name;
    result.damaged_lines = contents.damaged_lines;
    result.unresolved = static_cast<int>(contents.open_attempts().size());
    // The journal is not shrunk here, so the store's copy of its rows need
    // not be on the disk first: it goes with the caller's save (the poll's
    // goes behind, off the window's thread), and until start-up shrinks the
    // journal after its own flush, a crash before that save only means the
    // rows are applied again from the journal.
    apply_confirmed_rows(store, contents, result);
    return result;
}

std::vector<RunJournalReplay> replay_run_journals(JsonStore& store, const fs::path& app_dir) {
    std::vector<RunJournalReplay> results;
    fs::path folder = app_dir / "assets" / RUN_JOURNAL_FOLDER;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return results;
    // A rewrite killed before its rename leaves its temporary sibling; the
    // journal it was to replace is still whole.
    remove_stale_temporaries(folder);
    std::vector<fs::path> journals;
    for (const auto& item : fs::directory_iterator(folder, ec))
        if (item.path().extension() == JOURNAL_SUFFIX) journals.push_back(item.path());
    std::sort(journals.begin(), journals.end());
    for (const fs::path& journal : journals) {
        try {
            results.push_back(replay_run_journal(store, journal, true));
        } catch (const std::exception&) {
            // One unreadable journal must not keep the window from starting;
            // it stays on disk for the next start.
        }
    }
    return results;
}

// ---- sheet generations and attempts of unknown outcome

std::string sheet_generation(const JsonStore& store, const std::string& task_name) {
    return json_text(store.task_batch(task_name), "sheet_generation");
}

namespace {

std::vector<fs::path> journal_files(const fs::path& app_dir) {
    std::vector<fs::path> journals;
    const fs::path folder = app_dir / "assets" / RUN_JOURNAL_FOLDER;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return journals;
    for (const auto& item : fs::directory_iterator(folder, ec))
        if (item.path().extension() == JOURNAL_SUFFIX) journals.push_back(item.path());
    std::sort(journals.begin(), journals.end());
    return journals;
}

// Removes a journal no live worker holds; true when it is gone.
bool remove_unheld(const fs::path& journal) {
    std::optional<FileByteLock> lock = FileByteLock::try_acquire(lock_path_of(journal));
    if (!lock) return false;
    std::error_code ec;
    fs::remove(journal, ec);
    sync_folder(journal.parent_path());
    return !ec;
}

bool same_sheet(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    const fs::path pa = fs::weakly_canonical(fs::absolute(path_from_text(a), ec), ec);
    const fs::path pb = fs::weakly_canonical(fs::absolute(path_from_text(b), ec), ec);
    return !ec && pa == pb;
}

}  // namespace

bool discard_journal_of_other_generation(const fs::path& app_dir, const std::string& sheet_path,
                                         const std::string& account_name, const std::string& generation) {
    const fs::path path = run_journal_path(app_dir, sheet_path, account_name);
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    const RunJournalContents contents = read_run_journal(path);
    if (contents.task_name.empty() || contents.generation == generation) return false;
    return remove_unheld(path);
}

int discard_journals_of_other_generations(const JsonStore& store, const fs::path& app_dir) {
    int removed = 0;
    for (const fs::path& journal : journal_files(app_dir)) {
        const RunJournalContents contents = read_run_journal(journal);
        if (contents.task_name.empty()) continue;
        const Json batch = store.task_batch(contents.task_name);
        // A sheet the store keeps no batch for says nothing about generations.
        if (!batch.is_object() || batch.empty()) continue;
        if (json_text(batch, "sheet_generation") == contents.generation) continue;
        if (remove_unheld(journal)) ++removed;
    }
    return removed;
}

int remove_sheet_journals(const fs::path& app_dir, const std::string& sheet_path) {
    int removed = 0;
    for (const fs::path& journal : journal_files(app_dir)) {
        const RunJournalContents contents = read_run_journal(journal);
        if (!same_sheet(contents.sheet, sheet_path)) continue;
        if (remove_unheld(journal)) ++removed;
    }
    return removed;
}

std::vector<PendingAttempt> pending_attempts(const fs::path& app_dir) {
    std::vector<PendingAttempt> out;
    for (const fs::path& journal : journal_files(app_dir)) {
        const RunJournalContents contents = read_run_journal(journal);
        if (contents.task_name.empty()) continue;
        for (const auto& [row, attempt] : contents.open_attempts())
            out.push_back({contents.sheet, contents.task_name, contents.account, row, attempt.started_at});
    }
    std::sort(out.begin(), out.end(), [](const PendingAttempt& a, const PendingAttempt& b) {
        return std::tie(a.sheet, a.account, a.row) < std::tie(b.sheet, b.account, b.row);
    });
    return out;
}

void dismiss_open_attempt(const fs::path& app_dir, const std::string& sheet_path, const std::string& account_name,
                          int row) {
    const fs::path path = run_journal_path(app_dir, sheet_path, account_name);
    std::optional<FileByteLock> lock = FileByteLock::try_acquire(lock_path_of(path));
    if (!lock) throw AppError("该账号的任务正在执行，请等待任务结束后再确认。");
    std::string text;
    if (read_whole_file(path, text)) return;  // no journal: nothing is open
    AppendOnlyFile file;
    if (std::error_code code = file.open(path, complete_length(text)))
        throw AppError(fmt::format("无法打开发布日志 {}：{}", path_text(path), code.message()));
    const Json line{{"kind", "dismissed"}, {"row", row}, {"at", now_epoch_seconds()}};
    if (std::error_code code = file.append(dump_compact(line) + "\n"))
        throw AppError(fmt::format("无法写入发布日志：{}", code.message()));
}

}  // namespace orvane
