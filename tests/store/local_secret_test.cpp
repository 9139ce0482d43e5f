/*
 * Exercises protecting and unprotecting a stored secret with a key kept in a file, mostly by
 * comparing the Chinese error texts. The key file's path is process-wide state:
 * set_local_secret_key_file chooses it, and an empty path goes back to the default location. Tests
 * therefore point it into a temporary folder before protecting anything and reset it afterwards.
 * The fixture does this for the TEST_F cases, while the plain TEST cases do it themselves because
 * they first arrange ownership, permissions or environment. Setting the path, even to the same
 * file, also drops the loaded key, so the next call has to read the file again.
 */
#include "platform/local_secret.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/base64.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::TempDir;
using orvane::testing::write_text;

namespace {

class LocalSecret : public ::testing::Test {
protected:
    void SetUp() override { set_local_secret_key_file(dir_.path() / "key"); }
    // Runs before dir_ is destroyed, so the shared path does not go on pointing into a folder that
    // is gone.
    void TearDown() override { set_local_secret_key_file({}); }
    TempDir dir_;
};

// Turns a refusal into text that EXPECT_EQ can compare. Only AppError is caught, so an exception
// of another type escapes and GoogleTest reports it as a failure. A successful decryption gives
// "(no error)", which matches none of the expected messages.
std::string error_of(const std::string& value) {
    try {
        unprotect_local_secret(value);
    } catch (const AppError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST_F(LocalSecret, RoundTripsWithAFreshNonceEachTime) {
    std::string a = protect_local_secret("密码 p@ss");
    std::string b = protect_local_secret("密码 p@ss");
    // rfind with start position 0 can match only at index 0, which makes it a prefix test.
    EXPECT_EQ(a.rfind("dpapi:", 0), 0u);
    // Equal clear texts must give different stored texts, yet both decrypt below, so whatever
    // differs has to travel inside the stored text.
    EXPECT_NE(a, b);
    EXPECT_EQ(unprotect_local_secret(a), "密码 p@ss");
    EXPECT_EQ(unprotect_local_secret(b), "密码 p@ss");
    std::string decoded;
    // Skips the six characters of "dpapi:"; what follows must be plain base64.
    EXPECT_TRUE(base64_decode(a.substr(6), decoded));
    EXPECT_EQ(a.find("p@ss"), std::string::npos);
}

TEST_F(LocalSecret, KeyFileIsPrivateToTheUser) {
    protect_local_secret("x");
    struct stat st {};
    // The fixture only names the path. The file exists here because protecting the first value
    // created it.
    ASSERT_EQ(::stat((dir_.path() / "key").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_size, 32);
}

TEST_F(LocalSecret, EmptyStaysEmpty) {
    // Empty input passes through both ways without a prefix, although other text without the
    // prefix is refused by unprotect_local_secret.
    EXPECT_EQ(protect_local_secret(""), "");
    EXPECT_EQ(unprotect_local_secret(""), "");
}

TEST_F(LocalSecret, RefusesClearTextAndDamage) {
    EXPECT_EQ(error_of("hunter2"), "代理密码不是受保护格式，请在代理设置中重新填写。");
    EXPECT_EQ(error_of("DPAPI:abc"), "代理密码不是受保护格式，请在代理设置中重新填写。");
    // With the exact lower-case prefix present, the failure counts as a decryption error, whose
    // fixed opening is followed by a varying reason, so only the opening is compared. "***" lies
    // outside the base64 alphabet, and "AAAA" decodes to just three bytes.
    EXPECT_EQ(error_of("dpapi:***").rfind("代理密码无法由当前 Windows 用户解密：", 0), 0u);
    EXPECT_EQ(error_of("dpapi:AAAA").rfind("代理密码无法由当前 Windows 用户解密：", 0), 0u);
}

TEST_F(LocalSecret, AnotherUsersKeyCannotDecrypt) {
    std::string mine = protect_local_secret("secret");
    set_local_secret_key_file(dir_.path() / "other-user-key");
    // Creates the second key, so the failure below comes from a wrong key and not from a missing
    // file.
    protect_local_secret("creates the other key");
    EXPECT_EQ(error_of(mine).rfind("代理密码无法由当前 Windows 用户解密：", 0), 0u);
    set_local_secret_key_file(dir_.path() / "key");
    EXPECT_EQ(unprotect_local_secret(mine), "secret");
}

TEST_F(LocalSecret, MissingKeyFailsToDecryptWithoutCreatingOne) {
    std::string mine = protect_local_secret("secret");
    set_local_secret_key_file(dir_.path() / "missing");
    EXPECT_EQ(error_of(mine).rfind("代理密码无法由当前 Windows 用户解密：", 0), 0u);
    // Decrypting must leave the path empty: a new key could not open the old text, and its
    // presence would hide that the original is gone.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
}

// ---- where the key lives and whose it is ----------------------------------

namespace {

constexpr const char* WRITE_PREFIX = "代理密码无法写入 Windows 安全存储：";
constexpr const char* READ_PREFIX = "代理密码无法由当前 Windows 用户解密：";

// Unlike error_of, this also catches other standard exceptions and marks their text. A raw
// filesystem error then fails the prefix check with its message visible instead of ending the test
// early.
std::string protect_error(const std::string& value) {
    try {
        protect_local_secret(value);
    } catch (const AppError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("(not the program's error) ") + e.what();
    }
    return "(no error)";
}

bool starts_with_text(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Looks up the effective user's home without consulting HOME, which gives the tests an expected
// value independent of the environment. The path is empty when the user has no entry.
fs::path user_database_home() {
    struct passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_dir ? fs::path(entry->pw_dir) : fs::path();
}

// Restores the named environment variables when the scope ends, including after a failed ASSERT.
// names_ and saved_ run in parallel by index, and nullopt records "was not set", which differs
// from being set to an empty string.
class EnvironmentScope {
public:
    explicit EnvironmentScope(std::vector<std::string> names) : names_(std::move(names)) {
        for (const auto& name : names_) {
            const char* value = std::getenv(name.c_str());
            // The value is copied because a later setenv or unsetenv may invalidate the pointer
            // from getenv.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~EnvironmentScope() {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (saved_[i])
                ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
            else
                ::unsetenv(names_[i].c_str());
        }
    }

private:
    std::vector<std::string> names_;
    std::vector<std::optional<std::string>> saved_;
};

// Writes a 32-byte key with exactly the given mode. The mode passed to open is filtered by the
// umask and ignored for an existing file, hence the separate fchmod.
void write_key(const fs::path& path, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string key(32, 'k');
    ASSERT_EQ(::write(fd, key.data(), key.size()), 32);
    ::fchmod(fd, mode);
    ::close(fd);
}

}  // namespace

TEST(LocalSecretKey, HomeComesFromTheUserDatabaseWhenHomeIsUnset) {
    EnvironmentScope scope({"HOME", "XDG_DATA_HOME"});
    set_local_secret_key_file({});
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    const fs::path home = user_database_home();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(local_secret_key_file(), home / ".local/share/orvane/local_secret.key");
    // A relative data folder is not a place (the base-directory rules ignore it).
    ::setenv("XDG_DATA_HOME", "relative/place", 1);
    EXPECT_EQ(local_secret_key_file(), home / ".local/share/orvane/local_secret.key");
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(local_secret_key_file(), fs::path("/srv/data/orvane/local_secret.key"));
}

TEST(LocalSecretKey, AKeyOthersMayReadIsRefusedWithTheFileNamed) {
    TempDir dir;
    const fs::path key = dir.path() / "key";
    std::string stored;
    {
        set_local_secret_key_file(key);
        // Lets the normal route create the key, so its content and owner are right and the mode
        // changed below is the sole reason for refusal.
        stored = protect_local_secret("secret");
        set_local_secret_key_file({});
    }
    ::chmod(key.c_str(), 0644);
    set_local_secret_key_file(key);
    const std::string write_error = protect_error("x");
    EXPECT_TRUE(starts_with_text(write_error, WRITE_PREFIX)) << write_error;
    EXPECT_TRUE(contains(write_error, path_text(key))) << write_error;
    EXPECT_TRUE(contains(write_error, "0644")) << write_error;
    const std::string read_error = error_of(stored);
    EXPECT_TRUE(starts_with_text(read_error, READ_PREFIX)) << read_error;
    EXPECT_TRUE(contains(read_error, path_text(key))) << read_error;
    EXPECT_EQ(check_local_secret_key().state, LocalSecretKeyState::unusable);
    set_local_secret_key_file({});
    ::chmod(key.c_str(), 0600);
    // Naming the path again forces a fresh read. The old text opens once the mode is back to 0600,
    // which shows that the refusals left the key's content alone.
    set_local_secret_key_file(key);
    EXPECT_EQ(unprotect_local_secret(stored), "secret");
    set_local_secret_key_file({});
}

// Another local user plants a key file where this user's key belongs (a
// shared folder): it is never used, so the planter cannot read what this
// user protects.
TEST(LocalSecretKey, AKeyPlantedByAnotherUserIsRefused) {
    if (!orvane::testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    // World-writable with the sticky bit, as /tmp usually is: the other user can create files
    // here.
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    const fs::path planted_by_other = dir.path() / "planted-by-other.key";
    // The other user plants a private-looking key of their own.
    ASSERT_EQ(orvane::testing::run_as_other_user([&] {
                  // O_EXCL makes the call fail if the file already exists, so on success the other
                  // user is certain to own it.
                  int fd = ::open(planted_by_other.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                  if (fd < 0) return 1;
                  const std::string key(32, 'p');
                  bool ok = ::write(fd, key.data(), key.size()) == 32;
                  ::close(fd);
                  return ok ? 0 : 2;
              }),
              0);
    set_local_secret_key_file(planted_by_other);
    const std::string message = protect_error("my password");
    set_local_secret_key_file({});
    EXPECT_TRUE(starts_with_text(message, WRITE_PREFIX)) << message;
    EXPECT_TRUE(contains(message, "不属于当前用户")) << message;
    EXPECT_TRUE(contains(message, path_text(planted_by_other))) << message;

    // The same the other way round: this user (root) plants a readable key
    // for the other user, who refuses it for reading and for writing.
    const fs::path planted_for_other = dir.path() / "planted-for-other.key";
    // The mode lets the other user open the file, but it is also too open for a key. Expecting the
    // ownership text below means the owner is reported in preference to the mode.
    write_key(planted_for_other, 0644);
    const int code = orvane::testing::run_as_other_user([&] {
        set_local_secret_key_file(planted_for_other);
        const std::string write_error = protect_error("their password");
        if (!starts_with_text(write_error, WRITE_PREFIX) || !contains(write_error, "不属于当前用户")) return 1;
        // Eighty 'A's are well-formed base64 for 60 bytes, so the text has the protected format
        // and the refusal comes from the key.
        const std::string read_error = error_of("dpapi:" + std::string(80, 'A'));
        if (!starts_with_text(read_error, READ_PREFIX) || !contains(read_error, "不属于当前用户")) return 2;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(LocalSecretKey, AFolderWithoutPermissionFailsWithTheDocumentedPrefix) {
    TempDir dir;
    const fs::path closed = dir.path() / "closed";
    fs::create_directories(closed);
    fs::permissions(closed, fs::perms::owner_all);  // nobody else may enter
    const bool as_other_user = orvane::testing::can_act_as_other_user();
    if (as_other_user) fs::permissions(dir.path(), fs::perms::all);
    const int code = orvane::testing::run_as_other_user([&] {
        // As root this runs as the other user, for whom the folder is closed;
        // otherwise the folder is closed for this user too.
        if (!as_other_user) fs::permissions(closed, fs::perms::none);
        set_local_secret_key_file(closed / "orvane" / "local_secret.key");
        const std::string write_error = protect_error("x");
        if (!starts_with_text(write_error, WRITE_PREFIX)) return 1;
        const std::string read_error = error_of("dpapi:" + std::string(80, 'A'));
        if (!starts_with_text(read_error, READ_PREFIX)) return 2;
        if (check_local_secret_key().state != LocalSecretKeyState::unusable) return 3;
        return 0;
    });
    // Gives the owner access again before the result is checked, so the folder can be cleaned up
    // even when the expectation fails.
    fs::permissions(closed, fs::perms::owner_all);
    EXPECT_EQ(code, 0);
}

TEST_F(LocalSecret, AMissingKeyNamesTheFileAndWhatMustBeDoneAgain) {
    const std::string stored = protect_local_secret("secret");
    fs::remove(dir_.path() / "key");
    set_local_secret_key_file(dir_.path() / "key");  // forget the loaded key, as a new start would

    const LocalSecretKeyCheck check = check_local_secret_key();
    EXPECT_EQ(check.state, LocalSecretKeyState::missing);
    EXPECT_EQ(check.file, dir_.path() / "key");
    // The start-up style check and a failed decryption must both name the file and the two things
    // to redo: entering the proxy password and logging in.
    for (const std::string& message : {check.message, error_of(stored)}) {
        EXPECT_TRUE(contains(message, path_text(dir_.path() / "key"))) << message;
        EXPECT_TRUE(contains(message, "重新填写代理密码")) << message;
        EXPECT_TRUE(contains(message, "重新登录")) << message;
    }
    EXPECT_TRUE(starts_with_text(error_of(stored), READ_PREFIX));
    EXPECT_FALSE(fs::exists(dir_.path() / "key"));  // neither the check nor a decryption creates one
}

TEST_F(LocalSecret, ADamagedKeyIsRefusedNotReplaced) {
    // Five bytes instead of 32. The mode is then set to 0600 so that the size is what gets the
    // file refused.
    write_text(dir_.path() / "key", "short");
    ::chmod((dir_.path() / "key").c_str(), 0600);
    const std::string message = protect_error("x");
    EXPECT_TRUE(starts_with_text(message, WRITE_PREFIX)) << message;
    EXPECT_TRUE(contains(message, "已损坏")) << message;
    // Replacing the file would make everything protected with the earlier key unreadable for good,
    // so the content must stay as found.
    EXPECT_EQ(orvane::testing::read_text(dir_.path() / "key"), "short");
}
