// The feed the publisher's tool writes, read by the main program's real
// update client from a local HTTPS host whose authority only this client
// trusts.

#include "release/release_package.h"
#include "release/release_trees.h"

#include "common/json.h"
#include "support/local_ca.h"
#include "support/test_support.h"
#include "update_core/update_client.h"
#include "update_core/update_host.h"
#include "updater/package_fixture.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace ot = orvane::testing;
using namespace release_testing;
using updater_testing::get;
using updater_testing::put;

namespace {

// A fresh set of installations and the packages built from them, made anew by each test. dir must
// stay declared before folder, whose initializer reads it.
struct Packages {
    ot::TempDir dir;
    fs::path folder = dir / "packages";

    // Three packages: the step from the newest version's predecessor, an
    // older step, and a universal package to the newest version.
    Packages() {
        make_old_installation(dir / "old");
        make_new_installation(dir / "new");
        release::PackageOptions step;
        step.from = dir / "old";
        step.to = dir / "new";
        step.version_code = NEW_CODE;
        step.base_version_code = OLD_CODE;
        step.out = folder / "delta-1000005-to-1000006.zip";
        release::make_package(step);

        // Copying the step keeps both trees and the target version; clearing the base version code
        // is what makes the package universal.
        release::PackageOptions universal = step;
        universal.base_version_code.reset();
        universal.out = folder / "universal-to-1000006.zip";
        release::make_package(universal);

        fs::copy(dir / "old", dir / "older", fs::copy_options::recursive);
        // The copied record still names the old version. It has to say 1000004 to agree with the
        // base version code given below.
        put(dir / "older" / "release.json", "{\"version\": \"V1.0.4\", \"versionCode\": 1000004}");
        // Dropping the first 1000 bytes gives this step a program file that really differs between
        // its two versions.
        put(dir / "older" / "orvane_window.so", get(dir / "old" / "orvane_window.so").substr(1000));
        release::PackageOptions older;
        older.from = dir / "older";
        older.to = dir / "old";
        older.version_code = OLD_CODE;
        older.base_version_code = 1000004;
        older.out = folder / "delta-1000004-to-1000005.zip";
        release::make_package(older);
        // Not a package: the feed ignores what is not a ZIP archive.
        put(folder / "README.txt", "packages of V1.0.6");
    }

    // The feed goes beside the packages folder, not into it, so the folder that make_feed scans
    // holds only what the constructor put there.
    release::FeedOptions options(const std::string& base_url) const {
        release::FeedOptions o;
        o.packages_dir = folder;
        o.base_url = base_url;
        o.out = dir / "latest.json";
        o.product = orvane::UPDATE_PRODUCT;
        return o;
    }
};

TEST(ReleaseFeed, ListsEveryStepAndTheUniversalPackageWithSizesAndDigests) {
    Packages p;
    // The base URL ends in a slash here, and the URLs expected below still have exactly one slash
    // before the file name.
    const auto feed = release::make_feed(p.options("https://cdn.example/updates/"));
    EXPECT_EQ(feed["format"], "orvane-update-feed-v1");
    EXPECT_EQ(feed["product"], "velmora-publisher");
    EXPECT_EQ(feed["latest"]["versionCode"], NEW_CODE);
    EXPECT_EQ(feed["latest"]["version"], "V1.0.6");
    EXPECT_EQ(feed["latest"]["notes"], "修复发布失败后的重试。") << "the notes of the new release's record";

    struct Expected {
        std::string key;
        std::string file;
        long long target;
    };
    // Entries are keyed by the version a step starts from, as text, while the target inside is a
    // number. The 1000004 step is listed with target 1000005 even though the latest version is
    // 1000006.
    for (const Expected& e : {Expected{"1000005", "delta-1000005-to-1000006.zip", NEW_CODE},
                              Expected{"1000004", "delta-1000004-to-1000005.zip", OLD_CODE}}) {
        SCOPED_TRACE(e.key);
        const auto& entry = feed["deltas"][e.key];
        EXPECT_EQ(entry["targetVersionCode"], e.target);
        EXPECT_EQ(entry["url"], "https://cdn.example/updates/" + e.file);
        EXPECT_EQ(entry["size"], fs::file_size(p.folder / e.file));
        EXPECT_EQ(entry["sha256"], updater_testing::sha256_text(get(p.folder / e.file)));
    }
    // Exactly two: neither the universal package nor README.txt may show up as a step.
    EXPECT_EQ(feed["deltas"].size(), 2u);
    EXPECT_EQ(feed["universal"]["url"], "https://cdn.example/updates/universal-to-1000006.zip");
    EXPECT_EQ(feed["universal"]["targetVersion"], "V1.0.6");
    EXPECT_EQ(nlohmann::ordered_json::parse(get(p.dir / "latest.json")), feed) << "what was written is what was made";
}

// The whole path runs for real: make_feed writes URLs under the local host, the host serves the
// feed and the files, and the client checks and then downloads for three installed versions.
TEST(ReleaseFeed, TheUpdateClientFindsAndDownloadsThePackagesOfTheFeed) {
    Packages p;
    ot::UpdateHost host;
    const auto feed = release::make_feed(p.options(host.url("/pkg")));
    for (const auto& entry : fs::directory_iterator(p.folder)) {
        // The key is the bare file name, which is also what make_feed appends to the base URL, so
        // each URL in the feed finds its file.
        host.packages[release::path_text(entry.path().filename())] = get(entry.path());
    }
    // The feed passes through text because the host is given the main program's own Json type.
    host.set_feed(orvane::Json::parse(feed.dump()));

    // One installed version and the package it should be offered. 1000005 has a step straight to
    // 1000006. 1000004 has a step too, but it ends at 1000005, so the universal package is
    // expected. 1000001 has no step at all and also gets the universal one.
    struct Case {
        long long installed;
        std::string package;
        bool universal;
    };
    // A universal package that reaches the newest version wins over a step
    // that does not.
    for (const Case& c : {Case{OLD_CODE, "delta-1000005-to-1000006.zip", false},
                          Case{1000004, "universal-to-1000006.zip", true},
                          Case{1000001, "universal-to-1000006.zip", true}}) {
        SCOPED_TRACE(c.installed);
        // A new directory for each case keeps the configuration and download cache of one version
        // away from the next.
        ot::TempDir install;
        ot::write_text(install / "assets/update_config.json",
                       orvane::dump_pretty(orvane::Json{{"feed_url", host.url("/feed.json")},
                                                        {"allowed_hosts", {"127.0.0.1"}}}));
        orvane::IncrementalUpdateClient client(install / "assets/update_config.json", "V", c.installed);
        // This has to come before check(), the first call that contacts the host, whose
        // certificate is issued by the local test authority.
        client.set_trusted_ca_file(ot::local_certificates().ca);
        auto release = client.check();
        // A fatal assertion, because the lines below dereference the result.
        ASSERT_TRUE(release);
        EXPECT_EQ(release->universal, c.universal);
        EXPECT_EQ(release->notes, "修复发布失败后的重试。") << "the dialog shows the release's notes";
        const fs::path downloaded = client.download(*release, install / "assets/update_cache");
        // Comparing contents shows which package was fetched, whatever name the client gave the
        // downloaded file.
        EXPECT_EQ(get(downloaded), get(p.folder / c.package));
    }
}

// Both refusals share one fixture: first a base URL without HTTPS over good packages, then a good
// URL over a folder with an unreadable archive.
TEST(ReleaseFeed, RefusesAFeedTheClientCouldNotUse) {
    Packages p;
    EXPECT_EQ(ot::error_of([&] { release::make_feed(p.options("http://cdn.example/updates")); }),
              "更新包的下载地址必须使用 HTTPS：http://cdn.example/updates");
    // Unlike README.txt, which is passed over, a file named .zip that cannot be read stops the
    // feed, and the message must name it.
    put(p.folder / "broken.zip", "not an archive");
    EXPECT_NE(ot::error_of([&] { release::make_feed(p.options("https://cdn.example")); }).find("broken.zip"),
              std::string::npos);
    // Checked after both attempts, in a directory that began without a feed, so a file here would
    // mean that one of them wrote output before failing.
    EXPECT_FALSE(fs::exists(p.dir / "latest.json"));
}

}  // namespace
