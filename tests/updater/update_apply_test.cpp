/*
 * Checks how an update package is validated, unpacked and applied to an installation, and what is
 * left on disk after success, refusal or a failure halfway. The first tests hand single path
 * strings to the manifest checks. The later ones build a zip in a temporary folder, run the update
 * on a small made-up installation and compare snapshots of the folder tree from before and after.
 * Fixture ties this together: a test builds the package, takes its snapshot, then calls apply, and
 * the progress callback fills the reports on the way. Messages and percentages are mostly compared
 * in full, so new wording or steps in the updater need a matching change here.
 */
#include "updater/update_apply.h"

#include "common/app_info.h"
#include "publishing/failure_pictures.h"
#include "publishing/run_journal.h"

#include "support/test_support.h"
#include "updater/package_fixture.h"
#include "updater/patch_writer.h"

#include <gtest/gtest.h>

#include <thread>

namespace fs = std::filesystem;
using namespace updater_testing;
using nlohmann::json;
using updater::UpdateApplyError;

using orvane::testing::error_of;

namespace {

struct Report {
    int percent;
    std::string message;
    // Equality lets EXPECT_EQ compare whole vectors of reports, and the stream operator below lets
    // googletest print the percent and text of a mismatch in readable form.
    bool operator==(const Report& o) const { return percent == o.percent && message == o.message; }
};
std::ostream& operator<<(std::ostream& os, const Report& r) { return os << r.percent << " " << r.message; }


// An installation, a place for packages, and what the installation held
// before the update.
struct Fixture {
    // Must stay the first member: install and package are initialised from it, and members are set
    // up in the order they are declared.
    orvane::testing::TempDir dir;
    fs::path install = dir / "install";
    fs::path package = dir / "package.zip";
    std::vector<Report> reports;
    // The callback captures this, so it appends to the reports of the very object it was made in.
    // A copied Fixture would go on filling the original's list.
    updater::ProgressCallback progress = [this](int p, const std::string& m) { reports.push_back({p, m}); };

    Fixture() { make_installation(install); }
    // The default code equals the "baseVersionCode" in the manifests below, so a test that passes
    // nothing gets past the version check.
    fs::path apply(long long code = 1000005) { return updater::apply_update(package, install, code, progress); }
    std::map<std::string, std::string> state() const { return tree_state(install); }
};

// The digest is taken from the contents given here, not from the zip member. Passing other text
// than the member holds is how a test produces a digest mismatch. With no "mode" or "payload" the
// entry is a plain file, looked up in the package under "files/".
json file_entry(const std::string& path, const std::string& contents) {
    return {{"path", path}, {"sha256", sha256_text(contents)}};
}

}  // namespace

// Both slashes separate, empty and "." segments vanish, and leading slashes are dropped:
// "./x//y/./z.bin" becomes "x/y/z.bin". A ".." is refused even where the result would stay inside,
// as in "a/../b.txt", and so is a colon, whether it marks a drive or a stream.
TEST(SafeRelative, NormalFormsAndUnsafePaths) {
    struct Case {
        std::string value;
        std::string normal;  // empty: refused as unsafe
    };
    const std::vector<Case> cases = {
        {"a\\b.txt", "a/b.txt"},      {"/a.txt", "a.txt"},        {"./x//y/./z.bin", "x/y/z.bin"},
        {"bin\\zezirod.exe", "bin/zezirod.exe"},
        {"a/../b.txt", ""},           {"..\\x", ""},              {"", ""},
        {"/", ""},                    {"C:\\x", ""},              {"c:/windows/x", ""},
        {"a\\..\\..\\x", ""},         {"x/..", ""},               {"file.txt:stream", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.normal.empty()) {
            // The message quotes the value as it was passed in, with its backslashes and dots, not
            // a cleaned-up form.
            EXPECT_EQ(error_of([&] { updater::safe_relative(c.value); }), "更新清单包含不安全路径：" + c.value);
        } else {
            EXPECT_EQ(updater::safe_relative(c.value).generic_string(), c.normal);
        }
    }
}

// Three kinds of refusal are told apart by their message: named data files and folders, database
// and log files wherever they lie, and the updater's own work, cache and backup folders, which
// count as unsafe paths.
TEST(CheckedManifestPath, UserDataIsProtectedInAnyLetterCase) {
    struct Case {
        std::string value;
        std::string message;  // empty: allowed
    };
    const std::string user = "更新清单试图覆盖用户数据：";
    const std::string run = "更新清单试图覆盖运行数据：";
    // Protected names match as whole path segments, not as prefixes. That is why
    // "assets/config.json.bak" and "账号文件夹说明.txt" are allowed although each begins with a protected
    // name. A trailing dot alone does no harm either: "assets/readme.txt." passes because the name
    // without the dot is not protected.
    const std::vector<Case> cases = {
        {"assets/Config.JSON", user + "assets/Config.JSON"},
        {"ASSETS\\config.json", user + "ASSETS\\config.json"},
        {"/assets/运行日志.txt", user + "/assets/运行日志.txt"},
        {"assets/violation_monitor.db", user + "assets/violation_monitor.db"},
        {"账号文件夹/a/Default/Cookies", user + "账号文件夹/a/Default/Cookies"},
        {"任务表格目录\\任务1.xlsx", user + "任务表格目录\\任务1.xlsx"},
        {"x/y.DB", run + "x/y.DB"},
        {"logs/run.log", run + "logs/run.log"},
        {"assets/update_backup/1766000000/readme.txt", "更新清单包含不安全路径：assets/update_backup/1766000000/readme.txt"},
        {"Assets\\.update_work\\x", "更新清单包含不安全路径：Assets\\.update_work\\x"},
        {"assets/update_cache/delta-1-to-2.zip", "更新清单包含不安全路径：assets/update_cache/delta-1-to-2.zip"},
        {"assets/config.json.bak", ""},
        {"账号文件夹说明.txt", ""},
        {"assets/app_icon.ico", ""},
        // SQLite's companions: removing the write-ahead log loses records.
        {"assets/publish_records.db-wal", run + "assets/publish_records.db-wal"},
        {"assets/publish_records.db-SHM", run + "assets/publish_records.db-SHM"},
        {"x/y.db-journal", run + "x/y.db-journal"},
        // Everything else the program keeps as data.
        {"assets/run_journal/0123.journal", user + "assets/run_journal/0123.journal"},
        {"assets/rehearsal/profiles/a/Default/Cookies", user + "assets/rehearsal/profiles/a/Default/Cookies"},
        {"assets/publish_failures/17.png", user + "assets/publish_failures/17.png"},
        {"assets/instance.lock", user + "assets/instance.lock"},
        {"assets/update_config.json", user + "assets/update_config.json"},
        {"云端素材缓存/t1/0001-ab.mp4", user + "云端素材缓存/t1/0001-ab.mp4"},
        {"账号文件夹", user + "账号文件夹"},
        // Names Windows resolves to a protected file.
        {"assets/config.json.", user + "assets/config.json."},
        {"assets/config.json . .", user + "assets/config.json . ."},
        {"账号文件夹./a/Cookies", user + "账号文件夹./a/Cookies"},
        {"assets /config.json", user + "assets /config.json"},
        {"assets/publ\u0131sh_records.db", user + "assets/publ\u0131sh_records.db"},
        {"assets/CONFIG~1.JSO", "更新清单包含不安全路径：assets/CONFIG~1.JSO"},
        {"assets/update_cache./x.zip", "更新清单包含不安全路径：assets/update_cache./x.zip"},
        {"assets/readme.txt.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.message.empty()) {
            EXPECT_NO_THROW(updater::checked_manifest_path(c.value));
        } else {
            EXPECT_EQ(error_of([&] { updater::checked_manifest_path(c.value); }), c.message);
        }
    }
}

// The updater shares no code with the main program, so it keeps its own
// table of what an installation holds as data; this is where the two are
// held together: every data path of the main program's layout is refused,
// and so is everything inside its data folders.
TEST(CheckedManifestPath, EveryDataPathOfTheMainProgramsLayoutIsRefused) {
    namespace o = orvane;
    // This folder need not exist: the layout functions and the relative paths below are used as
    // path text, and nothing is created or read under it.
    const fs::path app = "/install";
    const fs::path assets = o::assets_dir(app);
    const std::vector<fs::path> files = {
        o::config_file(app), o::instance_lock_file(app), o::runtime_log_file(app), o::update_config_file(app),
        o::publish_records_db(app), o::publish_records_db(app).string() + "-wal", o::publish_records_db(app).string() + "-shm",
    };
    const std::vector<fs::path> folders = {
        o::profiles_root(app), o::task_sheets_dir(app), o::cloud_cache_dir(app), assets / o::RUN_JOURNAL_FOLDER,
        assets / o::FAILURE_PICTURES_FOLDER, assets / "rehearsal",
    };
    // Any UpdateApplyError counts as refused, whatever its text, because the wording is pinned by
    // the test above. An exception of another type escapes and fails the test.
    auto refused = [](const fs::path& path) {
        const std::string relative = path.lexically_relative("/install").generic_string();
        try {
            updater::checked_manifest_path(relative);
            return false;
        } catch (const updater::UpdateApplyError&) {
            return true;
        }
    };
    for (const fs::path& file : files) EXPECT_TRUE(refused(file)) << file;
    for (const fs::path& folder : folders) {
        EXPECT_TRUE(refused(folder)) << folder;
        // The nested path need not be a known file: it shows that the whole folder is covered, at
        // any name and not just for the files listed in the table.
        EXPECT_TRUE(refused(folder / "x" / "y.bin")) << folder;
    }
    // The counterexample: without it a check that refused every path would pass this test.
    EXPECT_FALSE(refused(assets / "app_icon.ico"));
}

TEST(SafeExtract, MembersOutsideTheFolderOrLinksStopTheWholeExtraction) {
    // The names cover climbing out with either slash, an absolute path and a drive. The last entry
    // has a harmless name and is refused for what it is: the fourth field makes it a link, here to
    // "/etc".
    const std::vector<Member> hostile = {
        {"../x", "a"},
        {"/etc/x", "b"},
        {"C:\\x", "c"},
        {"a\\..\\..\\x", "d"},
        {"sub/../../x", "e"},
        {"link", "", "", "/etc"},
    };
    for (const Member& bad : hostile) {
        SCOPED_TRACE(bad.name);
        orvane::testing::TempDir dir;
        fs::path package = dir / "p.zip";
        // A harmless member first: nothing may be written before the check.
        build_package(package, {{"files/ok.txt", "fine"}, bad});
        fs::path target = dir / "work";
        EXPECT_EQ(error_of([&] { updater::safe_extract(package, target); }), "差分包包含越界路径。");
        EXPECT_TRUE(!fs::exists(target) || fs::is_empty(target));
        // Folders count as entries in the snapshot, so two means p.zip and the work folder. The
        // file "files/ok.txt" would raise the count if it had been written before the bad member
        // was noticed.
        EXPECT_EQ(tree_state(dir.path()).size(), 2u) << "only the package and the empty work folder";
    }
}

TEST(SafeExtract, ExtractsNestedMembersAndKeepsExecuteBits) {
    orvane::testing::TempDir dir;
    fs::path package = dir / "p.zip";
    Member program{"files/bin/tool", "#!/bin/sh\n"};
    program.executable = true;
    // A name ending in a slash becomes a folder. Unlike manifest paths, a member name may contain
    // ".." as long as it stays inside the target: "x/./y/../z.txt" lands at "x/z.txt".
    build_package(package, {{"files/a/b/c.txt", "deep"}, program, {"dir/", ""}, {"x/./y/../z.txt", "z"}});
    updater::safe_extract(package, dir / "work");
    EXPECT_EQ(get(dir / "work/files/a/b/c.txt"), "deep");
    // The zip has to carry the execute bit through to disk, or a program delivered by an update
    // could not be started afterwards.
    EXPECT_NE(fs::status(dir / "work/files/bin/tool").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(fs::is_directory(dir / "work/dir"));
    EXPECT_EQ(get(dir / "work/x/z.txt"), "z");
}

// One package exercises each operation at once: a replaced file, a patched one, a new one in a new
// folder, and deletions of a file, a missing file and a folder.
TEST(ApplyUpdate, FullUpdateReplacesPatchesAddsAndDeletes) {
    Fixture f;
    const std::string old_library = get(f.install / "lib/core.bin");
    // The new contents start 3000 bytes into the old ones and end with a piece from their
    // beginning, so the patch has to jump back in the base file. The single changed byte also
    // needs a real difference, not just a copy. The library must hold at least 3000 bytes, since
    // substr throws beyond the end.
    std::string new_library = old_library.substr(3000) + "new tail" + old_library.substr(0, 2000);
    new_library[500] = 'Q';
    put(f.dir / "core.patch", encode_patch(old_library, new_library));
    const std::string new_program = "#!/bin/sh\necho new\n";

    json manifest = {
        {"format", "orvane-delta-v1"},
        {"baseVersionCode", 1000005},
        {"files",
         {file_entry("zezirod.exe", new_program),
          {{"path", "lib/core.bin"},
           {"mode", "bsdiff"},
           {"payload", "patches/core.bsdiff"},
           {"baseSha256", sha256_text(old_library)},
           {"sha256", sha256_text(new_library)}},
          file_entry("plugins\\extra\\new.txt", "brand new")}},
        {"delete", {"obsolete.txt", "never-was-there.txt", "lib"}},
        {"launchPath", "zezirod.exe"},
    };
    // A member with empty text and a third field takes its bytes from that file on disk, which is
    // how the binary patch gets into the zip. The payload names in the manifest must match these
    // member names.
    build_package(f.package,
                  {{"files/zezirod.exe", new_program},
                   {"patches/core.bsdiff", "", (f.dir / "core.patch").string()},
                   {"files/plugins/extra/new.txt", "brand new"}},
                  manifest);
    // Taken before the update so that the user's files under assets can be compared as a whole
    // afterwards.
    const auto user_data_before = tree_state(f.install / "assets");

    fs::path launch = f.apply();

    // The returned path is built on the canonical installation folder, so the comparison also
    // holds where the temporary folder is reached through a link.
    EXPECT_EQ(launch, fs::canonical(f.install) / "zezirod.exe");
    EXPECT_EQ(get(f.install / "zezirod.exe"), new_program);
    EXPECT_NE(fs::status(f.install / "zezirod.exe").permissions() & fs::perms::owner_exec, fs::perms::none)
        << "the new main program stays runnable";
    EXPECT_EQ(get(f.install / "lib/core.bin"), new_library);
    EXPECT_EQ(get(f.install / "plugins/extra/new.txt"), "brand new");
    EXPECT_FALSE(fs::exists(f.install / "obsolete.txt"));
    EXPECT_TRUE(fs::is_directory(f.install / "lib")) << "folders named for deletion stay";
    EXPECT_EQ(get(f.install / fs::path(u8"账号文件夹") / "a/Default/Cookies"), "cookies");
    EXPECT_FALSE(fs::exists(f.install / "assets/.update_work"));

    // The backup holds the replaced and deleted originals.
    auto backups = tree_state(f.install / "assets/update_backup");
    // Stops the test here if there is no backup, because the next line dereferences the first
    // directory entry without looking whether one exists.
    ASSERT_FALSE(backups.empty());
    fs::path backup = *fs::directory_iterator(f.install / "assets/update_backup");
    EXPECT_EQ(get(backup / "zezirod.exe"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(get(backup / "lib/core.bin"), old_library);
    EXPECT_EQ(get(backup / "obsolete.txt"), "to be deleted\n");
    // The backup itself lies under assets, so it is left out of the comparison. Everything else
    // there must be unchanged.
    auto user_data_after = tree_state(f.install / "assets", {"update_backup"});
    EXPECT_EQ(user_data_after, user_data_before);

    // Paths are shown in the system's own form ("lib\\core.bin" on Windows).
    auto shown = [](const char* relative) { return fs::path(relative).make_preferred().string(); };
    // With three files the building steps fit 25 + 45 * i / 3, giving 40, 55 and 70, and the
    // replacing steps fit 72 + 18 * i / 3, giving 78, 84 and 90. Deletions report nothing of their
    // own.
    const std::vector<Report> expected = {
        {12, "正在读取差分更新包…"},
        {20, "正在校验更新清单…"},
        {40, "正在生成更新文件：zezirod.exe"},
        {55, "正在生成更新文件：" + shown("lib/core.bin")},
        {70, "正在生成更新文件：" + shown("plugins/extra/new.txt")},
        {78, "正在备份并替换：zezirod.exe"},
        {84, "正在备份并替换：" + shown("lib/core.bin")},
        {90, "正在备份并替换：" + shown("plugins/extra/new.txt")},
        {96, "更新文件校验完成…"},
    };
    EXPECT_EQ(f.reports, expected);
}

TEST(ApplyUpdate, DefaultPayloadAndOnlyDeletions) {
    Fixture f;
    // The entry names no payload, so the bytes must come from "files/" plus the path. It also
    // shows that assets is not closed as a whole: a file there that is not protected can be
    // delivered.
    json manifest = {{"format", "orvane-delta-v1"},
                     {"files", {file_entry("assets/x.png", "png")}},
                     {"launchPath", "zezirod.exe"}};
    build_package(f.package, {{"files/assets/x.png", "png"}}, manifest);
    f.apply(42);  // no "baseVersionCode": any installed version
    EXPECT_EQ(get(f.install / "assets/x.png"), "png");

    // This manifest has no "files" at all, which is allowed. A deletion of something that is not
    // there is passed over, and with no files to build or replace the reports go straight from 20
    // to 96.
    Fixture g;
    build_package(g.package, {},
                  {{"format", "orvane-delta-v1"}, {"delete", {"readme.txt", "missing.txt"}}, {"launchPath", "zezirod.exe"}});
    g.apply();
    EXPECT_FALSE(fs::exists(g.install / "readme.txt"));
    const std::vector<Report> expected = {{12, "正在读取差分更新包…"}, {20, "正在校验更新清单…"}, {96, "更新文件校验完成…"}};
    EXPECT_EQ(g.reports, expected);
}

// One row of the refusal table. The name only labels a failing case. A null manifest means the
// package gets none from the builder, so such a row supplies its own "manifest.json" member or
// tests that there is none. A message ending in "…" is compared only up to that point.
struct Refusal {
    const char* name;
    std::vector<Member> members;
    json manifest;
    std::string message;
    long long code = 1000005;
};

namespace {

// A manifest of an unsupported format whose "x" nests until the whole text
// has `levels` levels, the outer object included.
std::string nested_manifest(int levels) {
    // The outer object is one level and the brackets give the rest: 3 levels yield
    // {"format":"other","x":[[]]}. The argument must be at least 2, since 1 leaves "x" without a
    // value.
    return "{\"format\":\"other\",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

}  // namespace

// Each row runs against its own fresh installation, so the rows do not affect each other and can
// be added in any order.
TEST(ApplyUpdate, EveryRefusalLeavesTheInstallationByteIdentical) {
    orvane::testing::TempDir scratch;
    // Reads the library from a throwaway installation because the patches are built before any
    // Fixture exists. They suit the installations in the loop only as long as make_installation
    // writes the same bytes each time.
    const std::string old_library = [] {
        orvane::testing::TempDir d;
        make_installation(d.path());
        return get(d / "lib/core.bin");
    }();
    const std::string fine = "fine";
    // Starts from a valid manifest so that a row differs from it in the one point it tests. Keys
    // in extra replace the value already there, for example another "launchPath".
    auto manifest_with = [&](json files, json extra = json::object()) {
        json m = {{"format", "orvane-delta-v1"}, {"files", files}, {"launchPath", "zezirod.exe"}};
        for (auto& [k, v] : extra.items()) m[k] = v;
        return m;
    };
    // The control entry asks for 4 bytes of difference data while only the 2 bytes of "ab" are
    // present. The output size of 6 does agree with 4 + 2, so the missing data is the one thing
    // wrong.
    put(scratch / "bad-control.patch", make_patch({{4, 2, 0}}, "ab", "ef", 6));
    std::string truncated = bzip2(old_library);
    // Half of a valid bzip2 stream: its header is intact, so the failure shows up only while
    // unpacking. The control block asks for the full library size, which the cut stream cannot
    // deliver.
    truncated.resize(truncated.size() / 2);
    put(scratch / "truncated.patch",
        make_raw_patch(bzip2(control_bytes({{static_cast<std::int64_t>(old_library.size()), 0, 0}})), truncated,
                       bzip2(""), static_cast<std::int64_t>(old_library.size())));
    put(scratch / "good.patch", encode_patch(old_library, old_library + "more"));
    // The digest of the file the patch produces, not of the patch itself, since the manifest's
    // "sha256" describes the result.
    const std::string good_patch_digest = sha256_text(old_library + "more");
    // No "baseSha256" is set here. The row that tests the base check adds it on its own.
    auto bsdiff_entry = [&](const std::string& patch_member, const std::string& digest) {
        return json{{"path", "lib/core.bin"}, {"mode", "bsdiff"}, {"payload", patch_member}, {"sha256", digest}};
    };
    // A good first file, so that a refusal after it still must not touch anything.
    const Member good_member{"files/readme.txt", fine};
    const json good_entry = file_entry("readme.txt", fine);

    // Targets, payloads and deletions each have rows, as the same protection applies to all three.
    // The size in the 4 MB row is 4194304 letters plus 35 bytes of JSON around them. In the NUL
    // row the first object takes 28 bytes, so the NUL is byte 29, and the length of 41 is given
    // because a plain C string would end there.
    const std::vector<Refusal> cases = {
        {"member ../x", {good_member, {"../x", "x"}}, manifest_with({good_entry}), "差分包包含越界路径。"},
        {"member /etc/x", {good_member, {"/etc/x", "x"}}, manifest_with({good_entry}), "差分包包含越界路径。"},
        {"member C:\\x", {good_member, {"C:\\x", "x"}}, manifest_with({good_entry}), "差分包包含越界路径。"},
        {"member a\\..\\..\\x", {good_member, {"a\\..\\..\\x", "x"}}, manifest_with({good_entry}),
         "差分包包含越界路径。"},
        {"symbolic link member", {good_member, {"files/lib", "", "", "/etc"}}, manifest_with({good_entry}),
         "差分包包含越界路径。"},
        {"protected file in another case", {good_member, {"files/assets/Config.JSON", "{}"}},
         manifest_with({good_entry, file_entry("assets/Config.JSON", "{}")}),
         "更新清单试图覆盖用户数据：assets/Config.JSON"},
        {"protected folder", {good_member}, manifest_with({good_entry, file_entry("账号文件夹/a/Default/Cookies", "x")}),
         "更新清单试图覆盖用户数据：账号文件夹/a/Default/Cookies"},
        {"protected payload", {good_member}, manifest_with({{{"path", "a.txt"}, {"payload", "x/y.DB"}, {"sha256", ""}}}),
         "更新清单试图覆盖运行数据：x/y.DB"},
        {"deletion of user data", {good_member}, manifest_with({good_entry}, {{"delete", {"assets/publish_records.db"}}}),
         "更新清单试图覆盖用户数据：assets/publish_records.db"},
        {"unsafe target", {good_member}, manifest_with({good_entry, file_entry("a/../b.txt", "b")}),
         "更新清单包含不安全路径：a/../b.txt"},
        {"missing sha256", {good_member, {"files/new.txt", "n"}}, manifest_with({good_entry, {{"path", "new.txt"}}}),
         "更新后文件校验失败：new.txt"},
        {"short sha256", {good_member, {"files/new.txt", "n"}},
         manifest_with({good_entry, {{"path", "new.txt"}, {"sha256", sha256_text("n").substr(1)}}}),
         "更新后文件校验失败：new.txt"},
        {"payload digest mismatch", {good_member, {"files/new.txt", "tampered"}},
         manifest_with({good_entry, file_entry("new.txt", "original")}), "更新后文件校验失败：new.txt"},
        {"missing payload", {good_member}, manifest_with({good_entry, file_entry("new.txt", "n")}),
         "差分包缺少文件：files/new.txt"},
        {"patch control points past its buffers",
         {good_member, {"p/core.bsdiff", "", (scratch / "bad-control.patch").string()}},
         manifest_with({good_entry, bsdiff_entry("p/core.bsdiff", good_patch_digest)}), "主程序二进制差分范围无效。"},
        {"truncated bzip2 stream", {good_member, {"p/core.bsdiff", "", (scratch / "truncated.patch").string()}},
         manifest_with({good_entry, bsdiff_entry("p/core.bsdiff", sha256_text(old_library))}),
         "主程序二进制差分数据不完整（bzip2 数据被截断）。"},
        {"base file digest differs", {good_member, {"p/core.bsdiff", "", (scratch / "good.patch").string()}},
         manifest_with({good_entry, [&] {
                            // Built in a lambda because one key has to be added to the shared
                            // entry inside the table. The patch and the result digest are good, so
                            // only the base check can refuse it.
                            json e = bsdiff_entry("p/core.bsdiff", good_patch_digest);
                            e["baseSha256"] = sha256_text("something else");
                            return e;
                        }()}),
         "基础文件校验失败：lib/core.bin"},
        {"missing base file", {good_member, {"p/x.bsdiff", "", (scratch / "good.patch").string()}},
         manifest_with({good_entry, json{{"path", "lib/none.bin"}, {"mode", "bsdiff"}, {"payload", "p/x.bsdiff"},
                                         {"sha256", good_patch_digest}}}),
         "缺少二进制差分基础文件：lib/none.bin"},
        {"unknown mode", {good_member}, manifest_with({good_entry, {{"path", "a"}, {"mode", "xdelta"}, {"sha256", ""}}}),
         "不支持的差分操作：xdelta"},
        {"launch path that does not exist", {good_member}, manifest_with({good_entry}, {{"launchPath", "bin/none.exe"}}),
         "更新完成后未找到主程序。"},
        {"launch path deleted", {good_member}, manifest_with({good_entry}, {{"delete", {"zezirod.exe"}}}),
         "更新完成后未找到主程序。"},
        {"wrong format", {good_member}, {{"format", "orvane-delta-v2"}, {"files", {good_entry}}},
         "不是受支持的Orvane差分包。"},
        {"other base version", {good_member}, manifest_with({good_entry}, {{"baseVersionCode", 1000004}}),
         "差分包基础版本与当前软件不一致。"},
        {"manifest not JSON", {good_member, {"manifest.json", "{not json"}}, nullptr, "更新清单格式错误：…"},
        {"manifest not an object", {{"manifest.json", "[1, 2]"}}, nullptr, "更新清单格式错误：清单不是 JSON 对象。"},
        // 64 levels are read (and the manifest is then judged on its fields), 65 are not.
        {"manifest 64 levels deep", {good_member, {"manifest.json", nested_manifest(64)}}, nullptr,
         "不是受支持的Orvane差分包。"},
        {"manifest 65 levels deep", {good_member, {"manifest.json", nested_manifest(65)}}, nullptr,
         "更新清单格式错误：清单嵌套超过 64 层。"},
        {"manifest over 4 MB",
         {good_member, {"manifest.json", "{\"format\":\"orvane-delta-v1\",\"x\":\"" + std::string(4 << 20, 'a') + "\"}"}},
         nullptr, "更新清单格式错误：清单有 4194339 字节，超过上限 4 MB。"},
        {"manifest with a NUL byte",
         {good_member, {"manifest.json", std::string("{\"format\":\"orvane-delta-v1\"}\0{\"files\":[]}", 41)}},
         nullptr, "更新清单格式错误：清单第 29 个字节处含有 NUL 字节。"},
        {"no manifest", {good_member}, nullptr, "差分包缺少更新清单 manifest.json。"},
        {"file entry not an object", {good_member}, manifest_with({good_entry, "readme.txt"}),
         "更新清单格式错误：“files”的条目不是对象。"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        build_package(f.package, c.members, c.manifest);
        const auto before = f.state();
        std::string message = error_of([&] { f.apply(c.code); });
        // "…" takes three bytes in UTF-8, hence the 3. Only the text before it is compared,
        // because what follows is the JSON parser's own wording.
        if (c.message.size() > 3 && c.message.substr(c.message.size() - 3) == "…") {
            EXPECT_EQ(message.substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3)) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        // Nothing is left out of this comparison, so a forgotten work or backup folder fails the
        // row just as a changed file does.
        EXPECT_EQ(f.state(), before);
    }
}

TEST(ApplyUpdate, MissingInstallationIsNamed) {
    orvane::testing::TempDir dir;
    build_package(dir / "p.zip", {}, {{"format", "orvane-delta-v1"}});
    // Called without a progress callback, which is optional. The manifest lacks nearly everything,
    // yet the error names the folder, and the folder must not be created along the way.
    EXPECT_EQ(error_of([&] { updater::apply_update(dir / "p.zip", dir / "gone", 1); }),
              "安装目录不存在：" + (dir / "gone").string());
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(ApplyUpdate, FailureOnTheThirdOfFiveFilesRollsTheFirstTwoBack) {
    Fixture f;
    // The third target is a folder with contents: no file can be renamed over it.
    put(f.install / "third.txt" / "inside", "blocks the rename");
    const auto before = f.state();
    json files = json::array();
    std::vector<Member> members;
    // The order matters: a replaced file and a new file in a new folder come before the blocked
    // one, so the rollback has to restore the first and remove the second. The last two must never
    // be touched.
    const std::vector<std::string> targets = {"readme.txt", "new/first-new.txt", "third.txt", "zezirod.exe",
                                              "fifth.txt"};
    for (const std::string& t : targets) {
        files.push_back(file_entry(t, "new " + t));
        members.push_back({"files/" + t, "new " + t});
    }
    build_package(f.package, members, {{"format", "orvane-delta-v1"}, {"files", files}, {"launchPath", "zezirod.exe"}});

    std::string message = error_of([&] { f.apply(); });
    // Only the path is looked for, as the rest of the message may depend on the system.
    EXPECT_NE(message.find("third.txt"), std::string::npos) << message;
    auto after = tree_state(f.install, {"assets/update_backup"});
    auto expected = before;
    // The snapshot after the update leaves the backup folder out, so its entry is removed here
    // too, in case the installation already had one.
    expected.erase("assets/update_backup");
    EXPECT_EQ(after, expected);
    EXPECT_FALSE(fs::exists(f.install / "new")) << "a folder the update created goes with it";
    EXPECT_FALSE(fs::exists(f.install / "assets/.update_work"));
    // The backup of the first file stays after a failure.
    fs::path backup = *fs::directory_iterator(f.install / "assets/update_backup");
    EXPECT_EQ(get(backup / "readme.txt"), "old readme\n");
    // The last report is that of the third of five files: 72 + 54 / 5 is 82 in whole numbers. The
    // failed step was therefore announced, and the rollback reports nothing after it.
    EXPECT_EQ(f.reports.back().percent, 72 + 18 * 3 / 5);
}

TEST(CleanupSuccessfulUpdate, RemovesThePackageFromTheCacheAndTheLeftovers) {
    orvane::testing::TempDir dir;
    fs::path install = dir / "install";
    put(install / "assets/update_cache/delta-1-to-2.zip", "pkg");
    put(install / "assets/update_backup/17/a.txt", "a");
    put(install / "assets/.update_work/orvane_update_x/y", "y");
    put(install / "assets/config.json", "{}");
    put(dir / "elsewhere.zip", "pkg");
    // The package passed in lies outside the cache and must survive, while the cache, the backups
    // and the work folder go even though the package is not among them.
    updater::cleanup_successful_update(dir / "elsewhere.zip", install);
    EXPECT_TRUE(fs::exists(dir / "elsewhere.zip")) << "a package outside the cache belongs to someone else";
    EXPECT_FALSE(fs::exists(install / "assets/update_cache"));
    EXPECT_FALSE(fs::exists(install / "assets/update_backup"));
    EXPECT_FALSE(fs::exists(install / "assets/.update_work"));
    EXPECT_EQ(get(install / "assets/config.json"), "{}");
    // Cleaning up is allowed to find nothing: neither the package nor the installation exists
    // here, and that must not raise an error.
    EXPECT_NO_THROW(updater::cleanup_successful_update(dir / "missing.zip", dir / "no-such-install"));
}
