/*
 * Takes task sheets from a start request to their recorded results, with one worker process per
 * pair of sheet and account. Sheets are read through the host's background reader, checked, and
 * turned into pairs by enqueue_pair; pump_task_queue passes the pairs the planner allows to
 * start_one, which launches a worker. poll_account_workers merges the workers' messages into the
 * bookkeeping, handles endings and frees each account for its next pair. One key per pair ties the
 * planner, the context maps, the supervisor and the monitor together, so they must change in step.
 * Rehearsals take the same path with their own folder, store, profiles and ports.
 */
#include "publishing/task_run_queue.h"

#include "accounts/account_service.h"
#include "cloud/cloud_video_client.h"
#include "common/app_error.h"
#include "common/app_info.h"
#include "common/text.h"
#include "common/url_parts.h"
#include "proxy/proxy_text.h"
#include "publishing/dashboard_model.h"
#include "publishing/publish_verification.h"
#include "publishing/daily_limit.h"
#include "publishing/account_works.h"
#include "publishing/run_journal.h"
#include "store/json_store.h"
#include "tasks/publish_timing.h"
#include "tasks/task_service.h"
#include "tasks/task_wizard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane {

namespace {

// Stage and advice stored as the sheet's error when resolving the proxy throws in start_one; the
// reason between them comes from the exception.
constexpr const char* PROXY_BLOCK_STAGE = "代理IP准备";
constexpr const char* PROXY_BLOCK_ADVICE =
    "请进入代理IP管理点击“检测”；检测会一次完成公网IP、白名单、代理出口、TikTok Studio和真实Chrome出口验证。代理恢复前系统不会使用本机直连。";

// Batch records, progress, errors and stop flags are looked up by this bare file name, while queue
// keys carry the full path. Passing one where the other is expected finds nothing.
std::string file_name(const std::string& path) { return path_text(path_from_text(path).filename()); }
std::string file_stem(const std::string& path) { return path_text(path_from_text(path).stem()); }

// The error_code overload makes a missing or unreachable path answer false instead of throwing.
bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path_from_text(path), ec);
}

// A blank batch name falls back to the file name without its extension, so a sheet "plan.xlsx"
// with no batch record is shown as "plan".
std::string batch_task_name(const Json& batch, const std::string& path) {
    const std::string name = trim(json_text(batch, "batch_name"));
    return name.empty() ? file_stem(path) : name;
}

// Returns a copy, and an empty object when the settings are absent or of another type, so that
// enqueue_pair can add its own keys without changing the stored batch.
Json batch_settings(const Json& batch) {
    const auto it = batch.find("settings");
    return it != batch.end() && it->is_object() ? *it : Json::object();
}

// Rows an account publishes before the next one takes over. A stored 0 or negative number becomes
// 1, since a turn of no rows would make no progress.
int batch_switch_count(const Json& batch) { return static_cast<int>(std::max(1LL, json_int(batch, "switch_count", 1))); }

bool is_interval_batch(const Json& batch) { return json_text(batch, "mode") == ACCOUNT_MODE_INTERLEAVED; }

// Reduces a multi-line error to the line used as its reason: "trace\nupload refused\n\n" gives
// "upload refused". Text made only of blank lines gives an empty string, which the caller replaces
// with a default reason.
std::string last_non_empty_line(const std::string& text) {
    const std::vector<std::string> lines = split(text, '\n');
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string line = trim(*it);
        if (!line.empty()) return line;
    }
    return {};
}


}  // namespace

// ---- keys and sheet states --------------------------------------------------

std::string account_task_key(const std::string& sheet_path, const std::string& account_name) {
    // The name is trimmed here and at every comparison with a stored account name, so stray spaces
    // in a sheet cell do not produce a second key for the same account. The path is used as given
    // and must already have been through queue_sheet_path.
    return sheet_path + WORKER_KEY_SEPARATOR + trim(account_name);
}

std::pair<std::string, std::string> account_task_parts(const std::string& key) {
    const size_t at = key.rfind(WORKER_KEY_SEPARATOR);
    if (at == std::string::npos) return {key, file_stem(key)};
    return {key.substr(0, at), key.substr(at + 1)};
}

// Brings different spellings of one file (relative, with "..", through a link) to a single text,
// because keys and sheets are compared as strings. A blank path comes back unchanged. If the file
// system cannot resolve the path, it is only made absolute and tidied lexically.
std::string queue_sheet_path(const std::string& path) {
    if (trim(path).empty()) return path;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path_from_text(path), ec), ec);
    if (ec) resolved = fs::absolute(path_from_text(path)).lexically_normal();
    return path_text(resolved);
}

// Locked means that the file exists but cannot be opened for reading, as happens while another
// program holds it exclusively. A missing file is not locked, so the reader gets to report that
// case with its own error.
bool task_sheet_locked(const std::string& path) {
    if (!file_exists(path)) return false;
    std::ifstream in(path_from_text(path), std::ios::binary);
    return !in.is_open();
}

// Builds one clause per account and names the optional counts only when they are above zero:
// success 3, failed 1, not_run 2 for account A reads "A 成功 3 条，失败 1 条，未执行 2 条". Items that are not
// objects are skipped, and if nothing is left the text says that no result came back.
std::string describe_run_results(const Json& result) {
    if (!result.is_array() || result.empty()) return "未找到任务表，没有执行内容";
    std::vector<std::string> parts;
    for (const Json& item : result) {
        if (!item.is_object()) continue;
        std::string text = fmt::format("{} 成功 {} 条，失败 {} 条", json_text(item, "account"),
                                       json_int(item, "success"), json_int(item, "failed"));
        if (const long long pending = json_int(item, "pending_verification"); pending > 0)
            text += fmt::format("，待核验 {} 条", pending);
        if (const long long not_run = json_int(item, "not_run"); not_run > 0)
            text += fmt::format("，未执行 {} 条", not_run);
        if (json_bool(item, "already_completed", false)) text += "，已全部完成";
        if (json_bool(item, "no_assigned_rows", false)) text += "，没有分配给该账号的内容";
        if (json_bool(item, "dry_run", false)) text += "，安全测试";
        if (json_bool(item, "daily_limit_reached", false))
            text += fmt::format("，今日已发布 {} 条，达到每天 {} 条上限", json_int(item, "published_today"),
                                json_int(item, "daily_limit"));
        parts.push_back(text);
    }
    return parts.empty() ? "没有返回结果" : join(parts, "；");
}

// ---- rehearsal folders -------------------------------------------------------

fs::path rehearsal_app_dir(const fs::path& app_dir) { return app_dir / "assets" / "rehearsal"; }

namespace {
// Namespace-scope storage, because rows() and row_list() return references and need something that
// outlives the call when there is no sheet.
const TaskRows NO_ROWS;

// A string field read in place: the poll looks at thousands of messages, and
// a copy of every type and text was much of its cost. Null for anything
// that is not a string.
const std::string* string_field(const Json& object, const char* key) {
    // The pointer leads into the message itself, so it is valid only until that message is
    // changed, moved from or destroyed.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A message without a string type matches no type at all, so a malformed message cannot end a
// pair.
bool has_type(const Json& message, std::string_view type) {
    const std::string* text = string_field(message, "type");
    return text && *text == type;
}

// Returned by reference for accounts without rows, so it has to outlive each call.
const std::vector<long long> NO_INDICES;
}  // namespace

// total and indices_by_account are computed from the member rows, not from the parameter, which
// has been moved from by then. Members are initialised in declaration order, so rows must stay
// declared before the other two.
SheetRows::SheetRows(TaskRows read_rows)
    : rows(std::move(read_rows)), total(task_rows_total(rows)), indices_by_account(account_row_indices(rows)) {}

// Zero-based row numbers of one account, or an empty list when the sheet does not name it. Callers
// here pass the trimmed name. The reference lives as long as this object, which the pairs share
// through a shared_ptr.
const std::vector<long long>& SheetRows::indices_of(const std::string& account) const {
    const auto it = indices_by_account.find(account);
    return it == indices_by_account.end() ? NO_INDICES : it->second;
}

// A context without a sheet reads as having no rows, so callers need no null test of their own.
const TaskRows& TaskContext::rows() const { return task_rows ? task_rows->rows : NO_ROWS; }

const TaskRows& TaskRunQueue::SheetRead::row_list() const { return rows ? rows->rows : NO_ROWS; }

// Leaves at once when no rehearsal has written a journal folder, so that no rehearsal store is
// opened for nothing. The rehearsal folder is laid out like an application folder, which is why
// "assets" appears again below it.
void replay_rehearsal_run_journals(const fs::path& app_dir) {
    const fs::path dir = rehearsal_app_dir(app_dir);
    std::error_code ec;
    if (!fs::is_directory(dir / "assets" / RUN_JOURNAL_FOLDER, ec)) return;
    JsonStore rehearsal(config_file(dir));
    replay_run_journals(rehearsal, dir);
}

// The name is encoded because it sits in a query string: in "A&B" a raw ampersand would end the
// account parameter after "A".
std::string rehearsal_signin_url(const RehearsalTarget& target, const std::string& account_name) {
    return target.base_url + "/login/signin?account=" + percent_encode(trim(account_name));
}

// The sign-in address alone selects the kind of check: empty means the account's real login,
// anything else a rehearsal login against that address and host. preflight fills the requests
// accordingly.
LoginCheck run_login_check(AccountService& accounts, const LoginCheckRequest& request) {
    LoginCheck check;
    check.name = request.account.name;
    const auto [ok, detail] =
        request.rehearsal_signin_url.empty()
            ? accounts.validate_login(request.account)
            : accounts.validate_rehearsal_login(request.account, request.rehearsal_signin_url, request.rehearsal_host);
    check.ok = ok;
    check.detail = detail;
    return check;
}

// Keeps only the last folder name of the real profile and places it under the rehearsal folder:
// "D:/data/profiles/account_7" becomes "assets/rehearsal/profiles/account_7" below the application
// folder. The real profile directory is therefore not the one a rehearsal opens.
fs::path rehearsal_profile_dir(const fs::path& app_dir, const Account& account) {
    std::string leaf = path_text(path_from_text(account.profile_dir).filename());
    // A path ending in a separator has an empty last part, and "." or ".." would lead to the
    // profiles folder itself or out of it. In these cases the account name supplies the folder.
    if (trim(leaf).empty() || leaf == "." || leaf == "..") leaf = "account_" + trim(account.name);
    return rehearsal_app_dir(app_dir) / "profiles" / path_from_text(leaf);
}

// ---- the queue ----------------------------------------------------------------

TaskRunQueue::TaskRunQueue(fs::path app_dir, JsonStore& store, AccountService& accounts, TaskService& tasks,
                           WorkerLauncher& launcher, TaskRunHost& host, WorkerSupervisor::Timings worker_timings)
    : app_dir_(std::move(app_dir)), store_(store), accounts_(accounts), tasks_(tasks), launcher_(launcher),
      host_(host), real_bookkeeping_(store), supervisor_(worker_timings) {}

// The supervisor, destroyed first, ends every worker still there.
TaskRunQueue::~TaskRunQueue() = default;

std::string TaskRunQueue::file_of(const std::string& path) const { return file_name(path); }

void TaskRunQueue::set_rehearsal(std::optional<RehearsalTarget> target) {
    // The cached attempts belong to one world's journals, so they must be read again after any
    // change of target.
    pending_cache_.reset();
    // The planner's states are swapped only when rehearsal goes on or off. Replacing one target by
    // another stays in the same world and keeps them. The states of the world not shown wait in
    // other_world_states_ for the next switch.
    if (target.has_value() != rehearsal_.has_value())
        other_world_states_ = planner_.exchange_states(std::move(other_world_states_));
    rehearsal_ = std::move(target);
}

// Combines what the planner knows of the running session with what the store of the shown world
// has kept: progress, stop, error and daily limit, plus the attempts still to be verified.
// shown_sheet_state decides which of them wins.
std::string TaskRunQueue::shown_task_state(const std::string& path) const {
    const std::string file = file_of(queue_sheet_path(path));
    const TaskProgress progress = shown_progress(path);
    StoredSheetFacts facts;
    facts.published = progress.published;
    facts.total = progress.total;
    // A rehearsal that never ran has kept no stop and no error.
    if (const JsonStore* books = rehearsal() ? rehearsal_store_.get() : &store_) {
        facts.stopped = books->task_stopped(file);
        facts.has_error = !books->task_error(file).empty();
        facts.limit_reached_today = books->task_limit_reached_today(file);
    }
    facts.pending = static_cast<int>(pending_attempts_of(queue_sheet_path(path)).size());
    return shown_sheet_state(task_state(path), facts);
}

// In rehearsal the completed rows come from the rehearsal store, but the total is at least the
// real one. A sheet with 5 of 20 really published and never rehearsed thus shows 0 of 20 instead
// of 0 of 0.
TaskProgress TaskRunQueue::shown_progress(const std::string& path) const {
    const std::string file = file_of(queue_sheet_path(path));
    TaskProgress real = store_.task_progress_snapshot(file);
    if (!rehearsal()) return real;
    TaskProgress shown = rehearsal_store_ ? rehearsal_store_->task_progress_snapshot(file) : TaskProgress{};
    shown.total = std::max(shown.total, real.total);
    return shown;
}

// Store and bookkeeping are created together on first use, so code that finds rehearsal_store_ set
// may rely on rehearsal_bookkeeping_ as well. A folder that cannot be created makes this throw
// before either exists.
JsonStore& TaskRunQueue::rehearsal_store() {
    if (!rehearsal_store_) {
        const fs::path dir = rehearsal_app_dir(app_dir_);
        fs::create_directories(dir / "assets");
        rehearsal_store_ = std::make_unique<JsonStore>(config_file(dir));
        rehearsal_bookkeeping_ = std::make_unique<RunBookkeeping>(*rehearsal_store_, AccountUpdates::ignored);
    }
    return *rehearsal_store_;
}

// With neither an open store nor a configuration file on disk there is nothing to forget, and
// returning early keeps this call from creating the rehearsal folder.
void TaskRunQueue::forget_rehearsal_bookkeeping(const std::string& file) {
    std::error_code ec;
    if (!rehearsal_store_ && !fs::exists(config_file(rehearsal_app_dir(app_dir_)), ec)) return;
    JsonStore& rehearsal = rehearsal_store();
    rehearsal.delete_task_progress(file);
    rehearsal.clear_task_error(file);
    rehearsal.set_task_stopped(file, false);
    rehearsal.set_task_limit_reached(file, false);
}

// TaskContext keeps the address of the returned object, so the bookkeeping of either world must
// not be replaced while pairs of that world are queued or running.
RunBookkeeping& TaskRunQueue::bookkeeping_for(bool rehearsal) {
    if (!rehearsal) return real_bookkeeping_;
    rehearsal_store();
    return *rehearsal_bookkeeping_;
}

// Runs work with its store changes gathered into one batch per world and saves them at the end.
// Returns the text of a failed save, or an empty string. Write::now is used where the caller wants
// the outcome, Write::behind by the poll.
template <class F>
std::string TaskRunQueue::with_bookkeeping(JsonStore::Write write, F&& work) {
    // Only the outermost call writes; inner ones are part of its batch.
    if (bookkeeping_depth_ > 0) {
        // An inner call cannot know how the save will turn out, so its empty result says nothing
        // about it; the outermost call reports that.
        work();
        return {};
    }
    ++bookkeeping_depth_;
    std::optional<RunBookkeeping::Batch> real(std::in_place, real_bookkeeping_, write);
    std::optional<RunBookkeeping::Batch> rehearsal;
    if (rehearsal_bookkeeping_) rehearsal.emplace(*rehearsal_bookkeeping_, write);
    try {
        work();
    } catch (...) {
        // Without this step a thrown exception would leave the depth above zero, and each later
        // call would take itself for an inner one and open no batch.
        --bookkeeping_depth_;
        throw;
    }
    --bookkeeping_depth_;
    // Both batches are finished before anything is reported, so a failed save of the real store
    // does not keep the rehearsal store from being saved.
    std::string real_failure = real->finish();
    std::string rehearsal_failure = rehearsal ? rehearsal->finish() : std::string();
    return report_saves(std::move(real_failure), std::move(rehearsal_failure));
}

// Feeds the outcome to save_notice_, which decides whether a log line is due. When both stores
// failed, only the real one's failure is passed on.
std::string TaskRunQueue::report_saves(std::string real_failure, std::string rehearsal_failure) {
    std::string failure = real_failure.empty() ? std::move(rehearsal_failure) : std::move(real_failure);
    const bool was_failing = save_notice_.failing();
    const std::string line = save_notice_.on_result(failure);
    // Taken only on the step from failing to saved, when failures remembered from earlier batches
    // no longer describe the state of the disk.
    if (was_failing && !save_notice_.failing()) {
        real_bookkeeping_.forget_earlier_failures();
        if (rehearsal_bookkeeping_) rehearsal_bookkeeping_->forget_earlier_failures();
    }
    if (!line.empty()) host_.append_log(line);
    return failure;
}

// Gives each profile one debugging port and hands out the same port for it afterwards, so the
// login check and the worker of one account agree. The key is the account's real profile folder,
// not the rehearsal folder derived from it.
int TaskRunQueue::rehearsal_port(const Account& account) {
    const auto found = rehearsal_ports_.find(account.profile_dir);
    if (found != rehearsal_ports_.end()) return found->second;
    // Never a port of a real account: its own Chrome may be open there.
    std::set<int> taken;
    for (const Account& a : store_.accounts()) taken.insert(a.port);
    // Ports already given to other rehearsal profiles count as taken even when nothing listens on
    // them yet; otherwise two profiles prepared in a row could receive the same one.
    for (const auto& [profile, port] : rehearsal_ports_) taken.insert(port);
    const int port = AccountService::free_port(TIKTOK_DEBUG_PORT_START, TIKTOK_DEBUG_PORT_END, taken);
    rehearsal_ports_[account.profile_dir] = port;
    return port;
}

// The stored number is bounded on each use: 0 still lets one account run, and anything above
// MAX_CONCURRENT_ACCOUNTS is cut to it.
int TaskRunQueue::max_concurrent_accounts() const {
    return std::clamp(store_.max_workers(), 1, MAX_CONCURRENT_ACCOUNTS);
}

// Taken from the stored batch record, so the sheet itself is not opened. The record may differ
// from the rows, which task_worker_keys makes up for.
std::vector<std::string> TaskRunQueue::cached_task_account_names(const std::string& path) const {
    return batch_account_names(store_.task_batch(file_name(path)));
}

// Collects the keys of one sheet from three places, since a pair may be known to only some of
// them: the planner's states, its queue, and the workers not yet reaped. A key found more than
// once is listed at its first place.
std::vector<std::string> TaskRunQueue::sheet_keys_in(const std::string& path) const {
    const std::string sheet = queue_sheet_path(path);
    std::vector<std::string> keys;
    auto add = [&](const std::string& key) {
        if (account_task_parts(key).first == sheet && std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    };
    for (const auto& [key, state] : planner_.states()) add(key);
    for (const std::string& key : planner_.queued()) add(key);
    for (const auto& [key, entry] : running_) add(key);
    return keys;
}

// All keys a sheet-wide action has to cover. If the batch record lists A and B while a pair of C
// is queued from the rows, the result is A, B, C.
std::vector<std::string> TaskRunQueue::task_worker_keys(const std::string& path) const {
    const std::string sheet = queue_sheet_path(path);
    std::vector<std::string> keys;
    for (const std::string& name : cached_task_account_names(sheet)) keys.push_back(account_task_key(sheet, name));
    // Pairs queued from the rows of a sheet whose batch record lists other
    // accounts (or none) still count for the sheet.
    for (const std::string& key : sheet_keys_in(sheet))
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    // Guarantees at least one key, so a sheet without known accounts still has a state to show and
    // to act on.
    if (keys.empty()) keys.push_back(account_task_key(sheet, file_stem(sheet)));
    return keys;
}

std::string TaskRunQueue::task_state(const std::string& path) const {
    std::vector<std::string> states;
    for (const std::string& key : task_worker_keys(path)) states.push_back(run_state(key));
    return combined_sheet_state(states);
}

// Pairs with the same id count as one task for the planner. Sheets whose records carry the same
// batch_id therefore belong together; a sheet without one forms a task of its own, named by its
// path.
std::string TaskRunQueue::logical_task_id(const std::string& path) const {
    const std::string sheet = queue_sheet_path(path);
    const std::string batch_id = trim(json_text(store_.task_batch(file_name(sheet)), "batch_id"));
    return batch_id.empty() ? "task:" + sheet : batch_id;
}

// A key can be in both maps after an interval turn, when the next turn is queued while the old
// worker is still closing. The running entry is preferred. The pointer is valid only until that
// map entry is erased or moved out.
const TaskContext* TaskRunQueue::context_of(const std::string& key) const {
    if (const auto it = running_.find(key); it != running_.end()) return &it->second.context;
    if (const auto it = queued_contexts_.find(key); it != queued_contexts_.end()) return &it->second;
    return nullptr;
}

bool TaskRunQueue::sheet_has_running_key(const std::string& path) const {
    const std::string sheet = queue_sheet_path(path);
    for (const std::string& key : planner_.running_keys())
        if (account_task_parts(key).first == sheet) return true;
    return false;
}

// Wider than sheet_has_running_key: pairs still waiting in the queue count too.
bool TaskRunQueue::sheet_has_active_key(const std::string& path) const {
    const std::string sheet = queue_sheet_path(path);
    if (sheet_has_running_key(sheet)) return true;
    for (const std::string& key : planner_.queued())
        if (account_task_parts(key).first == sheet) return true;
    return false;
}

// Pairs that still have a worker are skipped, because the poll needs their entries until the
// process has been reaped. The key list is a copy, so forgetting while walking through it does not
// disturb the loop.
void TaskRunQueue::forget_sheet(const std::string& path) {
    for (const std::string& key : task_worker_keys(path)) {
        if (planner_.has_worker(key)) continue;
        planner_.forget(key);
        queued_contexts_.erase(key);
        monitor_.forget(key);
    }
}

// Removes the journals of both worlds, whichever is shown, and then drops the cached attempts that
// were read from them.
void TaskRunQueue::remove_journals_of_sheet(const std::string& path) {
    const std::string sheet = queue_sheet_path(path);
    remove_sheet_journals(app_dir_, sheet);
    remove_sheet_journals(rehearsal_app_dir(app_dir_), sheet);
    pending_cache_.reset();
}

// Attempts whose outcome is still open, for one sheet of the shown world. The journals of all
// sheets are read once and cached, since page redraws ask again and again; whatever changes a
// journal or the world has to reset the cache.
std::vector<PendingAttempt> TaskRunQueue::pending_attempts_of(const std::string& path) const {
    if (!pending_cache_) pending_cache_ = pending_attempts(rehearsal() ? rehearsal_app_dir(app_dir_) : app_dir_);
    const std::string sheet = queue_sheet_path(path);
    std::vector<PendingAttempt> out;
    if (pending_cache_->empty()) return out;
    std::error_code ec;
    const fs::path wanted = fs::weakly_canonical(fs::absolute(path_from_text(sheet), ec), ec);
    for (const PendingAttempt& a : *pending_cache_) {
        // Comparing the text comes first because it needs no disk access. Only a path spelled
        // differently is resolved through the file system.
        bool same = a.sheet == sheet || a.sheet == path;
        if (!same) {
            std::error_code other;
            // An attempt whose path cannot be resolved is not counted as this sheet's, whatever
            // the comparison gave.
            same = fs::weakly_canonical(fs::absolute(path_from_text(a.sheet), other), other) == wanted && !other;
        }
        if (same) out.push_back(a);
    }
    return out;
}

namespace {

std::optional<Account> account_named(const JsonStore& store, const std::string& name) {
    // Only the stored name is trimmed here, so the name passed in must already be trimmed. The
    // first match wins.
    for (const Account& account : store.accounts())
        if (trim(account.name) == name) return account;
    return std::nullopt;
}

}  // namespace

// Queues one verification pair per account that has open attempts, limited to one account when
// only_account is given, and returns how many were accepted. An account that no longer exists is
// logged and skipped while the others go on.
int TaskRunQueue::enqueue_verification(const std::string& path, const std::string& only_account) {
    std::map<std::string, std::vector<long long>> rows_by_account;
    for (const PendingAttempt& a : pending_attempts_of(path))
        if (only_account.empty() || a.account == only_account) rows_by_account[a.account].push_back(a.row);
    const bool headless = host_.run_options().headless;
    int queued = 0;
    for (const auto& [name, rows] : rows_by_account) {
        const std::optional<Account> account = account_named(store_, name);
        if (!account) {
            host_.append_log(fmt::format("重新核验未加入队列：{} / {}；账号已不存在", file_of(path), name));
            continue;
        }
        const std::string key = account_task_key(queue_sheet_path(path), name);
        // The mark has to be in place before the call, because enqueue_pair takes it out and turns
        // it into the verify_only setting, possibly before enqueue_account_task returns.
        verify_only_keys_.insert(key);
        // The open rows go in as the rows to retry, so the worker's settings name just these rows
        // and not everything the account has in the sheet.
        if (enqueue_account_task(path, *account, headless, false, {}, std::nullopt, std::nullopt, rows)) {
            host_.append_log(fmt::format("【{}】重新核验已加入队列：{} 第 {} 条（只查看作品列表，不会上传）", name,
                                         file_of(path), rows.front() + 1));
            ++queued;
        } else {
            // A refusal can come before enqueue_pair has consumed the mark. Left behind, it would
            // turn the pair's next ordinary start into a verification that uploads nothing.
            verify_only_keys_.erase(key);
        }
    }
    return queued;
}

// Closes an open attempt on the operator's word and queues that single row again. It throws
// AppError, with nothing changed, when the pair is active, the account is gone or the work has
// been found after all. The row is zero-based: row 4 is shown as 第 5 条.
bool TaskRunQueue::confirm_unpublished(const std::string& path, const std::string& account_name, long long row) {
    const std::string sheet = queue_sheet_path(path);
    const std::string name = trim(account_name);
    // Comes before the journal is touched, since an active pair's worker may still be writing to
    // it or about to start from it.
    if (is_running(account_task_key(sheet, name)) || is_queued(account_task_key(sheet, name)))
        throw AppError("该账号的任务正在执行或排队，请等待任务结束后再确认。");
    const std::optional<Account> account = account_named(store_, name);
    if (!account) throw AppError(fmt::format("账号“{}”已不存在，无法重新上传。", name));
    const fs::path world = rehearsal() ? rehearsal_app_dir(app_dir_) : app_dir_;
    // A work the account's file holds for this very attempt was found (its
    // worker was killed before it journalled the row): it is on the
    // platform, whatever the operator believes.
    const RunJournalContents journal = read_run_journal(run_journal_path(world, sheet, name));
    const std::map<int, OpenAttempt> attempts = journal.open_attempts();
    const auto open = attempts.find(static_cast<int>(row));
    // The works file is the one the pair's worker writes: in rehearsal that
    // of the account's rehearsal profile.
    const std::string profile =
        rehearsal() ? path_text(rehearsal_profile_dir(app_dir_, *account)) : account->profile_dir;
    // The work must match this attempt by sheet, generation, row and start time, so the sheet and
    // row alone do not settle the question.
    if (open != attempts.end() &&
        work_of_attempt(read_account_works(account_works_path(world, profile)), sheet, journal.generation,
                        static_cast<int>(row), open->second.started_at))
        throw AppError(fmt::format("第 {} 条已在账号“{}”的作品列表中找到，已经发布，不能重新上传。请点击“重新核验”完成记录。",
                                   row + 1, name));
    // The attempt is closed in the journal first and the cache dropped after it; in the other
    // order a redraw in between could cache the row as pending again.
    dismiss_open_attempt(world, sheet, name, static_cast<int>(row));
    pending_cache_.reset();
    host_.append_log(fmt::format("【{}】操作员确认第 {} 条未发布，已重新加入上传队列：{}", name, row + 1, file_of(sheet)));
    const bool queued = enqueue_account_task(sheet, *account, host_.run_options().headless, false, {}, std::nullopt,
                                             std::nullopt, std::vector<long long>{row});
    refresh_tasks();
    return queued;
}

// While refreshes are held, a request only sets a mark, and any number of requests end in one
// redraw. refresh_records and refresh_dashboard work the same way, each with its own mark.
void TaskRunQueue::refresh_tasks() {
    if (refreshes_held_ > 0) {
        refresh_pending_ = true;
        return;
    }
    refresh_pending_ = false;
    host_.refresh_task_page();
}

void TaskRunQueue::refresh_records() {
    if (refreshes_held_ > 0) {
        records_refresh_pending_ = true;
        return;
    }
    records_refresh_pending_ = false;
    host_.refresh_publish_records();
}

void TaskRunQueue::refresh_dashboard() {
    if (refreshes_held_ > 0) {
        dashboard_refresh_pending_ = true;
        return;
    }
    dashboard_refresh_pending_ = false;
    host_.refresh_dashboard();
}

// Holds nest, and each one needs exactly one release on every way out, exceptions included. A
// missing release would leave the pages without redraws.
void TaskRunQueue::hold_refreshes() { ++refreshes_held_; }

void TaskRunQueue::release_refreshes() {
    // The count has to reach zero before the marks are looked at, because the refresh functions
    // called below would otherwise only set their marks again.
    if (--refreshes_held_ > 0) return;
    if (refresh_pending_) refresh_tasks();
    if (records_refresh_pending_) refresh_records();
    if (dashboard_refresh_pending_) refresh_dashboard();
}

void TaskRunQueue::run_blocking(std::vector<std::function<void()>> jobs, const std::string& text) {
    if (jobs.empty()) return;
    // The window paints while the jobs run: it shows the states as they are.
    if (refresh_pending_) {
        refresh_pending_ = false;
        host_.refresh_task_page();
    }
    // The earlier value is put back instead of false, so an inner blocking run does not end the
    // outer one's blocking. While the flag is set, poll_account_workers does nothing.
    const bool was_blocking = blocking_;
    blocking_ = true;
    try {
        host_.run_blocking(std::move(jobs), text);
    } catch (...) {
        blocking_ = was_blocking;
        throw;
    }
    blocking_ = was_blocking;
}

// ---- starting one sheet ---------------------------------------------------------

void TaskRunQueue::queue_sheet_accounts(const std::string& path, const std::shared_ptr<const SheetRows>& rows,
                                        const std::vector<Account>& accounts, const RunOptions& options, int& queued) {
    const Json batch = store_.task_batch(file_name(path));
    // Left empty for a sequential sheet. A value travels in the context and makes
    // queued_task_finished queue the pair again after each turn until its rows are done.
    std::optional<int> turn;
    if (is_interval_batch(batch)) turn = batch_switch_count(batch);
    // Worked out once and given to all the sheet's accounts, so the planner treats them as one
    // task in the order of the list.
    const std::string logical = logical_task_id(path);
    for (const Account& account : accounts)
        if (enqueue_pair(path, account, options.headless, options.dry_run, logical, turn, rows, std::nullopt))
            ++queued;
}

// Runs on the reader's thread and must not touch the queue's members or the host. Failures are
// returned in the SheetRead, because an exception there would not reach the code that reports it.
TaskRunQueue::SheetRead TaskRunQueue::read_sheet(const std::string& path) {
    SheetRead read;
    read.path = path;
    try {
        if (task_sheet_locked(path)) throw AppError("locked");
        read.rows = std::make_shared<const SheetRows>(TaskService::read_task(path));
    } catch (const std::exception& error) {
        read.rows.reset();
        read.failed = true;
        // Tested again because the file may have become locked after the first test, while it was
        // being read. The answer decides between advice to close the sheet and an error about its
        // content.
        read.locked = task_sheet_locked(path);
        read.error = operator_message(error);
    }
    return read;
}

void TaskRunQueue::execute_task_file(const std::string& given_path) {
    const std::string path = queue_sheet_path(given_path);
    // A second press while the first still reads would start the sheet
    // twice over; the first one's outcome answers both.
    if (!reading_sheets_.insert(path).second) return;
    // drop_pending_reads raises the number. A read begun before that finds a different one on its
    // return, and its result is dropped.
    const unsigned long long generation = read_generation_;
    auto read = std::make_shared<SheetRead>();
    host_.read_in_background([read, path] { *read = read_sheet(path); },
                            [this, read, path, generation] {
                                // Done before the generation is compared, so that a dropped read
                                // does not block later starts of the same sheet.
                                reading_sheets_.erase(path);
                                if (generation != read_generation_) return;
                                apply_task_file(*read);
                            });
}

// The checks run from the cheapest refusal to the last question, and nothing is queued until all
// of them have passed. One unknown account, or one account already active, refuses the whole
// sheet, unlike start_publish, which takes what it can.
void TaskRunQueue::apply_task_file(const SheetRead& read) {
    const std::string& path = read.path;
    const std::string file = file_of(path);
    if (read.failed) {
        if (read.locked) {
            host_.warning("任务表格正在使用",
                          "该任务表格正在 Excel 中打开或尚未完成保存。\n\n请先在 Excel 中保存并关闭表格，再点击“开始”。");
        } else {
            host_.critical("读取任务表格失败",
                           fmt::format("无法读取“{}”：{}\n\n请确认它是完整的 .xlsx 文件，且不是 Excel 临时文件。", file,
                                       read.error));
        }
        return;
    }
    const TaskRows& rows = read.row_list();
    const Json batch = store_.task_batch(file);

    const std::vector<std::string> names = account_names_from_rows(rows);
    const std::vector<Account> stored = store_.accounts();
    std::vector<Account> accounts;
    std::vector<std::string> missing;
    for (const std::string& name : names) {
        // Walks the names in sheet order rather than in the order of the store. That order is what
        // the operator confirms and the order in which the pairs are queued.
        auto it = std::find_if(stored.begin(), stored.end(), [&](const Account& a) { return trim(a.name) == name; });
        if (it == stored.end()) {
            missing.push_back(name);
        } else {
            accounts.push_back(*it);
        }
    }
    if (!missing.empty()) {
        std::string text = "任务表格中的以下账号不存在或已经改名，无法执行：";
        for (const std::string& name : missing) text += "\n• " + name;
        host_.warning("找不到账号", text);
        return;
    }
    if (accounts.empty()) {
        host_.warning("任务没有账号", "任务表格第一列没有可执行的TikTok昵称，请检查任务表格。");
        return;
    }
    for (const Account& account : accounts) {
        const std::string key = account_task_key(path, account.name);
        if (is_running(key) || is_queued(key)) {
            host_.information("任务已加入调度", "该任务中的账号正在执行或已经进入任务队列。");
            return;
        }
    }

    // Read once, so the confirmation, the stored options and the queued pairs use the same values
    // even if the controls change while the question is open.
    const RunOptions options = host_.run_options();
    // A failed save is logged and the start goes on: the options are in
    // memory and reach the disk with the next save that succeeds.
    with_bookkeeping(JsonStore::Write::now,
                     [&] { real_bookkeeping_.set_run_options(options.max_workers, options.headless); });

    const std::string name = batch_task_name(batch, path);
    const bool interval = is_interval_batch(batch);
    const int turn = batch_switch_count(batch);
    if (rehearsal_) {
        host_.append_log(fmt::format("演练模式：任务“{}”将在本地模拟的创作者中心完整执行，不访问真实平台，进度和发布记录与真实任务分开保存",
                                     name));
    } else if (!options.dry_run) {
        std::vector<std::string> order;
        for (const Account& a : accounts) order.push_back(a.name);
        const std::string mode = interval ? fmt::format("间隔发布，每个账号发布 {} 条后切换", turn)
                                          : std::string("顺序发布，前一个账号全部完成后再执行下一个账号");
        const std::string text = fmt::format("即将真实执行任务“{}”\n任务表格：{}\n账号顺序：{}\n发布方式：{}\n\n是否继续？",
                                             name, file, join(order, " → "), mode);
        // Only a real run asks; a dry run or a rehearsal goes straight on. Declining queues
        // nothing, although the run options above have been stored by then.
        if (!host_.question("确认真实执行", text)) return;
    }

    int queued = 0;
    // Every queued and started pair asks for a redraw; the hold turns them into one for the whole
    // sheet.
    hold_refreshes();
    std::string unsaved;
    try {
        // One write of the configuration for the whole start, not one a pair.
        unsaved = with_bookkeeping(JsonStore::Write::now,
                                   [&] { queue_sheet_accounts(path, read.rows, accounts, options, queued); });
    } catch (...) {
        // The hold must end on this path too, or the pages would no longer be redrawn after the
        // error.
        release_refreshes();
        throw;
    }
    release_refreshes();
    if (!unsaved.empty()) {
        // The pairs wait in the queue, but what the start wrote is not on
        // the disk yet: the failure, already in the log, is the outcome.
        host_.warning("任务进度未保存",
                      fmt::format("本次开始写入的任务进度未能保存到配置文件：{}\n\n请检查磁盘剩余空间和程序目录的写入权限，"
                                  "恢复后会自动重新保存。",
                                  unsaved));
    } else if (queued > 0) {
        host_.append_log(fmt::format("任务已加入账号队列：{}；{} 个账号；{}", name, queued,
                                     interval ? fmt::format("间隔发布，每账号每轮 {} 条", turn)
                                              : std::string("顺序发布，按表格账号顺序执行")));
    } else {
        host_.information("没有可执行内容", "该任务的所有账号均已完成，或今天已达到本任务设置的发布上限。");
    }
}

void TaskRunQueue::start_publish() {
    // One flag covers the whole list of sheets, so a second press during the read is ignored.
    if (publish_reading_) return;
    const std::vector<Account> selected = host_.selected_accounts();
    if (selected.empty()) {
        host_.warning("未选择账号", "请在账号中心勾选要运行的账号。");
        return;
    }
    const RunOptions options = host_.run_options();
    if (!options.dry_run && !rehearsal_ &&
        !host_.question("确认真实发布",
                        "安全测试已经关闭。继续后会真实上传并提交任务表中的内容。\n\n建议第一轮只选择一个测试账号和一条非重要素材。\n\n确认继续真实发布吗？"))
        return;
    with_bookkeeping(JsonStore::Write::now,
                     [&] { real_bookkeeping_.set_run_options(options.max_workers, options.headless); });
    host_.append_log(fmt::format("开始调度：账号 {} 个，并发 {}，模式 {}，{}", selected.size(), options.max_workers,
                                 options.headless ? "无窗口" : "可视", options.dry_run ? "安全测试" : "真实发布"));

    std::vector<std::string> paths;
    // The paths are resolved here so that the reading thread needs nothing from the queue or the
    // task service.
    for (const std::string& listed : tasks_.task_files()) paths.push_back(queue_sheet_path(listed));
    publish_reading_ = true;
    const unsigned long long generation = read_generation_;
    auto reads = std::make_shared<std::vector<SheetRead>>();
    host_.read_in_background(
        [reads, paths, cancelled = reads_cancelled_] {
            // Looked at between sheets: after a stop, the sheet being read is finished and the
            // remaining ones are not opened. The flag is shared by pointer, so the reader keeps
            // its own even after the queue has moved on to a new one.
            for (const std::string& path : paths) {
                if (cancelled->load()) return;
                reads->push_back(read_sheet(path));
            }
        },
        [this, reads, selected, options, generation] {
            // Cleared before the generation is compared, since a dropped read would otherwise keep
            // start_publish refusing from then on.
            publish_reading_ = false;
            if (generation != read_generation_) return;
            apply_publish(selected, options, *reads);
        });
}

void TaskRunQueue::apply_publish(const std::vector<Account>& selected, const RunOptions& options,
                                 const std::vector<SheetRead>& reads) {
    int queued = 0;
    std::set<std::string> found;
    hold_refreshes();
    try {
        with_bookkeeping(JsonStore::Write::now, [&] { queue_read_sheets(selected, options, reads, queued, found); });
    } catch (...) {
        release_refreshes();
        throw;
    }
    release_refreshes();
    host_.show_accounts_page();
    std::vector<std::string> without_task;
    // found holds the selected accounts that appear in a readable sheet, whether or not their pair
    // was accepted. An account refused for its daily limit is therefore not reported as having no
    // task.
    for (const Account& a : selected)
        if (!found.count(trim(a.name))) without_task.push_back(a.name);
    if (!without_task.empty()) host_.append_log("未加入队列，所选账号没有任务：" + join(without_task, "、"));
    if (queued == 0) host_.information("没有新增任务", "所选账号没有可加入队列的新任务。");
}

// Queues the selected accounts of each sheet in that sheet's order. A sheet that could not be read
// is logged and passed over so that the others still start; accounts that were not selected are
// left out without a message.
void TaskRunQueue::queue_read_sheets(const std::vector<Account>& selected, const RunOptions& options,
                                     const std::vector<SheetRead>& reads, int& queued, std::set<std::string>& found) {
    for (const SheetRead& read : reads) {
        const std::string& path = read.path;
        const std::string file = file_of(path);
        if (read.failed) {
            if (read.locked) {
                host_.append_log(fmt::format("跳过任务：{} 正在 Excel 中打开，请保存并关闭后再启动", file));
            } else {
                host_.append_log(fmt::format("跳过无法读取的任务：{}；{}", file, read.error));
            }
            continue;
        }
        std::vector<Account> accounts;
        for (const std::string& name : account_names_from_rows(read.row_list())) {
            auto it = std::find_if(selected.begin(), selected.end(),
                                   [&](const Account& a) { return trim(a.name) == name; });
            if (it == selected.end()) continue;
            accounts.push_back(*it);
            found.insert(name);
        }
        if (accounts.empty()) continue;
        queue_sheet_accounts(path, read.rows, accounts, options, queued);
    }
}

// ---- queuing one pair -------------------------------------------------------------

bool TaskRunQueue::enqueue_account_task(const std::string& given_path, const Account& account, bool headless,
                                        bool dry_run, const std::string& logical_task_id,
                                        std::optional<int> turn_size, const std::optional<TaskRows>& rows,
                                        const std::optional<std::vector<long long>>& retry_row_indices) {
    // With the rows at hand nothing has to be read, so the pair is queued at once and the result
    // is the planner's actual answer.
    if (rows) {
        bool queued = false;
        with_bookkeeping(JsonStore::Write::now, [&] {
            queued = enqueue_pair(given_path, account, headless, dry_run, logical_task_id, turn_size,
                                  std::make_shared<const SheetRows>(*rows), retry_row_indices);
        });
        return queued;
    }
    // The sheet is read where the starts read theirs, off the window's thread.
    const std::string path = queue_sheet_path(given_path);
    const std::string key = account_task_key(path, trim(account.name));
    // Spares the read when the pair is already active. enqueue_pair tests again, because the state
    // may change while the sheet is being read.
    if (is_running(key) || is_queued(key)) return false;
    const unsigned long long generation = read_generation_;
    auto read = std::make_shared<SheetRead>();
    // Known at once when the host reads here and now; otherwise the pair is
    // being read and a refusal will be logged.
    auto answer = std::make_shared<std::optional<bool>>();
    host_.read_in_background(
        [read, path] { *read = read_sheet(path); },
        [this, read, answer, generation, account, headless, dry_run, logical_task_id, turn_size, retry_row_indices] {
            if (generation != read_generation_) {
                *answer = false;
                return;
            }
            if (read->failed) {
                // Refusals are reported, never raised.
                host_.append_log(fmt::format("任务未加入队列：{}；{}", file_of(read->path), read->error));
                *answer = false;
                return;
            }
            bool queued = false;
            with_bookkeeping(JsonStore::Write::now, [&] {
                queued = enqueue_pair(read->path, account, headless, dry_run, logical_task_id, turn_size, read->rows,
                                      retry_row_indices);
            });
            *answer = queued;
        });
    // If the read is still under way there is no answer yet, and true then means only that the
    // request was accepted for reading.
    return answer->value_or(true);
}

// Every way of starting a pair ends here. It clears what the sheet's last run left behind, limits
// a retry to rows the account still has, asks the planner, stores the context and pumps the queue.
// True means the pair was accepted; it may already be running on return, or its start may already
// have been refused.
bool TaskRunQueue::enqueue_pair(const std::string& given_path, const Account& account, bool headless, bool dry_run,
                                const std::string& given_logical_id, std::optional<int> turn_size,
                                std::shared_ptr<const SheetRows> shared_rows,
                                const std::optional<std::vector<long long>>& retry_row_indices) {
    const std::string path = queue_sheet_path(given_path);
    const std::string file = file_of(path);
    const std::string account_name = trim(account.name);
    const std::string key = account_task_key(path, account_name);
    // Erased before any refusal, so the mark applies to this attempt alone and cannot reach a
    // later one.
    const bool verify_only = verify_only_keys_.erase(key) > 0;
    if (is_running(key) || is_queued(key) || !shared_rows) return false;

    const bool rehearsal = rehearsal_.has_value();
    RunBookkeeping& bookkeeping = bookkeeping_for(rehearsal);
    // The old error, stop and limit are cleared before the planner is asked, so they go even if
    // the pair is then refused. A refusal for the daily limit sets its flag again below.
    bookkeeping.clear_error(file);
    bookkeeping.set_stopped(file, false);
    bookkeeping.set_limit_reached(file, false);

    const Json batch = store_.task_batch(file);
    Json settings = batch_settings(batch);
    const bool timed = json_text(settings, "publish_mode") == PUBLISH_MODE_TIMED;
    const int daily_limit = batch_daily_limit(batch);

    const int total = static_cast<int>(shared_rows->total);
    const TaskProgress progress = bookkeeping.progress(file, total);
    const std::set<int> completed(progress.completed.begin(), progress.completed.end());
    const std::vector<long long>& indices = shared_rows->indices_of(account_name);

    // Keeps only requested rows the account still has, sorted and without duplicates: 5, 2, 2
    // requested with the account's rows 1, 2, 3 leaves row 2. If none remain, the sheet has
    // changed since the request and nothing is queued.
    if (retry_row_indices) {
        std::set<long long> kept;
        for (long long index : *retry_row_indices)
            if (std::find(indices.begin(), indices.end(), index) != indices.end()) kept.insert(index);
        if (kept.empty()) {
            host_.append_log(fmt::format("失败重发未加入队列：{} / {}；所选记录已不属于该账号或任务表已发生变化", file,
                                         account_name));
            return false;
        }
        settings["retry_row_indices"] = Json(std::vector<long long>(kept.begin(), kept.end()));
    }
    if (verify_only) settings["verify_only"] = true;

    int account_completed = 0;
    for (long long index : indices)
        if (completed.count(static_cast<int>(index))) ++account_completed;
    // An account with no rows does not count as completed. With rows 1, 4, 7 and completed 1, 4,
    // 7, 9 the count is 3 of 3, because row 9 belongs to another account.
    const bool all_completed = !indices.empty() && account_completed == static_cast<int>(indices.size());
    const int today = all_completed ? 0 : bookkeeping.daily_published(file, account_completed, account_name);

    RunPlanner::Offer offer;
    // A pair without a logical id of its own belongs to its sheet's task, so
    // that it never runs beside that task's other accounts.
    offer.pair = {key, account_name, given_logical_id.empty() ? logical_task_id(path) : given_logical_id};
    offer.all_rows_completed = all_completed;
    // Only a real run outside timed mode is held to the daily limit, and a
    // sheet published in full is never refused for it.
    offer.over_daily_limit = !dry_run && daily_limit_reached(today, daily_limit, timed) && progress.published < total;
    // Has to be asked before the planner takes the offer, since the new pair itself would make the
    // queue active.
    const bool was_idle = !has_active_tasks();
    // An already active or completed pair is refused without a message, and the callers report
    // when nothing at all was queued. The daily limit is logged and stored here, since it is the
    // reason the operator needs to see.
    switch (planner_.enqueue(offer)) {
    case RunPlanner::Refusal::active:
    case RunPlanner::Refusal::completed:
        return false;
    case RunPlanner::Refusal::daily_limit:
        bookkeeping.set_limit_reached(file, true);
        host_.append_log(fmt::format("任务未加入队列：{}；本任务今日已发布 {} 条，达到每天 {} 条上限，明天可继续本任务",
                                     file, today, held_daily_limit(daily_limit)));
        refresh_tasks();
        return false;
    case RunPlanner::Refusal::none:
        break;
    }

    TaskContext context;
    context.account = account;
    context.task_path = path;
    context.headless = headless;
    context.dry_run = dry_run;
    context.daily_limit = daily_limit;
    context.published_today = today;
    context.logical_task_id = offer.pair.logical_task_id;
    context.task_name = batch_task_name(batch, path);
    context.interval_count = turn_size;
    // All pairs of a sheet share one set of rows. Moving the pointer leaves the rows where they
    // are.
    context.task_rows = std::move(shared_rows);
    context.task_settings = std::move(settings);
    context.rehearsal = rehearsal;
    // Fixes the world at the time of queuing. Reports of this pair go to the same store for as
    // long as it lives, whatever is shown later.
    context.bookkeeping = &bookkeeping;
    // Must be stored before pump_task_queue runs, because start_one looks the context up by key
    // and refuses a pair without one.
    queued_contexts_[key] = std::move(context);
    // New work after an idle spell: the pairs that ended before leave the
    // monitor.
    if (was_idle) {
        std::vector<std::string> active = planner_.queued();
        for (const std::string& running : planner_.worker_keys()) active.push_back(running);
        monitor_.keep_only(active);
        monitor_.set_all_ended(std::nullopt);
    }
    monitor_.seen(key);
    host_.append_log(fmt::format("任务已进入队列：{}；当前排队 {} 个；全局并发上限 {}", file, planner_.queued().size(),
                                 max_concurrent_accounts()));
    refresh_tasks();
    pump_task_queue();
    return true;
}

// ---- starting queued pairs ------------------------------------------------------------

void TaskRunQueue::pump_task_queue() {
    // Starting a pair can lead back here. The inner call may simply return, since the outer loop
    // asks the planner afresh on each pass and picks up whatever was added.
    if (pumping_) return;
    pumping_ = true;
    with_bookkeeping(JsonStore::Write::now, [&] {
        // The loop ends when the planner has nothing it may start. It relies on start_one
        // answering each pair with either started or start_refused, so that the same pair is not
        // left hanging.
        while (const std::optional<RunPlanner::Pair> pair = planner_.next_start(max_concurrent_accounts()))
            start_one(pair->key);
    });
    pumping_ = false;
}

// Turns a queued pair into a running worker, or tells the planner that it was refused. The steps
// are ordered: recover confirmed rows, resolve the proxy, fill the parameters, launch, and only
// then register the worker.
bool TaskRunQueue::start_one(const std::string& key) {
    const auto found = queued_contexts_.find(key);
    if (found == queued_contexts_.end() || !file_exists(found->second.task_path)) {
        if (found != queued_contexts_.end()) queued_contexts_.erase(found);
        planner_.start_refused(key);
        host_.append_log("排队任务无法启动，任务表格不存在或任务上下文已丢失。");
        refresh_tasks();
        return false;
    }
    // The context leaves the queue here. A refusal further down drops it, and the pair has to be
    // queued anew to run.
    TaskContext context = std::move(found->second);
    queued_contexts_.erase(found);
    const std::string file = file_of(context.task_path);
    const std::string account = trim(context.account.name);

    // Rows an earlier worker of this pair confirmed but never reported (it
    // or the window was killed) reach the store before the new worker is
    // told what is done.
    const bool rehearsal = context.rehearsal;
    if (rehearsal && !rehearsal_) {
        planner_.start_refused(key);
        host_.append_log(fmt::format("【{}】演练任务未启动：本地模拟创作者中心已关闭", account));
        refresh_tasks();
        return false;
    }
    RunBookkeeping& bookkeeping = *context.bookkeeping;
    const fs::path worker_dir = rehearsal ? rehearsal_app_dir(app_dir_) : app_dir_;
    // Identifies the sheet file that the stored batch describes. It is used to discard a journal
    // of an earlier file and also goes to the worker.
    const std::string generation = sheet_generation(store_, file);
    try {
        // A journal of an earlier file at this path confirms nothing here.
        if (discard_journal_of_other_generation(worker_dir, context.task_path, account, generation))
            host_.append_log(fmt::format("【{}】{} 是重新生成的任务表，旧的发布日志已作废", account, file));
        const RunJournalReplay replay = replay_pair_journal(bookkeeping.store(), worker_dir, context.task_path, account);
        // Rows the replay has just counted for today were not in the number taken at queuing: 3
        // then and 2 replayed make 5, and the worker measures its daily limit against 5.
        context.published_today += replay.counted_today;
    } catch (const std::exception& error) {
        // A journal that cannot be replayed is logged, and the start goes on with the progress
        // already in the store.
        host_.append_log(fmt::format("【{}】发布日志回放失败：{}", account, operator_message(error)));
    }
    // Read after the replay, so the rows recovered from the journal are among those the worker is
    // told to skip.
    const TaskProgress progress =
        bookkeeping.progress(file, static_cast<int>(context.task_rows ? context.task_rows->total : 0));

    std::optional<ProxyEndpoint> assigned;
    // A rehearsal's browser only ever talks to the studio on this machine,
    // which Chrome reaches directly: no proxy is resolved, nothing of the
    // account's network identity is used, and nothing leaves the machine.
    if (!rehearsal) try {
        // Serves only to choose the log messages. The proxy the worker receives comes from
        // resolve_proxy below, and an exception from either call blocks the start instead of
        // letting the browser connect directly.
        const std::optional<ProxyEndpoint> local = accounts_.proxy_for(context.account);
        const bool managed = accounts_.proxy_service_enabled() &&
                             is_managed_proxy(local, store_.proxy_service_config().managed_username);
        if (managed) host_.append_log(fmt::format("【{}】正在使用已保存并检测通过的代理配置", account));
        assigned = accounts_.resolve_proxy(context.account);
        if (managed && assigned)
            host_.append_log(fmt::format("【{}】代理缓存验证通过：{} ({}:{})", account, assigned->name, assigned->host,
                                         assigned->port));
    } catch (const std::exception& error) {
        planner_.start_refused(key);
        const std::string reason = operator_message(error);
        // This block runs only for real pairs, so the error belongs in the real bookkeeping.
        real_bookkeeping_.set_error(file, Json{{"stage", PROXY_BLOCK_STAGE}, {"reason", reason}, {"advice", PROXY_BLOCK_ADVICE}});
        host_.append_log(fmt::format("【{}】任务已阻止启动：{}", account, reason));
        host_.append_log(fmt::format("处理建议：{}", PROXY_BLOCK_ADVICE));
        refresh_tasks();
        return false;
    }

    // Everything the worker needs is copied into the parameters at this point; later changes to
    // the store do not reach a worker already started.
    WorkerParameters parameters;
    parameters.app_dir = worker_dir;
    parameters.account = worker_account(context.account);
    parameters.proxy = assigned;
    parameters.sheet_path = context.task_path;
    parameters.sheet_generation = generation;
    parameters.completed = progress.completed;
    parameters.total = progress.total;
    parameters.headless = context.headless;
    parameters.dry_run = context.dry_run;
    parameters.turn_size = context.interval_count;
    parameters.daily_limit = context.daily_limit;
    parameters.published_today = context.published_today;
    parameters.rows = Json::array();
    // The whole sheet is sent, rows of other accounts included, so positions in the list stay the
    // zero-based row numbers that completed and retry_row_indices use.
    for (const TaskRow& row : context.rows()) parameters.rows.push_back(row);
    parameters.settings = context.task_settings;
    parameters.browser = accounts_.browser_settings();
    // The worker never reads the configuration file, so the cloud service it
    // downloads from travels with it.
    const Json settings = store_.settings();
    for (const char* name : {SETTING_CLOUD_SERVICE_URL, SETTING_CLOUD_SERVICE_CA_FILE})
        parameters.cloud[name] = store_setting_value(settings, name);
    parameters.failure_screenshot_limit_mb =
        store_setting_value(settings, SETTING_FAILURE_SCREENSHOT_LIMIT_MB).get<long long>();
    if (rehearsal) {
        // The account's own profile (with its platform cookies) is never
        // opened: a rehearsal profile of its own, on a port of its own.
        try {
            // Only the copy in the parameters is redirected. context.account keeps the real
            // profile folder, which rehearsal_port uses as its key.
            parameters.account.profile_dir = path_text(rehearsal_profile_dir(app_dir_, context.account));
            fs::create_directories(path_from_text(parameters.account.profile_dir));
            parameters.account.port = rehearsal_port(context.account);
        } catch (const std::exception& error) {
            planner_.start_refused(key);
            host_.append_log(fmt::format("【{}】演练任务未启动：{}", account, operator_message(error)));
            refresh_tasks();
            return false;
        }
        parameters.proxy.reset();
        // Points the browser at the local studio instead of the platform; the host has to match
        // the address it is sent to.
        parameters.browser.platform_web_url = rehearsal_->base_url;
        parameters.browser.creator_center_host = rehearsal_->host;
        parameters.rehearsal = true;
        parameters.signin_url = rehearsal_signin_url(*rehearsal_, account);
        // Overrides whatever the sheet's settings say, for the rehearsal only.
        parameters.settings["delete_after_publish"] = false;
    }

    const bool dry_run = context.dry_run;
    const std::optional<int> turn = context.interval_count;
    std::string line = fmt::format("开始执行任务：{}；正在运行 账号 {}；全局正在运行 {}/{} 个任务；{}", file, account,
                                   planner_.worker_count(), max_concurrent_accounts(),
                                   rehearsal ? "演练模式" : dry_run ? "安全测试" : "真实发布");
    if (turn) line += fmt::format("；间隔发布每轮 {} 条", *turn);

    // The worker stays in this local until the launch has succeeded, so a failed launch registers
    // nothing with the supervisor, the planner or the monitor.
    std::unique_ptr<WorkerHandle> worker;
    try {
        worker = launcher_.start(parameters);
    } catch (const std::exception& error) {
        // Nothing was started, so there is no process to end.
        planner_.start_refused(key);
        host_.append_log(line);
        host_.append_log(fmt::format("账号工作进程启动失败：{}；{}", file, operator_message(error)));
        refresh_tasks();
        return false;
    }
    supervisor_.adopt(key, std::move(worker));
    // The context moves to the running entry, where the poll finds it. terminal_received starts as
    // false and becomes true with the pair's one ending, be it finished, failed or crashed.
    running_[key] = RunningPair{std::move(context), false};
    planner_.started(key);
    monitor_.started(key, now_epoch_seconds());
    host_.append_log(line);
    refresh_tasks();
    return true;
}

// ---- polling ----------------------------------------------------------------------------

namespace {

// An ending noticed while messages are read and handled only after all of them are merged.
// Handling one can requeue a pair and pump the queue, which must not happen in the middle of the
// scan.
struct Ending {
    std::string key;
    bool finished = false;
    Json result;
    std::string error;
};

}  // namespace

void TaskRunQueue::poll_account_workers() {
    // The host may still fire the poll while blocking jobs run; reading messages or starting pairs
    // then would interfere with the jobs being waited for.
    if (blocking_) return;
    // Every store change of this poll is written once at its end, behind the
    // window's back: with many workers reporting at once, a write per report
    // held the window for hundreds of milliseconds, and even one flush to a
    // busy disk can. The journals, not these writes, are what survives a
    // crash. A failing write is logged once and retried by the next polls.
    // Each page is redrawn once a poll, not once per worker that reported:
    // 24 pairs ending together would otherwise redraw the records page 24
    // times in one poll.
    hold_refreshes();
    // Releases the hold when the function is left, even by an exception. It is declared before the
    // bookkeeping call, so the pages are redrawn after the batch has been finished.
    struct Release {
        TaskRunQueue& queue;
        ~Release() { queue.release_refreshes(); }
    } release{*this};
    // While saves fail, the poll writes at once: only a write whose outcome
    // is known may end the failure notice.
    const JsonStore::Write write = save_notice_.failing() ? JsonStore::Write::now : JsonStore::Write::behind;
    with_bookkeeping(write, [&] {
        std::vector<Ending> endings;
        bool progressed = false;
        std::vector<std::string> keys;
        keys.reserve(running_.size());
        for (const auto& [key, entry] : running_) keys.push_back(key);
        std::vector<std::string> gone;
        auto collect = [&](const std::string& key, RunningPair& entry) {
            // Messages after the last one are not read: the pair has ended.
            if (entry.terminal_received) return;
            std::vector<Json> messages = supervisor_.messages(key);
            // Looks for the first message that ends the pair. With five messages and the ending at
            // position 3, messages 0 to 2 are applied as reports and message 4 is dropped with the
            // ending.
            for (size_t i = 0; i < messages.size(); ++i) {
                const bool finished = has_type(messages[i], "finished");
                if (!finished && !has_type(messages[i], "failed")) continue;
                entry.terminal_received = true;
                Ending ending{key, finished, {}, {}};
                if (ending.finished) {
                    // A finished message without a result counts as an empty list, which adds no
                    // failures and is described as nothing executed.
                    ending.result = messages[i].value("result", Json::array());
                } else {
                    ending.error = json_text(messages[i], "error");
                }
                endings.push_back(std::move(ending));
                messages.resize(i);
                break;
            }
            // The reports of one read are merged and written once.
            progressed |= apply_messages(key, entry, std::move(messages));
        };
        for (const std::string& key : keys) collect(key, running_.at(key));
        // Workers whose process has ended. They are examined after the regular read, so an ending
        // already received is not mistaken for a crash.
        for (const WorkerSupervisor::Gone& end : supervisor_.take_gone()) {
            const auto it = running_.find(end.key);
            if (it != running_.end() && !it->second.terminal_received) {
                // The last message may have arrived between the read and the
                // process's end: read once more before calling it a crash.
                collect(end.key, it->second);
                if (!it->second.terminal_received) {
                    it->second.terminal_received = true;
                    endings.push_back(
                        {end.key, false, {}, fmt::format("账号工作进程异常退出，退出码：{}", end.exit_code)});
                }
            }
            // Collected for every ended process, whether it had reported its ending or not, since
            // only this list lets the planner reuse the account.
            gone.push_back(end.key);
        }
        if (progressed) {
            refresh_tasks();
            refresh_records();
            refresh_dashboard();
        }
        // By now the progress of all workers is in the bookkeeping, so the count of remaining rows
        // that decides about another turn includes the last reports.
        for (const Ending& ending : endings) {
            if (ending.finished) {
                queued_task_finished(ending.key, ending.result);
            } else {
                queued_task_failed(ending.key, ending.error);
            }
        }
        // Leaves only this piece of work; the batch is still saved. Without an ended process no
        // account has become free and the queue cannot have run empty.
        if (gone.empty()) return;
        // Only now may the accounts of these pairs run again.
        for (const std::string& key : gone) {
            // ending.key and the context were needed until here. The supervisor lets go first,
            // then the context goes, and last the planner frees the account, before the pump below
            // can start its next pair.
            supervisor_.release(key);
            running_.erase(key);
            planner_.gone(key);
        }
        pump_task_queue();
        // An empty queue is not enough, since workers may still be closing. The flag is cleared at
        // once so that the notice comes once per busy spell.
        if (finished_since_idle_ && planner_.worker_count() == 0 && planner_.queued().empty()) {
            finished_since_idle_ = false;
            host_.append_log("全部排队任务已经执行结束。");
            const double now = now_epoch_seconds();
            monitor_.set_all_ended(now);
            host_.all_pairs_ended(all_pairs_ended_text(now));
        }
    });
}

// Applies the messages of one read in order and returns whether any reported progress. Logs,
// stages and account updates take effect immediately; progress is gathered per task and written
// after the loop. Unknown types and messages without a type are ignored.
bool TaskRunQueue::apply_messages(const std::string& key, RunningPair& entry, std::vector<Json> messages) {
    struct PendingProgress {
        std::set<int> completed;
        int total = 0;
        std::map<std::string, long long> increments;
    };
    // Reports of one read are merged and written once: each write saves the
    // whole configuration document.
    std::map<std::string, PendingProgress> progress_of;
    const std::string sheet_file = file_of(entry.context.task_path);
    for (Json& message : messages) {
        const std::string* type_text = string_field(message, "type");
        if (!type_text) continue;
        const std::string_view type = *type_text;
        if (type == "log") {
            if (const std::string* line = string_field(message, "message")) {
                host_.append_log(*line);
            } else {
                host_.append_log(json_text(message, "message"));
            }
        } else if (type == "stage") {
            if (const std::optional<RunStageReport> report = run_stage_report(message))
                monitor_.reported(key, *report, now_epoch_seconds());
        } else if (type == "account_update") {
            try {
                entry.context.bookkeeping->update_account(message.value("account", Json::object()),
                                                          json_text(message, "previous_name"));
            } catch (const std::exception& error) {
                // A rejected account update is logged and the remaining messages are still
                // applied, so progress in the same read is not lost.
                host_.append_log(fmt::format("账号状态回传失败：{}", operator_message(error)));
            }
        } else if (type == "progress") {
            const std::string* named = string_field(message, "task_name");
            // A report normally names its task; without a name it goes to the sheet the pair is
            // running.
            PendingProgress& pending = progress_of[named ? *named : json_text(message, "task_name", sheet_file)];
            // Completed rows are united over the reports, but the total is that of the last one.
            pending.total = static_cast<int>(json_int(message, "total"));
            const auto completed = message.find("completed");
            if (completed != message.end() && completed->is_array()) {
                // Indices come ascending: each insert lands at the end.
                for (const Json& value : *completed) {
                    long long index = 0;
                    // Entries that are not whole numbers or are negative are passed over, and the
                    // set absorbs rows repeated in later reports.
                    if (json_as_int(value, index) && index >= 0)
                        pending.completed.insert(pending.completed.end(), static_cast<int>(index));
                }
            }
            const long long increment = json_int(message, "daily_increment");
            // Adds up the increments per account: reports of 1 and 2 in one read reach the
            // bookkeeping as a single 3. Zero and negative values are ignored, so a report cannot
            // lower the daily count.
            if (increment > 0) {
                std::string account = json_text(message, "account_name");
                if (trim(account).empty()) account = account_task_parts(key).second;
                // Each increment is checked, but their sum over a poll is
                // not: it saturates at what a sheet can hold.
                long long& sum = pending.increments[account];
                sum = std::min(sum + increment, MAX_TASK_ROW_COUNT);
            }
        }
    }
    RunBookkeeping& bookkeeping = *entry.context.bookkeeping;
    for (auto& [task_name, pending] : progress_of) {
        bookkeeping.merge_progress(task_name, pending.completed, pending.total);
        // The bookkeeping returns the account's new count for today, which the context keeps for a
        // possible next turn.
        for (const auto& [account, increment] : pending.increments)
            entry.context.published_today = bookkeeping.add_daily(task_name, static_cast<int>(increment), account);
    }
    return !progress_of.empty();
}

// Sums up the worker's result, asks the planner whether the pair is finished, stopped or due
// another turn, and records the outcome. The running entry stays in place, because the process may
// still be closing; the poll removes it once the process has gone.
void TaskRunQueue::queued_task_finished(const std::string& key, const Json& result) {
    auto it = running_.find(key);
    if (it == running_.end()) return;
    TaskContext& context = it->second.context;
    it->second.terminal_received = true;
    const auto [path_part, account] = account_task_parts(key);
    const std::string file = file_of(context.task_path.empty() ? path_part : context.task_path);
    // The worker cleans up (closes its Chrome) after its last message; the
    // supervisor ends it if it lingers, and the account's next pair starts
    // only once its process has been reaped.
    supervisor_.retire(key, false);

    long long failures = 0;
    long long pending = 0;
    Json failure_detail;
    bool limit_reached = false;
    if (result.is_array()) {
        for (const Json& item : result) {
            if (!item.is_object()) continue;
            const long long failed = json_int(item, "failed");
            const long long unknown = json_int(item, "pending_verification");
            failures += failed;
            pending += unknown;
            // Keeps the details of the first item that failed or remained unverified, since the
            // sheet stores only one error.
            if ((failed > 0 || unknown > 0) && failure_detail.is_null() && item.contains("error") &&
                item["error"].is_object())
                failure_detail = item["error"];
            if (json_bool(item, "daily_limit_reached", false)) limit_reached = true;
        }
    }

    RunBookkeeping& bookkeeping = *context.bookkeeping;
    RunPlanner::Report report;
    report.failed_rows = failures;
    report.pending_rows = pending;
    report.limit_reached = limit_reached;
    // The journals changed: what is 待核验 is read again.
    pending_cache_.reset();
    int remaining = 0;
    // Another turn is considered only for a real interval run that ended without failures and
    // below the limit. After a failure or a reached limit the pair ends here, even with rows left.
    if (failures == 0 && !limit_reached && context.interval_count && !context.dry_run && context.task_rows) {
        // The rows the pair was queued with: the sheet is not read again here.
        const TaskProgress progress = bookkeeping.progress(file, static_cast<int>(context.task_rows->total));
        const std::set<int> done(progress.completed.begin(), progress.completed.end());
        // Counts the account's rows not yet done: rows 0, 3, 6 with 0 and 3 completed leave 1, so
        // the planner is asked for another turn.
        for (long long index : context.task_rows->indices_of(trim(context.account.name)))
            if (!done.count(static_cast<int>(index))) ++remaining;
        report.another_turn_wanted = remaining > 0;
    }

    switch (planner_.reported(key, report)) {
    // The pair goes on, so this case returns before the closing log line and the flag for the
    // final notice. The new turn waits at the end of the queue, which gives the other accounts
    // theirs.
    case RunPlanner::Outcome::requeued:
        // The running entry keeps its context until its worker is gone; the
        // queued turn gets a copy with the counts as they are now.
        queued_contexts_[key] = context;
        host_.append_log(
            fmt::format("间隔发布切换账号：{} 本轮完成；该账号剩余 {} 条，已排到任务队尾", account, remaining));
        refresh_tasks();
        refresh_dashboard();
        pump_task_queue();
        return;
    case RunPlanner::Outcome::finished:
        if (limit_reached) bookkeeping.set_limit_reached(file, true);
        // Rows awaiting verification alone store an error only if the worker explained it. Real
        // failures leave one in any case, with a general text when there is no explanation.
        if (pending > 0 && failures == 0 && failure_detail.is_object() && !failure_detail.empty()) {
            bookkeeping.set_error(file, failure_detail);
        } else if (failures > 0) {
            if (failure_detail.is_object() && !failure_detail.empty()) {
                bookkeeping.set_error(file, failure_detail);
            } else {
                bookkeeping.set_error(file, Json{{"stage", "发布页面操作"},
                                                 {"reason", "发布流程没有返回成功结果"},
                                                 {"advice", "请查看下方运行日志，并切换可视模式重试一次。"}});
            }
        }
        break;
    // The operator ended the pair, so its unfinished rows are not recorded as an error.
    case RunPlanner::Outcome::stopped:
        break;
    }
    host_.append_log(fmt::format("账号任务结束：{} / {}；结果：{}", file, account, describe_run_results(result)));
    // Tells the poll that there is something to announce once the queue and the workers are gone.
    finished_since_idle_ = true;
    refresh_tasks();
    refresh_records();
    refresh_dashboard();
    pump_task_queue();
}

// Handles a pair whose worker reported failure or vanished. Unlike a finished pair it gets no
// further turn, and its worker is retired with true so that it is ended actively.
void TaskRunQueue::queued_task_failed(const std::string& key, const std::string& error) {
    auto it = running_.find(key);
    if (it == running_.end()) return;
    pending_cache_.reset();
    it->second.terminal_received = true;
    const TaskContext& context = it->second.context;
    const auto [path_part, account] = account_task_parts(key);
    const std::string file = file_of(context.task_path.empty() ? path_part : context.task_path);
    // Stopped, its Chrome closed, and terminated unless it ends by itself.
    supervisor_.retire(key, true);
    host_.append_log(fmt::format("任务执行异常：{} / {}", file, account));
    RunPlanner::Report report;
    report.failed = true;
    // A worker that breaks off after a stop request is expected to, so no failure is stored in
    // that case.
    if (planner_.reported(key, report) != RunPlanner::Outcome::stopped) {
        // Errors may span many lines with the cause on the last one; that line is explained and
        // stored. The full text goes to the log below, also for a stopped pair.
        std::string reason = last_non_empty_line(error);
        if (reason.empty()) reason = "账号工作进程异常退出";
        const PublishFailureReport failure = explain_publish_failure(reason, Json::object());
        context.bookkeeping->set_error(file, failure.to_json());
        host_.append_log(fmt::format("失败阶段：{}", failure.stage));
        host_.append_log(fmt::format("原始原因：{}", failure.reason));
        host_.append_log(fmt::format("处理建议：{}", failure.advice));
    }
    host_.append_log(error);
    refresh_tasks();
    refresh_dashboard();
    pump_task_queue();
}

// ---- pause, resume, stop ------------------------------------------------------------------

void TaskRunQueue::pause_task(const std::string& path) {
    // The planner picks the keys that can be paused, and only those are passed to the supervisor.
    // If there are none, nothing is logged or redrawn.
    const std::vector<std::string> paused = planner_.pause(task_worker_keys(path));
    if (paused.empty()) return;
    for (const std::string& key : paused) supervisor_.pause(key);
    host_.append_log(fmt::format("任务已暂停：{}；当前账号发布步骤完成后进入等待。", file_of(path)));
    refresh_tasks();
}

void TaskRunQueue::resume_task(const std::string& path) {
    // Mirrors pause_task: only the keys the planner actually resumed are passed on to the
    // supervisor.
    const std::vector<std::string> resumed = planner_.resume(task_worker_keys(path));
    if (resumed.empty()) return;
    for (const std::string& key : resumed) supervisor_.resume(key);
    host_.append_log(fmt::format("任务继续执行：{}", file_of(path)));
    refresh_tasks();
}

// Does one of two things. Without an active pair it merely confirms a failure as stopped, without
// asking; otherwise it asks, removes the waiting pairs and requests the running ones to stop.
// Running workers are not waited for.
void TaskRunQueue::stop_task(const std::string& path) {
    const std::string file = file_of(path);
    const std::vector<std::string> keys = task_worker_keys(path);
    const bool active = std::any_of(keys.begin(), keys.end(),
                                    [&](const std::string& key) { return is_running(key) || is_queued(key); });
    if (!active) {
        bool any = false;
        for (const std::string& key : keys)
            if (run_state(key) == RUN_STATE_FAILED) {
                // Only failed pairs change; completed ones keep their state.
                planner_.set_state(key, RUN_STATE_STOPPED);
                any = true;
            }
        // A failure kept from before a restart is confirmed the same way.
        if (!any && shown_task_state(path) == RUN_STATE_FAILED) any = true;
        if (any) {
            with_bookkeeping(JsonStore::Write::now, [&] { bookkeeping_for(rehearsal()).set_stopped(file, true); });
            host_.append_log(fmt::format("异常任务已确认停止：{}；对应账号进程和浏览器会话已清理", file));
            refresh_tasks();
        }
        return;
    }
    if (!host_.question("停止任务", fmt::format("确定停止“{}”吗？\n当前发布步骤结束后将不再执行剩余内容。", file)))
        return;
    // The plan separates the two groups: removed pairs never got a worker and only lose their
    // context, while stopped ones have a worker that must be told.
    const RunPlanner::StopPlan plan = planner_.stop(keys);
    // Every pair of one sheet runs in the world shown: a switch waits for an
    // idle queue.
    with_bookkeeping(JsonStore::Write::now, [&] { bookkeeping_for(rehearsal()).set_stopped(file, true); });
    for (const std::string& key : plan.removed) queued_contexts_.erase(key);
    // The flags are set now; the browsers close on the supervisor's threads,
    // and each worker's entry stays until its last message.
    for (const std::string& key : plan.stopped) supervisor_.stop(key);
    host_.append_log(fmt::format("已请求停止任务：{}；移除排队账号 {} 个，停止运行账号 {} 个", file, plan.removed.size(),
                                 plan.stopped.size()));
    refresh_tasks();
    // Taking this sheet's pairs out of the queue may let a pair of another task start.
    pump_task_queue();
}

// Two measures against reads in progress: the raised number makes their results be ignored on
// return, and the old flag tells a reader to open no further sheets. Later reads get a new flag,
// because the old one must stay set for the reader still holding it.
void TaskRunQueue::drop_pending_reads() {
    ++read_generation_;
    reads_cancelled_->store(true);
    reads_cancelled_ = std::make_shared<std::atomic<bool>>(false);
}

void TaskRunQueue::stop_all_tasks() {
    // Comes first, so that a sheet still being read cannot add pairs after everything has been
    // stopped.
    drop_pending_reads();
    const RunPlanner::StopPlan plan = planner_.stop_all();
    // A set, because several accounts of one sheet lead to the same file and one stop flag per
    // file is enough.
    std::set<std::string> stopped_files;
    for (const auto* keys : {&plan.removed, &plan.stopped})
        for (const std::string& key : *keys) stopped_files.insert(file_of(account_task_parts(key).first));
    if (!stopped_files.empty())
        with_bookkeeping(JsonStore::Write::now, [&] {
            for (const std::string& file : stopped_files) bookkeeping_for(rehearsal()).set_stopped(file, true);
        });
    // Every waiting pair is gone from the plan, so all contexts can go. Running pairs keep theirs
    // in running_ until their workers end.
    queued_contexts_.clear();
    for (const std::string& key : plan.stopped) supervisor_.stop(key);
    if (!plan.removed.empty() || !plan.stopped.empty())
        host_.append_log(fmt::format("已请求停止全部任务：移除排队 {} 个，停止运行 {} 个。", plan.removed.size(),
                                     plan.stopped.size()));
    refresh_tasks();
}

void TaskRunQueue::shutdown() {
    // The order matters: first no read may queue anything, then the planner is shut down, and only
    // then are the workers ended and waited for.
    drop_pending_reads();
    const RunPlanner::StopPlan plan = planner_.shut_down();
    queued_contexts_.clear();
    // The wait goes through run_blocking, which also keeps the poll from handling these endings
    // while the workers close.
    if (supervisor_.live_count() > 0)
        run_blocking({[this] { supervisor_.end_all_and_wait(); }}, "正在停止运行中的账号任务…");
    // Clears the ended workers directly. Their last messages are not evaluated here; rows they
    // confirmed are recovered from the journals when the pair next starts.
    for (const WorkerSupervisor::Gone& end : supervisor_.take_gone()) {
        supervisor_.release(end.key);
        planner_.gone(end.key);
    }
    running_.clear();
    if (!plan.removed.empty() || !plan.stopped.empty())
        host_.append_log(fmt::format("软件关闭：已取消排队 {} 个，停止运行 {} 个账号任务。", plan.removed.size(),
                                     plan.stopped.size()));
}

// ---- the pre-run check ----------------------------------------------------------------------

void TaskRunQueue::preflight() {
    // Gathers all problems into one final message instead of stopping at the first. The logins are
    // checked only if nothing has gone wrong up to that point, because they need a working Chrome.
    std::vector<std::string> errors;
    try {
        accounts_.chrome_path();
    } catch (const std::exception& error) {
        errors.push_back(operator_message(error));
    }
    const std::vector<Account> accounts = store_.accounts();
    if (accounts.empty()) errors.push_back("尚未添加账号。");
    std::optional<std::vector<LoginCheck>> logins;
    if (!accounts.empty() && errors.empty()) {
        // A login check works on the same accounts the running workers are using, so it is left
        // out while any worker exists.
        if (planner_.worker_count() > 0) {
            errors.push_back("当前有发布任务正在运行，登录检测未执行。请先停止任务后重试。");
        } else if (rehearsal()) {
            // The rehearsal profiles are checked against the local studio,
            // each signing in there as its worker would; the real profiles
            // (with the platform's cookies and the accounts' proxies) are
            // never opened, and no account record changes.
            std::vector<LoginCheckRequest> requests;
            try {
                for (const Account& account : accounts) {
                    LoginCheckRequest request;
                    request.account = account;
                    request.account.profile_dir = path_text(rehearsal_profile_dir(app_dir_, account));
                    fs::create_directories(path_from_text(request.account.profile_dir));
                    request.account.port = rehearsal_port(account);
                    // Cleared in the copy only, so the rehearsal check reaches the local studio
                    // without the account's proxy.
                    request.account.proxy_id.clear();
                    request.rehearsal_signin_url = rehearsal_signin_url(*rehearsal_, account.name);
                    request.rehearsal_host = rehearsal_->host;
                    requests.push_back(std::move(request));
                }
            } catch (const std::exception& error) {
                errors.push_back(fmt::format("演练浏览器资料无法准备：{}", error.what()));
            }
            // If even one profile could not be prepared, no login is checked, and the summary
            // shows the reason instead of a partial list.
            if (errors.empty()) logins = host_.check_logins(requests);
        } else {
            std::vector<LoginCheckRequest> requests;
            // The two empty fields make run_login_check validate the account's real login.
            for (const Account& account : accounts) requests.push_back({account, {}, {}});
            logins = host_.check_logins(requests);
            host_.refresh_accounts();
        }
    }
    // The verdict rests on the word "Chrome" in the error texts. A new message in this function
    // that mentions it for another reason would turn the line to 异常.
    const bool chrome_failed = std::any_of(errors.begin(), errors.end(),
                                           [](const std::string& e) { return e.find("Chrome") != std::string::npos; });
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Chrome：{}", chrome_failed ? "异常" : "正常"));
    std::string count_line = fmt::format("账号：{} 个", accounts.size());
    if (logins) {
        // The number of accounts that really signed in is added only when the checks ran;
        // otherwise the line gives just the number of accounts.
        const long ok = std::count_if(logins->begin(), logins->end(), [](const LoginCheck& c) { return c.ok; });
        count_line += fmt::format("（实际登录正常 {} 个）", ok);
    }
    lines.push_back(count_line);
    lines.push_back(fmt::format("任务表格：{} 个", tasks_.task_files().size()));
    if (logins) {
        lines.push_back("");
        lines.push_back(rehearsal() ? "逐账号登录检测（演练浏览器资料，本机模拟创作者中心）：" : "逐账号登录检测：");
        for (const LoginCheck& check : *logins)
            lines.push_back(fmt::format("{} {}：{}", check.ok ? "✓" : "✗", check.name, check.detail));
    }
    if (!errors.empty()) {
        lines.push_back("需要处理：");
        for (const std::string& e : errors) lines.push_back(e);
    }
    host_.information("运行前检测", join(lines, "\n"));
}

}  // namespace orvane
