#pragma once

#include "common/json.h"
#include "store/records.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <vector>

namespace orvane::testing {

// Accounts that carry only their names, as task generation needs them.
inline std::vector<Account> accounts_named(std::initializer_list<const char*> names) {
    std::vector<Account> out;
    for (const char* n : names) {
        Account a;
        a.name = n;
        out.push_back(a);
    }
    return out;
}

// What openpyxl sees of a workbook (see examine_workbook.py).
inline Json examine_workbook(const std::filesystem::path& path) {
    auto script = test_source_dir() / "tasks" / "examine_workbook.py";
    auto output = path.parent_path() / (path.filename().string() + ".examined.json");
    CommandResult r = run_command({"/usr/bin/python3", script.string(), path.string(), output.string()}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    try {
        Json out = Json::parse(read_text(output));
        std::filesystem::remove(output);
        return out;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "openpyxl output is not JSON: " << r.output;
        return Json::object();
    }
}

// Writes `rows` (row 1: headers) with openpyxl, as an operator's spreadsheet
// program would; see make_workbook.py.
inline void make_workbook(const std::filesystem::path& path, const Json& rows) {
    auto script = test_source_dir() / "tasks" / "make_workbook.py";
    auto layout = path.parent_path() / (path.filename().string() + ".layout.json");
    Json doc = Json::object();
    doc["rows"] = rows;
    write_text(layout, doc.dump());
    CommandResult r = run_command({"/usr/bin/python3", script.string(), layout.string(), path.string()}, 60);
    std::filesystem::remove(layout);
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace orvane::testing
