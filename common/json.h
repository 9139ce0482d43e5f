#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace orvane {

// Documents keep their keys in insertion order so that files we rewrite look
// like the files we read.
using Json = nlohmann::ordered_json;

// Two-space indentation, non-ASCII kept as UTF-8 text.
inline std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Single line, no blanks, as used for messages and protected payloads.
inline std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Lenient field readers for hand-edited documents: a wrong type falls back to
// the default instead of throwing.
std::string json_text(const Json& object, const char* key, const std::string& fallback = {});
long long json_int(const Json& object, const char* key, long long fallback = 0);
double json_real(const Json& object, const char* key, double fallback = 0.0);
bool json_bool(const Json& object, const char* key, bool fallback);

// The same conversions applied to a value itself.
std::string json_as_text(const Json& value, const std::string& fallback = {});
bool json_as_int(const Json& value, long long& out);

// What a strict whole-number field accepts. Services differ in whether a
// digit text may carry a sign, whether an empty text means 0, and up to which
// magnitude an integral decimal still stands for exact digits.
struct WholeNumberForm {
    bool signed_text = false;
    bool empty_text_is_zero = false;
    double decimal_limit = 9e15;
};

// A strict whole-number field, for counts and sizes where a guess would do
// harm: absent, null (or no object at all) is 0; a JSON integer, an integral
// decimal below the form's limit or a text of at most 18 digits (blanks
// around it ignored) is its value. Anything else is std::nullopt, for the
// caller to refuse with a message of its own.
std::optional<long long> json_whole_number(const Json& object, const char* key, const WholeNumberForm& form);

}  // namespace orvane
