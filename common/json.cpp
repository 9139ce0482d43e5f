/*
 * Turns JSON values into text, numbers and flags, either from a value in hand or from a named
 * field of an object. The text and integer field readers look up the key and pass the value on to
 * json_as_text and json_as_int; the real and boolean readers convert in place. Those four answer
 * unusable input with the caller's fallback, while json_whole_number reports it as std::nullopt.
 */
#include "common/json.h"

#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace orvane {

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
