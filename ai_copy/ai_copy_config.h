#pragma once

#include "common/app_error.h"
#include "common/json.h"

#include <array>
#include <string>
#include <vector>

namespace orvane {

class JsonStore;

// One chat-completion provider: its name (the record's "provider"), the
// settings key of its public API host, the path of its default address and
// its default model.
struct AiProvider {
    const char* name;
    const char* host_setting;
    const char* default_host;
    const char* path;
    const char* default_model;
};

inline constexpr int AI_PROVIDER_COUNT = 3;
// The fixed order of the settings table and of dealing files out.
const std::array<AiProvider, AI_PROVIDER_COUNT>& ai_providers();
// Position of a provider name in that order, -1 for any other text.
int ai_provider_index(const std::string& name);

// The host of each provider's default address, in provider order.
using AiProviderHosts = std::array<std::string, AI_PROVIDER_COUNT>;
AiProviderHosts builtin_ai_provider_hosts();
// The hosts as the configuration's "settings" give them. A value that is not
// a plain host name (with an optional port) falls back to the built-in host,
// so a hand-edited setting cannot smuggle a path, credentials or a scheme
// into the address.
AiProviderHosts ai_provider_hosts(const Json& settings);
std::string default_ai_api_url(int provider_index, const AiProviderHosts& hosts = builtin_ai_provider_hosts());

// The provider settings record. In memory the key is clear text; it is
// stored only in its protected form and must never reach a log line or a
// message.
struct AiCopyConfig {
    std::string provider;
    bool enabled = false;
    std::string api_url;
    std::string api_key;
    std::string model;

    bool operator==(const AiCopyConfig&) const = default;
};

// The three records in provider order, disabled, with the default address
// and model and no key.
std::vector<AiCopyConfig> default_configs(const AiProviderHosts& hosts = builtin_ai_provider_hosts());

// Exactly the three records in provider order, built from whatever was
// stored or collected: entries that are not objects and unknown providers
// are dropped, a later record of a provider replaces an earlier one, empty
// addresses and models take the defaults, texts are trimmed.
std::vector<AiCopyConfig> normalize_configs(const Json& values,
                                            const AiProviderHosts& hosts = builtin_ai_provider_hosts());
std::vector<AiCopyConfig> normalize_configs(const std::vector<AiCopyConfig>& values,
                                            const AiProviderHosts& hosts = builtin_ai_provider_hosts());

// A record that cannot be used; what() is the bare validation message.
class AiConfigInvalid : public AppError {
public:
    AiConfigInvalid(std::string provider, const std::string& message)
        : AppError(message), provider_(std::move(provider)) {}
    const std::string& provider() const { return provider_; }

private:
    std::string provider_;
};

// Raises AiConfigInvalid with the first rule the record breaks.
void validate_config(const AiCopyConfig& config);

// ---- The stored form under the settings key "ai_copy_configs" -------------

struct StoredAiCopyConfigs {
    std::vector<AiCopyConfig> configs;  // normalised, keys in clear text
    // Providers whose protected key could not be opened for this user (other
    // user, lost key file); their key reads as empty and has to be entered
    // again.
    std::vector<std::string> unreadable_keys;
};

// What every reader does: each protected key back to clear text (a key
// without the "dpapi:" prefix was written by hand and is taken as it is),
// then normalize_configs.
StoredAiCopyConfigs read_ai_copy_configs(const Json& stored,
                                         const AiProviderHosts& hosts = builtin_ai_provider_hosts());
// What the writer stores: normalised records, every non-empty key protected.
Json stored_ai_copy_configs(const std::vector<AiCopyConfig>& configs,
                            const AiProviderHosts& hosts = builtin_ai_provider_hosts());

// The same against the configuration store, with the hosts of its settings.
StoredAiCopyConfigs load_ai_copy_configs(const JsonStore& store);
// Stores (and saves) the records; validation is the caller's step before.
void save_ai_copy_configs(JsonStore& store, const std::vector<AiCopyConfig>& configs);

}  // namespace orvane
