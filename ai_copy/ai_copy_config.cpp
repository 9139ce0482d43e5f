/*
 * Keeps the AI provider records complete and moves them between the store and the program. A fixed
 * provider table supplies names, hosts, paths and models; normalize_configs lays the given records
 * over it, so later code can count on one record per provider in table order. Loading unprotects
 * the keys before normalizing, and saving normalizes before protecting them. Both take the default
 * hosts from the store's settings, while validate_config is left to the code that makes the calls.
 */
#include "ai_copy/ai_copy_config.h"

#include "common/text.h"
#include "platform/local_secret.h"
#include "store/json_store.h"
#include "store/store_settings.h"

#include <algorithm>
#include <map>

namespace orvane {

namespace {

constexpr const char* PROTECTED_PREFIX = "dpapi:";

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// "name.example", "10.0.0.1", "[::1]", each with an optional ":port".
bool is_plain_host(const std::string& text) {
    // 253 characters is the longest DNS name and 6 more leave room for ":65535".
    if (text.empty() || text.size() > 253 + 6) return false;
    size_t end = text.size();
    size_t colon = text.rfind(':');
    size_t bracket = text.rfind(']');
    // A colon starts a port only when it stands after the last ']'. "[::1]:443" is split before
    // 443, while "[::1]" has no port. An IPv6 address without brackets is refused: "::1" would be
    // read as host ":" with port 1.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        std::string port = text.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        for (char c : port)
            if (c < '0' || c > '9') return false;
        // Holds one to five digits by now, so the conversion can neither throw nor overflow.
        long value = std::stol(port);
        if (value < 1 || value > 65535) return false;
        end = colon;
    }
    std::string host = text.substr(0, end);
    if (host.empty()) return false;
    if (host.front() == '[') {
        // The shortest address in brackets is "[::]", four characters.
        if (host.back() != ']' || host.size() < 4) return false;
        for (size_t i = 1; i + 1 < host.size(); ++i) {
            char c = host[i];
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ':' && c != '.') return false;
        }
        return true;
    }
    if (host.front() == '.' || host.front() == '-' || host.back() == '.') return false;
    for (char c : host)
        if (!is_host_char(c)) return false;
    return host.find("..") == std::string::npos;
}

// A field's text, trimmed; empty when absent or not text.
std::string field_text(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return trim(it->get<std::string>());
}

// The name comes from the table, not from the record. A blank address or model takes the
// provider's default, but a blank key stays blank, and a record is disabled unless it says
// otherwise.
AiCopyConfig overlay(int index, const Json& given, const AiProviderHosts& hosts) {
    const AiProvider& p = ai_providers()[index];
    AiCopyConfig c;
    c.provider = p.name;
    c.enabled = json_bool(given, "enabled", false);
    c.api_url = field_text(given, "api_url");
    if (c.api_url.empty()) c.api_url = default_ai_api_url(index, hosts);
    c.api_key = field_text(given, "api_key");
    c.model = field_text(given, "model");
    if (c.model.empty()) c.model = p.default_model;
    return c;
}

Json to_record(const AiCopyConfig& c, const std::string& key) {
    return Json{{"provider", c.provider}, {"enabled", c.enabled}, {"api_url", c.api_url}, {"api_key", key},
                {"model", c.model}};
}

}  // namespace

const std::array<AiProvider, AI_PROVIDER_COUNT>& ai_providers() {
    static const std::array<AiProvider, AI_PROVIDER_COUNT> table{{
        {"DeepSeek", "ai_deepseek_api_host", DEFAULT_AI_DEEPSEEK_HOST, "/chat/completions", "deepseek-chat"},
        {"通义千问", "ai_qwen_api_host", DEFAULT_AI_QWEN_HOST, "/compatible-mode/v1/chat/completions", "qwen-plus"},
        {"豆包", "ai_doubao_api_host", DEFAULT_AI_DOUBAO_HOST, "/api/v3/chat/completions",
         "doubao-seed-2-0-mini-260428"},
    }};
    return table;
}

int ai_provider_index(const std::string& name) {
    for (int i = 0; i < AI_PROVIDER_COUNT; ++i)
        if (name == ai_providers()[i].name) return i;
    return -1;
}

AiProviderHosts builtin_ai_provider_hosts() {
    AiProviderHosts hosts;
    for (int i = 0; i < AI_PROVIDER_COUNT; ++i) hosts[i] = ai_providers()[i].default_host;
    return hosts;
}

AiProviderHosts ai_provider_hosts(const Json& settings) {
    AiProviderHosts hosts = builtin_ai_provider_hosts();
    for (int i = 0; i < AI_PROVIDER_COUNT; ++i) {
        std::string value = store_setting_value(settings, ai_providers()[i].host_setting).get<std::string>();
        // A setting that is more than a host, such as one with a scheme or a path, is ignored and
        // the built-in host stays.
        if (is_plain_host(value)) hosts[i] = value;
    }
    return hosts;
}

std::string default_ai_api_url(int provider_index, const AiProviderHosts& hosts) {
    // An index outside the table throws std::out_of_range here, before it is used on hosts.
    const AiProvider& p = ai_providers().at(provider_index);
    // Checked again because hosts may come from a caller instead of ai_provider_hosts; an empty
    // entry also ends up at the built-in host.
    std::string host = is_plain_host(hosts[provider_index]) ? hosts[provider_index] : p.default_host;
    return "https://" + host + p.path;
}

std::vector<AiCopyConfig> default_configs(const AiProviderHosts& hosts) {
    return normalize_configs(Json::array(), hosts);
}

std::vector<AiCopyConfig> normalize_configs(const Json& values, const AiProviderHosts& hosts) {
    // Keyed by table index, so of two records for one provider the later wins, and unknown
    // providers are dropped. Given only a record for the second provider, the result still has
    // every provider, the others holding their defaults.
    std::map<int, Json> given;
    if (values.is_array()) {
        for (const Json& v : values) {
            if (!v.is_object()) continue;
            int index = ai_provider_index(json_text(v, "provider"));
            if (index >= 0) given[index] = v;
        }
    }
    std::vector<AiCopyConfig> out;
    for (int i = 0; i < AI_PROVIDER_COUNT; ++i) {
        auto it = given.find(i);
        out.push_back(overlay(i, it == given.end() ? Json::object() : it->second, hosts));
    }
    return out;
}

std::vector<AiCopyConfig> normalize_configs(const std::vector<AiCopyConfig>& values, const AiProviderHosts& hosts) {
    // Goes through JSON so that both overloads apply the same trimming and defaults. The keys are
    // in clear text in this temporary list.
    Json list = Json::array();
    for (const auto& c : values) list.push_back(to_record(c, c.api_key));
    return normalize_configs(list, hosts);
}

// Throws for the first rule broken, in the order provider, address, key, model. The enabled flag
// is not looked at, so callers leave out disabled records themselves.
void validate_config(const AiCopyConfig& config) {
    if (ai_provider_index(config.provider) < 0) throw AiConfigInvalid(config.provider, "不支持的 AI 平台。");
    if (!starts_with(config.api_url, "https://")) throw AiConfigInvalid(config.provider, "API 地址必须使用 HTTPS。");
    if (trim(config.api_key).empty()) throw AiConfigInvalid(config.provider, "请填写 API Key。");
    if (trim(config.model).empty()) throw AiConfigInvalid(config.provider, "请填写模型。");
}

StoredAiCopyConfigs read_ai_copy_configs(const Json& stored, const AiProviderHosts& hosts) {
    StoredAiCopyConfigs out;
    Json clear = Json::array();
    if (stored.is_array()) {
        // Copied on purpose: the key is replaced by its clear text in the copy, and the stored
        // value stays as it was.
        for (Json record : stored) {
            if (record.is_object() && record.contains("api_key") && record["api_key"].is_string()) {
                std::string key = trim(record["api_key"].get<std::string>());
                if (starts_with(key, PROTECTED_PREFIX)) {
                    try {
                        key = unprotect_local_secret(key);
                    } catch (const std::exception&) {
                        // Protected for another user or with a key file that
                        // is gone: unusable here, the operator enters it again.
                        key.clear();
                        std::string name = json_text(record, "provider");
                        // Only known providers are noted, because the names are used below to
                        // index configs.
                        if (ai_provider_index(name) >= 0) out.unreadable_keys.push_back(name);
                    }
                }
                record["api_key"] = key;
            }
            clear.push_back(std::move(record));
        }
    }
    out.configs = normalize_configs(clear, hosts);
    // A later record of the same provider replaced an earlier one; report a
    // lost key only when the record that counts lost it.
    std::vector<std::string> lost;
    // If the first of two DeepSeek records cannot be unprotected but the second has a readable
    // key, configs holds the second key and nothing is reported. Two unreadable ones are reported
    // once.
    for (const auto& name : out.unreadable_keys) {
        const AiCopyConfig& c = out.configs[ai_provider_index(name)];
        if (c.api_key.empty() && std::find(lost.begin(), lost.end(), name) == lost.end()) lost.push_back(name);
    }
    out.unreadable_keys = lost;
    return out;
}

Json stored_ai_copy_configs(const std::vector<AiCopyConfig>& configs, const AiProviderHosts& hosts) {
    Json list = Json::array();
    // An empty key is stored as empty text instead of being protected, so it reads back as simply
    // not entered. Normalizing first means that a key of blanks is treated the same way.
    for (const auto& c : normalize_configs(configs, hosts))
        list.push_back(to_record(c, c.api_key.empty() ? std::string() : protect_local_secret(c.api_key)));
    return list;
}

StoredAiCopyConfigs load_ai_copy_configs(const JsonStore& store) {
    return read_ai_copy_configs(store.ai_copy_configs(), ai_provider_hosts(store.settings()));
}

void save_ai_copy_configs(JsonStore& store, const std::vector<AiCopyConfig>& configs) {
    // The whole list is replaced, so a provider missing from configs is stored with its defaults
    // and without a key.
    store.set_ai_copy_configs(stored_ai_copy_configs(configs, ai_provider_hosts(store.settings())));
}

}  // namespace orvane
