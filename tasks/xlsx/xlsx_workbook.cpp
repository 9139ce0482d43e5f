// The workbook parts: relationships, the sheet list, shared strings and
// styles, and the read-only Workbook built on them.

#include "tasks/xlsx/xlsx_internal.h"

#include "common/app_error.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <thread>

namespace fs = std::filesystem;

namespace orvane::xlsx {

namespace detail {

// ---- XML helpers

std::string_view local_name(const char* name) {
    // The result is a view into `name`, so it holds only while that string does. A name without a
    // prefix comes back whole, and the empty name of a null node gives an empty view that matches
    // no element.
    std::string_view n(name);
    size_t colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Looks at direct children only and returns the first match; text and comments between elements
// are passed over. Without a match the null node tests false, which is why callers can declare the
// result inside an `if`.
pugi::xml_node child(pugi::xml_node node, std::string_view local) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
    return {};
}

std::string resolve_target(const std::string& source_part, const std::string& target) {
    std::string path;
    // A leading slash makes the target relative to the package root, where part names are stored
    // without that slash. Any other target starts from the folder of the source part, which is
    // empty for a part at the root.
    if (!target.empty() && target[0] == '/') {
        path = target.substr(1);
    } else {
        size_t slash = source_part.rfind('/');
        path = (slash == std::string::npos ? std::string() : source_part.substr(0, slash + 1)) + target;
    }
    // The path is rebuilt segment by segment: from "xl/worksheets/sheet1.xml" the target
    // "../media/a.png" gives "xl", "worksheets", "..", "media", "a.png", and the ".." drops
    // "worksheets", leaving "xl/media/a.png".
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            // A ".." with nothing left to drop is ignored, so the result never climbs above the
            // package root.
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

std::string string_item_text(pugi::xml_node item) {
    std::string out;
    for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view n = local_name(c.name());
        if (n == "t") {
            out += c.child_value();
        } else if (n == "r") {
            pugi::xml_node t = child(c, "t");
            if (t) out += t.child_value();
        }
    }
    // Text is gathered in document order from both plain and rich items first, then decoded in a
    // single pass. Decoding a second time could turn an escaped literal "_x" into a character.
    return decode_escapes(out);
}

// ---- workbook parts

namespace {

struct Relationship {
    std::string type;
    std::string target;
};

// Maps relationship ids to targets already resolved to part names. A missing relationships part is
// not an error and gives an empty map, while one that does not parse fails the whole workbook. If
// an id occurs twice, the later entry wins.
std::map<std::string, Relationship> read_relationships(const Package& package, const std::string& rels_part,
                                                       const std::string& source_part) {
    std::map<std::string, Relationship> out;
    std::string xml = package.read_optional(rels_part);
    if (xml.empty()) return out;
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), READ_PARSE_FLAGS)) package.fail();
    for (pugi::xml_node r = doc.document_element().first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
        // An external target is an address outside the package, so resolving it to a part name
        // would be meaningless.
        if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
        out[r.attribute("Id").value()] = {r.attribute("Type").value(),
                                          resolve_target(source_part, r.attribute("Target").value())};
    }
    return out;
}

// Relationship types are long URIs whose leading part differs between the transitional and strict
// forms of the format, so only the ending is compared. Callers include the slash in the suffix to
// match a whole last segment.
bool type_ends_with(const std::string& type, std::string_view suffix) {
    return type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The relationships of a part sit in a "_rels" folder beside it: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels".
std::string rels_part_of(const std::string& part) {
    size_t slash = part.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
    return folder + "_rels/" + file + ".rels";
}

bool xml_true(pugi::xml_attribute a) {
    std::string_view v = a.value();
    return v == "1" || v == "true";
}

}  // namespace

// The order follows the package's own links: the root relationships name the workbook part, and
// that part's relationships name the sheets, shared strings and styles. The sheet list needs
// `rels` to be filled first, because a sheet element carries only a relationship id.
WorkbookInfo read_workbook_info(const Package& package) {
    WorkbookInfo info;
    // The customary location, kept when the root relationships name no office document.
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
            // The relationship id is a namespaced attribute whose prefix is up to the writer, so
            // it is found by local name. "sheetId" is a different local name and does not match.
            for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute())
                if (local_name(a.name()) == "id") id = a.value();
            auto it = rels.find(id);
            // Chart sheets and dialog sheets carry no cells; they still count
            // for the active tab index.
            SheetEntry entry{s.attribute("name").value(), it == rels.end() ? std::string() : it->second.target};
            // An empty part name is the mark for a sheet without cells; the row readers test for
            // it and return no rows instead of opening a part.
            if (it != rels.end() && !type_ends_with(it->second.type, "/worksheet")) entry.part.clear();
            info.sheets.push_back(std::move(entry));
        }
    }
    // With at least one sheet guaranteed here, the default active index 0 is valid.
    if (info.sheets.empty()) package.fail();
    if (pugi::xml_node views = child(root, "bookViews")) {
        if (pugi::xml_node view = child(views, "workbookView")) {
            long tab = view.attribute("activeTab").as_int(0);
            // An index outside the list leaves the first sheet active: with three sheets, 2 is
            // accepted, while 3 or -1 is ignored.
            if (tab > 0 && static_cast<size_t>(tab) < info.sheets.size()) info.active = static_cast<size_t>(tab);
        }
    }

    if (shared_part.empty() && package.has("xl/sharedStrings.xml")) shared_part = "xl/sharedStrings.xml";
    if (!shared_part.empty()) {
        try {
            // The buffer is a temporary that lives until the end of this full expression, so its
            // view holds during the scan; the resulting list owns its strings. If the named part
            // is absent, the default empty list stays and the pointer is never null.
            if (package.has(shared_part)) info.shared_strings = std::make_shared<const std::vector<std::string>>(
                    scan_shared_strings(package.read_part(shared_part).view()));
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
            auto date_style = [](bool date, bool time_of_day) {
                return !date ? DateStyle::None : time_of_day ? DateStyle::TimeOfDay : DateStyle::DateTime;
            };
            // Custom formats must be collected before the cell styles below, which refer to them
            // by number. A number defined here takes precedence over the built-in meaning of the
            // same number.
            std::map<int, DateStyle> custom;
            if (pugi::xml_node fmts = child(ss, "numFmts"))
                for (pugi::xml_node f = fmts.first_child(); f; f = f.next_sibling())
                    if (f.type() == pugi::node_element && local_name(f.name()) == "numFmt") {
                        const char* code = f.attribute("formatCode").value();
                        custom[f.attribute("numFmtId").as_int(-1)] =
                            date_style(is_date_format(code), is_time_of_day_format(code));
                    }
            if (pugi::xml_node xfs = child(ss, "cellXfs")) {
                for (pugi::xml_node xf = xfs.first_child(); xf; xf = xf.next_sibling()) {
                    if (xf.type() != pugi::node_element || local_name(xf.name()) != "xf") continue;
                    int id = xf.attribute("numFmtId").as_int(0);
                    auto it = custom.find(id);
                    // One entry is added for every xf element, date or not, because a cell's style
                    // number is a position in this list. Leaving one out would shift the meaning
                    // of all later styles.
                    info.date_styles.push_back(it != custom.end() ? it->second
                                                                  : date_style(is_builtin_date_format(id),
                                                                               is_builtin_time_of_day_format(id)));
                }
            }
        }
    }
    return info;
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
    // Null pointers tell an absent element from one that is present but empty. A missing style
    // attribute counts as style 0.
    return cell_from_parts(c.attribute("t").value(), c.attribute("s").as_uint(0), v ? &value : nullptr,
                           is ? &inline_text : nullptr, info);
}

}  // namespace detail

// ---- reader

struct Workbook::Impl {
    // Both members are filled by `open` before a Workbook exists, so the methods use them without
    // checking.
    std::unique_ptr<detail::Package> package;
    detail::WorkbookInfo info;
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Impl is complete only in this file, so the operations that may destroy one are defaulted here.
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

Workbook Workbook::open(const fs::path& path) {
    // The guard covers opening the package as well as parsing its parts, so running out of memory
    // in either is reported with the file's path.
    return detail::reading(path, [&] {
        auto impl = std::make_unique<Impl>();
        impl->package = std::make_unique<detail::Package>(path);
        impl->info = detail::read_workbook_info(*impl->package);
        return Workbook(std::move(impl));
    });
}

std::vector<std::string> Workbook::sheet_names() const {
    std::vector<std::string> out;
    for (const auto& s : impl_->info.sheets) out.push_back(s.name);
    return out;
}

size_t Workbook::active_sheet_index() const { return impl_->info.active; }
bool Workbook::date1904() const { return impl_->info.date1904; }

int Workbook::for_each_row(size_t index, const std::function<void(Row&)>& visit) const {
    // The visitor runs inside the guard too, so a std::bad_alloc thrown while it stores a row is
    // also reported as this workbook exhausting memory.
    return detail::reading(impl_->package->path(), [&] { return for_each_row_unguarded(index, visit); });
}

int Workbook::for_each_row_unguarded(size_t index, const std::function<void(Row&)>& visit) const {
    // `at` throws std::out_of_range for an index past the sheet list.
    const auto& entry = impl_->info.sheets.at(index);
    if (entry.part.empty()) return 0;
    const detail::PartBuffer part = impl_->package->read_part(entry.part);
    const std::string_view xml = part.view();
    if (xml.find("worksheet") == std::string::npos) impl_->package->fail();
    int max_column = 0;
    try {
        detail::scan_sheet_rows(xml, impl_->info, [&](Row& row) {
            // The width is taken before the visitor runs, because the visitor may move the cells
            // out of the row.
            max_column = std::max(max_column, row.last_column());
            visit(row);
        });
    } catch (const detail::ScanError&) {
        impl_->package->fail();
    }
    return max_column;
}

int Workbook::for_each_row_parallel(size_t index, size_t parts, const std::function<void(size_t, Row&)>& visit,
                                    size_t* parts_used) const {
    return detail::reading(impl_->package->path(),
                           [&] { return for_each_row_parallel_unguarded(index, parts, visit, parts_used); });
}

int Workbook::for_each_row_parallel_unguarded(size_t index, size_t parts,
                                              const std::function<void(size_t, Row&)>& visit,
                                              size_t* parts_used) const {
    const auto& entry = impl_->info.sheets.at(index);
    if (parts_used) *parts_used = 1;
    if (entry.part.empty()) return 0;
    const detail::PartBuffer part = impl_->package->read_part(entry.part);
    const std::string_view xml = part.view();
    if (xml.find("worksheet") == std::string::npos) impl_->package->fail();
    // Below a few megabytes a thread costs more than it saves.
    constexpr size_t MIN_BYTES_PER_PART = 1u << 20;
    // Each part should have at least a mebibyte of XML: a sheet of 3.5 MiB asked for 8 parts gets
    // 3, and one of 500 KiB gets 1.
    parts = std::min(parts, std::max<size_t>(1, xml.size() / MIN_BYTES_PER_PART));
    std::vector<std::string_view> runs = detail::split_sheet_rows(xml, parts);
    // One slot per run lets each thread record its width without a lock. There is at least one
    // slot even without runs, so `widths[0]` and the maximum at the end are valid.
    std::vector<int> widths(std::max<size_t>(1, runs.size()), 0);
    try {
        if (runs.empty()) {
            detail::scan_sheet_rows(xml, impl_->info, [&](Row& row) {
                widths[0] = std::max(widths[0], row.last_column());
                visit(0, row);
            });
        } else {
            // The first row holding cells (normally the header row) is seen
            // before any part starts, so that every part can rely on it; the
            // parts then cover what follows it.
            size_t first_end = std::string_view::npos;
            detail::scan_sheet_row_ranges(xml, impl_->info, [&](Row& row, size_t, size_t end) {
                widths[0] = std::max(widths[0], row.last_column());
                visit(0, row);
                first_end = end;
                return false;
            });
            // No row holds cells, so there is nothing to hand to the parts.
            if (first_end == std::string_view::npos) return widths[0];
            std::vector<std::string_view> rest;
            for (std::string_view run : runs) {
                const size_t run_begin = static_cast<size_t>(run.data() - xml.data());
                const size_t run_end = run_begin + run.size();
                // Offsets are relative to `xml`, into which the runs point. With runs 100–500 and
                // 500–900 and a first row ending at 160, the first run is cut to 160–500 and the
                // second stays whole. A run ending at or before the first row's end is dropped, so
                // that row is not visited twice.
                if (run_end <= first_end) continue;
                rest.push_back(run_begin < first_end ? xml.substr(first_end, run_end - first_end) : run);
            }
            runs = std::move(rest);
            // Dropping runs can only shorten the list, so slot 0 keeps the first row's width and
            // part 0 goes on widening it.
            widths.resize(std::max<size_t>(1, runs.size()), widths[0]);
            std::vector<std::exception_ptr> errors(runs.size());
            std::vector<std::thread> threads;
            for (size_t k = 0; k < runs.size(); ++k) {
                // `k` is captured by value because the loop changes it while threads are running.
                // The visitor is called from several threads at once, with `k` telling it which
                // part a row belongs to; within one part the calls come from a single thread.
                threads.emplace_back([&, k] {
                    try {
                        detail::scan_sheet_part(runs[k], impl_->info, [&](Row& row) {
                            widths[k] = std::max(widths[k], row.last_column());
                            visit(k, row);
                        });
                    } catch (...) {
                        // An exception leaving a thread's function would end the process, so it is
                        // stored in the part's own slot and raised later on the calling thread.
                        errors[k] = std::current_exception();
                    }
                });
            }
            // All threads are joined before anything is rethrown, since they use the buffer and
            // vectors of this function. With several failures, the lowest part number is the one
            // reported; a ScanError then reaches the catch below, and std::bad_alloc the caller's
            // guard.
            for (auto& t : threads) t.join();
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
    return detail::reading(impl_->package->path(), [&] { return read_sheet_unguarded(index); });
}

Sheet Workbook::read_sheet_unguarded(size_t index) const {
    const auto& entry = impl_->info.sheets.at(index);
    // A sheet without cells still comes back under its own name.
    if (entry.part.empty()) return Sheet{entry.name, {}, 0, 0};
    const detail::PartBuffer part = impl_->package->read_part(entry.part);
    const std::string_view xml = part.view();
    if (xml.find("worksheet") == std::string::npos) impl_->package->fail();
    try {
        return detail::scan_sheet(xml, entry.name, impl_->info);
    } catch (const detail::ScanError&) {
        // `fail` does not return, so no result is needed after the catch.
        impl_->package->fail();
    }
}

}  // namespace orvane::xlsx
