// The page locators table: the built-in values, a file put over them, and
// the refusal of a file that cannot be used, naming its line and column.
#include "browser/page_locators.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace orvane;
namespace ot = orvane::testing;

namespace {

using Strings = std::vector<std::string>;
using namespace std::string_view_literals;

// Each test leaves the process with the built-in table.
class PageLocatorsTable : public ::testing::Test {
protected:
    // The installed table is shared by the whole process. Passing nullptr puts the built-in one
    // back, so a table loaded by one test cannot change the results of the next.
    void TearDown() override { install_page_locators(nullptr); }
    ot::TempDir dir_;
};

TEST_F(PageLocatorsTable, BuiltInTableHoldsTheShippedValues) {
    const PageLocators& t = PageLocators::built_in();
    EXPECT_EQ(t.list("upload.post_button"),
              (Strings{R"([data-e2e="post_video_button"])", R"(text "发布")", R"(text "Post")"}));
    EXPECT_EQ(t.list("upload.uploaded_texts"), (Strings{"已上传", "Uploaded", "Upload complete"}));
    EXPECT_EQ(t.list("verify.empty_list_texts"), (Strings{"暂无作品", "还没有发布过作品", "暂未发布作品"}));
    EXPECT_EQ(t.list("identity.nickname"), (Strings{".user-name"}));
    EXPECT_EQ(t.milliseconds("upload.completion_wait_ms"), 180000);
    EXPECT_DOUBLE_EQ(t.seconds("upload.poll_ms"), 0.1);
    EXPECT_EQ(t.milliseconds("identity.popover_wait_ms"), 6000);
    for (const auto& [name, entry] : t.entries()) {
        EXPECT_NE(std::string(entry.description), "") << name;
        if (entry.kind == PageLocators::Kind::wait_ms)
            EXPECT_TRUE(name.size() > 3 && name.substr(name.size() - 3) == "_ms") << name;
        else
            EXPECT_FALSE(entry.list.empty()) << name;
    }
    // A name the program does not know is its own fault, and says so.
    EXPECT_THROW(t.list("upload.no_such_entry"), AppError);
    EXPECT_THROW(t.list("upload.poll_ms"), AppError);
    EXPECT_THROW(t.milliseconds("upload.entry"), AppError);
}

TEST_F(PageLocatorsTable, FileEntriesReplaceTheirOwnAndLeaveTheRest) {
    // An entry in the file replaces the whole built-in list and is not merged with it: post_button
    // has three built-in locators and two afterwards. Entries the file leaves out keep their
    // built-in values.
    PageLocators t = PageLocators::parse(R"({
  "upload.post_button": ["[data-e2e=\"post_video_button\"]", "text \"提交作品\""],
  "upload.submission_wait_ms": 0,
  "identity.blocked_prefixes": ["发布"]
})");
    EXPECT_EQ(t.list("upload.post_button"), (Strings{R"([data-e2e="post_video_button"])", R"(text "提交作品")"}));
    // Zero is a valid wait and must not be taken for a missing value.
    EXPECT_EQ(t.milliseconds("upload.submission_wait_ms"), 0);
    EXPECT_EQ(t.list("identity.blocked_prefixes"), (Strings{"发布"}));
    EXPECT_EQ(t.list("upload.entry"), PageLocators::built_in().list("upload.entry"));
    EXPECT_EQ(t.milliseconds("upload.entry_wait_ms"), 25000);
    EXPECT_EQ(PageLocators::parse("{}").list("upload.post_now"), PageLocators::built_in().list("upload.post_now"));
    // A byte-order mark and Windows line ends are what an editor may leave.
    PageLocators windows = PageLocators::parse("\xEF\xBB\xBF{\r\n  \"upload.poll_ms\": 250\r\n}\r\n");
    EXPECT_EQ(windows.milliseconds("upload.poll_ms"), 250);
}

TEST_F(PageLocatorsTable, MalformedFilesAreRefusedWithTheirLineAndColumn) {
    struct Case {
        const char* name;
        std::string_view text;
        int line;
        int column;
        const char* says;
    };
    const Case cases[] = {
        {"missing_comma", "{\n  \"upload.entry\": [\"a\"]\n  \"upload.post_now\": [\"b\"]\n}", 3, 19, "不是有效的 JSON"},
        {"unclosed_list", "{\n  \"upload.entry\": [\"a\",\n", 3, 1, "不是有效的 JSON"},
        {"trailing_comma", "{\n  \"upload.entry\": [\"a\"],\n}", 3, 1, "不是有效的 JSON"},
        {"text_after_object", "{}\n\nx", 3, 1, "不是有效的 JSON"},
        {"empty_file", "", 1, 1, "不是有效的 JSON"},
        {"unknown_key", "{\n  \"upload.entry\": [\"a\"],\n    \"upload.post_buton\": [\"b\"]\n}", 3, 5,
         "没有名为“upload.post_buton”的条目"},
        {"repeated_key", "{\n\"upload.entry\": [\"a\"],\n\"upload.entry\": [\"b\"]\n}", 3, 1, "重复出现"},
        {"string_for_list", "{\n  \"upload.post_button\": \"text \\\"发布\\\"\"\n}", 2, 3, "非空列表"},
        {"number_in_list", "{\"upload.post_button\": [\"a\", 3]}", 1, 2, "非空列表"},
        {"empty_list", "{\n\n  \"verify.pin_labels\": []\n}", 3, 3, "非空列表"},
        {"empty_text_in_list", "{\n \"identity.nickname\": [\"\"]\n}", 2, 2, "非空列表"},
        {"text_for_wait", "{\n  \"upload.poll_ms\": \"400\"\n}", 2, 3, "整数毫秒数"},
        {"fraction_for_wait", "{\n  \"upload.poll_ms\": 0.5\n}", 2, 3, "整数毫秒数"},
        {"negative_wait", "{\n  \"upload.poll_ms\": -1\n}", 2, 3, "整数毫秒数"},
        {"wait_over_an_hour", "{\n  \"upload.completion_wait_ms\": 3600001\n}", 2, 3, "整数毫秒数"},
        {"list_for_wait", "{\n  \"upload.poll_ms\": [400]\n}", 2, 3, "整数毫秒数"},
        {"not_an_object", "[\"upload.entry\"]", 1, 1, "JSON 对象"},
        // These ended the window and every worker with an uncaught exception.
        {"number_beyond_double", "{\n  \"upload.poll_ms\": 1e400\n}", 2, 25, "数字超出范围"},
        {"nul_then_more_keys", "{}\0\n{\"upload.x\": 1}"sv, 1, 3, "NUL 字节"},
        {"nul_inside_a_name", "{\"upload.poll_ms\0\": 1}"sv, 1, 17, "NUL 字节"},
        {"nested_too_deep", "{\"upload.entry\": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]", 1, 81,
         "嵌套超过 64 层"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            PageLocators::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const LocatorFileError& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.column(), c.column);
            const std::string message = e.what();
            EXPECT_NE(message.find("locators.json 第 " + std::to_string(c.line) + " 行第 " +
                                   std::to_string(c.column) + " 列"),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        }
    }
}

TEST_F(PageLocatorsTable, LoadingInstallsTheFileOrFallsBackToTheBuiltInTable) {
    // No file: nothing to say, the built-in table.
    EXPECT_EQ(load_page_locators(dir_.path()), "");
    // Comparing addresses shows that the built-in table itself is in use and not an equal copy.
    EXPECT_EQ(page_locators().get(), &PageLocators::built_in());

    ot::write_text(dir_.path() / LOCATORS_FILE_NAME, R"({"upload.post_now": ["text \"确认发布\""]})");
    // An empty result means there is nothing to report; a file that loads and a folder without one
    // both return it.
    EXPECT_EQ(load_page_locators(dir_.path()), "");
    EXPECT_EQ(page_locators()->list("upload.post_now"), (Strings{R"(text "确认发布")"}));

    // A table taken before a new one is installed stays as it was.
    auto taken = page_locators();
    ot::write_text(dir_.path() / LOCATORS_FILE_NAME, "{\n  \"upload.post_now\": [\"a\"],\n  \"upload.x\": [\"b\"]\n}");
    const std::string message = load_page_locators(dir_.path());
    EXPECT_NE(message.find("第 3 行第 3 列"), std::string::npos) << message;
    EXPECT_NE(message.find("内置的定位表"), std::string::npos) << message;
    // After a refusal the built-in table is installed; the table from the earlier good file does
    // not stay in force.
    EXPECT_EQ(page_locators().get(), &PageLocators::built_in());
    EXPECT_EQ(taken->list("upload.post_now"), (Strings{R"(text "确认发布")"}));
}

// A valid file of 100 MB cost 737 MB in the window and in each worker; it is
// refused by its size before a byte of it is read (the file is sparse).
TEST_F(PageLocatorsTable, AFileFarLargerThanAnyTableIsRefusedUnread) {
    const std::filesystem::path file = dir_.path() / LOCATORS_FILE_NAME;
    ot::write_text(file, "{}");
    std::filesystem::resize_file(file, std::uintmax_t{100} << 20);
    const std::string message = load_page_locators(dir_.path());
    EXPECT_NE(message.find("超过 1 MB"), std::string::npos) << message;
    EXPECT_NE(message.find("内置的定位表"), std::string::npos) << message;
    EXPECT_EQ(page_locators().get(), &PageLocators::built_in());
}

}  // namespace
