/*
 * Decides from names and command lines which processes are the Chrome of one profile, and whether
 * that Chrome is what listens on the profile's debugging port. debug_port_holder goes from the
 * port to its listener, from there to the process ids and on to their command lines, and sorts the
 * result into nobody, own or foreign. require_own_debug_port turns all but own into an exception,
 * so it has to run before anything connects to the port.
 */
#include "browser/profile_processes.h"

#include "common/app_error.h"
#include "common/text.h"
#include "platform/paths.h"
#include "platform/port_listener.h"

#include <fmt/format.h>

namespace orvane {

namespace {

// Reduces "/usr/bin/chromium --type=renderer" to "chromium". Without a blank, find gives npos and
// substr takes the whole text.
std::string first_token_basename(std::string_view text) {
    size_t end = text.find(' ');
    std::string token(text.substr(0, end));
    size_t slash = token.find_last_of('/');
    if (slash != std::string::npos) token = token.substr(slash + 1);
    return token;
}

// For "/p/a --b --port=1" the candidates are "/p/a", then "/p/a --b", then the whole rest; each is
// compared as a full path, so a mere prefix of a longer directory name does not match.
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
        // One step past the blank just found, so the next search meets a later separator;
        // value_start stays where it is and the candidate only grows.
        search = end + 1;
    }
}

}  // namespace

bool command_line_uses_profile(const std::vector<std::string>& arguments, std::string_view profile_dir) {
    static constexpr std::string_view SWITCH = "--user-data-dir=";
    // A blank profile path matches no process at all.
    if (trim(profile_dir).empty()) return false;
    for (const std::string& argument : arguments) {
        size_t at = argument.find(SWITCH);
        while (at != std::string::npos) {
            // Only a switch at the start of an argument or after a blank.
            if ((at == 0 || argument[at - 1] == ' ') &&
                value_names_profile(argument, at + SWITCH.size(), profile_dir))
                return true;
            // An occurrence that did not match does not end the search, since the same text may
            // stand again further on in a joined command line.
            at = argument.find(SWITCH, at + 1);
        }
    }
    return false;
}

bool is_chrome_process_name(std::string_view name) {
    static const char* const NAMES[] = {"chrome",        "chrome.exe",    "chromium",
                                        "chromium.exe",  "chromium-browser", "google-chrome",
                                        "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable"};
    // Lower case and the bare file name make "/opt/Chrome --type=gpu" compare as "chrome".
    std::string key = to_lower_ascii(first_token_basename(trim(name)));
    for (const char* n : NAMES)
        if (key == n) return true;
    // The kernel keeps only 15 characters of a process name.
    return key.size() == 15 && starts_with("google-chrome-stable", key);
}

std::vector<ProcessInfo> profile_chrome_processes(std::string_view profile_dir) {
    std::vector<ProcessInfo> result;
    for (ProcessInfo& p : list_processes()) {
        // The first argument is tried as well, because the reported name alone may not show that
        // the program is Chrome.
        bool chrome = is_chrome_process_name(p.name) ||
                      (!p.arguments.empty() && is_chrome_process_name(p.arguments.front()));
        // The entry is moved out only after both tests have read it.
        if (chrome && command_line_uses_profile(p.arguments, profile_dir)) result.push_back(std::move(p));
    }
    return result;
}

namespace {

// The user-data directory a command line names, for the operator's eyes.
std::string named_profile(const std::vector<std::string>& arguments) {
    // With no known path to compare against, the value is simply cut at the first " --". That is
    // enough for a message; matching goes through command_line_uses_profile.
    static constexpr std::string_view SWITCH = "--user-data-dir=";
    for (const std::string& argument : arguments) {
        size_t at = argument.find(SWITCH);
        if (at == std::string::npos) continue;
        std::string value = argument.substr(at + SWITCH.size());
        size_t end = value.find(" --");
        return trim(end == std::string::npos ? value : value.substr(0, end));
    }
    return {};
}

std::string describe_process(const ProcessInfo& p) {
    // A process without a name is shown by its first argument.
    std::string name = p.name.empty() && !p.arguments.empty() ? p.arguments.front() : p.name;
    std::string profile = named_profile(p.arguments);
    if (!is_chrome_process_name(name) && !(p.arguments.size() > 0 && is_chrome_process_name(p.arguments.front())))
        return fmt::format("进程 {}（{}，不是 Chrome）", p.pid, name);
    if (profile.empty()) return fmt::format("进程 {}（{}，没有指定用户数据目录）", p.pid, name);
    return fmt::format("进程 {}（{}，用户数据目录 {}）", p.pid, name, profile);
}

}  // namespace

// Own has to be proven by a process that passes every test; whatever else listens stays foreign.
// An empty holder text goes with nobody.
DebugPortHolder debug_port_holder(std::string_view profile_dir, int port) {
    DebugPortHolder result;
    LoopbackListener listener = loopback_listener(port);
    if (!listener.found) return result;
    // Set as soon as a listener exists, so each path below that does not prove ownership returns
    // foreign.
    result.kind = DebugPortHolder::Kind::foreign;
    if (listener.owner == SocketOwner::other_user) {
        result.holder = "本机另一个系统用户的程序";
        return result;
    }
    std::vector<std::string> described;
    for (int pid : listener.pids) {
        ProcessInfo p;
        // A process that cannot be read is left out of the description, and the remaining ones are
        // still examined.
        if (!read_process(pid, p)) continue;
        bool chrome = is_chrome_process_name(p.name) || (!p.arguments.empty() && is_chrome_process_name(p.arguments.front()));
        // Three things must hold together: the socket belongs to this user, the process is a
        // Chrome, and its command line names this profile. One such process settles the answer.
        if (listener.owner == SocketOwner::this_user && chrome && command_line_uses_profile(p.arguments, profile_dir)) {
            result.kind = DebugPortHolder::Kind::own;
            result.holder = describe_process(p);
            return result;
        }
        described.push_back(describe_process(p));
    }
    // True only when not one process could be described; a single readable foreign holder makes it
    // false.
    result.unreadable = described.empty();
    result.holder = described.empty() ? std::string("无法识别的程序") : join(described, "、");
    return result;
}

void require_own_debug_port(const std::string& account, std::string_view profile_dir, int port) {
    DebugPortHolder holder = debug_port_holder(profile_dir, port);
    // Returning normally is the only sign of success; the caller gets no value to check.
    if (holder.kind == DebugPortHolder::Kind::own) return;
    if (holder.kind == DebugPortHolder::Kind::nobody)
        throw DebugPortRefused(fmt::format("账号“{}”的浏览器没有在调试端口 127.0.0.1:{} 上监听，已拒绝连接。", account, port));
    throw DebugPortRefused(fmt::format(
        "账号“{}”的调试端口 127.0.0.1:{} 被{}占用，不是该账号自己的 Chrome，已拒绝连接，没有发送 Cookie，也没有发布任何内容。"
        "请关闭占用该端口的程序后重试。",
        account, port, holder.holder));
}

}  // namespace orvane
