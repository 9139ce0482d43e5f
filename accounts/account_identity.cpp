#include "accounts/account_service.h"

#include "common/app_error.h"
#include "common/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <optional>

namespace orvane {

namespace {

// One compiled UTF-8 pattern with Unicode classes (\s covers CJK blanks).
class Pattern {
public:
    explicit Pattern(const char* pattern, uint32_t extra = 0) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | extra, &error, &offset, nullptr);
        if (!code_) throw AppError("内部正则表达式无效");
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    struct Match {
        size_t start = 0;
        size_t end = 0;
        std::string group;
    };

    std::optional<Match> search(std::string_view text) const {
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
        if (rc < 0) return std::nullopt;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
        Match m;
        m.start = ov[0];
        m.end = ov[1];
        if (rc > 1 && ov[2] != PCRE2_UNSET) m.group = std::string(text.substr(ov[2], ov[3] - ov[2]));
        return m;
    }

    std::string replace_all(std::string_view text, std::string_view replacement) const {
        std::string out(text.size() * 2 + 16, '\0');
        PCRE2_SIZE length = out.size();
        int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc == PCRE2_ERROR_NOMEMORY) {
            out.assign(length, '\0');
            rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        }
        if (rc < 0) return std::string(text);
        out.resize(length);
        return out;
    }

private:
    pcre2_code* code_ = nullptr;
};

const Pattern& id_pattern() {
    static const Pattern p(R"(TikTok账号[：:\s]+([A-Za-z0-9_\-]+))");
    return p;
}
const Pattern& followers_pattern() {
    static const Pattern p(R"((?:粉丝|fans?)[：:\s]*([0-9]+(?:\.[0-9]+)?\s*[万wW亿]?))", PCRE2_CASELESS);
    return p;
}
const Pattern& id_label_pattern() {
    static const Pattern p(R"(TikTok账号[：:])");
    return p;
}
const Pattern& whitespace_run() {
    static const Pattern p(R"(\s+)");
    return p;
}
const Pattern& popover_id_pattern() {
    static const Pattern p(R"(([A-Za-z0-9_\-]{4,}))");
    return p;
}
const Pattern& popover_id_label() {
    static const Pattern p(R"(TikTok账号[：:\s]*)");
    return p;
}

const char* const BLOCKED_NICKNAMES[] = {"网址",     "通知",     "首页",     "互动管理", "内容管理",
                                         "发布图文", "发布文章", "发布视频", "高清发布", "发布全景视频",
                                         "TikTok",   "数据中心"};
const char* const BLOCKED_PREFIXES[] = {"发布", "新的创作", "数据中心"};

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

bool nickname_allowed(const std::string& candidate) {
    if (candidate.empty()) return false;
    for (const char* blocked : BLOCKED_NICKNAMES)
        if (candidate == blocked) return false;
    if (candidate.find("TikTok账号") != std::string::npos || candidate.find("登录") != std::string::npos) return false;
    for (const char* prefix : BLOCKED_PREFIXES)
        if (starts_with(candidate, prefix)) return false;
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
    for (const std::string& candidate : candidates)
        for (const std::string& line : lines_of(candidate)) names.push_back(line);
    for (const std::string& line : lines_of(body)) {
        if (line.find("TikTok账号") == std::string::npos) continue;
        std::string before = line;
        if (auto m = id_label_pattern().search(line)) before = line.substr(0, m->start);
        for (const std::string& part : split_bars(before)) names.push_back(part);
    }
    for (const std::string& raw : names) {
        std::string candidate = strip_bars(trim(whitespace_run().replace_all(raw, " ")));
        if (nickname_allowed(candidate)) {
            identity.nickname = candidate;
            return identity;
        }
    }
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
