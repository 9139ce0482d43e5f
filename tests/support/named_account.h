#pragma once

#include "store/records.h"

#include <string>

namespace orvane::testing {

// An account known by its name, with a profile folder named after it.
inline Account account(const std::string& name, const std::string& status = orvane::ACCOUNT_STATUS_OK) {
    Account a;
    a.name = name;
    a.profile_dir = "/profiles/" + name;
    a.status = status;
    return a;
}

}  // namespace orvane::testing
