#pragma once

// Shared by the reader and the editor; not part of the public interface.

#include "tasks/xlsx/xlsx.h"

#include <pugixml.hpp>
#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::xlsx::detail {

// An open zip package (read-only). Part names are looked up without regard
// to letter case, as the package format asks.
class Package {
public:
    explicit Package(const std::filesystem::path& path);
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    const std::filesystem::path& path() const { return path_; }
    zip_t* archive() const { return archive_; }
    bool has(const std::string& name) const;
    // Throws the "not a workbook" error when the part is missing or damaged.
    std::string read(const std::string& name) const;
    std::string read_optional(const std::string& name) const;  // "" when missing
    // Exact stored name of a part (letter case as in the archive), or "".
    std::string stored_name(const std::string& name) const;

    [[noreturn]] void fail(const std::string& detail = {}) const;

private:
    std::filesystem::path path_;
    std::string bytes_;
    zip_t* archive_ = nullptr;
};

struct SheetEntry {
    std::string name;
    std::string part;  // "xl/worksheets/sheet1.xml"
};

// What opening a workbook reads once: the sheet list, the active sheet,
// shared strings, which cell styles are dates, and the date system.
struct WorkbookInfo {
    std::string workbook_part;
    std::vector<SheetEntry> sheets;
    size_t active = 0;
    bool date1904 = false;
    std::vector<std::string> shared_strings;
    std::vector<bool> date_styles;  // by cellXfs index
};

WorkbookInfo read_workbook_info(const Package& package);

// Local name of an element or attribute ("x:row" → "row").
std::string_view local_name(const char* name);
pugi::xml_node child(pugi::xml_node node, std::string_view local);
// Resolves a relationship target against the folder of `source_part`.
std::string resolve_target(const std::string& source_part, const std::string& target);

// Text of a string item (<si> or <is>): plain <t>, or the <t> of its rich
// text runs; phonetic runs are left out; "_xHHHH_" escapes decoded.
std::string string_item_text(pugi::xml_node item);
std::string decode_escapes(std::string_view text);
// Characters XML cannot carry as "_xHHHH_" (and a literal "_x" escaped).
std::string encode_escapes(std::string_view text);

// The value of one <c> element.
Cell cell_value(pugi::xml_node c, const WorkbookInfo& info);

// Worksheet XML → Sheet (values only).
Sheet parse_sheet(const pugi::xml_document& doc, const std::string& name, const WorkbookInfo& info);

inline constexpr unsigned READ_PARSE_FLAGS = pugi::parse_default | pugi::parse_ws_pcdata_single;
inline constexpr unsigned EDIT_PARSE_FLAGS = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata;

}  // namespace orvane::xlsx::detail
