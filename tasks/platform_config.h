#pragma once

// Fixed values of the target platform that the whole system shares; the
// task sheet format itself is in task_sheet_format.h.
//
// The debugging port range, the platform's web address (a setting) and the
// creator-studio page URLs built from it live in browser/browser_settings.h
// (TIKTOK_DEBUG_PORT_START/END and BrowserSettings::home_url(), creator_home_url(),
// creator_publish_url(), creator_manage_url()), so that one setting names the
// host; they are not repeated here.

#include "tasks/task_sheet_format.h"

#include <string>
#include <vector>

namespace orvane {

// ---- publish page choices
inline const std::vector<std::string> MOUNT_TYPES = {"不挂载"};
inline const std::vector<std::string> AUTHOR_DECLARATIONS = {"无需设置"};
// No task sheet column carries a mount type or value.
inline constexpr const char* MOUNT_TYPE_HEADER = "";
inline constexpr const char* MOUNT_VALUE_HEADER = "";

}  // namespace orvane
