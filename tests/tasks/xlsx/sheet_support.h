#pragma once

#include "common/json.h"
#include "support/test_support.h"
#include "tasks/platform_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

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

// Every part of the package by name, uncompressed.
std::map<std::string, std::string> zip_parts(const std::filesystem::path& path);
std::string file_bytes(const std::filesystem::path& path);

}  // namespace orvane::testing
