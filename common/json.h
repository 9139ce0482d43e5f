#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// Every JSON text from outside the program (files beside it, replies of
// services, worker messages, journals) is read through read_json with a
// size that fits its source and this depth: the parser itself copes with
// any depth, but copying, comparing or writing a value recurses once per
// level, so a value deeper than this must never get past the reader.
inline constexpr int MAX_JSON_DEPTH = 64;

struct JsonLimits {
    std::size_t max_bytes = 0;
    int max_depth = MAX_JSON_DEPTH;
};

// Why a text was refused, with the byte offset where the fault was seen (0
// for the size) and a complete Chinese description without the source's
// name, for example "第 3 行第 14 列：数字超出范围".
struct JsonRefusal {
    enum class Kind { too_large, too_deep, nul_byte, invalid };
    Kind kind = Kind::invalid;
    std::size_t offset = 0;
    int line = 1;
    int column = 1;  // bytes, from 1
    std::string problem;  // the description alone: "数字超出范围"
    std::string message;  // with the place in front
};

// The value of `text`, or std::nullopt with the refusal filled in when the
// text is larger than the limit, nests deeper, holds a NUL byte (which the
// parser would take for the end of the text and ignore what follows) or is
// no JSON at all. Nothing is copied or written before these checks.
std::optional<Json> read_json(std::string_view text, const JsonLimits& limits, JsonRefusal* refusal = nullptr);

// The same, raising AppError with `what` (such as "更新配置") in front of
// the refusal's description.
Json parse_json(std::string_view text, const JsonLimits& limits, const std::string& what);

// The byte count as an operator reads it: "512 字节", "64 KB", "16 MB".
std::string byte_size_text(std::size_t bytes);

// A short, flat excerpt of a value for an error message: scalars as JSON
// text, containers by their first members with nested ones shown as […] or
// {…}; never more than max_bytes and never a recursion into the value.
std::string json_excerpt(const Json& value, std::size_t max_bytes = 120);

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
