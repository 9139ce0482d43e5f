#pragma once

#include "support/debug_port_lock.h"

#include "accounts/account_service.h"
#include "store/json_store.h"
#include "support/test_support.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvane::testing {

// A "chrome" executable for tests: Debian's Chromium with the switches a
// machine without display and network needs. It uses the headless display
// backend instead of "--headless", so a launch the program means to be
// visible still looks visible on its command line.
std::filesystem::path write_chrome_wrapper(const std::filesystem::path& dir);

// An application folder with its store, the platform pointed at
// `platform_url`, Chrome through the wrapper and a private secret key. The
// service is made on first use with `browser_settings` as they stand then.
class AccountEnvironment {
public:
    explicit AccountEnvironment(const std::string& platform_url = "http://127.0.0.1:9");
    ~AccountEnvironment();

    const std::filesystem::path& app_dir() const { return temp_.path(); }
    JsonStore& store() { return *store_; }
    AccountService& service();
    // Ends every Chrome of every profile the test used.
    void close_all_profiles();
    void remember_profile(const std::string& profile_dir) { profiles_.push_back(profile_dir); }

    std::filesystem::path chrome_wrapper;
    BrowserSettings browser_settings;

private:
    TempDir temp_;
    std::unique_ptr<JsonStore> store_;
    std::unique_ptr<AccountService> service_;
    std::vector<std::string> profiles_;
};

// Pids of every process whose command line names the profile, Chrome or not.
std::vector<int> processes_naming_profile(const std::string& profile_dir);

}  // namespace orvane::testing
