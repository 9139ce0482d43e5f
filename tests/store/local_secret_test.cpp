#include "platform/local_secret.h"

#include "common/app_error.h"
#include "common/base64.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace orvane;
using orvane::testing::TempDir;

namespace {

class LocalSecret : public ::testing::Test {
protected:
    void SetUp() override { set_local_secret_key_file(dir_.path() / "key"); }
    void TearDown() override { set_local_secret_key_file({}); }
    TempDir dir_;
};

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
    EXPECT_EQ(a.rfind("dpapi:", 0), 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(unprotect_local_secret(a), "密码 p@ss");
    EXPECT_EQ(unprotect_local_secret(b), "密码 p@ss");
    std::string decoded;
    EXPECT_TRUE(base64_decode(a.substr(6), decoded));
    EXPECT_EQ(a.find("p@ss"), std::string::npos);
}

TEST_F(LocalSecret, KeyFileIsPrivateToTheUser) {
    protect_local_secret("x");
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / "key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_size, 32);
}

TEST_F(LocalSecret, EmptyStaysEmpty) {
    EXPECT_EQ(protect_local_secret(""), "");
    EXPECT_EQ(unprotect_local_secret(""), "");
}

TEST_F(LocalSecret, RefusesClearTextAndDamage) {
    EXPECT_EQ(error_of("hunter2"), "代理密码不是受保护格式，请在代理设置中重新填写。");
    EXPECT_EQ(error_of("DPAPI:abc"), "代理密码不是受保护格式，请在代理设置中重新填写。");
    EXPECT_EQ(error_of("dpapi:***").rfind("代理密码无法由当前 Windows 用户解密：", 0), 0u);
    EXPECT_EQ(error_of("dpapi:AAAA").rfind("代理密码无法由当前 Windows 用户解密：", 0), 0u);
}

TEST_F(LocalSecret, AnotherUsersKeyCannotDecrypt) {
    std::string mine = protect_local_secret("secret");
    set_local_secret_key_file(dir_.path() / "other-user-key");
    protect_local_secret("creates the other key");
    EXPECT_EQ(error_of(mine).rfind("代理密码无法由当前 Windows 用户解密：", 0), 0u);
    set_local_secret_key_file(dir_.path() / "key");
    EXPECT_EQ(unprotect_local_secret(mine), "secret");
}

TEST_F(LocalSecret, MissingKeyFailsToDecryptWithoutCreatingOne) {
    std::string mine = protect_local_secret("secret");
    set_local_secret_key_file(dir_.path() / "missing");
    EXPECT_EQ(error_of(mine).rfind("代理密码无法由当前 Windows 用户解密：", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
}
