#pragma once

// A small reader and editor of existing xlsx workbooks (new workbooks are
// written with libxlsxwriter). The editor changes cell values and list
// validations in the worksheet XML and copies every other part of the package
// byte for byte, so formatting, widths, panes, filters and whatever a
// spreadsheet program added survive an edit.
//
// Rows and columns are 1-based, as in the worksheet ("A1" is row 1, column 1).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::xlsx {

enum class CellKind { Empty, Text, Number, Boolean, DateTime };

struct DateTime {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // A time of day without a date (a cell formatted with hours and minutes
    // only, holding less than one day).
    bool time_only = false;
    // "2026-03-02 09:01:00": always with seconds, so a date cell never reads
    // as a concrete "YYYY-MM-DD HH:MM" publish time. "09:05:00" for a time
    // of day.
    std::string text() const;
    bool operator==(const DateTime&) const = default;
};

// The text of a cell. A shared string of the workbook is held by
// reference, not copied: a sheet whose cells all name one long string holds
// that string once. Reads as a std::string; a change makes it the cell's own.
class CellText {
public:
    CellText() = default;
    CellText(std::string text) : own_(std::move(text)) {}
    CellText(const char* text) : own_(text) {}
    // One of the workbook's shared strings.
    static CellText shared(std::shared_ptr<const std::string> text) {
        CellText t;
        t.shared_ = std::move(text);
        return t;
    }

    const std::string& str() const& { return shared_ ? *shared_ : own_; }
    // An own text is moved out; a shared one is copied.
    std::string str() && { return shared_ ? *shared_ : std::move(own_); }
    operator const std::string&() const& { return str(); }
    operator std::string_view() const& { return str(); }

    bool empty() const { return str().empty(); }
    size_t size() const { return str().size(); }
    const char* data() const { return str().data(); }
    const char* c_str() const { return str().c_str(); }
    // Whether both hold the same shared string (not a copy of it).
    bool same_storage(const CellText& other) const { return shared_ && shared_ == other.shared_; }

    CellText& operator=(std::string text) {
        own_ = std::move(text);
        shared_.reset();
        return *this;
    }
    CellText& operator=(const char* text) { return *this = std::string(text); }

    friend bool operator==(const CellText& a, const CellText& b) { return a.str() == b.str(); }
    friend bool operator==(const CellText& a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const CellText& a, const char* b) { return a.str() == b; }
    friend bool operator==(const CellText& a, const std::string& b) { return a.str() == b; }

private:
    std::string own_;
    std::shared_ptr<const std::string> shared_;
};

struct Cell {
    CellKind kind = CellKind::Empty;
    // Text: the string. Number: the stored number text ("5", "2.5"). Boolean:
    // "TRUE"/"FALSE". DateTime: DateTime::text(). Empty: "".
    CellText text;
    double number = 0.0;   // Number, and the serial of a DateTime
    bool boolean = false;  // Boolean
    DateTime date_time;    // DateTime
    // Number written without fraction or exponent (reads as an integer).
    bool integral = false;
    int column = 0;  // 1-based column of the cell element (0: not from a sheet)

    bool empty() const { return kind == CellKind::Empty; }

    static Cell make_text(std::string text);
    static Cell make_number(double value);
    static Cell make_boolean(bool value);
};

struct Row {
    int number = 0;  // worksheet row number
    // The cell elements of the row, ascending by column; an element without
    // a value is an Empty cell. Memory follows the cells present, whatever
    // the column they sit in.
    std::vector<Cell> present;

    // Last column holding a cell element (0: none).
    int last_column() const { return present.empty() ? 0 : present.back().column; }
    // The cell of a column; nullptr when the row has no element there.
    const Cell* find(int column) const;
    Cell* find(int column);
    // The cell of a column, or an Empty cell.
    const Cell& at(int column) const;
    // Puts a cell at its column (cell.column), replacing an element of the
    // same column.
    void place(Cell cell);
};

struct Sheet {
    std::string name;
    // Rows present in the worksheet, ascending; rows without cells are left out.
    std::vector<Row> rows;
    int max_row = 0;     // last row holding a cell element (0: none)
    int max_column = 0;  // last column holding a cell element (0: none)
};

// "A" for 1, "H" for 8, "AA" for 27.
std::string column_name(int column);
// "H2" for (2, 8).
std::string cell_reference(int row, int column);
// Parses "H2" (optionally "$H$2"); nullopt for anything else.
std::optional<std::pair<int, int>> parse_cell_reference(std::string_view reference);

// Serial day number → local date-time (1900 or 1904 date system), rounded to
// the second.
DateTime date_time_from_serial(double serial, bool date1904);
double serial_from_date_time(const DateTime& value, bool date1904);
// Whether a number format code shows a date or a time.
bool is_date_format(std::string_view format_code);
bool is_builtin_date_format(int format_id);
// Whether it shows a time of day only: hours, minutes or seconds and no
// day, month or year.
bool is_time_of_day_format(std::string_view format_code);
bool is_builtin_time_of_day_format(int format_id);

// Read-only view of a workbook, with stored values (for formulas, the value
// last computed by the spreadsheet program). Opening checks the package and
// reads the workbook, relationships, shared strings and styles; worksheets are
// read on demand. Throws AppError with a Chinese message naming the file when
// it is not a readable xlsx workbook.
class Workbook {
public:
    static Workbook open(const std::filesystem::path& path);
    ~Workbook();
    Workbook(Workbook&&) noexcept;
    Workbook& operator=(Workbook&&) noexcept;

    std::vector<std::string> sheet_names() const;
    // Index of the active worksheet from the workbook's view settings (0 when
    // the workbook says nothing).
    size_t active_sheet_index() const;
    bool date1904() const;
    Sheet read_sheet(size_t index) const;
    Sheet read_active_sheet() const { return read_sheet(active_sheet_index()); }
    // Streams the rows of a worksheet without keeping them: each row that
    // holds cells is handed to `visit` in order and may be moved from.
    // Returns the sheet's max_column.
    int for_each_row(size_t index, const std::function<void(Row&)>& visit) const;
    // The same for large sheets: the rows are cut into at most `parts`
    // consecutive runs, each scanned on a thread of its own; visit(part, row)
    // is called on the thread of `part`, in row order within the part, and
    // parts are numbered in worksheet order. The first row holding cells is
    // visited (as part 0) before any other part starts. `parts_used` receives
    // the number of runs (1 when the sheet is small or cannot be cut safely).
    int for_each_row_parallel(size_t index, size_t parts, const std::function<void(size_t part, Row&)>& visit,
                              size_t* parts_used = nullptr) const;

    struct Impl;

private:
    explicit Workbook(std::unique_ptr<Impl> impl);
    // The reads themselves; the public ones name an exhaustion of memory.
    Sheet read_sheet_unguarded(size_t index) const;
    int for_each_row_unguarded(size_t index, const std::function<void(Row&)>& visit) const;
    int for_each_row_parallel_unguarded(size_t index, size_t parts, const std::function<void(size_t, Row&)>& visit,
                                        size_t* parts_used) const;
    std::unique_ptr<Impl> impl_;
};

struct ListValidation {
    std::string sqref;                 // "H2:H2000"
    std::vector<std::string> choices;  // written as one quoted, comma-separated formula
    bool allow_blank = true;
    bool show_error = true;
    std::string error_style = "stop";  // "stop", "warning" or "information"
    std::string error_title;
    std::string error_text;
};

// One worksheet of an open editor. Values are edited in the sheet XML; the
// style of an edited cell stays.
class EditableSheet {
public:
    ~EditableSheet();
    EditableSheet(const EditableSheet&) = delete;
    EditableSheet& operator=(const EditableSheet&) = delete;

    const std::string& name() const;
    int max_row() const;
    int max_column() const;
    // Stored value, as the reader gives it.
    Cell cell(int row, int column) const;
    // Row 1 as texts (empty text for missing cells), up to max_column.
    std::vector<std::string> header_texts() const;

    // Text is written as an inline string; an empty text empties the cell.
    void set_text(int row, int column, std::string_view text);
    void set_number(int row, int column, double value);
    void set_boolean(int row, int column, bool value);
    void set_cell(int row, int column, const Cell& value);
    // Removes the value (and formula) of the cell; the cell keeps its style.
    void clear(int row, int column);
    // Clears columns 1 … max_column() of the row; the row stays in place.
    void clear_row(int row);

    // Removes every data validation of the worksheet.
    void clear_data_validations();
    void add_list_validation(const ListValidation& validation);

    struct Impl;

private:
    friend class WorkbookEditor;
    explicit EditableSheet(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Opens a workbook for editing its active worksheet. Nothing on disk changes
// until save(); save() writes the whole package to a temporary sibling and
// renames it over the workbook in one step, so readers see the old or the new
// workbook, never a half-written one.
class WorkbookEditor {
public:
    explicit WorkbookEditor(const std::filesystem::path& path);
    ~WorkbookEditor();
    WorkbookEditor(const WorkbookEditor&) = delete;
    WorkbookEditor& operator=(const WorkbookEditor&) = delete;

    const std::filesystem::path& path() const;
    bool date1904() const;
    EditableSheet& active_sheet();

    // Saves over the opened workbook through replace_file: the temporary
    // sibling never ends in ".xlsx" and is removed on failure.
    void save();
    // Saves to another path (same temporary-then-rename rule, beside `target`).
    void save_as(const std::filesystem::path& target);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Empties one row of the active worksheet by rewriting that row's XML text
// alone, without a document tree: on a large sheet several times faster than
// WorkbookEditor, and every other byte of the sheet stays as it was. Saving
// follows the same temporary-sibling-then-rename rule.
class RowClearer {
public:
    explicit RowClearer(const std::filesystem::path& path);
    ~RowClearer();
    RowClearer(const RowClearer&) = delete;
    RowClearer& operator=(const RowClearer&) = delete;

    // Rows holding cells, in worksheet order, until `visit` returns false.
    void for_each_row(const std::function<bool(const Row&)>& visit);
    // Empties every cell of a row seen by for_each_row. False when one of its
    // cells holds a formula (WorkbookEditor handles those) or the row was not
    // seen; nothing is changed then.
    bool clear_row(int row_number);
    void save();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::xlsx
