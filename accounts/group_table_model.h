#pragma once

#include <string>
#include <vector>

namespace orvane {

class JsonStore;

inline constexpr const char* GROUP_HELP_TEXT =
    "可在这里创建、重命名或删除分组，并绑定分组代理。\n\n"
    "分组代理会应用到该分组的全部账号，也会用于今后新建账号的首次扫码上号。\n\n"
    "如需调整账号所属分组，请返回账号中心，勾选账号后点击“修改分组”。\n\n"
    "更换或停用分组代理时，正在打开的该分组浏览器会关闭；下次进入创作者中心及执行发布时会使用新的代理设置。";

inline constexpr const char* DIRECT_CONNECTION_CHOICE = "本机直连（不使用代理）";

// One row of the group management table.
struct GroupRow {
    std::string name;
    int account_count = 0;
    std::string proxy_enabled_text;  // "是" / "否"
    std::string city;
    std::string exit_ip;
    std::string checked_text;  // one or two lines
    bool proxy_enabled = false;  // the group's flag: decides "停用代理" / "启用代理"
    bool deletable = true;
    std::string toggle_text() const { return proxy_enabled ? "停用代理" : "启用代理"; }
};

// Local time as "%Y-%m-%d %H:%M".
std::string format_check_time(double epoch_seconds);

std::vector<GroupRow> group_rows(const JsonStore& store);

// The choice list of "设置代理": direct connection first, then every proxy.
struct ProxyChoices {
    std::vector<std::string> labels;
    std::vector<std::string> proxy_ids;  // parallel to labels; empty for direct
    int current = 0;
};
ProxyChoices proxy_choices(const JsonStore& store, const std::string& group);

// Number of stored accounts in the group (an empty group is "未分组").
int group_account_count(const JsonStore& store, const std::string& group);
// Profile directories of the group's accounts, in store order.
std::vector<std::string> group_profiles(const JsonStore& store, const std::string& group);

// The refusals the store would give, checked before any browser is closed:
// an operation that will be refused must not close the operator's browsers
// first. Empty when the store will accept; otherwise the store's own text.
std::string accounts_move_refusal(const JsonStore& store, const std::string& group);
std::string group_proxy_refusal(const JsonStore& store, const std::string& group, const std::string& proxy_id);
std::string group_proxy_toggle_refusal(const JsonStore& store, const std::string& group, bool enable);

}  // namespace orvane
