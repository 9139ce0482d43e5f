// Crafted workbooks: zip directories that lie about sizes, a sheet whose
// cells sit in the last column, date cells with parts out of range. Reading
// them fails with the program's message or reads what is there, within the
// memory the cells present need.

#include "common/app_error.h"
#include "tasks/task_service.h"
#include "tasks/xlsx/sheet_support.h"
#include "tasks/xlsx/xlsx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::TempDir;

namespace {

// The text goes into an inline string, so the workbook needs no shared strings part. It is
// inserted unescaped: pass nothing that holds &, < or >.
std::string text_cell(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// Numbers the columns from 1 in the order of TASK_HEADERS, giving A1, B1 and so on. The tests
// below rely on that order when they put the account in A, the media path in B and the publish
// time in G.
std::string header_row() {
    std::string row = "<row r=\"1\">";
    int column = 1;
    for (const char* h : TASK_HEADERS) row += text_cell(xlsx::cell_reference(1, column++), h);
    return row + "</row>";
}

// What the helper process prints when it reads the workbook with its
// address space limited to `megabytes`.
std::string read_with_memory_limit(const fs::path& path, int megabytes) {
    // A separate process takes the limit, so the test runner keeps its own address space. A
    // workbook that cannot be read still means exit code 0 here; the failure shows as text in the
    // output, which the callers search.
    orvane::testing::CommandResult r =
        orvane::testing::run_command({SHEET_HELPER, "read", path.string(), std::to_string(megabytes)}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
}

// Overwrites four bytes in place, lowest byte first as zip stores them: 0x3FFFFFFF becomes FF FF
// FF 3F. The length of `bytes` does not change, so offsets found earlier stay valid.
void put_u32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Offset of the central directory entry of `name`.
size_t central_entry(const std::string& bytes, const std::string& name) {
    // Walks the directory signatures. In each entry the name's length is the two bytes at offset
    // 28 and the name itself starts at offset 46.
    for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
        // The casts keep a byte of 0x80 or more from being sign-extended into a wrong length.
        const size_t length = static_cast<unsigned char>(bytes[at + 28]) | static_cast<unsigned char>(bytes[at + 29]) << 8;
        if (bytes.compare(at + 46, length, name) == 0 && length == name.size()) return at;
    }
    ADD_FAILURE() << "no directory entry " << name;
    return 0;
}

}  // namespace

// Only the central directory entry is altered, while the local header and the sheet's data keep
// their true values. The reader therefore has to notice the contradiction from the directory's
// claim.
TEST(CraftedWorkbooks, ZipSizesAreCheckedAgainstTheFile) {
    TempDir dir;
    const fs::path good = dir / "好.xlsx";
    std::string rows = header_row();
    for (int r = 2; r <= 40; ++r)
        rows += "<row r=\"" + std::to_string(r) + "\">" + text_cell("A" + std::to_string(r), "甲") +
                text_cell("B" + std::to_string(r), "/v/" + std::to_string(r) + ".mp4") + "</row>";
    orvane::testing::write_raw_workbook(good, {{TASK_SHEET_TITLE, orvane::testing::worksheet_xml(rows)}});
    // Rows 2 to 40 make 39 tasks. This shows that the untouched workbook reads well, so the
    // failures below come from the altered field alone.
    ASSERT_EQ(TaskService::read_task(good.string()).size(), 39u);
    const std::string bytes = orvane::testing::file_bytes(good);
    const size_t entry = central_entry(bytes, "xl/worksheets/sheet1.xml");

    struct Case {
        const char* name;
        size_t field;  // 20: compressed size, 24: uncompressed size
        uint32_t value;
    };
    // 0x3FFFFFFF is one byte short of 1 GiB. The values all stay below 0xFFFFFFFF, which would
    // mean that the size is in a zip64 field, the matter of the next test.
    const std::vector<Case> cases = {
        {"uncompressed size of 1 GiB", 24, 0x3FFFFFFF},
        {"uncompressed size of 3.75 GiB", 24, 0xF0000000},
        {"compressed size past the end of the file", 20, 0x7FFFFFF0},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / (std::string(c.name) + ".xlsx");
        std::string crafted = bytes;
        put_u32(crafted, entry + c.field, c.value);
        orvane::testing::write_text(path, crafted);
        // With 256 MiB of address space an allocation of the claimed size
        // fails; the check must come first.
        const std::string out = read_with_memory_limit(path, 256);
        EXPECT_NE(out.find("error="), std::string::npos) << c.name << ": " << out;
        EXPECT_NE(out.find("不是有效的 xlsx 工作簿"), std::string::npos) << c.name << ": " << out;
        // Repeated in this process without the limit: the refusal must be an AppError that follows
        // from the sizes, not from memory running out.
        EXPECT_THROW(TaskService::read_task(path.string()), AppError) << c.name;
    }
}

// One shared string of 40 MiB named by 64 cells: every reference is a copy,
// so the parts are small but the cells would need 2.5 GiB. The copies are
// bounded in total; reading within 1 GiB of address space gives the
// program's message, not an exhaustion.
TEST(CraftedWorkbooks, OneLongSharedStringNamedByEveryCellIsBoundedInTotal) {
    TempDir dir;
    const fs::path path = dir / "共享.xlsx";
    std::string rows = header_row();
    for (int r = 2; r <= 65; ++r)
        rows += "<row r=\"" + std::to_string(r) + "\">" + text_cell("A" + std::to_string(r), "甲") + "<c r=\"B" +
                std::to_string(r) + "\" t=\"s\"><v>0</v></c></row>";
    const std::string shared = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"64\" "
                               "uniqueCount=\"1\"><si><t>" + std::string(std::size_t{40} << 20, 'a') + "</t></si></sst>";
    orvane::testing::write_raw_workbook(path, {{TASK_SHEET_TITLE, orvane::testing::worksheet_xml(rows)}}, {}, shared);
    EXPECT_LT(fs::file_size(path), std::uintmax_t{1} << 20);
    const std::string out = read_with_memory_limit(path, 1024);
    EXPECT_NE(out.find("error="), std::string::npos) << out.substr(0, 200);
    EXPECT_NE(out.find("不是有效的 xlsx 工作簿"), std::string::npos) << out.substr(0, 200);
}

// Cells that name one shared string refer to it: 10 cells naming a string of
// 24 MiB stand for 240 MiB of text (within the bound above) and cost the
// string once, so the sheet reads within 256 MiB of address space. Copied
// into every cell, the same sheet needed more than that.
TEST(CraftedWorkbooks, CellsNamingOneSharedStringHoldItOnce) {
    TempDir dir;
    const fs::path path = dir / "共享引用.xlsx";
    std::string rows = header_row();
    for (int r = 2; r <= 11; ++r)
        rows += "<row r=\"" + std::to_string(r) + "\">" + text_cell("A" + std::to_string(r), "甲") + "<c r=\"B" +
                std::to_string(r) + "\" t=\"s\"><v>0</v></c></row>";
    const std::size_t length = std::size_t{24} << 20;
    const std::string shared = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"10\" "
                               "uniqueCount=\"1\"><si><t>" + std::string(length, 'a') + "</t></si></sst>";
    orvane::testing::write_raw_workbook(path, {{TASK_SHEET_TITLE, orvane::testing::worksheet_xml(rows)}}, {}, shared);
    EXPECT_LT(fs::file_size(path), std::uintmax_t{1} << 20);

    orvane::testing::CommandResult r = orvane::testing::run_command({SHEET_HELPER, "cells", path.string(), "256"}, 60);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::size_t header_bytes = 0;
    for (const char* h : TASK_HEADERS) header_bytes += std::string(h).size();
    const std::size_t text_bytes = 10 * length + 10 * std::string("甲").size() + header_bytes;
    EXPECT_NE(r.output.find("text_bytes=" + std::to_string(text_bytes) + " long_text_buffers=1\n"), std::string::npos)
        << r.output.substr(0, 200);

    // Each cell still reads as the whole text, and a change of one cell is
    // its own.
    xlsx::Sheet sheet = xlsx::Workbook::open(path).read_active_sheet();
    ASSERT_EQ(sheet.rows.size(), 11u);
    xlsx::Cell& first = *sheet.rows[1].find(2);
    const xlsx::Cell& second = *sheet.rows[2].find(2);
    EXPECT_TRUE(first.text.same_storage(second.text));
    EXPECT_EQ(first.text.size(), length);
    EXPECT_EQ(first.kind, xlsx::CellKind::Text);
    first.text = "改";
    EXPECT_EQ(first.text, "改");
    EXPECT_EQ(second.text.size(), length);
}

// The same claims made through the zip64 extension, whose sizes have 64 bits.
TEST(CraftedWorkbooks, Zip64SizesAreCheckedAgainstTheFile) {
    TempDir dir;
    const fs::path good = dir / "好.xlsx";
    std::string rows = header_row() + "<row r=\"2\">" + text_cell("A2", "甲") + text_cell("B2", "/v/2.mp4") + "</row>";
    orvane::testing::write_raw_workbook(good, {{TASK_SHEET_TITLE, orvane::testing::worksheet_xml(rows)}});
    const std::string bytes = orvane::testing::file_bytes(good);
    const size_t entry = central_entry(bytes, "xl/worksheets/sheet1.xml");
    // Reads from the unaltered `bytes`, not from `crafted`, so the real sizes are still available
    // after the copy's fields are overwritten.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
        return v;
    };
    // Eight bytes, lowest first: 1 << 40 has its single set bit in the sixth byte.
    auto u64_text = [](uint64_t v) {
        std::string out;
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return out;
    };
    struct Case {
        const char* name;
        uint64_t uncompressed;  // 0: the real size
        uint64_t compressed;    // 0: the real size
    };
    const std::vector<Case> cases = {
        {"uncompressed size of 1 TiB", 1ull << 40, 0},
        {"compressed size of 64 GiB", 0, 1ull << 36},
    };
    for (const auto& c : cases) {
        std::string crafted = bytes;
        const size_t name_length = static_cast<unsigned char>(bytes[entry + 28]) | static_cast<unsigned char>(bytes[entry + 29]) << 8;
        const size_t extra_length = static_cast<unsigned char>(bytes[entry + 30]) | static_cast<unsigned char>(bytes[entry + 31]) << 8;
        // The 32-bit fields say "see the zip64 field"; that field follows
        // the entry's name and its other extra fields.
        const std::string zip64 = std::string("\x01\x00\x10\x00", 4) + u64_text(c.uncompressed ? c.uncompressed : u32(entry + 24)) +
                                  u64_text(c.compressed ? c.compressed : u32(entry + 20));
        // With both 32-bit sizes set to this marker, the zip64 field has to hold two values,
        // uncompressed before compressed. Its header gives their length as 16, and the explicit 4
        // in its string keeps the zero bytes that would otherwise end the literal.
        put_u32(crafted, entry + 20, 0xFFFFFFFF);
        put_u32(crafted, entry + 24, 0xFFFFFFFF);
        // The zip64 field is 20 bytes long, 4 of header and 16 of sizes. The entry's extra length
        // must grow by as much, or the next entry would be looked for in the wrong place.
        crafted[entry + 30] = static_cast<char>((extra_length + zip64.size()) & 0xFF);
        crafted[entry + 31] = static_cast<char>((extra_length + zip64.size()) >> 8);
        // The insertion lies inside the directory, behind the sheet data, so the local header
        // offsets stored in the entries remain right.
        crafted.insert(entry + 46 + name_length + extra_length, zip64);
        const size_t end_record = crafted.rfind("PK\x05\x06");
        ASSERT_NE(end_record, std::string::npos);
        // Offset 12 of the end record holds the directory's size, which grew by the same 20 bytes.
        // The old value is read at the record's old position, since the record in `crafted` has
        // moved.
        put_u32(crafted, end_record + 12, u32(bytes.rfind("PK\x05\x06") + 12) + static_cast<uint32_t>(zip64.size()));
        const fs::path path = dir / (std::string(c.name) + ".xlsx");
        orvane::testing::write_text(path, crafted);
        const std::string out = read_with_memory_limit(path, 256);
        EXPECT_NE(out.find("不是有效的 xlsx 工作簿"), std::string::npos) << c.name << ": " << out;
    }
}

// Stored densely, 4000 rows of 16384 columns would be over 65 million cells, while the sheet holds
// at most three per row.
TEST(CraftedWorkbooks, MemoryFollowsTheCellsPresent) {
    TempDir dir;
    const fs::path path = dir / "最后一列.xlsx";
    std::string rows = header_row();
    for (int r = 2; r <= 4001; ++r) {
        const std::string n = std::to_string(r);
        rows += "<row r=\"" + n + "\">";
        // Just the even rows get an account and a path. The 2000 odd rows hold nothing but their
        // last cell and must not count as tasks.
        if (r % 2 == 0) rows += text_cell("A" + n, "甲") + text_cell("B" + n, "/v/" + n + ".mp4");
        rows += text_cell("XFD" + n, "尾" + n) + "</row>";
    }
    orvane::testing::write_raw_workbook(path, {{TASK_SHEET_TITLE, orvane::testing::worksheet_xml(rows)}});
    EXPECT_LT(fs::file_size(path), 100u * 1024);

    const std::string out = read_with_memory_limit(path, 512);
    EXPECT_NE(out.find("rows=2000\n"), std::string::npos) << out.substr(0, 300);
    // Columns past the headers share the empty header; the last one's value.
    EXPECT_NE(out.find("\"\":\"尾4000\""), std::string::npos) << out.substr(0, 300);

    const TaskRows read = TaskService::read_task(path.string());
    ASSERT_EQ(read.size(), 2000u);
    EXPECT_EQ(read[0][""], "尾2");
    EXPECT_EQ(read[0][TASK_EXCEL_ROW_KEY], 2);
    // The count stays at eleven keys however wide the sheet is, because the blank columns do not
    // get a key each.
    EXPECT_EQ(read[0].size(), 11u);
    const xlsx::Sheet sheet = xlsx::Workbook::open(path).read_active_sheet();
    // XFD is 24 * 676 + 6 * 26 + 4 = 16384. The width is reported in full, yet row 2 stores its
    // three cells A, B and XFD.
    EXPECT_EQ(sheet.max_column, 16384);
    EXPECT_EQ(sheet.rows[1].present.size(), 3u);
}

TEST(CraftedWorkbooks, DatePartsOutOfRangeKeepTheCellText) {
    TempDir dir;
    const fs::path path = dir / "日期.xlsx";
    struct Case {
        const char* stored;
        const char* read;
    };
    // The first six have an hour, day, month, minute or year out of range and come back exactly as
    // stored. The others are normalised: a fraction or zone is dropped without shifting the time,
    // a date alone gets midnight, and a time alone gets seconds.
    const std::vector<Case> cases = {
        {"2020-01-01T2000000:00:00", "2020-01-01T2000000:00:00"},
        {"2026-02-30T09:00:00", "2026-02-30T09:00:00"},
        {"2026-13-01", "2026-13-01"},
        {"2026-03-02T24:00:00", "2026-03-02T24:00:00"},
        {"2026-03-02T09:61:00", "2026-03-02T09:61:00"},
        {"99999-01-01T00:00:00", "99999-01-01T00:00:00"},
        {"2026-03-02T09:01:00", "2026-03-02 09:01:00"},
        {"2026-03-02T09:01:00.250Z", "2026-03-02 09:01:00"},
        {"2026-03-02T09:01:00+08:00", "2026-03-02 09:01:00"},
        {"2026-03-02", "2026-03-02 00:00:00"},
        {"09:05", "09:05:00"},
    };
    std::string rows = header_row();
    // Case i sits in row i + 2. Each row has an account and a path so that none is skipped, which
    // keeps read[i] in step with cases[i].
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string n = std::to_string(i + 2);
        rows += "<row r=\"" + n + "\">" + text_cell("A" + n, "甲") + text_cell("B" + n, "/v/" + n + ".mp4") +
                "<c r=\"G" + n + "\" t=\"d\"><v>" + cases[i].stored + "</v></c></row>";
    }
    orvane::testing::write_raw_workbook(path, {{TASK_SHEET_TITLE, orvane::testing::worksheet_xml(rows)}});
    const TaskRows read = TaskService::read_task(path.string());
    ASSERT_EQ(read.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(read[i][PUBLISH_TIME_HEADER], cases[i].read) << cases[i].stored;

    // Serial numbers beyond the last day a spreadsheet shows stay numbers.
    EXPECT_EQ(xlsx::date_time_from_serial(1e300, false).text(), "1899-12-30 00:00:00");
}

// A sound workbook too large for the memory at hand: the part itself or the
// cells read from it cannot be had. Either way the operator reads that
// memory ran out for this file, neither the library's English nor "damaged".
TEST(CraftedWorkbooks, AWorkbookBeyondTheMemoryAtHandIsNamedAsSuch) {
    TempDir dir;
    const fs::path path = dir / "大表.xlsx";
    std::string rows = header_row();
    for (int r = 2; r <= 400'000; ++r) {
        const std::string n = std::to_string(r);
        rows += "<row r=\"" + n + "\">" + text_cell("A" + n, "甲") + text_cell("B" + n, "/v/" + n + ".mp4") + "</row>";
    }
    orvane::testing::write_raw_workbook(path, {{TASK_SHEET_TITLE, orvane::testing::worksheet_xml(rows)}});
    // 48 MiB: the archive's own buffers fail; 128 MiB: the part is read and
    // the cells fail. 512 MiB reads the workbook: it is sound, only large.
    struct Case {
        const char* megabytes;
        const char* output;
    };
    const std::string refused = "error=内存不足，无法读取表格“大表.xlsx”。请关闭其他程序后重试，或把表格拆分为较小的文件。\n";
    const std::vector<Case> cases = {
        {"48", refused.c_str()},
        {"128", refused.c_str()},
        {"512", "cells=800006 text_bytes=6289023 long_text_buffers=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.megabytes);
        orvane::testing::CommandResult r =
            orvane::testing::run_command({SHEET_HELPER, "cells", path.string(), c.megabytes}, 60);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, c.output);
    }
}
