#pragma once

#include "store/records.h"

#include <array>
#include <optional>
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
// `switched_off`: the group's proxy is bound but switched off, which blocks
// the account (it is no direct connection).
CellLook account_proxy_cell(const std::string& effective_id, const ProxyLookup& proxies, bool switched_off = false);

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

// Column widths of the account table for the width its viewport offers.
// Every column has a least width, the laid-out width and a width at which
// its typical texts fit at the table's font (an 8-character nickname, a
// 19-digit id, "美国 · 洛杉矶 · 23.94.12.8", a status with its detail's
// start). Width beyond the laid-out widths goes to the text columns up to
// their fitting widths, in the order of FIT_ORDER, and the rest to the
// folder column. A narrow table takes width from the folder down to
// FOLDER_LEAST, then from every other column in proportion to what it has
// above its least width; when even that is not enough the folder column is
// left out (width 0: its text is in the nickname's tooltip), so that the
// row buttons always stay in view. A column the operator dragged keeps its
// width (`dragged`); the others share what is left.
inline constexpr int ACCOUNT_COLUMN_COUNT = 10;
inline constexpr int ACCOUNT_FOLDER_COLUMN = 8;
inline constexpr int ACCOUNT_BUTTON_COLUMN = 9;
inline constexpr int FOLDER_LEAST = 120;
struct ColumnWidth {
    int least;
    int laid_out;
    int fitting;
};
inline constexpr std::array<ColumnWidth, ACCOUNT_COLUMN_COUNT> ACCOUNT_COLUMN_WIDTHS = {{
    {44, 54, 54},     // 选择
    {104, 110, 160},  // TikTok昵称
    {100, 110, 200},  // TikTok账号
    {74, 80, 90},     // 粉丝
    {84, 110, 120},   // 账号分组
    {104, 130, 260},  // 登录状态
    {110, 130, 240},  // 代理状态
    {70, 80, 80},     // 端口
    {0, 160, 160},    // 账号目录: takes what the others leave
    {210, 310, 310},  // 账号操作
}};
inline constexpr int FIT_ORDER[] = {6, 1, 2, 5, 3, 4};
using DraggedWidths = std::array<std::optional<int>, ACCOUNT_COLUMN_COUNT>;
std::array<int, ACCOUNT_COLUMN_COUNT> account_column_widths(int available, const DraggedWidths& dragged = {});

// Re-reading identifies the row's account by its profile directory (two
// accounts may share a nickname).
std::optional<Account> find_account_by_profile(const std::vector<Account>& accounts, const std::string& profile_dir);

}  // namespace orvane
