#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Whether a page the program opened came from the platform at all. Chrome
// puts its own error page in place of a page it could not load, and keeps
// the address it was asked for in the tab's listing; the page itself says
// "chrome-error://" as its address and names the error ("ERR_...") in its
// text. None of the platform's pages is such a page.

// Chrome's error name in a text ("net::ERR_PROXY_CONNECTION_FAILED" gives
// "ERR_PROXY_CONNECTION_FAILED"); empty when there is none.
std::string chrome_error_name(std::string_view text);

// The error a page shows when it is Chrome's error page: its error name, or
// "ERR_FAILED" when the page names none; empty for any other page.
std::string chrome_error_page(std::string_view href, std::string_view body);

// The operator's words for a network error met on the way to the platform,
// with the name kept for support ("代理服务器拒绝连接（ERR_PROXY_CONNECTION_FAILED）").
std::string describe_network_error(const std::string& name);

}  // namespace orvane
