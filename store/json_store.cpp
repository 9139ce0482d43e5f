#include "store/json_store.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/file_names.h"
#include "platform/file_replace.h"
#include "platform/paths.h"
#include "common/text.h"
#include "common/url_parts.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace orvane {

// Maps a blank name to DEFAULT_GROUP and trims any other, so lookups that pass through here treat
// an ungrouped account and a member of the default group alike.
std::string normalize_group(const std::string& group) {
    std::string g = trim(group);
    return g.empty() ? DEFAULT_GROUP : g;
}

namespace {

// The group an account row belongs to: an empty group counts as the default.
std::string row_group(const Json& row) { return normalize_group(json_text(row, "group")); }

std::string row_proxy_id(const Json& row) { return json_text(row, "proxy_id"); }

// A blank directory gives an empty key, which deduplicate_accounts never matches; otherwise all
// accounts without a profile would merge into one.
std::string profile_key_of(const Json& row) {
    std::string dir = json_text(row, "profile_dir");
    return trim(dir).empty() ? std::string() : path_key(dir);
}

// Zero and false are real values here; just null and the empty string count as empty.
bool is_empty_value(const Json& value) {
    return value.is_null() || (value.is_string() && value.get<std::string>().empty());
}

// Rebuilds an object with one key renamed in place, so the document keeps its
// order.
Json rename_key(const Json& object, const std::string& from, const std::string& to) {
    // An entry already stored under the new name is dropped, so the renamed one wins. Renaming a
    // to c in {a:1, b:2, c:3} gives {c:1, b:2}. When both names are equal the first branch takes
    // the entry, so nothing is lost.
    Json out = Json::object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == from)
            out[to] = it.value();
        else if (it.key() != to)
            out[it.key()] = it.value();
    }
    return out;
}

}  // namespace

// Counts levels of arrays and objects: a plain number gives 0, an empty array 1, and {a:[1]} gives
// 2. An explicit list of pending nodes replaces recursion, so a deep value cannot exhaust the call
// stack.
int json_nesting_depth(const Json& value) {
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> pending{{&value, 1}};
    while (!pending.empty()) {
        auto [current, depth] = pending.back();
        pending.pop_back();
        if (!current->is_structured()) continue;
        deepest = std::max(deepest, depth);
        for (const Json& child : *current)
            if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// The level is where the value will sit, with the document itself at 1. A setting is checked at
// level 3, so a list of objects, depth 2, reaches level 3 - 1 + 2 = 4, and that is compared with
// the limit.
void JsonStore::check_nesting(const Json& value, int level) {
    if (level - 1 + json_nesting_depth(value) > MAX_DOCUMENT_DEPTH)
        throw AppError("内容嵌套超过 " + std::to_string(MAX_DOCUMENT_DEPTH) + " 层，配置文件无法保存它。");
}

// Decides whether an id may identify an account. Dashes and the "not obtained" texts are shared by
// unrelated accounts, so matching on them would merge strangers.
bool JsonStore::is_readable_platform_id(const std::string& id) {
    std::string t = trim(id);
    return !(t.empty() || t == "—" || t == "-" || t == "未获取" || t == "未知" || t == "未读取到");
}

bool JsonStore::is_placeholder(const std::string& value) {
    std::string t = trim(value);
    return t.empty() || t == "未知" || t == "未读取到" || t == ACCOUNT_STATUS_WAITING;
}

// Serves both as the content of a new store and as the base that load() lays the file over, so a
// section absent from the file still exists afterwards. Const readers index data_ directly and
// depend on that.
Json JsonStore::default_document() {
    Json doc = Json::object();
    doc["accounts"] = Json::array();
    doc["proxy_profiles"] = Json::array();
    doc["groups"] = Json::array({DEFAULT_GROUP});
    doc["group_proxy_bindings"] = Json::object();
    doc["group_proxy_enabled"] = Json::object();
    doc["settings"] = default_store_settings();
    doc["task_progress"] = Json::object();
    doc["task_daily_counts"] = Json::object();
    doc["task_errors"] = Json::object();
    doc["task_batches"] = Json::object();
    doc["violation_settings"] = Json::object();
    return doc;
}

// State shared with the background thread, guarded by its own mutex rather than the store's. It is
// created by the first write behind, so a store that never uses one has no thread.
struct JsonStore::Writer {
    std::mutex mutex;
    // Signalled when a document is queued or the store is stopping.
    std::condition_variable wake;
    // Signalled after each write attempt, failed ones included; flush() waits on it.
    std::condition_variable idle;
    // The newest document waiting; an older one waiting is replaced, since
    // the newer holds every change of it.
    std::optional<std::pair<unsigned long long, std::string>> waiting;
    // True from taking a document out of the queue until its result is recorded. Without it
    // flush() would see an empty queue and return while the file is still being written.
    bool writing = false;
    bool stopping = false;
    // Held until a SaveBatch that writes behind finishes and throws it, since the background
    // thread has no caller to throw to.
    std::string failure;  // of the last write behind, until reported
    std::thread thread;
};

// A file that cannot be read or parsed makes the constructor throw, so no store comes into being
// that could overwrite it with defaults.
JsonStore::JsonStore(fs::path path) : path_(std::move(path)), data_(default_document()) { load(); }

JsonStore::~JsonStore() {
    if (!writer_) return;
    {
        // The flag is set under the mutex so the loop cannot miss it between testing its condition
        // and going to sleep, which would leave join() waiting forever.
        std::lock_guard<std::mutex> hold(writer_->mutex);
        writer_->stopping = true;
    }
    writer_->wake.notify_all();
    // The loop writes what is still waiting before it ends.
    writer_->thread.join();
}

// Merges rows that share a profile key or a readable id. The earliest match keeps its place in the
// list and takes the later row's usable values, so the last row wins field by field.
Json JsonStore::deduplicate_accounts(const Json& rows) {
    Json accepted = Json::array();
    if (!rows.is_array()) return accepted;
    // Keys of the accepted rows, kept beside them so that each row is keyed
    // once (hundreds of accounts are merged on every upsert).
    struct Keys {
        std::string profile;
        std::string id;  // trimmed, empty when unreadable
    };
    auto keys_of = [](const Json& row) {
        std::string id = json_text(row, "tiktok_id");
        return Keys{profile_key_of(row), is_readable_platform_id(id) ? trim(id) : std::string()};
    };
    std::vector<Keys> accepted_keys;
    for (const Json& row : rows) {
        // Rows that are not objects carry no account and are dropped.
        if (!row.is_object()) continue;
        Keys keys = keys_of(row);
        // One row can match several accepted rows, for instance the first by profile and the third
        // by id; it then shows that they are the same account.
        std::vector<size_t> matches;
        for (size_t i = 0; i < accepted.size(); ++i) {
            const Keys& other = accepted_keys[i];
            bool match = !keys.profile.empty() && keys.profile == other.profile;
            if (!match && !keys.id.empty()) match = keys.id == other.id;
            if (match) matches.push_back(i);
        }
        if (matches.empty()) {
            accepted.push_back(row);
            accepted_keys.push_back(std::move(keys));
            continue;
        }
        Json& target = accepted[matches.front()];
        for (auto it = row.begin(); it != row.end(); ++it) {
            const Json& value = it.value();
            // Empty values never overwrite. As upsert_account merges through here, saving an
            // account with an empty field leaves the stored value of that field in place.
            if (is_empty_value(value)) continue;
            const std::string& field = it.key();
            // In these three fields a placeholder text counts as no value, so a failed reading
            // does not replace a real name, follower count or id.
            if ((field == "name" || field == "followers" || field == "tiktok_id") &&
                is_placeholder(json_as_text(value)))
                continue;
            target[field] = value;
        }
        // The merge may have given the row a new profile or id. Its keys are computed again so
        // that later rows match on what it holds now.
        accepted_keys[matches.front()] = keys_of(target);
        // Keeps the first match and erases the others from the back, so the remaining indexes stay
        // valid: matches 0, 2, 5 erase 5, then 2. The key list is erased in step because both
        // lists are read by the same index.
        for (auto m = matches.rbegin(); m != matches.rend() - 1; ++m) {
            accepted.erase(*m);
            accepted_keys.erase(accepted_keys.begin() + static_cast<std::ptrdiff_t>(*m));
        }
    }
    return accepted;
}

void JsonStore::load() {
    Lock lock(mutex_);
    Json doc = default_document();
    std::error_code ec;
    if (fs::exists(path_, ec)) {
        std::string text;
        try {
            text = read_file_bytes(path_);
        } catch (const std::exception& e) {
            throw AppError("无法读取配置文件 " + path_text(path_) + "：" + operator_message(e));
        }
        const std::string invalid = "配置文件不是有效的 JSON，程序没有改动它：" + path_text(path_) + "\n";
        // The file was read whole already; its size is the disk's business.
        JsonRefusal refusal;
        std::optional<Json> read =
            read_json(text, {std::numeric_limits<std::size_t>::max(), MAX_DOCUMENT_DEPTH}, &refusal);
        if (!read) throw AppError(invalid + refusal.message + "。");
        Json file = std::move(*read);
        if (!file.is_object())
            throw AppError("配置文件的内容不是 JSON 对象，程序没有改动它：" + path_text(path_));
        for (auto it = file.begin(); it != file.end(); ++it) doc[it.key()] = it.value();
    }

    // Hand-edited documents: a section of the wrong type is read as empty so
    // that no operation trips over it. A list given as an object keeps its
    // rows (the values); anything else in "accounts" cannot hold rows.
    auto as_rows = [](Json& section) {
        if (section.is_array()) return;
        if (section.is_object()) {
            Json rows = Json::array();
            for (auto& v : section) rows.push_back(v);
            section = rows;
        } else {
            section = Json::array();
        }
    };
    if (!doc.contains("accounts") || doc["accounts"].is_null()) doc["accounts"] = Json::array();
    as_rows(doc["accounts"]);
    if (!doc.contains("proxy_profiles") || doc["proxy_profiles"].is_null()) doc["proxy_profiles"] = Json::array();
    as_rows(doc["proxy_profiles"]);
    if (!doc.contains("groups") || !doc["groups"].is_array()) {
        // A single name written by hand is kept as a group.
        Json groups = Json::array({DEFAULT_GROUP});
        if (doc.contains("groups") && doc["groups"].is_string() && !trim(doc["groups"].get<std::string>()).empty())
            groups.push_back(trim(doc["groups"].get<std::string>()));
        doc["groups"] = groups;
    }
    if (!doc["group_proxy_bindings"].is_object()) doc["group_proxy_bindings"] = Json::object();

    const size_t before = doc["accounts"].size();
    Json deduplicated = deduplicate_accounts(doc["accounts"]);
    bool must_save = deduplicated.size() != before;
    if (must_save) doc["accounts"] = deduplicated;

    data_ = std::move(doc);

    std::vector<std::string> base_groups;
    auto add_base = [&](const std::string& g) {
        std::string t = trim(g);
        if (t.empty()) return;
        if (std::find(base_groups.begin(), base_groups.end(), t) == base_groups.end()) base_groups.push_back(t);
    };
    add_base(DEFAULT_GROUP);
    for (const Json& g : data_["groups"])
        if (g.is_string()) add_base(g.get<std::string>());

    Json& bindings = data_["group_proxy_bindings"];
    for (const std::string& g : base_groups) {
        if (bindings.contains(g)) continue;
        std::vector<std::string> ids;
        for (const Json& row : data_["accounts"]) {
            if (!row.is_object() || row_group(row) != g) continue;
            std::string id = row_proxy_id(row);
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
        if (ids.empty())
            bindings[g] = "";
        else if (ids.size() == 1)
            bindings[g] = ids.front();
    }

    if (!data_.contains("group_proxy_enabled") || !data_["group_proxy_enabled"].is_object())
        data_["group_proxy_enabled"] = Json::object();
    Json& enabled = data_["group_proxy_enabled"];
    for (const std::string& g : base_groups) {
        if (enabled.contains(g)) continue;
        enabled[g] = bindings.contains(g) && !json_as_text(bindings[g]).empty();
    }

    if (!data_.contains("settings") || !data_["settings"].is_object()) data_["settings"] = Json::object();
    repair_store_settings(data_["settings"]);

    if (must_save) save();
}

// Inside a batch this just marks the document as changed; the outermost SaveBatch does the
// writing. Callers have already changed data_, so if the write throws, the change remains in
// memory.
void JsonStore::save() {
    Lock lock(mutex_);
    if (batch_depth_ > 0) {
        save_pending_ = true;
        return;
    }
    write_document();
}

// Writes even inside a batch. It also clears the pending mark, so the batch writes again only if
// something changes afterwards.
void JsonStore::save_now() {
    Lock lock(mutex_);
    write_document();
}

// Takes the store's lock for the life of the batch, so other threads wait until it ends. The mutex
// is recursive, which lets the owning thread go on calling store operations.
JsonStore::SaveBatch::SaveBatch(JsonStore& store, Write write)
    : store_(store), lock_(store.mutex_), write_(write) {
    ++store_.batch_depth_;
}

// A destructor must not throw, so errors are swallowed here; call finish() explicitly to learn of
// a failed write.
JsonStore::SaveBatch::~SaveBatch() {
    if (finished_) return;
    try {
        finish();
    } catch (...) {
        // Still in memory and still pending: the next save writes it.
        if (write_ == Write::now) store_.save_pending_ = true;
    }
}

void JsonStore::SaveBatch::finish() {
    if (finished_) return;
    // Set before anything can throw. Otherwise the destructor would run finish() again and lower
    // batch_depth_ twice.
    finished_ = true;
    // Only the outermost batch writes, in its own mode: an inner batch set to write now, closing
    // at depth 2, lowers it to 1 and returns.
    if (--store_.batch_depth_ > 0) return;
    if (write_ == Write::behind) {
        if (store_.save_pending_) store_.write_document_behind();
        // Collects the error of an earlier background write, even if this batch changed nothing.
        // The document queued just above may still be on its way, so its own failure surfaces in a
        // later batch.
        std::string failure;
        if (store_.writer_) {
            std::lock_guard<std::mutex> hold(store_.writer_->mutex);
            failure = std::move(store_.writer_->failure);
            // A moved-from string has no guaranteed content; clearing it ensures that each failure
            // is reported once.
            store_.writer_->failure.clear();
        }
        if (!failure.empty()) throw AppError(failure);
        return;
    }
    if (!store_.save_pending_) return;
    store_.save_pending_ = false;
    try {
        store_.write_document();
    } catch (...) {
        // The mark was cleared before the attempt; restoring it lets the next batch retry even
        // without a new change.
        store_.save_pending_ = true;
        throw;
    }
}

void JsonStore::write_document() {
    save_pending_ = false;
    // The operations refuse values nested too deep before changing anything;
    // this keeps any other way from writing a document the next start refuses.
    check_nesting(data_, 1);
    // The number is taken under the store's lock together with the text, so a higher number always
    // means newer content.
    write_text_in_order(++next_sequence_, dump_pretty(data_));
}

void JsonStore::write_text_in_order(unsigned long long sequence, const std::string& text) {
    std::lock_guard<std::mutex> hold(write_mutex_);
    if (sequence <= written_sequence_) return;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    // A reader (or a crash) must never see a half-written document; the
    // temporary sibling is unique to this writer, so no other process can
    // write into it or rename it away half-written.
    // On Windows a program that merely reads the document (a virus scanner
    // looking at every new file, an editor) keeps the rename out while it
    // holds the file: such a hold lasts milliseconds and is waited for, as
    // long as the window's thread may be held up.
    FileReplaceOptions options;
    options.locked_wait = std::chrono::milliseconds(100);
    options.locked_retry = std::chrono::milliseconds(5);
    replace_file(path_, text, options);
    written_sequence_ = sequence;
}

void JsonStore::write_document_behind() {
    save_pending_ = false;
    check_nesting(data_, 1);
    // The text is made here, under the caller's lock, so the background thread works on its own
    // string and never reads data_.
    std::pair<unsigned long long, std::string> document{++next_sequence_, dump_pretty(data_)};
    if (!writer_) {
        writer_ = std::make_unique<Writer>();
        writer_->thread = std::thread([this] { writer_loop(); });
    }
    {
        std::lock_guard<std::mutex> hold(writer_->mutex);
        // Overwrites a document not yet taken, so a burst of batches may end in a single write.
        writer_->waiting = std::move(document);
    }
    writer_->wake.notify_one();
}

void JsonStore::writer_loop() {
    Writer& w = *writer_;
    std::unique_lock<std::mutex> hold(w.mutex);
    for (;;) {
        w.wake.wait(hold, [&] { return w.waiting || w.stopping; });
        if (!w.waiting) break;
        auto [sequence, text] = std::move(*w.waiting);
        w.waiting.reset();
        w.writing = true;
        hold.unlock();
        std::string failure;
        try {
            write_text_in_order(sequence, text);
        } catch (const std::exception& error) {
            failure = operator_message(error);
        }
        if (!failure.empty()) {
            // Its changes are still in memory: the next save writes them.
            std::lock_guard<std::recursive_mutex> data(mutex_);
            save_pending_ = true;
        }
        hold.lock();
        w.writing = false;
        if (!failure.empty()) w.failure = failure;
        w.idle.notify_all();
    }
}

// Waits until nothing is queued or being written; it reports no failure itself. Do not call it
// while holding the store's lock or inside a SaveBatch: after a failed write the thread needs that
// lock before it can become idle.
void JsonStore::flush() {
    if (!writer_) return;
    std::unique_lock<std::mutex> hold(writer_->mutex);
    writer_->idle.wait(hold, [&] { return !writer_->waiting && !writer_->writing; });
}

Json JsonStore::data_copy() const {
    Lock lock(mutex_);
    return data_;
}

// Returns a reference into data_, valid only while the lock is held. A missing or mistyped section
// reads as an empty object.
const Json& JsonStore::settings_locked() const {
    static const Json none = Json::object();
    auto it = data_.find("settings");
    return it != data_.end() && it->is_object() ? *it : none;
}

Json JsonStore::settings() const {
    Lock lock(mutex_);
    const Json& stored = settings_locked();
    Json out = default_store_settings();
    for (auto it = stored.begin(); it != stored.end(); ++it) out[it.key()] = it.value();
    // Known settings are read through the same function as setting(), so both give the same
    // answer. Keys outside the table pass through as stored.
    for (const StoreSetting& entry : store_settings())
        if (out.contains(entry.key)) out[entry.key] = store_setting_value(stored, entry.key);
    return out;
}

Json JsonStore::setting(std::string_view key) const {
    Lock lock(mutex_);
    return store_setting_value(settings_locked(), key);
}

void JsonStore::set_setting(std::string_view key, const Json& value) {
    // Value and depth are checked before the lock is taken and before anything changes, so a
    // refused setting leaves the document as it was.
    if (!store_setting_accepts(key, value))
        throw AppError("设置项“" + std::string(key) + "”的值无效：" + dump_compact(value));
    check_nesting(value, 3);  // document, "settings", the value
    Lock lock(mutex_);
    Json& s = data_["settings"];
    if (!s.is_object()) s = Json::object();
    s[std::string(key)] = value;
    save();
}

int JsonStore::max_workers() const { return static_cast<int>(setting("max_workers").get<long long>()); }

bool JsonStore::headless() const { return setting("headless").get<bool>(); }

// Stores both options with one save. A worker count outside the limits is moved to the nearest
// limit rather than refused.
void JsonStore::set_run_options(int workers, bool headless_browsers) {
    Lock lock(mutex_);
    Json& s = data_["settings"];
    if (!s.is_object()) s = Json::object();
    s["max_workers"] = std::clamp(workers, MIN_MAX_WORKERS, MAX_MAX_WORKERS);
    s["headless"] = headless_browsers;
    save();
}

Json JsonStore::ai_copy_configs() const { return setting("ai_copy_configs"); }

void JsonStore::set_ai_copy_configs(const Json& configs) {
    // The document never receives a key in clear, whoever writes the list.
    if (configs.is_array()) {
        for (const Json& record : configs) {
            if (!record.is_object()) continue;
            // An empty key is allowed, and so is one starting with "dpapi:". Any other non-empty
            // text refuses the whole list before a single record is stored.
            auto key = record.find("api_key");
            if (key != record.end() && key->is_string() && !key->get<std::string>().empty() &&
                !starts_with(key->get<std::string>(), "dpapi:"))
                throw AppError("AI 接口的 API Key 只能以加密形式保存，设置没有改动。");
        }
    }
    set_setting("ai_copy_configs", configs);
}

// All three values are read under one lock, so they cannot mix two states of the configuration.
ProxyServiceConfig JsonStore::proxy_service_config() const {
    Lock lock(mutex_);
    const Json& s = settings_locked();
    ProxyServiceConfig c;
    c.enabled = store_setting_value(s, "proxy_service_enabled").get<bool>();
    c.url = store_setting_value(s, "proxy_service_url").get<std::string>();
    c.managed_username = store_setting_value(s, "managed_proxy_username").get<std::string>();
    return c;
}

namespace {

// Host of an absolute URL, lower-cased, without brackets or port; empty
// when the text has no "//" authority or cannot be read.
std::string service_host(const std::string& url, std::string& scheme) {
    // The scheme is filled in only on success. Unreadable addresses come back as an empty host,
    // which the caller turns into its own message.
    try {
        UrlParts parts = split_url(url);
        if (!parts.has_netloc) return {};
        scheme = parts.scheme;
        return parts.host;
    } catch (const AppError&) {
        return {};
    }
}

}  // namespace

void JsonStore::set_proxy_service_config(bool enabled, const std::string& url_in, const std::string& managed_username) {
    std::string url = trim(url_in);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.empty()) throw AppError("请填写代理授权服务地址。");
    std::string scheme;
    std::string host = service_host(url, scheme);
    bool local = host == "localhost" || host == "::1" || host == "127.0.0.1";
    // Plain http is accepted only for the three loopback spellings above; every other host needs
    // https. The host is compared whole, so a longer name that merely begins with localhost is not
    // local.
    bool ok = local ? (scheme == "http" || scheme == "https") : scheme == "https";
    if (!ok || host.empty()) throw AppError("本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。");
    std::string user = trim(managed_username);
    if (user.empty()) user = DEFAULT_MANAGED_PROXY_USERNAME;
    Lock lock(mutex_);
    Json& s = data_["settings"];
    if (!s.is_object()) s = Json::object();
    s["proxy_service_enabled"] = enabled;
    s["proxy_service_url"] = url;
    s["managed_proxy_username"] = user;
    save();
}

// Gives write access to a list section, replacing anything that is not a list with an empty one.
// The reference points into data_, so use it only under the lock.
Json& JsonStore::rows(const char* key) {
    Json& section = data_[key];
    if (!section.is_array()) section = Json::array();
    return section;
}

std::vector<Account> JsonStore::accounts() const {
    Lock lock(mutex_);
    std::vector<Account> out;
    const Json& section = data_["accounts"];
    if (!section.is_array()) return out;
    for (const Json& row : section)
        if (row.is_object()) out.push_back(Account::from_json(row));
    return out;
}

// Appends the account as the last row and lets deduplicate_accounts decide whether it is new or
// updates an existing row, which then keeps its position. The previous name plays no part in the
// match.
void JsonStore::upsert_account(const Account& account, const std::string& /*previous_name*/) {
    Lock lock(mutex_);
    Json all = rows("accounts");
    all.push_back(account.to_json());
    data_["accounts"] = deduplicate_accounts(all);
    save();
}

// Compares the directory as stored text, not through path_key, so the caller must pass the
// spelling the row holds.
void JsonStore::delete_account(const std::string& profile_dir) {
    Lock lock(mutex_);
    Json& all = rows("accounts");
    Json kept = Json::array();
    for (const Json& row : all)
        if (!(row.is_object() && json_text(row, "profile_dir") == profile_dir)) kept.push_back(row);
    all = kept;
    save();
}

void JsonStore::set_accounts_group(const std::set<std::string>& profile_dirs, const std::string& group) {
    Lock lock(mutex_);
    if (!group_exists_locked(group)) throw AppError("目标分组不存在。");
    // Looked up before any row moves. For a group without a stored binding the answer is inferred
    // from its members, and accounts already moved in would bring their old proxies into it.
    std::string proxy_id = group_proxy_id_locked(group);
    for (Json& row : rows("accounts")) {
        if (!row.is_object() || !profile_dirs.count(json_text(row, "profile_dir"))) continue;
        row["group"] = group;
        row["proxy_id"] = proxy_id;
    }
    save();
}

std::vector<ProxyEndpoint> JsonStore::proxies() const {
    Lock lock(mutex_);
    std::vector<ProxyEndpoint> out;
    const Json& section = data_["proxy_profiles"];
    if (!section.is_array()) return out;
    for (const Json& row : section)
        if (row.is_object()) out.push_back(ProxyEndpoint::from_json(row));
    return out;
}

// A known proxy_id is replaced in place, keeping its position; an unknown one is added at the end.
void JsonStore::upsert_proxy(const ProxyEndpoint& proxy) {
    Lock lock(mutex_);
    Json& all = rows("proxy_profiles");
    for (Json& row : all) {
        if (row.is_object() && json_text(row, "proxy_id") == proxy.proxy_id) {
            row = proxy.to_json();
            save();
            return;
        }
    }
    all.push_back(proxy.to_json());
    save();
}

void JsonStore::delete_proxy(const std::string& proxy_id) {
    Lock lock(mutex_);
    Json& all = rows("proxy_profiles");
    Json kept = Json::array();
    for (const Json& row : all)
        if (!(row.is_object() && json_text(row, "proxy_id") == proxy_id)) kept.push_back(row);
    all = kept;
    // Bindings and accounts keep the id: an account whose proxy is gone is
    // blocked until the operator binds another proxy or chooses the direct
    // connection, never moved onto the machine's own connection by a delete.
    save();
}

bool JsonStore::group_proxy_switched_off(const Account& account) const {
    Lock lock(mutex_);
    std::string group = normalize_group(account.group);
    const Json& bindings = data_["group_proxy_bindings"];
    if (!bindings.is_object() || !bindings.contains(group)) return false;
    return !json_as_text(bindings[group]).empty() && !group_proxy_enabled_locked(group);
}

std::vector<std::string> JsonStore::accounts_using_proxy(const std::string& proxy_id) const {
    Lock lock(mutex_);
    std::vector<std::string> names;
    const Json& bindings = data_["group_proxy_bindings"];
    const Json& accounts = data_["accounts"];
    if (!accounts.is_array()) return names;
    for (const Json& row : accounts) {
        if (!row.is_object()) continue;
        std::string group = row_group(row);
        std::string id = bindings.is_object() && bindings.contains(group) ? json_as_text(bindings[group])
                                                                            : row_proxy_id(row);
        if (id == proxy_id) names.push_back(json_text(row, "name"));
    }
    return names;
}

// Lists the default group first, then saved groups in order, then names found only on account
// rows. A group an account refers to therefore exists even if the saved list lacks it.
std::vector<std::string> JsonStore::groups_locked() const {
    std::vector<std::string> out;
    auto add = [&](const std::string& g) {
        std::string t = trim(g);
        if (t.empty()) return;
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    };
    add(DEFAULT_GROUP);
    const Json& saved = data_["groups"];
    if (saved.is_array())
        for (const Json& g : saved)
            if (g.is_string()) add(g.get<std::string>());
    const Json& accounts = data_["accounts"];
    if (accounts.is_array())
        for (const Json& row : accounts)
            if (row.is_object()) add(json_text(row, "group"));
    return out;
}

std::vector<std::string> JsonStore::groups() const {
    Lock lock(mutex_);
    return groups_locked();
}

bool JsonStore::group_exists_locked(const std::string& group) const {
    auto all = groups_locked();
    return std::find(all.begin(), all.end(), group) != all.end();
}

void JsonStore::add_group(const std::string& name_in) {
    std::string name = trim(name_in);
    if (name.empty()) throw AppError("分组名称不能为空。");
    // The same limit as the names of accounts and tasks, which become file
    // names: a group's name is shown beside them everywhere.
    if (const std::string problem = name_length_problem("分组名称", name); !problem.empty()) throw AppError(problem);
    Lock lock(mutex_);
    if (group_exists_locked(name)) throw AppError("该分组已经存在。");
    rows("groups").push_back(name);
    data_["group_proxy_bindings"][name] = "";
    data_["group_proxy_enabled"][name] = false;
    save();
}

void JsonStore::rename_group(const std::string& old_name, const std::string& new_name_in) {
    std::string new_name = trim(new_name_in);
    if (old_name == DEFAULT_GROUP) throw AppError("“未分组”是系统默认分组，不能重命名。");
    if (new_name.empty()) throw AppError("分组名称不能为空。");
    if (const std::string problem = name_length_problem("分组名称", new_name); !problem.empty())
        throw AppError(problem);
    Lock lock(mutex_);
    if (new_name != old_name && group_exists_locked(new_name)) throw AppError("该分组已经存在。");
    for (Json& g : rows("groups"))
        if (g.is_string() && g.get<std::string>() == old_name) g = new_name;
    for (Json& row : rows("accounts"))
        if (row.is_object() && json_text(row, "group") == old_name) row["group"] = new_name;
    for (const char* section : {"group_proxy_bindings", "group_proxy_enabled"}) {
        Json& obj = data_[section];
        if (obj.is_object() && obj.contains(old_name)) obj = rename_key(obj, old_name, new_name);
    }
    save();
}

void JsonStore::delete_group(const std::string& name) {
    if (name == DEFAULT_GROUP) throw AppError("“未分组”是系统默认分组，不能删除。");
    Lock lock(mutex_);
    // Rows with an empty group already count as default members. Going on would match them below
    // and overwrite their proxy_id.
    if (name.empty()) {
        save();
        return;
    }
    Json& saved = rows("groups");
    Json kept = Json::array();
    for (const Json& g : saved)
        if (!(g.is_string() && g.get<std::string>() == name)) kept.push_back(g);
    saved = kept;
    Json& bindings = data_["group_proxy_bindings"];
    if (bindings.is_object()) bindings.erase(name);
    Json& enabled = data_["group_proxy_enabled"];
    if (enabled.is_object()) enabled.erase(name);
    // Accounts of the deleted group take on the default group's stored proxy, or none if it has no
    // binding, instead of keeping the old group's.
    std::string default_binding;
    if (bindings.is_object() && bindings.contains(DEFAULT_GROUP)) default_binding = json_as_text(bindings[DEFAULT_GROUP]);
    for (Json& row : rows("accounts")) {
        if (!row.is_object() || json_text(row, "group") != name) continue;
        row["group"] = DEFAULT_GROUP;
        row["proxy_id"] = default_binding;
    }
    save();
}

// Returns stored bindings only; a group whose proxy is merely inferred from its accounts does not
// appear.
std::map<std::string, std::string> JsonStore::group_proxy_bindings() const {
    Lock lock(mutex_);
    std::map<std::string, std::string> out;
    const Json& bindings = data_["group_proxy_bindings"];
    if (bindings.is_object())
        for (auto it = bindings.begin(); it != bindings.end(); ++it) out[it.key()] = json_as_text(it.value());
    return out;
}

// A stored binding decides, even an empty one. Without it the group's accounts must agree: p1 and
// p1 give p1, while p1 and p2 give an empty id.
std::string JsonStore::group_proxy_id_locked(const std::string& group_in) const {
    std::string group = normalize_group(group_in);
    const Json& bindings = data_["group_proxy_bindings"];
    if (bindings.is_object() && bindings.contains(group)) return json_as_text(bindings[group]);
    std::vector<std::string> ids;
    const Json& accounts = data_["accounts"];
    if (accounts.is_array())
        for (const Json& row : accounts) {
            if (!row.is_object() || row_group(row) != group) continue;
            std::string id = row_proxy_id(row);
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
    return ids.size() == 1 ? ids.front() : std::string();
}

std::string JsonStore::group_proxy_id(const std::string& group) const {
    Lock lock(mutex_);
    return group_proxy_id_locked(group);
}

// The one rule for the switch of a group's binding: the stored flag, or, for a
// group without one (an older or hand-edited document), whether the group has
// a proxy at all. A group bound to a proxy is never taken as switched off just
// because its flag is missing.
bool JsonStore::group_proxy_enabled_locked(const std::string& group_in) const {
    std::string group = normalize_group(group_in);
    const Json& enabled = data_["group_proxy_enabled"];
    if (enabled.is_object() && enabled.contains(group)) return json_bool(enabled, group.c_str(), false);
    return !group_proxy_id_locked(group).empty();
}

bool JsonStore::is_group_proxy_enabled(const std::string& group) const {
    Lock lock(mutex_);
    return group_proxy_enabled_locked(group);
}

void JsonStore::set_group_proxy_enabled(const std::string& group_in, bool on) {
    std::string group = trim(group_in);
    Lock lock(mutex_);
    if (!group_exists_locked(group)) throw AppError("目标分组不存在。");
    // Switching on needs a proxy, stored or inferred; switching off is possible without one.
    if (on && group_proxy_id_locked(group).empty()) throw AppError("请先为该分组设置代理IP。");
    data_["group_proxy_enabled"][group] = on;
    save();
}

// Group and proxy are checked before anything changes. An empty proxy_id unbinds the group and
// switches it off; any other switches it on, even if it was off before.
void JsonStore::set_group_proxy(const std::string& group_in, const std::string& proxy_id) {
    std::string group = trim(group_in);
    Lock lock(mutex_);
    if (!group_exists_locked(group)) throw AppError("目标分组不存在。");
    if (!proxy_id.empty()) {
        bool found = false;
        const Json& all = data_["proxy_profiles"];
        if (all.is_array())
            for (const Json& row : all)
                if (row.is_object() && json_text(row, "proxy_id") == proxy_id) found = true;
        if (!found) throw AppError("目标代理IP不存在。");
    }
    data_["group_proxy_bindings"][group] = proxy_id;
    data_["group_proxy_enabled"][group] = !proxy_id.empty();
    // Copies the choice to every member so rows and binding agree. Rows with an empty group are
    // normalized first, so binding the default group reaches them too.
    for (Json& row : rows("accounts"))
        if (row.is_object() && row_group(row) == normalize_group(group)) row["proxy_id"] = proxy_id;
    save();
}

// Counts inferred proxies as well as stored ones, and ignores the switch. An empty proxy_id
// returns the groups that have no single proxy.
std::vector<std::string> JsonStore::groups_for_proxy(const std::string& proxy_id) const {
    Lock lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& g : groups_locked())
        if (group_proxy_id_locked(g) == proxy_id) out.push_back(g);
    return out;
}

// A group binding overrides the account's own proxy, even when switched off. With a binding to p1,
// on gives p1 and off gives an empty id, not the account's proxy.
std::string JsonStore::effective_proxy_id(const Account& account) const {
    Lock lock(mutex_);
    // An account without a group is a member of the default group, so the
    // default group's binding (and its switch) applies to it as well.
    std::string group = normalize_group(account.group);
    const Json& bindings = data_["group_proxy_bindings"];
    if (bindings.is_object() && bindings.contains(group))
        return group_proxy_enabled_locked(group) ? json_as_text(bindings[group]) : std::string();
    // Reached only when the group has no stored binding, as when load() found its accounts using
    // different proxies.
    return account.proxy_id;
}

}  // namespace orvane
