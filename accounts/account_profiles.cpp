#include "accounts/account_service.h"

#include "browser/chrome_command.h"
#include "browser/profile_processes.h"
#include "common/app_error.h"
#include "common/file_names.h"
#include "platform/file_replace.h"
#include "platform/port_probe.h"
#include "platform/paths.h"
#include "common/text.h"
#include "platform/process.h"
#include "store/browser_profile.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace orvane {

namespace {

constexpr const char* NO_FREE_PORT = "没有可用的 Chrome 调试端口。";
// The nine characters a folder name may not contain, in the order the
// message lists them.
constexpr const char* FORBIDDEN_LABEL_CHARS[] = {"<", ">", ":", "\"", "/", "\\", "|", "?", "*"};

std::string invalid_label_message() {
    std::vector<std::string> chars(std::begin(FORBIDDEN_LABEL_CHARS), std::end(FORBIDDEN_LABEL_CHARS));
    return "账号备注名称不能包含 " + join(chars, " ") + "，也不能以点或空格结尾。";
}

// Bytes are compared as unsigned, because with a signed char the bytes of Chinese text would be
// negative and count as control characters.
bool label_is_invalid(const std::string& label) {
    for (const char* c : FORBIDDEN_LABEL_CHARS)
        if (label.find(c) != std::string::npos) return true;
    // Control characters cannot be typed into the dialog and have no place in
    // a folder name either.
    for (unsigned char c : label)
        if (c < 0x20 || c == 0x7f) return true;
    return ends_with(label, ".") || ends_with(label, " ");
}

}  // namespace

AccountService::AccountService(fs::path app_dir, JsonStore& store)
    : AccountService(std::move(app_dir), store, browser_settings_from(store.settings())) {}

// Must run before accounts are used, as it creates the profile root and settles the ports. Failure
// to create the folder is thrown, so the result is true whenever it returns.
bool AccountService::_prepare_profiles() {
    fs::create_directories(profile_root_);
    _migrate_saved_account_ports();
    return true;
}

// Gives a new port to each account whose port is out of range or already claimed by an earlier
// account. Of two accounts on the same port, the first in store order keeps it and the second
// moves. Returns how many were moved.
int AccountService::_migrate_saved_account_ports() {
    std::set<int> claimed;
    std::vector<Account> to_move;
    for (const Account& account : store_.accounts()) {
        int port = account.port;
        if (port >= TIKTOK_DEBUG_PORT_START && port <= TIKTOK_DEBUG_PORT_END && !claimed.count(port))
            claimed.insert(port);
        else
            to_move.push_back(account);
    }
    // Moves start only after every account has been looked at. Otherwise a new port could be one
    // that a later account rightly holds.
    int moved = 0;
    for (Account& account : to_move) {
        try {
            account.port = free_port(TIKTOK_DEBUG_PORT_START, TIKTOK_DEBUG_PORT_END, claimed);
        } catch (const AppError&) {
            // More accounts than ports: the rest keep what they have rather
            // than taking every account operation down at start-up.
            break;
        }
        // Nothing listens on the new port yet, so the probe would find it free again; only this
        // entry keeps the next account off it.
        claimed.insert(account.port);
        store_.upsert_account(account);
        ++moved;
    }
    return moved;
}

BrowserSettings AccountService::browser_settings() const {
    std::lock_guard<std::mutex> lock(bypass_mutex_);
    return browser_settings_;
}

void AccountService::set_proxy_bypass_hosts(std::vector<std::string> hosts) {
    std::lock_guard<std::mutex> lock(bypass_mutex_);
    browser_settings_.proxy_bypass_hosts = std::move(hosts);
}

std::vector<std::string> AccountService::proxy_bypass_hosts() const {
    std::lock_guard<std::mutex> lock(bypass_mutex_);
    return browser_settings_.proxy_bypass_hosts;
}

// The namespace prefix reaches the free function; without it the name would resolve to this method
// and call itself. The three command builders below use it for the same reason.
std::string AccountService::chrome_path() const { return orvane::chrome_path(browser_settings_); }

// Returns the lowest usable port, both ends included, with the range cut to 1 to 65535. The
// excluded set covers ports that are assigned but silent because their browser is closed. Throws
// when nothing is left.
int AccountService::free_port(int start, int end, const std::set<int>& excluded) {
    for (int port = std::max(start, 1); port <= std::min(end, 65535); ++port) {
        // The probe comes first: a port some other program listens on is
        // never handed out, excluded or not.
        if (loopback_port_accepts(port)) continue;
        if (excluded.count(port)) continue;
        return port;
    }
    throw AppError(NO_FREE_PORT);
}

std::vector<std::string> AccountService::first_login_command(const std::string& chrome,
                                                             const std::vector<std::string>& proxy,
                                                             const Account& account) const {
    return orvane::first_login_command(chrome, proxy, browser_profile(account), browser_settings_.home_url());
}

std::vector<std::string> AccountService::visual_command(const std::string& chrome,
                                                        const std::vector<std::string>& proxy,
                                                        const Account& account) const {
    return orvane::visual_command(chrome, proxy, browser_profile(account), browser_settings_.creator_home_url());
}

std::vector<std::string> AccountService::headless_check_command(const std::string& chrome,
                                                                const std::vector<std::string>& proxy,
                                                                const Account& account) const {
    return orvane::headless_check_command(chrome, proxy, browser_profile(account),
                                          browser_settings_.creator_home_url());
}

// A later start under the same name replaces the earlier entry, so only the latest process id is
// known.
void AccountService::_remember_process(const std::string& name, int pid, const std::string& profile_dir) {
    std::lock_guard<std::mutex> lock(processes_mutex_);
    processes_[name] = StartedChrome{pid, profile_dir};
}

// The entry is copied and erased under the lock, and the slower process work follows outside it.
// Without terminate the process is merely forgotten and keeps running.
void AccountService::_forget_process(const std::string& name, bool terminate) {
    StartedChrome started;
    {
        std::lock_guard<std::mutex> lock(processes_mutex_);
        auto it = processes_.find(name);
        if (it == processes_.end()) return;
        started = it->second;
        processes_.erase(it);
    }
    if (!terminate || started.pid <= 0) return;
    // The id may have been reused since the launch: only a process that is
    // still a Chrome of this profile is ended.
    ProcessInfo info;
    if (read_process(started.pid, info) && command_line_uses_profile(info.arguments, started.profile_dir))
        BrowserLauncher::end_processes({started.pid});
}

// Returns 0 for an unknown name. A nonzero id is that of the last start and says nothing about
// whether the process still runs.
int AccountService::process_for(const std::string& name) const {
    std::lock_guard<std::mutex> lock(processes_mutex_);
    auto it = processes_.find(name);
    return it == processes_.end() ? 0 : it->second.pid;
}

Account AccountService::create_and_launch(const std::string& group, const std::string& label_text) {
    std::set<int> used_ports;
    std::vector<Account> stored = store_.accounts();
    for (const Account& a : stored) used_ports.insert(a.port);
    int port = free_port(TIKTOK_DEBUG_PORT_START, TIKTOK_DEBUG_PORT_END, used_ports);

    std::string label = trim(label_text);
    if (label.empty()) throw AppError("请先填写账号备注名称。");
    if (label_is_invalid(label)) throw AppError(invalid_label_message());
    if (const std::string problem = name_length_problem("账号备注名称", label); !problem.empty()) throw AppError(problem);
    for (const Account& a : stored)
        if (a.name == label) throw AppError("已经存在同名账号记录，请换一个备注名称。");
    fs::path profile = profile_root_ / path_from_text(label);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(profile, ec)))
        throw AppError(fmt::format("账号文件夹“{}”已经存在，请换一个备注名称。", label));

    Account account;
    account.name = label;
    account.group = group;
    account.profile_dir = path_text(profile);
    account.port = port;
    account.proxy_id = store_.group_proxy_id(group);

    std::string effective_id = store_.effective_proxy_id(account);
    std::optional<ProxyEndpoint> proxy = proxy_for(account);
    if (!effective_id.empty() && !proxy) throw AppError("分组绑定的代理已不存在，请先重新检测代理。");
    if (proxy) {
        std::string problem = proxy->validation_error();
        if (!problem.empty()) throw AppError(problem);
    }

    fs::create_directories(profile);
    store_.upsert_account(account);

    std::string chrome = chrome_path();
    try {
        std::vector<std::string> command = first_login_command(chrome, proxy_args(account), account);
        apply_account_browser_preferences(account.profile_dir);
        int pid = start_detached_process(command);
        _remember_process(account.name, pid, account.profile_dir);
    } catch (const std::exception& error) {
        account.status = ACCOUNT_STATUS_LAUNCH_FAILED;
        account.status_detail = fmt::format("Chrome 使用已保存代理启动失败：{}；请先重新检测代理。", operator_message(error));
        store_.upsert_account(account);
        throw AppError(account.status_detail);
    }
    return account;
}

void AccountService::open_visual(const Account& account) {
    std::vector<int> matching;
    bool headless = false;
    for (const ProcessInfo& p : profile_chrome_processes(account.profile_dir)) {
        matching.push_back(p.pid);
        headless = headless || command_line_contains(p.arguments, "--headless");
    }
    bool ready = BrowserLauncher::_devtools_ready(account.port);
    if (headless || (!matching.empty() && !ready)) {
        BrowserLauncher::end_processes(matching);
        // Children the first enumeration missed hold the profile a moment
        // longer; the new start waits for them, and for nothing more.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!profile_chrome_processes(account.profile_dir).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::string> command = visual_command(chrome_path(), proxy_args(account), account);
    apply_account_browser_preferences(account.profile_dir);
    if (ready && !headless) {
        // A running Chrome of this profile opens a new window for the second
        // start, and the second process exits without a word of DevTools.
        int pid = start_detached_process(command);
        _remember_process(account.name, pid, account.profile_dir);
        return;
    }
    int pid = -1;
    BrowserLauncher::start_and_wait_devtools(command, account.port, 12.0, &pid);
    _remember_process(account.name, pid, account.profile_dir);
}

std::vector<CdpTarget> AccountService::_devtools_targets(int port) {
    return cdp_page_targets(port, Millis(2000));
}

void AccountService::_terminate_process_tree(int pid) { BrowserLauncher::terminate_process_tree(pid); }

void AccountService::delete_account(const Account& account) {
    if (debug_port_holder(account.profile_dir, account.port).kind == DebugPortHolder::Kind::own) {
        // Only when the browser on that port is this profile's: a port held by
        // another program or another account's Chrome is left alone.
        try {
            CdpBrowser::attach(account.port, Millis(5000))->quit(Millis(5000));
        } catch (...) {
        }
    }
    _forget_process(account.name, true);

    fs::path profile = path_from_text(account.profile_dir);
    std::error_code ec;
    bool exists = !account.profile_dir.empty() && fs::exists(fs::symlink_status(profile, ec));
    if (exists) {
        if (!path_is_inside(account.profile_dir, path_text(profile_root_)))
            throw AppError("账号目录不在软件的“账号文件夹”内，为避免误删，仅取消账号记录失败。");
        // Chrome writes into its profile while it shuts down; removing the
        // folder under a live browser would leave parts of it behind.
        BrowserLauncher::_close_profile_chrome(account.profile_dir);
        try {
            fs::remove_all(profile);
        } catch (const fs::filesystem_error& error) {
            throw AppError(operator_message(error));
        }
    }
    store_.delete_account(account.profile_dir);
}

int AccountService::import_legacy_accounts(const std::string& config_path) {
    fs::path path = path_from_text(config_path);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw AppError(fmt::format("没有找到旧版账号配置：{}", config_path));
    Json document;
    try {
        document = Json::parse(read_file_bytes(path));
    } catch (const Json::exception& error) {
        throw AppError(operator_message(error));
    }

    std::set<std::string> names;
    std::set<int> ports;
    for (const Account& a : store_.accounts()) {
        names.insert(a.name);
        ports.insert(a.port);
    }
    int imported = 0;
    if (!document.is_object()) return 0;
    auto groups = document.find("账户管理");
    if (groups == document.end() || !groups->is_object()) return 0;
    for (auto group = groups->begin(); group != groups->end(); ++group) {
        if (!group.value().is_array()) continue;
        for (const Json& row : group.value()) {
            if (!row.is_object()) continue;
            std::string nickname = trim(json_text(row, "昵称"));
            std::string dir = trim(json_text(row, "账号目录"));
            if (dir.empty()) dir = trim(json_text(row, "用户路径"));
            if (nickname.empty() || dir.empty() || names.count(nickname)) continue;

            Account account;
            account.name = nickname;
            std::string group_name = trim(json_text(row, "账号组"));
            if (group_name.empty()) group_name = trim(group.key());
            account.group = group_name.empty() ? DEFAULT_GROUP : group_name;
            // The older edition's profile is used where it is, not copied.
            account.profile_dir = dir;
            account.port = free_port(TIKTOK_DEBUG_PORT_START, TIKTOK_DEBUG_PORT_END, ports);
            auto field = [&](const char* key) {
                auto it = row.find(key);
                return it == row.end() || it->is_null() ? std::string() : json_as_text(*it);
            };
            account.tiktok_id = field("TikTok账号");
            account.followers = field("粉丝");
            account.status = ACCOUNT_STATUS_OK;
            store_.upsert_account(account);
            names.insert(nickname);
            ports.insert(account.port);
            ++imported;
        }
    }
    return imported;
}

}  // namespace orvane
