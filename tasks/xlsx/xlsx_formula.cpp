// Moving a formula to another cell: the relative references of a shared
// formula's text count from the group's first cell, so a cell that takes
// over the text must have them shifted, as a spreadsheet program does when a
// formula is copied.

#include "tasks/xlsx/xlsx_internal.h"

#include <cctype>
#include <string>

namespace orvane::xlsx::detail {

namespace {

constexpr int MAX_ROW = 1048576;
constexpr int MAX_COLUMN = 16384;

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' || c == '\\' ||
           static_cast<unsigned char>(c) >= 0x80;
}

struct Part {
    bool absolute = false;
    int value = 0;
};

// "$AB" → column part; "$12" → row part. False for anything else.
bool column_part(std::string_view text, Part& out) {
    size_t i = 0;
    out.absolute = i < text.size() && text[i] == '$';
    if (out.absolute) ++i;
    if (i == text.size() || text.size() - i > 3) return false;
    int column = 0;
    for (; i < text.size(); ++i) {
        if (!std::isalpha(static_cast<unsigned char>(text[i]))) return false;
        column = column * 26 + (std::toupper(static_cast<unsigned char>(text[i])) - 'A' + 1);
    }
    out.value = column;
    return column <= MAX_COLUMN;
}

bool row_part(std::string_view text, Part& out) {
    size_t i = 0;
    out.absolute = i < text.size() && text[i] == '$';
    if (out.absolute) ++i;
    if (i == text.size() || text.size() - i > 7) return false;
    int row = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        row = row * 10 + (text[i] - '0');
    }
    out.value = row;
    return row >= 1 && row <= MAX_ROW;
}

// "$A$1" → column and row parts.
bool cell_parts(std::string_view text, Part& column, Part& row) {
    size_t split = text[0] == '$' ? 1 : 0;
    while (split < text.size() && std::isalpha(static_cast<unsigned char>(text[split]))) ++split;
    return split > 0 && split < text.size() && column_part(text.substr(0, split), column) &&
           row_part(text.substr(split), row);
}

bool shift(Part& part, int by, int limit) {
    if (part.absolute) return true;
    part.value += by;
    return part.value >= 1 && part.value <= limit;
}

std::string column_text(const Part& p) { return (p.absolute ? "$" : "") + column_name(p.value); }
std::string row_text(const Part& p) { return (p.absolute ? "$" : "") + std::to_string(p.value); }

}  // namespace

std::string shift_formula(std::string_view formula, int rows, int columns) {
    std::string out;
    out.reserve(formula.size() + 8);
    size_t i = 0;
    // Whether the token before a ':' was a whole column or a whole row, so
    // that "A:C" and "2:5" shift as ranges.
    auto token_end = [&](size_t from) {
        size_t e = from;
        while (e < formula.size() && is_name_char(formula[e])) ++e;
        return e;
    };
    while (i < formula.size()) {
        const char c = formula[i];
        if (c == '"' || c == '\'') {
            // A text literal or a quoted sheet name, doubled quotes inside.
            size_t e = i + 1;
            while (e < formula.size()) {
                if (formula[e] == c) {
                    if (e + 1 < formula.size() && formula[e + 1] == c) {
                        e += 2;
                        continue;
                    }
                    break;
                }
                ++e;
            }
            e = std::min(e + 1, formula.size());
            out.append(formula.substr(i, e - i));
            i = e;
            continue;
        }
        if (c == '[') {
            // A structured reference or an external workbook's number.
            size_t e = i;
            int depth = 0;
            for (; e < formula.size(); ++e) {
                if (formula[e] == '[') ++depth;
                else if (formula[e] == ']' && --depth == 0) break;
            }
            e = std::min(e + 1, formula.size());
            out.append(formula.substr(i, e - i));
            i = e;
            continue;
        }
        if (!is_name_char(c)) {
            out.push_back(c);
            ++i;
            continue;
        }
        const size_t e = token_end(i);
        const std::string_view token = formula.substr(i, e - i);
        const char next = e < formula.size() ? formula[e] : '\0';
        if (next == '(' || next == '!') {  // a function or a sheet name
            out.append(token);
            i = e;
            continue;
        }
        Part column, row;
        if (cell_parts(token, column, row)) {
            if (shift(column, columns, MAX_COLUMN) && shift(row, rows, MAX_ROW)) out += column_text(column) + row_text(row);
            else out += "#REF!";
            i = e;
            continue;
        }
        // Whole columns ("A:C") and whole rows ("2:5") come in pairs.
        if (next == ':') {
            const size_t second_end = token_end(e + 1);
            const std::string_view second = formula.substr(e + 1, second_end - e - 1);
            Part a, b;
            if (column_part(token, a) && column_part(second, b)) {
                if (shift(a, columns, MAX_COLUMN) && shift(b, columns, MAX_COLUMN))
                    out += column_text(a) + ":" + column_text(b);
                else
                    out += "#REF!";
                i = second_end;
                continue;
            }
            if (row_part(token, a) && row_part(second, b)) {
                if (shift(a, rows, MAX_ROW) && shift(b, rows, MAX_ROW)) out += row_text(a) + ":" + row_text(b);
                else out += "#REF!";
                i = second_end;
                continue;
            }
        }
        out.append(token);
        i = e;
    }
    return out;
}

}  // namespace orvane::xlsx::detail
