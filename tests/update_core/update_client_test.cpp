/*
 * Tests the update client against a local HTTPS host: its settings file, the address rules, the
 * choice of a package from the feed, the download into the cache, the background worker and the
 * helper's command line. ClientFixture holds the host, the config and cache paths and builders for
 * feed and package entries. A typical test registers a package with entry(), publishes a feed
 * naming it, makes a client, and passes the release found by check() to download(). The host stays
 * changeable throughout, so a test can alter packages or response modes between two calls and
 * count the requests made.
 */
#include "update_core/update_client.h"
#include "update_core/update_download_worker.h"
#include "update_core/update_helper.h"

#include "common/app_info.h"
#include "support/test_support.h"
#include "update_core/update_host.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace orvane;
namespace ot = orvane::testing;
namespace fs = std::filesystem;
using orvane::testing::local_certificates;
using orvane::testing::UpdateHost;

using orvane::testing::error_of;

namespace {

// Tests derive their targets from this code, but some expected texts spell it out:
// "delta-1000005-to-1000006.zip" is this and the next code, and "1000008" is this plus 3. Change
// them together.
constexpr long long INSTALLED = 1000005;


// Goes through a temporary file because sha256_file takes a path. The directory disappears with d
// on return.
std::string digest_of(const std::string& data) {
    ot::TempDir d;
    ot::write_text(d / "x", data);
    return sha256_file(d / "x");
}

// The order of the members matters: config and cache are initialised from dir, so dir has to be
// declared first.
struct ClientFixture {
    ot::TempDir dir;
    UpdateHost host;
    fs::path config = dir / "assets/update_config.json";
    fs::path cache = dir / "assets/update_cache";

    // Settings that point at the local host and trust its CA only.
    IncrementalUpdateClient client(Json overrides = Json::object()) {
        // Overrides replace whole top-level keys or add new ones; they are not merged into nested
        // values. Every call rewrites the same config file, so the latest call decides what is on
        // disk.
        Json settings = {{"feed_url", host.url("/feed.json")}, {"allowed_hosts", {"127.0.0.1"}}};
        for (auto& [k, v] : overrides.items()) settings[k] = v;
        ot::write_text(config, dump_pretty(settings));
        IncrementalUpdateClient c(config, "V1.0.5", INSTALLED);
        c.set_trusted_ca_file(local_certificates().ca);
        return c;
    }
    // Registers the body on the host and returns its feed entry, so calling it again with the same
    // name swaps the served package. The address is padded with blanks and the digest is upper
    // case with a leading blank, so a test that gets a release also shows that the client tidies
    // both.
    Json entry(long long target, const std::string& name, const std::string& body) {
        host.packages[name] = body;
        return {{"targetVersionCode", target}, {"url", "  " + host.url("/pkg/" + name) + " "},
                {"sha256", " " + [&] {
                     std::string d = digest_of(body);
                     for (char& c : d) c = static_cast<char>(std::toupper(c));
                     return d;
                 }()},
                {"size", static_cast<long long>(body.size())}};
    }
    // The keys of deltas are installed version codes as text. A null universal leaves the key out
    // altogether, which is how a feed without such a package looks. The default version name goes
    // with a newest code of INSTALLED + 3.
    static Json feed(long long newest, Json deltas, Json universal = nullptr, const std::string& version = "V1.0.8") {
        Json f = {{"format", "orvane-update-feed-v1"},
                  {"product", "velmora-publisher"},
                  {"latest", {{"versionCode", newest}, {"version", version}, {"notes", "最新说明"}}},
                  {"deltas", deltas}};
        if (!universal.is_null()) f["universal"] = universal;
        return f;
    }
};

}  // namespace

// Compares the whole text, so the key order, the indentation and the final newline of the created
// file are fixed too. The assets directory does not exist beforehand and has to be created by the
// client.
TEST(UpdateSettings, MissingFileIsCreatedWithTheDefaults) {
    ot::TempDir dir;
    fs::path config = dir / "assets/update_config.json";
    IncrementalUpdateClient client(config, "V1.0.5", INSTALLED);
    EXPECT_EQ(ot::read_text(config),
              "{\n"
              "  \"enabled\": true,\n"
              "  \"product\": \"velmora-publisher\",\n"
              "  \"feed_url\": \"https://updates.orvane.example/downloads/updates/velmora-publisher/latest.json\",\n"
              "  \"allowed_hosts\": [\n"
              "    \"updates.orvane.example\"\n"
              "  ],\n"
              "  \"strict_delta_only\": true,\n"
              "  \"auto_check\": true\n"
              "}\n");
    EXPECT_TRUE(client.auto_check());
    // No temporary neighbour of the settings file may remain once the client is constructed.
    EXPECT_FALSE(fs::exists(dir / "assets/update_config.json.tmp"));
}

// Keys missing from the file, here enabled and allowed_hosts, come from the defaults, while
// unknown keys such as extra are kept in config(). The last comparison is of the raw text, so even
// reformatting the file would fail.
TEST(UpdateSettings, ExistingKeysReplaceDefaultsAndTheFileIsNeverRewritten) {
    ot::TempDir dir;
    fs::path config = dir / "update_config.json";
    const std::string text = "{\"auto_check\": false, \"product\": \"其它产品\", \"extra\": [1]}";
    ot::write_text(config, text);
    IncrementalUpdateClient client(config, "V1.0.5", INSTALLED);
    EXPECT_FALSE(client.auto_check());
    EXPECT_TRUE(client.enabled());
    EXPECT_EQ(client.config()["product"], "其它产品");
    EXPECT_EQ(client.config()["extra"], Json::array({1}));
    EXPECT_EQ(client.allowed_hosts(), std::vector<std::string>{"updates.orvane.example"});
    EXPECT_EQ(ot::read_text(config), text);

    // Text that does not parse gets the read error, with the parser's detail after the prefix;
    // rfind(text, 0) == 0 means "starts with". A valid document that is not an object gets the
    // separate format error.
    ot::write_text(config, "{\"enabled\": tru");
    EXPECT_EQ(error_of([&] { IncrementalUpdateClient c(config, "V1.0.5", INSTALLED); }).rfind("更新配置读取失败：", 0), 0u);
    ot::write_text(config, "[1, 2]");
    EXPECT_EQ(error_of([&] { IncrementalUpdateClient c(config, "V1.0.5", INSTALLED); }), "更新配置格式错误。");
}

// Settings files that crashed the window at every start (a value nested
// 60,000 deep was copied recursively) or would fill its memory: each is
// refused with what was wrong, and the window opens without updates.
TEST(UpdateSettings, HostileFilesAreRefusedWithTheirReason) {
    ot::TempDir dir;
    const fs::path config = dir / "update_config.json";
    // The enclosing object counts as one level, so depth brackets make depth + 1 levels. The text
    // before the first bracket is 18 characters long, and level 65 opens at the 64th bracket: 18 +
    // 64 is the column 82 in the expected message.
    auto nested = [](int depth) {
        return "{\"allowed_hosts\": " + std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']') + "}";
    };
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string message;
    };
    // Columns count from 1. In the number case the value fills columns 13 to 17 and the error
    // points at its last digit. The NUL case passes the length 18 because a plain C string would
    // end at the NUL and leave a valid "{}"; the NUL itself is in column 3.
    const Case cases[] = {
        {"sixty_thousand_deep", [&] { ot::write_text(config, nested(60000)); },
         "更新配置读取失败：第 1 行第 82 列：嵌套超过 64 层。"},
        {"number_beyond_double", [&] { ot::write_text(config, "{\"enabled\": 1e400}"); },
         "更新配置读取失败：第 1 行第 17 列：数字超出范围。"},
        {"nul_then_more_keys", [&] { ot::write_text(config, std::string("{}\0{\"feed_url\": 1}", 18)); },
         "更新配置读取失败：第 1 行第 3 列：含有 NUL 字节。"},
        {"larger_than_any_settings", [&] {
             ot::write_text(config, "{}");
             fs::resize_file(config, std::uintmax_t{512} << 20);  // sparse: refused unread
         },
         "更新配置读取失败：文件超过 1 MB。"},
    };
    // The cases share one file, so write() must run before the client is constructed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.write();
        EXPECT_EQ(error_of([&] { IncrementalUpdateClient client(config, "V1.0.5", INSTALLED); }), c.message);
    }
    // The nesting limit is the one config.json has: 64 levels still load.
    ot::write_text(config, nested(63));
    // 63 brackets and the object make exactly 64 levels. The only element of allowed_hosts is then
    // an array, not a text, and it yields no host.
    IncrementalUpdateClient client(config, "V1.0.5", INSTALLED);
    EXPECT_TRUE(client.allowed_hosts().empty());
}

TEST(UpdateAddress, HttpsAndTheAllowedHosts) {
    struct Case {
        std::string url;
        std::vector<std::string> allowed;
        std::string message;  // empty: allowed
    };
    const std::string HTTPS = "更新地址必须使用 HTTPS。";
    const std::string HOST = "更新地址不属于允许的腾讯云/CDN 域名。";
    // Scheme and host are compared without regard to case, list entries are trimmed and the port
    // is ignored. A list that is empty or has only blank entries admits any HTTPS host. The
    // refused hosts contain the allowed name as a prefix, as user info before "@", or in the path,
    // so a plain substring search would wrongly admit them. The ftp case has an empty list and
    // still fails, since the scheme is required regardless of the list.
    const std::vector<Case> cases = {
        {"https://cdn.example/a.zip", {"cdn.example"}, ""},
        {"HTTPS://CDN.Example:8443/a.zip", {" Cdn.Example "}, ""},
        {"https://other.example/a.zip", {}, ""},
        {"https://other.example/a.zip", {"", "  "}, ""},
        {"http://cdn.example/a.zip", {"cdn.example"}, HTTPS},
        {"ftp://cdn.example/a.zip", {}, HTTPS},
        {"cdn.example/a.zip", {}, HTTPS},
        {"https://evil.example/a.zip", {"cdn.example"}, HOST},
        {"https://cdn.example.evil.example/a.zip", {"cdn.example"}, HOST},
        {"https://cdn.example@evil.example/a.zip", {"cdn.example"}, HOST},
        {"https://evil.example/cdn.example", {"cdn.example"}, HOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.message.empty()) {
            EXPECT_NO_THROW(check_update_address(c.url, c.allowed));
        } else {
            EXPECT_EQ(error_of([&] { check_update_address(c.url, c.allowed); }), c.message);
        }
    }
}

// A universal package is taken only if it reaches the newest version; otherwise the delta listed
// under the installed code is used, even if it leads to a step in between.
TEST(UpdateCheck, ChoosesThePackageThatFitsTheInstalledVersion) {
    ClientFixture f;
    const long long c = INSTALLED;
    auto client = f.client();

    // An empty result means there is nothing to install, as opposed to the exceptions for feeds
    // that are wrong.
    f.host.set_feed(f.feed(c, Json::object()));
    EXPECT_FALSE(client.check()) << "the newest is the installed version";

    // The universal package reaches the newest; the direct one only a step.
    f.host.set_feed(f.feed(c + 3, {{std::to_string(c), f.entry(c + 1, "d1.zip", "step")}},
                           f.entry(c + 3, "u.zip", "universal")));
    auto release = client.check();
    ASSERT_TRUE(release);
    EXPECT_TRUE(release->universal);
    EXPECT_EQ(release->version_code, c + 3);
    EXPECT_EQ(release->version, "V1.0.8");
    EXPECT_EQ(release->notes, "最新说明");
    EXPECT_EQ(release->url, f.host.url("/pkg/u.zip"));
    EXPECT_EQ(release->sha256, digest_of("universal"));
    // "universal" has nine bytes.
    EXPECT_EQ(release->size, 9u);

    // A universal package short of the newest is never chosen: the direct step is.
    Json step = f.entry(c + 1, "d1.zip", "step");
    f.host.set_feed(f.feed(c + 3, {{std::to_string(c), step}}, f.entry(c + 2, "u.zip", "universal")));
    release = client.check();
    ASSERT_TRUE(release);
    EXPECT_FALSE(release->universal);
    EXPECT_EQ(release->version_code, c + 1);
    // The step leads to c + 1 while the newest is c + 3, so the newest name would be wrong for it.
    // Without a targetVersion the code itself, "1000006", serves as the name.
    EXPECT_EQ(release->version, std::to_string(c + 1));
    step["targetVersion"] = "V1.0.6";
    step["notes"] = "这一步";
    f.host.set_feed(f.feed(c + 3, {{std::to_string(c), step}}));
    release = client.check();
    EXPECT_EQ(release->version, "V1.0.6");
    EXPECT_EQ(release->notes, "这一步");

    // Version codes as texts.
    Json texts = f.feed(c + 1, {{std::to_string(c), f.entry(c + 1, "d.zip", "x")}});
    // Codes may come as decimal text, with blanks around them, and are still compared as numbers.
    // Text such as "1.0.8" is refused, as a case of the next test shows.
    texts["latest"]["versionCode"] = std::to_string(c + 1);
    texts["deltas"][std::to_string(c)]["targetVersionCode"] = " " + std::to_string(c + 1) + " ";
    f.host.set_feed(texts);
    release = client.check();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, "V1.0.8") << "the direct entry leads to the newest version";

    // The count is taken first because the earlier checks already asked for the feed; only a
    // difference would show a new request.
    const int asked = f.host.requests("/feed.json");
    EXPECT_FALSE(f.client({{"enabled", false}}).check());
    EXPECT_EQ(f.host.requests("/feed.json"), asked) << "a disabled client contacts nothing";
}

TEST(UpdateCheck, RefusesFeedsAndPackagesItCannotTrust) {
    ClientFixture f;
    const long long c = INSTALLED;
    // Built anew on each use so that a case can spoil its own copy. The target c + 1 lies between
    // the installed version and the newest c + 3 of feed_with, so the entry is valid until a case
    // changes it.
    auto good = [&] { return f.entry(c + 1, "d.zip", "pkg"); };
    auto feed_with = [&](Json entry) { return f.feed(c + 3, {{std::to_string(c), entry}}); };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;  // ends with "…": a prefix
    };
    // A delta target must be above the installed code and at most the newest, so with a newest of
    // c + 3 both c and c + 4 fail. The digests of 63 and 65 characters sit on either side of the
    // required 64. In the deeply nested feed 11 characters precede the brackets and the 64th
    // bracket exceeds the limit: 11 + 64 is column 75. The oversized feed is 13 bytes over the
    // limit, the length of the JSON around its filler. The package on localhost is refused because
    // hosts are compared by name, and the list has 127.0.0.1.
    const std::vector<Case> cases = {
        {"feed not JSON", [&] { f.host.feed = "<html>"; }, "无法读取版本信息：…"},
        {"feed HTTP error", [&] { f.host.set_feed(feed_with(good())), f.host.feed_status = 500; },
         "无法读取版本信息：服务器返回 HTTP 500…"},
        {"wrong format", [&] { Json x = feed_with(good()); x["format"] = "other-v2"; f.host.set_feed(x); },
         "服务器版本清单格式不受支持。"},
        {"feed an array", [&] { f.host.feed = "[]"; }, "服务器版本清单格式不受支持。"},
        {"other product", [&] { Json x = feed_with(good()); x.erase("product"); f.host.set_feed(x); },
         "服务器版本清单与当前软件不匹配。"},
        {"nothing applies", [&] { f.host.set_feed(f.feed(c + 3, {{"999", good()}}, f.entry(c + 2, "u.zip", "u"))); },
         "发现 V1.0.8，但服务器没有提供适用于当前版本 V1.0.5 的差分包或跨版本更新包。"},
        {"nothing applies, no version name", [&] { f.host.set_feed(f.feed(c + 3, Json::object(), nullptr, "")); },
         "发现 1000008，但服务器没有提供适用于当前版本 V1.0.5 的差分包或跨版本更新包。"},
        {"target beyond the newest", [&] { f.host.set_feed(feed_with(f.entry(c + 4, "d.zip", "pkg"))); },
         "差分包目标版本不在有效升级链中。"},
        {"target not above the installed", [&] { f.host.set_feed(feed_with(f.entry(c, "d.zip", "pkg"))); },
         "差分包目标版本不在有效升级链中。"},
        {"http package", [&] { Json e = good(); e["url"] = "http://127.0.0.1/pkg/d.zip"; f.host.set_feed(feed_with(e)); },
         "更新地址必须使用 HTTPS。"},
        {"package on another host",
         [&] { Json e = good(); e["url"] = f.host.url("/pkg/d.zip", "localhost"); f.host.set_feed(feed_with(e)); },
         "更新地址不属于允许的腾讯云/CDN 域名。"},
        {"sha256 of 63", [&] { Json e = good(); e["sha256"] = std::string(63, 'a'); f.host.set_feed(feed_with(e)); },
         "差分包缺少有效的 SHA256。"},
        {"sha256 of 65", [&] { Json e = good(); e["sha256"] = std::string(65, 'a'); f.host.set_feed(feed_with(e)); },
         "差分包缺少有效的 SHA256。"},
        {"sha256 missing", [&] { Json e = good(); e.erase("sha256"); f.host.set_feed(feed_with(e)); },
         "差分包缺少有效的 SHA256。"},
        {"version code of the wrong type",
         [&] { Json x = feed_with(good()); x["latest"]["versionCode"] = "1.0.8"; f.host.set_feed(x); },
         "服务器版本清单格式错误：“versionCode”不是整数。"},
        {"deltas not an object", [&] { Json x = feed_with(good()); x["deltas"] = Json::array(); f.host.set_feed(x); },
         "服务器版本清单格式错误：“deltas”不是对象。"},
        {"feed nested 100,000 deep",
         [&] { f.host.feed = "{\"latest\": " + std::string(100000, '[') + std::string(100000, ']') + "}"; },
         "无法读取版本信息：服务器返回的内容无效：第 1 行第 75 列：嵌套超过 64 层。"},
        {"feed beyond its size", [&] { f.host.feed = "{\"notes\": \"" + std::string(MAX_UPDATE_FEED_BYTES, 'x') + "\"}"; },
         "无法读取版本信息：服务器返回的内容无效：内容有…"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The host is shared by the cases, so the status 500 of one case must not carry over into
        // the next.
        f.host.feed_status = 200;
        k.arrange();
        std::string message = error_of([&] { f.client().check(); });
        const std::string dots = "…";
        // The ellipsis takes three bytes in UTF-8, so the suffix is compared and cut off by its
        // byte length. A message that carries it is matched as a prefix, because parser or
        // transport detail may follow.
        if (k.message.size() > dots.size() && k.message.compare(k.message.size() - dots.size(), dots.size(), dots) == 0) {
            std::string prefix = k.message.substr(0, k.message.size() - dots.size());
            EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
        } else {
            EXPECT_EQ(message, k.message);
        }
    }
    EXPECT_EQ(f.host.requests("/pkg/d.zip"), 0) << "a check never downloads";

    // HTTPS stays verified: without the CA the local host is refused.
    f.host.feed_status = 200;
    // A feed that would be accepted is put back first, so that the missing CA is what makes the
    // next check fail.
    f.host.set_feed(feed_with(good()));
    auto trusting_nobody = f.client();
    trusting_nobody.set_trusted_ca_file({});
    EXPECT_EQ(error_of([&] { trusting_nobody.check(); }).rfind("无法读取版本信息：", 0), 0u);
    // The feed address has to pass the same HTTPS rule as the package addresses.
    EXPECT_EQ(error_of([&] { f.client({{"feed_url", "http://127.0.0.1/feed.json"}}).check(); }), "更新地址必须使用 HTTPS。");
}

TEST(UpdateDownload, VerifiesTheDigestAndReusesACachedPackage) {
    ClientFixture f;
    // The odd length is no multiple of any even chunk size, so the last chunk is a short one. The
    // byte pattern repeats every 251 bytes and includes NUL, so lost or swapped chunks and text
    // handling would show in the comparison.
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) % 251);
    f.host.set_feed(f.feed(INSTALLED + 1, {{std::to_string(INSTALLED), f.entry(INSTALLED + 1, "d.zip", body)}}));
    auto client = f.client();
    auto release = client.check();
    ASSERT_TRUE(release);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    // The callback gets the bytes received so far and the expected total. The file name is made
    // from the installed and the target code.
    fs::path path = client.download(*release, f.cache, [&](std::uint64_t r, std::uint64_t t) { reports.emplace_back(r, t); });
    EXPECT_EQ(path, f.cache / "delta-1000005-to-1000006.zip");
    EXPECT_EQ(ot::read_text(path), body);
    EXPECT_FALSE(fs::exists(f.cache / "delta-1000005-to-1000006.zip.part"));
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, body.size()) << "Content-Length is the expected size";
        if (i) {
            EXPECT_GT(reports[i].first, reports[i - 1].first) << "only chunks that brought bytes are reported";
        }
    }
    EXPECT_EQ(reports.back().first, body.size());
    EXPECT_EQ(f.host.requests("/pkg/d.zip"), 1);

    // With a matching package in the cache there is a single report, already complete, so a
    // progress display still reaches its end.
    reports.clear();
    EXPECT_EQ(client.download(*release, f.cache, [&](std::uint64_t r, std::uint64_t t) { reports.emplace_back(r, t); }),
              path);
    EXPECT_EQ(f.host.requests("/pkg/d.zip"), 1) << "the cached package is used without a request";
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{body.size(), body.size()}}));

    // A cached file that does not match is fetched again.
    ot::write_text(path, "stale");
    client.download(*release, f.cache);
    EXPECT_EQ(f.host.requests("/pkg/d.zip"), 2);
    EXPECT_EQ(ot::read_text(path), body);
}

// The digest in the release was taken from the original body, so the test can change what the host
// serves afterwards and make the same release fail in different ways.
TEST(UpdateDownload, FailuresLeaveNeitherPartNorFinalFile) {
    ClientFixture f;
    const std::string body(2 * 1024 * 1024, 'z');
    f.host.set_feed(f.feed(INSTALLED + 1, {{std::to_string(INSTALLED), f.entry(INSTALLED + 1, "d.zip", body)}}));
    auto client = f.client();
    auto release = *client.check();
    const fs::path final_file = f.cache / "delta-1000005-to-1000006.zip";
    const fs::path part = f.cache / "delta-1000005-to-1000006.zip.part";

    // A stale part file must neither be continued nor survive the failed attempt.
    ot::write_text(part, "left over from an earlier run");
    f.host.packages["d.zip"] = body + "tampered";
    EXPECT_EQ(error_of([&] { client.download(release, f.cache); }), "差分包 SHA256 校验失败，已拒绝安装。");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(final_file));

    f.host.packages["d.zip"] = body;
    f.host.break_half_way = true;
    // Any error text will do here, as the wording for a broken connection comes from the
    // transport. What counts is that the call fails and leaves no files.
    EXPECT_NE(error_of([&] { client.download(release, f.cache); }), "(no error)");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(final_file));
    f.host.break_half_way = false;

    f.host.packages.erase("d.zip");
    EXPECT_NE(error_of([&] { client.download(release, f.cache); }).find("404"), std::string::npos);
    EXPECT_FALSE(fs::exists(part));

    // download() checks the address itself and does not rely on the earlier check(), so a release
    // altered in between is refused too.
    UpdateRelease outside = release;
    outside.url = "http://127.0.0.1/pkg/d.zip";
    EXPECT_EQ(error_of([&] { client.download(outside, f.cache); }), "更新地址必须使用 HTTPS。");
}

TEST(UpdateDownload, WithoutContentLengthTheExpectedSizeIsTheReleaseSizeOrUnknown) {
    ClientFixture f;
    const std::string body(512 * 1024, 'q');
    f.host.set_feed(f.feed(INSTALLED + 1, {{std::to_string(INSTALLED), f.entry(INSTALLED + 1, "d.zip", body)}}));
    f.host.chunked = true;
    auto client = f.client();
    auto release = *client.check();
    // A set keeps the distinct totals, so comparing it with one element also shows that the total
    // stayed the same in every report.
    std::set<std::uint64_t> expected;
    client.download(release, f.cache, [&](std::uint64_t, std::uint64_t t) { expected.insert(t); });
    EXPECT_EQ(expected, std::set<std::uint64_t>{body.size()});

    // Without this the package from the first download would be found in the cache and no transfer
    // would take place.
    fs::remove_all(f.cache);
    // A size of 0 stands for unknown. With no Content-Length either, the total is reported as 0
    // while the received count still rises to the full length.
    release.size = 0;
    expected.clear();
    std::uint64_t last = 0;
    client.download(release, f.cache, [&](std::uint64_t r, std::uint64_t t) {
        expected.insert(t);
        last = r;
    });
    EXPECT_EQ(expected, std::set<std::uint64_t>{0}) << "progress in MB";
    EXPECT_EQ(last, body.size());
}

TEST(UpdateCheck, AStopRequestEndsACheckOfAHostThatNeverAnswers) {
    // The handshake never gets an answer; without the stop request only the
    // 8 s connection limit would end the check.
    ot::SilentListener silent;
    ClientFixture f;
    // The port is not part of the host comparison, so this address passes the allowed list and the
    // check gets as far as connecting.
    auto client = f.client({{"feed_url", "https://127.0.0.1:" + std::to_string(silent.port()) + "/feed.json"}});
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const std::string message = error_of([&] { client.check([&] { return stop.load(); }); });
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the expectations, since a std::thread destroyed while joinable ends the whole
    // process.
    stopper.join();
    EXPECT_EQ(message.rfind("无法读取版本信息：", 0), 0u) << message;
    // 5 s lies well above the 300 ms after which the stop is requested and below the 8 s limit, so
    // a pass means that the request ended the check.
    EXPECT_LT(took, std::chrono::seconds(5)) << "the stop request was not looked at";
}

TEST(UpdateDownloadWorker, ReportsProgressSucceedsAndCancels) {
    ClientFixture f;
    const std::string body(4 * 1024 * 1024, 'w');
    f.host.set_feed(f.feed(INSTALLED + 1, {{std::to_string(INSTALLED), f.entry(INSTALLED + 1, "d.zip", body)}}));
    auto client = f.client();
    auto release = *client.check();
    {
        // The count is atomic because the callbacks may run while this thread goes on. The plain
        // strings are read only after wait() has reported the end.
        std::atomic<int> progress{0};
        std::string succeeded, failed;
        UpdateDownloadWorker worker(client, release, f.cache);
        release.url = "changed by the caller";  // the worker keeps its own copy
        worker.start({[&](std::uint64_t, std::uint64_t) { ++progress; }, [&](const std::string& p) { succeeded = p; },
                      [&](const std::string& m) { failed = m; }});
        ASSERT_TRUE(worker.wait(std::chrono::seconds(30)));
        EXPECT_EQ(failed, "");
        EXPECT_EQ(succeeded, path_text(f.cache / "delta-1000005-to-1000006.zip"));
        EXPECT_GT(progress.load(), 0);
        EXPECT_FALSE(worker.running());
    }
    // The first download has to go, or the second worker would find it in the cache with nothing
    // left to cancel. The release is fetched again because its url was overwritten above.
    fs::remove_all(f.cache);
    release = *client.check();
    f.host.chunked = true;  // slower, many chunks
    std::string failed;
    bool succeeded = false;
    UpdateDownloadWorker worker(client, release, f.cache);
    // cancel() is called from inside the progress callback, so it must only request the stop;
    // waiting there for the download to end would block the very thread that has to end it.
    worker.start({[&](std::uint64_t, std::uint64_t) { worker.cancel(); }, [&](const std::string&) { succeeded = true; },
                  [&](const std::string& m) { failed = m; }});
    ASSERT_TRUE(worker.wait(std::chrono::seconds(30)));
    EXPECT_FALSE(succeeded);
    // A cancelled download arrives through the failure callback with its own prefix and cleans up
    // like any other failure.
    EXPECT_EQ(failed.rfind("下载已取消：", 0), 0u) << failed;
    EXPECT_FALSE(fs::exists(f.cache / "delta-1000005-to-1000006.zip.part"));
    EXPECT_FALSE(fs::exists(f.cache / "delta-1000005-to-1000006.zip"));
}

// The launch description is only built here, not run. Without the updater file it is refused up
// front, before the program would have to close for a replacement that cannot happen.
TEST(UpdateHelperLaunch, BuildsTheCommandLineInTheAgreedOrder) {
    ot::TempDir dir;
    EXPECT_EQ(error_of([&] { update_helper_launch(dir.path(), dir / "p.zip", 77, INSTALLED); }),
              "缺少独立更新程序“assets\\updater.exe”，无法安全替换主程序。");
    // Any content will do, as the file is merely looked up. The package path passed next does not
    // exist either, so building the launch does not depend on it.
    ot::write_text(runtime_updater_file(dir.path()), "updater");
    auto launch = update_helper_launch(dir.path(), dir / "assets/update_cache/delta-1-to-2.zip", 4321, INSTALLED);
    EXPECT_EQ(launch.program, runtime_updater_file(dir.path()));
    EXPECT_EQ(launch.working_dir, dir.path());
    // Comparing whole vectors fixes the order as well as the values. The process id and the
    // installed code are passed as decimal text.
    EXPECT_EQ(launch.arguments,
              (std::vector<std::string>{"--package", (dir / "assets/update_cache/delta-1-to-2.zip").string(),
                                        "--install-dir", dir.path().string(), "--parent-pid", "4321", "--current-code",
                                        "1000005"}));
}
