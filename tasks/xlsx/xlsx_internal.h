#pragma once

// Shared by the reader and the editor; not part of the public interface.

#include "tasks/xlsx/xlsx.h"

#include "platform/page_buffer.h"

#include <pugixml.hpp>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::xlsx::detail {

// The uncompressed bytes of one part, not zero-filled before use.
class PartBuffer {
public:
    PartBuffer() = default;
    explicit PartBuffer(size_t size) : pages_(size) {}

    char* data() { return pages_.data(); }
    size_t size() const { return pages_.size(); }
    std::string_view view() const { return {pages_.data(), pages_.size()}; }

private:
    PageBuffer pages_;
};

// An open zip package (read-only). Part names are looked up without regard
// to letter case, as the package format asks.
// What a workbook may cost when it is read. A task sheet of 10,000 rows is
// a file of about a megabyte whose parts expand to a few; caption pools are
// of the same order. These bounds stop a crafted file (a small archive that
// inflates a thousandfold, one shared string referenced by every cell) long
// before it costs the machine its memory.
inline constexpr std::uint64_t MAX_WORKBOOK_FILE_BYTES = std::uint64_t{256} << 20;
inline constexpr std::uint64_t MAX_PART_BYTES = std::uint64_t{256} << 20;
inline constexpr std::uint64_t MAX_EXPANDED_BYTES = std::uint64_t{512} << 20;
inline constexpr std::uint64_t MAX_SHARED_TEXT_BYTES = std::uint64_t{256} << 20;

// The workbook could not be read for want of memory: the library's own
// "std::bad_alloc" names no file and is English, and "damaged" would be
// false.
[[noreturn]] void out_of_memory(const std::filesystem::path& path);

// Runs a read of the workbook at `path`, turning an exhaustion of memory
// into out_of_memory.
template <class Read>
decltype(auto) reading(const std::filesystem::path& path, Read&& read) {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        out_of_memory(path);
    }
}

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
    // The same, for the large parts.
    PartBuffer read_part(const std::string& name) const;
    std::string read_optional(const std::string& name) const;  // "" when missing
    // Exact stored name of a part (letter case as in the archive), or "".
    std::string stored_name(const std::string& name) const;

    [[noreturn]] void fail(const std::string& detail = {}) const;
    [[noreturn]] void out_of_memory() const { detail::out_of_memory(path_); }

private:
    void check_claimed_sizes(const zip_stat_t& st) const;

    std::filesystem::path path_;
    std::string bytes_;
    zip_t* archive_ = nullptr;
    // Bytes of every part read so far, across threads.
    mutable std::atomic<std::uint64_t> expanded_{0};
};

struct SheetEntry {
    std::string name;
    std::string part;  // "xl/worksheets/sheet1.xml"
};

// How a cell style shows numbers, as far as reading cell values cares.
enum class DateStyle : unsigned char { None, DateTime, TimeOfDay };

// What opening a workbook reads once: the sheet list, the active sheet,
// shared strings, which cell styles are dates, and the date system.
struct WorkbookInfo {
    std::string workbook_part;
    std::vector<SheetEntry> sheets;
    size_t active = 0;
    bool date1904 = false;
    // Cells refer into it (CellText::shared), so it lives as long as they do.
    std::shared_ptr<const std::vector<std::string>> shared_strings = std::make_shared<const std::vector<std::string>>();
    std::vector<DateStyle> date_styles;  // by cellXfs index
    // Bytes of shared strings handed to cells so far. Cells refer to the
    // string, but whoever reads them (task rows, caption pools) copies each
    // text, so a sheet whose cells all name one long string is bounded by
    // what its cells stand for, not by its parts. Shared by the threads of a
    // read.
    std::shared_ptr<std::atomic<std::uint64_t>> shared_text_used = std::make_shared<std::atomic<std::uint64_t>>(0);
};

WorkbookInfo read_workbook_info(const Package& package);

// Local name of an element or attribute ("x:row" → "row").
// The archive library's error in Chinese (its own texts are English), with
// the system's cause when it names one.
std::string zip_reason(const zip_error_t* error);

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

// The value of one cell from its type and style attributes, its <v> text
// (entities decoded) and the text of its <is> (escapes decoded); either may
// be absent.
Cell cell_from_parts(std::string_view type, unsigned style, const std::string* value, std::string* inline_text,
                     const WorkbookInfo& info);
// The value of one <c> element.
Cell cell_value(pugi::xml_node c, const WorkbookInfo& info);

// Fast single-pass readers of the two large parts (no document tree).
Sheet scan_sheet(std::string_view xml, const std::string& name, const WorkbookInfo& info);
// Hands each row that holds cells to `visit`, in worksheet order; the row
// (and the texts of its cells) may be moved from.
void scan_sheet_rows(std::string_view xml, const WorkbookInfo& info, const std::function<void(Row&)>& visit);
// The same with each row's byte range in `xml` (from its "<row" to past its
// end tag); scanning stops when `visit` returns false.
void scan_sheet_row_ranges(std::string_view xml, const WorkbookInfo& info,
                           const std::function<bool(Row&, size_t, size_t)>& visit);
// The XML of a row element with every cell emptied (values, inline strings
// and type attributes dropped, styles kept); nullopt when a cell holds a
// formula.
std::optional<std::string> cleared_row_text(std::string_view row_xml);

// The formula text moved `rows` down and `columns` right: relative cell,
// column and row references shift, absolute ones stay, and one pushed off
// the sheet becomes #REF!.
std::string shift_formula(std::string_view formula, int rows, int columns);

// Writes a package: every part of `package` copied as stored, except the
// replaced ones (new bytes) and the removed ones; returns the zip bytes.
std::string build_package(const Package& package, const std::map<std::string, std::string>& replaced,
                          const std::set<std::string>& removed, const std::filesystem::path& target);
// Writes the bytes to a temporary sibling of `target`, flushes them to disk
// and renames the sibling over `target` (keeping its permissions).
void write_and_rename(const std::filesystem::path& target, const std::string& bytes);

// Cuts the rows of a worksheet into up to `parts` runs of whole rows that can
// be scanned independently (scan_sheet_part); empty when it cannot be done
// safely, and then the sheet is scanned in one piece.
std::vector<std::string_view> split_sheet_rows(std::string_view xml, size_t parts);
void scan_sheet_part(std::string_view rows, const WorkbookInfo& info, const std::function<void(Row&)>& visit);
std::vector<std::string> scan_shared_strings(std::string_view xml);
// Whether the text is well-formed enough for the scanners; they give up on
// anything else and the caller reports a damaged workbook.
struct ScanError {};


inline constexpr unsigned READ_PARSE_FLAGS = pugi::parse_default | pugi::parse_ws_pcdata_single;
inline constexpr unsigned EDIT_PARSE_FLAGS = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata;

}  // namespace orvane::xlsx::detail
