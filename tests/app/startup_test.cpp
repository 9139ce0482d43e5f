/*
 * Exercises start-up on two levels. The first tests call the start-up functions directly on
 * temporary folders: promoting the bridge executable, filling the assets folder, preparing the Qt
 * environment, locking the installation and warning about the secret key. The Installation tests
 * then run the real executable as a child process in a fresh folder and judge it by its files,
 * exit code and error output. Such a child is started, polled until a condition holds or it ends,
 * and killed before the folder goes away.
 */
#include "app/startup.h"
#include "app/style.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/json.h"
#include "platform/file_lock.h"
#include "platform/local_secret.h"
#include "store/json_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::read_text;
using orvane::testing::TempDir;
using orvane::testing::write_text;

namespace {

fs::path named(const TempDir& dir, const std::string& name) { return dir.path() / path_from_text(name); }

std::string canonical_name() { return canonical_exe_name(); }
std::string bridge_name() { return bridge_exe_name(); }

// A name with the same letters in another case: the product name starts with
// Latin letters, so upper-casing them is enough.
std::string other_case(std::string name) {
    // Bytes of non-Latin characters in UTF-8 lie outside a to z, so they pass through unchanged.
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

}  // namespace

TEST(BridgePromotion, CanonicalNameRemovesTheBridgeFile) {
    TempDir dir;
    write_text(named(dir, canonical_name()), "exe");
    write_text(named(dir, bridge_name()), "old bridge");
    repair_bridge_executable(named(dir, canonical_name()));
    EXPECT_FALSE(fs::exists(named(dir, bridge_name())));
    EXPECT_EQ(read_text(named(dir, canonical_name())), "exe");
    repair_bridge_executable(named(dir, canonical_name()));  // nothing to do
}

// The last check needs a file system that tells case apart; elsewhere the upper-case file would
// also answer to the canonical name.
TEST(BridgePromotion, NameDifferingOnlyInCaseCountsAsCanonical) {
    TempDir dir;
    write_text(named(dir, other_case(canonical_name())), "exe");
    write_text(named(dir, other_case(bridge_name())), "bridge");
    repair_bridge_executable(named(dir, other_case(canonical_name())));
    EXPECT_FALSE(fs::exists(named(dir, other_case(bridge_name()))));
    EXPECT_FALSE(fs::exists(named(dir, canonical_name())));  // nothing was copied
}

// An executable under any third name neither deletes the bridge file nor creates a canonical one,
// so a renamed copy can run beside an installation without changing it.
TEST(BridgePromotion, OtherNamesTouchNothing) {
    TempDir dir;
    write_text(named(dir, "copy-of-app"), "exe");
    write_text(named(dir, bridge_name()), "bridge");
    repair_bridge_executable(named(dir, "copy-of-app"));
    EXPECT_TRUE(fs::exists(named(dir, bridge_name())));
    EXPECT_FALSE(fs::exists(named(dir, canonical_name())));
}

TEST(BridgePromotion, BridgeReplacesTheCanonicalFileWithTimesAndMode) {
    TempDir dir;
    write_text(named(dir, canonical_name()), "old");
    write_text(named(dir, bridge_name()), "new build");
    fs::permissions(named(dir, bridge_name()), fs::perms::owner_all);
    // Two days back, so a time carried over from the bridge file cannot be mistaken for the moment
    // the copy was written.
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(named(dir, bridge_name()), when);
    repair_bridge_executable(named(dir, bridge_name()));
    EXPECT_EQ(read_text(named(dir, canonical_name())), "new build");
    EXPECT_EQ(fs::last_write_time(named(dir, canonical_name())), when);
    EXPECT_TRUE((fs::status(named(dir, canonical_name())).permissions() & fs::perms::owner_exec) != fs::perms::none);
    // The new content is staged under this suffix beside the target; after a successful
    // replacement no staged file may remain.
    EXPECT_FALSE(fs::exists(named(dir, canonical_name() + ".bridge-new")));
    EXPECT_TRUE(fs::exists(named(dir, bridge_name())));  // removed by the next canonical start
}

TEST(BridgePromotion, NonPermissionErrorEndsAtOnceWithoutLeftovers) {
    TempDir dir;
    write_text(named(dir, bridge_name()), "new build");
    // The canonical name taken by a non-empty folder cannot be replaced.
    write_text(named(dir, canonical_name()) / "inside", "x");
    auto start = std::chrono::steady_clock::now();
    // The call may retry for 5 seconds, yet it must fail in under 2. That shows that waiting is
    // kept for permission errors, which may clear by themselves, and that a folder in the way is
    // reported at once.
    EXPECT_THROW(repair_bridge_executable(named(dir, bridge_name()), 5.0, 0.05), AppError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(named(dir, canonical_name() + ".bridge-new")));
}

namespace {

// Folder permissions only refuse an unprivileged user. As root, the body runs
// in a child process that has given up root; its exit code carries the result.
int run_unprivileged(const std::function<int(const fs::path&)>& body) {
    // Gtest expectations made in the child would not reach the parent, so the body reports only
    // through its return value. That value must fit an exit status and stay clear of 90, 91 and
    // 99, which stand for failures of this helper.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to change first: once the user is no longer root, the process may not
        // change its group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
        // Made after root is given up, so the child owns the folder and may change its
        // permissions.
        char pattern[] = "/tmp/orvane-bridge-XXXXXX";
        if (!::mkdtemp(pattern)) ::_exit(91);
        fs::path dir(pattern);
        int code = body(dir);
        std::error_code ec;
        // Entries cannot be removed from a folder without write permission, so it is opened up
        // before the removal. The error_code forms keep a failed clean-up from replacing the
        // body's result.
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status; 99 keeps a crash from looking like a pass.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

void write_plain(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A file that cannot be opened reads as an empty string instead of throwing, so it simply fails
// the comparison with the expected text.
std::string read_plain(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(BridgePromotion, PermissionRefusalIsRetriedUntilItClears) {
    int code = run_unprivileged([](const fs::path& dir) {
        fs::path canonical = dir / path_from_text(canonical_exe_name());
        fs::path bridge = dir / path_from_text(bridge_exe_name());
        write_plain(canonical, "old");
        write_plain(bridge, "new build");
        // The folder refuses changes for a while, as a locked file would.
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        // The refusal lasts 600 ms, well within the 5 seconds allowed. With a pause of 0.05
        // seconds between attempts, about a dozen of them fail before one can succeed.
        std::thread unlock([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            fs::permissions(dir, fs::perms::owner_all);
        });
        int result = 0;
        // Every exception is turned into result 1 so that control reaches the join below.
        try {
            repair_bridge_executable(bridge, 5.0, 0.05);
            if (read_plain(canonical) != "new build") result = 2;
            if (fs::exists(dir / path_from_text(canonical_exe_name() + ".bridge-new"))) result = 3;
        } catch (...) {
            result = 1;
        }
        // Destroying a thread that was not joined ends the process, and this one still uses dir by
        // reference.
        unlock.join();
        return result;
    });
    EXPECT_EQ(code, 0);
}

TEST(BridgePromotion, PermissionRefusalPastTheDeadlineReportsTheLastError) {
    int code = run_unprivileged([](const fs::path& dir) {
        fs::path bridge = dir / path_from_text(bridge_exe_name());
        write_plain(bridge, "new build");
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        try {
            // Nothing lifts the refusal this time, so the call must give up after about 0.3
            // seconds; returning normally counts as failure 1.
            repair_bridge_executable(bridge, 0.3, 0.05);
            return 1;
        } catch (const AppError& e) {
            // rfind with position 0 can match only at the very start, so this tests for a prefix.
            // The system's own error text may follow it.
            if (std::string(e.what()).rfind("桥接升级无法更新主程序：", 0) != 0) return 2;
        }
        fs::permissions(dir, fs::perms::owner_all);
        return fs::exists(dir / path_from_text(canonical_exe_name() + ".bridge-new")) ? 3 : 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(RuntimeAssets, LegacyFilesAreCopiedOnlyWhenMissing) {
    TempDir dir;
    write_text(dir / "数据/config.json", "{\"legacy\": 1}");
    write_text(dir / "运行日志.txt", "old log");
    CarriedAssets none;
    prepare_runtime_assets(dir.path(), none);
    EXPECT_EQ(read_text(config_file(dir.path())), "{\"legacy\": 1}");
    EXPECT_EQ(read_text(runtime_log_file(dir.path())), "old log");
    EXPECT_TRUE(fs::exists(dir / "数据/config.json"));  // the old file stays
    // The old file now differs from the copy. The second run must still keep the runtime file,
    // otherwise each start would overwrite settings saved since the first one.
    write_text(dir / "数据/config.json", "{\"newer\": 1}");
    prepare_runtime_assets(dir.path(), none);
    EXPECT_EQ(read_text(config_file(dir.path())), "{\"legacy\": 1}");
}

TEST(RuntimeAssets, CarriedCopiesAreRefreshedOnlyWhenTheyDiffer) {
    TempDir dir;
    write_text(dir / "carried/updater", "UPDATER-1");
    write_text(dir / "carried/arrow.svg", "<svg/>");
    CarriedAssets carried{(dir / "carried/updater").string(), (dir / "carried/arrow.svg").string()};
    prepare_runtime_assets(dir.path(), carried);
    fs::path updater = runtime_updater_file(dir.path());
    EXPECT_EQ(read_text(updater), "UPDATER-1");
    EXPECT_EQ(read_text(combo_arrow_image(dir.path())), "<svg/>");
    EXPECT_TRUE((fs::status(updater).permissions() & fs::perms::owner_exec) != fs::perms::none);

    // The hour-old time is a marker: any rewrite would replace it with the current time.
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(updater, old_time);
    prepare_runtime_assets(dir.path(), carried);
    EXPECT_EQ(fs::last_write_time(updater), old_time);  // identical: not rewritten

    // The altered file is also newer than the carried one, so neither size nor date would reveal
    // that it must be replaced. Only comparing the contents does.
    write_text(updater, "UPDATER-2");  // same size, one byte differs
    prepare_runtime_assets(dir.path(), carried);
    EXPECT_EQ(read_text(updater), "UPDATER-1");
    EXPECT_FALSE(fs::exists(fs::path(updater.string() + ".new")));
}

TEST(RuntimeAssets, UnwritableRefreshIsSkippedSilently) {
    TempDir dir;
    write_text(dir / "carried/updater", "U");
    // A folder where the runtime file should be: the rename fails, nothing throws.
    fs::create_directories(runtime_updater_file(dir.path()) / "busy");
    CarriedAssets carried{(dir / "carried/updater").string(), ""};
    EXPECT_NO_THROW(prepare_runtime_assets(dir.path(), carried));
    // The staged copy has to be removed even when the rename onto the final name fails.
    EXPECT_FALSE(fs::exists(fs::path(runtime_updater_file(dir.path()).string() + ".new")));
}

TEST(RuntimeAssets, FailsWhenAssetsCannotBeCreated) {
    TempDir dir;
    write_text(dir / "assets", "a file in the way");
    // Unlike a refresh that fails, a missing assets folder is not passed over: the error reaches
    // the caller.
    EXPECT_THROW(prepare_runtime_assets(dir.path(), CarriedAssets{}), std::exception);
}

TEST(Style, ArrowPathIsAbsoluteWithForwardSlashes) {
    std::string sheet = make_style("C:\\App\\assets\\combo_arrow.svg");
    // A backslash starts an escape in style sheet text, so a Windows path must be turned to
    // forward slashes before it goes into the url.
    EXPECT_NE(sheet.find("image: url(\"C:/App/assets/combo_arrow.svg\")"), std::string::npos);
    for (const char* name : {"#root", "#sidebar", "#nav", "#topbar", "#card", "#title", "#muted", "#primary", "#danger"})
        EXPECT_NE(sheet.find(name), std::string::npos) << name;
    EXPECT_NE(sheet.find("background: #ff5954"), std::string::npos);
    EXPECT_NE(sheet.find("\"Microsoft YaHei UI\""), std::string::npos);
}

TEST(QtEnvironment, UserValuesStayAndBundledRuntimeIsUsed) {
    TempDir dir;
    fs::create_directories(dir / "qt/plugins/platforms");
    fs::create_directories(dir / "qt/bin");
    ::setenv("QT_PLUGIN_PATH", "/user/choice", 1);
    ::unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    // Copied into a string because later setenv calls may invalidate the pointer from getenv. The
    // copy also restores PATH at the end, as the environment is shared by all tests in this
    // process.
    std::string path_before = std::getenv("PATH");
    prepare_qt_environment(dir.path());
    // A value already set wins; the unset platform path gets the bundled folder, and PATH keeps
    // its old content behind the bundled bin folder.
    EXPECT_STREQ(std::getenv("QT_PLUGIN_PATH"), "/user/choice");
    EXPECT_EQ(std::string(std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH")), (dir / "qt/plugins/platforms").string());
    EXPECT_EQ(std::string(std::getenv("PATH")), (dir / "qt/bin").string() + ":" + path_before);
    ::setenv("PATH", path_before.c_str(), 1);
    ::unsetenv("QT_PLUGIN_PATH");
    ::unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
}

// ---- The real executable in a fresh installation folder -------------------

namespace {

// Runs the program from its own temporary folder and tracks one child at a time in pid_, where -1
// means none. start sets it; wait_for and stop reap the child and reset it. A second start
// therefore needs the first child to have ended, or its id is lost and nothing stops it.
class Installation : public ::testing::Test {
protected:
    void SetUp() override {
        exe_ = dir_.path() / path_from_text(canonical_exe_name());
        // The child is told no installation folder, so the one it uses follows from where this
        // copy lies.
        fs::copy_file(ORVANE_APP_EXECUTABLE, exe_);
        // An installation is the executable and its window library.
        fs::copy_file(window_library_file(fs::path(ORVANE_APP_EXECUTABLE).parent_path()),
                      window_library_file(dir_.path()));
    }
    // Also runs after a failed ASSERT, so no child outlives its test or keeps writing while dir_
    // is removed.
    void TearDown() override { stop(); }

    // What the program wrote to its error output (the start-up message).
    fs::path error_output() const { return dir_.path() / "stderr.txt"; }
    void start(const fs::path& exe) {
        pid_ = ::fork();
        // The variables are set after the fork and change only the child's environment. The
        // offscreen platform lets Qt run without a display.
        if (pid_ == 0) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("XDG_DATA_HOME", (dir_.path() / "xdg").c_str(), 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            // Kept in a file so that a test can read the message once the child has ended. Each
            // start empties it, so it holds the output of the latest start only.
            int errors = ::open(error_output().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (errors >= 0) ::dup2(errors, 2);
            ::execl(exe.c_str(), exe.c_str(), nullptr);
            ::_exit(127);
        }
    }
    // Waits for `done` while the program runs; returns its exit code if it ended.
    std::optional<int> wait_for(const std::function<bool()>& done, int seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // The exit is checked before the condition, so a program that did its work and then
            // ended is still reported as ended. Resetting pid_ keeps stop from signalling an id
            // the system may have given to another process.
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // Death by a signal gives -1, which no real exit status can equal.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (done()) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A timeout looks the same as success to the caller. Where the difference matters, the
        // test has to check its condition again.
        return std::nullopt;
    }
    // SIGKILL leaves the program no chance to tidy up. Waiting for it matters as well: when this
    // returns, the process is gone and its locks are free, so the next start can take the
    // installation.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    TempDir dir_;
    fs::path exe_;
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(Installation, FirstStartCreatesAssetsAndTakesTheLegacyDocument) {
    // The two profile folders differ only by a trailing slash and so are one account. Merging must
    // keep the real name "甲" over the placeholder "未知" and still take the followers "3" from the
    // second entry.
    Json legacy = {{"accounts", Json::array({{{"name", "甲"}, {"profile_dir", "/p/1"}, {"tiktok_id", "9"}},
                                             {{"name", "未知"}, {"profile_dir", "/p/1/"}, {"followers", "3"}}})}};
    write_text(dir_ / "数据/config.json", legacy.dump());
    start(exe_);
    auto saved = [&] {
        std::error_code ec;
        if (!fs::exists(config_file(dir_.path()), ec)) return false;
        try {
            // A plain copy of the legacy file would hold two accounts. Waiting for exactly one
            // proves that the program has merged and saved the document itself. The file may be
            // caught in an unfinished state, so a parse error means "not yet".
            return Json::parse(read_text(config_file(dir_.path())))["accounts"].size() == 1;
        } catch (...) {
            return false;
        }
    };
    auto ended = wait_for(saved);
    ASSERT_FALSE(ended.has_value()) << "the program ended with " << *ended;
    // wait_for returns nothing on a timeout too, so the condition is tested once more.
    ASSERT_TRUE(saved());
    Json doc = Json::parse(read_text(config_file(dir_.path())));
    EXPECT_EQ(doc["accounts"][0]["name"], "甲");
    EXPECT_EQ(doc["accounts"][0]["followers"], "3");
    EXPECT_TRUE(fs::exists(combo_arrow_image(dir_.path())));
    EXPECT_EQ(read_text(dir_ / "数据/config.json"), legacy.dump());
}

TEST_F(Installation, BrokenDocumentStopsTheStartAndStaysByteForByte) {
    const std::string broken = "{\"accounts\": [oops";
    write_text(config_file(dir_.path()), broken);
    start(exe_);
    // The condition never holds, so the wait finishes only when the program exits or 20 seconds
    // pass; a timeout leaves ended empty and fails the next check.
    auto ended = wait_for([] { return false; });
    ASSERT_TRUE(ended.has_value());
    EXPECT_NE(*ended, 0);
    EXPECT_EQ(read_text(config_file(dir_.path())), broken);
}

// Nested 100,000 deep: refused like invalid JSON before anything recurses,
// with the message shown and the file as it was.
TEST_F(Installation, DeeplyNestedDocumentStopsTheStartWithItsMessage) {
    // The brackets balance, so this is well-formed JSON and can be refused only for its depth.
    const std::string nested =
        "{\"violation_settings\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    write_text(config_file(dir_.path()), nested);
    start(exe_);
    auto ended = wait_for([] { return false; });
    ASSERT_TRUE(ended.has_value());
    EXPECT_NE(*ended, 0);
    EXPECT_EQ(read_text(config_file(dir_.path())), nested);
    // Read after the child has ended, when its error output is complete.
    const std::string shown = read_text(error_output());
    EXPECT_NE(shown.find("配置文件不是有效的 JSON，程序没有改动它"), std::string::npos) << shown;
    EXPECT_NE(shown.find("嵌套超过 64 层"), std::string::npos) << shown;
}

// The window lives in a library beside the executable; without it the
// program says what is missing and ends before it touches the installation.
TEST_F(Installation, AMissingWindowLibraryIsReportedAndNothingIsCreated) {
    fs::remove(window_library_file(dir_.path()));
    start(exe_);
    auto ended = wait_for([] { return false; });
    ASSERT_TRUE(ended.has_value());
    // Exactly 1, which also tells this exit from the 127 of a failed exec.
    EXPECT_EQ(*ended, 1);
    const std::string shown = read_text(error_output());
    EXPECT_NE(shown.find("程序无法启动"), std::string::npos) << shown;
    EXPECT_NE(shown.find(path_text(window_library_file(dir_.path()).filename())), std::string::npos) << shown;
    EXPECT_FALSE(fs::exists(assets_dir(dir_.path())));
}

TEST_F(Installation, BridgeNameReplacesTheCanonicalFile) {
    fs::path bridge = dir_.path() / path_from_text(bridge_exe_name());
    // Frees the canonical name for the older program written next, giving the folder both files as
    // an upgrade would.
    fs::rename(exe_, bridge);
    write_text(exe_, "an older program");
    start(bridge);
    auto promoted = [&] {
        std::error_code ec;
        // Equal sizes are a cheap test to repeat; the contents are compared once afterwards. The
        // assets folder shows that the start went on after the promotion. The error_code form
        // avoids a throw while the file is being replaced.
        return fs::file_size(exe_, ec) == fs::file_size(bridge, ec) && fs::exists(assets_dir(dir_.path()));
    };
    auto ended = wait_for(promoted);
    ASSERT_FALSE(ended.has_value()) << "the program ended with " << *ended;
    EXPECT_EQ(read_text(exe_), read_text(bridge));
    EXPECT_FALSE(fs::exists(fs::path(exe_.string() + ".bridge-new")));
    // The running program holds the installation, so it must be gone before the next start.
    stop();
    // The next start under the canonical name removes the bridge file.
    start(exe_);
    auto ended2 = wait_for([&] { return !fs::exists(bridge); });
    EXPECT_FALSE(ended2.has_value());
    EXPECT_FALSE(fs::exists(bridge));
}

// ---- One instance per installation, stale temporaries, the secret key ------

TEST(InstanceLock, ASecondHolderOnTheSameInstallationIsRefused) {
    TempDir dir;
    FileByteLock first = lock_installation(dir.path());
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(fs::exists(instance_lock_file(dir.path())));
    try {
        // Both holders live in this one process, so the refusal may not depend on the second
        // caller being another process.
        lock_installation(dir.path());
        FAIL() << "a second instance took the installation";
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), ALREADY_RUNNING);
    }
    TempDir other;
    EXPECT_TRUE(lock_installation(other.path()).held());  // another installation is another instance
    // Giving up the lock must be enough for the same folder to be taken again.
    first.release();
    EXPECT_TRUE(lock_installation(dir.path()).held());
}

TEST(RuntimeAssets, StaleTemporariesOfEndedWritersAreRemovedAtStart) {
    TempDir dir;
    // Yields a process id whose owner has ended. The child must be reaped first, as an unreaped
    // one still counts as an existing process.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const std::string hex(32, 'e');
    const fs::path tasks = task_sheets_dir(dir.path());
    const fs::path assets = assets_dir(dir.path());
    // Temporary names carry the writer's process id and 32 hex digits. The id is what decides:
    // these three belong to an ended process, in both forms, with ".tmp" at the end and with the
    // id placed before ".xlsx".
    const std::vector<fs::path> stale = {
        assets / (".config.json." + std::to_string(child) + "." + hex + ".tmp"),
        tasks / path_from_text(".任务K.xlsx." + std::to_string(child) + "." + hex + ".tmp"),
        tasks / path_from_text(".任务K." + std::to_string(child) + "." + hex + ".xlsx"),
    };
    // The second entry has the same shape as a stale one but carries this test's own id, so
    // removal by name pattern alone would fail here. The sheet and its lock file carry no id and
    // must stay.
    const std::vector<fs::path> kept = {
        assets / "config.json",
        assets / (".config.json." + std::to_string(::getpid()) + "." + hex + ".tmp"),  // a live writer's
        tasks / path_from_text("任务K.xlsx"),
        tasks / path_from_text("任务K.xlsx.lock"),
    };
    for (const auto& p : stale) write_text(p, "half");
    for (const auto& p : kept) write_text(p, "{}");
    prepare_runtime_assets(dir.path(), CarriedAssets{});
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(SecretKeyAtStart, AMissingKeyIsReportedOnlyWhenStoredSecretsNeedIt) {
    TempDir dir;
    const fs::path key = dir / "secret.key";
    set_local_secret_key_file(key);
    // No key and nothing protected yet: the first protection creates it.
    EXPECT_EQ(secret_key_warning(false), "");
    const std::string missing = secret_key_warning(true);
    // The message has to name the key file and both remedies: entering the proxy password again
    // and logging in again.
    EXPECT_NE(missing.find(path_text(key)), std::string::npos) << missing;
    EXPECT_NE(missing.find("重新填写代理密码"), std::string::npos) << missing;
    EXPECT_NE(missing.find("重新登录"), std::string::npos) << missing;
    // Asking for the warning must not create a key: a fresh one could not open the stored secrets
    // and would hide the loss at the next start.
    EXPECT_FALSE(fs::exists(key));

    // Which documents hold stored secrets.
    write_text(config_file(dir.path()), R"({"accounts": [{"name": "甲", "profile_dir": "/p/1", "port": 11555}]})");
    EXPECT_FALSE(holds_stored_secrets(JsonStore(config_file(dir.path()))));
    // Each write replaces the whole document, so the proxy password, the account cookie and the AI
    // key are each shown to be enough alone.
    write_text(config_file(dir.path()),
               R"({"proxy_profiles": [{"name": "p", "protocol": "http", "host": "h", "port": 1, "password_secret": "dpapi:AAAA"}]})");
    EXPECT_TRUE(holds_stored_secrets(JsonStore(config_file(dir.path()))));
    write_text(config_file(dir.path()), R"({"accounts": [{"name": "甲", "profile_dir": "/p/1", "port": 11555, "cookie_secret": "dpapi:AAAA"}]})");
    EXPECT_TRUE(holds_stored_secrets(JsonStore(config_file(dir.path()))));
    write_text(config_file(dir.path()), R"({"settings": {"ai_copy_configs": [{"api_key": "dpapi:AAAA"}]}})");
    EXPECT_TRUE(holds_stored_secrets(JsonStore(config_file(dir.path()))));

    // A present, private key: nothing to say; one others may read: say so.
    protect_local_secret("x");
    EXPECT_EQ(secret_key_warning(true), "");
    ::chmod(key.c_str(), 0644);
    set_local_secret_key_file(key);
    // Passing false shows that the warning about a readable key does not depend on stored secrets.
    EXPECT_NE(secret_key_warning(false).find(path_text(key)), std::string::npos);
    // The key path is a setting for the whole process, so it must not go on pointing into a folder
    // about to be removed.
    set_local_secret_key_file({});
}

TEST_F(Installation, ASecondStartSaysTheProgramIsRunningAndEnds) {
    start(exe_);
    auto running = [&] { return fs::exists(instance_lock_file(dir_.path())) && fs::exists(assets_dir(dir_.path())); };
    ASSERT_FALSE(wait_for(running).has_value());
    // The files looked for appear early in the start; the pause gives the first program time to
    // get further before the second one comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const fs::path errors = dir_ / "second.txt";
    // Forked by hand because pid_ must keep tracking the first program. Its output goes to a
    // separate file, as start would empty the first one's.
    pid_t second = ::fork();
    if (second == 0) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_DATA_HOME", (dir_.path() / "xdg").c_str(), 1);
        int out = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execl(exe_.c_str(), exe_.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(second, &status, WNOHANG) == second) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A second program that is still running is killed before the ASSERT can leave the test,
    // because TearDown knows only the first.
    if (!ended) {
        ::kill(second, SIGKILL);
        ::waitpid(second, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the second start kept running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_NE(read_text(errors).find(ALREADY_RUNNING), std::string::npos) << read_text(errors);
    // The first one goes on; once it is gone, a new start takes over.
    EXPECT_FALSE(wait_for([] { return false; }, 1).has_value());
    stop();
    start(exe_);
    // A refused start would end soon, as the second one did, so still running after 2 seconds
    // counts as having taken over.
    auto ended_again = wait_for([] { return false; }, 2);
    EXPECT_FALSE(ended_again.has_value()) << "the program ended with " << *ended_again;
}
