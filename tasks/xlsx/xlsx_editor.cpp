/*
 * Edits the active worksheet of a workbook in two ways and saves the package with its other parts
 * copied as stored. The full editor parses the sheet into a pugixml tree, changes cells and
 * validations there, and at save settles what the edits left open: shared formulas, the used range
 * and the calculation chain. The lighter row clearer builds no tree; it scans the XML for byte
 * ranges, so a row must be visited before it can be cleared, and splices the new text in at save.
 * Both finish through build_package, which assembles the archive in memory, and write_and_rename,
 * which replaces the target.
 */
#include "tasks/xlsx/xlsx_internal.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/file_replace.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane::xlsx {

using detail::child;
using detail::local_name;

namespace {

// Worksheet children that must come after <dataValidations>, in schema order.
constexpr std::array<std::string_view, 21> AFTER_VALIDATIONS = {
    "hyperlinks",   "printOptions",  "pageMargins",     "pageSetup", "headerFooter",   "rowBreaks",     "colBreaks",
    "customProperties", "cellWatches", "ignoredErrors", "smartTags", "drawing",        "legacyDrawing", "legacyDrawingHF",
    "drawingHF",    "picture",       "oleObjects",      "controls",  "webPublishItems", "tableParts",    "extLst",
};

// Extension list entry that holds validations with references to other sheets.
constexpr std::string_view X14_VALIDATIONS_URI = "{CCE6A557-97BC-4b89-ADB6-D9C93CAAB3DF}";
// Only the tail of the relationship type is compared, because the transitional and strict forms of
// the format put different namespaces in front of it.
constexpr std::string_view CALC_CHAIN_TYPE_SUFFIX = "/calcChain";

// Collects pugixml's output, which arrives in several chunks, so each write must append rather
// than assign.
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Raw format adds no indentation, so no new whitespace gets into the part. format_no_declaration
// only stops pugixml from adding a declaration of its own; one already in the tree is still
// written. size_hint just saves reallocations and may be too small.
std::string serialize(const pugi::xml_document& doc, size_t size_hint = 0) {
    StringWriter w;
    w.out.reserve(size_hint);
    doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return w.out;
}

// XML readers may trim or fold whitespace in a text element unless it carries
// xml:space="preserve". Blanks at either end or a line break anywhere call for the attribute;
// single spaces between words do not.
bool needs_preserve(std::string_view text) {
    if (text.empty()) return false;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    return blank(text.front()) || blank(text.back()) || text.find('\n') != std::string_view::npos;
}

// Columns count from 1, so 0 is free to mean that the reference is missing or cannot be parsed.
int column_of(pugi::xml_node c) {
    if (auto parsed = parse_cell_reference(c.attribute("r").value())) return parsed->second;
    return 0;
}

}  // namespace

// ---- editable sheet

struct EditableSheet::Impl {
    std::string name;
    // Points into the WorkbookInfo of the owning editor, which therefore has to outlive this
    // sheet.
    const detail::WorkbookInfo* info = nullptr;
    detail::PartBuffer source;  // before doc: the tree points into it
    pugi::xml_document doc;
    pugi::xml_node root;
    pugi::xml_node sheet_data;
    std::string prefix;  // namespace prefix of the worksheet's elements, with ":"
    // Ordered by row number, so that lower_bound can find the row a new one must go in front of.
    // Each row element added to the tree has to be entered here too, or find_cell will not see it.
    std::map<int, pugi::xml_node> rows;
    // The highest row that holds a cell element; rows without cells do not count, and clearing
    // cells does not lower it.
    int max_row = 0;
    int max_column = 0;
    bool grew = false;  // cells were added outside the rows or columns seen
    // The first cell of a shared-formula group holds the formula text; when
    // it is emptied the group needs a new first cell.
    struct RemovedMaster {
        int row = 0;
        int column = 0;
        std::string text;
    };
    std::map<std::string, RemovedMaster> removed_masters;  // by group ("si")
    // Stays set after finish: every save starts again from the parts of the opened package, so the
    // calculation chain has to be dropped each time.
    bool removed_formula = false;

    // Gives new elements the worksheet's own prefix: with "x:" as prefix, "row" becomes "x:row".
    // Without it they would fall outside the sheet's namespace and readers would ignore or reject
    // them.
    std::string el(std::string_view local) const { return prefix + std::string(local); }

    void index(const detail::Package& package);
    pugi::xml_node find_cell(int row, int column) const;
    pugi::xml_node ensure_cell(int row, int column);
    void reset_value(pugi::xml_node c);
    void hand_over_shared_formula(const std::string& group, const RemovedMaster& master);
    void finish();
};

// Runs once after parsing and before any other method, since they rely on root, sheet_data, prefix
// and the row map. It also writes missing positions into the tree: both rows and cells may leave
// out "r", which then means the place after the previous one.
void EditableSheet::Impl::index(const detail::Package& package) {
    root = doc.document_element();
    if (local_name(root.name()) != "worksheet") package.fail();
    std::string_view full(root.name());
    size_t colon = full.find(':');
    if (colon != std::string_view::npos) prefix = std::string(full.substr(0, colon + 1));
    sheet_data = child(root, "sheetData");
    if (!sheet_data) package.fail();
    int previous_row = 0;
    for (pugi::xml_node r = sheet_data.first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || local_name(r.name()) != "row") continue;
        // A row without "r" follows the one before: after row 5 it becomes 6. An unreadable number
        // comes out as 0 and a repeated or falling one is no higher than previous_row, so both
        // also take the next number and the keys strictly rise.
        int number = r.attribute("r").as_int(previous_row + 1);
        if (number <= previous_row) number = previous_row + 1;
        previous_row = number;
        // Positions written out, so that edits can find cells by reference.
        if (!r.attribute("r")) r.append_attribute("r") = number;
        rows[number] = r;
        int previous_column = 0;
        bool any = false;
        for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || local_name(c.name()) != "c") continue;
            int column = column_of(c);
            // The same rule for cells: one without a usable reference that follows C4 becomes D4,
            // and the first in its row becomes column A.
            if (column == 0) {
                column = previous_column + 1;
                if (c.attribute("r")) c.attribute("r").set_value(cell_reference(number, column).c_str());
                else c.append_attribute("r") = cell_reference(number, column).c_str();
            }
            previous_column = column;
            any = true;
            max_column = std::max(max_column, column);
        }
        // A row element that only carries formatting must not stretch the sheet. With cells in
        // rows 1 to 3 and an empty row 100, max_row is 3.
        if (any) max_row = std::max(max_row, number);
    }
}

// Walks the cells of one row and compares parsed references, so the cost grows with the width of
// the row. An unknown row or column gives a null node, which tests as false.
pugi::xml_node EditableSheet::Impl::find_cell(int row, int column) const {
    auto it = rows.find(row);
    if (it == rows.end()) return {};
    for (pugi::xml_node c = it->second.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == "c" && column_of(c) == column) return c;
    return {};
}

// Returns the existing cell or creates one in its sorted place, because rows must ascend within
// sheetData and cells within their row. A new cell has a reference but no style or value.
pugi::xml_node EditableSheet::Impl::ensure_cell(int row, int column) {
    if (pugi::xml_node c = find_cell(row, column)) return c;
    pugi::xml_node r;
    // lower_bound gives the row itself or the next higher one. With rows 1 and 5 present, asking
    // for row 3 yields row 5, and the new element goes in front of it; past the last row it is
    // appended.
    auto it = rows.lower_bound(row);
    if (it != rows.end() && it->first == row) {
        r = it->second;
    } else {
        r = it == rows.end() ? sheet_data.append_child(el("row").c_str())
                             : sheet_data.insert_child_before(el("row").c_str(), it->second);
        r.append_attribute("r") = row;
        rows[row] = r;
    }
    // The span hint may no longer cover the row's cells.
    r.remove_attribute("spans");
    // The first cell to the right marks the insertion point: with A and D present, a new C goes
    // before D. If there is none, the cell is added at the end of the row.
    pugi::xml_node before;
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == "c" && column_of(c) > column) {
            before = c;
            break;
        }
    pugi::xml_node c = before ? r.insert_child_before(el("c").c_str(), before) : r.append_child(el("c").c_str());
    c.append_attribute("r") = cell_reference(row, column).c_str();
    // Has to be tested before the two maxima are raised, otherwise the comparison could not
    // succeed and finish would leave the dimension as it was.
    if (row > max_row || column > max_column) grew = true;
    max_row = std::max(max_row, row);
    max_column = std::max(max_column, column);
    return c;
}

// Strips the value, formula and inline string together with the attributes that describe them, so
// that a new value is not read under the old type. The style attribute and other children stay, so
// the cell keeps its look.
void EditableSheet::Impl::reset_value(pugi::xml_node c) {
    c.remove_attribute("t");
    c.remove_attribute("cm");
    c.remove_attribute("vm");
    for (pugi::xml_node ch = c.first_child(); ch;) {
        // Taken before the removal below, as a removed node has no sibling left to go on from.
        pugi::xml_node next = ch.next_sibling();
        std::string_view n = ch.type() == pugi::node_element ? local_name(ch.name()) : std::string_view();
        if (n == "f") {
            removed_formula = true;
            // The formula text of a shared group lives in its first cell.
            if (std::string_view(ch.attribute("t").value()) == "shared" && ch.attribute("ref")) {
                // Noted now, because the text and reference are gone once the node is removed. The
                // group is only repaired in finish, when it is known which of its other cells were
                // emptied as well.
                const auto position = parse_cell_reference(c.attribute("r").value());
                removed_masters[ch.attribute("si").value()] =
                    RemovedMaster{position ? position->first : 0, position ? position->second : 0, ch.child_value()};
            }
        }
        if (n == "f" || n == "v" || n == "is") c.remove_child(ch);
        ch = next;
    }
}

// The cells left in a group whose first cell was emptied keep their
// formulas: the first of them in sheet order takes over the formula text,
// moved to its place, and the group's range shrinks to the cells left, as a
// spreadsheet program does. When the cells left do not start at the corner
// of their range, each cell gets its formula written out in full instead.
void EditableSheet::Impl::hand_over_shared_formula(const std::string& group, const RemovedMaster& master) {
    // Holds the formula node with its parsed position, so that the bounding range and the shifts
    // can be computed without reading references again.
    struct Member {
        pugi::xml_node f;
        int row;
        int column;
    };
    // Rows come in ascending order from the map and cells in tree order, so the front member is
    // the first in sheet order.
    std::vector<Member> members;
    for (auto& [number, r] : rows)
        for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || local_name(c.name()) != "c") continue;
            pugi::xml_node f = child(c, "f");
            if (!f || std::string_view(f.attribute("t").value()) != "shared" || group != f.attribute("si").value()) continue;
            const auto position = parse_cell_reference(c.attribute("r").value());
            if (position) members.push_back({f, position->first, position->second});
        }
    // The whole group was emptied, so there is no formula left to carry over.
    if (members.empty()) return;
    if (master.row == 0) {
        // A first cell without a position cannot be moved from: keep the
        // values, as there is no formula text to give on.
        for (auto& m : members) m.f.parent().remove_child(m.f);
        return;
    }
    // The smallest range around the members left. For B3 and B4 this gives top 3, left 2, bottom
    // 4, right 2.
    int top = members.front().row, left = members.front().column, bottom = top, right = left;
    for (const auto& m : members) {
        top = std::min(top, m.row);
        bottom = std::max(bottom, m.row);
        left = std::min(left, m.column);
        right = std::max(right, m.column);
    }
    Member first = members.front();
    // Sharing goes on only if the first member is the top left corner of that range. Suppose the
    // emptied cell was B2: with B3 and B4 left, B3 takes the text shifted by 1 row and 0 columns,
    // with ref "B3:B4". With C3 and B4 left, the corner is B3, which is no member, so both get
    // full formulas. A single member also gets a plain formula, as it has nothing to share with.
    if (members.size() > 1 && first.row == top && first.column == left) {
        first.f.text().set(detail::shift_formula(master.text, first.row - master.row, first.column - master.column).c_str());
        pugi::xml_attribute ref = first.f.attribute("ref");
        if (!ref) ref = first.f.append_attribute("ref");
        ref.set_value((cell_reference(top, left) + ":" + cell_reference(bottom, right)).c_str());
        return;
    }
    for (auto& m : members) {
        // Without these three attributes the node is an ordinary formula. A leftover "shared" type
        // would tie it to a group that no longer has a first cell.
        m.f.remove_attribute("t");
        m.f.remove_attribute("si");
        m.f.remove_attribute("ref");
        m.f.text().set(detail::shift_formula(master.text, m.row - master.row, m.column - master.column).c_str());
    }
}

// Brings the tree to a state fit for saving and must run before serialization. Both kinds of
// pending work are marked done afterwards, so a second save without further edits changes nothing
// here.
void EditableSheet::Impl::finish() {
    for (const auto& [group, master] : removed_masters) hand_over_shared_formula(group, master);
    removed_masters.clear();
    if (grew) {
        if (pugi::xml_node dim = child(root, "dimension")) {
            // Keeps the start of the old range and moves its end to the current maxima: "B2:D10"
            // becomes "B2:D12" after a cell is added in row 12. A reference without a colon, such
            // as "A1", serves as its own start, and an unreadable one falls back to A1.
            std::string ref = dim.attribute("ref").value();
            std::string start = ref.substr(0, ref.find(':'));
            if (!parse_cell_reference(start)) start = "A1";
            dim.attribute("ref").set_value((start + ":" + cell_reference(std::max(1, max_row), std::max(1, max_column))).c_str());
        }
        grew = false;
    }
}

EditableSheet::EditableSheet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EditableSheet::~EditableSheet() = default;

const std::string& EditableSheet::name() const { return impl_->name; }
int EditableSheet::max_row() const { return impl_->max_row; }
int EditableSheet::max_column() const { return impl_->max_column; }

// Reads from the live tree, so earlier edits show at once. A missing cell gives a default Cell,
// and nothing is created by reading.
Cell EditableSheet::cell(int row, int column) const {
    pugi::xml_node c = impl_->find_cell(row, column);
    return c ? detail::cell_value(c, *impl_->info) : Cell{};
}

// Takes row 1 as the header. Columns without a cell there still get an entry, so index i stands
// for column i + 1.
std::vector<std::string> EditableSheet::header_texts() const {
    std::vector<std::string> out;
    for (int column = 1; column <= impl_->max_column; ++column) out.push_back(cell(1, column).text);
    return out;
}

// Writes the text inline in the cell rather than in the workbook's shared string table, so that
// saving has no second part to update. Empty text empties the cell instead of storing an empty
// string.
void EditableSheet::set_text(int row, int column, std::string_view text) {
    if (text.empty()) {
        clear(row, column);
        return;
    }
    pugi::xml_node c = impl_->ensure_cell(row, column);
    impl_->reset_value(c);
    c.append_attribute("t") = "inlineStr";
    // Put in front because an extension list may remain in the cell after reset_value, and the
    // schema wants the value before it. The number and boolean setters prepend for the same
    // reason.
    pugi::xml_node is = c.prepend_child(impl_->el("is").c_str());
    pugi::xml_node t = is.append_child(impl_->el("t").c_str());
    if (needs_preserve(text)) t.append_attribute("xml:space") = "preserve";
    t.text().set(detail::encode_escapes(text).c_str());
}

// No type attribute is written, since a cell without one is numeric by default; reset_value has
// taken off the old one.
void EditableSheet::set_number(int row, int column, double value) {
    pugi::xml_node c = impl_->ensure_cell(row, column);
    impl_->reset_value(c);
    c.prepend_child(impl_->el("v").c_str()).text().set(Cell::make_number(value).text.c_str());
}

void EditableSheet::set_boolean(int row, int column, bool value) {
    pugi::xml_node c = impl_->ensure_cell(row, column);
    impl_->reset_value(c);
    c.append_attribute("t") = "b";
    c.prepend_child(impl_->el("v").c_str()).text().set(value ? "1" : "0");
}

void EditableSheet::set_cell(int row, int column, const Cell& value) {
    switch (value.kind) {
        case CellKind::Empty: clear(row, column); break;
        case CellKind::Text: set_text(row, column, value.text); break;
        case CellKind::Number: set_number(row, column, value.number); break;
        case CellKind::Boolean: set_boolean(row, column, value.boolean); break;
        // A date is stored as its serial number. Whether it shows as a date depends on the cell's
        // existing number format, which is left alone.
        case CellKind::DateTime: set_number(row, column, value.number); break;
    }
}

// Uses find_cell rather than ensure_cell, so that clearing a place without a cell does not add one
// or enlarge the sheet.
void EditableSheet::clear(int row, int column) {
    if (pugi::xml_node c = impl_->find_cell(row, column)) impl_->reset_value(c);
}

void EditableSheet::clear_row(int row) {
    auto it = impl_->rows.find(row);
    if (it == impl_->rows.end()) return;
    // The row's own cells, not every column up to the sheet's widest one.
    for (pugi::xml_node c = it->second.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == "c") impl_->reset_value(c);
}

// Validations can sit in two places: the standard element and an entry in the extension list. Both
// are removed, as either one alone would go on restricting input; other extensions are kept.
void EditableSheet::clear_data_validations() {
    while (pugi::xml_node dv = child(impl_->root, "dataValidations")) impl_->root.remove_child(dv);
    if (pugi::xml_node ext_list = child(impl_->root, "extLst")) {
        for (pugi::xml_node ext = ext_list.first_child(); ext;) {
            pugi::xml_node next = ext.next_sibling();
            if (ext.type() == pugi::node_element && local_name(ext.name()) == "ext" &&
                std::string_view(ext.attribute("uri").value()) == X14_VALIDATIONS_URI)
                ext_list.remove_child(ext);
            ext = next;
        }
        // An extension list that held nothing but validations is taken out whole rather than left
        // behind empty.
        if (!child(ext_list, "ext")) impl_->root.remove_child(ext_list);
    }
}

// Adds one drop-down rule with its choices written into the rule itself. Existing rules stay; a
// caller who wants to replace them calls clear_data_validations first.
void EditableSheet::add_list_validation(const ListValidation& v) {
    pugi::xml_node list = child(impl_->root, "dataValidations");
    if (!list) {
        pugi::xml_node before;
        // Stops at the first element that must follow the validations. The order of worksheet
        // children is fixed by the schema, and spreadsheet programs may report a file that breaks
        // it as damaged.
        for (pugi::xml_node n = impl_->root.first_child(); n && !before; n = n.next_sibling()) {
            if (n.type() != pugi::node_element) continue;
            std::string_view ln = local_name(n.name());
            if (std::find(AFTER_VALIDATIONS.begin(), AFTER_VALIDATIONS.end(), ln) != AFTER_VALIDATIONS.end()) before = n;
        }
        const std::string name = impl_->el("dataValidations");
        list = before ? impl_->root.insert_child_before(name.c_str(), before) : impl_->root.append_child(name.c_str());
        list.append_attribute("count") = 0;
    }
    // The list is a string literal in formula syntax: quoted as a whole, separated by commas, with
    // inner quotes doubled. The choices Yes and 5" pipe give "Yes,5"" pipe".
    std::string formula = "\"";
    for (size_t i = 0; i < v.choices.size(); ++i) {
        if (i) formula += ',';
        for (char ch : v.choices[i]) {
            if (ch == '"') formula += '"';
            formula += ch;
        }
    }
    formula += '"';
    pugi::xml_node dv = list.append_child(impl_->el("dataValidation").c_str());
    dv.append_attribute("type") = "list";
    // "stop" is the schema's default and can be left out.
    if (v.error_style != "stop") dv.append_attribute("errorStyle") = v.error_style.c_str();
    dv.append_attribute("allowBlank") = v.allow_blank ? "1" : "0";
    dv.append_attribute("showErrorMessage") = v.show_error ? "1" : "0";
    if (!v.error_title.empty()) dv.append_attribute("errorTitle") = v.error_title.c_str();
    if (!v.error_text.empty()) dv.append_attribute("error") = v.error_text.c_str();
    dv.append_attribute("sqref") = v.sqref.c_str();
    dv.append_child(impl_->el("formula1").c_str()).text().set(formula.c_str());
    // Counted from the elements present instead of adding one to the stored number, so a missing
    // or wrong count in the source file is put right as well.
    int count = 0;
    for (pugi::xml_node n = list.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element && local_name(n.name()) == "dataValidation") ++count;
    if (!list.attribute("count")) list.append_attribute("count");
    list.attribute("count").set_value(count);
}

// ---- editor

struct WorkbookEditor::Impl {
    fs::path path;
    std::unique_ptr<detail::Package> package;
    detail::WorkbookInfo info;
    std::string sheet_part;
    std::unique_ptr<EditableSheet> sheet;
};

// Opens the package behind an editor or a row clearer and names its active
// worksheet part; a sheet that is not a worksheet (a chart sheet) is refused.
template <class EditImpl>
const auto& open_active_sheet(EditImpl& impl, const fs::path& path) {
    impl.path = path;
    impl.package = std::make_unique<detail::Package>(path);
    impl.info = detail::read_workbook_info(*impl.package);
    // The returned reference points into impl.info, so it holds only while info is not assigned
    // again.
    const auto& entry = impl.info.sheets.at(impl.info.active);
    if (entry.part.empty())
        throw AppError(fmt::format("任务表格“{}”的当前工作表不是普通工作表。", path_text(path.filename())));
    // The archive's own spelling of the name is needed, since build_package looks entries up by
    // exact match.
    impl.sheet_part = impl.package->stored_name(entry.part);
    return entry;
}

WorkbookEditor::WorkbookEditor(const fs::path& path) : impl_(std::make_unique<Impl>()) {
    detail::reading(path, [&] {
        const auto& entry = open_active_sheet(*impl_, path);
        auto sheet_impl = std::make_unique<EditableSheet::Impl>();
        sheet_impl->name = entry.name;
        sheet_impl->info = &impl_->info;
        // Parsed in place: the tree points into this buffer, which lives as long.
        sheet_impl->source = impl_->package->read_part(entry.part);
        const pugi::xml_parse_result parsed = sheet_impl->doc.load_buffer_inplace(
            sheet_impl->source.data(), sheet_impl->source.size(), detail::EDIT_PARSE_FLAGS);
        // Checked first, because the general test below is also true when memory runs out and
        // would report it as a bad file.
        if (parsed.status == pugi::status_out_of_memory) impl_->package->out_of_memory();
        if (!parsed) impl_->package->fail();
        sheet_impl->index(*impl_->package);
        impl_->sheet.reset(new EditableSheet(std::move(sheet_impl)));
    });
}

WorkbookEditor::~WorkbookEditor() = default;

const fs::path& WorkbookEditor::path() const { return impl_->path; }
bool WorkbookEditor::date1904() const { return impl_->info.date1904; }
EditableSheet& WorkbookEditor::active_sheet() { return *impl_->sheet; }

void WorkbookEditor::save() { save_as(impl_->path); }

namespace {

// Does not return, so code after a failed check can rely on the check having passed.
[[noreturn]] void write_failed(const fs::path& target, const std::string& why) {
    throw AppError(fmt::format("任务表格保存失败：{}：{}", path_text(target.filename()), why));
}

// The text is copied out before zip_error_fini releases what the error holds.
std::string zip_message(zip_error_t* error) {
    std::string m = detail::zip_reason(error);
    zip_error_fini(error);
    return m;
}

// Drops the calculation chain, which must not name cells whose formulas
// were removed; the spreadsheet program rebuilds it.
void drop_calc_chain(const detail::Package& package, const detail::WorkbookInfo& info,
                     std::map<std::string, std::string>& replaced, std::set<std::string>& removed) {
    // The relationships of a part live in a _rels folder beside it: "xl/workbook.xml" gives
    // "xl/_rels/workbook.xml.rels", and a part at the top level gives "_rels/workbook.xml.rels".
    const std::string wb_rels = [&] {
        size_t slash = info.workbook_part.rfind('/');
        std::string folder = slash == std::string::npos ? std::string() : info.workbook_part.substr(0, slash + 1);
        std::string file = slash == std::string::npos ? info.workbook_part : info.workbook_part.substr(slash + 1);
        return folder + "_rels/" + file + ".rels";
    }();
    std::string rels_xml = package.read_optional(wb_rels);
    if (rels_xml.empty()) return;
    pugi::xml_document rels;
    if (!rels.load_buffer(rels_xml.data(), rels_xml.size(), detail::EDIT_PARSE_FLAGS)) return;
    std::string chain_part;
    for (pugi::xml_node r = rels.document_element().first_child(); r;) {
        pugi::xml_node next = r.next_sibling();
        std::string_view type = r.attribute("Type").value();
        if (type.size() >= CALC_CHAIN_TYPE_SUFFIX.size() &&
            type.substr(type.size() - CALC_CHAIN_TYPE_SUFFIX.size()) == CALC_CHAIN_TYPE_SUFFIX) {
            chain_part = detail::resolve_target(info.workbook_part, r.attribute("Target").value());
            rels.document_element().remove_child(r);
        }
        r = next;
    }
    // Nothing has been changed so far if no chain was found. Otherwise the relationship, the part
    // and its content type entry have to go together, since a remaining mention would point to a
    // part that is no longer there.
    if (chain_part.empty()) return;
    replaced[package.stored_name(wb_rels)] = serialize(rels);
    removed.insert(package.stored_name(chain_part));
    std::string types_xml = package.read_optional("[Content_Types].xml");
    pugi::xml_document types;
    if (!types_xml.empty() && types.load_buffer(types_xml.data(), types_xml.size(), detail::EDIT_PARSE_FLAGS)) {
        for (pugi::xml_node o = types.document_element().first_child(); o;) {
            pugi::xml_node next = o.next_sibling();
            std::string part = o.attribute("PartName").value();
            // Content types name parts with a leading slash: "/xl/calcChain.xml" has to match
            // "xl/calcChain.xml". Case is ignored, as part names in such packages are not case
            // sensitive.
            if (!part.empty() && part[0] == '/') part.erase(0, 1);
            if (local_name(o.name()) == "Override" && strcasecmp(part.c_str(), chain_part.c_str()) == 0)
                types.document_element().remove_child(o);
            o = next;
        }
        replaced[package.stored_name("[Content_Types].xml")] = serialize(types);
    }
}

}  // namespace

namespace detail {

// Walks the entries of the opened archive in order, leaving out the removed ones and swapping in
// the replaced ones. Keys in both collections must equal the stored entry names; a key in replaced
// that matches no entry adds nothing.
std::string build_package(const Package& package, const std::map<std::string, std::string>& replaced,
                          const std::set<std::string>& removed, const fs::path& target) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) write_failed(target, zip_message(&error));
    zip_t* out = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!out) {
        zip_source_free(buffer);
        write_failed(target, zip_message(&error));
    }
    // zip_close releases the archive's hold on the buffer. This extra reference keeps the finished
    // bytes readable afterwards and must be given up on every way out.
    zip_source_keep(buffer);
    // For use only while the archive is open: zip_discard drops the archive's reference without
    // writing, and zip_source_free drops the one kept above.
    auto abandon = [&](const std::string& why) {
        zip_discard(out);
        zip_source_free(buffer);
        write_failed(target, why);
    };
    zip_t* in = package.archive();
    zip_int64_t count = zip_get_num_entries(in, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(in, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!name) abandon(detail::zip_reason(zip_get_error(in)));
        if (removed.count(name)) continue;
        zip_source_t* source = nullptr;
        auto it = replaced.find(name);
        if (it != replaced.end()) {
            // The source refers to the string without copying it, and the data is read only in
            // zip_close, so the map must stay alive and unchanged until then.
            source = zip_source_buffer(out, it->second.data(), it->second.size(), 0);
        } else {
            // Every other part is copied as stored, still compressed.
            source = zip_source_zip(out, in, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED, 0, -1);
        }
        if (!source) abandon(detail::zip_reason(zip_get_error(out)));
        zip_int64_t index = zip_file_add(out, name, source, ZIP_FL_ENC_UTF_8);
        // A successful add hands the source over to the archive; after a failed one it still
        // belongs to this function.
        if (index < 0) {
            zip_source_free(source);
            abandon(detail::zip_reason(zip_get_error(out)));
        }
        // The fastest level: a task sheet is rewritten on every cleared row
        // and the size barely differs.
        if (it != replaced.end()) zip_set_file_compression(out, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    }
    // The actual reading and compressing happens here, so errors in the input can surface this
    // late. A failed close leaves the archive open, which is why abandon may still be used.
    if (zip_close(out) != 0) {
        std::string why = detail::zip_reason(zip_get_error(out));
        abandon(why);
    }
    std::string bytes;
    zip_stat_t st;
    zip_stat_init(&st);
    // The archive is gone by now, so failures from here on free only the buffer.
    if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0) {
        zip_source_free(buffer);
        write_failed(target, "zip");
    }
    bytes.resize(static_cast<size_t>(st.size));
    zip_int64_t got = zip_source_read(buffer, bytes.data(), st.size);
    zip_source_close(buffer);
    zip_source_free(buffer);
    // A short read would yield a cut-off workbook, so it counts as a failure and the target stays
    // untouched.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) write_failed(target, "zip");
    return bytes;
}

void write_and_rename(const fs::path& target, const std::string& bytes) {
    // The target keeps its permissions; the temporary sibling never ends in
    // ".xlsx", so no task list ever shows a half-written workbook.
    try {
        replace_file(target, bytes);
    } catch (const FileReplaceError& e) {
        // A locked target gets its own message, because the user can resolve it by closing the
        // file.
        if (e.locked())
            throw AppError(fmt::format("任务表格“{}”无法写入：没有访问权限。如果它正在表格软件中打开，请保存并关闭后重试。",
                                       path_text(target.filename())));
        write_failed(target, system_reason(e.code()));
    }
}

}  // namespace detail

// finish comes first, as it still alters the tree that is serialized next. The path of the editor
// does not change, so a later save goes to the file that was opened.
void WorkbookEditor::save_as(const fs::path& target) {
    EditableSheet::Impl& sheet = *impl_->sheet->impl_;
    sheet.finish();
    std::map<std::string, std::string> replaced;
    std::set<std::string> removed;
    // The reserve is the original size plus 1 MiB for added cells, which usually spares the string
    // from growing while it is written.
    replaced[impl_->sheet_part] = serialize(sheet.doc, sheet.source.size() + (1u << 20));
    if (sheet.removed_formula) drop_calc_chain(*impl_->package, impl_->info, replaced, removed);
    const std::string bytes = detail::build_package(*impl_->package, replaced, removed, target);
    detail::write_and_rename(target, bytes);
}

// ---- row clearer

struct RowClearer::Impl {
    fs::path path;
    std::unique_ptr<detail::Package> package;
    detail::WorkbookInfo info;
    std::string sheet_part;
    detail::PartBuffer xml;
    // Offsets into xml with the end exclusive. They stay valid because xml is never modified;
    // edits are only spliced into a copy in save.
    std::map<int, std::pair<size_t, size_t>> ranges;  // rows seen: byte range
    // Holds the byte range and new text of one row; a later successful clear_row takes its place.
    std::optional<std::pair<std::pair<size_t, size_t>, std::string>> replacement;
};

RowClearer::RowClearer(const fs::path& path) : impl_(std::make_unique<Impl>()) {
    detail::reading(path, [&] {
        const auto& entry = open_active_sheet(*impl_, path);
        impl_->xml = impl_->package->read_part(entry.part);
        // Only a quick text test, since nothing is parsed here; damage inside the rows comes to
        // light during the scan.
        if (impl_->xml.view().find("worksheet") == std::string_view::npos) impl_->package->fail();
    });
}

RowClearer::~RowClearer() = default;

void RowClearer::for_each_row(const std::function<bool(const Row&)>& visit) {
    try {
        detail::reading(impl_->path, [&] {
            detail::scan_sheet_row_ranges(impl_->xml.view(), impl_->info, [&](Row& row, size_t begin, size_t end) {
                // Recorded before visit is called, so a row that visit has seen can be cleared.
                // Rows the scan does not reach have no range.
                impl_->ranges[row.number] = {begin, end};
                return visit(row);
            });
        });
    } catch (const detail::ScanError&) {
        impl_->package->fail();
    }
}

// Prepares the change in memory; the file is written only by save. False means that the row was
// not visited or that cleared_row_text gave no replacement, and any earlier replacement then stays
// as it was.
bool RowClearer::clear_row(int row_number) {
    auto it = impl_->ranges.find(row_number);
    if (it == impl_->ranges.end()) return false;
    const auto [begin, end] = it->second;
    std::optional<std::string> text;
    try {
        text = detail::cleared_row_text(impl_->xml.view().substr(begin, end - begin));
    } catch (const detail::ScanError&) {
        impl_->package->fail();
    }
    if (!text) return false;
    impl_->replacement = std::make_pair(it->second, std::move(*text));
    return true;
}

// Joins the XML before the row, the new text and the XML after it. With 1000 bytes, range 400 to
// 460 and 20 bytes of new text, the result is 400 + 20 + 540 = 960 bytes. Without a replacement
// the sheet is written unchanged.
void RowClearer::save() {
    const std::string_view xml = impl_->xml.view();
    std::string sheet;
    if (impl_->replacement) {
        const auto& [range, text] = *impl_->replacement;
        sheet.reserve(xml.size() + text.size());
        sheet.append(xml.substr(0, range.first));
        sheet.append(text);
        sheet.append(xml.substr(range.second));
    } else {
        sheet.assign(xml);
    }
    std::map<std::string, std::string> replaced;
    replaced[impl_->sheet_part] = std::move(sheet);
    const std::string bytes = detail::build_package(*impl_->package, replaced, {}, impl_->path);
    detail::write_and_rename(impl_->path, bytes);
}

}  // namespace orvane::xlsx
