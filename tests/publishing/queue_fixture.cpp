/*
 * Runs the queue against workers that exist only in memory, so a test decides what each one says
 * and when it dies. A start through the launcher creates one ScriptedWorker held from two sides:
 * the launcher's list, through which the test writes messages and sets flags, and the handle,
 * through which the queue reads them. The fixture sets up a store, accounts, proxies and sheets in
 * a temporary folder; accounts must be added before they are enqueued. After a change to a worker,
 * poll() drives the queue until the supervisor has caught up.
 */
#include "queue_fixture.h"

#include "common/app_error.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace orvane::testing {

namespace {

class ScriptedHandle : public WorkerHandle {
public:
    explicit ScriptedHandle(std::shared_ptr<ScriptedWorker> w) : w_(std::move(w)) {}
    // poll() waits for this flag on dead workers; the worker itself outlives the handle because
    // the launcher's list shares it.
    ~ScriptedHandle() override { w_->released = true; }
    // No process stands behind the handle, so this must not reach ::kill, where 0 means the
    // caller's own process group.
    int pid() const override { return 0; }
    std::vector<Json> poll_messages() override {
        // With empty_reads at 2 and a message waiting, the first two calls return nothing and the
        // third delivers it.
        if (w_->empty_reads > 0) {
            --w_->empty_reads;
            return {};
        }
        std::lock_guard<std::mutex> hold(w_->channel_mutex);
        std::vector<Json> out(w_->channel.begin(), w_->channel.end());
        w_->channel.clear();
        return out;
    }
    bool alive() override { return w_->alive; }
    int exit_code() const override { return w_->exit_code; }
    // Requests are only counted; the worker stays alive until the test calls finish() or clears
    // alive.
    void request_stop() override { ++w_->stops; }
    void pause() override { ++w_->pauses; }
    void resume() override { ++w_->resumes; }
    void close_browser() override { ++w_->browser_closes; }
    void terminate() override {
        if (w_->ignores_terminate) return;
        w_->terminated = true;
        // Negative signal number, here SIGTERM. It is stored before alive turns false, so a thread
        // that sees the worker dead also reads its final code.
        w_->exit_code = -15;
        w_->alive = false;
    }
    void kill() override {
        w_->killed = true;
        w_->exit_code = -9;
        w_->alive = false;
    }
    void close_channel() override {}

private:
    std::shared_ptr<ScriptedWorker> w_;
};

}  // namespace

std::unique_ptr<WorkerHandle> ScriptedLauncher::start(const WorkerParameters& parameters) {
    // Refuses one start only: the text is copied out and cleared before the throw, and no worker
    // is added to the list.
    if (!refuse_with.empty()) {
        std::string why = refuse_with;
        refuse_with.clear();
        throw AppError(why);
    }
    auto worker = std::make_shared<ScriptedWorker>();
    worker->parameters = parameters;
    started.push_back(worker);
    return std::make_unique<ScriptedHandle>(worker);
}

std::shared_ptr<ScriptedWorker> ScriptedLauncher::worker(const std::string& account) const {
    // Searches from the newest: after starts for X, Y, X it returns the third, not the first.
    for (auto it = started.rbegin(); it != started.rend(); ++it)
        if ((*it)->parameters.account.name == account) return *it;
    return nullptr;
}

std::vector<std::string> ScriptedLauncher::started_accounts() const {
    std::vector<std::string> out;
    for (const auto& w : started) out.push_back(w->parameters.account.name);
    return out;
}

bool RecordingHost::logged(const std::string& fragment) const { return !logged_line(fragment).empty(); }

std::string RecordingHost::logged_line(const std::string& fragment) const {
    for (const std::string& line : log)
        if (line.find(fragment) != std::string::npos) return line;
    return {};
}

QueueFixture::QueueFixture() {
    store = std::make_unique<JsonStore>(config_file(dir.path()));
    BrowserSettings browser;
    browser.chrome_path = path_text(dir / "no-chrome");
    browser.platform_web_url = "http://127.0.0.1:9";
    browser.creator_center_host = "127.0.0.1";
    accounts = std::make_unique<AccountService>(dir.path(), *store, browser);
    tasks = std::make_unique<TaskService>(dir.path());
    store->set_run_options(2, true);
    // Built last, since it is handed the store and both services by reference.
    queue = std::make_unique<TaskRunQueue>(dir.path(), *store, *accounts, *tasks, launcher, host, TIMINGS);
}

void QueueFixture::poll() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        queue->poll_account_workers();
        // No worker between its last message and its reaping, and none that
        // died unnoticed.
        const bool settled =
            queue->worker_count() == static_cast<int>(queue->running_keys().size()) &&
            std::none_of(launcher.started.begin(), launcher.started.end(),
                         [](const auto& w) { return !w->alive && !w->released; });
        // A time-out returns silently, leaving the test's own assertions to show what did not
        // settle.
        if (settled || std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Account QueueFixture::add_account(const std::string& name, const std::string& proxy_id) {
    Account a;
    a.name = name;
    if (!proxy_id.empty()) {
        // Accounts take their proxy from their group's binding.
        a.group = "代理组-" + name;
        store->add_group(a.group);
        store->set_group_proxy(a.group, proxy_id);
    }
    a.profile_dir = path_text(profiles_root(dir.path()) / name);
    // Counts up from 11555, so no two accounts of one fixture share a port.
    a.port = next_port++;
    a.status = "登录正常";
    a.proxy_id = proxy_id;
    store->upsert_account(a);
    // Returns the record as the store holds it, falling back to the local one if the name is not
    // found.
    for (const Account& stored : store->accounts())
        if (stored.name == name) return stored;
    return a;
}

ProxyEndpoint QueueFixture::add_proxy(bool validated, const std::string& username) {
    ProxyEndpoint p;
    p.name = validated ? "洛杉矶-01" : "未检测-02";
    p.protocol = "http";
    p.host = "127.0.0.1";
    p.port = 18080;
    p.username = username;
    if (validated) {
        p.status = PROXY_STATUS_OK;
        p.last_checked = now_epoch_seconds();
        p.last_ip = "23.94.12.8";
        // Taken after the fields above are filled in; changing one it covers later would break the
        // match.
        p.validated_fingerprint = p.fingerprint();
    }
    store->upsert_proxy(p);
    return p;
}

std::string QueueFixture::add_sheet(const std::string& name, const std::vector<SheetRow>& rows,
                                    const std::string& mode, int switch_count, Json settings) {
    const fs::path path = task_sheets_dir(dir.path()) / (name + ".xlsx");
    std::vector<TaskSheetRow> out;
    std::vector<std::string> names;
    for (const SheetRow& r : rows) {
        TaskSheetRow row{};
        row[0] = r.account;
        // out.size() is still this row's index here, so rows X, X, Y without media get
        // /videos/X0.mp4, /videos/X1.mp4 and /videos/Y2.mp4.
        row[1] = r.media.empty() ? "/videos/" + r.account + std::to_string(out.size()) + ".mp4" : r.media;
        row[7] = "本地发布";
        out.push_back(row);
        // Keeps each account once, in order of first appearance: X, Y, X gives X, Y.
        if (std::find(names.begin(), names.end(), r.account) == names.end()) names.push_back(r.account);
    }
    write_task_workbook(path, out);
    store->register_task_batch(name, {name + ".xlsx"}, mode, switch_count, settings, names);
    return path_text(path);
}

bool QueueFixture::enqueue(const std::string& sheet, const std::string& account, bool dry_run,
                           std::optional<int> turn, const std::string& logical) {
    for (const Account& a : store->accounts())
        if (a.name == account)
            return queue->enqueue_account_task(sheet, a, true, dry_run, logical, turn);
    ADD_FAILURE() << "no account " << account;
    return false;
}

}  // namespace orvane::testing

namespace orvane::testing {

void QueueFixture::drop_proxy_record(const std::string& proxy_id) {
    // As a hand edit of the document would: the binding stays.
    Json doc = store->data_copy();
    Json kept = Json::array();
    for (const Json& row : doc["proxy_profiles"])
        if (json_text(row, "proxy_id") != proxy_id) kept.push_back(row);
    doc["proxy_profiles"] = kept;
    // The edited copy goes straight to disk, and load() must follow so that the store in memory
    // sees the change.
    write_text(store->path(), dump_pretty(doc));
    store->load();
}

}  // namespace orvane::testing
