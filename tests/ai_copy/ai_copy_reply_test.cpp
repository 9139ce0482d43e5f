/*
 * Pins down the caption helper from both ends: the exact prompt built from a video's file name and
 * a tone, and the reading of whatever text comes back. Replies go through read_caption_reply,
 * which gives one caption and one string of topics joined by spaces. A reply that parses as JSON
 * but is no object throws AppError, while prose, broken JSON and empty text must still give a
 * result.
 */
#include "ai_copy/ai_copy_client.h"

#include "common/text.h"

#include <gtest/gtest.h>

using namespace orvane;

namespace {

// Builds "#t0" to "#t99", far more topics than a reply may keep, so its row in the table shows the
// cut after the tenth.
std::string hundred_topics() {
    Json topics = Json::array();
    for (int i = 0; i < 100; ++i) topics.push_back("#t" + std::to_string(i));
    return dump_compact(Json{{"caption", "很多话题"}, {"topics", topics}});
}

}  // namespace

TEST(AiPrompt, ExactTextWithTheFileNameWithoutFolders) {
    // Both kinds of folder separator are cut, but the extension stays in the prompt.
    EXPECT_EQ(caption_prompt("D:\\素材\\海边日落.mp4", "自然亲切"),
              "你是 TikTok 短视频运营文案助手。根据视频文件名推断主题，生成一条可直接发布的中文文案和 3-5 "
              "个话题。语气：自然亲切。文件名：海边日落.mp4。只返回 JSON："
              "{\"caption\":\"文案\",\"topics\":[\"#话题1\",\"#话题2\"]}。");
    EXPECT_EQ(ai_file_name("/a/b/c.mp4"), "c.mp4");
    EXPECT_EQ(ai_file_name("c.mp4"), "c.mp4");
    // With mixed separators the last one of either kind counts: "b/" is cut although a backslash
    // comes earlier.
    EXPECT_EQ(ai_file_name("a\\b/c d.mp4"), "c d.mp4");
}

TEST(AiReply, ReadingTable) {
    struct Case {
        const char* name;
        std::string reply;
        std::string caption;
        std::string topic;
    };
    // An object without a caption gives an empty caption and never falls back to its raw text.
    // Text that does not parse is read line by line: the first line without "#" is the caption and
    // the lines with "#" are the topics.
    const std::vector<Case> cases = {
        {"bare object", R"({"caption":"海边的风","topics":["#海边","#日落"]})", "海边的风", "#海边 #日落"},
        {"fenced block marked json", "```json\n{\"caption\":\"海边的风\",\"topics\":[\"#海边\",\"#日落\"]}\n```",
         "海边的风", "#海边 #日落"},
        {"fenced block without a marker", "```\n{\"caption\":\"甲\",\"topics\":[\"#a\"]}\n```", "甲", "#a"},
        {"prose before the fence", "好的，这是文案：\n```json\n{\"caption\":\"乙\",\"topics\":\"#b #c\"}\n```\n祝顺利",
         "乙", "#b #c"},
        {"fenced plain lines", "好的：\n```\n海风轻轻\n#海边\n```", "海风轻轻", "#海边"},
        {"fenced Chinese keys", "```json\n{\"文案\":\"寅\"}\n```", "寅", ""},
        {"Chinese keys", R"({"文案":"丙","话题":["#d"]})", "丙", "#d"},
        {"caption wins over 文案", R"({"caption":"丁","文案":"戊"})", "丁", ""},
        {"empty caption falls back to 文案", R"({"caption":"  ","文案":"己"})", "己", ""},
        {"empty topic items skipped", R"({"caption":"庚","topics":["#a",""," ","#b"]})", "庚", "#a #b"},
        {"topics as one text trimmed", R"({"caption":"辛","topics":"  #a #b "})", "辛", "#a #b"},
        {"topics missing", R"({"caption":"壬"})", "壬", ""},
        {"texts trimmed", "  {\"caption\":\"  癸 \",\"topics\":[\" #a \"]}  ", "癸", "#a"},
        {"plain lines", "标题\n#a\n正文\n#b", "标题", "#a #b"},
        {"plain lines with blanks and CR", "\r\n  标题  \r\n\r\n #a \r\n", "标题", "#a"},
        {"one plain line", "今天去海边", "今天去海边", ""},
        {"extra text around the object",
         "当然可以！以下是文案：\n{\"caption\":\"子\",\"topics\":[\"#x\"]}\n希望对你有帮助。", "子", "#x"},
        {"object missing its caption gives none", R"({"topics":["#a","#b"]})", "", "#a #b"},
        {"empty object gives none", "{}", "", ""},
        {"surrounded object missing its caption gives none", "结果：{\"topics\":[\"#a\"]}", "", "#a"},
        {"braces that are not an object stay text", "心情{很好}\n#a", "心情{很好}", "#a"},
        {"empty reply", "", "", ""},
        {"hundred topics keep the first ten", hundred_topics(), "很多话题",
         "#t0 #t1 #t2 #t3 #t4 #t5 #t6 #t7 #t8 #t9"},
        {"broken JSON read as lines", "{\"caption\":\"丑\",", "{\"caption\":\"丑\",", ""},
    };
    for (const auto& c : cases) {
        CaptionReply r;
        // A throw ends the whole test because r would hold nothing to compare, while a wrong value
        // only marks its row.
        ASSERT_NO_THROW(r = read_caption_reply(c.reply)) << c.name;
        EXPECT_EQ(r.caption, c.caption) << c.name;
        EXPECT_EQ(r.topic, c.topic) << c.name;
    }
}

TEST(AiReply, JsonThatIsNotAnObjectFailsThatFile) {
    // The fenced array shows that the same refusal applies to what is inside a fence.
    for (const char* reply : {"[\"caption\"]", "\"只是一段文本\"", "42", "null", "```json\n[1,2]\n```"}) {
        EXPECT_THROW(read_caption_reply(reply), AppError) << reply;
    }
}

TEST(AiReply, HugeRepliesAreReadWithoutTrouble) {
    std::string caption;
    // Each character takes three bytes in UTF-8, so the caption is 150,000 bytes long while the
    // count must be 50,000.
    for (int i = 0; i < 50000; ++i) caption += "字";
    CaptionReply r = read_caption_reply(dump_compact(Json{{"caption", caption}, {"topics", {"#a"}}}));
    EXPECT_EQ(char_count(r.caption), 50000u);
    // None of these braces closes. Only the absence of an exception is required here; the
    // resulting caption is left open.
    std::string garbage(200000, '{');
    EXPECT_NO_THROW(read_caption_reply(garbage));
}
