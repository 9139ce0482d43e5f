#pragma once

#include <nlohmann/json.hpp>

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

}  // namespace orvane
