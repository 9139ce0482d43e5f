#include "accounts/proxy_manager_model.h"
#include "store/json_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvane {
namespace {

using orvane::testing::TempDir;

constexpr const char* OTHER = "代理类型：第三方代理IP配置；直接使用，不经过本软件代理后台。";
constexpr const char* MANAGED = "代理类型：本软件代理配置；点击检测时回传公网IP并同步白名单。";
constexpr const char* INCOMPLETE = "代理类型：格式尚未完整，继续粘贴即可";

TEST(ProxyTypeHint, PastedTextsAndWhatTheHintSays) {
    std::string garbage;
    for (int i = 0; garbage.size() < 10 * 1024; ++i) garbage += "x:@|/%[" + std::to_string(i * 7919);
    struct Case {
        const char* name;
        std::string text;
        const char* hint;  // null: the hint stays as it is
    } cases[] = {
        {"empty", "", nullptr},
        {"only blanks", "  \t ", nullptr},
        {"host and port", "1.2.3.4:8080", OTHER},
        {"blanks around", "  1.2.3.4:8080  ", OTHER},
        {"blank inside", "1.2.3.4 :8080", INCOMPLETE},
        {"full-width colon", "1.2.3.4：8080", INCOMPLETE},
        {"full-width colon in a url", "http://1.2.3.4：8080", INCOMPLETE},
        {"IPv6 literal in a url", "http://[2001:db8::1]:8080", OTHER},
        {"bare IPv6 with port", "2001:db8::1:8080", INCOMPLETE},
        {"port 0", "1.2.3.4:0", INCOMPLETE},
        {"port 70000", "1.2.3.4:70000", INCOMPLETE},
        {"port 70000 in a url", "http://1.2.3.4:70000", INCOMPLETE},
        {"port 0 in bars", "1.2.3.4|0|u|p", INCOMPLETE},
        {"user with @", "http://shop@mail:pw@1.2.3.4:8080", OTHER},
        {"user with an encoded colon", "http://us%3Aer:pw@1.2.3.4:8080", OTHER},
        {"user with a colon in bars", "1.2.3.4|8080|us:er|pw", OTHER},
        {"socks5 with credentials", "socks5://u:p@1.2.3.4:1080", OTHER},
        {"managed url", "http://quorvik0731:pw@1.2.3.4:8080", MANAGED},
        {"managed, case and blanks in bars", "1.2.3.4|8080| QUORVIK0731 |pw", MANAGED},
        {"managed name as password only", "1.2.3.4|8080|other|quorvik0731", OTHER},
        {"password missing", "1.2.3.4|8080|user|", INCOMPLETE},
        {"half typed scheme", "socks5://", INCOMPLETE},
        {"four colon fields", "1.2.3.4:8080:u:p", INCOMPLETE},
        {"10 KB of garbage", garbage, INCOMPLETE},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const std::optional<std::string> hint = proxy_type_hint(c.text);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100)) << c.name;
        if (!c.hint) {
            EXPECT_FALSE(hint) << c.name;
        } else {
            ASSERT_TRUE(hint) << c.name;
            EXPECT_EQ(*hint, c.hint) << c.name;
        }
    }
}

ProxyEndpoint stored_proxy() {
    ProxyEndpoint p;
    p.name = "重庆静态";
    p.protocol = "http";
    p.host = "10.0.0.8";
    p.port = 8000;
    p.auth_mode = AUTH_USERNAME_PASSWORD;
    p.username = "shop";
    p.password_secret = "dpapi:c2VjcmV0";
    p.region = "重庆";
    p.status = PROXY_STATUS_OK;
    p.status_detail = "请求接口、TikTok Studio与真实谷歌浏览器均检测通过；实际地区：重庆。";
    p.last_ip = "23.1.2.3";
    p.detected_country = "China";
    p.detected_region = "Chongqing";
    p.detected_city = "Chongqing";
    p.expires_at = "2099-01-01";
    p.latency_ms = 812;
    p.last_checked = 1700000000;
    p.local_public_ip = "8.8.4.4";
    p.validated_fingerprint = p.fingerprint();
    return p;
}

TEST(ProxyEditorTexts, StoredProfileNeverShowsItsPassword) {
    ProxyEndpoint p = stored_proxy();
    EXPECT_EQ(stored_proxy_placeholder(p), "当前：http://shop:******@10.0.0.8:8000；留空表示保留");
    EXPECT_EQ(stored_proxy_type_hint(p), "代理类型：第三方代理IP配置（不会访问本软件代理后台）");
    p.username = " Quorvik0731 ";
    EXPECT_EQ(stored_proxy_type_hint(p), "代理类型：本软件代理配置（点击检测时同步白名单）");
    p.username.clear();
    p.auth_mode = AUTH_IP_WHITELIST;
    p.host = "2001:db8::1";
    EXPECT_EQ(stored_proxy_placeholder(p), "当前：http://[2001:db8::1]:8000；留空表示保留");
}

TEST(ProxyDraft, RefusalsKeepTheEditorOpenAndNeverEchoThePassword) {
    struct Case {
        const char* name;
        bool editing;
        const char* text;
        const char* title;
        const char* message;
    } cases[] = {
        {"new without text", false, "   ", "请填写代理", "请先粘贴代理地址。"},
        {"unknown form", false, "shop:Secret-99@1.2.3.4:8080", "代理格式错误",
         "无法识别代理格式。请粘贴 HTTP/SOCKS5 地址、IP|端口|用户名|密码，或 IP:端口。"},
        {"port out of range", true, "http://shop:Secret-99@1.2.3.4:70000", "代理格式错误",
         "代理地址中的端口超出 0-65535 范围：70000"},
        {"port 0", false, "1.2.3.4:0", "代理格式错误", "代理 IP/域名或端口无效。"},
        {"password without user", false, "1.2.3.4|8080||Secret-99", "代理格式错误", "代理用户名和密码必须同时存在。"},
        {"five bars", false, "1.2.3.4|8080|shop|Secret-99|x", "代理格式错误", "竖线格式应为：IP|端口|用户名|密码。"},
        {"socks4", false, "socks4://shop:Secret-99@1.2.3.4:1080", "代理格式错误", "代理协议只支持 HTTP、HTTPS 或 SOCKS5。"},
    };
    for (const Case& c : cases) {
        std::optional<ProxyEndpoint> edited;
        if (c.editing) edited = stored_proxy();
        const ProxyDraft draft = draft_proxy(edited, c.text, "");
        EXPECT_EQ(draft.refusal_title, c.title) << c.name;
        EXPECT_EQ(draft.refusal_text, c.message) << c.name;
        EXPECT_EQ(draft.refusal_text.find("Secret-99"), std::string::npos) << c.name;
    }
}

TEST(ProxyDraft, NewProfileFromAPastedLine) {
    const ProxyDraft draft = draft_proxy(std::nullopt, " socks5://shop:p%40ss@1.2.3.4:1080 ", "  ");
    ASSERT_TRUE(draft.refusal_title.empty()) << draft.refusal_text;
    const ProxyEndpoint& r = draft.record;
    EXPECT_EQ(r.name, "1.2.3.4:1080") << "an empty remark names the proxy by its address";
    EXPECT_EQ(r.protocol, "socks5");
    EXPECT_EQ(r.host, "1.2.3.4");
    EXPECT_EQ(r.port, 1080);
    EXPECT_EQ(r.auth_mode, AUTH_USERNAME_PASSWORD);
    EXPECT_EQ(r.username, "shop");
    EXPECT_TRUE(r.password_secret.empty()) << "the clear password travels beside the record";
    ASSERT_TRUE(draft.password);
    EXPECT_EQ(*draft.password, "p@ss");
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.proxy_id.size(), 32u);
    EXPECT_EQ(r.status, PROXY_STATUS_PENDING);
    EXPECT_EQ(r.status_detail, "代理地址已修改，请重新检测。");
    EXPECT_TRUE(r.expected_ip.empty());

    const ProxyDraft v6 = draft_proxy(std::nullopt, "http://[2001:DB8::1]:8080", "");
    ASSERT_TRUE(v6.refusal_title.empty()) << v6.refusal_text;
    EXPECT_EQ(v6.record.name, "[2001:db8::1]:8080");
    ASSERT_TRUE(v6.password);
    EXPECT_EQ(*v6.password, "") << "a whitelist proxy clears any stored password";
}

TEST(ProxyDraft, EditingKeepsOrResetsTheTestResults) {
    const ProxyEndpoint before = stored_proxy();
    // Only a new name: everything else, results included, stays.
    ProxyDraft renamed = draft_proxy(before, "", " 重庆二号 ");
    ASSERT_TRUE(renamed.refusal_title.empty());
    EXPECT_EQ(renamed.record.name, "重庆二号");
    EXPECT_FALSE(renamed.password) << "no new password: the stored one stays";
    EXPECT_EQ(renamed.record.password_secret, before.password_secret);
    EXPECT_EQ(renamed.record.proxy_id, before.proxy_id);
    EXPECT_EQ(renamed.record.status, PROXY_STATUS_OK);
    EXPECT_EQ(renamed.record.last_ip, "23.1.2.3");
    EXPECT_EQ(renamed.record.fingerprint(), before.fingerprint());

    // A different line: exit, detected place and expiry go, the label stays.
    ProxyDraft pasted = draft_proxy(before, "10.0.0.9|8001|shop|new-pass", "");
    ASSERT_TRUE(pasted.refusal_title.empty());
    const ProxyEndpoint& r = pasted.record;
    EXPECT_EQ(r.name, "10.0.0.9:8001");
    EXPECT_EQ(r.proxy_id, before.proxy_id);
    EXPECT_EQ(r.region, "重庆");
    for (const std::string* cleared : {&r.last_ip, &r.detected_country, &r.detected_region, &r.detected_city,
                                       &r.expires_at})
        EXPECT_TRUE(cleared->empty());
    EXPECT_EQ(r.latency_ms, 0);
    EXPECT_EQ(r.last_checked, 0);
    EXPECT_EQ(r.status, PROXY_STATUS_PENDING);
    EXPECT_EQ(r.status_detail, "代理地址已修改，请重新检测。");
    EXPECT_EQ(pasted.password.value_or("<none>"), "new-pass");
}

TEST(ProxyManagerRows, CellTextsForEveryState) {
    EXPECT_EQ(bound_groups_text({}), "0 个");
    EXPECT_EQ(bound_groups_text({"美妆"}), "1 个（美妆）");
    EXPECT_EQ(bound_groups_text({"美妆", "数码"}), "2 个（美妆、数码）");
    EXPECT_EQ(bound_groups_text({"美妆", "数码", "餐饮"}), "3 个（美妆、数码…）");

    ProxyEndpoint fresh;
    fresh.name = "新线路";
    fresh.protocol = "socks5";
    fresh.host = "10.1.1.1";
    fresh.port = 1080;
    ProxyManagerRow row = proxy_manager_row(fresh, {});
    EXPECT_EQ(row.address, "10.1.1.1:1080");
    EXPECT_EQ(row.protocol, "SOCKS5");
    for (const std::string* dash : {&row.exit_ip, &row.region, &row.checked, &row.expiry}) EXPECT_EQ(*dash, "—");
    EXPECT_EQ(row.status, "待检测");
    EXPECT_EQ(row.status_tooltip, "待检测") << "without a detail the tooltip repeats the status";
    EXPECT_FALSE(row.failed);
    EXPECT_EQ(row.groups, "0 个");

    ProxyEndpoint ok = stored_proxy();
    row = proxy_manager_row(ok, {"美妆", "数码", "餐饮"}, 1700000100);
    EXPECT_EQ(row.status, "正常 · 23.1.2.3");
    EXPECT_EQ(row.exit_ip, "23.1.2.3");
    EXPECT_EQ(row.region, "重庆");
    EXPECT_EQ(row.checked, format_test_time(1700000000));
    EXPECT_EQ(row.checked.size(), 19u);
    EXPECT_EQ(row.expiry, "2099-01-01");
    EXPECT_EQ(row.status_tooltip, ok.status_detail);
    EXPECT_EQ(row.groups, "3 个（美妆、数码…）");

    ProxyEndpoint failed = ok;
    failed.status = PROXY_STATUS_FAILED;
    failed.status_detail = "代理服务器连接超时，未能获取实际出口IP；请稍后重试或更换IP。";
    row = proxy_manager_row(failed, {});
    EXPECT_EQ(row.status, "检测失败");
    EXPECT_TRUE(row.failed);
    EXPECT_EQ(row.status_tooltip, failed.status_detail);

    ProxyEndpoint expired = ok;
    expired.expires_at = "1700000000";
    EXPECT_EQ(proxy_manager_row(expired, {}, 1700000100).status, "已过期");
    ProxyEndpoint off = ok;
    off.enabled = false;
    EXPECT_EQ(proxy_manager_row(off, {}).status, "已停用");
}

TEST(ProxyManagerRows, BoundGroupsComeFromTheStore) {
    TempDir dir;
    JsonStore store(dir / "config.json");
    store.load();
    ProxyEndpoint p = stored_proxy();
    store.upsert_proxy(p);
    for (const char* g : {"甲", "乙", "丙"}) {
        store.add_group(g);
        store.set_group_proxy(g, p.proxy_id);
    }
    const auto rows = proxy_manager_rows(store);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].groups, "3 个（甲、乙…）");
    EXPECT_EQ(rows[0].proxy_id, p.proxy_id);
}

TEST(ProxyManagerTexts, TestPassedAndDeleteQuestion) {
    ProxyTestResult result;
    result.exit_ip = "23.1.2.3";
    result.latency_ms = 640;
    EXPECT_EQ(proxy_test_passed_text(result, ""),
              "本机公网IP：未返回\n实际出口IP：23.1.2.3\n识别地区：未识别\n连接耗时：640 ms\n有效期：接口未返回\n"
              "白名单、TikTok Studio、真实 Chrome 出口：全部通过");
    result.public_ip = "8.8.4.4";
    result.expires_at = "2099-01-01";
    EXPECT_EQ(proxy_test_passed_text(result, "重庆"),
              "本机公网IP：8.8.4.4\n实际出口IP：23.1.2.3\n识别地区：重庆\n连接耗时：640 ms\n有效期：2099-01-01\n"
              "白名单、TikTok Studio、真实 Chrome 出口：全部通过");
    EXPECT_EQ(delete_proxy_question("线路A", {}, {}), "确定删除“线路A”吗？");
    const std::string after = "。删除后这些账号将被阻止启动，不会改用本机直连；请为分组重新设置代理，或在分组管理中明确选择本机直连。";
    EXPECT_EQ(delete_proxy_question("线路A", {"美妆", "数码"}, {"小店日常", "数码小白"}),
              "确定删除“线路A”吗？\n\n该代理当前绑定 2 个分组（美妆、数码），涉及 2 个账号（小店日常、数码小白）" + after);
    EXPECT_EQ(delete_proxy_question("线路A", {}, {"散号"}), "确定删除“线路A”吗？\n\n该代理当前涉及 1 个账号（散号）" + after);
    std::vector<std::string> many;
    for (int i = 1; i <= 12; ++i) many.push_back("号" + std::to_string(i));
    EXPECT_EQ(delete_proxy_question("线路A", {"大组"}, many),
              "确定删除“线路A”吗？\n\n该代理当前绑定 1 个分组（大组），涉及 12 个账号（号1、号2、号3、号4、号5、号6、号7、号8、号9、号10…）" +
                  after);
}

}  // namespace
}  // namespace orvane
