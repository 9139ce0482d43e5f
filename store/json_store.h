#pragma once

#include "common/json.h"
#include "store/records.h"
#include "store/store_settings.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Documents nested deeper than this are refused like invalid JSON: nothing
// the program writes comes close, and writing one out again would recurse
// once per level.
inline constexpr int MAX_DOCUMENT_DEPTH = 64;

struct ProxyServiceConfig {
    bool enabled = true;
    std::string url;
    std::string managed_username;
};

// Published rows of one task: stable row indices, ascending, each once.
struct TaskProgress {
    int published = 0;
    int total = 0;
    std::vector<int> completed;
    Json to_json() const;
    bool operator==(const TaskProgress&) const = default;
};

// The configuration document `assets/config.json`: accounts, proxy profiles,
// groups with their proxy bindings, global settings and task bookkeeping.
// One instance per GUI process, the only writer of the file. Every operation
// holds one re-entrant lock; reads return copies.
class JsonStore {
public:
    explicit JsonStore(std::filesystem::path path);
    // Waits for a write still on its way to the disk.
    ~JsonStore();
    JsonStore(const JsonStore&) = delete;
    JsonStore& operator=(const JsonStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void load();
    void save();
    // Writes the document at once, inside a batch too: for changes that must
    // be on the disk before what they came from is removed (a journal).
    void save_now();

    // Holds saves back until the outermost batch ends, so that many changes
    // made together (one poll of every running worker) cost one write of the
    // document instead of one each. The batch holds the store's lock for its
    // lifetime, so no other thread sees or saves a half-applied set.
    //
    // `behind`: the outermost batch's end hands the document to the store's
    // writer thread instead of waiting for the disk, whose flush can take
    // hundreds of milliseconds on a busy machine. Only for changes that
    // survive a crash elsewhere (the workers' journals): a killed process
    // may lose the last of them. A later save of any kind never lets an
    // older document overwrite a newer one.
    enum class Write { now, behind };
    class SaveBatch {
    public:
        explicit SaveBatch(JsonStore& store, Write write = Write::now);
        // Saves what is pending; a failing save stays pending for the next.
        ~SaveBatch();
        SaveBatch(const SaveBatch&) = delete;
        SaveBatch& operator=(const SaveBatch&) = delete;
        // Ends the batch now and saves what is pending; throws as save() does.
        // Behind: throws the failure of an earlier write behind, once.
        void finish();

    private:
        JsonStore& store_;
        std::unique_lock<std::recursive_mutex> lock_;
        Write write_;
        bool finished_ = false;
    };

    // Waits until every write handed to the writer thread is on the disk or
    // has failed (its changes are then pending for the next save).
    void flush();

    // A copy of the whole in-memory document, for inspection.
    Json data_copy() const;

    // ---- "settings" (the table of store/store_settings.h) -------------------
    // A copy of "settings" with every entry a new document carries filled in
    // and every known entry read as its kind; unknown keys as stored.
    Json settings() const;
    // One entry as a reader sees it (default applied, whole numbers clamped).
    // Throws std::out_of_range for a key that is not in the table.
    Json setting(std::string_view key) const;
    // Stores one entry and saves. A value of another shape than the table's
    // (a whole number out of its range included) raises AppError and changes
    // nothing; an unknown key throws std::out_of_range.
    void set_setting(std::string_view key, const Json& value);

    int max_workers() const;
    bool headless() const;
    // The run options the run queue writes when a run starts: one save.
    // max_workers is clamped into its range.
    void set_run_options(int max_workers, bool headless);
    // AI provider records as stored (keys in protected form); always a list.
    Json ai_copy_configs() const;
    // A non-empty "api_key" that is not in the protected "dpapi:" form is
    // refused with AppError and nothing is stored.
    void set_ai_copy_configs(const Json& configs);

    ProxyServiceConfig proxy_service_config() const;
    void set_proxy_service_config(bool enabled, const std::string& url,
                                  const std::string& managed_username = DEFAULT_MANAGED_PROXY_USERNAME);

    std::vector<Account> accounts() const;
    void upsert_account(const Account& account, const std::string& previous_name = {});
    void delete_account(const std::string& profile_dir);
    void set_accounts_group(const std::set<std::string>& profile_dirs, const std::string& group);

    std::vector<ProxyEndpoint> proxies() const;
    void upsert_proxy(const ProxyEndpoint& proxy);
    void delete_proxy(const std::string& proxy_id);

    std::vector<std::string> groups() const;
    void add_group(const std::string& name);
    void rename_group(const std::string& old_name, const std::string& new_name);
    void delete_group(const std::string& name);
    std::map<std::string, std::string> group_proxy_bindings() const;
    std::string group_proxy_id(const std::string& group) const;
    bool is_group_proxy_enabled(const std::string& group) const;
    void set_group_proxy_enabled(const std::string& group, bool enabled);
    void set_group_proxy(const std::string& group, const std::string& proxy_id);
    std::vector<std::string> groups_for_proxy(const std::string& proxy_id) const;
    std::string effective_proxy_id(const Account& account) const;
    // The account's group has a proxy bound but switched off: the account
    // may not start until the proxy is switched on again or the operator
    // chooses the direct connection.
    bool group_proxy_switched_off(const Account& account) const;
    // Names of the accounts whose effective binding (group binding first,
    // else their own) is the proxy, whether or not it is switched on.
    std::vector<std::string> accounts_using_proxy(const std::string& proxy_id) const;

    // One account per browser profile and per readable platform ID; exposed
    // for tests and for callers that merge rows themselves.
    static Json deduplicate_accounts(const Json& rows);
    static bool is_readable_platform_id(const std::string& id);
    static bool is_placeholder(const std::string& value);

    static Json default_document();

    // ---- Task bookkeeping (json_store_tasks.cpp) ----------------------------
    // Sections keyed by the task sheet's file name. Every mutating operation
    // ends with save(); reads return copies taken under the lock.

    // The clock behind "today", the error time and batch ids; tests replace it.
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    void set_clock(Clock clock);

    TaskProgress task_progress(const std::string& task_name, int total = 0) const;
    TaskProgress task_progress_snapshot(const std::string& task_name) const;
    void set_task_progress(const std::string& task_name, const std::set<int>& completed, int total);
    void reset_task_progress(const std::string& task_name, int total);
    void delete_task_progress(const std::string& task_name);

    std::string _today_key() const;
    static std::string _daily_task_key(const std::string& task_name, const std::string& account_name = {});
    int task_daily_published(const std::string& task_name, int seed_if_missing = 0,
                             const std::string& account_name = {});
    int add_task_daily_published(const std::string& task_name, int increment = 1,
                                 const std::string& account_name = {});
    void reset_task_daily_published(const std::string& task_name, const std::string& account_name = {});
    // Today's counts of many daily keys (`_daily_task_key`) read as
    // task_daily_published reads one with seed 0, with one save for all the
    // entries created or started again. A failing save keeps them in memory
    // for the next save and is reported in `save_error` rather than thrown, so
    // that a read-only display still gets its figures.
    struct DailyCounts {
        std::vector<int> counts;  // one per key, in the order given
        std::string save_error;
    };
    DailyCounts task_daily_published_all(const std::vector<std::string>& daily_keys);

    Json task_error(const std::string& task_name) const;
    void set_task_error(const std::string& task_name, const Json& error);
    void clear_task_error(const std::string& task_name);

    // The operator's stop of a task, kept so that the task still reads as
    // stopped after a restart. Section "task_stops": task name → {"stopped_at":
    // seconds since the epoch}; documents without the section read as no
    // stops. Cleared when the task is queued again or deleted.
    bool task_stopped(const std::string& task_name) const;
    void set_task_stopped(const std::string& task_name, bool stopped);

    // Today's daily limit stopped the task, kept so that it still reads
    // "今日已达上限" after a restart on the same day. Section "task_limits":
    // task name → {"date": "YYYY-MM-DD"}; an entry of another day reads as
    // none. Cleared when the task is queued again or deleted.
    bool task_limit_reached_today(const std::string& task_name) const;
    void set_task_limit_reached(const std::string& task_name, bool reached);

    void register_task_batch(const std::string& batch_name, const std::vector<std::string>& task_names,
                             const std::string& mode, int switch_count, const Json& settings = Json::object(),
                             const std::vector<std::string>& account_names = {});
    Json task_batch(const std::string& task_name) const;
    // The batch records of many sheets in one pass (copies, in the order
    // given; an empty map for a sheet without one), as the dashboard reads
    // them for every sheet of the task folder.
    std::vector<Json> task_batches(const std::vector<std::string>& task_names) const;
    void delete_task_batch_member(const std::string& task_name);
    std::vector<std::string> update_task_batch_settings(const std::string& task_name, const Json& settings,
                                                        const std::string& mode, int switch_count,
                                                        const std::optional<std::string>& batch_name = std::nullopt);

private:
    Json& task_section(const char* key);
    const Json* task_entry(const char* section, const std::string& task_name) const;
    std::chrono::system_clock::time_point clock_now() const;
    std::string today_key_at(std::chrono::system_clock::time_point now) const;
    int daily_published_locked(const std::string& key, int seed_if_missing, const std::string& today);
    Clock clock_;
    // ---- end of task bookkeeping --------------------------------------------

private:
    using Lock = std::lock_guard<std::recursive_mutex>;

    Json& rows(const char* key);
    std::vector<std::string> groups_locked() const;
    std::string group_proxy_id_locked(const std::string& group) const;
    bool group_exists_locked(const std::string& group) const;
    bool group_proxy_enabled_locked(const std::string& group) const;
    // Raises AppError when `value`, placed at `level` of the document (the
    // document itself is level 1), would nest deeper than MAX_DOCUMENT_DEPTH.
    static void check_nesting(const Json& value, int level);
    const Json& settings_locked() const;

    void write_document();
    void write_document_behind();
    // Writes `text`, the document as of `sequence`, unless a later one is
    // already on the disk. Raises as replace_file does.
    void write_text_in_order(unsigned long long sequence, const std::string& text);
    void writer_loop();

    std::filesystem::path path_;
    mutable std::recursive_mutex mutex_;
    Json data_;
    int batch_depth_ = 0;
    bool save_pending_ = false;

    // Every document written gets the next sequence number (under mutex_);
    // the disk only ever moves forward.
    unsigned long long next_sequence_ = 0;
    std::mutex write_mutex_;  // never held while waiting for mutex_
    unsigned long long written_sequence_ = 0;

    struct Writer;
    std::unique_ptr<Writer> writer_;  // started by the first write behind
};

// Levels of arrays and objects in `value` (0 for a scalar, 1 for a flat list),
// counted without recursion.
int json_nesting_depth(const Json& value);

// Normalises a group name: trimmed, the default group when empty.
std::string normalize_group(const std::string& group);

}  // namespace orvane
