/*
 * Turns raw page text into an account's identity: nickname, platform id and follower count. The id
 * and the count come from patterns run over the whole body, while a nickname has no label of its
 * own and is found by elimination. Possible names are gathered from the candidate texts and from
 * what stands before the id label, cleaned of blanks and bars, and the first one the filter
 * accepts wins. Text from the avatar popover takes a separate, shorter path that yields only the
 * id. Nothing here touches the browser or the store.
 */
#include "accounts/account_service.h"

#include "browser/page_locators.h"
#include "common/app_error.h"
#include "common/regex.h"
#include "common/text.h"

#include <memory>
#include <optional>

namespace orvane {

namespace {

const Regex& id_pattern() {
    static const Regex p(R"(TikTok账号[：:\s]+([A-Za-z0-9_\-]+))");
    return p;
}
// The unit after the number is optional, and blanks may stand before it, so "粉丝：1.2 万" is matched
// whole.
const Regex& followers_pattern() {
    static const Regex p(R"((?:粉丝|fans?)[：:\s]*([0-9]+(?:\.[0-9]+)?\s*[万wW亿]?))", Regex::CASELESS);
    return p;
}
const Regex& id_label_pattern() {
    static const Regex p(R"(TikTok账号[：:])");
    return p;
}
const Regex& whitespace_run() {
    static const Regex p(R"(\s+)");
    return p;
}
const Regex& popover_id_pattern() {
    static const Regex p(R"(([A-Za-z0-9_\-]{4,}))");
    return p;
}
const Regex& popover_id_label() {
    static const Regex p(R"(TikTok账号[：:\s]*)");
    return p;
}

// A "\r\n" pair gives an extra empty line, which does no harm because nickname_allowed refuses
// empty text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    lines.push_back(current);
    return lines;
}

// Strips blanks and both kinds of vertical bar from both ends.
std::string strip_bars(std::string text) {
    static const std::string_view FULL_BAR = "｜";
    // Peeling one bar can expose a blank or another bar, so the loop runs until a pass changes
    // nothing: "｜ | Ann ｜" ends as "Ann".
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        if (text.front() == ' ' || text.front() == '|') {
            text.erase(0, 1);
            changed = true;
        } else if (starts_with(text, FULL_BAR)) {
            text.erase(0, FULL_BAR.size());
            changed = true;
        }
        // The front step may have removed the last character, and back() on an empty string is
        // undefined.
        if (text.empty()) break;
        if (text.back() == ' ' || text.back() == '|') {
            text.pop_back();
            changed = true;
        } else if (ends_with(text, FULL_BAR)) {
            text.erase(text.size() - FULL_BAR.size());
            changed = true;
        }
    }
    return text;
}

std::vector<std::string> split_bars(const std::string& text) {
    std::string unified = replace_all(text, "｜", "|");
    return split(unified, '|');
}

// The texts and beginnings that are never a nickname come from the page
// locators table ("identity.blocked_nicknames", "identity.blocked_prefixes").
bool nickname_allowed(const std::string& candidate, const PageLocators& table) {
    if (candidate.empty()) return false;
    for (const std::string& blocked : table.list("identity.blocked_nicknames"))
        if (candidate == blocked) return false;
    if (candidate.find("TikTok账号") != std::string::npos || candidate.find("登录") != std::string::npos) return false;
    for (const std::string& prefix : table.list("identity.blocked_prefixes"))
        if (starts_with(candidate, prefix)) return false;
    // Both limits are inclusive: a count of 2 or 40 passes, 1 or 41 does not.
    size_t length = char_count(candidate);
    return length >= 2 && length <= 40;
}

}  // namespace

AccountService::Identity AccountService::extract_identity(const std::string& body,
                                                          const std::vector<std::string>& candidates) {
    Identity identity;
    if (auto m = id_pattern().search(body)) identity.tiktok_id = trim(m->group);
    if (auto m = followers_pattern().search(body)) identity.followers = whitespace_run().replace_all(m->group, "");

    std::vector<std::string> names;
    // Candidates go in ahead of the body lines, so a text found near the id element beats one cut
    // from the body.
    for (const std::string& candidate : candidates)
        for (const std::string& line : lines_of(candidate)) names.push_back(line);
    for (const std::string& line : lines_of(body)) {
        if (line.find("TikTok账号") == std::string::npos) continue;
        std::string before = line;
        // Only the part before the label can hold the name: "Ann | TikTok账号：ab12" leaves "Ann | ",
        // which splits and strips to "Ann". Without a colon the line stays whole, and the part
        // still holding the label is refused later.
        if (auto m = id_label_pattern().search(line)) before = line.substr(0, m->start);
        for (const std::string& part : split_bars(before)) names.push_back(part);
    }
    const auto table = page_locators();
    for (const std::string& raw : names) {
        std::string candidate = strip_bars(trim(whitespace_run().replace_all(raw, " ")));
        if (nickname_allowed(candidate, *table)) {
            identity.nickname = candidate;
            return identity;
        }
    }
    // The id and follower count may still be filled here; an empty nickname is how callers see
    // that the reading failed.
    return identity;
}

std::string AccountService::popover_platform_id(const std::string& id_text) {
    // The label goes before the search: with an optional label inside the
    // pattern, a short id ("TikTok账号：ab") would yield the label's own
    // letters, "TikTok", as the id.
    std::string text = popover_id_label().replace_all(id_text, " ");
    auto m = popover_id_pattern().search(text);
    return m ? m->group : std::string();
}

}  // namespace orvane
