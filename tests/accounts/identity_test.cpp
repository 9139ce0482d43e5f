#include "accounts/account_service.h"

#include <gtest/gtest.h>

using namespace orvane;
using Identity = AccountService::Identity;

namespace {

struct IdentityCase {
    const char* label;
    std::string body;
    std::vector<std::string> candidates;
    Identity expected;
};

TEST(ExtractIdentity, Cases) {
    // Expected values are listed as nickname, TikTok id, follower text. The follower text stays a
    // string and keeps its unit but loses inner blanks, so "3.5 W" becomes "3.5W". A candidate
    // found unusable is passed over and the next one is tried.
    const std::vector<IdentityCase> cases = {
        {"id, full-width colon", "TikTok账号：abc_123", {}, {"", "abc_123", ""}},
        {"id, ascii colon and blanks", "xx TikTok账号:  a-b_9 yy", {}, {"xx", "a-b_9", ""}},
        {"id needs a separator", "TikTok账号abc", {}, {"", "", ""}},
        {"followers with unit after a blank", "粉丝 3.5 W", {}, {"", "", "3.5W"}},
        {"followers in English, any case", "Fans: 120", {}, {"", "", "120"}},
        {"followers singular", "fan 7", {}, {"", "", "7"}},
        {"followers with 万", "粉丝：1.2 万 获赞 3", {}, {"", "", "1.2万"}},
        {"nickname from the body line", "小店日常 | TikTok账号：shop01", {}, {"小店日常", "shop01", ""}},
        {"nickname between full-width bars", "首页｜美食 小厨｜TikTok账号：cook_1", {}, {"美食 小厨", "cook_1", ""}},
        {"candidates come first", "别名 TikTok账号：x_1\n粉丝 10", {"真正昵称"}, {"真正昵称", "x_1", "10"}},
        {"blocked candidates are skipped",
         "",
         {"首页", "发布视频", "登录", "TikTok账号 abc", std::string(41, 'a'), "甲", "数据中心看板", "新的创作活动",
          "  Alice   Smith  "},
         {"Alice Smith", "", ""}},
        {"multi-line candidate split into lines", "", {"内容管理\n美妆小号\n粉丝 9"}, {"美妆小号", "", ""}},
        {"forty characters are allowed", "", {std::string(40, 'b')}, {std::string(40, 'b'), "", ""}},
        {"nothing usable", "网址\n通知", {"TikTok"}, {"", "", ""}},
        {"bars and blanks stripped", "", {" ｜ | 店铺 A | "}, {"店铺 A", "", ""}},
    };
    for (const IdentityCase& c : cases) {
        EXPECT_EQ(AccountService::extract_identity(c.body, c.candidates), c.expected) << c.label;
    }
}

TEST(ExtractIdentity, CjkCountsAsOneCharacter) {
    // Twenty CJK characters are 60 bytes but well inside the 40-character limit.
    std::string name;
    for (int i = 0; i < 20; ++i) name += "号";
    EXPECT_EQ(AccountService::extract_identity("", {name}).nickname, name);
    // 20 + 20 + 1 makes 41 characters, one over the limit, so the name is refused outright and not
    // cut to 40.
    std::string too_long = name + name + "号";
    EXPECT_EQ(AccountService::extract_identity("", {too_long}).nickname, "");
}

TEST(ExtractIdentity, BodyLineWithoutLabelColonKeepsWholeLine) {
    // "TikTok账号" without a colon: the whole line is the candidate, and it
    // names the label, so it is refused.
    Identity id = AccountService::extract_identity("美食号 TikTok账号 abc", {});
    EXPECT_EQ(id.nickname, "");
    EXPECT_EQ(id.tiktok_id, "abc");
}

TEST(PopoverPlatformId, FourOrMoreIdCharacters) {
    EXPECT_EQ(AccountService::popover_platform_id("TikTok账号：shop_01"), "shop_01");
    EXPECT_EQ(AccountService::popover_platform_id("TikTok账号: a-b_9"), "a-b_9");
    EXPECT_EQ(AccountService::popover_platform_id("@user_name"), "user_name");
    // Two characters after the marker are too few, with "@" as well as with the label.
    EXPECT_EQ(AccountService::popover_platform_id("@ab"), "");
    EXPECT_EQ(AccountService::popover_platform_id("TikTok账号：ab"), "");
    EXPECT_EQ(AccountService::popover_platform_id(""), "");
}

}  // namespace

namespace orvane {
namespace {

TEST(CreatorPageUnreachable, ChromesReasonInTheOperatorsWords) {
    struct Case {
        const char* reason;
        const char* message;
    } cases[] = {
        {"net::ERR_PROXY_CONNECTION_FAILED", "无法打开创作者中心：代理服务器无法连接（ERR_PROXY_CONNECTION_FAILED）"},
        {"net::ERR_NAME_NOT_RESOLVED", "无法打开创作者中心：无法解析平台域名（ERR_NAME_NOT_RESOLVED）"},
        {"net::ERR_CERT_DATE_INVALID", "无法打开创作者中心：网站证书无效（ERR_CERT_DATE_INVALID）"},
        {"net::ERR_SOMETHING_NEW", "无法打开创作者中心：页面无法打开（ERR_SOMETHING_NEW）"},
        {"", "无法打开创作者中心：页面无法打开（ERR_FAILED）"},
    };
    for (const auto& c : cases) EXPECT_EQ(creator_page_unreachable_message(c.reason), c.message) << c.reason;
}

}  // namespace
}  // namespace orvane
