#include "net/cdp_client.h"
#include "net/http_client.h"

#include <fmt/format.h>

namespace orvane {

namespace {

// "/json/version" is a few hundred bytes and "/json/list" about 500 a tab:
// a megabyte is thousands of tabs. Whatever answers on the port is read
// under the same rule as every other outside reply.
constexpr std::size_t DEVTOOLS_ENDPOINT_MAX_BYTES = 1u << 20;

// Debugging endpoints are always local: never through a proxy, and a short
// answer that must come within the caller's time as a whole.
HttpOptions local_options(Millis timeout) {
    HttpOptions options;
    options.connect_timeout = timeout;
    options.read_timeout = timeout;
    options.total_timeout = timeout;
    options.follow_redirects = false;
    options.max_body_bytes = DEVTOOLS_ENDPOINT_MAX_BYTES;
    return options;
}

Json local_get_json(int port, const char* path, Millis timeout) {
    std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
    HttpClient client;
    HttpResponse response = client.get(url, local_options(timeout));
    if (!response.ok()) {
        throw AppError(fmt::format("浏览器调试端口 {} 返回 HTTP {}（{}）", port, response.status, path));
    }
    JsonRefusal refusal;
    std::optional<Json> value = read_json(response.body, {DEVTOOLS_ENDPOINT_MAX_BYTES}, &refusal);
    if (!value)
        throw AppError(fmt::format("浏览器调试端口 {} 返回的内容无效（{}）：{}", port, path, refusal.message));
    return std::move(*value);
}

}  // namespace

Json cdp_version(int port, Millis timeout) {
    Json version = local_get_json(port, "/json/version", timeout);
    if (!version.is_object()) throw AppError(fmt::format("浏览器调试端口 {} 的 /json/version 不是 JSON 对象", port));
    return version;
}

void require_local_devtools_address(const std::string& ws_url, int port) {
    // Only the probed port on 127.0.0.1: whatever answered the probe must not
    // send the connection (and the cookies that follow it) anywhere else.
    const std::string wanted = fmt::format("ws://127.0.0.1:{}/", port);
    if (ws_url.compare(0, wanted.size(), wanted) != 0)
        throw AppError(fmt::format("浏览器调试端口 {} 返回的 DevTools 地址不在本机该端口上（{}），已拒绝连接。", port,
                                   ws_url));
}

std::string cdp_browser_websocket_url(int port, Millis timeout) {
    Json version = cdp_version(port, timeout);
    auto it = version.find("webSocketDebuggerUrl");
    if (it == version.end() || !it->is_string() || it->get<std::string>().empty()) {
        throw AppError("浏览器没有返回 DevTools WebSocket 地址。");
    }
    std::string ws_url = it->get<std::string>();
    require_local_devtools_address(ws_url, port);
    return ws_url;
}

Json cdp_list_raw(int port, Millis timeout) {
    Json list = local_get_json(port, "/json/list", timeout);
    if (!list.is_array()) throw AppError(fmt::format("浏览器调试端口 {} 的 /json/list 不是 JSON 数组", port));
    return list;
}

std::vector<CdpTarget> cdp_page_targets(int port, Millis timeout) {
    std::vector<CdpTarget> pages;
    for (const auto& entry : cdp_list_raw(port, timeout)) {
        // The list also holds targets of other types; these and entries that are not objects are
        // skipped, so the result may be empty without an error.
        if (!entry.is_object() || json_text(entry, "type") != "page") continue;
        CdpTarget target;
        target.id = json_text(entry, "id");
        target.type = "page";
        target.url = json_text(entry, "url");
        target.title = json_text(entry, "title");
        target.websocket_url = json_text(entry, "webSocketDebuggerUrl");
        pages.push_back(std::move(target));
    }
    return pages;
}

}  // namespace orvane
