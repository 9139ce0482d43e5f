#pragma once

#include "platform/process.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Which running processes are the Chrome of one profile. One browser runs
// per user-data directory and every process of it, children included, names
// that directory on its command line.

// Whether a command line carries "--user-data-dir=" naming exactly
// `profile_dir` (the same_path rule), either as a separate argument or inside
// a blank-joined command line. The whole path is compared: the profile
// ".../账号1" never matches a command line of ".../账号10", and a profile path
// with blanks still matches a blank-joined command line.
bool command_line_uses_profile(const std::vector<std::string>& arguments, std::string_view profile_dir);

// Whether a process name belongs to a Chrome or Chromium browser.
bool is_chrome_process_name(std::string_view name);

// Every Chrome process (browser and children) whose command line uses the
// profile.
std::vector<ProcessInfo> profile_chrome_processes(std::string_view profile_dir);

}  // namespace orvane
