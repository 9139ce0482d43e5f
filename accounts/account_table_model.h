#pragma once

#include "store/records.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvane {

inline constexpr const char* ALL_ACCOUNTS_FILTER = "全部账号";
inline constexpr const char* COLOR_RED = "#e6534d";
inline constexpr const char* COLOR_AMBER = "#e59a23";

// Text, tooltip and colour of one table cell; an empty colour keeps the
// table's default.
struct CellLook {
    std::string text;
    std::string tooltip;
    std::string color;
};

CellLook account_status_cell(const Account& account);

// Proxy records by id, built once per table refresh.
class ProxyLookup {
public:
    explicit ProxyLookup(const std::vector<ProxyEndpoint>& proxies);
    const ProxyEndpoint* find(const std::string& proxy_id) const;

private:
    std::unordered_map<std::string, ProxyEndpoint> by_id_;
};

// `effective_id` is the store's effective proxy id of the account.
CellLook account_proxy_cell(const std::string& effective_id, const ProxyLookup& proxies);

// The accounts shown for a group filter: everything for "全部账号", else the
// members of that group (an empty group counts as "未分组").
std::vector<Account> filter_accounts(const std::vector<Account>& accounts, const std::string& filter);

// The filter entries: "全部账号" then the groups; and which of them to show
// after a refresh (the remembered one while it is still offered).
std::vector<std::string> group_filter_entries(const std::vector<std::string>& groups);
std::string restored_filter(const std::vector<std::string>& entries, const std::string& remembered);

// The add-account dialog's group list: the filter's group first when the
// filter names one.
std::vector<std::string> groups_for_new_account(const std::vector<std::string>& groups, const std::string& filter);

// The ticked accounts. Survives paging and filtering; grows by ticks and by
// accounts that first appear already signed in, shrinks by unticks and by
// accounts that disappear.
class AccountSelection {
public:
    // Called at every table rebuild with all stored accounts.
    void sync(const std::vector<Account>& accounts);
    void set_checked(const std::string& profile_dir, bool checked);
    bool is_checked(const std::string& profile_dir) const;
    // The check-all toggle over the visible rows: ticks them all unless all
    // are ticked already, in which case it unticks them. Returns the new state.
    bool toggle(const std::vector<std::string>& visible_profiles);
    std::size_t size() const { return selected_.size(); }
    // Stored accounts that are ticked, in store order.
    std::vector<Account> selected_accounts(const std::vector<Account>& accounts) const;

private:
    std::unordered_set<std::string> selected_;  // path keys
    std::unordered_set<std::string> known_;
};

}  // namespace orvane
