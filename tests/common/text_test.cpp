/*
 * Checks the text helpers, the forgiving JSON field readers, and the turning of an exception into
 * the message an operator sees. The tests use fixed inputs and share no state.
 */
#include "common/app_error.h"
#include "common/app_info.h"
#include "common/json.h"
#include "common/text.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace orvane;

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\u3000全角空格\u3000"), "全角空格");
    EXPECT_EQ(trim("\u00a0x\u00a0"), "x");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("中文"), "中文");
}

// Full folding may change a text's length: ß folds to ss. Both forms of the small sigma fold
// alike, while simplified and traditional characters stay different.
TEST(Text, CaseFoldingIsFullUnicode) {
    EXPECT_TRUE(equals_case_folded("Straße", "STRASSE"));
    EXPECT_TRUE(equals_case_folded("ΣΊΣΥΦΟΣ", "σίσυφος"));
    EXPECT_TRUE(equals_case_folded("OrvaneTikTok短视频", "orvanetiktok短视频"));
    EXPECT_FALSE(equals_case_folded("短视频", "短視頻"));
}

TEST(Text, CharCountCountsCodePoints) {
    EXPECT_EQ(char_count("abc"), 3u);
    EXPECT_EQ(char_count("短视频"), 3u);
    EXPECT_EQ(char_count("😀a"), 2u);
}

// A decimal loses its fraction (3.9 gives 3). A text that is not a number throughout, a null, or a
// holder that is no object gives the caller's default.
TEST(Json, LenientReaders) {
    Json row = Json::parse(R"({"i": "42", "f": 3.9, "b": "true", "t": 7, "n": null, "bad": "4x"})");
    EXPECT_EQ(json_int(row, "i", 0), 42);
    EXPECT_EQ(json_int(row, "f", 0), 3);
    EXPECT_EQ(json_int(row, "bad", 5), 5);
    EXPECT_TRUE(json_bool(row, "b", false));
    EXPECT_EQ(json_text(row, "t"), "7");
    EXPECT_EQ(json_text(row, "n", "d"), "d");
    EXPECT_EQ(json_text(Json::array(), "x", "d"), "d");
    EXPECT_EQ(dump_pretty(Json{{"名", 1}}), "{\n  \"名\": 1\n}");
}

// Texts of 2 GiB and more once wrapped the decoder's 32-bit length and were
// called valid unseen. The text is a view of untouched anonymous memory
// (zero bytes, which are valid characters), so the test costs no memory
// beyond the one page it damages.
TEST(Text, ExcerptIsShortFlatAndCutAtACharacter) {
    EXPECT_EQ(text_excerpt("短视频\n第二行", 120), "短视频 第二行");
    EXPECT_EQ(text_excerpt(std::string(1000, 'a'), 10), "aaaaaaaaaa…");
    // The limit counts bytes: two characters take 6, and a third would end at 9, past 7.
    EXPECT_EQ(text_excerpt("短视频", 7), "短视…");  // never half a character
    // The byte FF cannot occur in UTF-8 and becomes U+FFFD. The literals are split because b would
    // otherwise be read as part of the hex escape.
    EXPECT_EQ(text_excerpt("a\xFF" "b", 10), "a\xEF\xBF\xBD" "b");
}

namespace orvane {
namespace {

TEST(OperatorMessage, LibraryTextsBecomeChineseAndTheProgramsOwnStay) {
    EXPECT_EQ(operator_message(AppError("请先填写账号备注名称。")), "请先填写账号备注名称。");
    const std::filesystem::filesystem_error too_long(
        "filesystem error: cannot create directories", path_from_text("/a/长名"),
        std::make_error_code(std::errc::filename_too_long));
    // Built from the error code and the path; the English text is left out.
    EXPECT_EQ(operator_message(too_long), "文件操作失败：文件名过长：/a/长名");
    try {
        (void)nlohmann::json::parse("{oops");
    } catch (const std::exception& e) {
        EXPECT_EQ(operator_message(e), "数据格式无效，无法读取。");
    }
    EXPECT_EQ(operator_message(std::runtime_error("websocket: connection reset")), "操作未完成：发生了未预期的内部错误。");
    // The same exception type as the line above, so it is the wording that decides: Chinese text
    // passes unchanged.
    EXPECT_EQ(operator_message(std::runtime_error("读取失败：连接超时")), "读取失败：连接超时");
    EXPECT_EQ(operator_message(std::runtime_error("")), "");
}

}  // namespace
}  // namespace orvane
