/*
 * Carries the conversation between the window and an account worker process: parameters go in as
 * one JSON document, events come back as JSON lines. In the worker, run_account_worker_process
 * attaches, parses the parameters and calls account_worker_entry, which opens the journal, wraps
 * it and the channel in a store, and drives the run the factory makes. The store journals newly
 * confirmed rows first and sends the progress message second. The outcome is sent after the
 * journalled successes are written and before the run is stopped and the channel closed. For the
 * receiving end, checked_worker_message and run_stage_report bound the reported numbers.
 */
#include "publishing/account_worker.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <typeinfo>


namespace fs = std::filesystem;

namespace orvane {

namespace {


std::string file_name_of(const std::string& path) { return path_text(path_from_text(path).filename()); }

// "orvane::CreatorLoginRequired" -> "CreatorLoginRequired".
std::string kind_name(const std::exception& error) {
    // typeid on a reference to a polymorphic type gives the class that was thrown, so an error
    // caught as std::exception still reports its own kind.
    const char* mangled = typeid(error).name();
    int status = 0;
    // Given null buffers, __cxa_demangle allocates the result with malloc, so it must be released
    // with free. The text is copied into `name` first; on failure the pointer is null, the mangled
    // name is used and free does nothing.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

bool is_account_worker_role(int argc, char** argv) {
    // The role needs exactly one argument: the marker followed by anything else is not a worker
    // start. argv[1] is tested for null before strcmp reads it.
    return argc == 2 && argv[1] && std::strcmp(argv[1], ACCOUNT_WORKER_ROLE_ARGUMENT) == 0;
}

// ---- parameters

namespace {
// Filters through the account's JSON form, copying listed keys only. A field added to Account
// therefore stays out of the worker until its key is added to WORKER_ACCOUNT_FIELDS.
Json worker_account_fields(const Account& account) {
    Json fields = Json::object();
    const Json full = account.to_json();
    for (const char* key : WORKER_ACCOUNT_FIELDS)
        if (full.contains(key)) fields[key] = full[key];
    return fields;
}
}  // namespace

Account worker_account(const Account& account) { return Account::from_json(worker_account_fields(account)); }

// The keys here must match those from_json reads, since a key missing on either side silently
// becomes a default. The account is filtered on the way out, so unlisted fields never enter the
// document.
Json WorkerParameters::to_json() const {
    Json account_map = worker_account_fields(account);
    Json doc = Json::object();
    doc["app_dir"] = path_text(app_dir);
    doc["account"] = account_map;
    // An absent proxy is written as null. from_json accepts only an object here, so null reads
    // back as no proxy; turn_size works the same way with its integer test.
    doc["proxy"] = proxy ? proxy->to_json() : Json(nullptr);
    doc["sheet_path"] = sheet_path;
    doc["completed"] = completed;
    doc["total"] = total;
    doc["headless"] = headless;
    doc["dry_run"] = dry_run;
    doc["turn_size"] = turn_size ? Json(*turn_size) : Json(nullptr);
    doc["daily_limit"] = daily_limit;
    doc["published_today"] = published_today;
    doc["rows"] = rows;
    doc["settings"] = settings;
    doc["browser"] = Json{{SETTING_CHROME_PATH, browser.chrome_path},
                          {SETTING_PLATFORM_WEB_URL, browser.platform_web_url},
                          {SETTING_CREATOR_CENTER_HOST, browser.creator_center_host},
                          {SETTING_PROXY_BYPASS_HOSTS, browser.proxy_bypass_hosts}};
    doc["cloud"] = cloud.is_object() ? cloud : Json::object();
    doc["failure_screenshot_limit_mb"] = failure_screenshot_limit_mb;
    doc["rehearsal"] = rehearsal;
    doc["signin_url"] = signin_url;
    doc["sheet_generation"] = sheet_generation;
    return doc;
}

// Only a document that is not an object is refused outright for its shape. Rows, settings and
// cloud of the wrong type are passed over, which leaves the struct's own defaults in place.
WorkerParameters WorkerParameters::from_json(const Json& doc) {
    if (!doc.is_object()) throw AppError("账号工作进程参数无效。");
    WorkerParameters p;
    p.app_dir = json_text(doc, "app_dir");
    p.account = Account::from_json(doc.value("account", Json::object()));
    if (doc.contains("proxy") && doc["proxy"].is_object()) p.proxy = ProxyEndpoint::from_json(doc["proxy"]);
    p.sheet_path = json_text(doc, "sheet_path");
    if (doc.contains("completed") && doc["completed"].is_array())
        for (const Json& v : doc["completed"]) {
            // An entry that json_as_int cannot convert is dropped, and the rest of the list is
            // still used.
            long long i = 0;
            if (json_as_int(v, i)) p.completed.push_back(static_cast<int>(i));
        }
    p.total = static_cast<int>(json_int(doc, "total"));
    p.headless = json_bool(doc, "headless", true);
    // A document without this key gives a dry run, so a real run has to be asked for explicitly.
    p.dry_run = json_bool(doc, "dry_run", true);
    if (doc.contains("turn_size") && doc["turn_size"].is_number_integer())
        p.turn_size = doc["turn_size"].get<int>();
    p.daily_limit = static_cast<int>(json_int(doc, "daily_limit", 5));
    p.published_today = static_cast<int>(json_int(doc, "published_today", 0));
    if (doc.contains("rows") && doc["rows"].is_array()) p.rows = doc["rows"];
    if (doc.contains("settings") && doc["settings"].is_object()) p.settings = doc["settings"];
    // The window checked these settings before the start; a worker handed
    // something odd refuses it the same way.
    p.browser = browser_settings_from(doc.value("browser", Json::object()));
    if (doc.contains("cloud") && doc["cloud"].is_object()) p.cloud = doc["cloud"];
    // A negative limit is raised to 0, and a missing one takes the default.
    p.failure_screenshot_limit_mb =
        std::max(0LL, json_int(doc, "failure_screenshot_limit_mb", DEFAULT_FAILURE_SCREENSHOT_LIMIT_MB));
    p.rehearsal = json_bool(doc, "rehearsal", false);
    p.signin_url = json_text(doc, "signin_url");
    p.sheet_generation = json_text(doc, "sheet_generation");
    // A rehearsal that could reach anything but this machine is refused
    // before a browser starts.
    if (p.rehearsal && (!stays_on_loopback(p.browser) ||
                        (!p.signin_url.empty() && !is_loopback_url(p.signin_url))))
        throw AppError("演练模式只能使用本机的模拟创作者中心，账号工作进程已拒绝启动。");
    return p;
}

// ---- messages

Json worker_log_message(const std::string& text) { return Json{{"type", "log"}, {"message", text}}; }

// The set is copied into a vector, so the row indices go out in ascending order and without
// duplicates.
Json worker_progress_message(const std::string& task_name, const std::set<int>& completed, int total,
                             int daily_increment, const std::string& account_name) {
    return Json{{"type", "progress"},
                {"task_name", task_name},
                {"completed", std::vector<int>(completed.begin(), completed.end())},
                {"total", total},
                {"daily_increment", daily_increment},
                {"account_name", account_name}};
}

Json worker_account_update_message(const Account& account, const std::string& previous_name) {
    return Json{{"type", "account_update"}, {"account", account.to_json()}, {"previous_name", previous_name}};
}

// Anything but an array is replaced by an empty one, so the receiver can iterate over `result`
// without testing its type.
Json worker_finished_message(const Json& result) {
    return Json{{"type", "finished"}, {"result", result.is_array() ? result : Json::array()}};
}

Json worker_failed_message(const std::string& report) { return Json{{"type", "failed"}, {"error", report}}; }

Json worker_stage_message(const RunStageReport& report) {
    Json message{{"type", "stage"},          {"stage", report.stage},
                 {"row", report.row},         {"rows", report.rows},
                 {"left", report.left},       {"interval_lower", report.interval_lower},
                 {"interval_upper", report.interval_upper}};
    // The key is left out when no time is set; parse_stage reads a missing key as no time.
    if (report.next_at) message["next_at"] = *report.next_at;
    return message;
}

namespace {

// A new stage must be listed here as well as in the header, or parse_stage rejects its reports and
// the window receives them as "ignored".
bool known_stage(const std::string& stage) {
    return stage == RUN_STAGE_CONNECTING || stage == RUN_STAGE_UPLOADING || stage == RUN_STAGE_VERIFYING ||
           stage == RUN_STAGE_WAITING;
}

// The stage report of a message, or nothing when any part of it is not
// what a run can send.
std::optional<RunStageReport> parse_stage(const Json& message) {
    if (!message.is_object() || json_text(message, "type") != "stage") return std::nullopt;
    RunStageReport report;
    report.stage = json_text(message, "stage");
    if (!known_stage(report.stage)) return std::nullopt;
    // Reads one optional whole number. A missing key succeeds and leaves the field at its default
    // 0; a present one must be an integer from 0 to `highest`, and otherwise the whole report is
    // refused.
    auto whole = [&](const char* key, long long highest, long long& out) {
        const auto it = message.find(key);
        if (it == message.end()) return true;
        long long n = 0;
        // The JSON type is tested before the conversion, so text or a value such as 2.5 is refused
        // whatever json_as_int would make of it.
        if (!(it->is_number_integer() || it->is_number_unsigned()) || !json_as_int(*it, n) || n < 0 || n > highest)
            return false;
        out = n;
        return true;
    };
    if (!whole("row", MAX_TASK_ROW_COUNT, report.row) || !whole("rows", MAX_TASK_ROW_COUNT, report.rows) ||
        !whole("left", MAX_TASK_ROW_COUNT, report.left) ||
        !whole("interval_lower", MAX_REPORTED_INTERVAL_SECONDS, report.interval_lower) ||
        !whole("interval_upper", MAX_REPORTED_INTERVAL_SECONDS, report.interval_upper))
        return std::nullopt;
    // Null counts as absent here, unlike in the whole-number fields, where it fails the type test.
    if (const auto it = message.find("next_at"); it != message.end() && !it->is_null()) {
        if (!it->is_number()) return std::nullopt;
        const double at = it->get<double>();
        // NaN compares false with both bounds and would pass them, so finiteness needs its own
        // test.
        if (!std::isfinite(at) || at < 0 || at > MAX_REPORTED_EPOCH_SECONDS) return std::nullopt;
        report.next_at = at;
    }
    // Reversed bounds are put in order rather than refused: 90 and 30 become 30 and 90. Both have
    // passed the range check by now.
    if (report.interval_upper < report.interval_lower) std::swap(report.interval_lower, report.interval_upper);
    return report;
}

}  // namespace

std::optional<RunStageReport> run_stage_report(const Json& message) { return parse_stage(message); }

// A stage message is rebuilt from its parsed report, so extra keys do not get through. A progress
// message is corrected in place, and other types are returned unchanged.
Json checked_worker_message(Json message) {
    if (json_text(message, "type") == "stage") {
        const std::optional<RunStageReport> report = parse_stage(message);
        return report ? worker_stage_message(*report) : Json{{"type", "ignored"}};
    }
    if (json_text(message, "type") != "progress") return message;
    // Gives the number only for a JSON integer from 0 to `highest`; null, text and reals all give
    // nothing.
    auto in_range = [](const Json& value, long long highest) -> std::optional<long long> {
        long long n = 0;
        if ((value.is_number_integer() || value.is_number_unsigned()) && json_as_int(value, n) && n >= 0 &&
            n <= highest)
            return n;
        return std::nullopt;
    };
    // A missing total arrives as null, fails in_range and becomes 0, the same as one that is out
    // of range.
    const std::optional<long long> total = in_range(message.value("total", Json()), MAX_TASK_ROW_COUNT);
    message["total"] = total.value_or(0);
    const std::optional<long long> increment = in_range(message.value("daily_increment", Json()), MAX_TASK_ROW_COUNT);
    message["daily_increment"] = increment.value_or(0);
    // Collected into a fresh array so that bad entries disappear while good ones keep their order.
    // Indices start at 0, so the highest allowed is one below MAX_TASK_ROW_COUNT, although a total
    // may equal it. A value that is not an array gives an empty list.
    Json completed = Json::array();
    if (auto it = message.find("completed"); it != message.end() && it->is_array())
        for (const Json& value : *it)
            if (std::optional<long long> index = in_range(value, MAX_TASK_ROW_COUNT - 1)) completed.push_back(*index);
    message["completed"] = std::move(completed);
    return message;
}

std::string worker_error_report(const std::exception& error) {
    return fmt::format("账号工作进程运行失败\n{}: {}", kind_name(error), error.what());
}

// ---- channel

WorkerChannel::~WorkerChannel() { close(); }

// The lock covers both the descriptor test and the write. Lines from two threads cannot mix, and
// close cannot run between the two and leave the write with a descriptor number that now belongs
// to something else.
bool WorkerChannel::send(const Json& message) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fd_ < 0) return false;
    return write_fully(fd_, dump_compact(message) + "\n");
}

// Setting fd_ to -1 makes a second close harmless, which matters because the destructor closes
// again after an explicit call. Any later send returns false.
void WorkerChannel::close() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fd_ >= 0) close_descriptor(fd_);
    fd_ = -1;
}

// ---- progress store

WorkerProgressStore::WorkerProgressStore(std::string task_name, const std::vector<int>& completed, int total,
                                         WorkerChannel& channel, std::string account_name, RunJournal* journal)
    : task_name_(std::move(task_name)), account_name_(std::move(account_name)),
      completed_(completed.begin(), completed.end()), total_(total), channel_(channel), journal_(journal) {}

// The name is ignored because a store serves one task. Stored rows are filtered by the total
// passed in: with rows 0, 3 and 7 and a total of 5, the result lists 0 and 3 and `published` is 2.
// The stored set itself is unchanged.
TaskProgress WorkerProgressStore::task_progress(const std::string&, int total) const {
    TaskProgress progress;
    progress.total = total;
    for (int i : completed_)
        if (i >= 0 && i < total) progress.completed.push_back(i);
    progress.published = static_cast<int>(progress.completed.size());
    return progress;
}

// Takes the full set of completed rows, not just the new ones. The daily increment is the number
// of rows absent from the previous set: going from {0, 1} to {0, 1, 2, 5} gives 2.
void WorkerProgressStore::set_task_progress(const std::string& task_name, const std::set<int>& completed,
                                            int total) {
    int increment = 0;
    const double at = now_epoch_seconds();
    for (int i : completed) {
        if (completed_.count(i)) continue;
        ++increment;
        // On disk before the window hears of it: a kill between the two
        // leaves the journal to bring the store up to date.
        // A run that journalled the row itself (with its work's marker) is not repeated.
        if (journal_ && journal_->is_open() && !journal_->confirmed(i)) journal_->row_confirmed(i, at);
    }
    // Replaced only after the comparison, so the next call counts from this set. Calling again
    // with the same rows gives an increment of 0.
    completed_ = completed;
    total_ = total;
    // The result of the send is not used: the journal and the stored set are already up to date if
    // the window has gone.
    channel_.send(worker_progress_message(task_name, completed_, total_, increment, account_name_));
}

void WorkerProgressStore::upsert_account(const Account& account, const std::string& previous_name) {
    channel_.send(worker_account_update_message(account, previous_name));
}

void WorkerProgressStore::report_stage(const RunStageReport& report) { channel_.send(worker_stage_message(report)); }

// ---- entry

void account_worker_entry(const WorkerParameters& parameters, WorkerFlags& flags, WorkerChannel& channel,
                          const AccountRunFactory& factory) {
    std::unique_ptr<AccountRun> run;
    try {
        const std::string task_name = file_name_of(parameters.sheet_path);
        RunJournal journal = RunJournal::open(
            run_journal_path(parameters.app_dir, parameters.sheet_path, parameters.account.name),
            parameters.sheet_path, task_name, parameters.account.name, parameters.total, parameters.sheet_generation);
        WorkerProgressStore store(task_name, parameters.completed, parameters.total, channel,
                                  parameters.account.name, &journal);
        AccountRunContext context{parameters, store,
                                  [&channel](const std::string& line) { channel.send(worker_log_message(line)); },
                                  flags, journal};
        // Success records an earlier worker of the pair journalled but could
        // not write (killed, a full disk, the database held past its busy
        // wait), and this run's own, before the window hears the run ended.
        const std::string& account = parameters.account.name;
        // Called before the run for records left by an earlier worker, and after it for the run's
        // own. A failure is only logged, so it neither stops the run nor changes its outcome.
        auto write_journalled_records = [&] {
            std::string failure;
            const int written = journal.write_unrecorded_successes(publish_records_db(parameters.app_dir), &failure);
            if (written > 0)
                channel.send(worker_log_message(fmt::format("【{}】已从发布日志补写 {} 条发布成功记录", account, written)));
            if (!failure.empty())
                channel.send(worker_log_message(fmt::format(
                    "【{}】补写发布成功记录失败：{}；记录仍保存在发布日志中，下次执行或启动时会再次补写", account, failure)));
        };
        write_journalled_records();
        // Held back instead of being sent at once, so that log lines from the second pass over the
        // journal still come before the final message.
        Json last;
        try {
            run = factory(context);
            Json result = run->run();
            last = worker_finished_message(result);
        } catch (const std::exception& e) {
            last = worker_failed_message(worker_error_report(e));
        } catch (...) {
            // Still exactly one last message, whatever was thrown.
            last = worker_failed_message("账号工作进程运行失败\nUnknownError: 发布流程异常结束");
        }
        // Reached after a failed run too, since both handlers above only set `last`; rows
        // confirmed before the failure are still written.
        write_journalled_records();
        channel.send(last);
        // `run` is null when the factory threw. Errors from stop are swallowed because the outcome
        // has already been sent and a second final message must not follow.
        if (run) {
            try {
                run->stop();
            } catch (...) {
            }
        }
    } catch (const std::exception& e) {
        // The journal could not be opened: nothing ran.
        channel.send(worker_failed_message(worker_error_report(e)));
    }
    // Closed after stop, so lines the run logs while stopping can still be sent.
    channel.close();
}

// Exit code 2 means attaching failed and 1 means the parameters could not be used. 0 is returned
// once the run was entered, even if it failed, because that failure travels in the last message.
int run_account_worker_process(const AccountRunFactory& factory) {
    WorkerEndpoint endpoint;
    try {
        endpoint = WorkerEndpoint::attach();
    } catch (const std::exception& e) {
        // There is no channel yet at this point, so stderr is the only place to report.
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    // The window may close its end early; a write then fails instead of
    // killing the worker before it has closed its browser.
    ignore_broken_pipe_signal();
    WorkerChannel channel(endpoint.channel_fd);
    WorkerParameters parameters;
    try {
        // Malformed JSON and a refusal by from_json end in the same handler, and both reach the
        // window as a "failed" message.
        parameters = WorkerParameters::from_json(Json::parse(endpoint.parameters));
    } catch (const std::exception& e) {
        channel.send(worker_failed_message(worker_error_report(e)));
        return 1;
    }
    account_worker_entry(parameters, *endpoint.flags, channel, factory);
    return 0;
}

}  // namespace orvane
