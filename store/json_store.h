#pragma once

#include "common/json.h"
#include "store/records.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane {

inline constexpr const char* DEFAULT_MANAGED_PROXY_USERNAME = "quorvik0731";
inline constexpr const char* DEFAULT_PROXY_SERVICE_URL = "https://proxy-auth.orvane.example";
inline constexpr int DEFAULT_MAX_WORKERS = 5;
inline constexpr int MIN_MAX_WORKERS = 1;
inline constexpr int MAX_MAX_WORKERS = 24;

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
    JsonStore(const JsonStore&) = delete;
    JsonStore& operator=(const JsonStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void load();
    void save();

    // Direct access to the in-memory document for readers and writers of
    // "settings". Hold `mutex()` while using `data()`, then call `save()`.
    std::recursive_mutex& mutex() const { return mutex_; }
    Json& data() { return data_; }
    Json data_copy() const;

    // "settings" readers with the defaults applied.
    Json settings() const;
    int max_workers() const;
    bool headless() const;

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

    Json task_error(const std::string& task_name) const;
    void set_task_error(const std::string& task_name, const Json& error);
    void clear_task_error(const std::string& task_name);

    void register_task_batch(const std::string& batch_name, const std::vector<std::string>& task_names,
                             const std::string& mode, int switch_count, const Json& settings = Json::object(),
                             const std::vector<std::string>& account_names = {});
    Json task_batch(const std::string& task_name) const;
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

    std::filesystem::path path_;
    mutable std::recursive_mutex mutex_;
    Json data_;
};

// Normalises a group name: trimmed, the default group when empty.
std::string normalize_group(const std::string& group);

}  // namespace orvane
