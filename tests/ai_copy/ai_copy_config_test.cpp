/*
 * Checks how the provider records of the AI copy feature are built, repaired, validated and
 * stored. Whatever the settings hold, normalising turns it into one record per known provider in
 * table order, and validation then reports the first rule a record breaks. Hosts read from the
 * settings shape the default addresses. The tests on the stored form go through a real JsonStore
 * in a temporary folder with a local secret key file, and follow a key from clear text to its
 * protected form on disk and back. A key that cannot be opened is read as empty and its provider
 * is listed.
 */
#include "ai_copy/ai_copy_config.h"

#include "common/text.h"
#include "platform/local_secret.h"
#include "store/json_store.h"
#include "store/store_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace orvane;
namespace ot = orvane::testing;

namespace {

// Written out here rather than taken from the provider table, so that a changed host or path in
// the table fails these tests.
const std::string DS_URL = "https://deepseek-api.orvane.example/chat/completions";
const std::string QW_URL = "https://qwen-api.orvane.example/compatible-mode/v1/chat/completions";
const std::string DB_URL = "https://doubao-api.orvane.example/api/v3/chat/completions";

// The values fill the record by position. Address, key and model are all strings, so swapping two
// of them still compiles and only shows up as a failed comparison.
AiCopyConfig record(std::string provider, bool enabled, std::string url, std::string key, std::string model) {
    return {std::move(provider), enabled, std::move(url), std::move(key), std::move(model)};
}

// Index is the position in the provider table, 0 to 2; it is not checked.
std::vector<AiCopyConfig> defaults_with(int index, const AiCopyConfig& replacement) {
    auto out = default_configs();
    out[index] = replacement;
    return out;
}

using ot::error_of;

}  // namespace

TEST(AiProviders, TableOrderAddressesAndModels) {
    auto d = default_configs();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0], record("DeepSeek", false, DS_URL, "", "deepseek-chat"));
    EXPECT_EQ(d[1], record("通义千问", false, QW_URL, "", "qwen-plus"));
    EXPECT_EQ(d[2], record("豆包", false, DB_URL, "", "doubao-seed-2-0-mini-260428"));
    EXPECT_EQ(ai_provider_index("豆包"), 2);
    EXPECT_EQ(ai_provider_index("deepseek"), -1);  // names are exact
}

TEST(AiProviders, NormalisingGivesExactlyThreeRecordsInOrder) {
    struct Case {
        const char* name;
        const char* stored;
        std::vector<AiCopyConfig> expected;
    };
    // A later record replaces an earlier one as a whole: the second DeepSeek entry has no enabled
    // field, so the result is switched off and does not inherit true from the first. Addresses,
    // keys and models are trimmed but provider names are not, which is why " DeepSeek" with a
    // leading blank is dropped like an unknown provider. For enabled, the text "true" and the
    // number 1 count as true, and an empty list as false.
    const std::vector<Case> cases = {
        {"nothing stored", "[]", default_configs()},
        {"not a list", R"({"provider": "DeepSeek", "enabled": true})", default_configs()},
        {"only qwen stored",
         R"([{"provider": "通义千问", "enabled": true, "api_url": "https://q.example/v1", "api_key": "k1",
              "model": "qwen-max"}])",
         defaults_with(1, record("通义千问", true, "https://q.example/v1", "k1", "qwen-max"))},
        {"empty model and address take the defaults",
         R"([{"provider": "豆包", "enabled": true, "api_url": "", "api_key": "k", "model": "  "}])",
         defaults_with(2, record("豆包", true, DB_URL, "k", "doubao-seed-2-0-mini-260428"))},
        {"texts trimmed",
         R"([{"provider": "DeepSeek", "enabled": false, "api_url": " https://d.example/c ", "api_key": "\tk \n",
              "model": " m "}])",
         defaults_with(0, record("DeepSeek", false, "https://d.example/c", "k", "m"))},
        {"entries that are not records ignored",
         R"([1, "DeepSeek", null, [], {"provider": "DeepSeek", "enabled": true, "api_key": "k"}])",
         defaults_with(0, record("DeepSeek", true, DS_URL, "k", "deepseek-chat"))},
        {"a later record replaces an earlier one",
         R"([{"provider": "DeepSeek", "enabled": true, "api_key": "first"},
             {"provider": "DeepSeek", "api_key": "second"}])",
         defaults_with(0, record("DeepSeek", false, DS_URL, "second", "deepseek-chat"))},
        {"other providers dropped", R"([{"provider": "Other", "enabled": true, "api_key": "k"},
                                        {"provider": " DeepSeek", "enabled": true, "api_key": "k"}])",
         default_configs()},
        {"enabled written as text or number", R"([{"provider": "DeepSeek", "enabled": "true"},
                                                  {"provider": "豆包", "enabled": 1}])",
         [] {
             // Two records differ from the defaults here, which defaults_with() cannot express, so
             // a lambda builds the list in place.
             auto d = default_configs();
             d[0].enabled = true;
             d[2].enabled = true;
             return d;
         }()},
        {"fields of another type read as absent",
         R"([{"provider": "DeepSeek", "enabled": [], "api_url": 5, "api_key": {"a": 1}, "model": false}])",
         default_configs()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_configs(Json::parse(c.stored)), c.expected) << c.name;
    }
    // Records collected from a settings table normalise the same way, and a
    // second pass changes nothing.
    auto collected = normalize_configs(std::vector<AiCopyConfig>{record("豆包", true, " ", " key ", "")});
    EXPECT_EQ(collected, defaults_with(2, record("豆包", true, DB_URL, "key", "doubao-seed-2-0-mini-260428")));
    EXPECT_EQ(normalize_configs(collected), collected);
}

TEST(AiProviders, ValidationRulesInTheirOrder) {
    struct Case {
        const char* name;
        AiCopyConfig config;
        std::string expected;
    };
    // The rules run in the order provider, address, key, model, and only the first broken one is
    // reported. The record for "Other" breaks all four and gives the provider message; the one
    // with the ftp address also lacks key and model and gives the address message.
    const std::vector<Case> cases = {
        {"usable", record("DeepSeek", true, "https://x.example/c", "k", "m"), "(no error)"},
        {"disabled records are validated too", record("豆包", false, "https://x.example/c", "k", "m"), "(no error)"},
        {"unknown provider first", record("Other", true, "http://x", "", ""), "不支持的 AI 平台。"},
        {"plain HTTP", record("DeepSeek", true, "http://x.example/c", "k", "m"), "API 地址必须使用 HTTPS。"},
        {"upper-case scheme is not HTTPS", record("DeepSeek", true, "HTTPS://x.example/c", "k", "m"),
         "API 地址必须使用 HTTPS。"},
        {"address before key", record("DeepSeek", true, "ftp://x", "", ""), "API 地址必须使用 HTTPS。"},
        {"blank key", record("通义千问", true, "https://x.example/c", " \t", "m"), "请填写 API Key。"},
        {"key before model", record("通义千问", true, "https://x.example/c", "", ""), "请填写 API Key。"},
        {"blank model", record("豆包", true, "https://x.example/c", "k", "  "), "请填写模型。"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { validate_config(c.config); }), c.expected) << c.name;

    // error_of keeps only the text, so the exception is caught by its type here to read the
    // provider it carries.
    try {
        validate_config(record("豆包", true, "https://x.example/c", "", "m"));
        FAIL() << "expected a validation failure";
    } catch (const AiConfigInvalid& e) {
        EXPECT_EQ(e.provider(), "豆包");
    }
}

TEST(AiProviders, HostsComeFromSettingsAndOnlyPlainHostsCount) {
    EXPECT_EQ(ai_provider_hosts(Json::object()), builtin_ai_provider_hosts());

    struct Case {
        const char* name;
        Json value;
        std::string expected_url;
    };
    const std::vector<Case> cases = {
        {"a host", "gateway.example", "https://gateway.example/chat/completions"},
        {"a host with a port", " 127.0.0.1:8443 ", "https://127.0.0.1:8443/chat/completions"},
        {"an IPv6 literal", "[::1]:9000", "https://[::1]:9000/chat/completions"},
        {"empty", "", DS_URL},
        {"not text", 5, DS_URL},
        {"a path smuggled in", "evil.example/x?", DS_URL},
        {"credentials", "user:pw@evil.example", DS_URL},
        {"a scheme", "http://evil.example", DS_URL},
        {"port 0", "gateway.example:0", DS_URL},
        {"port out of range", "gateway.example:70000", DS_URL},
        {"blanks inside", "a b.example", DS_URL},
    };
    for (const auto& c : cases) {
        Json settings = {{"ai_deepseek_api_host", c.value}};
        auto hosts = ai_provider_hosts(settings);
        EXPECT_EQ(default_ai_api_url(0, hosts), c.expected_url) << c.name;
        EXPECT_EQ(default_configs(hosts)[0].api_url, c.expected_url) << c.name;
        EXPECT_EQ(default_configs(hosts)[1].api_url, QW_URL) << c.name;  // the others untouched
    }
}

class AiStoredForm : public ::testing::Test {
protected:
    // The key file path is not held by the fixture, so TearDown has to clear it or later tests
    // would inherit it. It is cleared while dir still exists, because members are destroyed after
    // TearDown.
    void SetUp() override { set_local_secret_key_file(dir / "secret.key"); }
    void TearDown() override { set_local_secret_key_file({}); }
    ot::TempDir dir;
};

TEST_F(AiStoredForm, KeysAreStoredOnlyProtectedAndReadBackInClear) {
    const std::string key = "sk-local-test-0123456789";
    {
        JsonStore store(dir / "config.json");
        auto configs = default_configs();
        configs[0] = record("DeepSeek", true, DS_URL, key, "deepseek-chat");
        save_ai_copy_configs(store, configs);
    }
    // The raw file is read, not the store, because loading would already give the key back in
    // clear.
    const std::string file = ot::read_text(dir / "config.json");
    EXPECT_EQ(file.find(key), std::string::npos) << "the key must never be stored in clear";
    Json stored = Json::parse(file)["settings"]["ai_copy_configs"];
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_TRUE(starts_with(stored[0]["api_key"].get<std::string>(), "dpapi:"));
    EXPECT_EQ(stored[1]["api_key"], "");  // an empty key stays empty, not a protected empty text

    JsonStore reopened(dir / "config.json");
    StoredAiCopyConfigs loaded = load_ai_copy_configs(reopened);
    EXPECT_EQ(loaded.configs[0], record("DeepSeek", true, DS_URL, key, "deepseek-chat"));
    EXPECT_TRUE(loaded.unreadable_keys.empty());
}

TEST_F(AiStoredForm, TheStoreRefusesAKeyInClear) {
    JsonStore store(dir / "config.json");
    // Saves a valid document first, so that there is a file whose text can be compared after the
    // refusal.
    save_ai_copy_configs(store, default_configs());
    const std::string before = ot::read_text(dir / "config.json");
    Json clear = Json::parse(R"([{"provider": "DeepSeek", "api_key": "sk-in-clear"}])");
    // Calling the store directly goes around save_ai_copy_configs(), which protects the keys. The
    // store has to refuse the clear key by itself.
    EXPECT_EQ(error_of([&] { store.set_ai_copy_configs(clear); }),
              "AI 接口的 API Key 只能以加密形式保存，设置没有改动。");
    EXPECT_EQ(ot::read_text(dir / "config.json"), before);
}

TEST_F(AiStoredForm, HandWrittenClearKeysAndUnreadableKeys) {
    // The first key has no "dpapi:" prefix and is taken as clear text, trimmed. The other two have
    // the prefix but cannot be opened, so they must not be passed on as if they were keys.
    Json stored = Json::parse(R"([
        {"provider": "DeepSeek", "enabled": true, "api_key": " typed-by-hand "},
        {"provider": "通义千问", "enabled": true, "api_key": "dpapi:bm90IGEgcHJvdGVjdGVkIHZhbHVl"},
        {"provider": "豆包", "enabled": true, "api_key": "dpapi:%%%"}])");
    StoredAiCopyConfigs read = read_ai_copy_configs(stored);
    EXPECT_EQ(read.configs[0].api_key, "typed-by-hand");
    EXPECT_EQ(read.configs[1].api_key, "");
    EXPECT_EQ(read.configs[2].api_key, "");
    EXPECT_EQ(read.unreadable_keys, (std::vector<std::string>{"通义千问", "豆包"}));
    // The rest of an unreadable record survives; only the key is gone.
    EXPECT_TRUE(read.configs[1].enabled);
    // Since the unreadable key became empty, validation asks the user for a key and no request is
    // made with a useless one.
    EXPECT_EQ(error_of([&] { validate_config(read.configs[1]); }), "请填写 API Key。");
}

TEST_F(AiStoredForm, StoredHostsShapeTheDefaultAddressesOfReaders) {
    {
        JsonStore store(dir / "config.json");
        store.set_setting("ai_qwen_api_host", "qwen.gateway.example");
    }
    JsonStore store(dir / "config.json");
    EXPECT_EQ(load_ai_copy_configs(store).configs[1].api_url,
              "https://qwen.gateway.example/compatible-mode/v1/chat/completions");
    // Not part of a new document: nothing is invented on disk.
    EXPECT_FALSE(JsonStore::default_document()["settings"].contains("ai_deepseek_api_host"));
    // A setting that was not stored still reads as its built-in default, although the document
    // does not contain it.
    EXPECT_EQ(store.setting("ai_doubao_api_host"), DEFAULT_AI_DOUBAO_HOST);
}
