#include "accounts/proxy_manager_model.h"

#include "common/app_error.h"
#include "common/text.h"
#include "proxy/proxy_text.h"
#include "store/json_store.h"
#include "platform/calendar.h"

#include <algorithm>
#include <ctime>

namespace orvane {

namespace {

constexpr const char* NONE_TEXT = "—";

std::string or_dash(const std::string& text) { return text.empty() ? std::string(NONE_TEXT) : text; }

// Touches only the bytes a to z, so UTF-8 text passes unharmed and the locale has no influence:
// "socks5" becomes "SOCKS5".
std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

std::string proxy_address_text(const std::string& host, int port) {
    // A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart:
    // "::1" with port 1080 gives "[::1]:1080". The host must therefore come without brackets.
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string format_test_time(double epoch_seconds) {
    std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm local{};
    local_time_parts(&t, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

// The full count leads because at most two names follow: groups A, B and C give "3 个（A、B…）", and
// no groups give just "0 个".
std::string bound_groups_text(const std::vector<std::string>& groups) {
    std::string text = std::to_string(groups.size()) + " 个";
    if (groups.empty()) return text;
    text += "（" + groups[0];
    if (groups.size() > 1) text += "、" + groups[1];
    if (groups.size() > 2) text += "…";
    return text + "）";
}

ProxyManagerRow proxy_manager_row(const ProxyEndpoint& proxy, const std::vector<std::string>& bound_groups,
                                  std::optional<double> now) {
    ProxyManagerRow row;
    row.proxy_id = proxy.proxy_id;
    row.name = proxy.name;
    row.address = proxy_address_text(proxy.host, proxy.port);
    row.protocol = upper_ascii(proxy.protocol);
    row.exit_ip = or_dash(proxy.last_ip);
    row.region = or_dash(proxy.region);
    // Zero means never tested; formatting it would show a date around the start of 1970.
    row.checked = proxy.last_checked > 0 ? format_test_time(proxy.last_checked) : std::string(NONE_TEXT);
    row.expiry = or_dash(proxy.expires_at);
    row.status = proxy.display(now);
    row.status_tooltip = proxy.status_detail.empty() ? row.status : proxy.status_detail;
    // Compares the displayed status, so the flag depends on display() returning exactly this
    // constant for a failed proxy.
    row.failed = row.status == PROXY_STATUS_FAILED;
    row.groups = bound_groups_text(bound_groups);
    return row;
}

std::vector<ProxyManagerRow> proxy_manager_rows(const JsonStore& store) {
    std::vector<ProxyManagerRow> rows;
    for (const ProxyEndpoint& proxy : store.proxies())
        rows.push_back(proxy_manager_row(proxy, store.groups_for_proxy(proxy.proxy_id)));
    return rows;
}

std::optional<std::string> proxy_type_hint(const std::string& text) {
    // Blank input gives no hint at all, which callers can tell apart from the hint for text that
    // does not parse.
    if (trim(text).empty()) return std::nullopt;
    ParsedProxy parsed;
    try {
        parsed = parse_proxy_text(text);
    } catch (const std::exception&) {
        // Half-typed addresses are expected here, so a parse error becomes a hint instead of
        // reaching the caller.
        return std::string(PROXY_HINT_INCOMPLETE);
    }
    // The editor knows managed proxies by the built-in user name only.
    const bool managed = case_fold(trim(parsed.username)) == case_fold(MANAGED_PROXY_USERNAME);
    return std::string(managed ? PROXY_HINT_MANAGED_TYPED : PROXY_HINT_OTHER_TYPED);
}

std::string stored_proxy_type_hint(const ProxyEndpoint& proxy) {
    return is_managed_proxy(proxy) ? PROXY_HINT_MANAGED_STORED : PROXY_HINT_OTHER_STORED;
}

std::string stored_proxy_placeholder(const ProxyEndpoint& proxy) {
    // The mask is six asterisks for any user name, whether or not a password is stored, so it
    // reveals neither the password nor its length. Without a user name the whole part up to "@" is
    // dropped.
    const std::string user = proxy.username.empty() ? std::string() : proxy.username + ":******@";
    return "当前：" + proxy.protocol + "://" + user + proxy_address_text(proxy.host, proxy.port) + "；留空表示保留";
}

ProxyDraft draft_proxy(const std::optional<ProxyEndpoint>& edited, const std::string& proxy_text,
                       const std::string& name) {
    ProxyDraft draft;
    const bool pasted = !trim(proxy_text).empty();
    ParsedProxy parsed;
    if (pasted) {
        try {
            parsed = parse_proxy_text(proxy_text);
        } catch (const std::exception& error) {
            draft.refusal_title = "代理格式错误";
            draft.refusal_text = operator_message(error);
            return draft;
        }
    } else if (edited) {
        parsed.protocol = edited->protocol;
        parsed.host = edited->host;
        parsed.port = edited->port;
        parsed.auth_mode = edited->auth_mode;
        parsed.username = edited->username;
    } else {
        draft.refusal_title = "请填写代理";
        draft.refusal_text = "请先粘贴代理地址。";
        return draft;
    }

    ProxyEndpoint& record = draft.record;
    if (edited) {
        // Everything the editor does not show comes from the edited profile;
        // save_proxy decides whether its test results still hold.
        record = *edited;
    } else {
        record.password_secret.clear();
        record.region.clear();
        record.enabled = true;
    }
    const std::string trimmed_name = trim(name);
    record.name = trimmed_name.empty() ? proxy_address_text(parsed.host, parsed.port) : trimmed_name;
    record.protocol = parsed.protocol;
    record.host = parsed.host;
    record.port = parsed.port;
    record.auth_mode = parsed.auth_mode;
    record.username = parsed.username;
    record.expected_ip.clear();
    if (pasted) {
        record.last_ip.clear();
        record.detected_country.clear();
        record.detected_region.clear();
        record.detected_city.clear();
        record.expires_at.clear();
        record.status = PROXY_STATUS_PENDING;
        record.status_detail = PROXY_CHANGED_DETAIL;
        record.latency_ms = 0;
        record.last_checked = 0;
        // Possibly empty: a whitelist proxy carries no password.
        draft.password = parsed.password;
    }
    return draft;
}

std::string proxy_test_passed_text(const ProxyTestResult& result, const std::string& region) {
    // The closing line reports every check as passed without looking at the result, so call this
    // only after a successful test. The exit address has no placeholder, unlike the other texts.
    return "本机公网IP：" + (result.public_ip.empty() ? std::string("未返回") : result.public_ip) +
           "\n实际出口IP：" + result.exit_ip + "\n识别地区：" + (region.empty() ? std::string("未识别") : region) +
           "\n连接耗时：" + std::to_string(result.latency_ms) + " ms\n有效期：" +
           (result.expires_at.empty() ? std::string("接口未返回") : result.expires_at) +
           "\n白名单、TikTok Studio、真实 Chrome 出口：全部通过";
}

std::string delete_proxy_question(const std::string& name, const std::vector<std::string>& groups,
                                  const std::vector<std::string>& accounts) {
    std::string text = "确定删除“" + name + "”吗？";
    if (groups.empty() && accounts.empty()) return text;
    text += "\n\n";
    if (!groups.empty())
        text += "该代理当前绑定 " + std::to_string(groups.size()) + " 个分组（" + join(groups, "、") + "）";
    if (!accounts.empty()) {
        // A long list stops after ten names; the count says how many there are.
        std::vector<std::string> shown(accounts.begin(), accounts.begin() + std::min<size_t>(accounts.size(), 10));
        text += std::string(groups.empty() ? "该代理当前" : "，") + "涉及 " + std::to_string(accounts.size()) +
                " 个账号（" + join(shown, "、") + (accounts.size() > shown.size() ? "…" : "") + "）";
    }
    text += "。删除后这些账号将被阻止启动，不会改用本机直连；请为分组重新设置代理，或在分组管理中明确选择本机直连。";
    return text;
}

}  // namespace orvane
