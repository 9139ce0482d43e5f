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


namespace fs = std::filesystem;

namespace orvane {

namespace {

constexpr const char* JOURNAL_SUFFIX = ".journal";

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
            contents.total = total.value_or(0);
            continue;
        }
        if (kind == "marker") {
            contents.entries.push_back({"marker", -1, 0, {}, json_text(entry, "marker"), false});
            continue;
        }
        if (kind != "attempt" && kind != "confirmed" && kind != "failed") continue;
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
        if (kind == "confirmed") e.marker = json_text(entry, "marker");
        if (kind == "failed") e.maybe_submitted = json_bool(entry, "maybe_submitted", false);
        contents.entries.push_back(std::move(e));
    }
    return contents;
}

Json pair_line(const RunJournalContents& c) {
    return Json{{"kind", "pair"}, {"sheet", c.sheet}, {"task_name", c.task_name}, {"account", c.account},
                {"total", c.total}};
}

Json attempt_line(int row, double started_at, const std::string& previous_marker) {
    Json line{{"kind", "attempt"}, {"row", row}, {"started_at", started_at}};
    if (!previous_marker.empty()) line["previous_marker"] = previous_marker;
    return line;
}

}  // namespace

fs::path run_journal_path(const fs::path& app_dir, const std::string& sheet_path, const std::string& account_name) {
    // The name carries no account or path text of its own: only the digest
    // of the pair, which the window and the worker both compute.
    std::string digest = sha256_hex(sheet_path + '\x1f' + account_name).substr(0, 32);
    return app_dir / "assets" / RUN_JOURNAL_FOLDER / (digest + JOURNAL_SUFFIX);
}

std::map<int, OpenAttempt> RunJournalContents::open_attempts() const {
    std::map<int, OpenAttempt> open;
    for (const RunJournalEntry& e : entries) {
        if (e.kind == "marker") continue;
        if (e.kind == "attempt")
            open[e.row] = OpenAttempt{e.at, e.marker};
        else if (!(e.kind == "failed" && e.maybe_submitted))
            open.erase(e.row);
    }
    return open;
}

std::map<int, double> RunJournalContents::unresolved_attempts() const {
    std::map<int, double> open;
    for (const auto& [row, attempt] : open_attempts()) open[row] = attempt.started_at;
    return open;
}

std::string RunJournalContents::last_marker() const {
    std::string marker;
    for (const RunJournalEntry& e : entries)
        if ((e.kind == "confirmed" || e.kind == "marker") && !e.marker.empty()) marker = e.marker;
    return marker;
}

RunJournalContents read_run_journal(const fs::path& path) {
    std::string text;
    if (read_whole_file(path, text)) return {};
    return parse_journal(text);
}

// ---- writer

RunJournal RunJournal::open(const fs::path& path, const std::string& sheet, const std::string& task_name,
                            const std::string& account, int total) {
    RunJournal journal;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    journal.lock_ = FileByteLock::acquire(lock_path_of(path), std::chrono::milliseconds(5000),
                                          "发布日志正被另一个进程使用，请稍后重试。");
    journal.path_ = path;
    std::string text;
    bool existed = !read_whole_file(path, text);
    journal.contents_ = parse_journal(text);
    // Cut a torn last line so that the next entry starts on a line of its own.
    if (std::error_code code = journal.file_.open(path, complete_length(text)))
        throw AppError(fmt::format("无法打开发布日志 {}：{}", path_text(path), system_reason(code)));
    if (!existed || journal.contents_.task_name.empty()) {
        journal.contents_.sheet = sheet;
        journal.contents_.task_name = task_name;
        journal.contents_.account = account;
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
    _append(attempt_line(row, started_at, previous_marker));
    contents_.entries.push_back({"attempt", row, started_at, {}, previous_marker, false});
}

void RunJournal::row_confirmed(int row, double at, const std::string& marker) {
    Json line{{"kind", "confirmed"}, {"row", row}, {"at", at}};
    if (!marker.empty()) line["marker"] = marker;
    _append(line);
    contents_.entries.push_back({"confirmed", row, at, {}, marker, false});
}

void RunJournal::row_failed(int row, double at, const Json& report, bool maybe_submitted) {
    Json line{{"kind", "failed"}, {"row", row}, {"at", at}, {"report", report}};
    if (maybe_submitted) line["maybe_submitted"] = true;
    _append(line);
    contents_.entries.push_back({"failed", row, at, report, {}, maybe_submitted});
}

bool RunJournal::confirmed(int row) const {
    for (auto it = contents_.entries.rbegin(); it != contents_.entries.rend(); ++it)
        if (it->row == row && it->kind != "marker") return it->kind == "confirmed";
    return false;
}

std::map<int, double> RunJournal::unresolved_attempts() const { return contents_.unresolved_attempts(); }

// ---- replay

namespace {

// The journal's confirmed rows the store lacks, into the store's memory
// (completed set; today's count for those confirmed today).
void apply_confirmed_rows(JsonStore& store, const RunJournalContents& contents, RunJournalReplay& result) {
    if (contents.task_name.empty()) return;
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
    apply_confirmed_rows(store, contents, result);
    if (!contents.task_name.empty()) {
        if (restore_error && !contents.entries.empty() && contents.entries.back().kind == "failed" &&
            contents.entries.back().report.is_object())
            store.set_task_error(contents.task_name, contents.entries.back().report);
    }

    // The store may be inside a batch (a poll starting the pair's next run):
    // what the journal held is on the disk before the journal shrinks.
    if (!result.applied.empty() || restore_error) store.save_now();

    std::map<int, OpenAttempt> open = contents.open_attempts();
    const std::string marker = contents.last_marker();
    result.unresolved = static_cast<int>(open.size());
    if ((open.empty() && marker.empty()) || contents.task_name.empty()) {
        fs::remove(path, ec);
        sync_folder(path.parent_path());
        // The lock file stays: removing it could split a worker that opens it
        // right now from the next one.
        return result;
    }
    std::string text = dump_compact(pair_line(contents)) + "\n";
    if (!marker.empty()) text += dump_compact(Json{{"kind", "marker"}, {"marker", marker}}) + "\n";
    for (const auto& [row, attempt] : open)
        text += dump_compact(attempt_line(row, attempt.started_at, attempt.previous_marker)) + "\n";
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

}  // namespace orvane
