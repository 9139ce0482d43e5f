/*
 * Wraps the PCRE2 library: a pattern is compiled once in the constructor and then serves searches,
 * whole-text matches and replacements. search and full_match share one helper that runs the engine
 * and copies the captures into a Match, so results do not depend on the text staying alive. Match
 * data is created per call, which leaves the Regex itself unchanged by matching.
 */
#include "common/regex.h"

#include "common/app_error.h"

// pcre2.h needs the unit width defined before it is included; 8 selects the byte-based functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace orvane {

namespace {

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

struct DataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

Regex::Regex(const char* pattern, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    uint32_t flags = PCRE2_UTF | PCRE2_UCP;
    if (options & CASELESS) flags |= PCRE2_CASELESS;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, flags, &error, &offset,
                          nullptr);
    if (!code_) throw AppError("内部正则表达式无效");
}

Regex::~Regex() { pcre2_code_free(code_of(code_)); }

namespace {

std::optional<Regex::Match> run(pcre2_code* code, std::string_view text, uint32_t options) {
    std::unique_ptr<pcre2_match_data, DataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) return std::nullopt;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, data.get(),
                         nullptr);
    // No match and engine errors, such as a reached match limit, are both negative and look the
    // same to the caller.
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    uint32_t pairs = pcre2_get_ovector_count(data.get());
    Regex::Match m;
    m.start = ov[0];
    m.end = ov[1];
    uint32_t captures = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
    // rc is one more than the highest capture that took part. For (a)|(b) on "b" it is 3 and
    // capture 1 is unset; on "a" it is 2, so capture 2 is past the end. Either way an empty slot
    // is added, which keeps capture i at groups[i - 1].
    for (uint32_t i = 1; i <= captures; ++i) {
        if (i < pairs && static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
            m.groups.emplace_back(std::string(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
        else
            m.groups.emplace_back(std::nullopt);
    }
    if (!m.groups.empty() && m.groups[0]) m.group = *m.groups[0];
    return m;
}

}  // namespace

std::optional<Regex::Match> Regex::search(std::string_view text) const { return run(code_of(code_), text, 0); }

std::optional<Regex::Match> Regex::full_match(std::string_view text) const {
    auto m = run(code_of(code_), text, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    // \K in a pattern can move the reported start, so the bounds are checked besides the anchors.
    if (m && (m->start != 0 || m->end != text.size())) return std::nullopt;
    return m;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    pcre2_code* code = code_of(code_);
    std::string out(text.size() * 2 + 16, '\0');
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    // The overflow flag makes the first call report the needed size, terminating zero included, so
    // the second call has room.
    if (rc == PCRE2_ERROR_NOMEMORY) {
        out.assign(length, '\0');
        rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    }
    if (rc < 0) return std::string(text);
    // After success length no longer counts the terminating zero; the resize cuts the unused rest
    // of the buffer.
    out.resize(length);
    return out;
}

}  // namespace orvane
