#include "tasks/xlsx/sheet_support.h"

#include <zip.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace orvane::testing {

void make_openpyxl_workbook(const fs::path& path, const Json& layout) {
    const fs::path layout_file = path.parent_path() / (path.filename().string() + ".layout.json");
    write_text(layout_file, layout.dump());
    CommandResult r = run_command({"/usr/bin/python3", sheet_fixture_script().string(), "make", layout_file.string(),
                                   path.string()},
                                  60);
    fs::remove(layout_file);
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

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

Json task_sheet_layout(const Json& rows, const Json& extra_headers) {
    Json header = Json::array();
    for (const char* h : TASK_HEADERS) header.push_back(h);
    for (const auto& h : extra_headers) header.push_back(h);
    Json all = Json::array({header});
    for (const auto& r : rows) all.push_back(r);
    Json widths = Json::object();
    const char* letters = "ABCDEFGHIJKLM";
    for (size_t i = 0; i < TASK_COLUMN_WIDTHS.size(); ++i) widths[std::string(1, letters[i])] = TASK_COLUMN_WIDTHS[i];
    Json sheet = {{"title", TASK_SHEET_TITLE},
                  {"rows", all},
                  {"bold_header", true},
                  {"widths", widths},
                  {"freeze", "A2"},
                  {"filter", "A1:H" + std::to_string(std::max<size_t>(2, all.size()))},
                  {"validations", Json::array({{{"formula1", "\"本地发布,云发布\""}, {"sqref", "H2:H2000"}}})}};
    return {{"sheets", Json::array({sheet})}, {"active", 0}};
}

std::map<std::string, std::string> zip_parts(const fs::path& path) {
    std::map<std::string, std::string> out;
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!z) {
        ADD_FAILURE() << "not a zip: " << path;
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        std::string data(static_cast<size_t>(st.size), '\0');
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        out[st.name] = std::move(data);
    }
    zip_close(z);
    return out;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace orvane::testing
