// The caption pool: file import in the encodings operators' spreadsheet
// programs save, export and round trip, and how the pool is spread over the
// videos of a task.
#include "tasks/copy_pool.h"

#include "common/app_error.h"
#include "tasks/task_sheet_format.h"
#include "tasks/workbook_examination.h"
#include "support/requirements.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::error_of;
using orvane::testing::make_workbook;
using orvane::testing::read_text;
using orvane::testing::TempDir;
using orvane::testing::write_text;

namespace {

// Arguments are file name, caption and topic; an empty file name makes an entry that belongs to no
// particular video.
CopyEntry E(const char* f, const char* c, const char* t = "") { return CopyEntry{f, c, t}; }

// Returns captions in the order of `files`, whatever order the map has. at() throws when a file or
// its caption is missing, so a gap cannot pass as an empty caption.
std::vector<std::string> captions_of(const MediaDefaults& d, const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(d.at(f).at(CAPTION_HEADER));
    return out;
}

}  // namespace

// ---- spreading the pool --------------------------------------------------------

TEST(CopyDefaults, RulesSpreadThePoolOverTheFiles) {
    // In match_then_cycle, b.mp4 has no match and takes entry 0 (C1), A.MP4 matches a.mp4
    // regardless of case (C1 again), and c.mp4 takes entry 2 (C3). In cycle_alternates, file i
    // takes entry i modulo 2, so the fifth file is back at A. In windows_separators, position
    // alone would give "x"; "match" proves that the name after the last backslash was compared.
    struct Case {
        const char* name;
        CopyPool pool;
        std::vector<std::string> files;
        const char* rule;
        std::vector<std::string> captions;
    } cases[] = {
        // Unmatched files take the entry at their own position, named or not.
        {"match_then_cycle", {E("a.mp4", "C1"), E("", "C2"), E("", "C3")}, {"/m/b.mp4", "/m/A.MP4", "/m/c.mp4"},
         COPY_RULE_MATCH, {"C1", "C1", "C3"}},
        {"cycle_alternates", {E("", "A"), E("", "B")}, {"1.mp4", "2.mp4", "3.mp4", "4.mp4", "5.mp4"}, COPY_RULE_CYCLE,
         {"A", "B", "A", "B", "A"}},
        {"cycle_ignores_names", {E("2.mp4", "A"), E("", "B")}, {"/x/2.mp4", "/x/1.mp4"}, COPY_RULE_CYCLE, {"A", "B"}},
        {"later_duplicate_name_wins", {E("a.mp4", "old"), E("A.mp4", "new")}, {"/d/a.mp4"}, COPY_RULE_MATCH, {"new"}},
        {"windows_separators", {E("", "x"), E("clip.mp4", "match")}, {"C:\\v\\CLIP.mp4"}, COPY_RULE_MATCH, {"match"}},
    };
    for (const auto& c : cases) {
        MediaDefaults d = copy_defaults_by_media(c.pool, c.files, c.rule);
        // Defaults are keyed by the full path as passed in, so distinct paths must give one entry
        // each; a wrong count stops the test before the lookups.
        ASSERT_EQ(d.size(), c.files.size()) << c.name;
        EXPECT_EQ(captions_of(d, c.files), c.captions) << c.name;
    }
}

TEST(CopyDefaults, AnEmptyPoolGivesNoDefaultsAndEntriesCarryTheirTopic) {
    EXPECT_TRUE(copy_defaults_by_media({}, {"a.mp4"}, COPY_RULE_MATCH).empty());
    MediaDefaults d = copy_defaults_by_media({E("", "文案", "#话题 #二")}, {"/a.mp4"}, COPY_RULE_CYCLE);
    // The topic is stored under the tags column and taken over whole, with both hashtags in one
    // string.
    EXPECT_EQ(d.at("/a.mp4"), (SheetDefaults{{CAPTION_HEADER, "文案"}, {TAGS_HEADER, "#话题 #二"}}));
}

TEST(CopyDefaults, RandomDrawsFromTheWholePoolForEveryFile) {
    CopyPool pool{E("a.mp4", "A"), E("", "B"), E("", "C")};
    // Indexes handed out by the injected picker, one per file in file order: 2, 0, 2, 1 gives C,
    // A, C, B. The repeated 2 shows that a drawn entry stays available. Four values serve four
    // files, so the picker must be asked exactly once for each.
    std::vector<std::size_t> draws{2, 0, 2, 1};
    std::size_t next = 0;
    MediaDefaults d = copy_defaults_by_media(pool, {"/a.mp4", "/b.mp4", "/c.mp4", "/d.mp4"}, COPY_RULE_RANDOM,
                                             [&](std::size_t size) {
                                                 // The picker is given the size of the whole pool,
                                                 // with the named entry included.
                                                 EXPECT_EQ(size, 3u);
                                                 return draws[next++];
                                             });
    // No name matching under this rule: a.mp4 draws as well.
    EXPECT_EQ(captions_of(d, {"/a.mp4", "/b.mp4", "/c.mp4", "/d.mp4"}), (std::vector<std::string>{"C", "A", "C", "B"}));
    // The real draw stays inside the pool.
    for (const auto& [path, values] : copy_defaults_by_media(pool, std::vector<std::string>(50, "/x.mp4"), COPY_RULE_RANDOM))
        EXPECT_TRUE(values.at(CAPTION_HEADER) == "A" || values.at(CAPTION_HEADER) == "B" || values.at(CAPTION_HEADER) == "C");
}

TEST(CopyMerge, AiResultsReplaceOrFollowNamedEntriesAndUnnamedOnesStay) {
    CopyPool pool{E("", "手写"), E("a.mp4", "旧A"), E("", "导入"), E("b.mp4", "旧B"), E("a.mp4", "重复A")};
    CopyPool results{E("b.mp4", "新B", "#b"), E("c.mp4", "新C", "#c")};
    EXPECT_EQ(merge_generated_copy(pool, results),
              (CopyPool{E("", "手写"), E("a.mp4", "重复A"), E("", "导入"), E("b.mp4", "新B", "#b"),
                        E("c.mp4", "新C", "#c")}));
}

// ---- import --------------------------------------------------------------------

TEST(CopyImport, TextFilesInTheEncodingsOperatorsSave) {
    TempDir dir;
    // "第一条" / "第二条" / "第三条" in GBK bytes.
    const std::string gbk = "\xB5\xDA\xD2\xBB\xCC\xF5\r\n\r\n  \xB5\xDA\xB6\xFE\xCC\xF5  \r\n\xB5\xDA\xC8\xFD\xCC\xF5";
    // All three byte forms must give the same entries: one unnamed entry per line, surrounding
    // spaces trimmed, blank lines dropped, and a last line without a line break still counted. The
    // byte order mark must not become part of the first caption.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"utf8", "第一条\n\n  第二条  \n第三条"},
        {"utf8_with_bom_and_crlf", "\xEF\xBB\xBF第一条\r\n   \r\n第二条\r\n第三条\r\n"},
        {"gbk", gbk},
    };
    for (const auto& c : cases) {
        fs::path file = dir / (std::string(c.name) + ".txt");
        write_text(file, c.bytes);
        EXPECT_EQ(import_copy_pool(file), (CopyPool{E("", "第一条"), E("", "第二条"), E("", "第三条")})) << c.name;
    }
}

TEST(CopyImport, CsvColumnsByNameWithFallbacksQuotesAndGbk) {
    TempDir dir;
    // Columns are found by header name, and the fallback is decided per row: with an empty 文件名
    // cell the row takes b.mp4 from 视频文件名, and likewise 描述 from 视频描述. Inside quotes, commas and
    // CRLF belong to the value and a doubled quote stands for one. The row holding just a comma
    // has no content and is dropped. GBK has to be decoded before the headers are compared, or no
    // column would be recognised.
    struct Case {
        const char* name;
        std::string bytes;
        CopyPool expected;
    } cases[] = {
        {"primary_columns", "文件名,文案,话题\na.mp4,你好,#a\n", {E("a.mp4", "你好", "#a")}},
        {"fallback_when_primary_empty", "文件名,视频文件名,文案,视频描述,话题\n,b.mp4,,描述,#t\n",
         {E("b.mp4", "描述", "#t")}},
        {"quoted_commas_quotes_and_breaks", "视频文件名,文案,话题\r\n\"x,1.mp4\",\"他说\"\"好\"\"\r\n第二行\",\r\n",
         {E("x,1.mp4", "他说\"好\"\r\n第二行", "")}},
        {"missing_columns_are_empty", "文案\n只有文案\n\n", {E("", "只有文案")}},
        {"blank_rows_dropped", "\xEF\xBB\xBF文件名,文案\n,\n c.mp4 , x \n", {E("c.mp4", "x")}},
        {"gbk_header_and_values", "\xCE\xC4\xBC\xFE\xC3\xFB,\xCE\xC4\xB0\xB8\n1.mp4,\xC4\xE3\xBA\xC3\n",
         {E("1.mp4", "你好")}},
    };
    for (const auto& c : cases) {
        fs::path file = dir / (std::string(c.name) + ".csv");
        write_text(file, c.bytes);
        EXPECT_EQ(import_copy_pool(file), c.expected) << c.name;
    }
}

TEST(CopyImport, UnreadableInputsAreRefusedWithAReason) {
    TempDir dir;
    write_text(dir / "wrong.csv", "name,text\na,b\n");
    write_text(dir / "empty.csv", "");
    // The explicit length is needed because the data contains a zero byte, at which a plain C
    // string would end.
    write_text(dir / "binary.txt", std::string("\xFF\xFE\x00\x81\xFF", 5));
    write_text(dir / "fake.xlsx", "not a workbook");
    EXPECT_NE(error_of([&] { import_copy_pool(dir / "wrong.csv"); }).find("没有可识别的列名"), std::string::npos);
    // An empty file gets the same message as one with unknown headers, since neither has a usable
    // column.
    EXPECT_NE(error_of([&] { import_copy_pool(dir / "empty.csv"); }).find("没有可识别的列名"), std::string::npos);
    EXPECT_NE(error_of([&] { import_copy_pool(dir / "binary.txt"); }).find("UTF-8"), std::string::npos);
    // missing.txt is deliberately not created, so this covers the failure to open a file.
    EXPECT_NE(error_of([&] { import_copy_pool(dir / "missing.txt"); }).find("无法读取文案文件"), std::string::npos);
    // Here any error will do; the wording is left open.
    EXPECT_NE(error_of([&] { import_copy_pool(dir / "fake.xlsx"); }), orvane::testing::NO_ERROR);
}

// A 2 GiB caption text once cost 8.2 GB and became one 2 GiB caption. Files
// far beyond any pool are refused by their size before a byte is read (the
// files are sparse); the bound itself still imports.
TEST(CopyImport, FilesBeyondAnyPoolAreRefusedUnread) {
    TempDir dir;
    struct Case {
        const char* name;
        std::uintmax_t size;
        bool refused;
    };
    const Case cases[] = {
        {"captions.txt", std::uintmax_t{2} << 30, true},
        {"captions.csv", std::uintmax_t{2} << 30, true},
        {"just_over.txt", MAX_COPY_POOL_FILE_BYTES + 1, true},
        {"at_the_bound.txt", MAX_COPY_POOL_FILE_BYTES, false},
        {"huge.xlsx", std::uintmax_t{2} << 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        write_text(path, std::string("文案一\n"));
        fs::resize_file(path, c.size);
        const std::string error = error_of([&] { import_copy_pool(path); });
        if (c.refused)
            EXPECT_NE(error.find(" MB"), std::string::npos) << error;
        else
            EXPECT_EQ(error.find(" MB"), std::string::npos) << error;
    }
}

TEST(CopyImport, XlsxTakesTheFirstExistingColumnEvenWhenItsCellIsEmpty) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    // Unlike the CSV import, the column is chosen once for the whole sheet: 话题 exists, so its
    // empty cell in the first row stays empty and "#不用" from 视频标签 is ignored. The padded header
    // must still be recognised, and the row of nulls must vanish.
    make_workbook(dir / "pool.xlsx", Json::array({
                                         Json::array({" 视频文件名 ", "视频描述", "话题", "视频标签"}),
                                         Json::array({"a.mp4", "描述一", nullptr, "#不用"}),
                                         Json::array({nullptr, " 描述二 ", "#二", nullptr}),
                                         Json::array({nullptr, nullptr, nullptr, nullptr}),
                                         Json::array({12, 3.5, true, nullptr}),
                                     }));
    // Cells that are not text become text: 12 gives "12", 3.5 gives "3.5" and true gives "TRUE".
    EXPECT_EQ(import_copy_pool(dir / "pool.xlsx"),
              (CopyPool{E("a.mp4", "描述一", ""), E("", "描述二", "#二"), E("12", "3.5", "TRUE")}));
    make_workbook(dir / "other.xlsx", Json::array({Json::array({"name", "text"}), Json::array({"a", "b"})}));
    EXPECT_NE(error_of([&] { import_copy_pool(dir / "other.xlsx"); }).find("没有可识别的列名"), std::string::npos);
}

TEST(CopyImport, AHundredThousandLinesImportInOrder) {
    TempDir dir;
    std::string csv = "文件名,文案,话题\n";
    for (int i = 0; i < 100000; ++i) csv += "v" + std::to_string(i) + ".mp4,文案" + std::to_string(i) + ",#t\n";
    write_text(dir / "big.csv", csv);
    CopyPool pool = import_copy_pool(dir / "big.csv");
    // Must stop the test on a wrong count, because front() and back() on an empty pool are
    // undefined.
    ASSERT_EQ(pool.size(), 100000u);
    EXPECT_EQ(pool.front(), E("v0.mp4", "文案0", "#t"));
    EXPECT_EQ(pool.back(), E("v99999.mp4", "文案99999", "#t"));
}

// ---- export ----------------------------------------------------------------------

TEST(CopyExport, WritesBomCrLfAndQuotesOnlyWhenNeededAndImportsBackUnchanged) {
    TempDir dir;
    // Each entry brings one difficulty: plain text that needs no quotes, a comma with an empty
    // file name, quotes plus a line break, and a file name outside the basic Unicode plane.
    CopyPool pool{E("a.mp4", "普通", "#a #b"), E("", "带,逗号", ""), E("b \"q\".mp4", "两行\n文案", "#x"),
                  E("😀.mp4", "表情", "")};
    export_copy_pool(dir / "out.csv", pool);
    const std::string bytes = read_text(dir / "out.csv");
    // The UTF-8 byte order mark, which spreadsheet programs use to recognise the encoding.
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    // Cuts out the header line: it starts after the 3 mark bytes and runs through the first CRLF,
    // hence the + 2 for the line break and the - 3 for the start offset.
    EXPECT_EQ(bytes.substr(3, bytes.find("\r\n") + 2 - 3), "视频文件名,文案,话题\r\n");
    EXPECT_NE(bytes.find("a.mp4,普通,#a #b\r\n"), std::string::npos);
    // The leading comma is the empty file name and the trailing one the empty topic; just the
    // caption is quoted, because of its comma.
    EXPECT_NE(bytes.find(",\"带,逗号\",\r\n"), std::string::npos);
    // The bare line feed inside the quoted caption stays as it is, while the record itself ends in
    // CRLF.
    EXPECT_NE(bytes.find("\"b \"\"q\"\".mp4\",\"两行\n文案\",#x\r\n"), std::string::npos);
    // Closes the loop: the import has to drop the mark and undo the quoting to arrive at an equal
    // pool.
    EXPECT_EQ(import_copy_pool(dir / "out.csv"), pool);
    // No temporary sibling is left beside it.
    EXPECT_EQ(orvane::testing::names_in(dir.path()), (std::vector<std::string>{"out.csv"}));
}

TEST(CopyExport, AFolderThatCannotBeWrittenFails) {
    TempDir dir;
    // The parent folder does not exist, so the export must report an error and not create the
    // folder itself.
    EXPECT_NE(error_of([&] { export_copy_pool(dir / "missing" / "out.csv", {E("", "x")}); }),
              orvane::testing::NO_ERROR);
}

TEST(CopyPoolJson, StoredFormRoundTripsAndForeignShapesAreSkipped) {
    CopyPool pool{E("a.mp4", "x", "#y"), E("", "z", "")};
    EXPECT_EQ(copy_pool_from_json(copy_pool_to_json(pool)), pool);
    // Only the second element yields an entry: its caption is trimmed to "c" and the number 5
    // becomes the file name "5". The string, the empty object and the null are passed over without
    // an error.
    Json odd = Json::array({"text", Json{{"caption", " c "}, {"filename", 5}}, Json::object(), nullptr});
    EXPECT_EQ(copy_pool_from_json(odd), (CopyPool{E("5", "c")}));
    // A root that is not an array gives an empty pool and no exception.
    EXPECT_TRUE(copy_pool_from_json(Json::object()).empty());
}
