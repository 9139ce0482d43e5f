#include "accounts/account_table_model.h"

#include "platform/paths.h"
#include "common/text.h"
#include "store/json_store.h"

#include <algorithm>

namespace orvane {

CellLook account_status_cell(const Account& account) {
    CellLook cell;
    const bool ok = account.status == ACCOUNT_STATUS_OK;
    cell.text = account.status;
    // Only a failing row spells out its detail in the cell; a good row stays short and carries the
    // detail in the tooltip.
    if (!ok && !account.status_detail.empty()) cell.text += "：" + account.status_detail;
    if (!ok) cell.color = account.status == ACCOUNT_STATUS_UNCHECKED ? COLOR_AMBER : COLOR_RED;
    cell.tooltip = account.status_detail;
    if (cell.tooltip.empty()) cell.tooltip = ok ? "创作者中心发布页可访问" : account.status;
    return cell;
}

ProxyLookup::ProxyLookup(const std::vector<ProxyEndpoint>& proxies) {
    for (const auto& proxy : proxies) by_id_.emplace(proxy.proxy_id, proxy);
}

// The pointer leads into the lookup's own index, so it must not be used after the lookup is gone.
const ProxyEndpoint* ProxyLookup::find(const std::string& proxy_id) const {
    auto it = by_id_.find(proxy_id);
    return it == by_id_.end() ? nullptr : &it->second;
}

CellLook account_proxy_cell(const std::string& effective_id, const ProxyLookup& proxies, bool switched_off) {
    CellLook cell;
    if (switched_off) {
        cell.text = "代理已停用";
        cell.tooltip = "分组代理已停用，账号不会启动；请重新启用分组代理或明确选择本机直连";
        cell.color = COLOR_RED;
        return cell;
    }
    if (effective_id.empty()) {
        cell.text = "本机直连";
        cell.tooltip = "当前账号分组使用本机直连";
        return cell;
    }
    const ProxyEndpoint* proxy = proxies.find(effective_id);
    if (!proxy) {
        cell.text = "代理已删除";
        cell.tooltip = "分组原代理记录已不存在，账号不会启动；请为分组重新设置代理或明确选择本机直连";
        cell.color = COLOR_RED;
        return cell;
    }
    std::string region = proxy->region.empty() ? "未识别地区" : proxy->region;
    std::string where = !proxy->last_ip.empty() ? proxy->last_ip : (!proxy->host.empty() ? proxy->host : "—");
    cell.text = region + " · " + where;
    cell.tooltip = proxy->status_detail;
    if (proxy->status == PROXY_STATUS_FAILED) cell.color = COLOR_RED;
    return cell;
}

std::vector<Account> filter_accounts(const std::vector<Account>& accounts, const std::string& filter) {
    if (filter == ALL_ACCOUNTS_FILTER) return accounts;
    std::vector<Account> out;
    for (const auto& account : accounts) {
        // Only the account's group is normalised here, so the filter has to be passed in
        // normalised form to match.
        if (normalize_group(account.group) == filter) out.push_back(account);
    }
    return out;
}

std::vector<std::string> group_filter_entries(const std::vector<std::string>& groups) {
    std::vector<std::string> entries{ALL_ACCOUNTS_FILTER};
    entries.insert(entries.end(), groups.begin(), groups.end());
    return entries;
}

std::string restored_filter(const std::vector<std::string>& entries, const std::string& remembered) {
    // A remembered group that has since been removed falls back to showing all accounts, not to an
    // empty table.
    if (std::find(entries.begin(), entries.end(), remembered) != entries.end()) return remembered;
    return ALL_ACCOUNTS_FILTER;
}

std::vector<std::string> groups_for_new_account(const std::vector<std::string>& groups, const std::string& filter) {
    std::vector<std::string> out = groups;
    if (filter == ALL_ACCOUNTS_FILTER) return out;
    auto it = std::find(out.begin(), out.end(), filter);
    // Moves the filtered group to the front and keeps the order of the rest: A, B, C with filter C
    // becomes C, A, B.
    if (it != out.end()) std::rotate(out.begin(), it, it + 1);
    return out;
}

void AccountSelection::sync(const std::vector<Account>& accounts) {
    std::unordered_set<std::string> current;
    current.reserve(accounts.size());
    for (const auto& account : accounts) {
        std::string key = path_key(account.profile_dir);
        // The automatic tick is given once, when an account is first seen with a good status.
        // Later syncs find its key in `known_` and leave the operator's untick alone; an account
        // that turns good afterwards is not ticked either.
        if (!known_.count(key) && account.status == ACCOUNT_STATUS_OK) selected_.insert(key);
        current.insert(std::move(key));
    }
    // Ticks of accounts no longer in the list are dropped. As `known_` is replaced below, an
    // account that disappears and returns counts as new.
    for (auto it = selected_.begin(); it != selected_.end();) {
        it = current.count(*it) ? std::next(it) : selected_.erase(it);
    }
    known_ = std::move(current);
}

void AccountSelection::set_checked(const std::string& profile_dir, bool checked) {
    if (checked) {
        selected_.insert(path_key(profile_dir));
    } else {
        selected_.erase(path_key(profile_dir));
    }
}

bool AccountSelection::is_checked(const std::string& profile_dir) const {
    return selected_.count(path_key(profile_dir)) > 0;
}

// Unticks only when every visible row is ticked; a mixed set becomes fully ticked. Hidden rows
// keep their state. With no visible rows nothing changes and the result is true.
bool AccountSelection::toggle(const std::vector<std::string>& visible_profiles) {
    bool all = !visible_profiles.empty();
    for (const auto& profile : visible_profiles) {
        if (!is_checked(profile)) {
            all = false;
            break;
        }
    }
    const bool tick = !all;
    for (const auto& profile : visible_profiles) set_checked(profile, tick);
    return tick;
}

std::vector<Account> AccountSelection::selected_accounts(const std::vector<Account>& accounts) const {
    std::vector<Account> out;
    for (const auto& account : accounts) {
        if (is_checked(account.profile_dir)) out.push_back(account);
    }
    return out;
}

namespace {

// Takes `deficit` from the free non-folder columns in proportion to their
// width above the least; returns what could not be taken.
int shrink_columns(std::array<int, ACCOUNT_COLUMN_COUNT>& widths, const DraggedWidths& dragged, int deficit) {
    int slack = 0;
    for (int c = 0; c < ACCOUNT_COLUMN_COUNT; ++c) {
        if (c != ACCOUNT_FOLDER_COLUMN && !dragged[c]) slack += widths[c] - ACCOUNT_COLUMN_WIDTHS[c].least;
    }
    if (deficit <= 0 || slack <= 0) return std::max(deficit, 0);
    // Never more than the columns can give, so none falls below its least width; the rest of the
    // deficit is returned to the caller.
    const int share = std::min(deficit, slack);
    int taken = 0;
    for (int c = 0; c < ACCOUNT_COLUMN_COUNT; ++c) {
        if (c == ACCOUNT_FOLDER_COLUMN || dragged[c]) continue;
        const int own = widths[c] - ACCOUNT_COLUMN_WIDTHS[c].least;
        // Rounds each part up and caps it by what is still to be taken, so rounding leaves no
        // pixel over. With 30 and 10 to spare and a deficit of 10, the first gives ceil(7.5) = 8
        // and the second min(3, 2) = 2. The product is formed in 64 bits to avoid overflow.
        const int take = std::min({static_cast<int>((static_cast<long long>(share) * own + slack - 1) / slack), own,
                                   share - taken});
        widths[c] -= take;
        taken += take;
    }
    return deficit - taken;
}

}  // namespace

std::array<int, ACCOUNT_COLUMN_COUNT> account_column_widths(int available, const DraggedWidths& dragged_in) {
    // A dragged width never pushes the other columns below their least
    // widths: the row buttons stay in view whatever the operator drags.
    DraggedWidths dragged = dragged_in;
    // Sets aside the least widths of the undragged columns, leaving out the folder, and gives the
    // rest to the drags in column order. With 1000 available and 600 set aside, drags of 300 and
    // 200 become 300 and 100, or the second column's least width if that is larger.
    int budget = available;
    for (int c = 0; c < ACCOUNT_COLUMN_COUNT; ++c) {
        if (!dragged[c] && c != ACCOUNT_FOLDER_COLUMN) budget -= ACCOUNT_COLUMN_WIDTHS[c].least;
    }
    for (int c = 0; c < ACCOUNT_COLUMN_COUNT; ++c) {
        if (!dragged[c]) continue;
        dragged[c] = std::max(ACCOUNT_COLUMN_WIDTHS[c].least, std::min(*dragged[c], budget));
        budget -= *dragged[c];
    }
    std::array<int, ACCOUNT_COLUMN_COUNT> widths{};
    int others = 0;
    for (int c = 0; c < ACCOUNT_COLUMN_COUNT; ++c) {
        widths[c] = dragged[c] ? *dragged[c] : ACCOUNT_COLUMN_WIDTHS[c].laid_out;
        if (c != ACCOUNT_FOLDER_COLUMN) others += widths[c];
    }
    const bool folder_free = !dragged[ACCOUNT_FOLDER_COLUMN];
    const int folder_laid_out = widths[ACCOUNT_FOLDER_COLUMN];
    int extra = available - others - folder_laid_out;
    if (extra >= 0) {
        for (int c : FIT_ORDER) {
            if (dragged[c]) continue;
            // A column already wider than its fitting width gets nothing, and the maximum with 0
            // keeps it from being narrowed here.
            const int add = std::min(extra, std::max(0, ACCOUNT_COLUMN_WIDTHS[c].fitting - widths[c]));
            widths[c] += add;
            extra -= add;
        }
        if (folder_free) {
            widths[ACCOUNT_FOLDER_COLUMN] += extra;
        } else {
            // The folder's width is the operator's: what is left widens the
            // first free text column so that the rows still fill the table.
            for (int c : FIT_ORDER) {
                if (!dragged[c]) {
                    widths[c] += extra;
                    break;
                }
            }
        }
        return widths;
    }
    if (!folder_free) {
        // A dragged folder keeps its width and the free columns pay for it. What they cannot give
        // is ignored, so the total may then exceed the available width.
        shrink_columns(widths, dragged, others + folder_laid_out - available);
        return widths;
    }
    // The folder gives first, down to its least useful width...
    if (available - others >= FOLDER_LEAST) {
        widths[ACCOUNT_FOLDER_COLUMN] = available - others;
        return widths;
    }
    // ...then the other columns, keeping the folder at that width...
    if (shrink_columns(widths, dragged, others + FOLDER_LEAST - available) == 0) {
        widths[ACCOUNT_FOLDER_COLUMN] = FOLDER_LEAST;
        return widths;
    }
    // ...and when even that does not fit, the folder is left out and the
    // others get its width back.
    for (int c = 0; c < ACCOUNT_COLUMN_COUNT; ++c) {
        // The attempt above has already narrowed these columns although it failed. They start
        // again from the laid-out widths, which is also what `others` still adds up to.
        if (c != ACCOUNT_FOLDER_COLUMN && !dragged[c]) widths[c] = ACCOUNT_COLUMN_WIDTHS[c].laid_out;
    }
    widths[ACCOUNT_FOLDER_COLUMN] = 0;
    // Without the folder there may be room to spare: if the others need 50 less than is available,
    // the deficit is -50 and nothing shrinks.
    shrink_columns(widths, dragged, others - available);
    return widths;
}

// Exact text is tried over the whole list first, so it wins over an earlier entry that merely
// names the same path in another spelling. An empty directory matches no account.
std::optional<Account> find_account_by_profile(const std::vector<Account>& accounts, const std::string& profile_dir) {
    if (profile_dir.empty()) return std::nullopt;
    for (const auto& account : accounts) {
        if (account.profile_dir == profile_dir) return account;
    }
    for (const auto& account : accounts) {
        if (same_path(account.profile_dir, profile_dir)) return account;
    }
    return std::nullopt;
}

}  // namespace orvane
