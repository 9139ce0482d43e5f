#pragma once

#include "accounts/account_service.h"
#include "store/records.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

class JsonStore;

// The rules behind the proxy manager and the proxy editor: cell texts, type
// hints, the record the editor saves and the texts of its boxes. The dialogs
// only show these and forward the operator's actions.

inline constexpr const char* PROXY_MANAGER_TITLE = "代理IP管理";
inline constexpr const char* PROXY_MANAGER_SUBTITLE = "统一维护静态代理，再到“分组管理”中绑定账号分组";
inline constexpr const char* PROXY_MANAGER_TIP =
    "新增时只需粘贴供应商复制的整条代理地址。软件自动解析并检测出口IP；同一代理可绑定多个账号分组，"
    "检测失败时不会自动改用本机直连。";

inline constexpr const char* PROXY_HINT_WAITING = "代理类型：等待粘贴代理地址";
inline constexpr const char* PROXY_HINT_INCOMPLETE = "代理类型：格式尚未完整，继续粘贴即可";
inline constexpr const char* PROXY_HINT_MANAGED_TYPED = "代理类型：本软件代理配置；点击检测时回传公网IP并同步白名单。";
inline constexpr const char* PROXY_HINT_OTHER_TYPED = "代理类型：第三方代理IP配置；直接使用，不经过本软件代理后台。";
inline constexpr const char* PROXY_HINT_MANAGED_STORED = "代理类型：本软件代理配置（点击检测时同步白名单）";
inline constexpr const char* PROXY_HINT_OTHER_STORED = "代理类型：第三方代理IP配置（不会访问本软件代理后台）";

inline constexpr const char* PROXY_EDITOR_NOTE =
    "支持直接粘贴供应商复制的 HTTP、SOCKS5 或竖线格式。协议、IP、端口、用户名和密码由软件自动识别；"
    "同一代理可以分配给多个账号。";
inline constexpr const char* PROXY_EDITOR_TEXT_PLACEHOLDER =
    "粘贴 http://用户名:密码@IP:端口、socks5://… 或 IP|端口|用户名|密码";
inline constexpr const char* PROXY_EDITOR_NAME_PLACEHOLDER = "选填备注，例如：重庆静态IP；留空自动使用 IP:端口";
inline constexpr const char* PROXY_EDITOR_NOTICE =
    "保存后请点击“检测”，软件会自动获取实际出口 IP、城市和地区，无需手工填写。代理密码使用当前 Windows "
    "用户的 DPAPI 加密，不写入任务表格和运行日志。自动白名单将通过你的授权服务器完成，51 主账号和 appkey "
    "不会进入客户端。";
inline constexpr const char* PROXY_CHANGED_DETAIL = "代理地址已修改，请重新检测。";

inline constexpr const char* PROXY_COLOR_FAILED = "#e6534d";

// "{host}:{port}"; an IPv6 literal in brackets, so that its port stays
// readable ("[2001:db8::1]:8080").
std::string proxy_address_text(const std::string& host, int port);

// Local time as "%Y-%m-%d %H:%M:%S".
std::string format_test_time(double epoch_seconds);

// "{n} 个", then for n > 0 the first two names joined with "、" (and "…"
// when there are more) in full-width parentheses.
std::string bound_groups_text(const std::vector<std::string>& groups);

// One row of the proxy manager's table.
struct ProxyManagerRow {
    std::string proxy_id;
    std::string name;
    std::string address;
    std::string protocol;
    std::string exit_ip;
    std::string region;
    std::string checked;
    std::string expiry;
    std::string status;
    std::string status_tooltip;
    bool failed = false;  // shown in PROXY_COLOR_FAILED
    std::string groups;
};
ProxyManagerRow proxy_manager_row(const ProxyEndpoint& proxy, const std::vector<std::string>& bound_groups,
                                  std::optional<double> now = std::nullopt);
std::vector<ProxyManagerRow> proxy_manager_rows(const JsonStore& store);

// The type hint for the text in the editor's proxy field; none when the
// trimmed text is empty (the hint stays as it is).
std::optional<std::string> proxy_type_hint(const std::string& text);
// The hint and the proxy field's placeholder while an existing profile is
// edited; the password never appears.
std::string stored_proxy_type_hint(const ProxyEndpoint& proxy);
std::string stored_proxy_placeholder(const ProxyEndpoint& proxy);

// What the editor saves: the record and the clear password to protect (none
// keeps the stored one), or the refusal to show with the editor left open.
struct ProxyDraft {
    ProxyEndpoint record;
    std::optional<std::string> password;
    std::string refusal_title;  // empty when the draft can be saved
    std::string refusal_text;
};
ProxyDraft draft_proxy(const std::optional<ProxyEndpoint>& edited, const std::string& proxy_text,
                       const std::string& name);

// The six lines of "代理检测通过".
std::string proxy_test_passed_text(const ProxyTestResult& result, const std::string& region);
// The question of "删除代理IP".
// The delete confirmation: the groups bound to the proxy and the accounts
// that use it, which stay blocked after the delete.
std::string delete_proxy_question(const std::string& name, const std::vector<std::string>& groups,
                                  const std::vector<std::string>& accounts);

}  // namespace orvane
