#pragma once

#include "browser/chrome_command.h"
#include "store/records.h"

namespace orvane {

// The browser side of an account record: the profile and port its Chrome uses.
inline BrowserProfile browser_profile(const Account& account) {
    return BrowserProfile{account.name, account.profile_dir, account.port};
}

}  // namespace orvane
