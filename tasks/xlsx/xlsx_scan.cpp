// Single-pass readers of worksheet and shared-string XML. A task sheet of ten
// thousand rows is megabytes of XML; building a document tree for it costs
// more than everything else a read does, so the reader scans tags instead.
// The editor, which must write the XML back, keeps using the tree.

#include "tasks/xlsx/xlsx_internal.h"

#include <charconv>
#include <cstring>
#include <functional>
#include <optional>

namespace orvane::xlsx::detail {

namespace {

// Both views point into the scanned XML and own nothing, so they stay valid when the tag is reused
// but not after the buffer is gone.
struct Attribute {
    std::string_view name;  // local name
    std::string_view value;  // raw, undecoded
};

struct Tag {
    std::string_view name;  // local name
    bool end = false;
    bool self_closing = false;
    // Every attribute, whatever their number and order (a row's "r" may
    // come tenth). The tag is reused from tag to tag, so the storage is
    // allocated once per scan.
    std::vector<Attribute> attributes;

    // The first match wins. An absent attribute and one written as t="" both give an empty view
    // here; has_attribute() tells them apart.
    std::string_view attribute(std::string_view local) const {
        for (const auto& a : attributes)
            if (a.name == local) return a.value;
        return {};
    }
    bool has_attribute(std::string_view local) const {
        for (const auto& a : attributes)
            if (a.name == local) return true;
        return false;
    }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Turns "x:row" into "row", so callers compare local names whatever prefix the writer bound to the
// namespace. A name without a colon comes back unchanged.
std::string_view strip_prefix(std::string_view name) {
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Writes the UTF-8 form of a code point at p; returns the end.
char* put_code_point(char* p, unsigned cp) {
    // Each branch puts the high bits in the lead byte and six bits in every byte after it. For 233
    // (0xE9) the second branch writes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    if (cp < 0x80) {
        *p++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *p++ = static_cast<char>(0xC0 | (cp >> 6));
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *p++ = static_cast<char>(0xE0 | (cp >> 12));
        *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x110000) {
        *p++ = static_cast<char>(0xF0 | (cp >> 18));
        *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        throw ScanError{};
    }
    return p;
}

// Value of one hexadecimal digit in either case, or -1 for anything else, which append_text turns
// into a ScanError.
int hex_digit(char d) {
    if (d >= '0' && d <= '9') return d - '0';
    if (d >= 'a' && d <= 'f') return d - 'a' + 10;
    if (d >= 'A' && d <= 'F') return d - 'A' + 10;
    return -1;
}

// Appends character data with entities and character references decoded and
// line ends normalised, as an XML processor hands text to its application.
// Decoded text is never longer than its source, so it is written in place.
void append_text(std::string& out, std::string_view raw) {
    if (raw.empty()) return;
    const size_t old = out.size();
    // Room for the whole raw length is made first, so the loop can write through a plain pointer
    // with no bounds checks. That holds because no reference is shorter than its UTF-8 form:
    // "&#233;" is six bytes and becomes two.
    out.resize(old + raw.size());
    char* p = out.data() + old;
    const char* i = raw.data();
    const char* end = raw.data() + raw.size();
    while (i < end) {
        const char c = *i;
        if (c != '&' && c != '\r') {
            *p++ = c;
            ++i;
            continue;
        }
        // A raw "\r\n" gives one '\n' and a lone '\r' gives one too. A carriage return written as
        // "&#13;" goes through the reference branch below and stays '\r'.
        if (c == '\r') {
            *p++ = '\n';
            ++i;
            if (i < end && *i == '\n') ++i;
            continue;
        }
        // Character references are the common case: openpyxl writes every
        // non-ASCII character as one.
        if (i + 2 < end && i[1] == '#') {
            const char* j = i + 2;
            const bool hex = *j == 'x' || *j == 'X';
            if (hex) ++j;
            const char* digits = j;
            unsigned cp = 0;
            for (; j < end && *j != ';'; ++j) {
                int v = hex ? hex_digit(*j) : (*j >= '0' && *j <= '9' ? *j - '0' : -1);
                if (v < 0) throw ScanError{};
                cp = cp * (hex ? 16 : 10) + static_cast<unsigned>(v);
                // Checked after each digit, so cp is at most 0x10FFFF before the next
                // multiplication by 16 or 10 and cannot wrap round, however many digits follow.
                if (cp > 0x10FFFF) throw ScanError{};
            }
            // Rejects a reference with no closing ';' and one with no digits, such as "&#;" or
            // "&#x;".
            if (j == end || j == digits) throw ScanError{};
            p = put_code_point(p, cp);
            i = j + 1;
            continue;
        }
        // Named entities end at the next ';'. Only the five that XML predefines are known; another
        // name, or an '&' with no ';' after it, is an error rather than literal text.
        const char* semi = static_cast<const char*>(std::memchr(i, ';', static_cast<size_t>(end - i)));
        if (!semi) throw ScanError{};
        const std::string_view entity(i + 1, static_cast<size_t>(semi - i - 1));
        if (entity == "lt") *p++ = '<';
        else if (entity == "gt") *p++ = '>';
        else if (entity == "amp") *p++ = '&';
        else if (entity == "quot") *p++ = '"';
        else if (entity == "apos") *p++ = '\'';
        else throw ScanError{};
        i = semi + 1;
    }
    // Cuts off the part of the reserved room that decoding did not fill.
    out.resize(static_cast<size_t>(p - out.data()));
}

// Forward-only cursor over the XML. It checks the syntax of single tags but not their nesting, so
// matching starts with ends is left to the callers' flags and depth counters. It keeps a view, so
// the buffer must outlive the scanner.
class Scanner {
public:
    explicit Scanner(std::string_view xml) : xml_(xml) {}

    // Moves to the next tag. Character data on the way (CDATA sections
    // included) is appended to `text` when given. False at the end.
    bool next(Tag& tag, std::string* text) {
        for (;;) {
            size_t lt = xml_.find('<', pos_);
            // Runs for each stretch between markup, so text broken up by a comment or a CDATA
            // section arrives in one string. After the last '<' the stretch is whatever remains of
            // the input.
            if (text) append_text(*text, xml_.substr(pos_, (lt == std::string_view::npos ? xml_.size() : lt) - pos_));
            if (lt == std::string_view::npos) {
                pos_ = xml_.size();
                return false;
            }
            pos_ = lt + 1;
            if (pos_ >= xml_.size()) throw ScanError{};
            char c = xml_[pos_];
            if (c == '?') {
                skip_past("?>");
                continue;
            }
            if (c == '!') {
                if (xml_.compare(pos_, 3, "!--") == 0) {
                    skip_past("-->");
                } else if (xml_.compare(pos_, 8, "![CDATA[") == 0) {
                    // The marker is eight characters long, counted from the '!', so the content
                    // starts at pos_ + 8. It is appended as it stands, because "&amp;" inside
                    // CDATA is five literal characters and not a reference.
                    size_t end = xml_.find("]]>", pos_ + 8);
                    if (end == std::string_view::npos) throw ScanError{};
                    if (text) text->append(xml_.substr(pos_ + 8, end - pos_ - 8));
                    pos_ = end + 3;
                } else {
                    skip_past(">");
                }
                continue;
            }
            // Set only for real tags, so comments and processing instructions passed on the way do
            // not become part of the offsets that callers cut by.
            tag_start_ = lt;
            parse_tag(tag);
            return true;
        }
    }

    // Offsets of the current tag: its '<' and just past its '>'.
    size_t tag_start() const { return tag_start_; }
    size_t position() const { return pos_; }

private:
    void skip_past(std::string_view marker) {
        size_t end = xml_.find(marker, pos_);
        if (end == std::string_view::npos) throw ScanError{};
        pos_ = end + marker.size();
    }

    // Enters with pos_ on the character after '<' and leaves it just past '>'. Everything in the
    // reused tag is reset first, as a flag or attribute left from the previous tag would be read
    // as this one's.
    void parse_tag(Tag& tag) {
        tag.end = false;
        tag.self_closing = false;
        tag.attributes.clear();
        if (xml_[pos_] == '/') {
            tag.end = true;
            ++pos_;
        }
        size_t start = pos_;
        while (pos_ < xml_.size() && !is_space(xml_[pos_]) && xml_[pos_] != '>' && xml_[pos_] != '/') ++pos_;
        tag.name = strip_prefix(xml_.substr(start, pos_ - start));
        for (;;) {
            while (pos_ < xml_.size() && is_space(xml_[pos_])) ++pos_;
            if (pos_ >= xml_.size()) throw ScanError{};
            char c = xml_[pos_];
            if (c == '>') {
                ++pos_;
                return;
            }
            if (c == '/') {
                // Outside a quoted value a '/' may only be the first half of "/>".
                if (pos_ + 1 >= xml_.size() || xml_[pos_ + 1] != '>') throw ScanError{};
                tag.self_closing = true;
                pos_ += 2;
                return;
            }
            size_t name_start = pos_;
            while (pos_ < xml_.size() && xml_[pos_] != '=' && !is_space(xml_[pos_]) && xml_[pos_] != '>') ++pos_;
            std::string_view name = xml_.substr(name_start, pos_ - name_start);
            while (pos_ < xml_.size() && is_space(xml_[pos_])) ++pos_;
            if (pos_ >= xml_.size() || xml_[pos_] != '=') throw ScanError{};
            ++pos_;
            while (pos_ < xml_.size() && is_space(xml_[pos_])) ++pos_;
            if (pos_ >= xml_.size() || (xml_[pos_] != '"' && xml_[pos_] != '\'')) throw ScanError{};
            char quote = xml_[pos_++];
            // The value runs to the same kind of quote that opened it, so a '>' or '/' or the
            // other quote inside a value does not end the tag.
            size_t end = xml_.find(quote, pos_);
            if (end == std::string_view::npos) throw ScanError{};
            tag.attributes.push_back({strip_prefix(name), xml_.substr(pos_, end - pos_)});
            pos_ = end + 1;
        }
    }

    std::string_view xml_;
    size_t pos_ = 0;
    size_t tag_start_ = 0;
};

// Reads leading decimal digits. The fallback is returned for a missing or empty value, one that
// does not start with a digit (a minus sign included), and one too large for unsigned.
unsigned attribute_uint(std::string_view v, unsigned fallback) {
    unsigned out = 0;
    auto res = std::from_chars(v.data(), v.data() + v.size(), out);
    return res.ec == std::errc() && !v.empty() ? out : fallback;
}

}  // namespace

namespace {

// Scans rows; with `in_data`, `xml` is a run of whole <row> elements inside
// sheetData.
void scan_rows(std::string_view xml, bool in_data, const WorkbookInfo& info,
               const std::function<bool(Row&, size_t, size_t)>& visit) {
    Scanner scanner(xml);
    // Offset in xml of the current row's '<'. With the scanner's position at the end tag it gives
    // visit the exact span of the row element.
    size_t row_begin = 0;
    Tag tag;
    int previous_row = 0;
    Row row;
    bool in_row = false;
    int previous_column = 0;

    // The cell being read.
    bool in_cell = false;
    int column = 0;
    // A view into xml, not into tag, so it is still good at the cell's end tag after the tag
    // object has been refilled several times.
    std::string_view type;
    unsigned style = 0;
    std::string value, inline_text;
    bool has_value = false, has_inline = false;
    bool in_value = false, in_inline = false, in_run_text = false;
    // Text inside <rPh> is a reading aid for the characters beside it, not cell content, so <t>
    // elements found at a depth above zero are left out.
    int phonetic_depth = 0;

    // Character data is wanted only inside <v> and inside <t> of <is>.
    auto sink = [&]() -> std::string* {
        if (in_value) return &value;
        if (in_run_text && phonetic_depth == 0) return &inline_text;
        return nullptr;
    };
    // sink() is evaluated before each call, so text up to the next tag goes where the flags set by
    // the previous tag say. After <v> that is value; after </v> it is nowhere, and whitespace
    // between elements is dropped.
    while (scanner.next(tag, sink())) {
        if (!in_data) {
            if (tag.name == "sheetData" && !tag.end) {
                // A self-closing sheetData has no rows, and nothing after it is of interest.
                if (tag.self_closing) break;
                in_data = true;
            }
            continue;
        }
        const std::string_view n = tag.name;
        if (tag.end) {
            if (n == "sheetData") break;
            if (n == "v") in_value = false;
            else if (n == "t") in_run_text = false;
            else if (n == "rPh") --phonetic_depth;
            else if (n == "is") in_inline = false;
            else if (n == "c" && in_cell) {
                in_cell = false;
                // The search spares ordinary text the decoding call and the new string it returns.
                if (has_inline && inline_text.find("_x") != std::string::npos) inline_text = decode_escapes(inline_text);
                // A null pointer means the element was absent, while a pointer to an empty string
                // means it was there without text, as in <v/>. The cell is built only here because
                // <v> and <is> come after the start tag that gave type and style.
                Cell cell =
                    cell_from_parts(type, style, has_value ? &value : nullptr, has_inline ? &inline_text : nullptr, info);
                cell.column = column;
                row.place(std::move(cell));
            } else if (n == "row" && in_row) {
                in_row = false;
                // Rows without cells are not reported. When visit returns false the whole scan
                // stops, so a caller that has found its row does not pay for the rest of the
                // sheet.
                if (!row.present.empty() && !visit(row, row_begin, scanner.position())) return;
                row.present.clear();
            }
            continue;
        }
        if (n == "row") {
            int number = static_cast<int>(attribute_uint(tag.attribute("r"), static_cast<unsigned>(previous_row + 1)));
            // Keeps row numbers strictly rising. After row 5, a row marked r="3" or r="5" becomes
            // 6, the same number it would get with no "r" at all.
            if (number <= previous_row) number = previous_row + 1;
            previous_row = number;
            previous_column = 0;
            row.present.clear();
            row.number = number;
            row_begin = scanner.tag_start();
            in_row = !tag.self_closing;
        } else if (n == "c" && in_row) {
            column = previous_column + 1;
            // The reference wins when it parses; otherwise the cell sits right of the one before
            // it. After a cell in column 3, one without "r" goes to column 4.
            if (auto parsed = parse_cell_reference(tag.attribute("r"))) column = parsed->second;
            previous_column = column;
            type = tag.attribute("t");
            style = attribute_uint(tag.attribute("s"), 0);
            value.clear();
            inline_text.clear();
            has_value = has_inline = false;
            // Clears what the previous cell may have left set, since the flags are shared by all
            // cells of the scan.
            in_value = in_inline = in_run_text = false;
            phonetic_depth = 0;
            if (tag.self_closing) {
                Cell cell;
                cell.column = column;
                row.place(std::move(cell));
            } else {
                in_cell = true;
            }
        } else if (in_cell && n == "v") {
            has_value = true;
            in_value = !tag.self_closing;
        } else if (in_cell && n == "is") {
            has_inline = true;
            in_inline = !tag.self_closing;
        } else if (in_inline && n == "rPh") {
            if (!tag.self_closing) ++phonetic_depth;
        } else if (in_inline && n == "t") {
            in_run_text = !tag.self_closing;
        }
    }
}

// Start of the first "<row" tag at or after `from` (prefix included), or npos.
size_t find_row_start(std::string_view xml, size_t from, std::string_view row_tag) {
    // The character after the match decides whether it is the whole element name. With row_tag
    // "<row", a "<rowBreaks" matches too, but the 'B' after it sends the search on.
    for (;;) {
        size_t at = xml.find(row_tag, from);
        if (at == std::string_view::npos) return at;
        size_t after = at + row_tag.size();
        if (after < xml.size() && (is_space(xml[after]) || xml[after] == '>' || xml[after] == '/')) return at;
        from = after;
    }
}

}  // namespace

// Visits each row that has cells, in order, to the end of the sheet. The Row is reused for the
// next one, so a visitor that wants to keep it must copy it or move it out during the call.
void scan_sheet_rows(std::string_view xml, const WorkbookInfo& info, const std::function<void(Row&)>& visit) {
    scan_rows(xml, false, info, [&](Row& row, size_t, size_t) {
        visit(row);
        return true;
    });
}

// Like scan_sheet_rows, but visit also gets the offsets of the row element in xml, from its '<' to
// just past its '>', and can return false to stop.
void scan_sheet_row_ranges(std::string_view xml, const WorkbookInfo& info,
                           const std::function<bool(Row&, size_t, size_t)>& visit) {
    scan_rows(xml, false, info, visit);
}

// Empties every cell of one row but keeps the cells and their other attributes: <c r="B2" s="3"
// t="s"><v>7</v></c> becomes <c r="B2" s="3"/>. All text outside the cells is copied byte for
// byte. Gives nullopt when a cell holds a formula, and throws ScanError on XML it cannot follow.
std::optional<std::string> cleared_row_text(std::string_view row_xml) {
    std::string out;
    out.reserve(row_xml.size());
    Scanner scanner(row_xml);
    Tag tag;
    size_t copied = 0;  // row_xml[0, copied) is dealt with
    int cell_depth = 0;  // > 0 inside a <c> element
    while (scanner.next(tag, nullptr)) {
        const size_t start = scanner.tag_start();
        const size_t end = scanner.position();
        // Inside a cell nothing is output; copied just moves along. For <c><v>7</v></c> the depth
        // goes 1, 2, 1, 0, and at 0 the start tag, which was left open, is closed with "/>".
        if (cell_depth > 0) {
            if (tag.name == "f") return std::nullopt;  // formulas take the full editor
            if (tag.end) --cell_depth;
            else if (!tag.self_closing) ++cell_depth;
            copied = end;
            if (cell_depth == 0) out += "/>";
            continue;
        }
        if (tag.name == "c" && !tag.end) {
            out.append(row_xml.substr(copied, start - copied));
            // The start tag without the value type attributes.
            std::string_view raw = row_xml.substr(start, end - start);
            // Starts after the '<' and runs over the element name, prefix included, so the name is
            // copied as written.
            size_t i = 1;
            while (i < raw.size() && !is_space(raw[i]) && raw[i] != '>' && raw[i] != '/') ++i;
            out.append(raw.substr(0, i));
            for (;;) {
                // i stays before the whitespace while a moves to the attribute name. A kept
                // attribute is copied from i and brings its own leading space; a dropped one takes
                // its space with it.
                size_t a = i;
                while (a < raw.size() && is_space(raw[a])) ++a;
                if (a >= raw.size() || raw[a] == '>' || raw[a] == '/') break;
                size_t eq = raw.find('=', a);
                if (eq == std::string_view::npos) throw ScanError{};
                size_t q = eq + 1;
                while (q < raw.size() && is_space(raw[q])) ++q;
                if (q >= raw.size()) throw ScanError{};
                size_t close = raw.find(raw[q], q + 1);
                if (close == std::string_view::npos) throw ScanError{};
                std::string_view name = raw.substr(a, eq - a);
                while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
                // The type describes a value that is no longer there: t="s" on a cell without <v>
                // would have nothing to refer to. Style and reference stay.
                if (name != "t" && name != "cm" && name != "vm") out.append(raw.substr(i, close + 1 - i));
                i = close + 1;
            }
            if (tag.self_closing) {
                out += "/>";
            } else {
                cell_depth = 1;
            }
            copied = end;
            continue;
        }
        out.append(row_xml.substr(copied, end - copied));
        copied = end;
    }
    // The text ended inside a cell, so the last start tag written to out is still unclosed.
    if (cell_depth != 0) throw ScanError{};
    // Whatever follows the last tag; for a row that ends with its end tag this is empty.
    out.append(row_xml.substr(copied));
    return out;
}

// Cuts the sheet into at most `parts` runs of whole rows for scan_sheet_part. An empty result
// means it was not split and has to be scanned in one piece. The views point into xml, which must
// outlive them.
std::vector<std::string_view> split_sheet_rows(std::string_view xml, size_t parts) {
    std::vector<std::string_view> out;
    const size_t data = xml.find("sheetData");
    if (parts < 2 || data == std::string_view::npos) return out;
    // Only markup can hold a '<' outside comments and CDATA sections; with
    // either present the split points could not be trusted.
    // '!' is rare in sheet XML, so looking for it is far cheaper than
    // looking for every '<'.
    for (const char* p = xml.data() + data; (p = static_cast<const char*>(std::memchr(
                                                   p, '!', static_cast<size_t>(xml.data() + xml.size() - p)))) != nullptr;
         ++p)
        if (p[-1] == '<') return out;
    // Takes the prefix from the sheetData tag itself: "<x:sheetData" gives the row tag "<x:row",
    // and with no prefix it is "<row". Rows are thus found by plain text search without parsing.
    const size_t open = xml.rfind('<', data);
    if (open == std::string_view::npos) return out;
    const std::string row_tag = "<" + std::string(xml.substr(open + 1, data - open - 1)) + "row";
    // Skips the nine letters of the name just found, so the next hit is the end tag. A
    // self-closing sheetData has none and gives no parts.
    const size_t end = xml.find("sheetData", data + 9);
    if (end == std::string_view::npos) return out;
    std::vector<size_t> starts;
    size_t first = find_row_start(xml, data, row_tag);
    if (first == std::string_view::npos || first > end) return out;
    starts.push_back(first);
    const size_t span = end - first;
    for (size_t k = 1; k < parts; ++k) {
        // Aims at evenly spaced offsets and moves on to the next row start. With first = 1000, end
        // = 9000 and four parts the aims are 3000, 5000 and 7000. The max() keeps one very long
        // row, reaching past several aims, from being taken as a start twice.
        size_t at = find_row_start(xml, std::max(starts.back() + 1, first + span * k / parts), row_tag);
        if (at == std::string_view::npos || at >= end) break;
        // Rows numbered by position only could not be numbered in parts.
        size_t close = xml.find('>', at);
        std::string_view tag = xml.substr(at, close == std::string_view::npos ? 0 : close - at);
        if (tag.find(" r=") == std::string_view::npos && tag.find("\tr=") == std::string_view::npos &&
            tag.find("\nr=") == std::string_view::npos)
            return {};
        starts.push_back(at);
    }
    // One start means one part, which is no better than scanning the whole sheet.
    if (starts.size() < 2) return out;
    for (size_t k = 0; k < starts.size(); ++k) {
        // Each part stops where the next begins, so no row is lost or read twice. The last one
        // runs to the end of xml; scan_rows stops at the sheetData end tag in it.
        size_t stop = k + 1 < starts.size() ? starts[k + 1] : xml.size();
        out.push_back(xml.substr(starts[k], stop - starts[k]));
    }
    return out;
}

// Reads one run from split_sheet_rows. There is no sheetData start tag to wait for, so scanning
// begins in the data at once. Numbering starts from zero in each part, which is why a part's first
// row must carry its own "r".
void scan_sheet_part(std::string_view rows, const WorkbookInfo& info, const std::function<void(Row&)>& visit) {
    scan_rows(rows, true, info, [&](Row& row, size_t, size_t) {
        visit(row);
        return true;
    });
}

Sheet scan_sheet(std::string_view xml, const std::string& name, const WorkbookInfo& info) {
    Sheet sheet;
    sheet.name = name;
    scan_sheet_rows(xml, info, [&](Row& row) {
        // Both maxima are taken before the row is moved away. They cover only rows that have
        // cells, since scan_rows does not report the others.
        sheet.max_row = std::max(sheet.max_row, row.number);
        sheet.max_column = std::max(sheet.max_column, row.last_column());
        // Moving out of the scanner's row is fine, because scan_rows clears its cells and sets its
        // number again before the next use.
        sheet.rows.push_back(std::move(row));
    });
    return sheet;
}

// Returns the strings in file order. Cells refer to them by index, so every <si> must yield
// exactly one entry, even when it has no text.
std::vector<std::string> scan_shared_strings(std::string_view xml) {
    std::vector<std::string> out;
    Scanner scanner(xml);
    Tag tag;
    bool in_item = false, in_text = false;
    int phonetic_depth = 0;
    std::string text;
    // Text from every <t> of an item is joined, so the rich text runs "Hel" and "lo" give "Hello".
    // Phonetic readings are skipped as in scan_rows.
    while (scanner.next(tag, in_text && phonetic_depth == 0 ? &text : nullptr)) {
        const std::string_view n = tag.name;
        if (tag.end) {
            if (n == "t") in_text = false;
            else if (n == "rPh") --phonetic_depth;
            else if (n == "si" && in_item) {
                in_item = false;
                out.push_back(decode_escapes(text));
            }
            continue;
        }
        if (n == "sst") {
            unsigned count = attribute_uint(tag.attribute("uniqueCount"), 0);
            // uniqueCount is only a hint from the file. The cap of 1048576 entries keeps a huge
            // number there from reserving memory up front; a longer table still grows as it is
            // read.
            out.reserve(std::min(count, 1u << 20));
        } else if (n == "si") {
            text.clear();
            phonetic_depth = 0;
            // A self-closing <si/> has no end tag to trigger the push, so its empty string is
            // added here to keep later indexes right.
            if (tag.self_closing) out.emplace_back();
            else in_item = true;
        } else if (in_item && n == "rPh") {
            if (!tag.self_closing) ++phonetic_depth;
        } else if (in_item && n == "t") {
            in_text = !tag.self_closing;
        }
    }
    return out;
}

}  // namespace orvane::xlsx::detail
