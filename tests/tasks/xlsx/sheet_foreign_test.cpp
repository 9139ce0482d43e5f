// Workbooks as other spreadsheet programs and xlsx libraries write them:
// shared formulas, attributes in any order and number, escaped characters
// beyond the first plane, time-of-day cells, password-protected files. The
// fixtures are written part by part, since openpyxl writes none of these.

#include "common/app_error.h"
#include "tasks/task_service.h"
#include "tasks/xlsx/sheet_support.h"
#include "tasks/xlsx/xlsx.h"
#include "tasks/xlsx/xlsx_internal.h"
#include "support/requirements.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::TempDir;

namespace {

// Builds an inline string cell, which needs no shared strings table. The text goes into the XML as
// it is, so callers must pass it already escaped.
std::string text_cell(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// Both loops advance the same column counter, so the extra headers follow the task headers without
// a gap: the first one lands in column I.
std::string header_row(const std::vector<std::string>& extra = {}) {
    std::string row = "<row r=\"1\">";
    int column = 1;
    for (const char* h : TASK_HEADERS) row += text_cell(xlsx::cell_reference(1, column++), h);
    for (const auto& h : extra) row += text_cell(xlsx::cell_reference(1, column++), h);
    return row + "</row>";
}

// The path and the account below depend only on the Excel row number, so a test can name the
// expected content of a row without looking it up. The path is unique per row; the account
// alternates and alone does not identify a row.
std::string media(int row) { return "/v/" + std::to_string(row) + ".mp4"; }
std::string account(int row) { return row % 2 == 0 ? "账号甲" : "账号乙"; }

// Rows 2–6 with shared-formula groups: column I (LEN(B2), first cell I2),
// column J (text with an absolute reference), and an L-shaped group K2, L3,
// K4 whose first cell is K2.
std::string shared_formula_sheet() {
    std::string rows = header_row({"长度", "标记", "K", "L"});
    for (int r = 2; r <= 6; ++r) {
        const std::string n = std::to_string(r);
        rows += "<row r=\"" + n + "\">" + text_cell("A" + n, account(r)) + text_cell("B" + n, media(r));
        // Only a group's first cell carries the formula text and the range; the others hold just
        // the group number si. The stored value 8 is the length of a path such as /v/2.mp4.
        rows += r == 2 ? "<c r=\"I2\"><f t=\"shared\" ref=\"I2:I6\" si=\"0\">LEN(B2)</f><v>8</v></c>"
                       : "<c r=\"I" + n + "\"><f t=\"shared\" si=\"0\"/><v>8</v></c>";
        // This is the stored result of the formula in J: the row's own path, a dash and the header
        // in A1. Because $A$1 is absolute, that last part stays the same in each row of the group.
        const std::string marked = media(r) + "-" + ACCOUNT_NAME_HEADER;
        rows += r == 2 ? "<c r=\"J2\" t=\"str\"><f t=\"shared\" ref=\"J2:J6\" si=\"1\">B2&amp;\"-\"&amp;$A$1</f><v>" +
                             marked + "</v></c>"
                       : "<c r=\"J" + n + "\" t=\"str\"><f t=\"shared\" si=\"1\"/><v>" + marked + "</v></c>";
        // The range K2:L4 covers six cells, but only K2, L3 and K4 belong to the group. L3 lies
        // one row down and one column right of K2, so its formula means LEN(C3)+1, which is 1
        // because C3 is empty. K4 means LEN(B4)+1, which is 9.
        if (r == 2) rows += "<c r=\"K2\"><f t=\"shared\" ref=\"K2:L4\" si=\"2\">LEN(B2)+1</f><v>9</v></c>";
        if (r == 3) rows += "<c r=\"L3\"><f t=\"shared\" si=\"2\"/><v>1</v></c>";
        if (r == 4) rows += "<c r=\"K4\"><f t=\"shared\" si=\"2\"/><v>9</v></c>";
        rows += "</row>";
    }
    return orvane::testing::worksheet_xml(rows);
}

// Uses group number 0 again, as the first sheet does. Group numbers count per sheet, so clearing a
// row there must not touch this group.
std::string other_sheet_with_shared_formula() {
    return orvane::testing::worksheet_xml(
        "<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A3\" si=\"0\">ROW()*2</f><v>2</v></c></row>"
        "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
        "<row r=\"3\"><c r=\"A3\"><f t=\"shared\" si=\"0\"/><v>6</v></c></row>");
}

}  // namespace

TEST(ForeignWorkbooks, ClearingARowLeavesEveryOtherRowsFormulas) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    // The index and the Excel row are both given, and they differ by 2: index 2 is row 4.
    struct Case {
        const char* name;
        long long index;
        int cleared_row;
    };
    const std::vector<Case> cases = {
        {"the row holding the first cell of every group", 0, 2},
        {"a row inside the groups", 2, 4},
        {"the last row of the groups", 4, 6},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / (std::string(c.name) + ".xlsx");
        // The task sheet comes first in the list and is the part sheet1.xml that is examined
        // further down.
        orvane::testing::write_raw_workbook(path, {{TASK_SHEET_TITLE, shared_formula_sheet()},
                                                   {"说明", other_sheet_with_shared_formula()}});
        const Json before = orvane::testing::dump_with_openpyxl(path);
        // The comparisons below rely on openpyxl working out the formula of I4 from the group. If
        // it gave no formula for such cells, lost formulas could go unnoticed, so the test stops
        // here in that situation.
        ASSERT_EQ(before["sheets"][TASK_SHEET_TITLE]["formulas"][3][8], "=LEN(B4)") << "openpyxl reads the group";

        EXPECT_EQ(TaskService::clear_task_row_contents(path.string(), c.index, account(c.cleared_row),
                                                       media(c.cleared_row)),
                  c.cleared_row)
            << c.name;

        const Json after = orvane::testing::dump_with_openpyxl(path);
        for (const auto& [title, sheet] : before["sheets"].items()) {
            // Both views are needed: the stored values could survive while the formulas are
            // damaged, or the other way round.
            for (const char* view : {"rows", "formulas"}) {
                const Json& was = sheet[view];
                const Json& now = after["sheets"][title][view];
                ASSERT_EQ(now.size(), was.size()) << c.name << " " << title;
                for (size_t r = 0; r < was.size(); ++r) {
                    // r counts from 0 and the Excel row from 1. The title is checked too, since
                    // the second sheet has a row 2 of its own that must stay.
                    if (title == TASK_SHEET_TITLE && static_cast<int>(r) + 1 == c.cleared_row) {
                        for (const auto& v : now[r]) EXPECT_TRUE(v.is_null()) << c.name << " " << now[r].dump();
                    } else {
                        EXPECT_EQ(now[r], was[r]) << c.name << " " << title << " " << view << " row " << r + 1;
                    }
                }
            }
        }
        // Five tasks were written and one is cleared; the media cells of the other four are still
        // read.
        EXPECT_EQ(TaskService::read_task(path.string()).size(), 4u) << c.name;
        // Clearing row 2 is the hard choice, since it removes the only cells that hold the formula
        // text of the three groups.
        if (c.cleared_row == 2) {
            // The next cell took the text over, with the group's range
            // shrunk to the cells left; the L-shaped rest got its formulas
            // in full.
            const std::string xml = orvane::testing::zip_parts(path).at("xl/worksheets/sheet1.xml");
            for (const char* part : {"ref=\"I3:I6\"", ">LEN(B3)</f>", "ref=\"J3:J6\"", ">B3&amp;\"-\"&amp;$A$1</f>",
                                     "<f>LEN(C3)+1</f>", "<f>LEN(B4)+1</f>"})
                EXPECT_NE(xml.find(part), std::string::npos) << part;
        }
    }
}

// Covers shift_formula alone, without a workbook, since its result is what a cell must contain
// when the first cell of its group is lost.
TEST(ForeignWorkbooks, FormulaTextMovesWithItsCell) {
    // rows and columns are the distance the formula's cell moves; negative numbers move it up or
    // left.
    struct Case {
        const char* formula;
        int rows;
        int columns;
        const char* moved;
    };
    // A dollar sign holds its part in place, so with a shift of 1 and 1 $B2 becomes $B3 and B$2
    // becomes C$2. Whole columns move only sideways and whole rows only down. Quoted text, sheet
    // names, the function name LOG10, the number 1.5E+3 and table column names look partly like
    // references but must stay. A1 moved up by one would be in row 0 and becomes #REF!.
    const std::vector<Case> cases = {
        {"LEN(B2)", 1, 0, "LEN(B3)"},
        {"B2&\"-\"&$A$1", 2, 0, "B4&\"-\"&$A$1"},
        {"$B2+B$2+$B$2", 1, 1, "$B3+C$2+$B$2"},
        {"SUM(A:B)+SUM(2:3)", 1, 1, "SUM(B:C)+SUM(3:4)"},
        {"\"B2\"&'其他 表'!B2&Sheet2!C3", 1, 0, "\"B2\"&'其他 表'!B3&Sheet2!C4"},
        {"LOG10(A1)+TRUE+1.5E+3", 1, 0, "LOG10(A2)+TRUE+1.5E+3"},
        {"A1+B2", -1, 0, "#REF!+B1"},
        {"Table1[[#This Row],[B2]]+A1", 1, 0, "Table1[[#This Row],[B2]]+A2"},
    };
    for (const auto& c : cases) EXPECT_EQ(xlsx::detail::shift_formula(c.formula, c.rows, c.columns), c.moved) << c.formula;
}

// A row whose "r" is its tenth attribute keeps its number, and a clear
// that must take the full editor (formulas in the row) clears that row.
TEST(ForeignWorkbooks, RowNumberAmongManyAttributes) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path path = dir / "属性.xlsx";
    std::string rows = header_row({"长度"});
    // Rows 2 and 3 are followed by row 5, so counting row elements would give the last one number
    // 4. Only its r attribute tells the true position.
    for (int r : {2, 3}) {
        const std::string n = std::to_string(r);
        rows += "<row r=\"" + n + "\">" + text_cell("A" + n, account(r)) + text_cell("B" + n, media(r)) + "</row>";
    }
    // The number comes last, after nine other attributes, so a reader that stops early or expects
    // it first would miss it. The formula in I5 makes this the row that needs the full editor.
    rows += "<row spans=\"1:9\" s=\"0\" customFormat=\"0\" ht=\"15\" customHeight=\"0\" hidden=\"0\" outlineLevel=\"0\" "
            "collapsed=\"0\" x14ac:dyDescent=\"0.25\" r=\"5\">" +
            text_cell("A5", account(5)) + text_cell("B5", media(5)) + "<c r=\"I5\"><f>LEN(B5)</f><v>8</v></c></row>";
    orvane::testing::write_raw_workbook(path, {{TASK_SHEET_TITLE, orvane::testing::worksheet_xml(rows)}});

    const TaskRows read = TaskService::read_task(path.string());
    ASSERT_EQ(read.size(), 3u);
    // Index 3 is Excel row 5 less 2. The missing row 4 still takes up index 2, although only three
    // tasks are read.
    EXPECT_EQ(read[2][TASK_ROW_INDEX_KEY], 3);
    EXPECT_EQ(read[2][TASK_EXCEL_ROW_KEY], 5);

    // Rows that are not there, or no longer hold the expected video, are
    // not cleared, and the file stays byte for byte.
    const std::string bytes = orvane::testing::file_bytes(path);
    // A request that must throw; each one names something that the sheet does not hold.
    struct Refused {
        const char* name;
        long long index;
        std::string account;
        std::string media;
    };
    // Index 2 points at the absent row 4. The other two use the valid index 3 with an account that
    // no row has, or with the path of row 4, so neither the indexed row nor a search can satisfy
    // them.
    for (const auto& c : std::vector<Refused>{{"missing row", 2, "", ""},
                                               {"another account", 3, "账号丙", media(5)},
                                               {"another video", 3, account(5), media(4)}}) {
        EXPECT_THROW(TaskService::clear_task_row_contents(path.string(), c.index, c.account, c.media), AppError)
            << c.name;
        EXPECT_EQ(orvane::testing::file_bytes(path), bytes) << c.name;
    }

    // The return value has to be the number from the r attribute, 5, and not the row's position
    // among the row elements.
    EXPECT_EQ(TaskService::clear_task_row_contents(path.string(), 3, account(5), media(5)), 5);
    const Json rows_after = orvane::testing::dump_with_openpyxl(path)["sheets"][TASK_SHEET_TITLE]["rows"];
    ASSERT_EQ(rows_after.size(), 5u);
    for (const auto& v : rows_after[4]) EXPECT_TRUE(v.is_null()) << rows_after[4].dump();
    EXPECT_EQ(rows_after[2][1], media(3));
    // Rows 2 and 3 remain as tasks; row 3's path is checked above because it would be the victim
    // of an off-by-one in the sheet's gap.
    EXPECT_EQ(TaskService::read_task(path.string()).size(), 2u);
}

TEST(ForeignWorkbooks, EscapedCharactersBeyondTheFirstPlane) {
    TempDir dir;
    const fs::path path = dir / "表情.xlsx";
    // The first string has a high surrogate with no partner; the second starts with a low
    // surrogate and continues with an ordinary escape for A.
    const std::string shared =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/"
        "main\" count=\"2\" uniqueCount=\"2\"><si><t>孤_xD83D_单</t></si><si><t>_xDE00__x0041_</t></si></sst>";
    // C2 and F2 hold the same surrogate pair, F2 in lower-case hex, while D2 and E2 point to the
    // shared strings 0 and 1. This way both inline and shared texts go through the decoding.
    const std::string rows = header_row() + "<row r=\"2\">" + text_cell("A2", "甲") + text_cell("B2", "/v/1.mp4") +
                             text_cell("C2", "笑_xD83D__xDE00_脸") + "<c r=\"D2\" t=\"s\"><v>0</v></c>" +
                             "<c r=\"E2\" t=\"s\"><v>1</v></c>" + text_cell("F2", "_xd83d__xde00_") + "</row>";
    orvane::testing::write_raw_workbook(path, {{TASK_SHEET_TITLE, orvane::testing::worksheet_xml(rows)}}, {}, shared);
    const TaskRows read = TaskService::read_task(path.string());
    ASSERT_EQ(read.size(), 1u);
    // The two units D83D and DE00 must be joined before they become UTF-8: 0x10000 + 0x3D * 0x400
    // + 0x200 = 0x1F600. Converting them one at a time would give invalid UTF-8.
    EXPECT_EQ(read[0][CAPTION_HEADER], "笑\xF0\x9F\x98\x80脸");  // U+1F600
    EXPECT_EQ(read[0][TAGS_HEADER], "孤\xEF\xBF\xBD单");       // a lone unit: U+FFFD
    // The lone unit becomes U+FFFD and the escape after it is still decoded. The literal is split
    // because A is a hex digit and would otherwise extend \xBD.
    EXPECT_EQ(read[0][LOCATION_HEADER], "\xEF\xBF\xBD" "A");
    EXPECT_EQ(read[0][MUSIC_HEADER], "\xF0\x9F\x98\x80");
}

TEST(ForeignWorkbooks, TimeOfDayCellsReadAsTimes) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path path = dir / "时间.xlsx";
    // A cell's s attribute is a position in cellXfs, not a format number: s=1 leads to the
    // built-in format 20 (h:mm), s=2 to hh:mm:ss and s=3 to the format with a date.
    const std::string styles =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<styleSheet "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><numFmts count=\"2\">"
        "<numFmt numFmtId=\"164\" formatCode=\"hh:mm:ss\"/><numFmt numFmtId=\"165\" formatCode=\"yyyy-mm-dd hh:mm\"/>"
        "</numFmts><cellXfs count=\"4\"><xf numFmtId=\"0\"/><xf numFmtId=\"20\" applyNumberFormat=\"1\"/>"
        "<xf numFmtId=\"164\" applyNumberFormat=\"1\"/><xf numFmtId=\"165\" applyNumberFormat=\"1\"/></cellXfs>"
        "</styleSheet>";
    // Times are stored as fractions of a day: 0.5 is noon, and 0.378472 times 24 hours is 9:05. In
    // 46083.375 the whole part is the day 2026-03-02 and .375 is nine hours. E2 uses the ISO form
    // (t="d") and needs no number format.
    const std::string rows = header_row() + "<row r=\"2\">" + text_cell("A2", "甲") + text_cell("B2", "/v/1.mp4") +
                             "<c r=\"C2\" s=\"2\"><v>0.5</v></c><c r=\"D2\" s=\"3\"><v>46083.375</v></c>"
                             "<c r=\"E2\" t=\"d\"><v>09:05:00</v></c><c r=\"G2\" s=\"1\"><v>0.37847222222222221</v></c>"
                             "</row>";
    orvane::testing::write_raw_workbook(path, {{TASK_SHEET_TITLE, orvane::testing::worksheet_xml(rows)}}, styles);
    const TaskRows read = TaskService::read_task(path.string());
    ASSERT_EQ(read.size(), 1u);
    // The cell's format shows only hours and minutes, yet the text read has seconds too, the same
    // as for the other time cells.
    EXPECT_EQ(read[0][PUBLISH_TIME_HEADER], "09:05:00");
    EXPECT_EQ(read[0][CAPTION_HEADER], "12:00:00");
    EXPECT_EQ(read[0][TAGS_HEADER], "2026-03-02 09:00:00");  // a date with its time stays one
    EXPECT_EQ(read[0][LOCATION_HEADER], "09:05:00");
    // Element 1 is Excel row 2. Comparing with openpyxl's values for G2 and C2 ties the expected
    // times to a second reader.
    const Json theirs = orvane::testing::dump_with_openpyxl(path)["sheets"][TASK_SHEET_TITLE]["rows"][1];
    EXPECT_EQ(theirs[6], "09:05:00");
    EXPECT_EQ(theirs[2], "12:00:00");

    // A number format code and whether it shows a time without any date.
    struct Format {
        const char* code;
        bool time_of_day;
    };
    // The letter m is ambiguous: next to hours or seconds it means minutes, alone or beside days
    // it means months, so mm:ss is a time and mm is not. Quoted text such as 时 does not count, and
    // a code that has both date and time is not a time of day.
    for (const auto& f : std::vector<Format>{{"h:mm", true},
                                             {"hh:mm:ss AM/PM", true},
                                             {"[h]:mm:ss", true},
                                             {"mm:ss", true},
                                             {"h\"时\"mm\"分\"", true},
                                             {"yyyy-mm-dd hh:mm", false},
                                             {"mm", false},
                                             {"d-mmm", false},
                                             {"0.00", false}})
        EXPECT_EQ(xlsx::is_time_of_day_format(f.code), f.time_of_day) << f.code;
}

TEST(ForeignWorkbooks, PasswordProtectedAndOldFormatWorkbooks) {
    TempDir dir;
    // The opening bytes of an OLE compound file, the container that both old .xls workbooks and
    // password-protected .xlsx files use. The extension alone therefore cannot tell which of the
    // two it is.
    const std::string signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    // Stream names in that container are UTF-16 with the low byte first, so an ASCII character is
    // followed by a zero byte. Building a string from c first matters, because c + '\0' would add
    // two numbers.
    auto utf16 = [](const std::string& ascii) {
        std::string out;
        for (char c : ascii) out += std::string(1, c) + '\0';
        return out;
    };
    // expected lists text parts that must each occur in the error message.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> expected;
    };
    // The 8 signature bytes and 504 zeros make up a 512-byte header. With no stream name after it,
    // the file is reported as password-protected, as it is when the encryption streams are named;
    // a Workbook stream marks it as the old format instead.
    const std::vector<Case> cases = {
        {"加密.xlsx", signature + std::string(504, '\0'), {"“加密.xlsx”受密码保护", "不带密码"}},
        {"加密流.xlsx", signature + std::string(504, '\0') + utf16("EncryptionInfo") + utf16("EncryptedPackage"),
         {"受密码保护"}},
        {"旧版.xlsx", signature + std::string(504, '\0') + utf16("Workbook"), {"“旧版.xlsx”是旧版", ".xls"}},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / c.name;
        orvane::testing::write_text(path, c.bytes);
        try {
            TaskService::read_task(path.string());
            ADD_FAILURE() << c.name;
        } catch (const AppError& e) {
            for (const auto& part : c.expected)
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << c.name << ": " << e.what();
        }
        // Clearing has to refuse these files too, and the byte comparison after it shows that
        // neither reading nor the refused clear wrote to the workbook.
        EXPECT_THROW(TaskService::clear_task_row_contents(path.string(), 0, "甲"), AppError);
        EXPECT_EQ(orvane::testing::file_bytes(path), c.bytes);
    }
}
