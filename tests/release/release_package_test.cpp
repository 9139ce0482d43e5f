// The publisher's tool as the publisher runs it (the real orvane-release
// program), and its packages installed by the real updater program.

#include "release/release_package.h"
#include "release/release_trees.h"

#include "support/test_support.h"
#include "updater/package_fixture.h"
#include "updater/xvfb_display.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace fs = std::filesystem;
namespace ot = orvane::testing;
using namespace release_testing;
using updater_testing::get;
using updater_testing::put;

namespace {

// What the operator's data and the started program leave in an
// installation, besides the files a package is about.
const std::vector<std::string> NOT_PROGRAM_FILES = {
    "assets/config.json", "assets/publish_records.db", "账号文件夹/", "任务表格目录/", "started.txt",
    "assets/update_error.txt"};

// Runs the program with the given arguments and returns its exit code and output. The tests below
// expect 0 for success, 1 for a refused or failed job and 2 for a malformed command line.
ot::CommandResult release_tool(std::vector<std::string> args) {
    args.insert(args.begin(), ORVANE_RELEASE_EXECUTABLE);
    return ot::run_command(args);
}

// Everything one publishing round needs: the two trees a package is made from, the package, and a
// separate installation to update. The updater works on install only, so old_tree stays intact as
// the base for make and verify. The path members read dir, which must stay declared first.
struct Publisher {
    ot::TempDir dir;
    fs::path old_tree = dir / "old";
    fs::path new_tree = dir / "new";
    fs::path package = dir / "out" / "delta-1000005-to-1000006.zip";
    fs::path install = dir / "installed";

    // User data is added after the copy, so it exists in install but not in old_tree. In old_tree
    // it would look like files the new release deletes, and make-package refuses that for the
    // operator's data.
    Publisher() {
        make_old_installation(old_tree);
        make_new_installation(new_tree);
        fs::copy(old_tree, install, fs::copy_options::recursive);
        add_user_data(install);
    }

    // The trees are read when this is called, so a test changes them beforehand. The default
    // arguments make a step from 1000005; an empty list leaves out the base version and makes a
    // universal package, at the same path despite its name.
    ot::CommandResult make(std::vector<std::string> extra = {"--base-version-code", "1000005"}) {
        std::vector<std::string> args = {"make-package",  "--from", old_tree.string(), "--to", new_tree.string(),
                                         "--version-code", "1000006", "--out", package.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return release_tool(args);
    }

    // The real updater program, as the main program starts it.
    pid_t start_updater(const std::string& display, long long current_code) {
        std::vector<std::string> argv = {ORVANE_UPDATER_EXECUTABLE, "--package",      package.string(),
                                         "--install-dir",           install.string(), "--parent-pid",
                                         "0",                       "--current-code", std::to_string(current_code)};
        pid_t child = ::fork();
        if (child == 0) {
            ::setenv("DISPLAY", display.c_str(), 1);
            // execv wants an array of writable C strings closed by a null pointer. The pointers
            // refer to the strings in argv, which must therefore outlive the call. If the program
            // cannot be started, the child leaves with 127 through _exit and never returns into
            // the test run.
            std::vector<char*> raw;
            for (auto& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        // The caller owns the process and must pass it to wait_exit, which reaps it.
        return child;
    }
};

// The exit status, or -1 when it did not end within the limit (then it is killed).
int wait_exit(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, which
    // also fills status and reaps it. A second wait for the same pid would fail.
    if (ot::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, std::chrono::milliseconds(50))) {
        // A child ended by a signal has no exit status and is reported as -1 as well, so a crash
        // cannot look like success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST(ReleasePackage, TheUpdaterTurnsTheOldInstallationIntoTheNewOneByteForByte) {
    updater_testing::XvfbDisplay display;
    REQUIRE_DISPLAY(display);
    Publisher p;
    // Taken before the update, to compare with the same directory afterwards.
    const auto user_data_before = files_of(p.install / "assets");

    auto made = p.make();
    ASSERT_EQ(made.exit_code, 0) << made.output;
    // The line end is part of the search, so patched=10 would not match.
    EXPECT_NE(made.output.find("patched=1\n"), std::string::npos) << made.output;
    EXPECT_NE(made.output.find("deleted=1\n"), std::string::npos) << made.output;

    // What the manifest says of each kind of change.
    const auto manifest = release::read_manifest(p.package);
    EXPECT_EQ(manifest["baseVersionCode"], OLD_CODE);
    EXPECT_EQ(manifest["targetVersionCode"], NEW_CODE);
    EXPECT_EQ(manifest["targetVersion"], "V1.0.6") << "taken from the new installation's release record";
    EXPECT_EQ(manifest["notes"], "修复发布失败后的重试。");
    EXPECT_EQ(manifest["launchPath"], main_program());
    // Collecting path and mode into a map lets one comparison below catch a wrong mode, a missing
    // file and an unexpected one, whatever order the manifest uses.
    std::map<std::string, std::string> modes;
    for (const auto& entry : manifest["files"]) {
        modes[entry["path"]] = entry["mode"];
        EXPECT_EQ(entry["sha256"].get<std::string>().size(), 64u);
        // A patch is only good for one exact base, so its entry carries the digest of the old file
        // beside that of the new one.
        if (entry["mode"] == "bsdiff") {
            EXPECT_EQ(entry["baseSha256"].get<std::string>().size(), 64u);
        }
    }
    EXPECT_EQ(modes, (std::map<std::string, std::string>{{main_program(), "replace"},
                                                          {"orvane_window.so", "bsdiff"},
                                                          {"release.json", "replace"},
                                                          {"说明/新功能.txt", "replace"}}));
    EXPECT_EQ(manifest["delete"], nlohmann::json::array({"legacy-notes.txt"}));
    // The package has to be under a tenth of the library's size, which it could hardly be if the
    // library travelled whole.
    EXPECT_LT(fs::file_size(p.package), fs::file_size(p.new_tree / "orvane_window.so") / 10);

    // If the updater fails it keeps its window open, so a failure shows up here as -1 after 60
    // seconds, and the error file is printed with it.
    ASSERT_EQ(wait_exit(p.start_updater(display.name(), OLD_CODE), std::chrono::seconds(60)), 0)
        << get(p.install / "assets/update_error.txt");
    // The new program is a process of its own and may write its file after the updater has already
    // ended, hence a second wait.
    ASSERT_TRUE(ot::wait_until([&] { return fs::exists(p.install / "started.txt"); }, std::chrono::seconds(10)))
        << "the new main program was started";
    // Equality in both directions: new files have arrived, changed ones match, and
    // legacy-notes.txt is gone.
    EXPECT_EQ(files_of(p.install, NOT_PROGRAM_FILES), files_of(p.new_tree));
    EXPECT_EQ(files_of(p.install / "assets", {"update_error.txt"}), user_data_before) << "the operator's data stays";
    EXPECT_EQ(get(p.install / "账号文件夹/a/Default/Cookies"), "cookies");
}

TEST(ReleasePackage, APackageForAnotherBaseVersionIsRefusedAndChangesNothing) {
    updater_testing::XvfbDisplay display;
    REQUIRE_DISPLAY(display);
    Publisher p;
    // This snapshot includes the operator's data, so the comparison at the end covers it too.
    const auto before = files_of(p.install);
    auto made = p.make();
    ASSERT_EQ(made.exit_code, 0) << made.output;

    // The updater's window stays open on a failure until the operator closes it.
    const pid_t updater = p.start_updater(display.name(), OLD_CODE - 1);
    EXPECT_TRUE(ot::wait_until([&] { return fs::exists(p.install / "assets/update_error.txt"); },
                               std::chrono::seconds(30)));
    // An updater that wrote the error and then quit gets time to do so; otherwise the next check
    // could find it still running by chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A zero limit asks whether the process is still there and then kills it, so nothing is
    // running when the files are compared.
    EXPECT_EQ(wait_exit(updater, std::chrono::seconds(0)), -1) << "still showing the failure";
    EXPECT_EQ(get(p.install / "assets/update_error.txt"), "差分包基础版本与当前软件不一致。");
    EXPECT_EQ(files_of(p.install, {"assets/update_error.txt"}), before);
    EXPECT_FALSE(fs::exists(p.install / "assets/.update_work"));
}

TEST(ReleasePackage, AUniversalPackageCarriesEveryFileWholeAndFitsAnyVersion) {
    Publisher p;
    // The empty list replaces the default --base-version-code option.
    auto made = p.make({});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const auto manifest = release::read_manifest(p.package);
    // In the manifest, -1 stands for a package without a base version.
    EXPECT_EQ(manifest["baseVersionCode"], -1);
    EXPECT_EQ(manifest["files"].size(), files_of(p.new_tree).size());
    for (const auto& entry : manifest["files"]) EXPECT_EQ(entry["mode"], "replace") << entry.dump();

    // 42 is the version of neither tree, so verify passes only if the current version does not
    // matter for this package.
    auto verified = release_tool({"verify", "--package", p.package.string(), "--from", p.old_tree.string(), "--to",
                                  p.new_tree.string(), "--current-code", "42"});
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
}

// The package is made once and verified twice: against the tree it came from, then against that
// tree after two changes it knows nothing about.
TEST(ReleasePackage, VerifyProvesAPackageAndNamesWhatDiffers) {
    Publisher p;
    ASSERT_EQ(p.make().exit_code, 0);
    auto good = release_tool(
        {"verify", "--package", p.package.string(), "--from", p.old_tree.string(), "--to", p.new_tree.string()});
    EXPECT_EQ(good.exit_code, 0) << good.output;
    EXPECT_NE(good.output.find("launch=" + main_program()), std::string::npos) << good.output;

    // A target that the package does not lead to.
    put(p.new_tree / "orvane_window.so", get(p.new_tree / "orvane_window.so") + "x");
    // One file now differs in content and another is absent from the package, and the report must
    // name both instead of stopping at the first.
    put(p.new_tree / "extra.txt", "not in the package");
    auto bad = release_tool(
        {"verify", "--package", p.package.string(), "--from", p.old_tree.string(), "--to", p.new_tree.string()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.output.find("内容不同 orvane_window.so"), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find("缺少 extra.txt"), std::string::npos) << bad.output;
}

TEST(ReleasePackage, AWindowsInstallationLaunchesItsExecutableByDefault) {
    Publisher p;
    for (const fs::path& tree : {p.old_tree, p.new_tree}) {
        // Both trees are renamed, so the .exe is the only main program to be found. make() passes
        // no launch path, which leaves the choice to the tool.
        fs::rename(tree / release::path_from_text(main_program()), tree / release::path_from_text(main_program() + ".exe"));
    }
    ASSERT_EQ(p.make().exit_code, 0);
    EXPECT_EQ(release::read_manifest(p.package)["launchPath"], main_program() + ".exe");
}

TEST(ReleasePackage, AFileThatBecomesExecutableTravelsWholeWithItsExecuteBits) {
    // A patched file keeps the execute bits of its base; only a whole file's
    // archive member can bring new ones.
    Publisher p;
    std::string tool = get(p.old_tree / "orvane_window.so");
    // The same bytes as the library, under a name that exists in both trees. By content alone the
    // two-byte change below would suit a patch, so only the added execute bit calls for a whole
    // file.
    put(p.old_tree / "bin/converter", tool);
    put(p.new_tree / "bin/converter", tool + "#!");
    fs::permissions(p.new_tree / "bin/converter", fs::perms::owner_exec, fs::perm_options::add);
    ASSERT_EQ(p.make().exit_code, 0);
    for (const auto& entry : release::read_manifest(p.package)["files"]) {
        if (entry["path"] == "bin/converter") {
            EXPECT_EQ(entry["mode"], "replace");
        }
    }
    auto verified = release_tool(
        {"verify", "--package", p.package.string(), "--from", p.old_tree.string(), "--to", p.new_tree.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
}

TEST(ReleasePackage, RefusesPackagesTheUpdaterWouldRefuseOrThatContradictTheRelease) {
    struct Case {
        const char* name;
        std::function<void(Publisher&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the operator's configuration", [](Publisher& p) { put(p.new_tree / "assets/config.json", "{}"); },
         "拒绝生成更新包：更新清单试图覆盖用户数据：assets/config.json"},
        {"an account's profile",
         [](Publisher& p) { put(p.new_tree / fs::path(u8"账号文件夹/a/Default/Cookies"), "x"); },
         "拒绝生成更新包：更新清单试图覆盖用户数据：账号文件夹/a/Default/Cookies"},
        {"a database", [](Publisher& p) { put(p.new_tree / "data/cache.DB", "x"); },
         "拒绝生成更新包：更新清单试图覆盖运行数据：data/cache.DB"},
        {"a log", [](Publisher& p) { put(p.new_tree / "logs/run.log", "x"); },
         "拒绝生成更新包：更新清单试图覆盖运行数据：logs/run.log"},
        {"the updater's backups", [](Publisher& p) { put(p.new_tree / "assets/update_backup/1/x", "x"); },
         "拒绝生成更新包：更新清单包含不安全路径：assets/update_backup/1/x"},
        {"deleting the publish records",
         [](Publisher& p) { put(p.old_tree / "assets/publish_records.db", "records"); },
         "拒绝生成更新包：更新清单试图覆盖用户数据：assets/publish_records.db"},
        {"a link in the installation",
         [](Publisher& p) { fs::create_symlink("release.json", p.new_tree / "alias.json"); },
         "安装目录中不能有符号链接：alias.json"},
        {"no main program", [](Publisher& p) { fs::remove(p.new_tree / release::path_from_text(main_program())); },
         "新安装目录中没有主程序"},
        {"a version code the release record contradicts",
         [](Publisher& p) { put(p.new_tree / "release.json", "{\"versionCode\": 1000007}"); },
         "新安装目录的版本记录是 1000007，与 --version-code 1000006 不一致。"},
        {"a base the old release record contradicts",
         [](Publisher& p) { put(p.old_tree / "release.json", "{\"versionCode\": 1000004}"); },
         "旧安装目录的版本记录是 1000004，与 --base-version-code 1000005 不一致。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so one change cannot cause the next refusal and the package
        // path starts out empty.
        Publisher p;
        c.change(p);
        auto made = p.make();
        EXPECT_EQ(made.exit_code, 1) << made.output;
        // Searching for the message, not comparing the whole output, leaves room for other text
        // around it.
        EXPECT_NE(made.output.find(c.message), std::string::npos) << made.output;
        EXPECT_FALSE(fs::exists(p.package)) << "nothing is written";
    }
}

// In order: no command, no version code, a version code that is not a whole number, a feed without
// a base URL, an unknown option and an unknown command. The test creates none of the named paths;
// exit code 2 with the usage text sets these apart from a job that was understood and failed with
// 1.
TEST(ReleasePackage, TheCommandLineRefusesMalformedOptions) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {},
             {"make-package", "--from", "a", "--to", "b", "--out", "c.zip"},
             {"make-package", "--from", "a", "--to", "b", "--out", "c.zip", "--version-code", "1.5"},
             {"make-feed", "--packages", "d", "--out", "f.json"},
             {"verify", "--package", "p.zip", "--from", "a", "--to", "b", "--extra", "1"},
             {"publish"},
         }) {
        auto result = release_tool(args);
        EXPECT_EQ(result.exit_code, 2) << result.output;
        EXPECT_NE(result.output.find("usage:"), std::string::npos) << result.output;
    }
}

}  // namespace
