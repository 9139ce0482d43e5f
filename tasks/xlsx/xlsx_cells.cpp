// Cell references, dates and cell values: the arithmetic of a worksheet,
// with no package or XML document involved.

#include "tasks/xlsx/xlsx_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

namespace orvane::xlsx {

namespace {

// Accepts both letter cases, as from_chars with base 16 does when escape_unit reads the digits
// that passed this test.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Appends one code point as one to four UTF-8 bytes: the lead byte carries the length and the top
// bits, the bytes after it six bits apiece. For example 0x20AC becomes E2 82 AC. Surrogate values
// are not checked here; decode_escapes combines or replaces them before it calls this.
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
    // The letters form a base-26 number without a zero digit, so one is subtracted before each
    // division. 28 gives remainder 1 ("B") and then 27 / 26 = 1 ("A"), so "AB"; 26 gives "Z" and
    // stops. Zero or a negative column yields an empty string.
    std::string out;
    while (column > 0) {
        int rem = (column - 1) % 26;
        out.insert(out.begin(), static_cast<char>('A' + rem));
        column = (column - 1) / 26;
    }
    return out;
}

std::string cell_reference(int row, int column) { return column_name(column) + std::to_string(row); }

// Reads "AB12" or "$AB$12" into (12, 28), row first although the text names the column first.
// Lower-case letters are accepted. Ranges, sheet names and trailing characters give nullopt,
// because the whole text has to be used up.
std::optional<std::pair<int, int>> parse_cell_reference(std::string_view ref) {
    size_t i = 0;
    if (i < ref.size() && ref[i] == '$') ++i;
    long column = 0;
    size_t letters = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        // The inverse of column_name: "AB" is 1 * 26 + 2 = 28.
        column = column * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
        ++i;
        // Stopping at the fourth letter, and below at the eighth digit, keeps both sums small
        // however long the input is.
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
    // 16384 columns ("XFD") by 1048576 rows is the size of an xlsx sheet. Three letters can exceed
    // it ("ZZZ" is 18278), so the length limits above do not replace this test.
    if (digits == 0 || i != ref.size() || row < 1 || column > 16384 || row > 1048576) return std::nullopt;
    return std::make_pair(static_cast<int>(row), static_cast<int>(column));
}

// ---- dates

std::string DateTime::text() const {
    // A time of day leaves out the date fields, which then hold only the day the serial count
    // starts from.
    if (time_only) return fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

// Splits a serial into whole days since the epoch and a fraction of a day in seconds. With the
// 1900 system 61.5 is 1 March 1900, 12:00:00. A serial that is not finite or is out of range is
// treated as 0, so the result is still a valid date.
DateTime date_time_from_serial(double serial, bool date1904) {
    using namespace std::chrono;
    // The 1900 system counts a 29 February 1900 that never was; serials
    // before it are one day off against the epoch below.
    sys_days epoch = date1904 ? sys_days(year(1904) / January / 1) : sys_days(year(1899) / December / 30);
    // Beyond the last day a spreadsheet can show (9999-12-31) nothing is a
    // date; the bound also keeps the day count within its integer.
    if (!std::isfinite(serial) || serial < -1e6 || serial > 2958466) serial = 0;
    // Serial 1 becomes 2 days after 30 December 1899, which is 1 January 1900. Serial 59 moves to
    // 60 and lands on 28 February; serial 60, the day that never was, is not moved and lands on 28
    // February too.
    if (!date1904 && serial > 0 && serial < 60) serial += 1;
    double whole = std::floor(serial);
    long long days = static_cast<long long>(whole);
    // Rounded, not cut off, because a time stored as a binary fraction often falls just short of
    // the full second.
    long long seconds = std::llround((serial - whole) * 86400.0);
    // Rounding can reach a full day: 0.999999 of a day is 86399.9 seconds and rounds to 86400.
    // Without the carry the hour would come out as 24.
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

// Goes the other way to date_time_from_serial. The date fields must form a real calendar date,
// since they are not checked here; parse_iso_date_time checks them before its values get this far.
double serial_from_date_time(const DateTime& v, bool date1904) {
    using namespace std::chrono;
    sys_days epoch = date1904 ? sys_days(year(1904) / January / 1) : sys_days(year(1899) / December / 30);
    sys_days day = sys_days(year(v.year) / month(static_cast<unsigned>(v.month)) / std::chrono::day(static_cast<unsigned>(v.day)));
    double serial = static_cast<double>((day - epoch).count());
    // 1 March 1900 lies 61 days after the epoch and keeps that number; earlier dates give back the
    // day that was added for them on reading, so 1 January 1900 is 2 - 1 = 1.
    if (!date1904 && serial < 61) serial -= 1;
    return serial + (v.hour * 3600 + v.minute * 60 + v.second) / 86400.0;
}

bool is_builtin_date_format(int id) {
    // 14–22 and 45–47 everywhere; 27–36 and 50–58 are the date and time
    // formats of the East Asian editions.
    return (id >= 14 && id <= 22) || (id >= 45 && id <= 47) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58);
}

namespace {

// Only the first section of a format decides (positive numbers).
std::string_view first_section(std::string_view code) {
    // A semicolon inside quotes or after a backslash is literal text and does not end the section.
    bool in_quote = false;
    for (size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c == '"') in_quote = !in_quote;
        else if (!in_quote && c == '\\') ++i;
        else if (!in_quote && c == ';') return code.substr(0, i);
    }
    return code;
}

// The date and time codes of a format section in order, one letter per run
// ("yyyy-mm-dd h:mm" → "ymdhm"), lower case; elapsed time ([h], [mm]) as
// upper case. Quoted text, escapes, colours, locales and AM/PM are left out.
std::string date_codes(std::string_view code) {
    std::string out;
    auto add = [&](char c) {
        // Runs are joined across literals as well, because separators add nothing: "hh:mm:ss" ends
        // up as "hms", which lets the caller look at direct neighbours.
        if (out.empty() || out.back() != c) out.push_back(c);
    };
    for (size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c == '"') {
            size_t close = code.find('"', i + 1);
            // An unclosed quote or bracket ends the scan and the codes found so far are kept,
            // whereas is_date_format answers false in that case.
            if (close == std::string_view::npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            // The character after a backslash, an underscore or an asterisk is literal, padding or
            // fill, so a "d" there is no day.
            ++i;
        } else if (c == '[') {
            size_t close = code.find(']', i + 1);
            if (close == std::string_view::npos) break;
            std::string_view inner = code.substr(i + 1, close - i - 1);
            // "[mm]" passes and adds "M"; "[Red]" and "[$-409]" hold other characters and add
            // nothing. Upper case keeps elapsed minutes apart from "m", whose meaning depends on
            // its neighbours.
            if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos)
                add(static_cast<char>(std::toupper(static_cast<unsigned char>(inner[0]))));
            i = close;
        } else if (code.compare(i, 5, "AM/PM") == 0 || code.compare(i, 5, "am/pm") == 0) {
            // Skips the marker, as its "M" would otherwise be taken for a month or minute code.
            i += 4;
        } else if (code.compare(i, 3, "A/P") == 0 || code.compare(i, 3, "a/p") == 0) {
            i += 2;
        } else {
            char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // "e" is kept so that is_time_of_day_format can refuse it together with "y" and "d";
            // "0.00E+00" gives "e" and is therefore no time.
            if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's' || l == 'e') add(l);
        }
    }
    return out;
}

}  // namespace

// True when the first section has time codes and no date part. "h:mm" gives "hm" and passes,
// "mm:ss" gives "ms" and passes, while "mm" alone is a month and fails. A format without codes is
// not a time either.
bool is_time_of_day_format(std::string_view code) {
    const std::string codes = date_codes(first_section(code));
    bool time = false;
    for (size_t i = 0; i < codes.size(); ++i) {
        const char c = codes[i];
        if (c == 'y' || c == 'd' || c == 'e') return false;
        // "m" counts minutes after hours or before seconds, else months.
        if (c == 'm' && !(i > 0 && (codes[i - 1] == 'h' || codes[i - 1] == 'H')) &&
            !(i + 1 < codes.size() && (codes[i + 1] == 's' || codes[i + 1] == 'S')))
            return false;
        time = true;
    }
    return time;
}

// A subset of is_builtin_date_format: 14 to 17 are plain dates, and 22 shows a date together with
// a time, so neither belongs here.
bool is_builtin_time_of_day_format(int id) {
    // 18–21 and 45–47 everywhere; 32–35, 55 and 56 in the East Asian editions.
    return (id >= 18 && id <= 21) || (id >= 45 && id <= 47) || (id >= 32 && id <= 35) || id == 55 || id == 56;
}

// Answers true at the first date or time letter outside literals and brackets, which covers times
// of day too; is_time_of_day_format makes the finer distinction.
bool is_date_format(std::string_view code) {
    code = first_section(code);
    for (size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c == '"') {
            size_t close = code.find('"', i + 1);
            if (close == std::string_view::npos) return false;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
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
                // "e" is not in this list, so "General" and "0.00E+00" stay number formats.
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
    // Empty text gives a default cell, so that a blank string and a cell without a value look the
    // same to callers.
    if (text.empty()) return c;
    c.kind = CellKind::Text;
    c.text = std::move(text);
    return c;
}

Cell Cell::make_number(double value) {
    Cell c;
    c.kind = CellKind::Number;
    c.number = value;
    // Finiteness and size are tested before the cast, since converting a value that does not fit
    // long long is undefined. Below 1e15 a double holds whole numbers exactly, so 5.0 is written
    // as "5" without loss; 2.5, very large values and infinities take the general format.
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

// ---- rows

const Cell* Row::find(int column) const {
    // Rows written without gaps hold column c at position c − 1.
    if (column >= 1 && static_cast<size_t>(column) <= present.size() &&
        present[static_cast<size_t>(column - 1)].column == column)
        return &present[static_cast<size_t>(column - 1)];
    // The search relies on the cells being in ascending column order, which place keeps. With
    // cells in columns 1 and 3, column 3 is not at position 2, so the shortcut above misses and
    // this finds it.
    auto it = std::lower_bound(present.begin(), present.end(), column,
                               [](const Cell& cell, int c) { return cell.column < c; });
    return it != present.end() && it->column == column ? &*it : nullptr;
}

// Runs the const search and takes back the const that as_const added; the row itself is not const
// here.
Cell* Row::find(int column) { return const_cast<Cell*>(std::as_const(*this).find(column)); }

const Cell& Row::at(int column) const {
    // One shared blank cell stands in for missing columns, so at can return a reference in either
    // case. A reference to a real cell lasts only until the row's cells change.
    static const Cell empty;
    const Cell* cell = find(column);
    return cell ? *cell : empty;
}

void Row::place(Cell cell) {
    // Cells that arrive in column order are appended without a search.
    if (present.empty() || cell.column > present.back().column) {
        present.push_back(std::move(cell));
        return;
    }
    auto it = std::lower_bound(present.begin(), present.end(), cell.column,
                               [](const Cell& c, int column) { return c.column < column; });
    // A second cell for the same column replaces the first, so a column occurs once in the row.
    if (it != present.end() && it->column == cell.column) *it = std::move(cell);
    else present.insert(it, std::move(cell));
}


namespace detail {

namespace {

// The UTF-16 unit of an "_xHHHH_" escape at `at`, or -1.
long escape_unit(std::string_view text, size_t at) {
    // The escape is seven characters long, so at + 6 has to be a valid index before the others are
    // read.
    if (at + 6 >= text.size() + 0 || text[at] != '_' || text[at + 1] != 'x' || !is_hex(text[at + 2]) ||
        !is_hex(text[at + 3]) || !is_hex(text[at + 4]) || !is_hex(text[at + 5]) || text[at + 6] != '_')
        return -1;
    // Four hex digits give at most 0xFFFF, so the conversion cannot overflow and -1 stays free as
    // the answer for no escape.
    unsigned unit = 0;
    std::from_chars(text.data() + at + 2, text.data() + at + 6, unit, 16);
    return static_cast<long>(unit);
}

constexpr unsigned REPLACEMENT_CHARACTER = 0xFFFD;

}  // namespace

// Turns "_x000D_" and the like into the characters they name and copies everything else. Decoded
// output is not scanned again: "_x005F_x0041_" becomes "_x0041_", which is how encode_escapes
// protects text that merely looks like an escape.
std::string decode_escapes(std::string_view text) {
    if (text.find("_x") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const long unit = escape_unit(text, i);
        if (unit < 0) {
            out.push_back(text[i]);
            continue;
        }
        // Six here and one from the loop step over the seven characters of the escape.
        i += 6;
        unsigned cp = static_cast<unsigned>(unit);
        // Characters beyond the first plane are escaped as two UTF-16 units
        // ("_xD83D__xDE00_"); a unit of a pair alone is no character.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const long low = escape_unit(text, i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // The high unit supplies the upper ten bits and the low unit the lower ten: D83D
                // and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned>(low) - 0xDC00);
                // The second escape is used up as well. A unit that does not complete the pair is
                // left in place and decoded on its own in the next round.
                i += 7;
            } else {
                cp = REPLACEMENT_CHARACTER;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = REPLACEMENT_CHARACTER;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::string encode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool literal_escape = c == '_' && i + 6 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) &&
                              is_hex(text[i + 3]) && is_hex(text[i + 4]) && is_hex(text[i + 5]) && text[i + 6] == '_';
        if (literal_escape) {
            // Escaping the underscore alone is enough, as the rest follows unchanged: "_x0041_" is
            // written as "_x005F_x0041_" and decodes to the original.
            out += "_x005F_";
        } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            // XML 1.0 has no way to hold these control characters, so byte 1 is written as
            // "_x0001_". Tab, line feed and carriage return are allowed and pass through.
            out += fmt::format("_x{:04X}_", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}


namespace {

// Reads `digits` decimal digits at `at` (exactly that many); -1 otherwise.
int fixed_number(std::string_view text, size_t at, size_t digits) {
    // Callers may pass an offset past the end of the text; it is answered with -1 here.
    if (at + digits > text.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "HH:MM[:SS[.fff]]" at `at`, fields in range; the end offset, or npos.
size_t parse_clock(std::string_view text, size_t at, DateTime& out) {
    const int h = fixed_number(text, at, 2);
    // A failed number read is tested first; after it two digits are known to exist and the colon
    // is looked for behind them.
    if (h < 0 || at + 2 >= text.size() || text[at + 2] != ':') return std::string_view::npos;
    const int mi = fixed_number(text, at + 3, 2);
    if (mi < 0) return std::string_view::npos;
    size_t end = at + 5;
    int sec = 0;
    if (end < text.size() && text[end] == ':') {
        sec = fixed_number(text, end + 1, 2);
        if (sec < 0) return std::string_view::npos;
        end += 3;
        if (end < text.size() && (text[end] == '.' || text[end] == ',')) {
            ++end;
            const size_t digits = end;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            // A point or comma needs at least one digit after it. The fraction is dropped, not
            // rounded, so "09:01:00.900" is 09:01:00.
            if (end == digits) return std::string_view::npos;
        }
    }
    // "24:00" and a leap second of 60 are refused. The output is written only after this test, so
    // a failed parse leaves it as it was.
    if (h > 23 || mi > 59 || sec > 59) return std::string_view::npos;
    out.hour = h;
    out.minute = mi;
    out.second = sec;
    return end;
}

// An ISO 8601 date-time of a t="d" cell ("2026-03-02T09:01:00", a date, or
// a time of day); false for anything else, also for fields out of range, so
// that the cell keeps its text.
bool parse_iso_date_time(std::string_view text, DateTime& out) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // Filled on the side and copied to the output at the end, so a failure halfway changes nothing
    // for the caller.
    DateTime value;
    size_t end = 0;
    if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
        const int y = fixed_number(text, 0, 4);
        const int mo = fixed_number(text, 5, 2);
        const int d = fixed_number(text, 8, 2);
        if (y < 1 || mo < 1 || mo > 12 || d < 1) return false;
        const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                              std::chrono::day(static_cast<unsigned>(d))};
        // Knows month lengths and leap years, so 30 February is refused.
        if (!ymd.ok()) return false;
        value.year = y;
        value.month = mo;
        value.day = d;
        end = 10;
        // A date may stand alone with the time left at its defaults, but once a separator follows,
        // a complete clock is required.
        if (end < text.size() && (text[end] == 'T' || text[end] == ' ')) {
            end = parse_clock(text, end + 1, value);
            if (end == std::string_view::npos) return false;
        }
    } else {
        end = parse_clock(text, 0, value);
        if (end == std::string_view::npos) return false;
        // The day zero of the 1900 system, used as a placeholder; time_only tells users of the
        // value to ignore it.
        value.year = 1899;
        value.month = 12;
        value.day = 30;
        value.time_only = true;
    }
    // A zone designator is accepted and left aside: cells hold local times.
    if (end < text.size()) {
        std::string_view zone = text.substr(end);
        const bool utc = zone == "Z";
        // The length is tested first, so the fixed positions of "+02:00" can be read. The offset's
        // size is not checked because it is not applied.
        const bool offset = zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && fixed_number(zone, 1, 2) >= 0 &&
                            zone[3] == ':' && fixed_number(zone, 4, 2) >= 0;
        if (!utc && !offset) return false;
    }
    out = value;
    return true;
}

}  // namespace

Cell cell_from_parts(std::string_view type, unsigned style, const std::string* value, std::string* inline_text,
                     const WorkbookInfo& info) {
    Cell cell;
    if (type == "inlineStr") {
        // Copied, not moved: the caller's buffer keeps its capacity for the
        // next cell and the copy is allocated at its exact size.
        if (inline_text) return Cell::make_text(std::string(*inline_text));
        if (value) return Cell::make_text(decode_escapes(*value));
        return cell;
    }
    if (!value) return cell;
    std::string_view raw = *value;
    if (type == "s") {
        unsigned long index = 0;
        auto res = std::from_chars(raw.data(), raw.data() + raw.size(), index);
        if (res.ec != std::errc() || index >= info.shared_strings->size()) return cell;
        const std::string& shared = (*info.shared_strings)[index];
        if (info.shared_text_used->fetch_add(shared.size()) + shared.size() > MAX_SHARED_TEXT_BYTES) throw ScanError{};
        if (shared.empty()) return cell;
        cell.kind = CellKind::Text;
        // Shares ownership of the whole table: the cell may outlive the read.
        cell.text = CellText::shared(std::shared_ptr<const std::string>(info.shared_strings, &shared));
        return cell;
    }
    if (type == "str" || type == "e") return Cell::make_text(decode_escapes(raw));
    if (type == "b") return Cell::make_boolean(raw == "1" || raw == "true");
    if (type == "d") {
        DateTime dt;
        if (!parse_iso_date_time(raw, dt)) return Cell::make_text(std::string(raw));
        cell.kind = CellKind::DateTime;
        cell.date_time = dt;
        cell.number = dt.time_only ? (dt.hour * 3600 + dt.minute * 60 + dt.second) / 86400.0
                                   : serial_from_date_time(dt, info.date1904);
        cell.text = dt.text();
        return cell;
    }
    // A number (t="n" or no type).
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n')) raw.remove_prefix(1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n')) raw.remove_suffix(1);
    if (raw.empty()) return cell;
    double number = 0;
    auto res = std::from_chars(raw.data(), raw.data() + raw.size(), number);
    if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) return Cell::make_text(std::string(raw));
    const DateStyle date_style = style < info.date_styles.size() ? info.date_styles[style] : DateStyle::None;
    if (date_style != DateStyle::None && std::isfinite(number) && number >= 0 && number < 2958466) {
        cell.kind = CellKind::DateTime;
        cell.number = number;
        cell.date_time = date_time_from_serial(number, info.date1904);
        // Less than a day under a format without a date part is a time of
        // day, not a moment of 30 December 1899.
        cell.date_time.time_only = date_style == DateStyle::TimeOfDay && number < 1;
        cell.text = cell.date_time.text();
        return cell;
    }
    cell.kind = CellKind::Number;
    cell.number = number;
    cell.text = std::string(raw);
    cell.integral = raw.find_first_of(".eE") == std::string_view::npos;
    return cell;
}

}  // namespace detail

}  // namespace orvane::xlsx
