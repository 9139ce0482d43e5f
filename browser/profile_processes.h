#pragma once

#include "common/app_error.h"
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

// Who answers on 127.0.0.1 at a profile's debugging port. Another
// installation, another profile's Chrome or another user's program may take
// an account's port; attaching to it would let one account act in another's
// browser.
struct DebugPortHolder {
    enum class Kind {
        nobody,   // nothing listens there
        own,      // a Chrome of this user started with exactly this profile
        foreign,  // anything else, or a holder the system would not name
    };
    Kind kind = Kind::nobody;
    // What holds it, for the operator: "进程 1234（chromium，用户数据目录 …）".
    std::string holder;
    // Foreign only because no process behind the port could be read (one
    // that is just ending, or one the system will not show).
    bool unreadable = false;
};
DebugPortHolder debug_port_holder(std::string_view profile_dir, int port);

// The refusal to use a debugging port that another program holds. Final: a
// second launch would meet the same holder.
class DebugPortRefused : public AppError {
public:
    using AppError::AppError;
};

// Raises DebugPortRefused naming the port and its holder unless the listener on
// 127.0.0.1:port is the profile's own Chrome. `account` names the account in
// the message.
void require_own_debug_port(const std::string& account, std::string_view profile_dir, int port);

}  // namespace orvane
