/*
 * Finds the running Chrome and Chromium processes that belong to one profile directory. The
 * process list is filtered twice: by program name, taken from the process name or the first
 * argument, and then by the directory given in the user-data switch. No state is kept between
 * calls, so a result describes the moment of the call.
 */
#include "browser/profile_processes.h"

#include "platform/paths.h"
#include "common/text.h"

namespace orvane {

namespace {

std::string first_token_basename(std::string_view text) {
    size_t end = text.find(' ');
    std::string token(text.substr(0, end));
    size_t slash = token.find_last_of('/');
    if (slash != std::string::npos) token = token.substr(slash + 1);
    return token;
}

bool value_names_profile(std::string_view argument, size_t value_start, std::string_view profile_dir) {
    // In a blank-joined command line the value runs up to the next " --" (or
    // the end); try every such end so that values with blanks still match.
    size_t search = value_start;
    while (true) {
        size_t end = argument.find(" --", search);
        std::string_view value = argument.substr(value_start, end == std::string_view::npos
                                                                  ? std::string_view::npos
                                                                  : end - value_start);
        std::string candidate = trim(value);
        if (!candidate.empty() && same_path(candidate, profile_dir)) return true;
        if (end == std::string_view::npos) return false;
        // The value keeps its start while its end moves on, so "/p/a --b --type=x" is tried as
        // "/p/a", then "/p/a --b", then the whole text.
        search = end + 1;
    }
}

}  // namespace

bool command_line_uses_profile(const std::vector<std::string>& arguments, std::string_view profile_dir) {
    static constexpr std::string_view SWITCH = "--user-data-dir=";
    // Without this a blank directory would still go through the path comparison; a blank profile
    // owns no process.
    if (trim(profile_dir).empty()) return false;
    for (const std::string& argument : arguments) {
        size_t at = argument.find(SWITCH);
        while (at != std::string::npos) {
            // Only a switch at the start of an argument or after a blank.
            if ((at == 0 || argument[at - 1] == ' ') &&
                value_names_profile(argument, at + SWITCH.size(), profile_dir))
                return true;
            at = argument.find(SWITCH, at + 1);
        }
    }
    return false;
}

bool is_chrome_process_name(std::string_view name) {
    static const char* const NAMES[] = {"chrome",        "chrome.exe",    "chromium",
                                        "chromium.exe",  "chromium-browser", "google-chrome",
                                        "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable"};
    // A name may arrive as a whole command line: "/usr/bin/Chromium --type=gpu" is cut at the
    // blank, then after the last slash, and compared as "chromium".
    std::string key = to_lower_ascii(first_token_basename(trim(name)));
    for (const char* n : NAMES)
        if (key == n) return true;
    // The kernel keeps only 15 characters of a process name.
    return key.size() == 15 && starts_with("google-chrome-stable", key);
}

std::vector<ProcessInfo> profile_chrome_processes(std::string_view profile_dir) {
    std::vector<ProcessInfo> result;
    for (ProcessInfo& p : list_processes()) {
        // The first argument is a second chance for processes whose reported name is not in the
        // list.
        bool chrome = is_chrome_process_name(p.name) ||
                      (!p.arguments.empty() && is_chrome_process_name(p.arguments.front()));
        if (chrome && command_line_uses_profile(p.arguments, profile_dir)) result.push_back(std::move(p));
    }
    return result;
}

}  // namespace orvane
