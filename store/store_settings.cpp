#include "store/store_settings.h"

#include "browser/browser_settings.h"
#include "common/text.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

using K = StoreSettingKind;
using R = StoreSettingRepair;

std::vector<StoreSetting> build_table() {
    return {
        {"max_workers", K::WholeNumber, DEFAULT_MAX_WORKERS, true, R::StoreReadValue, MIN_MAX_WORKERS,
         MAX_MAX_WORKERS},
        {"headless", K::Boolean, true, true, R::None},
        {"proxy_service_enabled", K::Boolean, true, true, R::AddWhenMissing},
        {"proxy_service_url", K::Text, DEFAULT_PROXY_SERVICE_URL, true, R::None},
        {"managed_proxy_username", K::Text, DEFAULT_MANAGED_PROXY_USERNAME, true, R::None},
        // Outside services of the proxy test; an empty value reads as the
        // built-in address, so a new document does not carry them.
        {SETTING_IP_ECHO_URL, K::Text, DEFAULT_IP_ECHO_URL, false, R::None},
        {SETTING_IP_ECHO_IPV4_URL, K::Text, DEFAULT_IP_ECHO_IPV4_URL, false, R::None},
        {SETTING_IP_GEOLOCATION_URL, K::Text, DEFAULT_IP_GEOLOCATION_URL, false, R::None},
        // Provider records with protected keys; their own reader turns them
        // back into clear text.
        {"ai_copy_configs", K::List, Json::array(), true, R::AddWhenMissing},
        // Hosts of the providers' default addresses; read only when a record
        // has no address of its own, so a new document does not carry them.
        {"ai_deepseek_api_host", K::Text, DEFAULT_AI_DEEPSEEK_HOST, false, R::None},
        {"ai_qwen_api_host", K::Text, DEFAULT_AI_QWEN_HOST, false, R::None},
        {"ai_doubao_api_host", K::Text, DEFAULT_AI_DOUBAO_HOST, false, R::None},
        // Where Chrome and the platform are found; empty means the built-in
        // choice of the browser layer, so a new document does not carry them.
        {"chrome_path", K::Text, "", false, R::None},
        {"platform_web_url", K::Text, "", false, R::None},
        {"creator_center_host", K::Text, "", false, R::None},
        // The hosts an account's Chrome reaches around its proxy; missing
        // means the browser layer's six, an empty list means none.
        {SETTING_PROXY_BYPASS_HOSTS, K::List,
         Json::array({CHROME_BYPASS_UPDATE_CLIENT_HOST, CHROME_BYPASS_API_DOMAIN, CHROME_BYPASS_DOWNLOAD_DOMAIN,
                      CHROME_BYPASS_SIGN_IN_HOST, CHROME_BYPASS_SEARCH_HOST, CHROME_BYPASS_DEVICE_CLIENT_HOST}),
         false, R::None},
        // The cloud editing service, and a CA file trusted for it instead of
        // the system's; empty means the cloud client's built-in address.
        {"cloud_service_url", K::Text, "", false, R::None},
        {"cloud_service_ca_file", K::Text, "", false, R::None},
        // Read by the run queue for every worker; a document without it
        // reads the default, so a new document does not carry it.
        {SETTING_FAILURE_SCREENSHOT_LIMIT_MB, K::WholeNumber, DEFAULT_FAILURE_SCREENSHOT_LIMIT_MB, false, R::None,
         MIN_FAILURE_SCREENSHOT_LIMIT_MB, MAX_FAILURE_SCREENSHOT_LIMIT_MB},
        // Off unless the operator turns it on; a new document does not carry it.
        {SETTING_REHEARSAL_MODE, K::Boolean, false, false, R::None},
        // Written by the first wizard that closes; a new document has none.
        {SETTING_WIZARD_COPY_POOL, K::List, Json::array(), false, R::None},
        // The operator's identity at the cloud editing service, whose tasks
        // the wizard lists; empty until the operator's deployment sets it.
        {"cloud_user_id", K::Text, "", false, R::None},
    };
}

Json read_as(const Json& value, const StoreSetting& entry) {
    switch (entry.kind) {
    case K::Boolean: {
        Json holder = Json::object();
        holder["v"] = value;
        return json_bool(holder, "v", entry.reader_default.get<bool>());
    }
    case K::WholeNumber: {
        long long v = 0;
        if (!json_as_int(value, v)) v = entry.reader_default.get<long long>();
        return std::clamp(v, entry.min_value, entry.max_value);
    }
    case K::Text: {
        std::string t = value.is_string() ? trim(value.get<std::string>()) : std::string();
        return t.empty() ? entry.reader_default : Json(t);
    }
    case K::List:
        return value.is_array() ? value : entry.reader_default;
    }
    return entry.reader_default;
}

}  // namespace

const std::vector<StoreSetting>& store_settings() {
    static const std::vector<StoreSetting> table = build_table();
    return table;
}

const StoreSetting& store_setting(std::string_view key) {
    for (const auto& entry : store_settings())
        if (key == entry.key) return entry;
    throw std::out_of_range("unknown settings key: " + std::string(key));
}

Json store_setting_value(const Json& settings, std::string_view key) {
    const StoreSetting& entry = store_setting(key);
    if (settings.is_object()) {
        auto it = settings.find(std::string(key));
        if (it != settings.end() && !it->is_null()) return read_as(*it, entry);
    }
    return entry.reader_default;
}

bool store_setting_accepts(std::string_view key, const Json& value) {
    const StoreSetting& entry = store_setting(key);
    switch (entry.kind) {
    case K::Boolean:
        return value.is_boolean();
    case K::WholeNumber:
        return value.is_number_integer() && value.get<long long>() >= entry.min_value &&
               value.get<long long>() <= entry.max_value;
    case K::Text:
        return value.is_string();
    case K::List:
        return value.is_array();
    }
    return false;
}

Json default_store_settings() {
    Json settings = Json::object();
    for (const auto& entry : store_settings())
        if (entry.in_new_document) settings[entry.key] = entry.reader_default;
    return settings;
}

void repair_store_settings(Json& settings) {
    if (!settings.is_object()) settings = Json::object();
    for (const auto& entry : store_settings()) {
        switch (entry.repair) {
        case R::None:
            break;
        case R::AddWhenMissing:
            if (!settings.contains(entry.key)) settings[entry.key] = entry.reader_default;
            break;
        case R::StoreReadValue:
            settings[entry.key] = store_setting_value(settings, entry.key);
            break;
        }
    }
}

}  // namespace orvane
