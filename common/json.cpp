#include "common/json.h"

#include "common/app_error.h"
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace orvane {

namespace {

// Line and column (from 1, the column in bytes) of a byte offset.
std::pair<int, int> line_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    int line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, static_cast<int>(std::min<std::size_t>(offset - line_start, std::numeric_limits<int>::max() - 1)) + 1};
}

// The offset of the first bracket that opens a level beyond `limit`, or
// npos. One pass without recursion; brackets inside strings do not count.
std::size_t too_deep_at(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::string_view::npos;
}

// Builds the value as the library's own reader does, but keeps the position
// and the kind of a fault instead of throwing the library's English text:
// an out-of-range number is reported by the library as an exception that
// carries no position at all.
class PositionedBuilder {
public:
    explicit PositionedBuilder(Json& target) : dom_(target, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return dom_.start_object(n); }
    bool key(Json::string_t& v) { return dom_.key(v); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        failed = true;
        // The library counts the character it stopped at from 1.
        offset = position > 0 ? position - 1 : 0;
        number_out_of_range = e.id == 406;
        return false;
    }

    bool failed = false;
    bool number_out_of_range = false;
    std::size_t offset = 0;

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

}  // namespace

std::string byte_size_text(std::size_t bytes) {
    if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0)
        return fmt::format("{} MB", bytes >> 20);
    if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KB", bytes >> 10);
    return fmt::format("{} 字节", bytes);
}

std::optional<Json> read_json(std::string_view text, const JsonLimits& limits, JsonRefusal* refusal) {
    JsonRefusal found;
    auto refuse = [&](JsonRefusal::Kind kind, std::size_t offset, const std::string& problem) -> std::optional<Json> {
        found.kind = kind;
        found.offset = offset;
        found.problem = problem;
        if (kind == JsonRefusal::Kind::too_large) {
            found.message = problem;
        } else {
            auto [line, column] = line_column(text, offset);
            found.line = line;
            found.column = column;
            found.message = fmt::format("第 {} 行第 {} 列：{}", line, column, problem);
        }
        if (refusal) *refusal = std::move(found);
        return std::nullopt;
    };
    if (text.size() > limits.max_bytes)
        return refuse(JsonRefusal::Kind::too_large, 0,
                      fmt::format("内容有 {}，超过上限 {}", byte_size_text(text.size()), byte_size_text(limits.max_bytes)));
    // The library stops at a NUL byte as if the text ended there, so what
    // follows it would be silently ignored.
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        return refuse(JsonRefusal::Kind::nul_byte, nul, "含有 NUL 字节");
    if (std::size_t deep = too_deep_at(text, limits.max_depth); deep != std::string_view::npos)
        return refuse(JsonRefusal::Kind::too_deep, deep, fmt::format("嵌套超过 {} 层", limits.max_depth));
    Json value;
    PositionedBuilder builder(value);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (!parsed || builder.failed)
        return refuse(JsonRefusal::Kind::invalid, builder.failed ? builder.offset : text.size(),
                      builder.number_out_of_range ? "数字超出范围" : "不是有效的 JSON");
    return value;
}

Json parse_json(std::string_view text, const JsonLimits& limits, const std::string& what) {
    JsonRefusal refusal;
    std::optional<Json> value = read_json(text, limits, &refusal);
    if (!value) throw AppError(what + "无效：" + refusal.message + "。");
    return std::move(*value);
}

std::string json_excerpt(const Json& value, std::size_t max_bytes) {
    auto scalar = [](const Json& v) -> std::string {
        if (v.is_array()) return v.empty() ? "[]" : "[…]";
        if (v.is_object()) return v.empty() ? "{}" : "{…}";
        // A long text is cut before it is written, not after.
        if (v.is_string()) return dump_compact(Json(text_excerpt(v.get_ref<const std::string&>(), 120)));
        return dump_compact(v);
    };
    if (!value.is_structured()) return text_excerpt(scalar(value), max_bytes);
    std::string out = value.is_array() ? "[" : "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (out.size() > max_bytes) break;
        if (!first) out += ",";
        first = false;
        if (value.is_object()) out += dump_compact(Json(it.key())) + ":";
        out += scalar(it.value());
    }
    out += value.is_array() ? "]" : "}";
    return text_excerpt(out, max_bytes);
}

// Decimals use dump because std::to_string would print 0.1 as "0.100000". Null, arrays and objects
// have no text form here and give the fallback.
std::string json_as_text(const Json& value, const std::string& fallback) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number_float()) return value.dump();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    return fallback;
}

// Null, arrays, objects, booleans and non-finite decimals return false, as does text that is not a
// plain run of digits with an optional sign.
bool json_as_int(const Json& value, long long& out) {
    constexpr long long LOWEST = std::numeric_limits<long long>::min();
    constexpr long long HIGHEST = std::numeric_limits<long long>::max();
    if (value.is_boolean()) return false;
    // Must come before the signed test: is_number_integer is true for unsigned values as well.
    if (value.is_number_unsigned()) {
        // Above the signed range it would wrap to a negative number.
        auto u = value.get<unsigned long long>();
        out = u > static_cast<unsigned long long>(HIGHEST) ? HIGHEST : static_cast<long long>(u);
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<long long>();
        return true;
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d)) return false;
        // Out of range the conversion is undefined: numbers beyond the whole
        // numbers saturate, so that callers clamp them like any large value.
        // 2^63 is exactly representable; everything below it converts.
        if (d >= 9223372036854775808.0)
            out = HIGHEST;
        else if (d < -9223372036854775808.0)
            out = LOWEST;
        else
            out = static_cast<long long>(d);  // fractions truncate
        return true;
    }
    if (value.is_string()) {
        std::string t = trim(value.get<std::string>());
        if (t.empty()) return false;
        // Index of the first digit; a sign with nothing behind it is refused on the next line.
        size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
        if (i >= t.size()) return false;
        // Checking all digits first refuses "12a" or "1.5" outright. from_chars takes a '-' but no
        // '+', so a plus sign is skipped when the text is handed over.
        for (size_t j = i; j < t.size(); ++j)
            if (t[j] < '0' || t[j] > '9') return false;
        // Digit text too long for a whole number saturates like a number.
        auto [end, ec] = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), out);
        // from_chars leaves out unwritten when the number does not fit, so the sign of the text
        // picks the bound.
        if (ec == std::errc::result_out_of_range)
            out = t[0] == '-' ? LOWEST : HIGHEST;
        else if (ec != std::errc() || end != t.data() + t.size())
            return false;
        return true;
    }
    return false;
}

std::optional<long long> json_whole_number(const Json& object, const char* key, const WholeNumberForm& form) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 0;
    const Json& v = *it;
    // Past the signed range the number is no whole number we can hold; read
    // as signed it would turn negative.
    if (v.is_number_unsigned())
        return v.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? std::nullopt
                   : std::optional<long long>(static_cast<long long>(v.get<unsigned long long>()));
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 5.0 gives 5 and 5.5 gives nothing. The default limit of 9e15 lies below 2^53, so the
        // doubles it lets through still hold whole numbers exactly.
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < form.decimal_limit) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string t = trim(v.get<std::string>());
    if (t.empty() && form.empty_text_is_zero) return 0;
    // Without signed_text a leading sign stays among the digits and fails the digit check below.
    size_t digits_from = (form.signed_text && !t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    // 18 digits always fit, so the conversion below cannot overflow.
    size_t digits = t.size() - digits_from;
    // Catches an empty text that the form does not read as 0, and a sign standing alone.
    if (digits == 0 || digits > 18) return std::nullopt;
    if (!std::all_of(t.begin() + static_cast<long>(digits_from), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // stoll reads the sign itself, so the whole text is passed: "-12" gives -12.
    return std::stoll(t);
}

std::string json_text(const Json& object, const char* key, const std::string& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    return json_as_text(*it, fallback);
}

// A null field needs no test of its own: json_as_int refuses it and the fallback is returned.
long long json_int(const Json& object, const char* key, long long fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    long long v = 0;
    return json_as_int(*it, v) ? v : fallback;
}

double json_real(const Json& object, const char* key, double fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_number() && !it->is_boolean()) return it->get<double>();
    if (it->is_string()) {
        std::string t = trim(it->get<std::string>());
        try {
            size_t used = 0;
            double d = std::stod(t, &used);
            // stod stops at the first character it cannot use, so "1.5x" has used 3 of 4 and falls
            // back. Empty or out-of-range text throws and ends at the fallback too.
            if (used == t.size()) return d;
        } catch (...) {
        }
    }
    return fallback;
}

bool json_bool(const Json& object, const char* key, bool fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_string()) {
        std::string t = to_lower_ascii(trim(it->get<std::string>()));
        if (t == "true" || t == "1" || t == "yes") return true;
        // Empty text counts as false, not as missing; an unknown word such as "maybe" gives the
        // fallback.
        if (t == "false" || t == "0" || t == "no" || t.empty()) return false;
    }
    return fallback;
}

}  // namespace orvane
