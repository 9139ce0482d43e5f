#include "store/json_store.h"

#include "common/app_error.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <set>
#include <thread>

using namespace orvane;
using orvane::testing::read_text;
using orvane::testing::TempDir;
using orvane::testing::write_text;

using orvane::testing::error_of;

namespace {

// The config path lies in an "assets" folder that the fixture does not create, so a test that
// starts with JsonStore store(config()) sees a first start with no document. dir_ is a member and
// therefore outlives the stores a test body declares, which may still write while they are
// destroyed.
class Store : public ::testing::Test {
protected:
    std::filesystem::path config() const { return dir_.path() / "assets" / "config.json"; }
    // Parses the file afresh on each call, so an expectation on saved() is about what reached the
    // disk and not about the store's memory. A file that is missing or half written makes the test
    // fail here.
    Json saved() const { return Json::parse(read_text(config())); }
    // The text must be on disk before the constructor runs, because loading, repairing and the
    // first write back all happen there. Calling it again in one test replaces the earlier
    // document.
    std::unique_ptr<JsonStore> open_with(const std::string& text) {
        write_text(config(), text);
        return std::make_unique<JsonStore>(config());
    }
    // The profile folder is what identifies an account to upsert_account, delete_account and
    // set_accounts_group. Two calls with the same dir therefore describe one account even if the
    // names differ, and tests that need separate accounts must pass different dirs.
    Account account(const std::string& name, const std::string& dir, const std::string& group = DEFAULT_GROUP,
                    const std::string& proxy = "") {
        Account a;
        a.name = name;
        a.group = group;
        a.profile_dir = (dir_.path() / dir).string();
        a.port = 11555;
        a.proxy_id = proxy;
        return a;
    }
    // No proxy_id is set here. Tests read p.proxy_id after upsert_proxy(p) and rely on that call
    // filling it in through its argument; a second upsert of the same object then replaces the
    // entry instead of adding one.
    ProxyEndpoint proxy(const std::string& name) {
        ProxyEndpoint p;
        p.name = name;
        p.protocol = "http";
        p.host = "127.0.0.1";
        p.port = 8080;
        return p;
    }
    TempDir dir_;
};

// Returns the keys in iteration order, which makes the comparisons below sensitive to order. They
// hold because Json keeps insertion order: "accounts", "proxy_profiles", "groups" is not
// alphabetical, so a type that sorts its keys would fail them.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace

TEST_F(Store, DefaultDocumentAndSaveFormat) {
    JsonStore store(config());
    EXPECT_FALSE(std::filesystem::exists(config()));  // nothing to repair, nothing written
    store.add_group("直播组");
    std::string text = read_text(config());
    // The line break and two spaces before the key pin both the indentation and the key's place at
    // the top level of the document.
    EXPECT_NE(text.find("\n  \"accounts\": []"), std::string::npos);
    EXPECT_NE(text.find("\"直播组\""), std::string::npos);  // UTF-8, not \u escapes
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "assets" / "config.tmp"));
    EXPECT_EQ(keys_of(saved()),
              (std::vector<std::string>{"accounts", "proxy_profiles", "groups", "group_proxy_bindings",
                                        "group_proxy_enabled", "settings", "task_progress", "task_daily_counts",
                                        "task_errors", "task_batches", "violation_settings"}));
    EXPECT_EQ(saved()["settings"]["max_workers"], 5);
    EXPECT_EQ(saved()["settings"]["managed_proxy_username"], "quorvik0731");
}

TEST_F(Store, UnknownKeysAreCarriedUnchanged) {
    auto store = open_with(R"({"zzz": {"a": [1, 2]}, "settings": {"custom": "值", "headless": false},
                               "violation_settings": {"x": 1}})");
    store->add_group("g");
    Json doc = saved();
    EXPECT_EQ(doc["zzz"], Json::parse(R"({"a": [1, 2]})"));
    EXPECT_EQ(doc["settings"]["custom"], "值");
    EXPECT_EQ(doc["settings"]["headless"], false);
    EXPECT_EQ(doc["violation_settings"]["x"], 1);
    EXPECT_FALSE(doc["settings"].contains("proxy_service_url"));  // settings replaced as a whole
    // The loaded settings held just two keys and were not filled up from the defaults, so this
    // address comes from the getter at the time of reading. Code that reads the raw document
    // instead of the getter has to expect the key to be absent.
    EXPECT_EQ(store->proxy_service_config().url, DEFAULT_PROXY_SERVICE_URL);
    EXPECT_FALSE(store->headless());
}

TEST_F(Store, InvalidJsonFailsAndIsNeverOverwritten) {
    const std::string broken = "{\"accounts\": [ {\"name\": \"a\",, ]";
    write_text(config(), broken);
    std::string message = error_of([&] { JsonStore store(config()); });
    EXPECT_NE(message.find("配置文件不是有效的 JSON"), std::string::npos) << message;
    EXPECT_EQ(read_text(config()), broken);
    // This text is valid JSON but its top level is an array, so it passes the parser and has to be
    // refused by a check on the shape. Accepting it would let the next save replace the user's
    // file.
    write_text(config(), "[1, 2]");
    EXPECT_NE(error_of([&] { JsonStore store(config()); }), "(no error)");
    EXPECT_EQ(read_text(config()), "[1, 2]");
}

TEST_F(Store, MaxWorkersIsReadAsAClampedWholeNumber) {
    // Values are limited to 1 through 24, and 5 stands in for what is not a number. So 0 becomes
    // 1, 100 becomes 24, 7.9 is cut to 7, and the text "12" counts as 12, while "abc", null and
    // true give 5. The long integers lie at or just past the 64-bit limits: 18446744073709551615
    // is the largest unsigned value and -9223372036854775809 is one below the smallest signed one.
    struct Case {
        const char* value;
        int expected;
    } cases[] = {{"0", 1}, {"100", 24}, {"\"abc\"", 5}, {"7.9", 7}, {"\"12\"", 12}, {"null", 5}, {"true", 5},
                 // Out of every integer range: clamped like 100, never converted blindly.
                 {"1e300", 24}, {"-1e300", 1}, {"100.0", 24}, {"18446744073709551615", 24},
                 {"-9223372036854775809", 1}, {"\"99999999999999999999999\"", 24}, {"\"-99999999999999999999\"", 1}};
    for (const auto& c : cases) {
        // The value is pasted in as raw JSON, which is why the text cases in the table carry their
        // own escaped quotes.
        auto store = open_with(std::string(R"({"settings": {"max_workers": )") + c.value + "}}");
        EXPECT_EQ(store->max_workers(), c.expected) << c.value;
        // The repaired number must also replace the original in the document itself, so that code
        // reading the raw settings sees the same value as max_workers().
        EXPECT_EQ(store->data_copy()["settings"]["max_workers"], c.expected) << c.value;
    }
}

// The JSON reader reports a number beyond a double's range as its own kind
// of error, not a syntax error; the file must still be refused, not crash
// the start.
TEST_F(Store, NumbersBeyondEveryRangeAreRefusedAndLeftAsTheyAre) {
    // Unlike 1e300 in the test above, which still fits a double and is clamped, these exponents do
    // not fit. The second text shows that clamping cannot rescue such a number even under
    // max_workers, because reading fails before any setting is looked at.
    for (const std::string text : {"3E73309", R"({"settings": {"max_workers": 1e99999}})", "-1e400"}) {
        write_text(config(), text);
        std::string message = error_of([&] { JsonStore store(config()); });
        EXPECT_NE(message.find("配置文件不是有效的 JSON，程序没有改动它"), std::string::npos) << text << ": " << message;
        EXPECT_EQ(read_text(config()), text);
    }
}

TEST_F(Store, DeeplyNestedDocumentsAreRefusedAndLeftAsTheyAre) {
    // The outer object and a container passed as inner take one level each, hence depth - 2
    // brackets between them: for 64 levels that is 1 + 62 + 1. A plain value such as "1" as inner
    // adds no level, so the text is then one level shallower than depth says.
    auto nested = [](int depth, const std::string& inner) {
        return R"({"violation_settings": )" + std::string(depth - 2, '[') + inner + std::string(depth - 2, ']') +
               "}";
    };
    // The top-level object counts as the first level.
    const std::string at_limit = nested(MAX_DOCUMENT_DEPTH, "{}");
    write_text(config(), at_limit);
    EXPECT_EQ(error_of([&] { JsonStore store(config()); }), "(no error)");

    // The first case is one past the limit, so together with the accepted text above it fixes the
    // exact boundary. The last case has no closing bracket at all, yet the message must speak of
    // nesting: the depth has to be noticed before the missing end is.
    struct Case {
        const char* name;
        std::string text;
    } refused[] = {
        {"one level too deep", nested(MAX_DOCUMENT_DEPTH + 1, "{}")},
        {"100,000 levels", nested(100000, "1")},
        {"unbalanced", std::string(200000, '[')},
    };
    for (const Case& c : refused) {
        write_text(config(), c.text);
        std::string message = error_of([&] { JsonStore store(config()); });
        EXPECT_NE(message.find("配置文件不是有效的 JSON，程序没有改动它"), std::string::npos) << c.name;
        EXPECT_NE(message.find("嵌套超过 64 层"), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(read_text(config()), c.text) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir_.path() / "assets" / "config.tmp")) << c.name;
    }

    // Brackets inside texts are not nesting.
    const std::string brackets = std::string(500, '[') + "\\\"{{{" + std::string(500, '{');
    // In the JSON text the quote in the middle is escaped, so the string goes on after it. A scan
    // that took it for the end of the string would count the 3 + 500 braces that follow as nesting
    // and refuse a valid document.
    auto store = open_with(R"({"settings": {"note": ")" + brackets + R"("}})");
    EXPECT_EQ(store->settings()["note"], std::string(500, '[') + "\"{{{" + std::string(500, '{'));
}

// A task's settings may carry values from outside (cloud listings): one that
// would nest the document too deep is refused before anything changes, so the
// next start still reads the document and later saves still work.
TEST_F(Store, AValueNestedTooDeepIsRefusedBeforeAnyChange) {
    // Builds exactly depth arrays inside one another: nested(1) is an empty array, and each pass
    // of the loop wraps one more around it.
    auto nested = [](int depth) {
        Json value = Json::array();
        for (int i = 1; i < depth; ++i) value = Json::array({value});
        return value;
    };
    JsonStore store(config());
    store.add_group("甲");
    const std::string before = read_text(config());
    // The settings object sits at level 4: document, "task_batches", entry.
    const Json fits = {{"cloud_items", nested(MAX_DOCUMENT_DEPTH - 4)}};
    // The value of "cloud_items" starts at level 5. With a limit of 64, the 60 arrays in fits end
    // at level 64 and are allowed, while the 61 here end at level 65.
    const Json too_deep = {{"cloud_items", nested(MAX_DOCUMENT_DEPTH - 3)}};
    // Each entry reaches the document by a different call, and each must check the depth itself. A
    // setting's value starts at level 3, so MAX_DOCUMENT_DEPTH - 1 arrays end one level too deep.
    // The update names a batch that was never registered, and the nesting is still what it
    // reports.
    const std::vector<std::pair<std::string, std::function<void()>>> refused = {
        {"register", [&] { store.register_task_batch("云端", {"云端.xlsx"}, "顺序发布", 1, too_deep); }},
        {"update", [&] { store.update_task_batch_settings("云端.xlsx", too_deep, "顺序发布", 1); }},
        {"setting", [&] { store.set_ai_copy_configs(nested(MAX_DOCUMENT_DEPTH - 1)); }},
    };
    for (const auto& [name, call] : refused) {
        std::string message = error_of(call);
        EXPECT_NE(message.find("嵌套超过 64 层"), std::string::npos) << name << ": " << message;
        EXPECT_EQ(read_text(config()), before) << name;
        // The file check alone would miss a value that was put into memory before the refusal; the
        // next save would then write it out.
        EXPECT_TRUE(store.task_batch("云端.xlsx").empty()) << name;
    }
    store.add_group("乙");  // later saves are not blocked
    store.register_task_batch("云端", {"云端.xlsx"}, "顺序发布", 1, fits);
    // Level 1 is the document and level 2 the settings, so these arrays fill the remaining levels
    // exactly. Reopening then proves that a document the store agreed to save is also one it
    // agrees to load.
    store.set_ai_copy_configs(nested(MAX_DOCUMENT_DEPTH - 2));
    JsonStore reopened(config());
    EXPECT_EQ(json_nesting_depth(reopened.data_copy()), MAX_DOCUMENT_DEPTH);
    EXPECT_EQ(reopened.groups().back(), "乙");
}

TEST_F(Store, SettingsTableGivesDefaultsRepairsAndTypedAccess) {
    // A new document's "settings": the file format's keys, in its order.
    EXPECT_EQ(keys_of(JsonStore::default_document()["settings"]),
              (std::vector<std::string>{"max_workers", "headless", "proxy_service_enabled", "proxy_service_url",
                                        "managed_proxy_username", "ai_copy_configs"}));

    auto store = open_with(R"({"settings": {"max_workers": "40", "headless": "false", "ai_copy_configs": {"x": 1},
                                            "proxy_service_url": "  ", "custom": [1]}})");
    // Load repairs: the clamped worker count is stored back; the proxy
    // service switch is added; a misshapen list is read as empty but kept.
    Json stored = store->data_copy()["settings"];
    EXPECT_EQ(stored["max_workers"], 24);
    EXPECT_EQ(stored["proxy_service_enabled"], true);
    EXPECT_EQ(stored["ai_copy_configs"], Json::parse(R"({"x": 1})"));
    EXPECT_FALSE(stored.contains("managed_proxy_username"));
    EXPECT_FALSE(stored.contains("chrome_path"));

    EXPECT_EQ(store->max_workers(), 24);
    EXPECT_FALSE(store->headless());
    EXPECT_EQ(store->ai_copy_configs(), Json::array());
    EXPECT_EQ(store->proxy_service_config().url, DEFAULT_PROXY_SERVICE_URL);
    // settings() is a merged view: stored values in their repaired reading, plus defaults for keys
    // the file lacks. That is why managed_proxy_username appears here although the stored object
    // has none, and why unknown keys such as "custom" still come through.
    Json settings = store->settings();
    EXPECT_EQ(settings["headless"], false);
    EXPECT_EQ(settings["managed_proxy_username"], DEFAULT_MANAGED_PROXY_USERNAME);
    EXPECT_EQ(settings["custom"], Json::array({1}));
    EXPECT_FALSE(settings.contains("chrome_path"));  // not stored, not invented
    EXPECT_THROW(store->setting("no_such_key"), std::out_of_range);

    // Writers: one save per call, a value of another shape changes nothing.
    store->set_run_options(0, true);
    // set_run_options clamps its worker count, so 0 is stored as 1. set_setting below is stricter
    // and refuses a value outside the range.
    EXPECT_EQ(saved()["settings"]["max_workers"], 1);
    EXPECT_EQ(saved()["settings"]["headless"], true);
    const std::string before = read_text(config());
    // 25 is one above the allowed maximum. The text "7" and the number 1 for headless are refused
    // for their type, although loading does accept a number or a switch written as text. Leniency
    // applies to files, not to callers.
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
             {"max_workers", 25}, {"max_workers", "7"}, {"headless", 1}, {"ai_copy_configs", Json::object()},
             {"chrome_path", 3}}) {
        EXPECT_NE(error_of([&] { store->set_setting(key, value); }), "(no error)") << key;
        EXPECT_EQ(read_text(config()), before) << key;
    }
    EXPECT_THROW(store->set_setting("no_such_key", 1), std::out_of_range);
    store->set_ai_copy_configs(Json::parse(R"([{"provider": "DeepSeek", "api_key": "dpapi:AAAA"}])"));
    store->set_setting("chrome_path", " /opt/chrome ");
    JsonStore reopened(config());
    EXPECT_EQ(reopened.ai_copy_configs()[0]["provider"], "DeepSeek");
    EXPECT_EQ(reopened.setting("chrome_path"), "/opt/chrome");
    // Still the 1 from set_run_options: none of the refused calls left a trace, and the later
    // saves carried the value along.
    EXPECT_EQ(reopened.max_workers(), 1);
}

TEST_F(Store, MissingEnabledFlagFollowsTheBinding) {
    // "老分组" is named only by its account, so loading adds no flag for it.
    Json doc = {{"accounts", Json::array({{{"name", "a"}, {"group", "老分组"}, {"profile_dir", "/p/a"}}})},
                {"group_proxy_bindings", {{"老分组", "p1"}, {"空绑定", ""}}},
                {"group_proxy_enabled", Json::object()}};
    auto store = open_with(doc.dump());
    // The rest of the test means nothing if loading has filled in the flag, so this precondition
    // stops it early.
    ASSERT_FALSE(store->data_copy()["group_proxy_enabled"].contains("老分组"));
    Account a = store->accounts()[0];
    EXPECT_TRUE(store->is_group_proxy_enabled("老分组"));
    EXPECT_EQ(store->effective_proxy_id(a), "p1");
    // Only the local copy changes; effective_proxy_id works from the group and proxy of the
    // account it is given. This group's binding is empty, so its missing flag reads as off, and
    // the account's "own" proxy is not used as a fallback.
    a.group = "空绑定";
    a.proxy_id = "own";
    EXPECT_FALSE(store->is_group_proxy_enabled("空绑定"));
    EXPECT_EQ(store->effective_proxy_id(a), "");
}

TEST_F(Store, LoadMergesRowsOfOneProfileAndSavesAtOnce) {
    std::string dir = (dir_.path() / "账号1").string();
    Json doc = {{"accounts", Json::array({
                                 {{"name", "老名字"}, {"profile_dir", dir}, {"followers", "10"}, {"status_detail", "x"}},
                                 {{"name", "其他"}, {"profile_dir", dir + "0"}},
                                 {{"name", "未知"}, {"profile_dir", dir + "//./"}, {"followers", "20"},
                                  {"status_detail", ""}, {"tiktok_id", "未读取到"}},
                                 "not an object",
                             })}};
    // The third row's path ends in "//./" and names the same folder as the first, so the two
    // become one account at the first one's place. The second path merely starts with the same
    // characters and must stay separate, which rules out comparing by prefix.
    auto store = open_with(doc.dump());
    auto accounts = store->accounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].name, "老名字");
    // In a merge the later row wins wherever it has a real value, so 20 replaces 10. Empty texts
    // and the placeholders "未知" and "未读取到" do not count as values, which is why the name and
    // status_detail of the first row survive.
    EXPECT_EQ(accounts[0].followers, "20");
    EXPECT_EQ(accounts[0].status_detail, "x");
    EXPECT_EQ(accounts[0].tiktok_id, "");
    EXPECT_EQ(accounts[1].name, "其他");
    EXPECT_EQ(saved()["accounts"].size(), 2u);  // written back immediately
}

TEST_F(Store, DeduplicationByProfileAndPlatformId) {
    Json rows = Json::array({
        {{"name", "A"}, {"profile_dir", "/p/a"}, {"tiktok_id", "111"}},
        {{"name", "B"}, {"profile_dir", "/p/b"}, {"tiktok_id", "222"}},
        {{"name", "C"}, {"profile_dir", "/p/c"}, {"tiktok_id", "未读取到"}},
        {{"name", "D"}, {"profile_dir", "/p/d"}, {"tiktok_id", "未读取到"}},
        // profile of B, platform id of A: merges into A (first), B disappears
        {{"name", "E"}, {"profile_dir", "/p/b"}, {"tiktok_id", "111"}},
        {{"name", "F"}, {"tiktok_id", " 111 "}},
    });
    // A placeholder id identifies nobody, so C and D stay apart although theirs are equal. E
    // matches B by folder and A by id, which joins all three at A's position. F has no folder, but
    // its id matches once the spaces are trimmed, so it joins them too: six rows become three.
    Json out = JsonStore::deduplicate_accounts(rows);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["name"], "F");
    // F brought no folder, so the one from E remains. It is "/p/b" and not "/p/a" because E was
    // merged over A.
    EXPECT_EQ(out[0]["profile_dir"], "/p/b");
    EXPECT_EQ(out[1]["name"], "C");
    EXPECT_EQ(out[2]["name"], "D");
}

TEST_F(Store, UpsertMergesAndNeverEmptiesAField) {
    JsonStore store(config());
    Account a = account("甲", "p1", DEFAULT_GROUP, "px");
    a.status_detail = "详情";
    store.upsert_account(a);
    // The copy keeps the profile folder, so the upsert finds the stored account. Its empty fields
    // and placeholder name must not erase known values; as a result an upsert cannot be used to
    // clear a field.
    Account update = a;
    update.status_detail = "";
    update.proxy_id = "";
    update.name = "未读取到";
    update.followers = "1.2万";
    store.upsert_account(update);
    auto all = store.accounts();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "甲");
    EXPECT_EQ(all[0].status_detail, "详情");
    EXPECT_EQ(all[0].proxy_id, "px");
    EXPECT_EQ(all[0].followers, "1.2万");
    store.upsert_account(account("乙", "p2"));
    EXPECT_EQ(store.accounts().size(), 2u);
    store.delete_account(a.profile_dir);
    ASSERT_EQ(store.accounts().size(), 1u);
    EXPECT_EQ(store.accounts()[0].name, "乙");
}

TEST_F(Store, GroupsListAndErrors) {
    Json doc = {{"groups", {"未分组", " A ", "A", "B"}},
                {"accounts", Json::array({{{"name", "x"}, {"profile_dir", "/x"}, {"group", "C"}},
                                          {{"name", "y"}, {"profile_dir", "/y"}, {"group", ""}}})}};
    auto store = open_with(doc.dump());
    // " A " and "A" are one group after trimming. "C" appears in no list and is picked up from an
    // account, which is also why adding it below fails as a duplicate. The account with an empty
    // group adds nothing.
    EXPECT_EQ(store->groups(), (std::vector<std::string>{"未分组", "A", "B", "C"}));
    EXPECT_EQ(error_of([&] { store->add_group("  "); }), "分组名称不能为空。");
    EXPECT_EQ(error_of([&] { store->add_group("C"); }), "该分组已经存在。");
    EXPECT_EQ(error_of([&] { store->rename_group("未分组", "X"); }), "“未分组”是系统默认分组，不能重命名。");
    EXPECT_EQ(error_of([&] { store->delete_group("未分组"); }), "“未分组”是系统默认分组，不能删除。");
    EXPECT_EQ(error_of([&] { store->rename_group("B", "C"); }), "该分组已经存在。");
    EXPECT_EQ(error_of([&] { store->rename_group("B", ""); }), "分组名称不能为空。");
    // Renaming a group to its own name has to be recognised before the check for an existing name,
    // which would otherwise refuse it.
    EXPECT_EQ(error_of([&] { store->rename_group("B", "B"); }), "(no error)");
    EXPECT_EQ(error_of([&] { store->set_accounts_group({"/x"}, "Z"); }), "目标分组不存在。");
    EXPECT_EQ(error_of([&] { store->set_group_proxy("Z", ""); }), "目标分组不存在。");
    EXPECT_EQ(error_of([&] { store->set_group_proxy("B", "nope"); }), "目标代理IP不存在。");
    EXPECT_EQ(error_of([&] { store->set_group_proxy_enabled("B", true); }), "请先为该分组设置代理IP。");
}

TEST_F(Store, LoadDerivesBindingsFromTheAccounts) {
    Json doc = {{"groups", {"未分组", "混合", "同一", "空组"}},
                {"accounts", Json::array({
                                 {{"name", "a"}, {"profile_dir", "/a"}, {"group", "混合"}, {"proxy_id", "p1"}},
                                 {{"name", "b"}, {"profile_dir", "/b"}, {"group", "混合"}, {"proxy_id", "p2"}},
                                 {{"name", "c"}, {"profile_dir", "/c"}, {"group", "同一"}, {"proxy_id", "p3"}},
                             })}};
    auto store = open_with(doc.dump());
    auto bindings = store->group_proxy_bindings();
    // A group gets a binding from its accounts if they agree on one proxy. Here p1 and p2 differ,
    // so there is no entry at all, which is not the same as the empty entry a group without
    // accounts receives.
    EXPECT_EQ(bindings.count("混合"), 0u);
    EXPECT_EQ(bindings.at("同一"), "p3");
    EXPECT_EQ(bindings.at("空组"), "");
    EXPECT_EQ(bindings.at("未分组"), "");
    EXPECT_FALSE(store->is_group_proxy_enabled("空组"));
    EXPECT_TRUE(store->is_group_proxy_enabled("同一"));
    auto accounts = store->accounts();
    // With no binding entry for the group, each account falls back to its own proxy. An empty
    // entry would have given them none, so writing "" for this group during loading would cut both
    // accounts off from their proxies.
    EXPECT_EQ(store->effective_proxy_id(accounts[0]), "p1");
    EXPECT_EQ(store->effective_proxy_id(accounts[1]), "p2");
    EXPECT_EQ(store->effective_proxy_id(accounts[2]), "p3");
    EXPECT_EQ(store->group_proxy_id("混合"), "");
}

TEST_F(Store, BoundButDisabledGroupGivesNoProxyAtAll) {
    JsonStore store(config());
    ProxyEndpoint p = proxy("p");
    store.upsert_proxy(p);
    store.add_group("G");
    store.upsert_account(account("a", "a", "G"));
    store.set_group_proxy("G", p.proxy_id);
    EXPECT_EQ(store.effective_proxy_id(store.accounts()[0]), p.proxy_id);
    // Binding a group also writes the proxy into its accounts. Switching the group off below
    // leaves the binding in place and changes the result of effective_proxy_id.
    EXPECT_EQ(store.accounts()[0].proxy_id, p.proxy_id);
    store.set_group_proxy_enabled("G", false);
    EXPECT_EQ(store.effective_proxy_id(store.accounts()[0]), "");
    // An account without a group belongs to the default group and its switch.
    store.set_group_proxy(DEFAULT_GROUP, p.proxy_id);
    store.set_group_proxy_enabled(DEFAULT_GROUP, false);
    // This account is not stored. It carries a proxy of its own, so an empty result can come only
    // from the default group's switch.
    Account loose = account("b", "b", "", p.proxy_id);
    EXPECT_EQ(store.effective_proxy_id(loose), "");
}

TEST_F(Store, SetGroupProxyEmptyUnbindsAndClearsOwnProxies) {
    JsonStore store(config());
    ProxyEndpoint p = proxy("p");
    store.upsert_proxy(p);
    store.upsert_account(account("a", "a", ""));
    store.set_group_proxy(DEFAULT_GROUP, p.proxy_id);
    EXPECT_EQ(store.accounts()[0].proxy_id, p.proxy_id);
    EXPECT_EQ(store.groups_for_proxy(p.proxy_id), std::vector<std::string>{DEFAULT_GROUP});
    store.set_group_proxy(DEFAULT_GROUP, "");
    EXPECT_EQ(store.accounts()[0].proxy_id, "");
    // Unbinding turns the switch off as well. Deleting the bound proxy, tested further down,
    // clears the binding but leaves the switch on.
    EXPECT_FALSE(store.is_group_proxy_enabled(DEFAULT_GROUP));
    EXPECT_EQ(saved()["group_proxy_bindings"][DEFAULT_GROUP], "");
}

TEST_F(Store, RenameAndDeleteGroupMoveAccountsAndBindings) {
    JsonStore store(config());
    ProxyEndpoint p = proxy("p"), q = proxy("q");
    store.upsert_proxy(p);
    store.upsert_proxy(q);
    store.add_group("A");
    store.add_group("B");
    store.upsert_account(account("a", "a", "A"));
    store.set_group_proxy("A", p.proxy_id);
    // The default group gets a different proxy so that the deletion below can show which one the
    // moved account ends up with: it takes q from its new group and does not keep p.
    store.set_group_proxy(DEFAULT_GROUP, q.proxy_id);
    store.rename_group("A", "甲");
    EXPECT_EQ(store.groups(), (std::vector<std::string>{"未分组", "甲", "B"}));
    EXPECT_EQ(store.accounts()[0].group, "甲");
    // The renamed key keeps its place between the other two. Erasing the old key and appending the
    // new one would put it last.
    EXPECT_EQ(keys_of(saved()["group_proxy_bindings"]), (std::vector<std::string>{"未分组", "甲", "B"}));
    EXPECT_TRUE(store.is_group_proxy_enabled("甲"));
    store.delete_group("甲");
    EXPECT_EQ(store.accounts()[0].group, DEFAULT_GROUP);
    EXPECT_EQ(store.accounts()[0].proxy_id, q.proxy_id);
    EXPECT_EQ(saved()["group_proxy_bindings"].count("甲"), 0u);
    EXPECT_EQ(saved()["group_proxy_enabled"].count("甲"), 0u);
}

TEST_F(Store, DeleteProxyClearsAccountsAndBindings) {
    JsonStore store(config());
    ProxyEndpoint p = proxy("p");
    store.upsert_proxy(p);
    store.add_group("G");
    store.upsert_account(account("a", "a", "G"));
    store.set_group_proxy("G", p.proxy_id);
    p.name = "renamed";
    store.upsert_proxy(p);
    ASSERT_EQ(store.proxies().size(), 1u);
    EXPECT_EQ(store.proxies()[0].name, "renamed");
    store.delete_proxy(p.proxy_id);
    EXPECT_TRUE(store.proxies().empty());
    // The bindings stay: the accounts are blocked, not made direct.
    EXPECT_EQ(store.accounts()[0].proxy_id, p.proxy_id);
    EXPECT_EQ(store.group_proxy_bindings().at("G"), p.proxy_id);
    EXPECT_EQ(store.accounts_using_proxy(p.proxy_id), std::vector<std::string>{"a"});
    EXPECT_TRUE(saved()["group_proxy_enabled"]["G"].get<bool>());  // the switch stays as it was
}

TEST_F(Store, SetAccountsGroupTakesTheGroupsProxy) {
    JsonStore store(config());
    ProxyEndpoint p = proxy("p");
    store.upsert_proxy(p);
    store.add_group("G");
    store.set_group_proxy("G", p.proxy_id);
    Account a = account("a", "a"), b = account("b", "b");
    store.upsert_account(a);
    store.upsert_account(b);
    store.set_accounts_group({a.profile_dir}, "G");
    auto all = store.accounts();
    EXPECT_EQ(all[0].group, "G");
    EXPECT_EQ(all[0].proxy_id, p.proxy_id);
    EXPECT_EQ(all[1].group, DEFAULT_GROUP);
}

TEST_F(Store, ProxyServiceUrlRules) {
    JsonStore store(config());
    struct Case {
        const char* url;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {"https://auth.example.com//", "https://auth.example.com"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://localhost:9", "http://localhost:9"},
        {"http://[::1]:9", "http://[::1]:9"},
        {"https://localhost", "https://localhost"},
        {"http://auth.example.com", nullptr},
        {"http://127.0.0.1.evil.com", nullptr},
        {"ftp://localhost", nullptr},
        {"auth.example.com", nullptr},
    };
    // Plain HTTP is accepted for loopback hosts alone, and the whole host name has to match:
    // 127.0.0.1.evil.com begins like a loopback address and is refused. The address is checked
    // even though the service is being switched off in these calls.
    for (const auto& c : cases) {
        std::string err = error_of([&] { store.set_proxy_service_config(false, c.url, " 用户 "); });
        if (c.stored) {
            EXPECT_EQ(err, "(no error)") << c.url;
            EXPECT_EQ(store.proxy_service_config().url, c.stored);
            EXPECT_EQ(store.proxy_service_config().managed_username, "用户");
            EXPECT_FALSE(store.proxy_service_config().enabled);
        } else {
            EXPECT_EQ(err, "本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。") << c.url;
        }
    }
    // Trimming the spaces and the trailing slashes leaves nothing, so this counts as a missing
    // address and gets its own message instead of the one about HTTPS.
    EXPECT_EQ(error_of([&] { store.set_proxy_service_config(true, " // "); }), "请填写代理授权服务地址。");
    store.set_proxy_service_config(true, "https://x.example", "");
    EXPECT_EQ(store.proxy_service_config().managed_username, "quorvik0731");
}

TEST_F(Store, HandEditedDocumentWithWrongTypesLoadsWithoutLosingRows) {
    auto store = open_with(R"({
        "accounts": {"k1": {"name": 5, "profile_dir": "/a", "port": "x"}, "k2": {"name": "b", "profile_dir": "/b"}},
        "proxy_profiles": [{"name": "p", "port": "8080", "proxy_id": "abc"}, 7],
        "groups": "直播",
        "group_proxy_bindings": [],
        "group_proxy_enabled": "yes",
        "settings": 3
    })");
    // "accounts" is an object here, and its values are taken as the rows. The name 5 becomes text,
    // and a port that is not a number becomes 0 without costing the row.
    auto accounts = store->accounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].name, "5");
    EXPECT_EQ(accounts[0].port, 0);
    ASSERT_EQ(store->proxies().size(), 1u);
    EXPECT_EQ(store->proxies()[0].port, 8080);
    // A single text in place of the list is read as one group name, with the default group put in
    // front.
    EXPECT_EQ(store->groups(), (std::vector<std::string>{"未分组", "直播"}));
    EXPECT_EQ(store->max_workers(), 5);
    store->add_group("新");
    EXPECT_EQ(saved()["proxy_profiles"].size(), 2u);  // the stray value stays in the file
}

TEST_F(Store, ConcurrentReadersAndWritersDoNotCrash) {
    JsonStore store(config());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                for (const auto& a : store.accounts()) (void)store.effective_proxy_id(a);
                (void)store.groups();
                (void)store.proxies();
            }
        });
    for (int i = 0; i < 60; ++i) store.upsert_account(account("a" + std::to_string(i), "p" + std::to_string(i)));
    // The readers loop until this flag is set, so it must come before the joins or they would wait
    // forever.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(store.accounts().size(), 60u);
    EXPECT_EQ(JsonStore(config()).accounts().size(), 60u);
}

TEST_F(Store, ABatchWritesItsChangesOnceAtItsEnd) {
    JsonStore store(config());
    store.add_group("旧组");
    const std::string before = read_text(config());
    {
        JsonStore::SaveBatch outer(store);
        store.set_task_progress("任务A.xlsx", {0, 1}, 3);
        {
            // Batches nest, and closing the inner one writes nothing: the file is compared after
            // this scope has ended. The outer batch decides when all the changes reach the disk
            // together.
            JsonStore::SaveBatch inner(store);
            store.add_task_daily_published("任务A.xlsx", 2, "甲");
        }
        store.add_group("新组");
        EXPECT_EQ(read_text(config()), before) << "nothing is written while a batch is open";
        EXPECT_EQ(store.task_progress("任务A.xlsx", 3).completed, (std::vector<int>{0, 1})) << "reads see the changes";
        outer.finish();
        const Json written = saved();
        EXPECT_EQ(written["task_progress"]["任务A.xlsx"]["completed"], Json::array({0, 1}));
        EXPECT_NE(read_text(config()).find("\"新组\""), std::string::npos);
        store.add_group("批后");  // the finished batch defers nothing more
        EXPECT_NE(read_text(config()).find("\"批后\""), std::string::npos);
    }
    // Another thread waits for the batch instead of writing half of it.
    std::atomic<bool> wrote{false};
    std::thread other;
    {
        JsonStore::SaveBatch batch(store);
        store.add_group("批内");
        // The thread object is declared outside the batch's scope and joined after it. Joining
        // inside would hang, since the thread waits for the batch to end and the batch would wait
        // for the thread.
        other = std::thread([&] {
            store.add_group("别的线程");
            wrote = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(wrote.load());
    }
    other.join();
    EXPECT_NE(read_text(config()).find("\"别的线程\""), std::string::npos);
}

TEST_F(Store, ABatchWrittenBehindLandsInOrderAndNeverGoesBack) {
    {
        JsonStore store(config());
        {
            JsonStore::SaveBatch batch(store, JsonStore::Write::behind);
            store.set_task_progress("任务A.xlsx", {0}, 3);
        }
        store.flush();
        EXPECT_EQ(saved()["task_progress"]["任务A.xlsx"]["completed"], Json::array({0}));

        // Writes behind and at once mixed as the window mixes them (polls
        // and operator actions): the disk ends at the newest document and no
        // older one ever replaces a newer one that was already written.
        std::atomic<bool> done{false};
        std::atomic<int> went_back{0};
        std::thread watcher([&] {
            int last = 0;
            while (!done) {
                Json doc;
                try {
                    doc = Json::parse(read_text(config()));
                } catch (...) {
                    continue;  // only a reader racing the rename; never half a file
                }
                const int count = static_cast<int>(doc["task_progress"]["任务A.xlsx"]["completed"].size());
                if (count < last) ++went_back;
                last = std::max(last, count);
                // A reader that never lets go would keep every rename out on
                // Windows, which refuses to replace a file that is open.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::set<int> rows = {0};
        for (int i = 1; i < 200; ++i) {
            rows.insert(i);
            if (i % 3 == 0) {
                store.set_task_progress("任务A.xlsx", rows, 200);
            } else {
                JsonStore::SaveBatch batch(store, JsonStore::Write::behind);
                store.set_task_progress("任务A.xlsx", rows, 200);
            }
        }
        store.flush();
        done = true;
        watcher.join();
        EXPECT_EQ(went_back.load(), 0);
        EXPECT_EQ(saved()["task_progress"]["任务A.xlsx"]["completed"].size(), 200u);

        // The last write behind is still on its way when the store goes.
        JsonStore::SaveBatch batch(store, JsonStore::Write::behind);
        store.add_group("最后");
    }
    EXPECT_NE(read_text(config()).find("\"最后\""), std::string::npos) << "the store waits for it";
}

TEST_F(Store, AFailedWriteBehindIsReportedOnceAndItsChangesStayPending) {
    JsonStore store(config());
    store.add_group("甲");
    const std::filesystem::path folder = config().parent_path();
    const std::filesystem::path aside = dir_.path() / "aside";
    std::filesystem::rename(folder, aside);
    write_text(folder, "不是文件夹");
    {
        JsonStore::SaveBatch batch(store, JsonStore::Write::behind);
        store.add_group("乙");
        EXPECT_NO_THROW(batch.finish()) << "the window does not wait for the disk";
    }
    // Waits until the background write has failed. The failure is not thrown here; it is kept for
    // the next batch to report. Without this wait the folder could be put back in time for the
    // write to succeed.
    store.flush();
    EXPECT_EQ(read_text(aside / "config.json").find("\"乙\""), std::string::npos);
    std::filesystem::remove(folder);
    std::filesystem::rename(aside, folder);
    {
        // The changes are still pending: this batch writes them, and reports
        // the earlier failure.
        JsonStore::SaveBatch batch(store, JsonStore::Write::behind);
        // One call does two things: it throws for the earlier failure and still sends the pending
        // changes on their way. A caller must not take this exception to mean that the current
        // changes were dropped.
        EXPECT_THROW(batch.finish(), std::exception);
    }
    store.flush();
    {
        JsonStore::SaveBatch batch(store, JsonStore::Write::behind);
        EXPECT_NO_THROW(batch.finish()) << "a failure is reported once";
    }
    EXPECT_NE(read_text(config()).find("\"乙\""), std::string::npos) << "pending, then written";
}

TEST_F(Store, ABatchWhoseWriteFailsKeepsItsChangesForTheNextSave) {
    JsonStore store(config());
    store.add_group("甲");
    // The folder the document lives in becomes a file: every write fails.
    const std::filesystem::path folder = config().parent_path();
    const std::filesystem::path aside = dir_.path() / "aside";
    std::filesystem::rename(folder, aside);
    write_text(folder, "不是文件夹");
    {
        JsonStore::SaveBatch batch(store);
        store.add_group("乙");
        // An ordinary batch writes within finish(), so the caller learns of the failure directly.
        // Adding the group did not throw, because nothing touches the disk while the batch is
        // open.
        EXPECT_THROW(batch.finish(), std::exception);
    }
    std::filesystem::remove(folder);
    std::filesystem::rename(aside, folder);
    // A save writes the whole document from memory, so this unrelated change also brings "乙" to
    // disk. It works because the failed write did not roll the memory back.
    store.add_group("丙");
    const std::string text = read_text(config());
    EXPECT_NE(text.find("\"乙\""), std::string::npos);
    EXPECT_NE(text.find("\"丙\""), std::string::npos);
}
