/*
 * Turns Chrome's own error page into a message for the operator. A page's address and body text go
 * to chrome_error_page, which gives back an error name, and describe_network_error then puts words
 * to that name. Nothing is kept between calls apart from a constant table of wordings.
 */
#include "browser/page_health.h"

#include <fmt/format.h>

#include <cctype>
#include <utility>

namespace orvane {

std::string chrome_error_name(std::string_view text) {
    size_t at = 0;
    while ((at = text.find("ERR_", at)) != std::string_view::npos) {
        // The name must begin a word: in "MYERR_X" the match at 2 follows a letter and is passed
        // over, while in "net::ERR_FAILED" it follows a colon and counts.
        bool starts_word = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
        size_t end = at + 4;
        while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') || text[end] == '_' ||
                                     (text[end] >= '0' && text[end] <= '9')))
            ++end;
        // A bare "ERR_" leaves end at at + 4 and is no name, so the search goes on behind it.
        if (starts_word && end > at + 4) return std::string(text.substr(at, end - at));
        at = end;
    }
    return {};
}

std::string chrome_error_page(std::string_view href, std::string_view body) {
    // The prefix is 15 characters long; a shorter address gives a shorter substr, which simply
    // compares unequal.
    if (href.substr(0, 15) != "chrome-error://") return {};
    std::string name = chrome_error_name(body);
    return name.empty() ? std::string("ERR_FAILED") : name;
}

std::string describe_network_error(const std::string& name) {
    static const std::pair<const char*, const char*> WORDS[] = {
        {"ERR_PROXY_CONNECTION_FAILED", "代理服务器无法连接"},
        {"ERR_TUNNEL_CONNECTION_FAILED", "代理服务器没有建立到平台的连接"},
        {"ERR_PROXY_AUTH_REQUESTED", "代理服务器要求验证账号密码"},
        {"ERR_PROXY_AUTH_UNSUPPORTED", "代理服务器的验证方式不受支持"},
        {"ERR_SOCKS_CONNECTION_FAILED", "SOCKS 代理无法连接"},
        {"ERR_SOCKS_CONNECTION_HOST_UNREACHABLE", "SOCKS 代理无法到达平台"},
        {"ERR_NO_SUPPORTED_PROXIES", "没有可用的代理"},
        {"ERR_CONNECTION_REFUSED", "连接被拒绝"},
        {"ERR_CONNECTION_RESET", "连接被重置"},
        {"ERR_CONNECTION_CLOSED", "连接被关闭"},
        {"ERR_CONNECTION_TIMED_OUT", "连接超时"},
        {"ERR_TIMED_OUT", "连接超时"},
        {"ERR_EMPTY_RESPONSE", "服务器没有返回内容"},
        {"ERR_NAME_NOT_RESOLVED", "无法解析平台域名"},
        {"ERR_NAME_RESOLUTION_FAILED", "无法解析平台域名"},
        {"ERR_INTERNET_DISCONNECTED", "本机没有网络连接"},
        {"ERR_ADDRESS_UNREACHABLE", "平台地址无法到达"},
        {"ERR_NETWORK_CHANGED", "网络发生了变化"},
        {"ERR_SSL_PROTOCOL_ERROR", "安全连接失败"},
        {"ERR_UNSAFE_PORT", "浏览器禁止访问该端口"},
    };
    for (const auto& [key, words] : WORDS)
        if (name == key) return fmt::format("{}（{}）", words, name);
    // Certificate errors share one wording, chosen by prefix once the exact names have been tried.
    if (name.rfind("ERR_CERT_", 0) == 0) return fmt::format("网站证书无效（{}）", name);
    return fmt::format("页面无法打开（{}）", name.empty() ? std::string("ERR_FAILED") : name);
}

}  // namespace orvane
