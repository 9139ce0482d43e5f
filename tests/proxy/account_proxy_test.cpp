#include "accounts/account_service.h"

#include "common/app_error.h"
#include "proxy/proxy_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane {
namespace {

const std::string BLOCKED = "；已阻止使用本机直连启动。";

class AccountProxyResolution : public ::testing::Test {
protected:
    // Declaration order matters here: the store needs the folder and the service needs both. The
    // secret scope comes first, so it is destroyed after the others.
    testing::SecretKeyScope secrets;
    testing::TempDir dir;
    JsonStore store{dir / "assets/config.json"};
    AccountService service{dir.path(), store};

    // A proxy that passed its test with the current settings.
    static ProxyEndpoint validated(ProxyEndpoint proxy) {
        proxy.status = PROXY_STATUS_OK;
        proxy.last_checked = 1700000000.0;
        proxy.last_ip = "203.0.113.7";
        // Ties the passed test to the settings of this moment. Changing the host or port
        // afterwards leaves the status OK but makes the fingerprint stale, which the refusal tests
        // rely on.
        proxy.validated_fingerprint = proxy.fingerprint();
        return proxy;
    }

    // Accounts of a group without binding entry use their own proxy.
    Account account_with(const std::string& proxy_id, const std::string& group = "自有代理组") {
        // The counter gives each account its own name, folder and port (the first gets 账号1 and
        // 11556), so several accounts in one test don't collide. The caller receives a copy, which
        // doesn't follow later changes in the store.
        Account account;
        account.name = "账号" + std::to_string(++counter_);
        account.group = group;
        account.profile_dir = (dir / account.name).string();
        account.port = 11555 + counter_;
        account.proxy_id = proxy_id;
        store.upsert_account(account);
        return account;
    }

    // Returns the error text, or "(resolved)" if nothing was thrown, so a missing refusal shows up
    // as a readable mismatch. A direct start also counts as resolved.
    std::string refusal(const Account& account) {
        try {
            service.resolve_proxy(account);
        } catch (const AppError& error) {
            return error.what();
        }
        return "(resolved)";
    }

private:
    int counter_ = 0;
};

TEST_F(AccountProxyResolution, AccountWithoutProxyRunsDirect) {
    Account account = account_with("");
    EXPECT_FALSE(service.proxy_for(account));
    // With no proxy id a direct start is intended, so the result is empty and nothing is thrown.
    // An id that can't be used must throw instead, or the two would look alike.
    EXPECT_FALSE(service.resolve_proxy(account));
    EXPECT_TRUE(service.proxy_args(account).empty());
}

TEST_F(AccountProxyResolution, ValidatedOwnProxyIsUsed) {
    ProxyEndpoint proxy = validated(testing::upstream_proxy("socks5", 1080));
    store.upsert_proxy(proxy);
    Account account = account_with(proxy.proxy_id);
    // Stops the test here if there is no proxy, because the next line dereferences the optional.
    ASSERT_TRUE(service.resolve_proxy(account));
    EXPECT_EQ(service.resolve_proxy(account)->proxy_id, proxy.proxy_id);
    std::vector<std::string> args = service.proxy_args(account);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], "--proxy-server=socks5://127.0.0.1:1080");
}

TEST_F(AccountProxyResolution, ProxyWithCredentialsIsReachedThroughTheBridge) {
    ProxyEndpoint proxy = validated(testing::upstream_proxy("http", 3128, "user", "secret"));
    store.upsert_proxy(proxy);
    Account account = account_with(proxy.proxy_id);
    std::vector<std::string> args = service.proxy_args(account);
    ASSERT_FALSE(args.empty());
    // The bridge's port isn't known beforehand, so only the prefix is compared. The check after it
    // rules out the upstream's own address, which would mean that Chrome bypasses the bridge.
    EXPECT_EQ(args[0].rfind("--proxy-server=http://127.0.0.1:", 0), 0u);
    EXPECT_NE(args[0], "--proxy-server=http://127.0.0.1:3128");
}

TEST_F(AccountProxyResolution, GroupBindingOverridesOwnProxy) {
    ProxyEndpoint own = validated(testing::upstream_proxy("socks5", 1081));
    ProxyEndpoint group_proxy = validated(testing::upstream_proxy("socks5", 1082));
    store.upsert_proxy(own);
    store.upsert_proxy(group_proxy);
    store.add_group("绑定组");
    Account account = account_with(own.proxy_id, "绑定组");
    store.set_group_proxy("绑定组", group_proxy.proxy_id);
    EXPECT_EQ(service.resolve_proxy(account)->proxy_id, group_proxy.proxy_id);

    // Bound but switched off: blocked with its own reason, never direct and
    // never through the account's own proxy.
    store.set_group_proxy_enabled("绑定组", false);
    Account stored = store.accounts().back();
    stored.proxy_id = own.proxy_id;
    EXPECT_FALSE(service.proxy_for(stored));
    EXPECT_EQ(refusal(stored), "分组“绑定组”的代理已停用，请重新启用分组代理或明确选择本机直连；已阻止使用本机直连启动。");
    EXPECT_THROW(service.proxy_args(stored), AppError);
    // The operator's explicit direct choice is the only way to direct.
    store.set_group_proxy("绑定组", "");
    EXPECT_FALSE(service.resolve_proxy(store.accounts().back()));
}

// An older or hand-edited document: a group that only its accounts name, with
// a binding but no entry in "group_proxy_enabled". The missing flag means
// "enabled" (the group has a proxy), so its accounts go through the bound
// proxy and never start on the machine's own connection.
TEST_F(AccountProxyResolution, BindingWithoutAnEnabledFlagIsInForce) {
    ProxyEndpoint bound = validated(testing::upstream_proxy("socks5", 1083));
    struct Case {
        const char* name;
        Json flags;
        const char* own_proxy;
        bool uses_bound;
    };
    const Case cases[] = {
        {"flag missing, no own proxy", Json::object(), "", true},
        {"flag missing, another own proxy", Json::object(), "ffffffffffffffffffffffffffffffff", true},
        {"flag stored false", Json{{"老分组", false}}, "", false},
        {"flag stored true", Json{{"老分组", true}}, "", true},
    };
    for (const Case& c : cases) {
        Json account = {{"name", "旧账号"}, {"group", "老分组"}, {"profile_dir", (dir / "旧账号").string()},
                        {"port", 11600}, {"proxy_id", c.own_proxy}};
        Json doc = {{"accounts", Json::array({account})},
                    {"proxy_profiles", Json::array({bound.to_json()})},
                    {"groups", Json::array({DEFAULT_GROUP})},
                    {"group_proxy_bindings", {{"老分组", bound.proxy_id}}},
                    {"group_proxy_enabled", c.flags}};
        testing::write_text(store.path(), doc.dump());
        store.load();
        const Account stored = store.accounts().at(0);

        EXPECT_EQ(store.is_group_proxy_enabled("老分组"), c.uses_bound) << c.name;
        EXPECT_EQ(store.effective_proxy_id(stored), c.uses_bound ? bound.proxy_id : "") << c.name;
        if (!c.uses_bound) {
            // Switched off is blocked, not direct.
            EXPECT_THROW(service.resolve_proxy(stored), AppError) << c.name;
            continue;
        }
        auto resolved = service.resolve_proxy(stored);
        ASSERT_TRUE(resolved.has_value()) << c.name;
        EXPECT_EQ(resolved->proxy_id, bound.proxy_id) << c.name;

        const auto command = service.visual_command("chrome", service.proxy_args(stored), stored);
        const bool has_bound_proxy =
            std::find(command.begin(), command.end(), "--proxy-server=socks5://127.0.0.1:1083") != command.end();
        EXPECT_EQ(has_bound_proxy, c.uses_bound) << c.name;
        if (!c.uses_bound)
            for (const std::string& arg : command) EXPECT_EQ(arg.rfind("--proxy-server=", 0), std::string::npos) << arg;
    }
}

TEST_F(AccountProxyResolution, UnusableProxiesAreRefused) {
    ProxyEndpoint fresh = testing::upstream_proxy("socks5", 1083);
    ProxyEndpoint changed = validated(testing::upstream_proxy("socks5", 1084));
    changed.port = 1085;
    ProxyEndpoint disabled = validated(testing::upstream_proxy("socks5", 1086));
    disabled.enabled = false;
    ProxyEndpoint expired = validated(testing::upstream_proxy("socks5", 1087));
    expired.expires_at = "1700000000";
    for (const ProxyEndpoint& p : {fresh, changed, disabled, expired}) store.upsert_proxy(p);

    struct Case {
        const char* name;
        std::string proxy_id;
        std::string message;
    };
    std::vector<Case> cases = {
        {"never tested", fresh.proxy_id, "请先重新检测代理" + BLOCKED},
        {"changed after test", changed.proxy_id, "代理配置已修改，请先重新检测代理" + BLOCKED},
        {"disabled", disabled.proxy_id, "代理已停用，请先启用并重新检测代理" + BLOCKED},
        {"expired", expired.proxy_id, "代理已过期，请先重新检测代理" + BLOCKED},
        {"not stored", std::string(32, 'a'), "代理已删除，请为分组重新设置代理或明确选择本机直连；已阻止使用本机直连启动。"},
    };
    for (const Case& c : cases) {
        Account account = account_with(c.proxy_id);
        EXPECT_EQ(refusal(account), c.message) << c.name;
        try {
            service.proxy_args(account);
            ADD_FAILURE() << c.name << ": switches without a usable proxy";
        } catch (const AppError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    EXPECT_FALSE(service.proxy_for(account_with(std::string(32, 'a'))));
}

TEST_F(AccountProxyResolution, EveryCallJudgesTheCurrentRecord) {
    ProxyEndpoint proxy = validated(testing::upstream_proxy("socks5", 1088));
    store.upsert_proxy(proxy);
    Account account = account_with(proxy.proxy_id);
    ASSERT_TRUE(service.resolve_proxy(account));
    proxy.host = "127.0.0.2";
    store.upsert_proxy(proxy);
    EXPECT_EQ(refusal(account), "代理配置已修改，请先重新检测代理" + BLOCKED);
    store.delete_proxy(proxy.proxy_id);
    // A deleted proxy blocks its accounts until the operator decides.
    EXPECT_EQ(refusal(store.accounts().back()),
              "代理已删除，请为分组重新设置代理或明确选择本机直连；已阻止使用本机直连启动。");
}

TEST_F(AccountProxyResolution, ProxyServiceSetting) {
    EXPECT_TRUE(service.proxy_service_enabled());
    // The service was built before this change, so a copy of the setting taken at construction
    // would still say enabled.
    store.set_proxy_service_config(false, "https://auth.example");
    EXPECT_FALSE(service.proxy_service_enabled());
}

}  // namespace
}  // namespace orvane
