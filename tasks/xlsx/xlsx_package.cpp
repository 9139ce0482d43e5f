/*
 * Opens an xlsx package held in memory and turns its parts into workbook data: the sheet list,
 * active tab, shared strings, date styles and typed cells. Workbook::open loads the file into a
 * Package, reads the WorkbookInfo once, and keeps both for the life of the Workbook. The row
 * readers then inflate a worksheet part on each call and pass its text, with that info, to the
 * scanners, whose ScanError becomes the package's "not a workbook" error. The parallel reader
 * scans runs of rows on threads that share the text and the info read-only. The rest is conversion
 * between stored and in-memory forms: references, date serials, number formats, escapes and
 * relationship targets.
 */
#include "tasks/xlsx/xlsx_internal.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/file_replace.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace orvane::xlsx {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Appends one code point as one to four UTF-8 bytes: the lead byte carries the length marker and
// the high bits, each following byte six more bits. U+20AC takes the three-byte branch and gives
// E2 82 AC.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// ---- references

std::string column_name(int column) {
    // Base 26 without a zero digit, hence the column - 1 at each step. For 28: 27 % 26 = 1 gives
    // "B", then 27 / 26 = 1 gives "A" in front, so "AB". Zero or a negative column gives an empty
    // string.
    std::string out;
    while (column > 0) {
        int rem = (column - 1) % 26;
        out.insert(out.begin(), static_cast<char>('A' + rem));
        column = (column - 1) / 26;
    }
    return out;
}

std::string cell_reference(int row, int column) { return column_name(column) + std::to_string(row); }

// Returns (row, column), in that order, both counted from 1: "$B$7" gives (7, 2). The whole text
// must be one reference, so a range, a sheet prefix or a bare column gives nullopt.
std::optional<std::pair<int, int>> parse_cell_reference(std::string_view ref) {
    size_t i = 0;
    if (i < ref.size() && ref[i] == '$') ++i;
    long column = 0;
    size_t letters = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        column = column * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
        ++i;
        // Stopping at the fourth letter keeps the column small however long the input is; the row
        // has the same guard at its eighth digit. Three letters can still go past the last column
        // ("ZZZ" is 18278), which the final check rejects.
        if (++letters > 3) return std::nullopt;
    }
    if (letters == 0) return std::nullopt;
    if (i < ref.size() && ref[i] == '$') ++i;
    long row = 0;
    size_t digits = 0;
    while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
        row = row * 10 + (ref[i] - '0');
        ++i;
        if (++digits > 7) return std::nullopt;
    }
    if (digits == 0 || i != ref.size() || row < 1 || column > 16384 || row > 1048576) return std::nullopt;
    return std::make_pair(static_cast<int>(row), static_cast<int>(column));
}

// ---- dates

std::string DateTime::text() const {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

// Splits the serial into whole days and a fraction of a day. floor rather than truncation keeps
// the fraction non-negative for negative serials too: -0.25 becomes day -1 plus 0.75.
DateTime date_time_from_serial(double serial, bool date1904) {
    using namespace std::chrono;
    // The 1900 system counts a 29 February 1900 that never was; serials
    // before it are one day off against the epoch below.
    sys_days epoch = date1904 ? sys_days(year(1904) / January / 1) : sys_days(year(1899) / December / 30);
    // Serial 1 becomes 2 days after the epoch, 1 January 1900, and 59 becomes 60 days, 28
    // February. Serial 60, the day that never was, is left alone and lands on 28 February as well;
    // 61 is 1 March without correction.
    if (!date1904 && serial > 0 && serial < 60) serial += 1;
    double whole = std::floor(serial);
    long long days = static_cast<long long>(whole);
    long long seconds = std::llround((serial - whole) * 86400.0);
    // Rounding to whole seconds can reach a full day: 44927.999999 leaves 86399.91 seconds, which
    // rounds to 86400. Without the carry the hour would come out as 24; with it the result is
    // midnight of the next day.
    if (seconds >= 86400) {
        days += 1;
        seconds -= 86400;
    }
    year_month_day ymd{epoch + std::chrono::days(days)};
    DateTime out;
    out.year = static_cast<int>(ymd.year());
    out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    out.hour = static_cast<int>(seconds / 3600);
    out.minute = static_cast<int>(seconds / 60 % 60);
    out.second = static_cast<int>(seconds % 60);
    return out;
}

double serial_from_date_time(const DateTime& v, bool date1904) {
    using namespace std::chrono;
    sys_days epoch = date1904 ? sys_days(year(1904) / January / 1) : sys_days(year(1899) / December / 30);
    // The year, month and day must form a real calendar date; the conversion to sys_days gives an
    // unspecified result for a month or day out of range.
    sys_days day = sys_days(year(v.year) / month(static_cast<unsigned>(v.month)) / std::chrono::day(static_cast<unsigned>(v.day)));
    double serial = static_cast<double>((day - epoch).count());
    // Mirrors the correction in date_time_from_serial: 28 February 1900 is 60 days after the epoch
    // and becomes 59, while 1 March is 61 and stays, so no calendar day is given serial 60.
    if (!date1904 && serial < 61) serial -= 1;
    return serial + (v.hour * 3600 + v.minute * 60 + v.second) / 86400.0;
}

bool is_builtin_date_format(int id) {
    // 14–22 and 45–47 everywhere; 27–36 and 50–58 are the date and time
    // formats of the East Asian editions.
    return (id >= 14 && id <= 22) || (id >= 45 && id <= 47) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58);
}

// Tells from a number format code whether it shows a date or a time, by looking for a d, m, y, h
// or s that is not literal text. "yyyy-mm-dd" and "[h]:mm" are dates; "[Red]0.00" and a quoted
// "Days" followed by 0 are not.
bool is_date_format(std::string_view code) {
    // Only the first section decides (positive numbers).
    bool in_quote = false;
    // The first pass finds the end of the first section. A semicolon inside quotes or after a
    // backslash is literal text and must not end it.
    size_t end = code.size();
    for (size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c == '"') in_quote = !in_quote;
        else if (!in_quote && c == '\\') ++i;
        else if (!in_quote && c == ';') {
            end = i;
            break;
        }
    }
    code = code.substr(0, end);
    for (size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c == '"') {
            size_t close = code.find('"', i + 1);
            // An unclosed quote or bracket makes the code malformed, and the cell then stays a
            // plain number.
            if (close == std::string_view::npos) return false;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            // The character after any of these three is not a format letter: in "0_d" the d only
            // gives the width of a gap and must not make the format a date.
            ++i;  // escaped, padding or fill character
        } else if (c == '[') {
            size_t close = code.find(']', i + 1);
            if (close == std::string_view::npos) return false;
            std::string_view inner = code.substr(i + 1, close - i - 1);
            // Elapsed time ([h], [mm], [ss]) is a time; colours, conditions
            // and locales are not.
            if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos) return true;
            i = close;
        } else {
            switch (c) {
                case 'd': case 'D': case 'm': case 'M': case 'h': case 'H':
                case 'y': case 'Y': case 's': case 'S':
                    return true;
                default:
                    break;
            }
        }
    }
    return false;
}

Cell Cell::make_text(std::string text) {
    Cell c;
    // An empty string gives the default cell, not a Text cell with no text, so code that reads
    // cells need not tell the two apart.
    if (text.empty()) return c;
    c.kind = CellKind::Text;
    c.text = std::move(text);
    return c;
}

Cell Cell::make_number(double value) {
    Cell c;
    c.kind = CellKind::Number;
    c.number = value;
    // The magnitude limit keeps the cast to long long in range and the value exactly
    // representable, so 3.0 is written "3". Infinities, NaN, fractions and larger values take the
    // other branch and are not marked integral.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        c.integral = true;
        c.text = fmt::format("{}", static_cast<long long>(value));
    } else {
        c.text = fmt::format("{}", value);
    }
    return c;
}

Cell Cell::make_boolean(bool value) {
    Cell c;
    c.kind = CellKind::Boolean;
    c.boolean = value;
    c.text = value ? "TRUE" : "FALSE";
    return c;
}

namespace detail {

// ---- package

Package::Package(const fs::path& path) : path_(path) {
    const std::string name = path_text(path.filename());
    // The whole file is read at once: a workbook replaced by a rename while
    // we read it is then still seen whole, as the old or the new one.
    if (const std::error_code code = read_whole_file(path, bytes_)) {
        // The cases a user can act on get their own message; other system errors are reported with
        // the system's text.
        if (code == std::errc::no_such_file_or_directory) throw AppError(fmt::format("任务表格不存在：{}", path_text(path)));
        if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
            throw AppError(fmt::format("无法读取任务表格“{}”：没有访问权限。如果它正在表格软件中打开，请保存并关闭后重试。", name));
        if (code == std::errc::invalid_argument) fail();
        throw AppError(fmt::format("无法读取任务表格“{}”：{}", name, code.message()));
    }

    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer; it does not copy it either. bytes_ must therefore
    // stay unchanged and alive for as long as the archive is open.
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        fail();
    }
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive_) {
        // A successful open hands the source to the archive; after a failed one it still belongs
        // to the caller and must be freed here. The destructor does not run when a constructor
        // throws, so nothing else would release it.
        zip_source_free(source);
        fail();
    }
}

Package::~Package() {
    // zip_discard closes without trying to write anything back. It runs before the members are
    // destroyed, so bytes_ is still there while libzip lets go of it.
    if (archive_) zip_discard(archive_);
}

// Does not return. The detail is appended directly after the closing full stop of the message, so
// it should be a sentence of its own.
void Package::fail(const std::string& detail) const {
    std::string message = fmt::format("“{}”不是有效的 xlsx 工作簿（文件可能已损坏或不是 Excel 表格）。", path_text(path_.filename()));
    if (!detail.empty()) message += detail;
    throw AppError(message);
}

bool Package::has(const std::string& name) const { return zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE) >= 0; }

std::string Package::stored_name(const std::string& name) const {
    zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return {};
    // The raw flag returns the name's bytes as the archive holds them, without conversion to
    // UTF-8.
    const char* stored = zip_get_name(archive_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    return stored ? stored : std::string();
}

namespace {

// Inflates a deflated entry in one call (libdeflate) and checks its CRC.
// False when the entry is not deflated, so that libzip reads it instead.
bool inflate_entry(zip_t* archive, zip_uint64_t index, const zip_stat_t& st, char* out, bool& damaged) {
    // The direct path needs the method, the compressed size and the CRC; if one is not known, the
    // caller falls back to libzip, which copes with the other methods.
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || st.comp_method != ZIP_CM_DEFLATE || !(st.valid & ZIP_STAT_COMP_SIZE) ||
        !(st.valid & ZIP_STAT_CRC))
        return false;
    // Asks for the compressed bytes as stored, so libzip neither inflates nor checks them; both
    // are done below.
    zip_file_t* file = zip_fopen_index(archive, index, ZIP_FL_COMPRESSED);
    if (!file) {
        // Returning true with damaged set means the entry was dealt with and found bad. Returning
        // false here would make the caller read it a second time through libzip.
        damaged = true;
        return true;
    }
    // The extra byte keeps the allocation from being empty for an entry with no compressed data.
    std::unique_ptr<char[]> raw(new char[static_cast<size_t>(st.comp_size) + 1]);
    zip_int64_t n = zip_fread(file, raw.get(), st.comp_size);
    zip_fclose(file);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.comp_size) {
        damaged = true;
        return true;
    }
    // One decompressor per thread, allocated at the first use and kept for later parts. It must
    // not be shared, since a libdeflate decompressor cannot serve two threads at once.
    static thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    // Passing a place for the actual size makes libdeflate accept output shorter than the buffer,
    // which is why the length has to be compared with the claimed size as well as the result code.
    size_t actual = 0;
    libdeflate_result result = libdeflate_deflate_decompress(decompressor.get(), raw.get(), static_cast<size_t>(st.comp_size),
                                                             out, static_cast<size_t>(st.size), &actual);
    damaged = result != LIBDEFLATE_SUCCESS || actual != st.size || libdeflate_crc32(0, out, actual) != st.crc;
    return true;
}

}  // namespace

// The buffer is allocated from the size the archive states, then filled by inflate_entry or, when
// that declines, by libzip. Either way the data is returned only if its length matches that size
// exactly.
PartBuffer Package::read_part(const std::string& name) const {
    zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) fail();
    zip_stat_t st;
    zip_stat_init(&st);
    // The size must be known before anything is read: it sets the length of the buffer that the
    // decompressor writes into.
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) fail();
    // A worksheet of a task sheet is a few megabytes; refuse absurd sizes
    // rather than exhausting memory on a hostile file.
    if (st.size > (1ull << 31)) fail();
    PartBuffer data(static_cast<size_t>(st.size));
    bool damaged = false;
    if (inflate_entry(archive_, static_cast<zip_uint64_t>(index), st, data.data(), damaged)) {
        if (damaged) fail();
        return data;
    }
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (!file) fail();
    zip_uint64_t got = 0;
    // zip_fread may return less than asked for, so it is repeated; zero or a negative result ends
    // the loop and the length check below reports it.
    while (got < st.size) {
        zip_int64_t n = zip_fread(file, data.data() + got, st.size - got);
        if (n <= 0) break;
        got += static_cast<zip_uint64_t>(n);
    }
    // The CRC is checked once the entry has been read to its end.
    char extra;
    // At the end of the data this read must return 0. A byte means the entry is longer than
    // claimed, a negative value means a failed check, and a short read above is given -1 to fail
    // in the same way.
    zip_int64_t tail = got == st.size ? zip_fread(file, &extra, 1) : -1;
    zip_fclose(file);
    if (got != st.size || tail != 0) fail();
    return data;
}

// An empty result can mean a missing part or an empty one; a part that is present but damaged
// still throws, through read_part.
std::string Package::read_optional(const std::string& name) const {
    if (!has(name)) return {};
    PartBuffer part = read_part(name);
    return std::string(part.view());
}

std::string Package::read(const std::string& name) const {
    if (!has(name)) fail();
    return read_optional(name);
}

// ---- XML helpers

std::string_view local_name(const char* name) {
    // The view points into the caller's string, so it lives no longer than the node that owns the
    // name.
    std::string_view n(name);
    size_t colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Comparing local names finds the element whatever namespace prefix the writing program chose.
// With no match the result is a null node, which tests false and can be passed on to further
// lookups.
pugi::xml_node child(pugi::xml_node node, std::string_view local) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
    return {};
}

std::string resolve_target(const std::string& source_part, const std::string& target) {
    std::string path;
    // A leading slash means the target counts from the package root; part names here carry no such
    // slash, so it is dropped. Other targets count from the folder of the source:
    // "xl/workbook.xml" with "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml".
    if (!target.empty() && target[0] == '/') {
        path = target.substr(1);
    } else {
        size_t slash = source_part.rfind('/');
        path = (slash == std::string::npos ? std::string() : source_part.substr(0, slash + 1)) + target;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            // A ".." above the package root is ignored, so the result stays a name relative to
            // that root.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

std::string decode_escapes(std::string_view text) {
    if (text.find("_x") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_' && i + 6 < text.size() + 0 && text[i + 1] == 'x' && i + 6 < text.size() && is_hex(text[i + 2]) &&
            is_hex(text[i + 3]) && is_hex(text[i + 4]) && is_hex(text[i + 5]) && text[i + 6] == '_') {
            unsigned cp = 0;
            std::from_chars(text.data() + i + 2, text.data() + i + 6, cp, 16);
            append_utf8(out, cp);
            // Together with the loop's own increment this steps over all seven characters of the
            // escape, so the closing underscore cannot open another one.
            i += 6;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string encode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Text that already looks like an escape would be decoded on the next read. Escaping its
        // first underscore prevents that: "_x0041_" is written "_x005F_x0041_", which decodes to
        // "_x0041_" again.
        bool literal_escape = c == '_' && i + 6 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) &&
                              is_hex(text[i + 3]) && is_hex(text[i + 4]) && is_hex(text[i + 5]) && text[i + 6] == '_';
        if (literal_escape) {
            // Only the underscore is replaced; the characters after it are copied as they stand by
            // the following turns of the loop.
            out += "_x005F_";
        } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += fmt::format("_x{:04X}_", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string string_item_text(pugi::xml_node item) {
    std::string out;
    for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view n = local_name(c.name());
        // Elements other than t and r are passed over, which is how the phonetic runs stay out of
        // the text.
        if (n == "t") {
            out += c.child_value();
        } else if (n == "r") {
            pugi::xml_node t = child(c, "t");
            if (t) out += t.child_value();
        }
    }
    return decode_escapes(out);
}

// ---- workbook parts

namespace {

struct Relationship {
    std::string type;
    std::string target;
};

// Reads a .rels part into a map from relationship id to type and resolved target. A missing part
// gives an empty map, a malformed one throws, and of two entries with the same id the later one
// wins.
std::map<std::string, Relationship> read_relationships(const Package& package, const std::string& rels_part,
                                                       const std::string& source_part) {
    std::map<std::string, Relationship> out;
    std::string xml = package.read_optional(rels_part);
    if (xml.empty()) return out;
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), READ_PARSE_FLAGS)) package.fail();
    for (pugi::xml_node r = doc.document_element().first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
        // An external target is an address outside the package and must not be resolved as a part
        // name.
        if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
        out[r.attribute("Id").value()] = {r.attribute("Type").value(),
                                          resolve_target(source_part, r.attribute("Target").value())};
    }
    return out;
}

// Types are compared by their ending because the transitional and strict forms of the format use
// different prefixes for the same relationship. The suffixes passed in start with a slash, so that
// only a whole last segment matches.
bool type_ends_with(const std::string& type, std::string_view suffix) {
    return type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The relationships of a part sit in a _rels folder beside it: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels".
std::string rels_part_of(const std::string& part) {
    size_t slash = part.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
    return folder + "_rels/" + file + ".rels";
}

// Accepts both spellings of an XML boolean. A missing attribute has an empty value and so counts
// as false.
bool xml_true(pugi::xml_attribute a) {
    std::string_view v = a.value();
    return v == "1" || v == "true";
}

}  // namespace

// Follows the package's own links: the root relationships name the workbook part, and that part's
// relationships name the sheets, strings and styles. The usual names serve as a fallback when a
// link is absent.
WorkbookInfo read_workbook_info(const Package& package) {
    WorkbookInfo info;
    info.workbook_part = "xl/workbook.xml";
    for (const auto& [id, rel] : read_relationships(package, "_rels/.rels", "")) {
        if (type_ends_with(rel.type, "/officeDocument")) info.workbook_part = rel.target;
    }
    pugi::xml_document wb;
    std::string xml = package.read(info.workbook_part);
    if (!wb.load_buffer(xml.data(), xml.size(), READ_PARSE_FLAGS)) package.fail();
    pugi::xml_node root = wb.document_element();
    if (local_name(root.name()) != "workbook") package.fail();

    if (pugi::xml_node pr = child(root, "workbookPr")) info.date1904 = xml_true(pr.attribute("date1904"));

    auto rels = read_relationships(package, rels_part_of(info.workbook_part), info.workbook_part);
    std::string shared_part, styles_part;
    for (const auto& [id, rel] : rels) {
        if (type_ends_with(rel.type, "/sharedStrings")) shared_part = rel.target;
        if (type_ends_with(rel.type, "/styles")) styles_part = rel.target;
    }

    if (pugi::xml_node sheets = child(root, "sheets")) {
        for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
            if (s.type() != pugi::node_element || local_name(s.name()) != "sheet") continue;
            std::string id;
            for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute())
                if (local_name(a.name()) == "id") id = a.value();
            auto it = rels.find(id);
            // Chart sheets and dialog sheets carry no cells; they still count
            // for the active tab index.
            SheetEntry entry{s.attribute("name").value(), it == rels.end() ? std::string() : it->second.target};
            // An empty part name marks an entry without cells; the sheet readers test for it and
            // return no rows.
            if (it != rels.end() && !type_ends_with(it->second.type, "/worksheet")) entry.part.clear();
            info.sheets.push_back(std::move(entry));
        }
    }
    if (info.sheets.empty()) package.fail();
    if (pugi::xml_node views = child(root, "bookViews")) {
        if (pugi::xml_node view = child(views, "workbookView")) {
            long tab = view.attribute("activeTab").as_int(0);
            // An index beyond the sheet list is ignored, leaving the first sheet active, so active
            // can be used on the list without another check.
            if (tab > 0 && static_cast<size_t>(tab) < info.sheets.size()) info.active = static_cast<size_t>(tab);
        }
    }

    if (shared_part.empty() && package.has("xl/sharedStrings.xml")) shared_part = "xl/sharedStrings.xml";
    if (!shared_part.empty()) {
        try {
            // The temporary buffer lives until the end of this statement, long enough for the
            // scan; its view must not be kept past that.
            if (package.has(shared_part)) info.shared_strings = scan_shared_strings(package.read_part(shared_part).view());
        } catch (const ScanError&) {
            package.fail();
        }
    }

    if (styles_part.empty() && package.has("xl/styles.xml")) styles_part = "xl/styles.xml";
    if (!styles_part.empty()) {
        std::string st = package.read_optional(styles_part);
        if (!st.empty()) {
            pugi::xml_document doc;
            if (!doc.load_buffer(st.data(), st.size(), READ_PARSE_FLAGS)) package.fail();
            pugi::xml_node ss = doc.document_element();
            std::map<int, bool> custom;
            if (pugi::xml_node fmts = child(ss, "numFmts"))
                for (pugi::xml_node f = fmts.first_child(); f; f = f.next_sibling())
                    if (f.type() == pugi::node_element && local_name(f.name()) == "numFmt")
                        custom[f.attribute("numFmtId").as_int(-1)] = is_date_format(f.attribute("formatCode").value());
            if (pugi::xml_node xfs = child(ss, "cellXfs")) {
                for (pugi::xml_node xf = xfs.first_child(); xf; xf = xf.next_sibling()) {
                    // A cell's s attribute is a position in this list, so exactly one entry is
                    // added for each xf; counting a comment or another node would shift all the
                    // styles after it.
                    if (xf.type() != pugi::node_element || local_name(xf.name()) != "xf") continue;
                    int id = xf.attribute("numFmtId").as_int(0);
                    auto it = custom.find(id);
                    info.date_styles.push_back(it != custom.end() ? it->second : is_builtin_date_format(id));
                }
            }
        }
    }
    return info;
}

namespace {

// Reads a date with an optional time, or a time alone. sscanf stops at the first mismatch, and
// parts it did not reach stay zero: "2024-03-05" matches three fields and means midnight.
bool parse_iso_date_time(std::string_view text, DateTime& out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int n = std::sscanf(std::string(text).c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    if (n < 3) {
        n = std::sscanf(std::string(text).c_str(), "%d:%d:%d", &h, &mi, &s);
        if (n < 2) return false;
        y = 1899, mo = 12, d = 30;
    }
    out = DateTime{y, mo, d, h, mi, s};
    return true;
}

}  // namespace

// Picks the conversion by the cell's t attribute; an unlisted or missing type is read as a number.
// A null pointer means the element was absent, which for most types gives the default cell.
Cell cell_from_parts(std::string_view type, unsigned style, const std::string* value, std::string* inline_text,
                     const WorkbookInfo& info) {
    Cell cell;
    if (type == "inlineStr") {
        // Copied, not moved: the caller's buffer keeps its capacity for the
        // next cell and the copy is allocated at its exact size.
        if (inline_text) return Cell::make_text(std::string(*inline_text));
        // A value from v is still escaped and is decoded here; inline_text arrives decoded, and a
        // second pass could change text that merely looks like an escape.
        if (value) return Cell::make_text(decode_escapes(*value));
        return cell;
    }
    if (!value) return cell;
    std::string_view raw = *value;
    if (type == "s") {
        unsigned long index = 0;
        auto res = std::from_chars(raw.data(), raw.data() + raw.size(), index);
        // An index that does not parse or lies past the end of the table gives a default cell; one
        // bad cell does not stop the sheet from being read.
        if (res.ec != std::errc() || index >= info.shared_strings.size()) return cell;
        return Cell::make_text(info.shared_strings[index]);
    }
    // Error values such as "#N/A" are kept as ordinary text.
    if (type == "str" || type == "e") return Cell::make_text(decode_escapes(raw));
    if (type == "b") return Cell::make_boolean(raw == "1" || raw == "true");
    if (type == "d") {
        DateTime dt;
        // A value that does not parse as a date is kept as the text found, so its content is not
        // lost.
        if (!parse_iso_date_time(raw, dt)) return Cell::make_text(std::string(raw));
        cell.kind = CellKind::DateTime;
        cell.date_time = dt;
        cell.number = serial_from_date_time(dt, info.date1904);
        cell.text = dt.text();
        return cell;
    }
    // A number (t="n" or no type).
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n')) raw.remove_prefix(1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n')) raw.remove_suffix(1);
    if (raw.empty()) return cell;
    double number = 0;
    auto res = std::from_chars(raw.data(), raw.data() + raw.size(), number);
    // The whole text must be consumed: "12abc" parses as 12 but stops early, so it is kept as
    // text. from_chars also ignores the locale, so the decimal point is a dot on any system.
    if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) return Cell::make_text(std::string(raw));
    if (style < info.date_styles.size() && info.date_styles[style] && std::isfinite(number) && number >= 0 &&
        number < 2958466) {
        cell.kind = CellKind::DateTime;
        cell.number = number;
        cell.date_time = date_time_from_serial(number, info.date1904);
        cell.text = cell.date_time.text();
        return cell;
    }
    cell.kind = CellKind::Number;
    cell.number = number;
    // The spelling in the file is kept, so "1.50" stays "1.50", unlike make_number, which formats
    // the value afresh.
    cell.text = std::string(raw);
    // Judged from the spelling, not the value: "12" counts as integral, "12.0" and "1e3" do not.
    cell.integral = raw.find_first_of(".eE") == std::string_view::npos;
    return cell;
}

Cell cell_value(pugi::xml_node c, const WorkbookInfo& info) {
    pugi::xml_node v;
    pugi::xml_node is;
    for (pugi::xml_node ch = c.first_child(); ch; ch = ch.next_sibling()) {
        if (ch.type() != pugi::node_element) continue;
        std::string_view n = local_name(ch.name());
        if (n == "v") v = ch;
        else if (n == "is") is = ch;
    }
    std::string value = v ? std::string(v.child_value()) : std::string();
    std::string inline_text = is ? string_item_text(is) : std::string();
    // Passing null for an absent element lets cell_from_parts tell it from one that is present but
    // empty.
    return cell_from_parts(c.attribute("t").value(), c.attribute("s").as_uint(0), v ? &value : nullptr,
                           is ? &inline_text : nullptr, info);
}

}  // namespace detail

// ---- reader

struct Workbook::Impl {
    // Kept open after the info has been read, because worksheet parts are inflated from it only
    // when a sheet is asked for.
    std::unique_ptr<detail::Package> package;
    detail::WorkbookInfo info;
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here, where Impl is a complete type; unique_ptr needs that to destroy it.
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

Workbook Workbook::open(const fs::path& path) {
    auto impl = std::make_unique<Impl>();
    impl->package = std::make_unique<detail::Package>(path);
    impl->info = detail::read_workbook_info(*impl->package);
    return Workbook(std::move(impl));
}

std::vector<std::string> Workbook::sheet_names() const {
    std::vector<std::string> out;
    for (const auto& s : impl_->info.sheets) out.push_back(s.name);
    return out;
}

size_t Workbook::active_sheet_index() const { return impl_->info.active; }
bool Workbook::date1904() const { return impl_->info.date1904; }

// Returns the largest number of cells in a row, or 0 for a sheet without cells. An index out of
// range throws std::out_of_range. Rows are handed over as they are scanned, so visit may have seen
// some before a damaged part makes the call fail.
int Workbook::for_each_row(size_t index, const std::function<void(Row&)>& visit) const {
    const auto& entry = impl_->info.sheets.at(index);
    if (entry.part.empty()) return 0;
    const detail::PartBuffer part = impl_->package->read_part(entry.part);
    const std::string_view xml = part.view();
    // A cheap test that the part is a worksheet at all, made before the scan starts.
    if (xml.find("worksheet") == std::string::npos) impl_->package->fail();
    int max_column = 0;
    try {
        detail::scan_sheet_rows(xml, impl_->info, [&](Row& row) {
            // The width is taken before the visit, because visit may move the cells out of the
            // row.
            max_column = std::max(max_column, static_cast<int>(row.cells.size()));
            visit(row);
        });
    } catch (const detail::ScanError&) {
        impl_->package->fail();
    }
    return max_column;
}

// Calls visit with a part number and a row. Rows of one part come in order from one thread, but
// different parts run at the same time, so visit must keep its state apart by part number. The
// first row holding cells goes to part 0 on the calling thread before any other thread starts.
int Workbook::for_each_row_parallel(size_t index, size_t parts, const std::function<void(size_t, Row&)>& visit,
                                    size_t* parts_used) const {
    const auto& entry = impl_->info.sheets.at(index);
    if (parts_used) *parts_used = 1;
    if (entry.part.empty()) return 0;
    const detail::PartBuffer part = impl_->package->read_part(entry.part);
    const std::string_view xml = part.view();
    if (xml.find("worksheet") == std::string::npos) impl_->package->fail();
    // Below a few megabytes a thread costs more than it saves.
    constexpr size_t MIN_BYTES_PER_PART = 1u << 20;
    // A sheet of 5.5 MiB with 8 parts asked for gives 5; one below 1 MiB gives 1.
    parts = std::min(parts, std::max<size_t>(1, xml.size() / MIN_BYTES_PER_PART));
    std::vector<std::string_view> runs = detail::split_sheet_rows(xml, parts);
    std::vector<int> widths(std::max<size_t>(1, runs.size()), 0);
    try {
        // The rows could not be split, so the whole sheet is scanned on the calling thread as part
        // 0.
        if (runs.empty()) {
            detail::scan_sheet_rows(xml, impl_->info, [&](Row& row) {
                widths[0] = std::max(widths[0], static_cast<int>(row.cells.size()));
                visit(0, row);
            });
        } else {
            // The first row holding cells (normally the header row) is seen
            // before any part starts, so that every part can rely on it; the
            // parts then cover what follows it.
            size_t first_end = std::string_view::npos;
            detail::scan_sheet_row_ranges(xml, impl_->info, [&](Row& row, size_t, size_t end) {
                widths[0] = std::max(widths[0], static_cast<int>(row.cells.size()));
                visit(0, row);
                // The end of this row is the boundary from which the threads start; returning
                // false stops the scan here, so the rest is not read twice.
                first_end = end;
                return false;
            });
            // No row holds cells, so there is nothing to hand to threads.
            if (first_end == std::string_view::npos) return widths[0];
            std::vector<std::string_view> rest;
            for (std::string_view run : runs) {
                const size_t run_begin = static_cast<size_t>(run.data() - xml.data());
                const size_t run_end = run_begin + run.size();
                // Offsets are counted in the whole text. With first_end at 900, a run from 500 to
                // 900 is dropped and one from 500 to 5000 is cut to start at 900, so the first row
                // is not visited again.
                if (run_end <= first_end) continue;
                rest.push_back(run_begin < first_end ? xml.substr(first_end, run_end - first_end) : run);
            }
            runs = std::move(rest);
            // Sized before the threads start, as a later resize could move the elements while they
            // are written. Each thread writes only its own element of widths and errors, so no
            // lock is needed; element 0 keeps the first row's width.
            widths.resize(std::max<size_t>(1, runs.size()), widths[0]);
            std::vector<std::exception_ptr> errors(runs.size());
            std::vector<std::thread> threads;
            for (size_t k = 0; k < runs.size(); ++k) {
                threads.emplace_back([&, k] {
                    try {
                        detail::scan_sheet_part(runs[k], impl_->info, [&](Row& row) {
                            widths[k] = std::max(widths[k], static_cast<int>(row.cells.size()));
                            visit(k, row);
                        });
                    } catch (...) {
                        // An exception that left the thread function would end the program, so it
                        // is stored and thrown again on the calling thread.
                        errors[k] = std::current_exception();
                    }
                });
            }
            // All threads are joined before anything is thrown: they refer to local variables
            // here, and destroying a thread that is still joinable terminates the program.
            for (auto& t : threads) t.join();
            // Of several failures the one from the lowest part is reported. A ScanError thrown
            // again here is caught below and becomes the package error; what visit threw reaches
            // the caller unchanged.
            for (auto& e : errors)
                if (e) std::rethrow_exception(e);
            if (parts_used) *parts_used = runs.size();
        }
    } catch (const detail::ScanError&) {
        impl_->package->fail();
    }
    return *std::max_element(widths.begin(), widths.end());
}

Sheet Workbook::read_sheet(size_t index) const {
    const auto& entry = impl_->info.sheets.at(index);
    // A sheet without cells still returns its name, with no rows.
    if (entry.part.empty()) return Sheet{entry.name, {}, 0, 0};
    const detail::PartBuffer part = impl_->package->read_part(entry.part);
    const std::string_view xml = part.view();
    if (xml.find("worksheet") == std::string::npos) impl_->package->fail();
    try {
        return detail::scan_sheet(xml, entry.name, impl_->info);
    } catch (const detail::ScanError&) {
        impl_->package->fail();
    }
}

}  // namespace orvane::xlsx
