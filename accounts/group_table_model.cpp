#include "accounts/group_table_model.h"

#include "store/json_store.h"

#include "common/text.h"
#include "platform/calendar.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>

namespace orvane {

std::string format_check_time(double epoch_seconds) {
    std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm local{};
    local_time_parts(&t, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
    return buffer;
}

std::vector<GroupRow> group_rows(const JsonStore& store) {
    const auto accounts = store.accounts();
    const auto proxies = store.proxies();
    std::unordered_map<std::string, int> counts;
    for (const auto& account : accounts) ++counts[normalize_group(account.group)];
    // Points into the local `proxies`, which must stay alive and unmodified while the rows are
    // built. If an id occurs twice, emplace keeps the first record.
    std::unordered_map<std::string, const ProxyEndpoint*> by_id;
    for (const auto& proxy : proxies) by_id.emplace(proxy.proxy_id, &proxy);

    std::vector<GroupRow> rows;
    for (const auto& group : store.groups()) {
        GroupRow row;
        row.name = group;
        row.account_count = counts.count(group) ? counts[group] : 0;
        row.proxy_enabled = store.is_group_proxy_enabled(group);
        row.deletable = group != DEFAULT_GROUP;
        const std::string bound_id = store.group_proxy_id(group);
        // Stays null both for an unbound group and for a bound id without a record, so the two
        // show the same placeholders.
        const ProxyEndpoint* proxy = nullptr;
        if (!bound_id.empty()) {
            auto it = by_id.find(bound_id);
            if (it != by_id.end()) proxy = it->second;
        }
        // "是" needs a found proxy as well as the group's flag. The flag alone goes into
        // row.proxy_enabled, so toggle_text can offer "停用代理" beside a "否".
        row.proxy_enabled_text = proxy && row.proxy_enabled ? "是" : "否";
        if (!proxy) {
            row.city = "—";
            row.exit_ip = "—";
            row.checked_text = "尚未检测";
        } else {
            row.city = proxy->region.empty() ? "尚未检测" : proxy->region;
            row.exit_ip = proxy->last_ip.empty() ? "—" : proxy->last_ip;
            row.checked_text = proxy->last_checked > 0 ? format_check_time(proxy->last_checked) : "尚未检测";
            // Added even when no check has run, which gives "尚未检测" on the first line and the
            // expiry on the second.
            row.checked_text += "\n有效至 " + (proxy->expires_at.empty() ? std::string("接口未返回") : proxy->expires_at);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

ProxyChoices proxy_choices(const JsonStore& store, const std::string& group) {
    ProxyChoices choices;
    choices.labels.push_back(DIRECT_CONNECTION_CHOICE);
    // The empty id at index 0 stands for the direct connection and keeps both lists the same
    // length.
    choices.proxy_ids.emplace_back();
    const std::string bound = store.group_proxy_id(group);
    for (const auto& proxy : store.proxies()) {
        std::string region = proxy.region.empty() ? "尚未识别地区" : proxy.region;
        choices.labels.push_back(proxy.name + " · " + region + " · " + proxy.display());
        choices.proxy_ids.push_back(proxy.proxy_id);
        // Runs after the push, so the last index is this proxy's: for the first proxy, 2 labels
        // give 1. A bound id that matches no proxy leaves the choice at 0, the direct connection.
        if (!bound.empty() && proxy.proxy_id == bound) choices.current = static_cast<int>(choices.labels.size()) - 1;
    }
    return choices;
}

int group_account_count(const JsonStore& store, const std::string& group) {
    int n = 0;
    for (const auto& account : store.accounts()) {
        // Only the stored name is normalized; the argument is compared as given, so accounts
        // without a group are counted under "未分组".
        if (normalize_group(account.group) == group) ++n;
    }
    return n;
}

std::vector<std::string> group_profiles(const JsonStore& store, const std::string& group) {
    std::vector<std::string> out;
    for (const auto& account : store.accounts()) {
        if (normalize_group(account.group) == group) out.push_back(account.profile_dir);
    }
    return out;
}

namespace {

bool group_exists(const JsonStore& store, const std::string& group) {
    const auto groups = store.groups();
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace

// The name is looked up untrimmed, unlike in the two proxy checks below.
std::string accounts_move_refusal(const JsonStore& store, const std::string& group) {
    return group_exists(store, group) ? std::string() : "目标分组不存在。";
}

std::string group_proxy_refusal(const JsonStore& store, const std::string& group_in, const std::string& proxy_id) {
    const std::string group = trim(group_in);
    if (!group_exists(store, group)) return "目标分组不存在。";
    // An empty id selects the direct connection, so there is no record to look for.
    if (proxy_id.empty()) return {};
    for (const auto& proxy : store.proxies()) {
        if (proxy.proxy_id == proxy_id) return {};
    }
    return "目标代理IP不存在。";
}

std::string group_proxy_toggle_refusal(const JsonStore& store, const std::string& group_in, bool enable) {
    const std::string group = trim(group_in);
    if (!group_exists(store, group)) return "目标分组不存在。";
    // Switching off is accepted without a proxy; switching on asks only for a bound id and does
    // not look up its record.
    if (enable && store.group_proxy_id(group).empty()) return "请先为该分组设置代理IP。";
    return {};
}

}  // namespace orvane
