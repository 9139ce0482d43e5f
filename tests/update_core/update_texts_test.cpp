/*
 * Pins the exact wording that the update functions build from a version string, an UpdateRelease
 * or a pair of byte counts. The functions are called directly and their returned text is compared,
 * so one changed character in a message fails here.
 */
#include "update_core/update_texts.h"

#include <gtest/gtest.h>

using namespace orvane;

TEST(UpdateTexts, StatusLinesOfTheSettingsPage) {
    EXPECT_EQ(update_status_initial("V1.0.5"), "当前版本：V1.0.5 · 腾讯云差分更新");
    EXPECT_EQ(update_status_check_failed("V1.0.5"), "当前版本：V1.0.5 · 本次检查未完成");
    EXPECT_EQ(update_status_up_to_date("V1.0.5"), "当前版本：V1.0.5 · 已是最新版本");
    EXPECT_EQ(update_up_to_date_message("V1.0.5"), "当前 V1.0.5 已是最新版本。");
    EXPECT_EQ(update_status_download_failed("V1.0.5"), "当前版本：V1.0.5 · 更新下载失败");
    EXPECT_EQ(update_auto_check_failed_log("无法读取版本信息：超时"), "自动更新检查未完成：无法读取版本信息：超时");
    UpdateRelease r;
    r.version = "V1.0.6";
    EXPECT_EQ(update_status_found(r), "发现新版本：V1.0.6 · 已匹配当前版本差分包");
}

TEST(UpdateTexts, QuestionWithAndWithoutSizeAndNotes) {
    UpdateRelease r;
    r.version = "V1.0.6";
    r.size = 1572864;  // 1.5 MiB
    r.notes = "修复发布失败";
    EXPECT_EQ(update_question_text(r),
              "新版本：V1.0.6\n差分大小：1.5 MB\n\n更新内容：\n修复发布失败\n\n"
              "只会下载并替换本次变化的程序内容；账号、任务表格、配置、发布记录和违规记录不会被覆盖。\n\n现在下载并安装吗？");
    // With size 0 and no notes, both sections keep their heading and switch to a fallback sentence
    // instead of showing 0 MB or a blank.
    r.size = 0;
    r.notes.clear();
    const std::string text = update_question_text(r);
    EXPECT_NE(text.find("差分大小：以服务器实际差分包为准\n"), std::string::npos);
    EXPECT_NE(text.find("更新内容：\n本次为关键内容差分更新。\n"), std::string::npos);
}

TEST(UpdateTexts, DownloadProgressInPercentOrMegabytes) {
    struct Case {
        std::uint64_t received, expected;
        const char* text;
    };
    // An expected size of 0 allows no percentage, so the text switches to megabytes: 3 * 1048576 +
    // 104858 bytes reads as 3.1 MB.
    const Case cases[] = {
        {0, 1000, "正在下载差分更新：0%"},
        {999, 1000, "正在下载差分更新：99%"},  // rounded down
        {1000, 1000, "正在下载差分更新：100%"},
        {1500, 1000, "正在下载差分更新：100%"},  // never above 100
        {0, 0, "正在下载差分更新：0.0 MB"},
        {1048576 * 3 + 104858, 0, "正在下载差分更新：3.1 MB"},
    };
    for (const Case& c : cases) EXPECT_EQ(update_download_status(c.received, c.expected), c.text);
}
