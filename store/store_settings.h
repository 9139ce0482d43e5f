#pragma once

#include "common/json.h"

#include <string_view>
#include <vector>

namespace orvane {

inline constexpr const char* DEFAULT_MANAGED_PROXY_USERNAME = "quorvik0731";
inline constexpr const char* DEFAULT_PROXY_SERVICE_URL = "https://proxy-auth.orvane.example";
// The public-IP echo service: its endpoint that answers over IPv6 or IPv4,
// then its IPv4-only endpoint; and the IP geolocation service. Settings, so
// that a self-hosted deployment (and the tests) can point them elsewhere.
inline constexpr const char* SETTING_IP_ECHO_URL = "ip_echo_url";
inline constexpr const char* SETTING_IP_ECHO_IPV4_URL = "ip_echo_ipv4_url";
inline constexpr const char* SETTING_IP_GEOLOCATION_URL = "ip_geolocation_url";
inline constexpr const char* DEFAULT_IP_ECHO_URL = "https://ip64.orvane.example";
inline constexpr const char* DEFAULT_IP_ECHO_IPV4_URL = "https://ip4.orvane.example";
inline constexpr const char* DEFAULT_IP_GEOLOCATION_URL = "https://ipgeo.orvane.example";
// Public API hosts of the AI caption providers behind their default
// addresses; a distribution or a self-hosted gateway sets its own.
inline constexpr const char* DEFAULT_AI_DEEPSEEK_HOST = "deepseek-api.orvane.example";
inline constexpr const char* DEFAULT_AI_QWEN_HOST = "qwen-api.orvane.example";
inline constexpr const char* DEFAULT_AI_DOUBAO_HOST = "doubao-api.orvane.example";
// The disk the pictures of failed rows may take, in megabytes; the oldest
// pictures go beyond it.
inline constexpr const char* SETTING_FAILURE_SCREENSHOT_LIMIT_MB = "failure_screenshot_limit_mb";
inline constexpr long long DEFAULT_FAILURE_SCREENSHOT_LIMIT_MB = 500;
inline constexpr long long MIN_FAILURE_SCREENSHOT_LIMIT_MB = 1;
inline constexpr long long MAX_FAILURE_SCREENSHOT_LIMIT_MB = 102400;
// Rehearsal mode: every worker publishes to the program's own local creator
// studio instead of the platform.
inline constexpr const char* SETTING_REHEARSAL_MODE = "rehearsal_mode";
// The caption pool of the last new task's wizard, offered to the next one.
inline constexpr const char* SETTING_WIZARD_COPY_POOL = "wizard_copy_pool";
inline constexpr int DEFAULT_MAX_WORKERS = 5;
inline constexpr int MIN_MAX_WORKERS = 1;
inline constexpr int MAX_MAX_WORKERS = 24;

// The shape a reader expects of an entry of "settings"; a stored value of
// another shape reads as the entry's default, so a hand-edited document never
// makes a reader fail.
enum class StoreSettingKind {
    Boolean,      // true/false, also 0/1 and "true"/"false" written by hand
    WholeNumber,  // a number or digit text, fractions truncated, clamped
    Text,         // trimmed; the default when empty
    List,         // a JSON array
};

// What loading a document does to an entry.
enum class StoreSettingRepair {
    None,            // left as stored; readers apply the default
    AddWhenMissing,  // added with its default when the document has none
    StoreReadValue,  // replaced by the value a reader sees (default, clamped)
};

struct StoreSetting {
    const char* key;
    StoreSettingKind kind;
    Json reader_default;
    bool in_new_document;  // part of the "settings" of a document created from nothing
    StoreSettingRepair repair;
    long long min_value = 0;  // whole numbers: readers clamp into min..max
    long long max_value = 0;
};

// Every key of the configuration document's "settings" with its default and
// its repair, in the order of a new document. The one place that knows them.
const std::vector<StoreSetting>& store_settings();
// Throws std::out_of_range for a key that is not in the table.
const StoreSetting& store_setting(std::string_view key);

// The value a reader of `settings` sees for `key`: the stored value read as
// the entry's kind, or its default when missing or of another shape.
Json store_setting_value(const Json& settings, std::string_view key);
// True when `value` may be written under `key` as it is (the writers' check).
bool store_setting_accepts(std::string_view key, const Json& value);

// The "settings" object of a document created from nothing.
Json default_store_settings();
// The load-time repairs of the table applied to a "settings" object.
void repair_store_settings(Json& settings);

}  // namespace orvane
