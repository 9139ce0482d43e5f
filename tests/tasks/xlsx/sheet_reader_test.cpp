/*
 * Builds workbooks in a temporary directory, reads them back and compares the result at two
 * levels: the task rows that TaskService returns, and the raw cells of xlsx::Workbook. Files come
 * from openpyxl, from libxlsxwriter or from damaged bytes. Expected rows are mostly spelled out in
 * the test, while expect_same_cells_as_openpyxl takes openpyxl's own reading as the reference for
 * the cells. The remaining tests feed the row helpers and the date and cell-reference functions
 * with small tables and need no file. Tests that depend on openpyxl state that requirement first.
 */
#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/paths.h"
#include "common/text.h"
#include "tasks/task_service.h"
#include "tasks/xlsx/xlsx.h"
#include "tasks/xlsx/sheet_support.h"
#include "support/requirements.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <fstream>
#include <set>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::TempDir;

namespace {

// Brings a cell into the JSON form of the openpyxl dump, with dates as text. The switch has no
// default, so a compiler can warn when a new kind is not handled; the return after it covers a
// value outside the enumeration.
Json plain(const xlsx::Cell& c) {
    switch (c.kind) {
        case xlsx::CellKind::Empty: return nullptr;
        case xlsx::CellKind::Text: return c.text;
        case xlsx::CellKind::Boolean: return c.boolean;
        case xlsx::CellKind::DateTime: return c.date_time.text();
        case xlsx::CellKind::Number:
            if (c.integral) return static_cast<long long>(c.number);
            return c.number;
    }
    return nullptr;
}

// Every sheet of the workbook cell by cell, as openpyxl reads it, except
// the cells listed in `ours_only` ("sheet!H2") where we read more.
void expect_same_cells_as_openpyxl(const fs::path& path, const std::set<std::string>& ours_only = {}) {
    const Json theirs = orvane::testing::dump_with_openpyxl(path);
    const xlsx::Workbook wb = xlsx::Workbook::open(path);
    const auto names = wb.sheet_names();
    EXPECT_EQ(theirs["active"], names.at(wb.active_sheet_index()));
    for (size_t i = 0; i < names.size(); ++i) {
        const xlsx::Sheet sheet = wb.read_sheet(i);
        const Json& expected = theirs["sheets"][names[i]];
        // The sizes must agree before the grids are compared by index. A fatal check here leaves
        // this helper but not the test that called it.
        ASSERT_EQ(expected["max_row"], sheet.max_row) << names[i];
        ASSERT_EQ(expected["max_column"], sheet.max_column) << names[i];
        // The sheet stores just the cells that are present, with rows and columns counted from 1,
        // so they are spread over a grid of nulls as large as the sheet. Cell H2, for example,
        // goes to grid[1][7].
        std::vector<Json> grid(static_cast<size_t>(sheet.max_row), Json::array());
        for (auto& r : grid)
            for (int c = 0; c < sheet.max_column; ++c) r.push_back(nullptr);
        for (const auto& row : sheet.rows)
            for (const auto& cell : row.present)
                grid[static_cast<size_t>(row.number - 1)][static_cast<size_t>(cell.column - 1)] = plain(cell);
        for (size_t r = 0; r < grid.size(); ++r) {
            // Exempted cells take our own value into the expectation and thus match by
            // construction, so a test that exempts one has to check its value itself.
            Json want = expected["rows"][r];
            for (size_t c = 0; c < grid[r].size(); ++c)
                if (ours_only.count(names[i] + "!" + xlsx::cell_reference(static_cast<int>(r + 1), static_cast<int>(c + 1))))
                    want[c] = grid[r][c];
            EXPECT_EQ(want, grid[r]) << names[i] << " row " << r + 1;
        }
    }
}

// A date in a layout: an object with the ISO time and the number format its cell is to carry.
Json dt(const char* iso, const char* format) { return {{"datetime", iso}, {"format", format}}; }

// A sheet as an operator leaves it: extra column, a row without media path,
// an empty row, dates, numbers, booleans, a formula without stored result,
// and a second sheet before it that is not the active one.
Json operator_layout() {
    // These six rows become Excel rows 2 to 7, with indices 0 to 5. Index 1 has no path, 3 is
    // empty and 5 has a path of spaces, so reading must leave 0, 2 and 4.
    Json rows = Json::array({
        {"账号A", "/v/a 1.mp4", "第一行\n  描述 <&>\"", "#标签 话题", "", "random", dt("2026-03-02T09:01:00", "yyyy-mm-dd h:mm:ss"),
         "本地发布", "运营备注"},
        {"账号B", nullptr, "有描述但没有路径", nullptr, nullptr, nullptr, "立即发布", nullptr, "x"},
        {"账号B", "/v/b.mp4", 12345, 2.5, true, nullptr, "2026-03-01 09:05", "云发布", nullptr},
        Json::array(),
        {" 账号A ", "/v/c.mp4", nullptr, nullptr, nullptr, nullptr, dt("2026-03-05T00:00:00", "yyyy-mm-dd"), nullptr,
         {{"formula", "=1+1"}}},
        {"账号C", "   ", "空白路径"},
    });
    Json layout = orvane::testing::task_sheet_layout(rows, Json::array({"备注"}));
    // Json::array is spelled out because a bare list of pairs that begin with a string would be
    // taken for an object.
    Json other = {{"title", "说明"}, {"rows", Json::array({{"这里不是任务", 1}})}};
    layout["sheets"].insert(layout["sheets"].begin(), other);
    // The inserted sheet pushes the task sheet from position 0 to 1. A reader that simply took the
    // first sheet would return the wrong rows.
    layout["active"] = 1;
    return layout;
}

}  // namespace

TEST(TaskSheetReading, OperatorWorkbookWrittenByOpenpyxl) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path path = dir / "任务A.xlsx";
    orvane::testing::make_openpyxl_workbook(path, operator_layout());

    const TaskRows rows = TaskService::read_task(path.string());
    ASSERT_EQ(rows.size(), 3u);
    // Rows keep their worksheet identity across the skipped ones.
    EXPECT_EQ(rows[0][TASK_ROW_INDEX_KEY], 0);
    EXPECT_EQ(rows[0][TASK_EXCEL_ROW_KEY], 2);
    EXPECT_EQ(rows[1][TASK_ROW_INDEX_KEY], 2);
    EXPECT_EQ(rows[2][TASK_ROW_INDEX_KEY], 4);
    EXPECT_EQ(rows[2][TASK_EXCEL_ROW_KEY], 6);

    // Line break, leading spaces and markup characters must survive the trip through XML
    // unchanged.
    EXPECT_EQ(rows[0]["视频描述(非必填)"], "第一行\n  描述 <&>\"");
    // The layout has an empty string here; it reads as null, like a cell that was never filled.
    EXPECT_EQ(rows[0]["添加位置(非必填)"], nullptr);
    // A date cell comes out in one fixed text form whatever its number format, while a time typed
    // as text, as in the next row, stays as typed.
    EXPECT_EQ(rows[0]["发布时间"], "2026-03-02 09:01:00");
    EXPECT_EQ(rows[0]["备注"], "运营备注");
    EXPECT_EQ(rows[1]["视频描述(非必填)"], 12345);
    // The comparison above would also accept 12345.0, so the integer type is checked separately.
    EXPECT_TRUE(rows[1]["视频描述(非必填)"].is_number_integer());
    EXPECT_EQ(rows[1]["视频标签(非必填)"], 2.5);
    EXPECT_EQ(rows[1]["添加位置(非必填)"], true);
    EXPECT_EQ(rows[1]["发布时间"], "2026-03-01 09:05");
    // Reading keeps the spaces around a name; the account functions further down do the trimming.
    EXPECT_EQ(rows[2]["TikTok昵称(必填)"], " 账号A ");
    EXPECT_EQ(rows[2]["发布时间"], "2026-03-05 00:00:00");
    EXPECT_EQ(rows[2]["备注"], nullptr);  // formula never calculated
    // Every header of row 1 is a key, in column order, then the two own keys.
    std::vector<std::string> keys;
    for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
    // Eight standard headers, the extra column and the two row keys make 11; the extra column
    // comes right after the standard ones, at position 8.
    ASSERT_EQ(keys.size(), 11u);
    EXPECT_EQ(keys.front(), ACCOUNT_NAME_HEADER);
    EXPECT_EQ(keys[8], "备注");

    // The total is the highest index plus one, 4 + 1, not the 3 rows returned.
    EXPECT_EQ(task_rows_total(rows), 5);
    // The names of rows 0 and 4 differ by spaces alone and count as one account, listed where it
    // first appears.
    EXPECT_EQ(TaskService::task_account_names(path.string()), (std::vector<std::string>{"账号A", "账号B"}));
    EXPECT_EQ(TaskService::account_row_indices(path.string(), " 账号A"), (std::vector<long long>{0, 4}));
    EXPECT_EQ(TaskService::account_row_indices(path.string(), "无此账号"), std::vector<long long>{});

    // The rows above cover the active sheet; this also compares the other one.
    expect_same_cells_as_openpyxl(path);
}

TEST(TaskSheetReading, SharedStringsRichTextAndStoredFormulaResults) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path path = dir / "shared.xlsx";
    lxw_workbook* wb = workbook_new(orvane::path_text(path).c_str());
    lxw_worksheet* first = workbook_add_worksheet(wb, "封面");
    lxw_worksheet* sheet = workbook_add_worksheet(wb, "任务");
    worksheet_write_string(first, 0, 0, "不是当前表", nullptr);
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    lxw_format* when = workbook_add_format(wb);
    // The quoted characters are literals; the format must still be recognised as a date by the
    // letters around them.
    format_set_num_format(when, "yyyy\"年\"m\"月\"d\"日\" hh:mm");
    lxw_format* cn_date = workbook_add_format(wb);
    format_set_num_format_index(cn_date, 31);  // East Asian long date
    for (int c = 0; c < 8; ++c) worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), TASK_HEADERS[c], bold);
    worksheet_write_string(sheet, 1, 0, "账号甲", nullptr);
    worksheet_write_string(sheet, 1, 1, "/素材/一.mp4", nullptr);
    lxw_rich_string_tuple bold_run = {bold, const_cast<char*>("粗体")};
    lxw_rich_string_tuple plain_run = {nullptr, const_cast<char*>(" 普通")};
    // The list of text runs ends with a null pointer. The reader has to join the runs and drop
    // their formatting.
    lxw_rich_string_tuple* runs[] = {&bold_run, &plain_run, nullptr};
    worksheet_write_rich_string(sheet, 1, 2, runs, nullptr);
    // The formula is stored together with a result, 3, and reading returns that result.
    worksheet_write_formula_num(sheet, 1, 3, "=1+2", nullptr, 3);
    worksheet_write_formula_str(sheet, 1, 4, "=\"东\"&\"京\"", nullptr, "东京");
    worksheet_write_boolean(sheet, 1, 5, 0, nullptr);
    lxw_datetime when_value = {2026, 3, 2, 9, 1, 30};
    worksheet_write_datetime(sheet, 1, 6, &when_value, when);
    lxw_datetime day_value = {2026, 3, 4, 0, 0, 0};
    worksheet_write_datetime(sheet, 1, 7, &day_value, cn_date);
    worksheet_write_string(sheet, 3, 0, "账号乙", nullptr);  // gap at row 3
    worksheet_write_string(sheet, 3, 1, "/素材/一.mp4", nullptr);  // repeated shared string
    worksheet_write_number(sheet, 3, 6, 0.5, nullptr);
    worksheet_activate(sheet);
    // Closing writes the file and frees the workbook with its sheets and formats, so none of these
    // pointers may be used afterwards.
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
    // Makes sure the writer really used the shared string table; with inline strings the test
    // would pass without covering it.
    ASSERT_TRUE(orvane::testing::zip_parts(path).count("xl/sharedStrings.xml"));

    const TaskRows rows = TaskService::read_task(path.string());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["视频描述(非必填)"], "粗体 普通");
    EXPECT_EQ(rows[0]["视频标签(非必填)"], 3);
    EXPECT_EQ(rows[0]["添加位置(非必填)"], "东京");
    EXPECT_EQ(rows[0]["音乐"], false);
    EXPECT_EQ(rows[0]["发布时间"], "2026-03-02 09:01:30");
    EXPECT_EQ(rows[0]["发布类型"], "2026-03-04 00:00:00");
    // The second task row is Excel row 4, so its index is 2 although it is second in the list.
    EXPECT_EQ(rows[1][TASK_ROW_INDEX_KEY], 2);
    EXPECT_EQ(rows[1]["视频路径(必填)"], "/素材/一.mp4");
    // Without a date format a number stays a number, even in the time column.
    EXPECT_EQ(rows[1]["发布时间"], 0.5);
    // openpyxl knows only the Western built-in date formats; format 31 is a
    // date in the East Asian editions.
    expect_same_cells_as_openpyxl(path, {"任务!H2"});
}

// A sheet of several megabytes is read in parts on several threads; the
// result must be the one of reading it front to back.
TEST(TaskSheetReading, LargeSheetReadInPartsMatchesOnePass) {
    TempDir dir;
    const fs::path path = dir / "大.xlsx";
    constexpr int ROWS = 30000;
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;  // inline strings, written row by row
    // The writer opens its file with the C runtime's narrow calls: made first,
    // the file has a name those calls read (as the program writes its sheets).
    orvane::testing::write_text(path, "");
    lxw_workbook* wb = workbook_new_opt(orvane::narrow_open_name(path).c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(wb, TASK_SHEET_TITLE);
    for (int c = 0; c < 8; ++c) worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), TASK_HEADERS[c], nullptr);
    worksheet_write_string(sheet, 0, 8, "备注", nullptr);
    // In this writing mode rows must be written in ascending order. The remainders by 101, 7 and 5
    // give missing rows, rows without a path and rows that end early, so the parts of the sheet
    // are not uniform.
    for (int r = 1; r <= ROWS; ++r) {
        if (r % 101 == 0) continue;  // gaps
        const auto row = static_cast<lxw_row_t>(r);
        worksheet_write_string(sheet, row, 0, ("账号" + std::to_string(r % 13)).c_str(), nullptr);
        if (r % 7 != 0) worksheet_write_string(sheet, row, 1, ("/素材/第" + std::to_string(r) + "条.mp4").c_str(), nullptr);
        worksheet_write_string(sheet, row, 2, ("描述 <" + std::to_string(r) + "> & “引号”").c_str(), nullptr);
        worksheet_write_number(sheet, row, 3, r * 0.5, nullptr);
        if (r % 5 != 0) worksheet_write_string(sheet, row, 8, "尾列", nullptr);  // rows of unequal length
    }
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

    const xlsx::Workbook book = xlsx::Workbook::open(path);
    size_t parts = 0;
    // The callback does nothing; the call is made for the part count it reports. With a single
    // part the comparison below would say nothing about joining parts.
    book.for_each_row_parallel(book.active_sheet_index(), 4, [](size_t, xlsx::Row&) {}, &parts);
    ASSERT_GT(parts, 1u) << "the sheet is too small to be read in parts";

    const xlsx::Sheet whole = book.read_active_sheet();
    const TaskRows rows = TaskService::read_task(path.string());
    size_t k = 0;
    for (const auto& row : whole.rows) {
        // Repeats the choice read_task makes: skip the header row and rows without a path. The
        // test of last_column() comes first, so column 2 is looked up just in rows that reach it.
        if (row.number < 2 || row.last_column() < 2 || row.at(2).empty()) continue;
        // Checked before indexing: a lost row then fails here instead of reading past the end.
        ASSERT_LT(k, rows.size());
        const TaskRow& got = rows[k++];
        ASSERT_EQ(got[TASK_EXCEL_ROW_KEY], row.number);
        EXPECT_EQ(got[MEDIA_PATH_HEADER], row.at(2).text.str());
        EXPECT_EQ(got[CAPTION_HEADER], row.at(3).text.str());
        EXPECT_EQ(got[TAGS_HEADER], row.at(4).number);
        const int r = row.number - 1;  // as written above (0-based rows)
        // A row that ends before the last column still gets that key, with null as its value.
        EXPECT_EQ(got["备注"], r % 5 != 0 ? Json("尾列") : Json(nullptr)) << row.number;
        EXPECT_EQ(got.size(), 11u);
    }
    // Equal counts show that read_task returned no rows beyond those walked here.
    EXPECT_EQ(k, rows.size());
    // Rows divisible by both 101 and 7, that is by 707, are subtracted twice and added back once:
    // 30000 - 297 - 4285 + 42 = 25460.
    EXPECT_EQ(rows.size(), static_cast<size_t>(ROWS - ROWS / 101 - ROWS / 7 + ROWS / 707));
    // Row 30000 is divisible by neither 101 nor 7, so it must be the last one returned.
    EXPECT_EQ(rows.back()[CAPTION_HEADER], "描述 <30000> & “引号”");
}

// Columns without a header share the empty key; a later equal header wins,
// and a missing cell counts as an empty one.
TEST(TaskSheetReading, EmptyAndRepeatedHeaders) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    struct Case {
        const char* name;
        Json rows;
        Json expected;  // key → value of each task row
    };
    // In the first case columns 4 and 5 both feed the empty key. Row A has nothing and then "尾",
    // which gives "尾"; row B has "中" in column 4 but no column 5, and the missing cell overrides
    // it with null. The second case shows the same for a repeated named header.
    const std::vector<Case> cases = {
        {"data past the headers",
         Json::array({{"TikTok昵称(必填)", "视频路径(必填)", "说明"},
                      {"A", "/1.mp4", "x", nullptr, "尾"},
                      {"B", "/2.mp4", "y", "中"},
                      {"C", "/3.mp4"}}),
         Json::array({{{"TikTok昵称(必填)", "A"}, {"视频路径(必填)", "/1.mp4"}, {"说明", "x"}, {"", "尾"}},
                      {{"TikTok昵称(必填)", "B"}, {"视频路径(必填)", "/2.mp4"}, {"说明", "y"}, {"", nullptr}},
                      {{"TikTok昵称(必填)", "C"}, {"视频路径(必填)", "/3.mp4"}, {"说明", nullptr}, {"", nullptr}}})},
        {"empty header inside and repeated header",
         Json::array({{"TikTok昵称(必填)", "视频路径(必填)", nullptr, "音乐", "音乐"},
                      {"A", "/1.mp4", "空头", "第一", "第二"},
                      {"B", "/2.mp4", nullptr, "只有第一"}}),
         Json::array({{{"TikTok昵称(必填)", "A"}, {"视频路径(必填)", "/1.mp4"}, {"", "空头"}, {"音乐", "第二"}},
                      {{"TikTok昵称(必填)", "B"}, {"视频路径(必填)", "/2.mp4"}, {"", nullptr}, {"音乐", nullptr}}})},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / (std::string(c.name) + ".xlsx");
        orvane::testing::make_openpyxl_workbook(path, {{"sheets", Json::array({{{"title", "S"}, {"rows", c.rows}}})}});
        const TaskRows rows = TaskService::read_task(path.string());
        ASSERT_EQ(rows.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < rows.size(); ++i) {
            // The tables leave out the two row keys. As no row here is skipped, row i has index i
            // and stands in Excel row i + 2.
            Json expected = c.expected[i];
            expected[TASK_ROW_INDEX_KEY] = static_cast<int>(i);
            expected[TASK_EXCEL_ROW_KEY] = static_cast<int>(i) + 2;
            EXPECT_EQ(rows[i], expected) << c.name << " row " << i;
            // The ends of the key order are fixed: the account header first, the Excel row key
            // last.
            EXPECT_EQ(rows[i].begin().key(), ACCOUNT_NAME_HEADER);
            EXPECT_EQ((--rows[i].end()).key(), TASK_EXCEL_ROW_KEY) << c.name;
        }
    }
}

TEST(TaskSheetReading, Date1904System) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path path = dir / "mac.xlsx";
    Json layout = orvane::testing::task_sheet_layout(
        Json::array({{"A", "/v/1.mp4", nullptr, nullptr, nullptr, nullptr, dt("2026-03-02T09:01:00", "yyyy-mm-dd hh:mm:ss")}}));
    // The file now counts days from 1904, so the same moment has a serial 1462 days smaller. If
    // the flag were ignored, the date below would come out as 2022-03-01.
    layout["epoch1904"] = true;
    orvane::testing::make_openpyxl_workbook(path, layout);
    EXPECT_TRUE(xlsx::Workbook::open(path).date1904());
    EXPECT_EQ(TaskService::read_task(path.string()).at(0)["发布时间"], "2026-03-02 09:01:00");
    expect_same_cells_as_openpyxl(path);
}

TEST(TaskSheetReading, UnreadableFilesFailWithTheirName) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    // A real workbook to damage.
    const fs::path good = dir / "好.xlsx";
    orvane::testing::make_openpyxl_workbook(good, orvane::testing::task_sheet_layout(Json::array({{"A", "/v.mp4"}})));
    const std::string bytes = orvane::testing::file_bytes(good);

    struct Case {
        const char* name;
        std::string content;
        const char* expected;
    };
    // A zip archive is found through the end record in its last bytes, at least 22 of them.
    // Cutting off 30 destroys that record though nearly all the content remains, and half a file
    // lacks it as well.
    const std::vector<Case> cases = {
        {"文本.xlsx", "这不是表格", "不是有效的 xlsx 工作簿"},
        {"空.xlsx", "", "不是有效的 xlsx 工作簿"},
        {"截断.xlsx", bytes.substr(0, bytes.size() / 2), "不是有效的 xlsx 工作簿"},
        {"截尾.xlsx", bytes.substr(0, bytes.size() - 30), "不是有效的 xlsx 工作簿"},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / c.name;
        orvane::testing::write_text(p, c.content);
        try {
            TaskService::read_task(p.string());
            ADD_FAILURE() << c.name << " was read";
        } catch (const AppError& e) {
            // The message must give both the reason and the file name, so that a user with several
            // sheets can tell which one failed.
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
    }

    // A zip that is no workbook.
    const fs::path zip_only = dir / "压缩包.xlsx";
    {
        // The archive does not copy the buffer, and its data is read when the archive is closed;
        // `text` must therefore live until zip_close. The length 5 leaves out the terminating
        // zero.
        int err = 0;
        zip_t* z = zip_open(orvane::path_text(zip_only).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        const char text[] = "hello";
        zip_file_add(z, "readme.txt", zip_source_buffer(z, text, 5, 0), 0);
        zip_close(z);
    }
    // A sound archive without the workbook parts, and then a path that does not exist, must both
    // end in an AppError.
    EXPECT_THROW(TaskService::read_task(zip_only.string()), AppError);
    EXPECT_THROW(TaskService::read_task((dir / "没有.xlsx").string()), AppError);

    // No such file exists here, yet the message speaks of a temporary lock file: the name is
    // judged before the file is opened.
    try {
        TaskService::read_task((dir / "~$任务.xlsx").string());
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "Excel 临时锁文件不是任务表格。");
    }
}

TEST(TaskSheetReading, TaskFilesListsOnlyTaskSheets) {
    TempDir dir;
    TaskService service(dir.path());
    const fs::path tasks = dir / "任务表格目录";
    // Constructing the service on a bare directory has created the folder for task sheets.
    ASSERT_TRUE(fs::is_directory(tasks));
    // The content "x" is no workbook, so listing goes by name and file type without opening
    // anything. The names are created out of order to show that the result is sorted; lock files,
    // other extensions, directories and nested files must be missing from it.
    for (const char* name : {"b任务.xlsx", "a任务.xlsx", "~$a任务.xlsx", "说明.txt", "旧.xls"})
        orvane::testing::write_text(tasks / name, "x");
    fs::create_directories(tasks / "子目录.xlsx");
    fs::create_directories(tasks / "子");
    orvane::testing::write_text(tasks / "子" / "c.xlsx", "x");
    EXPECT_EQ(service.task_files(),
              (std::vector<std::string>{(tasks / "a任务.xlsx").string(), (tasks / "b任务.xlsx").string()}));
}

TEST(TaskRowHelpers, RowIndexAndTotal) {
    struct Case {
        Json row;
        long long fallback;
        long long expected;
    };
    // A usable index wins over the fallback, also as numeric text or as 3.0; an unreadable, null
    // or missing one yields to it. Negative results become 0 in either case: -3 gives 0 even with
    // a fallback of 5, and a fallback of -2 gives 0 too.
    const std::vector<Case> cases = {
        {{{TASK_ROW_INDEX_KEY, 7}}, 0, 7},
        {{{TASK_ROW_INDEX_KEY, -3}}, 5, 0},
        {{{TASK_ROW_INDEX_KEY, "x"}}, 4, 4},
        {{{TASK_ROW_INDEX_KEY, "12"}}, 0, 12},
        {{{TASK_ROW_INDEX_KEY, 3.0}}, 0, 3},
        {{{TASK_ROW_INDEX_KEY, nullptr}}, 2, 2},
        {Json::object(), 9, 9},
        {Json::object(), -2, 0},
        {{{TASK_ROW_INDEX_KEY, "x"}}, -1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(task_row_index(c.row, c.fallback), c.expected) << c.row.dump();

    EXPECT_EQ(task_rows_total({}), 0);
    // Data in rows 2 and 4: indices 0 and 2, total 3.
    EXPECT_EQ(task_rows_total({{{TASK_ROW_INDEX_KEY, 0}}, {{TASK_ROW_INDEX_KEY, 2}}}), 3);
    // Without keys the positions count.
    EXPECT_EQ(task_rows_total({Json::object(), Json::object()}), 2);

    // Names are trimmed before they are compared, so " B " and "B" are one account and keep the
    // place of the first. Empty, null and missing names are left out.
    const TaskRows rows = {{{ACCOUNT_NAME_HEADER, " B "}}, {{ACCOUNT_NAME_HEADER, "A"}}, {{ACCOUNT_NAME_HEADER, "B"}},
                           {{ACCOUNT_NAME_HEADER, ""}},    {{ACCOUNT_NAME_HEADER, nullptr}}, Json::object()};
    EXPECT_EQ(account_names_from_rows(rows), (std::vector<std::string>{"B", "A"}));
}

// The rows of an account, as both the window and the worker read them:
// names trimmed, the stored row index before the list position, and the
// position when the index is missing or unreadable.
TEST(TaskRowsOfAnAccount, IndicesFollowTheStoredIndexAndTheTrimmedName) {
    // Positions 2 and 3 lack a usable index and fall back to their position, so the first account
    // yields 7, 2, 3 in list order, unsorted. The numeric name 42 is matched as the text "42".
    const TaskRows rows = {{{ACCOUNT_NAME_HEADER, " 甲 "}, {TASK_ROW_INDEX_KEY, 7}},
                           {{ACCOUNT_NAME_HEADER, "乙"}, {TASK_ROW_INDEX_KEY, 8}},
                           {{ACCOUNT_NAME_HEADER, "甲"}},
                           {{ACCOUNT_NAME_HEADER, "甲"}, {TASK_ROW_INDEX_KEY, "不是数字"}},
                           {{ACCOUNT_NAME_HEADER, 42}, {TASK_ROW_INDEX_KEY, 11}}};
    struct Case {
        const char* account;
        std::vector<long long> indices;
    } cases[] = {
        {"甲", {7, 2, 3}},
        {" 甲", {7, 2, 3}},
        {"乙", {8}},
        {"42", {11}},
        {"丙", {}},
    };
    const auto all = account_row_indices(rows);
    for (const Case& c : cases) {
        EXPECT_EQ(account_row_indices(rows, c.account), c.indices) << c.account;
        // Both overloads must agree. The map is keyed by trimmed names, so the lookup trims here,
        // while the call above takes the name as given. An account without rows has no entry,
        // which counts as an empty list.
        const auto found = all.find(trim(c.account));
        EXPECT_EQ(found == all.end() ? std::vector<long long>{} : found->second, c.indices) << c.account;
    }
}

TEST(XlsxValues, DateFormatsAndSerials) {
    struct FormatCase {
        const char* code;
        bool date;
    };
    // Date letters count just outside quotes, escapes and colour brackets: "days", \h and [Red]
    // contain some and are still numbers. [h] is an elapsed time and makes a date, and a locale
    // prefix such as [$-F800] does not hide the letters after it.
    const std::vector<FormatCase> formats = {
        {"General", false},
        {"0.00", false},
        {"#,##0.00_);[Red](#,##0.00)", false},
        {"0%", false},
        {"yyyy-mm-dd h:mm:ss", true},
        {"yyyy\"年\"m\"月\"d\"日\"", true},
        {"[$-F800]dddd, mmmm dd, yyyy", true},
        {"[h]:mm:ss", true},
        {"\"days\" 0", false},
        {"[Red]0.0", false},
        {"h:mm AM/PM", true},
        {"0.00\\h", false},
        {"@", false},
    };
    for (const auto& f : formats) EXPECT_EQ(xlsx::is_date_format(f.code), f.date) << f.code;
    for (int id : {14, 22, 31, 57}) EXPECT_TRUE(xlsx::is_builtin_date_format(id)) << id;
    for (int id : {0, 1, 10, 49}) EXPECT_FALSE(xlsx::is_builtin_date_format(id)) << id;

    struct SerialCase {
        double serial;
        bool date1904;
        const char* text;
    };
    // The 1900 system counts a 29 February 1900 that never existed, as serial 60; so 59 is 28
    // February and 61 is 1 March. In the fifth row the time is less than a millisecond before
    // midnight, and rounding must carry into the next day. The 1904 system starts at 0.
    const std::vector<SerialCase> serials = {
        {1, false, "1900-01-01 00:00:00"},
        {59, false, "1900-02-28 00:00:00"},
        {61, false, "1900-03-01 00:00:00"},
        {46083.37569444445, false, "2026-03-02 09:01:00"},
        {46083.999999999, false, "2026-03-03 00:00:00"},  // rounds to the second
        {0, true, "1904-01-01 00:00:00"},
        {44621.5, true, "2026-03-02 12:00:00"},
    };
    for (const auto& s : serials)
        EXPECT_EQ(xlsx::date_time_from_serial(s.serial, s.date1904).text(), s.text) << s.serial;
    xlsx::DateTime when{2026, 3, 2, 9, 1, 0};
    // Most times of day have no exact binary fraction; rounding to the second must still bring
    // back the very same value.
    EXPECT_EQ(xlsx::date_time_from_serial(xlsx::serial_from_date_time(when, false), false), when);
}

TEST(XlsxValues, CellReferences) {
    // Column names count in base 26 without a zero digit: 27 is 1 × 26 + 1, "AA", and the last
    // column is 24 × 676 + 6 × 26 + 4 = 16384, "XFD".
    EXPECT_EQ(xlsx::column_name(1), "A");
    EXPECT_EQ(xlsx::column_name(8), "H");
    EXPECT_EQ(xlsx::column_name(27), "AA");
    EXPECT_EQ(xlsx::column_name(16384), "XFD");
    EXPECT_EQ(xlsx::cell_reference(2000, 8), "H2000");
    // The pair is row first, then column, the reverse of the order in the text.
    EXPECT_EQ(xlsx::parse_cell_reference("H2"), std::make_pair(2, 8));
    EXPECT_EQ(xlsx::parse_cell_reference("$AA$10"), std::make_pair(10, 27));
    // XFE is column 16385, one past the limit, and rows start at 1, so H0 fails. A range is not a
    // single cell.
    for (const char* bad : {"", "2", "H", "H0", "XFE1", "A1:B2", "A-1"})
        EXPECT_FALSE(xlsx::parse_cell_reference(bad).has_value()) << bad;
}

// What a person sees of a sheet with the benchmark program: the rows exactly
// as read_task returns them, one JSON object a line, in UTF-8.
TEST(TaskSheetReading, BenchmarkProgramPrintsTheRows) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path path = dir / "任务A.xlsx";
    orvane::testing::make_openpyxl_workbook(path, operator_layout());
    const orvane::testing::CommandResult r = orvane::testing::run_command({TASK_SHEET_BENCH, "rows", path.string()}, 60);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const TaskRows rows = TaskService::read_task(path.string());
    std::string expected;
    for (const auto& row : rows) expected += row.dump(-1, ' ', false) + "\n";
    EXPECT_EQ(r.output, expected);
    EXPECT_NE(r.output.find("运营备注"), std::string::npos);
}
