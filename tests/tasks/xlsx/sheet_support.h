#pragma once

#include "common/json.h"
#include "support/test_support.h"
#include "tasks/platform_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvane::testing {

inline std::filesystem::path sheet_fixture_script() { return test_source_dir() / "tasks" / "xlsx" / "sheet_fixture.py"; }

// Writes a workbook with openpyxl from a JSON description (its format is in sheet_fixture.py).
void make_openpyxl_workbook(const std::filesystem::path& path, const Json& layout);
// What openpyxl reads of a workbook: values of every sheet and the active
// sheet's layout.
Json dump_with_openpyxl(const std::filesystem::path& path);

// One sheet description with the task headers in row 1 followed by `rows`, laid out
// like a generated task sheet (bold header, widths, frozen pane, filter,
// publish type list).
Json task_sheet_layout(const Json& rows, const Json& extra_headers = Json::array());

// A workbook written part by part, as other programs write them, for what
// openpyxl cannot produce (shared formulas, escapes, attribute orders, time
// formats). Each sheet is (name, worksheet XML); the first sheet is active.
// `styles_xml` and `shared_strings_xml` are added when not empty.
void write_raw_workbook(const std::filesystem::path& path,
                        const std::vector<std::pair<std::string, std::string>>& sheets,
                        const std::string& styles_xml = {}, const std::string& shared_strings_xml = {});
// `<worksheet …><sheetData>` + rows + `</sheetData></worksheet>`.
std::string worksheet_xml(const std::string& rows);
// Replaces (or adds) one part of a package.
void replace_zip_part(const std::filesystem::path& path, const std::string& name, const std::string& data);

// Every part of the package by name, uncompressed.
std::map<std::string, std::string> zip_parts(const std::filesystem::path& path);
std::string file_bytes(const std::filesystem::path& path);

}  // namespace orvane::testing
