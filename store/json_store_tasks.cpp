// Task bookkeeping of the configuration store: progress, daily counts, the
// last error and the batch record of each task sheet.
#include "store/json_store.h"
#include "common/app_error.h"

#include "common/app_info.h"
#include "common/text.h"
#include "platform/calendar.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <unordered_map>

namespace orvane {

namespace chr = std::chrono;

namespace {

// Keys of the sections at the top level of the document, each an object keyed by sheet name (daily
// counts may add an account to the key). They are part of the saved format: after a rename here,
// entries already on the disk would no longer be found.
constexpr const char* PROGRESS = "task_progress";
constexpr const char* DAILY = "task_daily_counts";
constexpr const char* ERRORS = "task_errors";
constexpr const char* BATCHES = "task_batches";
constexpr const char* STOPS = "task_stops";
constexpr const char* LIMITS = "task_limits";

// The mode texts are stored in the batch records and matched exactly by normalized_mode, so a
// caller's spelling must agree byte for byte.
constexpr const char* MODE_INTERVAL = "间隔发布";
constexpr const char* MODE_SEQUENTIAL = "顺序发布";

// A saved completed index counts only when its text is all digits, so "3"
// counts while -1, 2.5, true and "x" do not.
std::optional<int> completed_index(const Json& value) {
    if (value.is_number_unsigned() || value.is_number_integer()) {
        // The library reports unsigned values as integers too. They are kept out of the signed
        // read, where a huge one could turn negative.
        if (value.is_number_integer() && !value.is_number_unsigned() && value.get<long long>() < 0) return std::nullopt;
        unsigned long long v = value.is_number_unsigned() ? value.get<unsigned long long>()
                                                          : static_cast<unsigned long long>(value.get<long long>());
        // An index beyond int is dropped rather than wrapped: 2147483648 gives no index.
        if (v > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
        return static_cast<int>(v);
    }
    if (!value.is_string()) return std::nullopt;
    std::string t = trim(value.get<std::string>());
    // INT_MAX has ten digits, so longer text is refused before stoll, which therefore cannot
    // overflow. "9999999999" passes here and is dropped by the INT_MAX test below.
    if (t.empty() || t.size() > 10) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    long long v = std::stoll(t);
    if (v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
}

// Reads the "completed" list leniently: a missing entry, a wrong shape or an unusable element
// yields fewer indices, not an error. A stored [5, "3", 3, -1] comes back as [3, 5].
std::vector<int> saved_completed(const Json* entry) {
    std::vector<int> out;
    if (!entry || !entry->is_object()) return out;
    auto it = entry->find("completed");
    if (it == entry->end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (auto i = completed_index(v)) out.push_back(*i);
    // std::unique removes only neighbouring duplicates, so the sort has to come first. It also
    // gives the ascending order TaskProgress promises.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Saturates instead of wrapping, so an oversized stored number stays large and does not become
// negative.
int clamp_int(long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); }

// Any text other than the interval mode, the empty one included, becomes the sequential mode, so a
// record written here holds one of the two.
std::string normalized_mode(const std::string& mode) { return mode == MODE_INTERVAL ? MODE_INTERVAL : MODE_SEQUENTIAL; }

// Keeps "settings" an object in the batch records: null, a list or a scalar is stored as {}.
Json settings_copy(const Json& settings) { return settings.is_object() ? settings : Json::object(); }

// A stored "YYYY-MM-DD" that is a later day than today: the clock was set
// back across midnight (or the machine's date is wrong). Such a count still
// holds what was published on that day, so it is neither restarted nor moved
// to the earlier date. Any other text is no date and counts as earlier.
bool is_later_day(const std::string& stored, const std::string& today) {
    // The length is tested first because the fixed positions read here and in the loop exist only
    // in a text of ten characters.
    if (stored.size() != 10 || stored[4] != '-' || stored[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (stored[i] < '0' || stored[i] > '9') return false;
    }
    // Both zero-padded to the same width: the text order is the date order.
    return stored > today;
}

// The day a count is kept under: today, or the later day it already has.
std::string counting_day(const Json& entry, const std::string& today) {
    // With today the 10th, an entry of the 9th yields the 10th, while an entry of the 11th keeps
    // the 11th. Callers detect a day change by comparing this result with the stored date.
    std::string stored = json_text(entry, "date");
    return is_later_day(stored, today) ? stored : today;
}

Json daily_entry(const std::string& today, int published) {
    Json entry = Json::object();
    entry["date"] = today;
    entry["published"] = published;
    return entry;
}

}  // namespace

// "published" is written for whoever reads the document; the readers below count "completed" again
// and do not rely on it.
Json TaskProgress::to_json() const {
    Json out = Json::object();
    out["published"] = published;
    out["total"] = total;
    out["completed"] = completed;
    return out;
}

// Swapped under the lock because clock_now calls the function under the same lock. An empty
// function brings the system clock back.
void JsonStore::set_clock(Clock clock) {
    Lock lock(mutex_);
    clock_ = std::move(clock);
}

// Callers mostly hold the lock already, which the re-entrant mutex allows. A replacement clock
// runs with the lock held, so it must not wait for another thread that needs the store.
chr::system_clock::time_point JsonStore::clock_now() const {
    Lock lock(mutex_);
    return clock_ ? clock_() : chr::system_clock::now();
}

// Uses the local calendar day, not UTC. The zero padding matters: is_later_day compares these
// texts character by character, and "2-9" would sort after "2-10".
std::string JsonStore::today_key_at(chr::system_clock::time_point now) const {
    std::time_t t = chr::system_clock::to_time_t(now);
    std::tm tm{};
    local_time_parts(&t, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// For writers, with mutex_ held: a missing section is created, and one that is not an object is
// replaced by an empty one. The reference points into data_, so use it under the lock and fetch it
// again after anything that may add entries.
Json& JsonStore::task_section(const char* key) {
    Json& section = data_[key];
    if (!section.is_object()) section = Json::object();
    return section;
}

// The read-only counterpart of task_section: it creates nothing, so a query leaves the document as
// it was. The pointer is good only under the caller's lock and until the section changes. The
// entry may be of any JSON type, so callers check its shape.
const Json* JsonStore::task_entry(const char* section, const std::string& task_name) const {
    auto s = data_.find(section);
    if (s == data_.end() || !s->is_object()) return nullptr;
    auto e = s->find(task_name);
    return e == s->end() ? nullptr : &*e;
}

// ---- progress ---------------------------------------------------------------

TaskProgress JsonStore::task_progress(const std::string& task_name, int total) const {
    // The caller's total decides, not the stored one: saved [0, 2, 7] with total 5 gives completed
    // [0, 2] and published 2. With the default total of 0 the result is empty.
    Lock lock(mutex_);
    TaskProgress out;
    out.total = std::max(0, total);
    for (int i : saved_completed(task_entry(PROGRESS, task_name)))
        if (i < out.total) out.completed.push_back(i);
    out.published = static_cast<int>(out.completed.size());
    return out;
}

// For callers that do not know the row count: it relies on the stored total and keeps every saved
// index.
TaskProgress JsonStore::task_progress_snapshot(const std::string& task_name) const {
    Lock lock(mutex_);
    const Json* entry = task_entry(PROGRESS, task_name);
    TaskProgress out;
    out.completed = saved_completed(entry);
    out.published = static_cast<int>(out.completed.size());
    int saved_total = entry ? std::max(0, clamp_int(json_int(*entry, "total", 0))) : 0;
    // The total never falls below the published count: a stored total of 2 with completed [0, 1,
    // 4] is reported as 3 of 3.
    out.total = std::max(saved_total, out.published);
    return out;
}

// Replaces the whole entry, so the caller passes the full set of finished rows, not just the new
// ones. Indices outside the total are dropped: {0, 3, 9} with total 5 stores [0, 3]. The std::set
// already supplies them ascending and without duplicates.
void JsonStore::set_task_progress(const std::string& task_name, const std::set<int>& completed, int total) {
    Lock lock(mutex_);
    TaskProgress progress;
    progress.total = total;
    for (int i : completed)
        if (i >= 0 && i < total) progress.completed.push_back(i);
    progress.published = static_cast<int>(progress.completed.size());
    task_section(PROGRESS)[task_name] = progress.to_json();
    save();
}

// Leaves an entry with nothing completed and does not touch the daily counts, unlike
// delete_task_progress, which removes both.
void JsonStore::reset_task_progress(const std::string& task_name, int total) { set_task_progress(task_name, {}, total); }

void JsonStore::delete_task_progress(const std::string& task_name) {
    Lock lock(mutex_);
    task_section(PROGRESS).erase(task_name);
    Json& daily = task_section(DAILY);
    // The separator is part of the prefix, so deleting "a" takes "a::bob" along but leaves the
    // counts of a sheet named "ab".
    const std::string prefix = task_name + "::";
    // The keys are collected first because erasing inside the loop would invalidate its iterator.
    std::vector<std::string> doomed;
    for (auto it = daily.begin(); it != daily.end(); ++it)
        if (it.key() == task_name || starts_with(it.key(), prefix)) doomed.push_back(it.key());
    for (const auto& key : doomed) daily.erase(key);
    save();
}

// ---- daily counts -----------------------------------------------------------

std::string JsonStore::_today_key() const { return today_key_at(clock_now()); }

// Sheet "a.xlsx" with account " bob " gives "a.xlsx::bob"; a blank account gives the plain sheet
// name, a count of its own. delete_task_progress relies on this form to find the account counts.
std::string JsonStore::_daily_task_key(const std::string& task_name, const std::string& account_name) {
    std::string account = trim(account_name);
    return account.empty() ? task_name : task_name + "::" + account;
}

// The caller holds mutex_ and passes the day in, so that one operation works with a single date
// even across midnight. Reading can create or restart an entry and save it, hence the method is
// not const and can throw as save() does.
int JsonStore::daily_published_locked(const std::string& key, int seed_if_missing, const std::string& today) {
    Json& daily = task_section(DAILY);
    auto it = daily.find(key);
    if (it == daily.end() || !it->is_object()) {
        // The seed applies only where no usable entry exists. An entry from an earlier day
        // restarts at 0 whatever the seed.
        daily[key] = daily_entry(today, std::max(0, seed_if_missing));
        save();
    } else if (counting_day(*it, today) != json_text(*it, "date")) {
        // The count belongs to one local day; the first read of a later day
        // starts it again at 0.
        *it = daily_entry(today, 0);
        save();
    }
    // Looked up by key again because `it` does not point at an entry inserted above. A negative
    // stored count reads as 0.
    return std::max(0, clamp_int(json_int(daily[key], "published", 0)));
}

int JsonStore::task_daily_published(const std::string& task_name, int seed_if_missing, const std::string& account_name) {
    Lock lock(mutex_);
    return daily_published_locked(_daily_task_key(task_name, account_name), seed_if_missing, _today_key());
}

int JsonStore::add_task_daily_published(const std::string& task_name, int increment, const std::string& account_name) {
    Lock lock(mutex_);
    const std::string today = _today_key();
    const std::string key = _daily_task_key(task_name, account_name);
    // The read comes first so that an old day is closed before adding: 7 from yesterday plus 1
    // gives 1, not 8. The sum is made in long long so that it cannot overflow int, and a negative
    // increment adds nothing.
    long long count = static_cast<long long>(daily_published_locked(key, 0, today)) + std::max(0, increment);
    int value = clamp_int(count);
    // Fetched only after the read above, which may have inserted the entry.
    Json& entry = task_section(DAILY)[key];
    // A count dated later than today keeps its date and goes on growing under it.
    entry = daily_entry(counting_day(entry, today), value);
    save();
    return value;
}

JsonStore::DailyCounts JsonStore::task_daily_published_all(const std::vector<std::string>& daily_keys) {
    Lock lock(mutex_);
    const std::string today = _today_key();
    Json& daily = task_section(DAILY);
    // The section is an ordered map: index it once rather than search it per
    // key, which turns a few thousand keys into millions of comparisons.
    std::unordered_map<std::string, Json*> entries;
    entries.reserve(daily.size());
    for (auto it = daily.begin(); it != daily.end(); ++it) entries.emplace(it.key(), &it.value());
    DailyCounts out;
    out.counts.reserve(daily_keys.size());
    std::vector<std::string> missing;
    // Remembers which absent keys are already listed, so a key asked for twice is created once but
    // still gets a 0 at both positions of the result.
    std::unordered_map<std::string, size_t> first_missing;
    bool changed = false;
    for (const auto& key : daily_keys) {
        auto it = entries.find(key);
        if (it == entries.end() || !it->second->is_object()) {
            if (first_missing.emplace(key, missing.size()).second) missing.push_back(key);
            out.counts.push_back(0);
            continue;
        }
        Json& entry = *it->second;
        if (counting_day(entry, today) != json_text(entry, "date")) {
            // Overwritten in place, which leaves the indexed pointers usable; a repeat of the key
            // later in the list then finds the restarted entry.
            entry = daily_entry(today, 0);
            changed = true;
        }
        out.counts.push_back(std::max(0, clamp_int(json_int(entry, "published", 0))));
    }
    // Adding entries may move the others: only after every pointer was used.
    for (const auto& key : missing) daily[key] = daily_entry(today, 0);
    // When every entry is already current, nothing is written, so repeated refreshes of a display
    // cost no disk write.
    if (changed || !missing.empty()) {
        try {
            save();
        } catch (const std::exception& e) {
            out.save_error = operator_message(e);
        }
    }
    return out;
}

// Unlike the other daily operations this also replaces an entry dated later than today, which
// brings the count back to the current day.
void JsonStore::reset_task_daily_published(const std::string& task_name, const std::string& account_name) {
    Lock lock(mutex_);
    task_section(DAILY)[_daily_task_key(task_name, account_name)] = daily_entry(_today_key(), 0);
    save();
}

// ---- errors -----------------------------------------------------------------

Json JsonStore::task_error(const std::string& task_name) const {
    Lock lock(mutex_);
    const Json* entry = task_entry(ERRORS, task_name);
    return entry && entry->is_object() ? *entry : Json::object();
}

void JsonStore::set_task_error(const std::string& task_name, const Json& error) {
    Lock lock(mutex_);
    // A field without text gets its fallback, so a stored error has a stage and a reason to show.
    auto text_or = [&](const char* key, const char* fallback) {
        std::string v = json_text(error, key);
        return v.empty() ? std::string(fallback) : v;
    };
    // Built from a fixed set of fields: other keys in `error` are not stored, and the time comes
    // from the store's clock.
    Json entry = Json::object();
    entry["stage"] = text_or("stage", "任务执行");
    entry["reason"] = text_or("reason", "未知异常");
    entry["advice"] = text_or("advice", "");
    entry["row"] = json_int(error, "row", 0);
    entry["media"] = text_or("media", "");
    // Seconds since the epoch as a double, fractions included.
    entry["updated_at"] = chr::duration<double>(clock_now().time_since_epoch()).count();
    task_section(ERRORS)[task_name] = entry;
    save();
}

void JsonStore::clear_task_error(const std::string& task_name) {
    Lock lock(mutex_);
    task_section(ERRORS).erase(task_name);
    save();
}

bool JsonStore::task_stopped(const std::string& task_name) const {
    Lock lock(mutex_);
    const Json* entry = task_entry(STOPS, task_name);
    // The presence of an object is the mark; "stopped_at" is not consulted.
    return entry && entry->is_object();
}

void JsonStore::set_task_stopped(const std::string& task_name, bool stopped) {
    Lock lock(mutex_);
    if (stopped) {
        Json entry = Json::object();
        entry["stopped_at"] = chr::duration<double>(clock_now().time_since_epoch()).count();
        task_section(STOPS)[task_name] = entry;
    } else {
        // An old document without the section stays without it.
        auto s = data_.find(STOPS);
        // Looked up with find rather than task_section, which would create the section. When there
        // is no mark to clear, the early return also spares a write.
        if (s == data_.end() || !s->is_object() || !s->contains(task_name)) return;
        s->erase(task_name);
    }
    save();
}

bool JsonStore::task_limit_reached_today(const std::string& task_name) const {
    Lock lock(mutex_);
    const Json* entry = task_entry(LIMITS, task_name);
    // The dates must be equal. Unlike a daily count, a mark dated later than today does not hold
    // either.
    return entry && entry->is_object() && json_text(*entry, "date") == _today_key();
}

void JsonStore::set_task_limit_reached(const std::string& task_name, bool reached) {
    Lock lock(mutex_);
    if (reached) {
        const std::string today = _today_key();
        const Json* entry = task_entry(LIMITS, task_name);
        // Marking the same day again changes nothing, so repeated calls do not write the document
        // each time.
        if (entry && entry->is_object() && json_text(*entry, "date") == today) return;
        task_section(LIMITS)[task_name] = Json{{"date", today}};
    } else {
        auto s = data_.find(LIMITS);
        if (s == data_.end() || !s->is_object() || !s->contains(task_name)) return;
        s->erase(task_name);
    }
    save();
}

// ---- batches ----------------------------------------------------------------

void JsonStore::register_task_batch(const std::string& batch_name, const std::vector<std::string>& task_names,
                                    const std::string& mode, int switch_count, const Json& settings,
                                    const std::vector<std::string>& account_names) {
    std::vector<std::string> members;
    // Blank names are skipped, but the others are kept untrimmed because they serve as keys and
    // must match the name later lookups use.
    for (const auto& name : task_names)
        if (!trim(name).empty()) members.push_back(name);
    // Without members nothing is stored or saved; members.front() below depends on this.
    if (members.empty()) return;
    Json accounts = Json::array();
    for (const auto& name : account_names) {
        std::string t = trim(name);
        if (!t.empty()) accounts.push_back(t);
    }

    // Checked before the lock and before any change, so refused settings leave the document as it
    // was.
    check_nesting(settings, 4);  // document, "task_batches", the entry, "settings"

    Lock lock(mutex_);
    long long ms = chr::duration_cast<chr::milliseconds>(clock_now().time_since_epoch()).count();
    // The time in milliseconds plus the first member: 5000 and "a.xlsx" give "5000-a.xlsx". This
    // id is what ties the separate records of a batch together.
    const std::string batch_id = std::to_string(ms) + "-" + members.front();
    Json& batches = task_section(BATCHES);
    // Each member carries a full copy of the batch record, so a lookup needs only its own entry.
    // In return, a change to the batch has to visit every entry with the same batch_id, as the
    // delete and update operations below do.
    for (size_t p = 0; p < members.size(); ++p) {
        Json entry = Json::object();
        entry["batch_id"] = batch_id;
        entry["batch_name"] = trim(batch_name);
        entry["members"] = members;
        entry["mode"] = normalized_mode(mode);
        // A count of zero or less is stored as 1.
        entry["switch_count"] = std::max(1, switch_count);
        entry["position"] = static_cast<int>(p);
        // Each registration is a new file at the sheet's path: journals of an
        // earlier file there belong to another generation. Edits keep it.
        entry["sheet_generation"] = batch_id + "#" + std::to_string(p);
        entry["accounts"] = accounts;
        entry["settings"] = settings_copy(settings);
        batches[members[p]] = entry;
    }
    save();
}

Json JsonStore::task_batch(const std::string& task_name) const {
    Lock lock(mutex_);
    const Json* entry = task_entry(BATCHES, task_name);
    return entry && entry->is_object() ? *entry : Json::object();
}

// Indexes the section once instead of searching it per name. The pointers stay valid because the
// lock is held and nothing is modified; the results are copies.
std::vector<Json> JsonStore::task_batches(const std::vector<std::string>& task_names) const {
    Lock lock(mutex_);
    std::unordered_map<std::string, const Json*> entries;
    if (auto s = data_.find(BATCHES); s != data_.end() && s->is_object()) {
        entries.reserve(s->size());
        for (auto it = s->begin(); it != s->end(); ++it) entries.emplace(it.key(), &it.value());
    }
    std::vector<Json> out;
    out.reserve(task_names.size());
    for (const auto& name : task_names) {
        auto it = entries.find(name);
        out.push_back(it != entries.end() && it->second->is_object() ? *it->second : Json::object());
    }
    return out;
}

void JsonStore::delete_task_batch_member(const std::string& task_name) {
    Lock lock(mutex_);
    Json& batches = task_section(BATCHES);
    auto it = batches.find(task_name);
    if (it != batches.end()) {
        // Copied before the erase, since the batch id is still needed to find the remaining
        // members.
        const Json removed = *it;
        batches.erase(task_name);
        const std::string batch_id = json_text(removed, "batch_id");
        // Without this test, an empty id would match every other entry that has none and edit
        // unrelated records.
        if (removed.is_object() && !batch_id.empty()) {
            for (auto& [key, entry] : batches.items()) {
                if (!entry.is_object() || json_text(entry, "batch_id") != batch_id) continue;
                auto members = entry.find("members");
                if (members == entry.end() || !members->is_array()) continue;
                // Deleting "b" from a batch of "a", "b", "c" leaves the list ["a", "c"] in both
                // remaining records. Their "position" is not renumbered, so "c" keeps 2.
                Json kept = Json::array();
                for (const auto& m : *members)
                    if (!(m.is_string() && m.get<std::string>() == task_name)) kept.push_back(m);
                *members = kept;
            }
        }
    }
    save();
}

// Applies one edit to the task and to every record sharing its batch id, and returns the names of
// the sheets changed. A sheet without a record gets a new batch of its own.
std::vector<std::string> JsonStore::update_task_batch_settings(const std::string& task_name, const Json& settings,
                                                               const std::string& mode, int switch_count,
                                                               const std::optional<std::string>& batch_name) {
    check_nesting(settings, 4);
    Lock lock(mutex_);
    Json& batches = task_section(BATCHES);
    std::string batch_id;
    if (auto it = batches.find(task_name); it != batches.end() && it->is_object()) batch_id = json_text(*it, "batch_id");

    std::vector<std::string> updated;
    for (auto& [key, entry] : batches.items()) {
        if (!entry.is_object()) continue;
        // The named task qualifies even without a batch id; others need the same, non-empty one.
        if (key != task_name && (batch_id.empty() || json_text(entry, "batch_id") != batch_id)) continue;
        // Settings are replaced as a whole, not merged. The id, members, position, accounts and
        // sheet generation stay as registered.
        entry["settings"] = settings_copy(settings);
        entry["mode"] = normalized_mode(mode);
        entry["switch_count"] = std::max(1, switch_count);
        // No value keeps the stored name, while an empty text overwrites it with an empty name.
        if (batch_name) entry["batch_name"] = trim(*batch_name);
        updated.push_back(key);
    }
    // Reached when the task has no object entry: the id is then empty too, so no other record
    // could match.
    if (updated.empty()) {
        long long ms = chr::duration_cast<chr::milliseconds>(clock_now().time_since_epoch()).count();
        std::string name = batch_name ? trim(*batch_name) : std::string();
        // A missing or blank name falls back to the sheet's file name without its extension:
        // "a.xlsx" becomes "a".
        if (name.empty()) name = trim(path_text(path_from_text(task_name).stem()));
        Json entry = Json::object();
        entry["batch_id"] = std::to_string(ms) + "-" + task_name;
        entry["batch_name"] = name;
        entry["members"] = Json::array({task_name});
        // An edit of a task that was never registered keeps the safe order.
        entry["mode"] = MODE_SEQUENTIAL;
        entry["switch_count"] = std::max(1, switch_count);
        entry["position"] = 0;
        entry["settings"] = settings_copy(settings);
        batches[task_name] = entry;
        updated.push_back(task_name);
    }
    save();
    return updated;
}

}  // namespace orvane
