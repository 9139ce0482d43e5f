#pragma once

#include "store/records.h"

#include <functional>
#include <string>

namespace orvane {

// The account operations the accounts page and its dialogs call, filled by
// the window from its services. An empty entry means the operation is not
// available in this build: its button is disabled with a tooltip.
struct AccountActions {
    std::function<Account(const std::string& group, const std::string& label)> create_and_launch;
    // Runs on a background thread.
    std::function<Account(const Account& account)> confirm_login;
    // Runs on a background thread.
    std::function<Account(const Account& account)> reread_account_from_current_page;
    std::function<void(const Account& account)> open_visual;
    std::function<void(const Account& account)> delete_account;
    std::function<int(const std::string& config_path)> import_legacy_accounts;
    // Terminates every Chrome of exactly this profile.
    std::function<void(const std::string& profile_dir)> close_profile_chrome;
    // Runs the proxy manager modally.
    std::function<void()> open_proxy_manager;
};

}  // namespace orvane
