#include "publishing/task_run_queue.h"

#include "accounts/account_service.h"
#include "cloud/cloud_video_client.h"
#include "common/app_error.h"
#include "common/app_info.h"
#include "common/text.h"
#include "common/url_parts.h"
#include "proxy/proxy_text.h"
#include "publishing/process_task_controller.h"
#include "publishing/publish_verification.h"
#include "publishing/run_journal.h"
#include "store/json_store.h"
#include "tasks/task_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace orvane {

namespace {

constexpr const char* PROXY_BLOCK_STAGE = "代理IP准备";
constexpr const char* PROXY_BLOCK_ADVICE =
    "请进入代理IP管理点击“检测”；检测会一次完成公网IP、白名单、代理出口、TikTok Studio和真实Chrome出口验证。代理恢复前系统不会使用本机直连。";
constexpr const char* TIMED_PUBLISH_MODE = "定时发布";
constexpr const char* INTERVAL_MODE = "间隔发布";

std::string file_name(const std::string& path) { return path_text(path_from_text(path).filename()); }
std::string file_stem(const std::string& path) { return path_text(path_from_text(path).stem()); }

bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path_from_text(path), ec);
}

std::string batch_task_name(const Json& batch, const std::string& path) {
    const std::string name = trim(json_text(batch, "batch_name"));
    return name.empty() ? file_stem(path) : name;
}

Json batch_settings(const Json& batch) {
    const auto it = batch.find("settings");
    return it != batch.end() && it->is_object() ? *it : Json::object();
}

int batch_switch_count(const Json& batch) { return static_cast<int>(std::max(1LL, json_int(batch, "switch_count", 1))); }

bool is_interval_batch(const Json& batch) { return json_text(batch, "mode") == INTERVAL_MODE; }

std::vector<long long> account_row_indices(const TaskRows& rows, const std::string& account) {
    std::vector<long long> out;
    for (size_t i = 0; i < rows.size(); ++i)
        if (trim(json_text(rows[i], ACCOUNT_NAME_HEADER)) == account)
            out.push_back(task_row_index(rows[i], static_cast<long long>(i)));
    return out;
}

// The worker is given the account's identity and state, not its secrets or
// figures.
Account worker_account(const Account& a) {
    Account out;
    out.name = a.name;
    out.group = a.group;
    out.profile_dir = a.profile_dir;
    out.port = a.port;
    out.tiktok_id = a.tiktok_id;
    out.status = a.status;
    out.created_at = a.created_at;
    out.status_detail = a.status_detail;
    out.proxy_id = a.proxy_id;
    return out;
}

std::string last_non_empty_line(const std::string& text) {
    const std::vector<std::string> lines = split(text, '\n');
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string line = trim(*it);
        if (!line.empty()) return line;
    }
    return {};
}


class ControllerHandle : public WorkerHandle {
public:
    explicit ControllerHandle(std::unique_ptr<ProcessTaskController> controller)
        : controller_(std::move(controller)) {}
    int pid() const override { return controller_->pid(); }
    std::vector<Json> poll_messages() override { return controller_->poll_messages(); }
    bool alive() override { return controller_->alive(); }
    int exit_code() const override { return controller_->exit_code(); }
    void stop() override { controller_->stop(); }
    void pause() override { controller_->pause(); }
    void resume() override { controller_->resume(); }
    void close(bool terminate) override { controller_->close(terminate); }

private:
    std::unique_ptr<ProcessTaskController> controller_;
};

}  // namespace

// ---- keys and sheet states --------------------------------------------------

std::string account_task_key(const std::string& sheet_path, const std::string& account_name) {
    return sheet_path + WORKER_KEY_SEPARATOR + trim(account_name);
}

std::pair<std::string, std::string> account_task_parts(const std::string& key) {
    const size_t at = key.rfind(WORKER_KEY_SEPARATOR);
    if (at == std::string::npos) return {key, file_stem(key)};
    return {key.substr(0, at), key.substr(at + 1)};
}

std::string queue_sheet_path(const std::string& path) {
    if (trim(path).empty()) return path;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path_from_text(path), ec), ec);
    if (ec) resolved = fs::absolute(path_from_text(path)).lexically_normal();
    return path_text(resolved);
}

std::string combined_sheet_state(const std::vector<std::string>& key_states) {
    for (const char* winner : {RUN_STATE_RUNNING, RUN_STATE_PAUSED, RUN_STATE_QUEUED, RUN_STATE_FAILED, RUN_STATE_LIMIT})
        if (std::find(key_states.begin(), key_states.end(), winner) != key_states.end()) return winner;
    if (!key_states.empty() &&
        std::all_of(key_states.begin(), key_states.end(), [](const std::string& s) { return s == RUN_STATE_DONE; }))
        return RUN_STATE_DONE;
    if (std::find(key_states.begin(), key_states.end(), RUN_STATE_STOPPED) != key_states.end()) return RUN_STATE_STOPPED;
    return RUN_STATE_IDLE;
}

bool task_sheet_locked(const std::string& path) {
    if (!file_exists(path)) return false;
    std::ifstream in(path_from_text(path), std::ios::binary);
    return !in.is_open();
}

std::string describe_run_results(const Json& result) {
    if (!result.is_array() || result.empty()) return "未找到任务表，没有执行内容";
    std::vector<std::string> parts;
    for (const Json& item : result) {
        if (!item.is_object()) continue;
        std::string text = fmt::format("{} 成功 {} 条，失败 {} 条", json_text(item, "account"),
                                       json_int(item, "success"), json_int(item, "failed"));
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
const TaskRows NO_ROWS;

const std::vector<long long> NO_INDICES;
}  // namespace

SheetRows::SheetRows(TaskRows read_rows) : rows(std::move(read_rows)), total(task_rows_total(rows)) {
    for (size_t i = 0; i < rows.size(); ++i)
        indices_by_account[trim(json_text(rows[i], ACCOUNT_NAME_HEADER))].push_back(
            task_row_index(rows[i], static_cast<long long>(i)));
}

const std::vector<long long>& SheetRows::indices_of(const std::string& account) const {
    const auto it = indices_by_account.find(account);
    return it == indices_by_account.end() ? NO_INDICES : it->second;
}

const TaskRows& TaskContext::rows() const { return task_rows ? task_rows->rows : NO_ROWS; }

const TaskRows& TaskRunQueue::SheetRead::row_list() const { return rows ? rows->rows : NO_ROWS; }

void replay_rehearsal_run_journals(const fs::path& app_dir) {
    const fs::path dir = rehearsal_app_dir(app_dir);
    std::error_code ec;
    if (!fs::is_directory(dir / "assets" / RUN_JOURNAL_FOLDER, ec)) return;
    JsonStore rehearsal(config_file(dir));
    replay_run_journals(rehearsal, dir);
}

fs::path rehearsal_profile_dir(const fs::path& app_dir, const Account& account) {
    std::string leaf = path_text(path_from_text(account.profile_dir).filename());
    if (trim(leaf).empty() || leaf == "." || leaf == "..") leaf = "account_" + trim(account.name);
    return rehearsal_app_dir(app_dir) / "profiles" / path_from_text(leaf);
}

// ---- the launcher -------------------------------------------------------------

ProcessWorkerLauncher::ProcessWorkerLauncher(fs::path executable, ProfileCloser close_profile)
    : executable_(std::move(executable)), close_profile_(std::move(close_profile)) {}

std::unique_ptr<WorkerHandle> ProcessWorkerLauncher::start(const WorkerParameters& parameters) {
    return std::make_unique<ControllerHandle>(ProcessTaskController::start(executable_, parameters, close_profile_));
}

// ---- the queue ----------------------------------------------------------------

TaskRunQueue::TaskRunQueue(fs::path app_dir, JsonStore& store, AccountService& accounts, TaskService& tasks,
                           WorkerLauncher& launcher, TaskRunHost& host)
    : app_dir_(std::move(app_dir)), store_(store), accounts_(accounts), tasks_(tasks), launcher_(launcher),
      host_(host) {}

TaskRunQueue::~TaskRunQueue() {
    // A queue dropped without its shut-down still leaves no worker behind.
    for (auto& [key, entry] : running_tasks) {
        try {
            entry.scheduler->stop();
            entry.scheduler->close(true);
        } catch (...) {
        }
    }
}

std::string TaskRunQueue::file_of(const std::string& path) const { return file_name(path); }

void TaskRunQueue::set_rehearsal(std::optional<RehearsalTarget> target) { rehearsal_ = std::move(target); }

JsonStore& TaskRunQueue::rehearsal_store() {
    if (!rehearsal_store_) {
        const fs::path dir = rehearsal_app_dir(app_dir_);
        fs::create_directories(dir / "assets");
        rehearsal_store_ = std::make_unique<JsonStore>(config_file(dir));
    }
    return *rehearsal_store_;
}

void TaskRunQueue::forget_rehearsal_bookkeeping(const std::string& file) {
    std::error_code ec;
    if (!rehearsal_store_ && !fs::exists(config_file(rehearsal_app_dir(app_dir_)), ec)) return;
    JsonStore& rehearsal = rehearsal_store();
    rehearsal.delete_task_progress(file);
    rehearsal.clear_task_error(file);
}

JsonStore& TaskRunQueue::book(bool rehearsal) { return rehearsal ? rehearsal_store() : store_; }

int TaskRunQueue::rehearsal_port(const Account& account) {
    const auto found = rehearsal_ports_.find(account.profile_dir);
    if (found != rehearsal_ports_.end()) return found->second;
    // Never a port of a real account: its own Chrome may be open there.
    std::set<int> taken;
    for (const Account& a : store_.accounts()) taken.insert(a.port);
    for (const auto& [profile, port] : rehearsal_ports_) taken.insert(port);
    const int port = AccountService::free_port(TIKTOK_DEBUG_PORT_START, TIKTOK_DEBUG_PORT_END, taken);
    rehearsal_ports_[account.profile_dir] = port;
    return port;
}

int TaskRunQueue::max_concurrent_accounts() const {
    return std::clamp(store_.max_workers(), 1, MAX_CONCURRENT_ACCOUNTS);
}

std::string TaskRunQueue::run_state(const std::string& key) const {
    const auto it = task_run_states.find(key);
    return it == task_run_states.end() ? RUN_STATE_IDLE : it->second;
}

void TaskRunQueue::set_state(const std::string& key, const std::string& state) { task_run_states[key] = state; }

std::vector<std::string> TaskRunQueue::cached_task_account_names(const std::string& path) const {
    const Json batch = store_.task_batch(file_name(path));
    std::vector<std::string> names;
    const auto it = batch.find("accounts");
    if (it == batch.end() || !it->is_array()) return names;
    for (const Json& value : *it) {
        const std::string name = trim(json_as_text(value));
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

std::vector<std::string> TaskRunQueue::sheet_keys_in(const std::string& path) const {
    const std::string sheet = queue_sheet_path(path);
    std::vector<std::string> keys;
    auto add = [&](const std::string& key) {
        if (account_task_parts(key).first == sheet && std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    };
    for (const auto& [key, state] : task_run_states) add(key);
    for (const std::string& key : task_queue) add(key);
    for (const auto& [key, entry] : running_tasks) add(key);
    return keys;
}

std::vector<std::string> TaskRunQueue::task_worker_keys(const std::string& path) const {
    const std::string sheet = queue_sheet_path(path);
    std::vector<std::string> keys;
    for (const std::string& name : cached_task_account_names(sheet)) keys.push_back(account_task_key(sheet, name));
    // Pairs queued from the rows of a sheet whose batch record lists other
    // accounts (or none) still count for the sheet.
    for (const std::string& key : sheet_keys_in(sheet))
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    if (keys.empty()) keys.push_back(account_task_key(sheet, file_stem(sheet)));
    return keys;
}

std::string TaskRunQueue::task_state(const std::string& path) const {
    std::vector<std::string> states;
    for (const std::string& key : task_worker_keys(path)) states.push_back(run_state(key));
    return combined_sheet_state(states);
}

std::string TaskRunQueue::logical_task_id(const std::string& path) const {
    const std::string sheet = queue_sheet_path(path);
    const std::string batch_id = trim(json_text(store_.task_batch(file_name(sheet)), "batch_id"));
    return batch_id.empty() ? "task:" + sheet : batch_id;
}

bool TaskRunQueue::is_queued(const std::string& key) const {
    return std::find(task_queue.begin(), task_queue.end(), key) != task_queue.end();
}

bool TaskRunQueue::sheet_has_running_key(const std::string& path) const {
    const std::string sheet = queue_sheet_path(path);
    for (const auto& [key, entry] : running_tasks)
        if (account_task_parts(key).first == sheet) return true;
    return false;
}

bool TaskRunQueue::sheet_has_active_key(const std::string& path) const {
    const std::string sheet = queue_sheet_path(path);
    if (sheet_has_running_key(sheet)) return true;
    for (const std::string& key : task_queue)
        if (account_task_parts(key).first == sheet) return true;
    return false;
}

void TaskRunQueue::remove_from_queue(const std::string& key) {
    task_queue.erase(std::remove(task_queue.begin(), task_queue.end(), key), task_queue.end());
}

void TaskRunQueue::forget_sheet(const std::string& path) {
    for (const std::string& key : task_worker_keys(path)) {
        if (running_tasks.count(key)) continue;
        remove_from_queue(key);
        task_context.erase(key);
        task_run_states.erase(key);
    }
}

void TaskRunQueue::refresh_tasks() {
    if (refreshes_held_ > 0) {
        refresh_pending_ = true;
        return;
    }
    refresh_pending_ = false;
    host_.refresh_task_page();
}

void TaskRunQueue::hold_refreshes() { ++refreshes_held_; }

void TaskRunQueue::release_refreshes() {
    if (--refreshes_held_ == 0 && refresh_pending_) refresh_tasks();
}

void TaskRunQueue::run_blocking(std::vector<std::function<void()>> jobs, const std::string& text) {
    if (jobs.empty()) return;
    // The window paints while the jobs run: it shows the states as they are.
    if (refresh_pending_) {
        refresh_pending_ = false;
        host_.refresh_task_page();
    }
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
    std::optional<int> turn;
    if (is_interval_batch(batch)) turn = batch_switch_count(batch);
    const std::string logical = logical_task_id(path);
    for (const Account& account : accounts)
        if (enqueue_pair(path, account, options.headless, options.dry_run, logical, turn, rows, std::nullopt))
            ++queued;
}

TaskRunQueue::SheetRead TaskRunQueue::read_sheet(const std::string& path) {
    SheetRead read;
    read.path = path;
    try {
        if (task_sheet_locked(path)) throw AppError("locked");
        read.rows = std::make_shared<const SheetRows>(TaskService::read_task(path));
    } catch (const std::exception& error) {
        read.rows.reset();
        read.failed = true;
        read.locked = task_sheet_locked(path);
        read.error = error.what();
    }
    return read;
}

void TaskRunQueue::execute_task_file(const std::string& given_path) {
    const std::string path = queue_sheet_path(given_path);
    // A second press while the first still reads would start the sheet
    // twice over; the first one's outcome answers both.
    if (!reading_sheets_.insert(path).second) return;
    const unsigned long long generation = read_generation_;
    auto read = std::make_shared<SheetRead>();
    host_.read_in_background([read, path] { *read = read_sheet(path); },
                            [this, read, path, generation] {
                                reading_sheets_.erase(path);
                                if (generation != read_generation_) return;
                                apply_task_file(*read);
                            });
}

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

    const RunOptions options = host_.run_options();
    store_.set_run_options(options.max_workers, options.headless);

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
        if (!host_.question("确认真实执行", text)) return;
    }

    int queued = 0;
    hold_refreshes();
    try {
        // One write of the configuration for the whole start, not one a pair.
        StartBatches batches(*this);
        queue_sheet_accounts(path, read.rows, accounts, options, queued);
    } catch (...) {
        release_refreshes();
        throw;
    }
    release_refreshes();
    if (queued > 0) {
        host_.append_log(fmt::format("任务已加入账号队列：{}；{} 个账号；{}", name, queued,
                                     interval ? fmt::format("间隔发布，每账号每轮 {} 条", turn)
                                              : std::string("顺序发布，按表格账号顺序执行")));
    } else {
        host_.information("没有可执行内容", "该任务的所有账号均已完成，或今天已达到本任务设置的发布上限。");
    }
}

void TaskRunQueue::start_publish() {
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
    store_.set_run_options(options.max_workers, options.headless);
    host_.append_log(fmt::format("开始调度：账号 {} 个，并发 {}，模式 {}，{}", selected.size(), options.max_workers,
                                 options.headless ? "无窗口" : "可视", options.dry_run ? "安全测试" : "真实发布"));

    std::vector<std::string> paths;
    for (const std::string& listed : tasks_.task_files()) paths.push_back(queue_sheet_path(listed));
    publish_reading_ = true;
    const unsigned long long generation = read_generation_;
    auto reads = std::make_shared<std::vector<SheetRead>>();
    host_.read_in_background(
        [reads, paths, cancelled = reads_cancelled_] {
            for (const std::string& path : paths) {
                if (cancelled->load()) return;
                reads->push_back(read_sheet(path));
            }
        },
        [this, reads, selected, options, generation] {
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
        StartBatches batches(*this);
        queue_read_sheets(selected, options, reads, queued, found);
    } catch (...) {
        release_refreshes();
        throw;
    }
    release_refreshes();
    host_.show_accounts_page();
    std::vector<std::string> without_task;
    for (const Account& a : selected)
        if (!found.count(trim(a.name))) without_task.push_back(a.name);
    if (!without_task.empty()) host_.append_log("未加入队列，所选账号没有任务：" + join(without_task, "、"));
    if (queued == 0) host_.information("没有新增任务", "所选账号没有可加入队列的新任务。");
}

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

bool TaskRunQueue::enqueue_account_task(const std::string& path, const Account& account, bool headless,
                                        bool dry_run, const std::string& logical_task_id,
                                        std::optional<int> turn_size, const std::optional<TaskRows>& rows,
                                        const std::optional<std::vector<long long>>& retry_row_indices) {
    return enqueue_pair(path, account, headless, dry_run, logical_task_id, turn_size,
                        rows ? std::make_shared<const SheetRows>(*rows) : nullptr,
                        retry_row_indices);
}

bool TaskRunQueue::enqueue_pair(const std::string& given_path, const Account& account, bool headless, bool dry_run,
                                const std::string& given_logical_id, std::optional<int> turn_size,
                                std::shared_ptr<const SheetRows> given_rows,
                                const std::optional<std::vector<long long>>& retry_row_indices) {
    const std::string path = queue_sheet_path(given_path);
    const std::string file = file_of(path);
    const std::string account_name = trim(account.name);
    const std::string key = account_task_key(path, account_name);
    if (is_running(key) || is_queued(key)) return false;

    const bool rehearsal = rehearsal_.has_value();
    JsonStore& bookkeeping = book(rehearsal);
    bookkeeping.clear_task_error(file);

    const Json batch = store_.task_batch(file);
    Json settings = batch_settings(batch);
    const bool timed = json_text(settings, "publish_mode") == TIMED_PUBLISH_MODE;
    const int daily_limit = static_cast<int>(std::max(1LL, json_int(settings, "daily_count", 5)));

    std::shared_ptr<const SheetRows> shared_rows = std::move(given_rows);
    if (!shared_rows) {
        try {
            shared_rows = std::make_shared<const SheetRows>(TaskService::read_task(path));
        } catch (const std::exception& error) {
            // Refusals are reported, never raised.
            host_.append_log(fmt::format("任务未加入队列：{}；{}", file, error.what()));
            return false;
        }
    }
    const int total = static_cast<int>(shared_rows->total);
    const TaskProgress progress = bookkeeping.task_progress(file, total);
    const std::set<int> completed(progress.completed.begin(), progress.completed.end());
    const std::vector<long long>& indices = shared_rows->indices_of(account_name);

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

    int account_completed = 0;
    for (long long index : indices)
        if (completed.count(static_cast<int>(index))) ++account_completed;
    if (!indices.empty() && account_completed == static_cast<int>(indices.size())) {
        set_state(key, RUN_STATE_DONE);
        return false;
    }

    const int today = bookkeeping.task_daily_published(file, account_completed, account_name);
    if (!dry_run && !timed && today >= daily_limit && progress.published < total) {
        set_state(key, RUN_STATE_LIMIT);
        host_.append_log(fmt::format("任务未加入队列：{}；本任务今日已发布 {} 条，达到每天 {} 条上限，明天可继续本任务",
                                     file, today, daily_limit));
        refresh_tasks();
        return false;
    }

    TaskContext context;
    context.account = account;
    context.task_path = path;
    context.headless = headless;
    context.dry_run = dry_run;
    context.daily_limit = daily_limit;
    context.published_today = today;
    // A pair without a logical id of its own belongs to its sheet's task, so
    // that it never runs beside that task's other accounts.
    context.logical_task_id = given_logical_id.empty() ? logical_task_id(path) : given_logical_id;
    context.task_name = batch_task_name(batch, path);
    context.interval_count = turn_size;
    context.task_rows = std::move(shared_rows);
    context.task_settings = std::move(settings);
    context.rehearsal = rehearsal;
    task_context[key] = std::move(context);
    task_queue.push_back(key);
    set_state(key, RUN_STATE_QUEUED);
    host_.append_log(fmt::format("任务已进入队列：{}；当前排队 {} 个；全局并发上限 {}", file, task_queue.size(),
                                 max_concurrent_accounts()));
    refresh_tasks();
    pump_task_queue();
    return true;
}

// ---- starting queued pairs ------------------------------------------------------------

void TaskRunQueue::pump_task_queue() {
    if (pumping_) return;
    pumping_ = true;
    while (!task_queue.empty() && static_cast<int>(running_tasks.size()) < max_concurrent_accounts()) {
        std::set<std::string> active_tasks;
        std::set<std::string> active_accounts;
        for (const auto& [key, entry] : running_tasks) {
            if (!entry.context.logical_task_id.empty()) active_tasks.insert(entry.context.logical_task_id);
            active_accounts.insert(account_task_parts(key).second);
        }
        auto pick = std::find_if(task_queue.begin(), task_queue.end(), [&](const std::string& key) {
            const auto it = task_context.find(key);
            const std::string logical = it == task_context.end() ? std::string() : it->second.logical_task_id;
            return (logical.empty() || !active_tasks.count(logical)) &&
                   !active_accounts.count(account_task_parts(key).second);
        });
        if (pick == task_queue.end()) break;
        const std::string key = *pick;
        task_queue.erase(pick);
        start_one(key);
    }
    pumping_ = false;
}

bool TaskRunQueue::start_one(const std::string& key) {
    const auto found = task_context.find(key);
    if (found == task_context.end() || !file_exists(found->second.task_path)) {
        if (found != task_context.end()) task_context.erase(found);
        set_state(key, RUN_STATE_FAILED);
        host_.append_log("排队任务无法启动，任务表格不存在或任务上下文已丢失。");
        refresh_tasks();
        return false;
    }
    TaskContext context = std::move(found->second);
    task_context.erase(found);
    const std::string file = file_of(context.task_path);
    const std::string account = trim(context.account.name);

    // Rows an earlier worker of this pair confirmed but never reported (it
    // or the window was killed) reach the store before the new worker is
    // told what is done.
    const bool rehearsal = context.rehearsal;
    if (rehearsal && !rehearsal_) {
        set_state(key, RUN_STATE_FAILED);
        host_.append_log(fmt::format("【{}】演练任务未启动：本地模拟创作者中心已关闭", account));
        refresh_tasks();
        return false;
    }
    JsonStore& bookkeeping = book(rehearsal);
    const fs::path worker_dir = rehearsal ? rehearsal_app_dir(app_dir_) : app_dir_;
    try {
        const RunJournalReplay replay = replay_pair_journal(bookkeeping, worker_dir, context.task_path, account);
        context.published_today += replay.counted_today;
    } catch (const std::exception& error) {
        host_.append_log(fmt::format("【{}】发布日志回放失败：{}", account, error.what()));
    }
    const TaskProgress progress =
        bookkeeping.task_progress(file, static_cast<int>(task_rows_total(context.rows())));

    std::optional<ProxyEndpoint> assigned;
    // A rehearsal's browser only ever talks to the studio on this machine,
    // which Chrome reaches directly: no proxy is resolved, nothing of the
    // account's network identity is used, and nothing leaves the machine.
    if (!rehearsal) try {
        const std::optional<ProxyEndpoint> local = accounts_.proxy_for(context.account);
        const bool managed = accounts_.proxy_service_enabled() &&
                             is_managed_proxy(local, store_.proxy_service_config().managed_username);
        if (managed) host_.append_log(fmt::format("【{}】正在使用已保存并检测通过的代理配置", account));
        assigned = accounts_.resolve_proxy(context.account);
        if (managed && assigned)
            host_.append_log(fmt::format("【{}】代理缓存验证通过：{} ({}:{})", account, assigned->name, assigned->host,
                                         assigned->port));
    } catch (const std::exception& error) {
        set_state(key, RUN_STATE_FAILED);
        const std::string reason = error.what();
        store_.set_task_error(file, Json{{"stage", PROXY_BLOCK_STAGE}, {"reason", reason}, {"advice", PROXY_BLOCK_ADVICE}});
        host_.append_log(fmt::format("【{}】任务已阻止启动：{}", account, reason));
        host_.append_log(fmt::format("处理建议：{}", PROXY_BLOCK_ADVICE));
        refresh_tasks();
        return false;
    }

    WorkerParameters parameters;
    parameters.app_dir = worker_dir;
    parameters.account = worker_account(context.account);
    parameters.proxy = assigned;
    parameters.sheet_path = context.task_path;
    parameters.completed = progress.completed;
    parameters.total = progress.total;
    parameters.headless = context.headless;
    parameters.dry_run = context.dry_run;
    parameters.turn_size = context.interval_count;
    parameters.daily_limit = context.daily_limit;
    parameters.published_today = context.published_today;
    parameters.rows = Json::array();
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
            parameters.account.profile_dir = path_text(rehearsal_profile_dir(app_dir_, context.account));
            fs::create_directories(path_from_text(parameters.account.profile_dir));
            parameters.account.port = rehearsal_port(context.account);
        } catch (const std::exception& error) {
            set_state(key, RUN_STATE_FAILED);
            host_.append_log(fmt::format("【{}】演练任务未启动：{}", account, error.what()));
            refresh_tasks();
            return false;
        }
        parameters.proxy.reset();
        parameters.browser.platform_web_url = rehearsal_->base_url;
        parameters.browser.creator_center_host = rehearsal_->host;
        parameters.rehearsal = true;
        parameters.signin_url = rehearsal_->base_url + "/login/signin?account=" + percent_encode(account);
        parameters.settings["delete_after_publish"] = false;
    }

    const bool dry_run = context.dry_run;
    const std::optional<int> turn = context.interval_count;
    RunningTask& entry = running_tasks[key];
    entry.context = std::move(context);
    set_state(key, RUN_STATE_RUNNING);
    std::string line = fmt::format("开始执行任务：{}；正在运行 账号 {}；全局正在运行 {}/{} 个任务；{}", file, account,
                                   running_tasks.size(), max_concurrent_accounts(),
                                   rehearsal ? "演练模式" : dry_run ? "安全测试" : "真实发布");
    if (turn) line += fmt::format("；间隔发布每轮 {} 条", *turn);
    host_.append_log(line);
    refresh_tasks();

    try {
        running_tasks[key].scheduler = launcher_.start(parameters);
    } catch (const std::exception& error) {
        // Nothing was started, so there is no process to end.
        running_tasks.erase(key);
        set_state(key, RUN_STATE_FAILED);
        host_.append_log(fmt::format("账号工作进程启动失败：{}；{}", file, error.what()));
        refresh_tasks();
        return false;
    }
    return true;
}

// ---- polling ----------------------------------------------------------------------------

void TaskRunQueue::poll_account_workers() {
    if (blocking_) return;
    struct Ending {
        std::string key;
        bool finished = false;
        Json result;
        std::string error;
    };
    std::vector<Ending> endings;
    bool progressed = false;
    struct PendingProgress {
        std::set<int> completed;
        int total = 0;
        std::map<std::string, long long> increments;
    };
    std::map<std::string, PendingProgress> progress_of;

    std::vector<std::string> keys;
    keys.reserve(running_tasks.size());
    for (const auto& [key, entry] : running_tasks) keys.push_back(key);

    // Every store change of this poll is written once at its end, behind the
    // window's back: with many workers reporting at once, a write per report
    // held the window for hundreds of milliseconds, and even one flush to a
    // busy disk can. The journals, not these writes, are what survives a
    // crash.
    std::optional<JsonStore::SaveBatch> real_batch(std::in_place, store_, JsonStore::Write::behind);
    std::optional<JsonStore::SaveBatch> rehearsal_batch;
    for (const auto& [key, entry] : running_tasks)
        if (entry.context.rehearsal && !rehearsal_batch)
            rehearsal_batch.emplace(rehearsal_store(), JsonStore::Write::behind);

    for (const std::string& key : keys) {
        auto it = running_tasks.find(key);
        if (it == running_tasks.end() || !it->second.scheduler || it->second.terminal_received) continue;
        RunningTask& entry = it->second;
        const std::string sheet_file = file_of(entry.context.task_path);

        auto read = [&] {
            for (Json& message : entry.scheduler->poll_messages()) {
                const std::string type = json_text(message, "type");
                if (type == "log") {
                    host_.append_log(json_text(message, "message"));
                } else if (type == "account_update") {
                    // A rehearsal's sign-in says nothing about the real account.
                    if (entry.context.rehearsal) continue;
                    try {
                        const Json fields = message.value("account", Json::object());
                        if (!fields.is_object()) throw AppError("账号字段不是对象");
                        store_.upsert_account(Account::from_json(fields), json_text(message, "previous_name"));
                    } catch (const std::exception& error) {
                        host_.append_log(fmt::format("账号状态回传失败：{}", error.what()));
                    }
                } else if (type == "progress") {
                    // Reports of one read are merged and written once: each
                    // write saves the whole configuration document.
                    const std::string task_name = json_text(message, "task_name", sheet_file);
                    PendingProgress& pending = progress_of[task_name];
                    pending.total = static_cast<int>(json_int(message, "total"));
                    const Json completed = message.value("completed", Json::array());
                    if (completed.is_array())
                        for (const Json& value : completed) {
                            long long index = 0;
                            if (json_as_int(value, index) && index >= 0) pending.completed.insert(static_cast<int>(index));
                        }
                    const long long increment = json_int(message, "daily_increment");
                    if (increment > 0) {
                        std::string account = json_text(message, "account_name");
                        if (trim(account).empty()) account = account_task_parts(key).second;
                        pending.increments[account] += increment;
                    }
                    progressed = true;
                } else if (type == "finished" || type == "failed") {
                    entry.terminal_received = true;
                    Ending ending{key, type == "finished", {}, {}};
                    if (ending.finished) {
                        ending.result = message.value("result", Json::array());
                    } else {
                        ending.error = json_text(message, "error");
                    }
                    endings.push_back(std::move(ending));
                    return;
                }
            }
        };
        read();
        if (!entry.terminal_received && !entry.scheduler->alive()) {
            // The last message may have arrived between the read and the
            // process's end: read once more before calling it a crash.
            read();
            if (!entry.terminal_received) {
                entry.terminal_received = true;
                endings.push_back({key, false, {},
                                   fmt::format("账号工作进程异常退出，退出码：{}", entry.scheduler->exit_code())});
            }
        }
        JsonStore& bookkeeping = book(entry.context.rehearsal);
        for (auto& [task_name, pending] : progress_of) {
            std::set<int> merged = std::move(pending.completed);
            for (int index : bookkeeping.task_progress(task_name, pending.total).completed) merged.insert(index);
            bookkeeping.set_task_progress(task_name, merged, pending.total);
            for (const auto& [account, increment] : pending.increments)
                entry.context.published_today =
                    bookkeeping.add_task_daily_published(task_name, static_cast<int>(increment), account);
        }
        progress_of.clear();
    }
    for (auto* batch : {&real_batch, &rehearsal_batch}) {
        if (!*batch) continue;
        try {
            (*batch)->finish();
        } catch (const std::exception& error) {
            host_.append_log(fmt::format("保存任务进度失败：{}", error.what()));
        }
        batch->reset();
    }
    if (progressed) {
        refresh_tasks();
        host_.refresh_publish_records();
        host_.refresh_dashboard();
    }
    for (const Ending& ending : endings) {
        if (!running_tasks.count(ending.key)) continue;
        if (ending.finished) {
            queued_task_finished(ending.key, ending.result);
        } else {
            queued_task_failed(ending.key, ending.error);
        }
    }
}

void TaskRunQueue::queued_task_finished(const std::string& key, const Json& result) {
    auto it = running_tasks.find(key);
    if (it == running_tasks.end()) return;
    RunningTask entry = std::move(it->second);
    running_tasks.erase(it);
    const auto [path_part, account] = account_task_parts(key);
    const std::string file = file_of(entry.context.task_path.empty() ? path_part : entry.context.task_path);
    if (entry.scheduler) {
        // A worker cleans up (closes its Chrome) after its last message; the
        // account's next pair starts only once it has ended. That usually
        // takes a few milliseconds: only a longer wait gets the busy box.
        WorkerHandle* handle = entry.scheduler.get();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(80);
        while (handle->alive() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (handle->alive()) {
            run_blocking({[handle] { handle->close(false); }}, fmt::format("正在等待账号 {} 的工作进程结束…", account));
        } else {
            handle->close(false);
        }
    }

    long long failures = 0;
    Json failure_detail;
    bool limit_reached = false;
    if (result.is_array()) {
        for (const Json& item : result) {
            if (!item.is_object()) continue;
            const long long failed = json_int(item, "failed");
            failures += failed;
            if (failed > 0 && failure_detail.is_null() && item.contains("error") && item["error"].is_object())
                failure_detail = item["error"];
            if (json_bool(item, "daily_limit_reached", false)) limit_reached = true;
        }
    }

    const bool stopped = run_state(key) == RUN_STATE_STOPPED;
    TaskContext& context = entry.context;
    if (failures == 0 && !limit_reached && context.interval_count && !context.dry_run && !stopped) {
        TaskRows reread;
        if (context.rows().empty() && file_exists(context.task_path)) {
            try {
                reread = TaskService::read_task(context.task_path);
            } catch (const std::exception&) {
                reread.clear();
            }
        }
        const TaskRows& rows = reread.empty() ? context.rows() : reread;
        const TaskProgress progress =
            book(context.rehearsal).task_progress(file, static_cast<int>(task_rows_total(rows)));
        const std::set<int> done(progress.completed.begin(), progress.completed.end());
        int remaining = 0;
        for (long long index : account_row_indices(rows, trim(context.account.name)))
            if (!done.count(static_cast<int>(index))) ++remaining;
        if (remaining > 0) {
            task_context[key] = std::move(context);
            if (!is_queued(key)) task_queue.push_back(key);
            set_state(key, RUN_STATE_QUEUED);
            host_.append_log(fmt::format("间隔发布切换账号：{} 本轮完成；该账号剩余 {} 条，已排到任务队尾", account,
                                         remaining));
            refresh_tasks();
            host_.refresh_dashboard();
            pump_task_queue();
            return;
        }
    }

    if (!stopped) {
        if (failures > 0) {
            set_state(key, RUN_STATE_FAILED);
            JsonStore& bookkeeping = book(context.rehearsal);
            if (failure_detail.is_object() && !failure_detail.empty()) {
                bookkeeping.set_task_error(file, failure_detail);
            } else {
                bookkeeping.set_task_error(file, Json{{"stage", "发布页面操作"},
                                                 {"reason", "发布流程没有返回成功结果"},
                                                 {"advice", "请查看下方运行日志，并切换可视模式重试一次。"}});
            }
        } else {
            set_state(key, limit_reached ? RUN_STATE_LIMIT : RUN_STATE_DONE);
        }
    }
    host_.append_log(fmt::format("账号任务结束：{} / {}；结果：{}", file, account, describe_run_results(result)));
    refresh_tasks();
    host_.refresh_publish_records();
    host_.refresh_dashboard();
    pump_task_queue();
    if (running_tasks.empty() && task_queue.empty()) host_.append_log("全部排队任务已经执行结束。");
}

void TaskRunQueue::queued_task_failed(const std::string& key, const std::string& error) {
    auto it = running_tasks.find(key);
    if (it == running_tasks.end()) return;
    RunningTask entry = std::move(it->second);
    running_tasks.erase(it);
    const auto [path_part, account] = account_task_parts(key);
    const std::string file = file_of(entry.context.task_path.empty() ? path_part : entry.context.task_path);
    if (entry.scheduler) {
        WorkerHandle* handle = entry.scheduler.get();
        run_blocking({[handle] {
                         handle->stop();
                         handle->close(true);
                     }},
                     fmt::format("正在结束账号 {} 的工作进程和浏览器…", account));
    }
    host_.append_log(fmt::format("任务执行异常：{} / {}", file, account));
    if (run_state(key) != RUN_STATE_STOPPED) {
        set_state(key, RUN_STATE_FAILED);
        std::string reason = last_non_empty_line(error);
        if (reason.empty()) reason = "账号工作进程异常退出";
        const PublishFailureReport report = explain_publish_failure(reason, Json::object());
        book(entry.context.rehearsal).set_task_error(file, report.to_json());
        host_.append_log(fmt::format("失败阶段：{}", report.stage));
        host_.append_log(fmt::format("原始原因：{}", report.reason));
        host_.append_log(fmt::format("处理建议：{}", report.advice));
    }
    host_.append_log(error);
    refresh_tasks();
    host_.refresh_dashboard();
    pump_task_queue();
}

// ---- pause, resume, stop ------------------------------------------------------------------

bool TaskRunQueue::set_sheet_paused(const std::string& path, bool paused) {
    bool any = false;
    for (const std::string& key : task_worker_keys(path)) {
        auto it = running_tasks.find(key);
        // A stopped pair waits for its last message; it is neither paused
        // nor running again.
        if (it == running_tasks.end() || !it->second.scheduler || run_state(key) == RUN_STATE_STOPPED) continue;
        if (paused) {
            it->second.scheduler->pause();
        } else {
            it->second.scheduler->resume();
        }
        set_state(key, paused ? RUN_STATE_PAUSED : RUN_STATE_RUNNING);
        any = true;
    }
    return any;
}

void TaskRunQueue::pause_task(const std::string& path) {
    if (!set_sheet_paused(path, true)) return;
    host_.append_log(fmt::format("任务已暂停：{}；当前账号发布步骤完成后进入等待。", file_of(path)));
    refresh_tasks();
}

void TaskRunQueue::resume_task(const std::string& path) {
    if (!set_sheet_paused(path, false)) return;
    host_.append_log(fmt::format("任务继续执行：{}", file_of(path)));
    refresh_tasks();
}

void TaskRunQueue::stop_task(const std::string& path) {
    const std::string file = file_of(path);
    std::vector<std::string> queued;
    std::vector<std::string> running;
    const std::vector<std::string> keys = task_worker_keys(path);
    for (const std::string& key : keys) {
        if (is_running(key)) running.push_back(key);
        else if (is_queued(key)) queued.push_back(key);
    }
    if (queued.empty() && running.empty()) {
        bool any = false;
        for (const std::string& key : keys)
            if (run_state(key) == RUN_STATE_FAILED) {
                set_state(key, RUN_STATE_STOPPED);
                any = true;
            }
        if (any) {
            host_.append_log(fmt::format("异常任务已确认停止：{}；对应账号进程和浏览器会话已清理", file));
            refresh_tasks();
        }
        return;
    }
    if (!host_.question("停止任务", fmt::format("确定停止“{}”吗？\n当前发布步骤结束后将不再执行剩余内容。", file)))
        return;
    for (const std::string& key : queued) {
        remove_from_queue(key);
        task_context.erase(key);
        set_state(key, RUN_STATE_STOPPED);
    }
    std::vector<std::function<void()>> jobs;
    for (const std::string& key : running) {
        set_state(key, RUN_STATE_STOPPED);
        WorkerHandle* handle = running_tasks[key].scheduler.get();
        if (handle) jobs.push_back([handle] { handle->stop(); });
    }
    // The states read "已停止" before the browsers are closed.
    refresh_tasks();
    run_blocking(std::move(jobs), "正在停止任务并关闭账号浏览器…");
    host_.append_log(fmt::format("已请求停止任务：{}；移除排队账号 {} 个，停止运行账号 {} 个", file, queued.size(),
                                 running.size()));
    refresh_tasks();
    pump_task_queue();
}

void TaskRunQueue::drop_pending_reads() {
    ++read_generation_;
    reads_cancelled_->store(true);
    reads_cancelled_ = std::make_shared<std::atomic<bool>>(false);
}

void TaskRunQueue::stop_all_tasks() {
    drop_pending_reads();
    const size_t queued = task_queue.size();
    const size_t running = running_tasks.size();
    for (const std::string& key : task_queue) set_state(key, RUN_STATE_STOPPED);
    task_queue.clear();
    task_context.clear();
    std::vector<std::function<void()>> jobs;
    for (auto& [key, entry] : running_tasks) {
        set_state(key, RUN_STATE_STOPPED);
        WorkerHandle* handle = entry.scheduler.get();
        if (handle) jobs.push_back([handle] { handle->stop(); });
    }
    refresh_tasks();
    run_blocking(std::move(jobs), "正在停止全部任务并关闭账号浏览器…");
    if (queued + running > 0)
        host_.append_log(fmt::format("已请求停止全部任务：移除排队 {} 个，停止运行 {} 个。", queued, running));
    refresh_tasks();
}

void TaskRunQueue::shutdown() {
    drop_pending_reads();
    const size_t queued = task_queue.size();
    const size_t running = running_tasks.size();
    task_queue.clear();
    task_context.clear();
    std::vector<std::function<void()>> jobs;
    for (auto& [key, entry] : running_tasks) {
        WorkerHandle* handle = entry.scheduler.get();
        if (handle)
            jobs.push_back([handle] {
                handle->stop();
                handle->close(true);
            });
    }
    run_blocking(std::move(jobs), "正在停止运行中的账号任务…");
    running_tasks.clear();
    if (queued + running > 0)
        host_.append_log(fmt::format("软件关闭：已取消排队 {} 个，停止运行 {} 个账号任务。", queued, running));
}

// ---- the pre-run check ----------------------------------------------------------------------

void TaskRunQueue::preflight() {
    std::vector<std::string> errors;
    try {
        accounts_.chrome_path();
    } catch (const std::exception& error) {
        errors.push_back(error.what());
    }
    const std::vector<Account> accounts = store_.accounts();
    if (accounts.empty()) errors.push_back("尚未添加账号。");
    std::optional<std::vector<LoginCheck>> logins;
    if (!accounts.empty() && errors.empty()) {
        if (!running_tasks.empty()) {
            errors.push_back("当前有发布任务正在运行，登录检测未执行。请先停止任务后重试。");
        } else if (rehearsal()) {
            // A rehearsal never opens the real profiles; its own profiles
            // sign in to the local studio when their workers start, so there
            // is nothing of theirs to check yet and nothing is "登录正常".
            logins.emplace();
            for (const Account& account : accounts)
                logins->push_back({account.name, false,
                                   "演练模式：未检测真实账号，演练浏览器会在任务开始时自动登录本地模拟创作者中心"});
        } else {
            logins = host_.check_logins(accounts);
            host_.refresh_accounts();
        }
    }
    const bool chrome_failed = std::any_of(errors.begin(), errors.end(),
                                           [](const std::string& e) { return e.find("Chrome") != std::string::npos; });
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Chrome：{}", chrome_failed ? "异常" : "正常"));
    std::string count_line = fmt::format("账号：{} 个", accounts.size());
    if (logins) {
        const long ok = std::count_if(logins->begin(), logins->end(), [](const LoginCheck& c) { return c.ok; });
        count_line += fmt::format("（实际登录正常 {} 个）", ok);
    }
    lines.push_back(count_line);
    lines.push_back(fmt::format("任务表格：{} 个", tasks_.task_files().size()));
    if (logins) {
        lines.push_back("");
        lines.push_back("逐账号登录检测：");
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
