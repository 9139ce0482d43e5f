/*
 * Builds the throwaway application folder that account tests run in and clears up the browser
 * processes they start. The constructor sets the key file, wrapper script, settings and store in
 * turn; the service follows on first request, so a test can still edit the settings before that.
 * Teardown finds leftover processes by the profile folder on their command line.
 */
#include "account_support.h"

#include "browser/profile_processes.h"
#include "common/app_info.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "support/chromium_fixture.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane::testing {

fs::path write_chrome_wrapper(const fs::path& dir) {
    fs::path script = dir / "chrome";
    // exec replaces the shell, so the pid the launcher gets is Chromium's own, and the quoted "$@"
    // passes arguments containing spaces through unchanged.
    write_text(script,
               "#!/bin/sh\n"
               "exec '" + find_chromium() + "' --ozone-platform=headless --disable-gpu --disable-background-networking "
               "--disable-component-update --disable-sync --password-store=basic --use-mock-keychain \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return script;
}

AccountEnvironment::AccountEnvironment(const std::string& platform_url) {
    set_local_secret_key_file(temp_.path() / "secret.key");
    chrome_wrapper = write_chrome_wrapper(temp_.path());
    browser_settings.chrome_path = chrome_wrapper.string();
    browser_settings.platform_web_url = platform_url;
    browser_settings.creator_center_host = "127.0.0.1";
    store_ = std::make_unique<JsonStore>(config_file(temp_.path()));
}

AccountEnvironment::~AccountEnvironment() {
    // Runs first because it reads the account list from the store. The key file setting is
    // process-wide and is cleared last, once the service is gone.
    close_all_profiles();
    service_.reset();
    set_local_secret_key_file({});
}

AccountService& AccountEnvironment::service() {
    if (!service_) service_ = std::make_unique<AccountService>(temp_.path(), *store_, browser_settings);
    return *service_;
}

void AccountEnvironment::close_all_profiles() {
    std::vector<std::string> profiles = profiles_;
    for (const Account& a : store_->accounts()) profiles.push_back(a.profile_dir);
    for (const std::string& p : profiles) {
        if (!profile_chrome_processes(p).empty()) BrowserLauncher::_close_profile_chrome(p);
        // The launcher's close comes first; whatever still names the profile afterwards, including
        // processes that are not Chrome, is killed by pid.
        for (int pid : processes_naming_profile(p)) kill_process(pid);
    }
}

std::vector<int> processes_naming_profile(const std::string& profile_dir) {
    std::vector<int> result;
    for (const ProcessInfo& p : list_processes())
        if (command_line_uses_profile(p.arguments, profile_dir)) result.push_back(p.pid);
    return result;
}

}  // namespace orvane::testing
