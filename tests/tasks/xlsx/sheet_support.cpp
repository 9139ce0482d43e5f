/*
 * Builds workbooks for tests and takes them apart again, by two routes. The first hands a JSON
 * layout to a Python script through a file beside the workbook, and gets a JSON dump back the same
 * way. The second writes the XML parts of the package directly with libzip, where changes are
 * collected on the open handle and reach the disk at zip_close, so the bytes of a part must live
 * until then. Failed script runs and failed zip opens are recorded as gtest failures, and the
 * calling test goes on after them unless it checks for itself.
 */
#include "tasks/xlsx/sheet_support.h"
#include "common/app_info.h"

#include <zip.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace orvane::testing {

// The layout travels in a file named after the workbook, so "a.xlsx" uses "a.xlsx.layout.json" and
// two workbooks in one directory do not collide. The parent directory has to exist.
void make_openpyxl_workbook(const fs::path& path, const Json& layout) {
    const fs::path layout_file = path.parent_path() / (path.filename().string() + ".layout.json");
    write_text(layout_file, layout.dump());
    CommandResult r = run_command({"/usr/bin/python3", sheet_fixture_script().string(), "make", layout_file.string(),
                                   path.string()},
                                  60);
    // Removed before the assertion, which returns from this function on failure and would
    // otherwise leave the layout behind.
    fs::remove(layout_file);
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

// A fatal ASSERT needs a void function, so a failed run is recorded with EXPECT and an empty
// object is returned. Lookups by the caller then find nothing.
Json dump_with_openpyxl(const fs::path& path) {
    const fs::path out = path.parent_path() / (path.filename().string() + ".dump.json");
    CommandResult r =
        run_command({"/usr/bin/python3", sheet_fixture_script().string(), "dump", path.string(), out.string()}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    if (r.exit_code != 0) return Json::object();
    Json doc = Json::parse(read_text(out));
    fs::remove(out);
    return doc;
}

// Extra headers go to the right of the standard ones, and the caller's rows must follow the same
// column order, because cells are placed by position.
Json task_sheet_layout(const Json& rows, const Json& extra_headers) {
    Json header = Json::array();
    for (const char* h : TASK_HEADERS) header.push_back(h);
    for (const auto& h : extra_headers) header.push_back(h);
    // The header array is nested as the first element, so all.size() counts it: three task rows
    // give 4, which is also the number of the last used sheet row.
    Json all = Json::array({header});
    for (const auto& r : rows) all.push_back(r);
    Json widths = Json::object();
    const char* letters = "ABCDEFGHIJKLM";
    // Widths are keyed by column letter, index 0 becoming "A". The string has thirteen letters, so
    // the width table must not grow past column M without extending it.
    for (size_t i = 0; i < TASK_COLUMN_WIDTHS.size(); ++i) widths[std::string(1, letters[i])] = TASK_COLUMN_WIDTHS[i];
    // The filter covers at least one row below the header: without tasks all.size() is 1 and the
    // range is still A1:H2, with three tasks it is A1:H4. The inner quotes of formula1 belong to
    // the formula, as a literal list in a spreadsheet validation is a quoted, comma separated
    // string.
    Json sheet = {{"title", TASK_SHEET_TITLE},
                  {"rows", all},
                  {"bold_header", true},
                  {"widths", widths},
                  {"freeze", "A2"},
                  {"filter", "A1:H" + std::to_string(std::max<size_t>(2, all.size()))},
                  {"validations", Json::array({{{"formula1", "\"本地发布,云发布\""}, {"sqref", "H2:H2000"}}})}};
    return {{"sheets", Json::array({sheet})}, {"active", 0}};
}

namespace {

constexpr const char* MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Adds a part, or replaces the one of that name because of ZIP_FL_OVERWRITE. A failed assertion
// leaves this function only, so the callers carry on to their own zip_close check.
void add_part(zip_t* z, const std::string& name, const std::string& data) {
    // libzip copies the buffer only when the archive is closed; keep it alive.
    auto* copy = new std::string(data);
    // The last argument 0 tells libzip not to free the buffer, so ownership stays here.
    zip_source_t* source = zip_source_buffer(z, copy->data(), copy->size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8), 0) << zip_strerror(z);
    // Static, so the buffers last until the process ends and no caller has to tie them to its zip
    // handle.
    static std::vector<std::unique_ptr<std::string>> kept;
    kept.emplace_back(copy);
}

}  // namespace

// The rows are inserted as they are and must already be valid XML. The prefixes r and x14ac are
// declared here so that rows may use them.
std::string worksheet_xml(const std::string& rows) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"") + MAIN_NS +
           "\" xmlns:r=\"" + REL_NS +
           "\" xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\"><sheetData>" + rows +
           "</sheetData></worksheet>";
}

// Sheet i is tied together by one number: index 0 gives sheet1.xml, sheetId 1 and rId1 in the
// content types, the workbook and its relationships. These must agree or a reader cannot find the
// sheet. Names are not escaped, so a name with "&" has to be passed as "&amp;".
void write_raw_workbook(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& sheets,
                        const std::string& styles_xml, const std::string& shared_strings_xml) {
    std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
        "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    std::string workbook = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook xmlns=\"") +
                           MAIN_NS + "\" xmlns:r=\"" + REL_NS + "\"><sheets>";
    std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
                       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (size_t i = 0; i < sheets.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        types += "<Override PartName=\"/xl/worksheets/sheet" + n +
                 ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
        workbook += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n +
                "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                "Target=\"worksheets/sheet" + n + ".xml\"/>";
    }
    // An optional part is declared here and added further down under the same condition. Its fixed
    // ids rId100 and rId101 stay clear of the sheet ids up to 99 sheets.
    if (!styles_xml.empty()) {
        types += "<Override PartName=\"/xl/styles.xml\" "
                 "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
        rels += "<Relationship Id=\"rId100\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                "Target=\"styles.xml\"/>";
    }
    if (!shared_strings_xml.empty()) {
        types += "<Override PartName=\"/xl/sharedStrings.xml\" "
                 "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
        rels += "<Relationship Id=\"rId101\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
                "Target=\"sharedStrings.xml\"/>";
    }
    types += "</Types>";
    workbook += "</sheets></workbook>";
    rels += "</Relationships>";
    const std::string root_rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"xl/workbook.xml\"/></Relationships>";

    int error = 0;
    // ZIP_TRUNCATE drops the content of an existing file, so no part of an earlier workbook
    // survives.
    zip_t* z = zip_open(orvane::path_text(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    add_part(z, "[Content_Types].xml", types);
    add_part(z, "_rels/.rels", root_rels);
    add_part(z, "xl/workbook.xml", workbook);
    add_part(z, "xl/_rels/workbook.xml.rels", rels);
    for (size_t i = 0; i < sheets.size(); ++i)
        add_part(z, "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheets[i].second);
    if (!styles_xml.empty()) add_part(z, "xl/styles.xml", styles_xml);
    if (!shared_strings_xml.empty()) add_part(z, "xl/sharedStrings.xml", shared_strings_xml);
    ASSERT_EQ(zip_close(z), 0);
}

void replace_zip_part(const fs::path& path, const std::string& name, const std::string& data) {
    int error = 0;
    // Without ZIP_CREATE a missing package is an error instead of a new archive holding a single
    // part.
    zip_t* z = zip_open(orvane::path_text(path).c_str(), 0, &error);
    ASSERT_NE(z, nullptr);
    add_part(z, name, data);
    ASSERT_EQ(zip_close(z), 0);
}

// A file that cannot be opened gives a test failure and an empty map. The map sorts by name, so
// the order of the parts in the archive is lost.
std::map<std::string, std::string> zip_parts(const fs::path& path) {
    std::map<std::string, std::string> out;
    int error = 0;
    zip_t* z = zip_open(orvane::path_text(path).c_str(), ZIP_RDONLY, &error);
    if (!z) {
        ADD_FAILURE() << "not a zip: " << path;
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        // st.size is the uncompressed size, so the buffer takes the whole part in one read.
        std::string data(static_cast<size_t>(st.size), '\0');
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        out[st.name] = std::move(data);
    }
    zip_close(z);
    return out;
}

// Binary mode keeps line endings as they are on disk, for comparing files byte by byte. A file
// that cannot be opened yields an empty string.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace orvane::testing
