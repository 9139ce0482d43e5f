#pragma once

#include "browser/browser_settings.h"

#include <string>
#include <vector>

namespace orvane {

// The Chrome of one account: its user-data directory and debugging port,
// and the account's name for messages.
struct BrowserProfile {
    std::string name;
    std::string profile_dir;
    int port = 0;
};

// Chrome executable: the setting, then PATH ("google-chrome", "chromium", ...),
// then where the system's installer puts it (installed_chrome_locations). Empty when none exists. A configured
// path that does not exist is not replaced by another browser.
std::string locate_chrome(const BrowserSettings& settings);
// As locate_chrome, but raises "没有找到谷歌浏览器，请先安装 Google Chrome。"
// when there is none.
std::string chrome_path(const BrowserSettings& settings);

// Switches this machine needs on every Chrome command line: "--no-sandbox"
// only when running as root (running_as_root of platform/process.h;
// Chromium refuses to start as root without it).
std::vector<std::string> no_sandbox_switches();

// Switches every account's Chrome gets, with or without a proxy: Chrome's
// own background lookups (autofill, optimisation hints, component and safe
// browsing updates, translation, media routing) stay off, because they
// resolve and connect on their own during a run.
std::vector<std::string> account_browser_switches();

// Writes into the profile, before its Chrome starts, the preference that
// lets WebRTC send no UDP around the proxy: a page's STUN requests would
// otherwise leave from the machine's own address. Chrome takes this only as
// a profile preference (its command-line switch is not honoured). Other
// preferences stay as Chrome left them. Raises AppError when the profile's
// preferences cannot be written.
void apply_account_browser_preferences(const std::string& profile_dir);

// Switches of a browser that may reach this machine only: every host name
// and address but "localhost" and 127.0.0.1 fails to resolve (the rule
// covers address literals too), and Chrome's own background traffic stays
// off.
std::vector<std::string> loopback_only_switches();

// Command lines: the executable, the proxy switches (possibly none), the
// launch's own switches, the machine's switches, then the page. None opens
// the DevTools socket to other origins ("--remote-allow-origins"): our
// DevTools client sends no Origin header, so no web page on the machine can
// reach an account's browser through it.

// The first login of a new account, at the platform's home page.
std::vector<std::string> first_login_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                             const BrowserProfile& profile, const std::string& home_url);
// The account's visible browser at the creator studio.
std::vector<std::string> visual_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                        const BrowserProfile& profile, const std::string& creator_home_url);
// The headless login check at the creator studio.
std::vector<std::string> headless_check_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                                const BrowserProfile& profile, const std::string& creator_home_url);
// A publishing run's browser on a blank page, headless or visible.
std::vector<std::string> publishing_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                            const BrowserProfile& profile, bool headless);

// The proxy exit check: a headless Chrome on a throw-away profile that loads
// one page through the proxy switches and prints its document ("--dump-dom").
std::vector<std::string> proxy_exit_check_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                                  const std::string& user_data_dir, const std::string& url);

}  // namespace orvane
