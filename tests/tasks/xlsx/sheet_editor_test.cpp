/*
 * Checks how clearing a task row, replacing dropdowns and editing cells change an .xlsx file on
 * disk. The tests build a workbook in a temporary directory, change it through TaskService or
 * xlsx::WorkbookEditor, and then read the saved file back with openpyxl, as raw zip parts or with
 * read_task. Three numberings meet here: a task index counts from 0 below the header, so index 1
 * is Excel row 3, which is element 2 of the dumped rows. Clearing returns the Excel row and
 * empties it in place, so later rows keep their numbers. A refused clear has to leave the
 * workbook's bytes as they were.
 */
#include "common/app_error.h"
#include "common/app_info.h"
#include "tasks/task_service.h"
#include "tasks/xlsx/xlsx.h"
#include "tasks/xlsx/sheet_support.h"
#include "support/requirements.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::names_in;
using orvane::testing::TempDir;

namespace {

// These five rows become Excel rows 2 to 6 under the header. The fourth has no media, so read_task
// skips it and reports four tasks. Rows 3 and 6 share account B and /v/2.mp4, which lets the tests
// tell a first match from a later one. Changing a row here shifts the expected numbers in several
// tests.
Json five_rows() {
    return Json::array({
        {"A", "/v/1.mp4", "一", "#x", "东京", "random", "立即发布", "本地发布", "备注1"},
        {"B", "/v/2.mp4", "二", nullptr, nullptr, nullptr, "2026-03-01 09:05", "本地发布", "备注2"},
        {"A", "/v/3.mp4", "三", nullptr, nullptr, nullptr, "定时发布", "本地发布"},
        {"A", nullptr, "没有路径"},
        {"B", "/v/2.mp4", "重复", nullptr, nullptr, nullptr, "立即发布", "云发布"},
    });
}

// Puts formatting both on the row that gets cleared and beside it: C3 and the height of row 3
// belong to the cleared row, while A4, I2 and the merged K1:L1 lie outside it. The extra header
// lands in column I, after the eight task headers.
Json styled_layout() {
    Json layout = orvane::testing::task_sheet_layout(five_rows(), Json::array({"备注"}));
    auto& sheet = layout["sheets"][0];
    sheet["fills"] = {{"C3", "FFFF00"}, {"A4", "FF00FF"}, {"I2", "00FF00"}};
    sheet["merge"] = Json::array({"K1:L1"});
    sheet["row_heights"] = {{"3", 30}};
    return layout;
}

}  // namespace

// The dump and the zip parts are taken before the clear, because the call rewrites the workbook in
// place and nothing else keeps the old state.
TEST(TaskSheetClearing, ClearedRowReadsEmptyAndTheRestStays) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path path = dir / "任务A.xlsx";
    orvane::testing::make_openpyxl_workbook(path, styled_layout());
    const Json before = orvane::testing::dump_with_openpyxl(path);
    const auto parts_before = orvane::testing::zip_parts(path);

    // Index 1 plus the header row and the 1-based count gives Excel row 3, and both the account
    // and the media agree with that row.
    EXPECT_EQ(TaskService::clear_task_row_contents(path.string(), 1, "B", "/v/2.mp4"), 3);

    const Json after = orvane::testing::dump_with_openpyxl(path);
    const Json& rows_before = before["sheets"][TASK_SHEET_TITLE]["rows"];
    const Json& rows_after = after["sheets"][TASK_SHEET_TITLE]["rows"];
    // An assertion, not an expectation: the loop below indexes both arrays with the same r. It
    // also shows that clearing does not remove the row and move the later ones up.
    ASSERT_EQ(rows_after.size(), rows_before.size());
    for (size_t r = 0; r < rows_after.size(); ++r) {
        if (r == 2) {
            for (const auto& v : rows_after[r]) EXPECT_TRUE(v.is_null()) << rows_after[r].dump();
        } else {
            EXPECT_EQ(rows_after[r], rows_before[r]) << "row " << r + 1;
        }
    }
    // Fills (also of the cleared row), bold header, widths, pane, filter,
    // merged cells, row height and validation are as they were.
    EXPECT_EQ(after["layout"], before["layout"]);
    // Guards against both layouts being equal only because the fill was missing from each.
    // openpyxl reports a six-digit colour with a leading 00 for alpha, so FFFF00 comes back as
    // 00FFFF00.
    EXPECT_EQ(after["layout"]["styles"]["C3"][1], "00FFFF00");

    // Only the worksheet changed; every other part is the same, byte for byte.
    const auto parts_after = orvane::testing::zip_parts(path);
    // Equal counts together with the lookup of each old name in the loop prove that the set of
    // parts is the same, with none added and none lost.
    ASSERT_EQ(parts_after.size(), parts_before.size());
    for (const auto& [name, data] : parts_before) {
        ASSERT_TRUE(parts_after.count(name)) << name;
        if (name != "xl/worksheets/sheet1.xml") {
            EXPECT_EQ(parts_after.at(name), data) << name;
        }
    }
    // No temporary file left behind; the lock file stays.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"任务A.xlsx", "任务A.xlsx.lock"}));
    // The lock file holds exactly one zero byte, so its length matters as well as its presence.
    EXPECT_EQ(orvane::testing::file_bytes(dir / "任务A.xlsx.lock"), std::string(1, '\0'));

    const TaskRows rows = TaskService::read_task(path.string());
    ASSERT_EQ(rows.size(), 3u);
    // Five data rows, less the one without media and the cleared one, leave three. The second of
    // them was at index 2 before and still is: indexes follow the sheet position and are not
    // renumbered after a clear.
    EXPECT_EQ(rows[1][TASK_ROW_INDEX_KEY], 2);
}

// Rows with formulas take the full editor; sheets written with a shared
// strings table (as generation writes them) are cleared the same way.
TEST(TaskSheetClearing, FormulaRowsAndSharedStringSheets) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path with_formula = dir / "公式.xlsx";
    Json rows = five_rows();
    // Element 8 of the second data row is cell I3, so the formula sits in the very row that is
    // cleared.
    rows[1][8] = {{"formula", "=LEN(B3)"}};
    orvane::testing::make_openpyxl_workbook(with_formula, orvane::testing::task_sheet_layout(rows, Json::array({"备注"})));
    // No media is passed here; the account alone has to agree with the row at index 1.
    EXPECT_EQ(TaskService::clear_task_row_contents(with_formula.string(), 1, "B"), 3);
    Json after = orvane::testing::dump_with_openpyxl(with_formula)["sheets"][TASK_SHEET_TITLE]["rows"];
    for (const auto& v : after[2]) EXPECT_TRUE(v.is_null()) << after[2].dump();
    EXPECT_EQ(after[3][1], "/v/3.mp4");

    const fs::path generated = dir / "生成.xlsx";
    // libxlsxwriter puts cell texts in a shared strings table by default, whereas its row and
    // column arguments count from 0: row 3 in these calls is Excel row 4.
    lxw_workbook* wb = workbook_new(orvane::path_text(generated).c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, TASK_SHEET_TITLE);
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    std::vector<std::string> headers;
    for (int c = 0; c < 8; ++c) {
        worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), TASK_HEADERS[c], bold);
        headers.push_back(TASK_HEADERS[c]);
    }
    // The four rows share one account, so only the media path tells them apart. Columns 2 to 5 are
    // not written, which leaves gaps inside each row.
    for (int r = 1; r <= 4; ++r) {
        worksheet_write_string(ws, static_cast<lxw_row_t>(r), 0, "账号甲", nullptr);
        worksheet_write_string(ws, static_cast<lxw_row_t>(r), 1, ("/素材/" + std::to_string(r) + ".mp4").c_str(), nullptr);
        worksheet_write_string(ws, static_cast<lxw_row_t>(r), 6, "立即发布", nullptr);
        worksheet_write_string(ws, static_cast<lxw_row_t>(r), 7, "本地发布", nullptr);
    }
    TaskService::_apply_dropdowns(ws, headers);
    worksheet_freeze_panes(ws, 1, 0);
    worksheet_autofilter(ws, 0, 0, 4, 7);
    // Closing writes the file and frees the workbook, so wb, ws and bold must not be used after
    // this line.
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
    const Json before = orvane::testing::dump_with_openpyxl(generated);

    // Index 2 is Excel row 4, whose path was built from r = 3, hence /素材/3.mp4.
    EXPECT_EQ(TaskService::clear_task_row_contents(generated.string(), 2, "账号甲", "/素材/3.mp4"), 4);
    const Json cleared = orvane::testing::dump_with_openpyxl(generated);
    const Json& got = cleared["sheets"][TASK_SHEET_TITLE]["rows"];
    for (const auto& v : got[3]) EXPECT_TRUE(v.is_null());
    // Element 3 is left out because it is the cleared row; the header and the three other tasks
    // must read as before.
    for (size_t r : {0u, 1u, 2u, 4u}) EXPECT_EQ(got[r], before["sheets"][TASK_SHEET_TITLE]["rows"][r]) << r;
    EXPECT_EQ(cleared["layout"], before["layout"]);
    EXPECT_EQ(TaskService::read_task(generated.string()).size(), 3u);
}

// A calculation chain must not name cells whose formulas are gone, and the
// cells that shared a removed formula keep their values.
TEST(TaskSheetClearing, RemovedFormulasTakeTheCalculationChainAlong) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path path = dir / "链.xlsx";
    {
        // This block builds a sheet with formulas in I2 and I3, each stored with its result (2 and
        // 4). openpyxl's value view shows these stored results, since it does not calculate
        // formulas itself.
        lxw_workbook* wb = workbook_new(orvane::path_text(path).c_str());
        lxw_worksheet* ws = workbook_add_worksheet(wb, TASK_SHEET_TITLE);
        for (int c = 0; c < 8; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), TASK_HEADERS[c], nullptr);
        for (int r = 1; r <= 3; ++r) {
            worksheet_write_string(ws, static_cast<lxw_row_t>(r), 0, "甲", nullptr);
            worksheet_write_string(ws, static_cast<lxw_row_t>(r), 1, ("/v/" + std::to_string(r) + ".mp4").c_str(), nullptr);
        }
        worksheet_write_formula_num(ws, 1, 8, "=1+1", nullptr, 2);
        worksheet_write_formula_num(ws, 2, 8, "=2+2", nullptr, 4);
        ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
    }
    // Add the chain a spreadsheet program would have written.
    {
        // The parts are read first, so the relationship and content type texts can be extended and
        // written back whole; libzip replaces entries but does not edit inside them.
        auto parts = orvane::testing::zip_parts(path);
        int err = 0;
        zip_t* z = zip_open(orvane::path_text(path).c_str(), 0, &err);
        ASSERT_NE(z, nullptr);
        // The chain lists I2 and I3. Clearing row 2 removes the first formula, so an unchanged
        // chain would name a cell that no longer has one.
        const std::string chain =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<calcChain "
            "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><c r=\"I2\" i=\"1\"/><c r=\"I3\"/></calcChain>";
        // A new part also needs a relationship and a content type to belong to the package. Both
        // entries go right before the closing tag, which rfind locates from the end.
        std::string rels = parts.at("xl/_rels/workbook.xml.rels");
        rels.insert(rels.rfind("</Relationships>"),
                    "<Relationship Id=\"rId99\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/calcChain\" Target=\"calcChain.xml\"/>");
        std::string types = parts.at("[Content_Types].xml");
        types.insert(types.rfind("</Types>"),
                     "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"application/"
                     "vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>");
        // The last argument 0 of zip_source_buffer leaves ownership with the caller, and libzip
        // reads the data only in zip_close. chain, rels and types must therefore stay alive and
        // unchanged until then.
        zip_file_add(z, "xl/calcChain.xml", zip_source_buffer(z, chain.data(), chain.size(), 0), 0);
        // Without ZIP_FL_OVERWRITE, adding a name that the archive already holds is an error; the
        // chain above is new and needs no flag.
        zip_file_add(z, "xl/_rels/workbook.xml.rels", zip_source_buffer(z, rels.data(), rels.size(), 0),
                     ZIP_FL_OVERWRITE);
        zip_file_add(z, "[Content_Types].xml", zip_source_buffer(z, types.data(), types.size(), 0),
                     ZIP_FL_OVERWRITE);
        ASSERT_EQ(zip_close(z), 0);
    }
    // With neither account nor media, the index alone decides. Index 0 is Excel row 2, which has a
    // media path and so counts as a task row.
    EXPECT_EQ(TaskService::clear_task_row_contents(path.string(), 0), 2);
    const auto parts = orvane::testing::zip_parts(path);
    // The whole chain goes, even though I3 still has its formula. The two texts that refer to it
    // must go as well, or the package would point to a part that is not there.
    EXPECT_FALSE(parts.count("xl/calcChain.xml"));
    EXPECT_EQ(parts.at("xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
    EXPECT_EQ(parts.at("[Content_Types].xml").find("calcChain"), std::string::npos);
    const Json rows = orvane::testing::dump_with_openpyxl(path)["sheets"][TASK_SHEET_TITLE]["rows"];
    for (const auto& v : rows[1]) EXPECT_TRUE(v.is_null());
    EXPECT_EQ(rows[2][8], 4);  // the other formula's stored value
    EXPECT_EQ(rows[3][1], "/v/3.mp4");
}

TEST(TaskSheetClearing, RowMatching) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path original = dir / "original.xlsx";
    // The workbook is built once and copied for each case, so the cases start from identical bytes
    // and cannot affect one another.
    orvane::testing::make_openpyxl_workbook(original, orvane::testing::task_sheet_layout(five_rows()));
    const std::string original_bytes = orvane::testing::file_bytes(original);

    // One lookup with its outcome: expected_row is the 1-based Excel row that
    // clear_task_row_contents returns, or 0 when it must throw. message is used only in the second
    // situation.
    struct Case {
        const char* name;
        long long index;
        std::string account;
        std::string media;
        int expected_row;  // 0: no match
        // The failure's message (no match); "" for the one of an identified row.
        std::string message = "";
    };
    const std::string not_a_task_row = "没有清除任何内容。";
    // The expected row for a valid index is index + 2, so index 4 gives row 6. When the index does
    // not fit, account and media search from the top: B with /v/2.mp4 also stands in row 6, but
    // row 3 comes first. " /v/x/../2.mp4 " is trimmed and reduced to /v/2.mp4 before it is
    // compared. A media path that exists only under another account is no match.
    const std::vector<Case> cases = {
        {"index alone", 1, "", "", 3},
        {"index confirmed", 1, "B", "/v/2.mp4", 3},
        {"stale index, identified row", 9, "A", "/v/3.mp4", 4},
        {"index of another row, first match", 0, "B", "/v/2.mp4", 3},
        // Without an account or media to identify it, only the row at the
        // index may be cleared: any other row would be a guess.
        {"index of a row without media, nothing to identify another", 3, "", "", 0, not_a_task_row},
        {"stale index without identification", 40, "", "", 0, not_a_task_row},
        {"negative index without identification", -1, "", "", 0, not_a_task_row},
        {"index of the last row", 4, "", "", 6},
        {"negative index, identified row", -1, "A", "/v/3.mp4", 4},
        {"account trimmed, media normalised", 1, " B ", " /v/x/../2.mp4 ", 3},
        {"account only", 0, "B", "", 3},
        {"unknown account", 1, "C", "", 0},
        {"unknown media", 1, "B", "/v/9.mp4", 0},
        {"media of another account", 0, "A", "/v/2.mp4", 0},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / "任务.xlsx";
        // Overwriting is required because the previous case left its own result under the same
        // name.
        fs::copy_file(original, path, fs::copy_options::overwrite_existing);
        if (c.expected_row > 0) {
            EXPECT_EQ(TaskService::clear_task_row_contents(path.string(), c.index, c.account, c.media), c.expected_row)
                << c.name;
            const TaskRows rows = TaskService::read_task(path.string());
            // The cleared row must be gone from the task list, and each of the possible rows 3, 4
            // and 6 holds one of the four tasks, so three are left whichever was cleared.
            for (const auto& row : rows) EXPECT_NE(row[TASK_EXCEL_ROW_KEY], c.expected_row) << c.name;
            EXPECT_EQ(rows.size(), 3u) << c.name;
        } else {
            try {
                TaskService::clear_task_row_contents(path.string(), c.index, c.account, c.media);
                // ADD_FAILURE records the failure without throwing, so the handler below cannot
                // swallow it when the call returns normally.
                ADD_FAILURE() << c.name;
            } catch (const AppError& e) {
                // An empty message selects the exact comparison with the mismatch text; otherwise
                // it is enough that the error contains the given sentence.
                if (c.message.empty())
                    EXPECT_STREQ(e.what(), "任务表格中没有找到与账号及素材路径完全匹配的任务行。") << c.name;
                else
                    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            }
            EXPECT_EQ(orvane::testing::file_bytes(path), original_bytes) << c.name;
        }
    }
}

// The total follows the last task's position and not the number of tasks. Clearing index 1 leaves
// tasks 0 and 2, and the total stays 3; clearing index 2 as well leaves only task 0, and it drops
// to 1.
TEST(TaskSheetClearing, RowsTotalAfterClearing) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path path = dir / "t.xlsx";
    orvane::testing::make_openpyxl_workbook(path, orvane::testing::task_sheet_layout(Json::array({
        {"A", "/v/1.mp4"}, {"A", "/v/2.mp4"}, {"A", "/v/3.mp4"},
    })));
    EXPECT_EQ(task_rows_total(TaskService::read_task(path.string())), 3);
    TaskService::clear_task_row_contents(path.string(), 1);
    EXPECT_EQ(task_rows_total(TaskService::read_task(path.string())), 3);
    TaskService::clear_task_row_contents(path.string(), 2);
    EXPECT_EQ(task_rows_total(TaskService::read_task(path.string())), 1);
}

TEST(TaskSheetClearing, BadWorkbooksStayUnchanged) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path no_media = dir / "缺列.xlsx";
    // The second header is 路径, which is not accepted as the video path column, although the cell
    // below it holds a usable path.
    Json layout = {{"sheets", Json::array({{{"title", "S"}, {"rows", Json::array({{"TikTok昵称(必填)", "路径"}, {"A", "/v.mp4"}})}}})}};
    orvane::testing::make_openpyxl_workbook(no_media, layout);
    const fs::path not_xlsx = dir / "坏.xlsx";
    // The text starts with the signature of a zip entry but no archive follows, so a check of the
    // first bytes alone would let it through.
    orvane::testing::write_text(not_xlsx, "PK\x03\x04 not really");

    // Pairs a workbook that cannot be used with a part of the error text it must cause.
    struct Case {
        fs::path path;
        const char* message;
    };
    for (const Case& c : {Case{no_media, "任务表格缺少 TikTok 昵称或视频路径字段。"},
                          Case{not_xlsx, "“坏.xlsx”不是有效的 xlsx 工作簿"}}) {
        const std::string bytes = orvane::testing::file_bytes(c.path);
        try {
            TaskService::clear_task_row_contents(c.path.string(), 0);
            ADD_FAILURE() << c.path;
        } catch (const AppError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // The workbook is compared after the exception, so even a write that happens before the
        // error is noticed would fail here.
        EXPECT_EQ(orvane::testing::file_bytes(c.path), bytes);
    }
    // Only the lock files were added.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"坏.xlsx", "坏.xlsx.lock", "缺列.xlsx", "缺列.xlsx.lock"}));
}

TEST(TaskSheetEditing, DropdownsReplaceEveryValidation) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path path = dir / "v.xlsx";
    Json description = orvane::testing::task_sheet_layout(five_rows());
    // One existing validation lies on a column unrelated to publishing and one on part of column
    // H. Both must disappear, which tells replacing from adding.
    description["sheets"][0]["validations"] = Json::array({
        {{"formula1", "\"甲,乙\""}, {"sqref", "C2:C50"}},
        {{"formula1", "\"旧\""}, {"sqref", "H2:H9"}},
    });
    orvane::testing::make_openpyxl_workbook(path, description);
    {
        // The edits are made on the loaded workbook and written by save(), so the dump has to come
        // after it.
        xlsx::WorkbookEditor editor(path);
        TaskService::_apply_dropdowns(editor.active_sheet());
        editor.save();
    }
    const Json layout = orvane::testing::dump_with_openpyxl(path)["layout"];
    // The list has a single element: one rule from H2 down to H2000, far past the five data rows,
    // so rows added later get the dropdown too. The quotes inside formula1 are part of the value,
    // as a literal list needs them.
    const Json expected = Json::array({{{"type", "list"},
                                        {"formula1", "\"本地发布,云发布\""},
                                        {"sqref", "H2:H2000"},
                                        {"allow_blank", true},
                                        {"show_error", true},
                                        {"error_style", "stop"},
                                        {"error_title", "无效选项"},
                                        {"error", "请从下拉选项中选择。"}}});
    EXPECT_EQ(layout["validations"], expected);
    EXPECT_EQ(layout["freeze"], "A2");
    // The filter still spans the header and the five data rows; replacing the validations must not
    // disturb it or the frozen header.
    EXPECT_EQ(layout["filter"], "A1:H6");

    // Without a publish type column no validation is left.
    const fs::path plain = dir / "p.xlsx";
    // The third header is 类型, which does not count as the publish type column, and the sheet has
    // no data rows at all.
    Json other = {{"sheets", Json::array({{{"title", "S"},
                                            {"rows", Json::array({{"TikTok昵称(必填)", "视频路径(必填)", "类型"}})},
                                            {"validations", Json::array({{{"formula1", "\"a\""}, {"sqref", "C2:C3"}}})}}})}};
    orvane::testing::make_openpyxl_workbook(plain, other);
    {
        xlsx::WorkbookEditor editor(plain);
        TaskService::_apply_dropdowns(editor.active_sheet());
        editor.save();
    }
    // The old rule on C2:C3 is removed even though nothing takes its place.
    EXPECT_EQ(orvane::testing::dump_with_openpyxl(plain)["layout"]["validations"], Json::array());

    // The same validation on a sheet written anew.
    const fs::path fresh = dir / "new.xlsx";
    lxw_workbook* wb = workbook_new(orvane::path_text(fresh).c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, TASK_SHEET_TITLE);
    // libxlsxwriter cannot read cells back, so this overload gets the header texts as a list.
    // Their order must be the column order, since the position in the list is what places the
    // dropdown in column H.
    std::vector<std::string> headers;
    for (int c = 0; c < 8; ++c) {
        worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), TASK_HEADERS[c], nullptr);
        headers.push_back(TASK_HEADERS[c]);
    }
    TaskService::_apply_dropdowns(ws, headers);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
    Json fresh_validations = orvane::testing::dump_with_openpyxl(fresh)["layout"]["validations"];
    // Comparing with the same expected value keeps the two overloads in step: a change of range,
    // text or error style in only one of them fails here.
    EXPECT_EQ(fresh_validations, expected);
}

TEST(TaskSheetEditing, ValuesWrittenIntoMissingCellsAndRows) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TempDir dir;
    const fs::path path = dir / "e.xlsx";
    orvane::testing::make_openpyxl_workbook(path, orvane::testing::task_sheet_layout(five_rows()));
    {
        // Rows and columns count from 1 in the editor, so set_text(3, 5) is cell E3 and appears as
        // rows[2][4] in the dump. Row 9 is written before row 8 on purpose of order: the later
        // call must place its row between rows 6 and 9.
        xlsx::WorkbookEditor editor(path);
        auto& sheet = editor.active_sheet();
        sheet.set_text(3, 5, "新位置");          // missing cell inside a row
        sheet.set_text(2, 1, " 前后空格 ");      // replaces a text
        sheet.set_text(9, 2, "/v/新.mp4");       // new row after the last
        sheet.set_text(8, 10, "J8 & <x>");       // new row between, new column
        sheet.set_number(4, 3, 2.5);
        sheet.set_boolean(4, 4, true);
        sheet.set_text(2, 3, "");                // empties
        // Reads on the open editor already show the pending edits, and the bounds grow with them:
        // row 9 from the new last row, column 10 from J8.
        EXPECT_EQ(sheet.cell(3, 5).text, "新位置");
        EXPECT_EQ(sheet.max_row(), 9);
        EXPECT_EQ(sheet.max_column(), 10);
        editor.save();
    }
    const Json rows = orvane::testing::dump_with_openpyxl(path)["sheets"][TASK_SHEET_TITLE]["rows"];
    // Row 7 was not written, yet the dump has nine entries, because openpyxl fills the gap with an
    // empty row.
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[2][4], "新位置");
    // XML readers may drop outer spaces unless the text is marked to keep them, so this checks
    // that the spaces survive the file.
    EXPECT_EQ(rows[1][0], " 前后空格 ");
    // An empty text reads back as no value, not as an empty string.
    EXPECT_EQ(rows[1][2], nullptr);
    EXPECT_EQ(rows[8][1], "/v/新.mp4");
    EXPECT_EQ(rows[7][9], "J8 & <x>");
    // The number replaces a text in C4 and the boolean goes to D4; both must come back with their
    // own type and not as strings.
    EXPECT_EQ(rows[3][2], 2.5);
    EXPECT_EQ(rows[3][3], true);
    EXPECT_EQ(rows[5][1], "/v/2.mp4");  // untouched

    // Texts XML cannot hold directly survive our own round trip.
    {
        xlsx::WorkbookEditor editor(path);
        // XML 1.0 has no way to hold the character U+0001, so it needs the format's _xHHHH_
        // escape. A text that already looks like such an escape must be protected, or _x0041_
        // would come back as A. The literal is split because b is a hex digit and would otherwise
        // join \x01.
        editor.active_sheet().set_text(2, 9, std::string("a\x01" "b_x0041_c"));
        editor.save();
    }
    // A second editor is opened so that the text comes from the saved file and not from the first
    // editor's memory.
    EXPECT_EQ(xlsx::WorkbookEditor(path).active_sheet().cell(2, 9).text, std::string("a\x01" "b_x0041_c"));
}
