/*
 * Turns caption files into lists of filename, caption and topic entries, writes such lists back
 * out, and spreads them over a task's video files. Import picks a reader by extension: a workbook
 * is opened directly from its path, while CSV and plain text are first read whole and decoded to
 * UTF-8. Every reader, the stored JSON one included, builds its entries through the same trimming
 * helper and leaves out those with no text at all. Assigning captions to videos and merging
 * generated ones work on the finished lists and keep no state between calls.
 */
#include "tasks/copy_pool.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/text.h"
#include "platform/file_replace.h"
#include "platform/text_codecs.h"
#include "tasks/task_sheet_format.h"
#include "tasks/xlsx/xlsx.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <random>

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Accepted header names for each text, in order of preference. The loops over these lists have the
// bound 2 written in, so a third name also needs those bounds changed.
const char* const FILENAME_COLUMNS[] = {"文件名", "视频文件名"};
const char* const CAPTION_COLUMNS[] = {"文案", "视频描述"};
const char* const TOPIC_COLUMNS[] = {"话题", "视频标签"};

// Last decoder tried, so a failure here means that neither encoding fits, and it becomes the
// operator's error.
std::string from_gb18030(std::string_view bytes) {
    std::optional<std::string> text = gb18030_to_utf8(bytes);
    if (!text) throw AppError("文案文件既不是 UTF-8 也不是 GBK 编码，请另存为 UTF-8 后重新导入。");
    return std::move(*text);
}

// Header text → column position; the first occurrence wins.
using HeaderIndex = std::map<std::string, std::size_t>;

HeaderIndex index_headers(const std::vector<std::string>& headers) {
    HeaderIndex index;
    // emplace leaves an existing key alone, which is what keeps the first of two equal headers;
    // assigning through operator[] would keep the last.
    for (std::size_t i = 0; i < headers.size(); ++i) index.emplace(trim(headers[i]), i);
    return index;
}

// One known name from any group is enough: a table with only a caption column is accepted and its
// other texts stay empty.
bool knows_any_column(const HeaderIndex& index) {
    for (const auto* group : {FILENAME_COLUMNS, CAPTION_COLUMNS, TOPIC_COLUMNS})
        for (int i = 0; i < 2; ++i)
            if (index.count(group[i])) return true;
    return false;
}

const char* const MISSING_COLUMNS_TEXT =
    "文案文件第一行没有可识别的列名，请使用：文件名（或视频文件名）、文案（或视频描述）、话题（或视频标签）。";

CopyPool import_xlsx(const fs::path& path) {
    auto workbook = xlsx::Workbook::open(path);
    std::vector<std::string> headers;
    CopyPool pool;
    bool header_read = false;
    HeaderIndex index;
    // Sheet columns, counted from 1, for filename, caption and topic in that order; nullopt when
    // the sheet has no such header.
    std::optional<int> columns[3];
    workbook.for_each_row(workbook.active_sheet_index(), [&](xlsx::Row& row) {
        if (!header_read) {
            header_read = true;
            // The first row delivered must be sheet row 1, so a header placed lower down is
            // refused.
            if (row.number != 1) throw AppError(MISSING_COLUMNS_TEXT);
            for (int c = 1; c <= row.last_column(); ++c) headers.push_back(trim(row.at(c).text));
            index = index_headers(headers);
            if (!knows_any_column(index)) throw AppError(MISSING_COLUMNS_TEXT);
            const char* const* groups[] = {FILENAME_COLUMNS, CAPTION_COLUMNS, TOPIC_COLUMNS};
            // Takes the first listed name that is present and fixes that column for the whole
            // sheet. The index counts from 0 and row.at from 1, hence the + 1: a header in the
            // first cell has index 0 and becomes column 1.
            for (int g = 0; g < 3; ++g)
                for (int i = 0; i < 2 && !columns[g]; ++i)
                    if (auto it = index.find(groups[g][i]); it != index.end()) columns[g] = static_cast<int>(it->second) + 1;
            return;
        }
        std::string texts[3];
        for (int g = 0; g < 3; ++g)
            if (columns[g]) texts[g] = row.at(*columns[g]).text;
        CopyEntry entry = make_copy_entry(texts[0], texts[1], texts[2]);
        if (!entry.empty()) pool.push_back(std::move(entry));
    });
    // The callback never ran, so the sheet delivered no rows; without this check it would import
    // as an empty pool.
    if (!header_read) throw AppError(MISSING_COLUMNS_TEXT);
    return pool;
}

CopyPool import_csv(const std::string& text) {
    auto lines = parse_csv(text);
    if (lines.empty()) throw AppError(MISSING_COLUMNS_TEXT);
    HeaderIndex index = index_headers(lines.front());
    if (!knows_any_column(index)) throw AppError(MISSING_COLUMNS_TEXT);
    // Chooses the column for each line separately: if a line's 文案 cell is empty but its 视频描述 cell
    // is not, the latter is used. The size check covers lines with fewer fields than the header.
    auto first_non_empty = [&](const std::vector<std::string>& line, const char* const* names) {
        for (int i = 0; i < 2; ++i) {
            auto it = index.find(names[i]);
            if (it != index.end() && it->second < line.size() && !line[it->second].empty()) return line[it->second];
        }
        return std::string();
    };
    CopyPool pool;
    for (std::size_t l = 1; l < lines.size(); ++l) {
        const auto& line = lines[l];
        CopyEntry entry = make_copy_entry(first_non_empty(line, FILENAME_COLUMNS), first_non_empty(line, CAPTION_COLUMNS),
                                          first_non_empty(line, TOPIC_COLUMNS));
        if (!entry.empty()) pool.push_back(std::move(entry));
    }
    return pool;
}

CopyPool import_text(const std::string& text) {
    CopyPool pool;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(std::string_view(text).substr(start, end - start));
        if (!line.empty()) pool.push_back(make_copy_entry({}, line, {}));
        // Steps past the line break. At the last line end equals text.size(), so start becomes
        // size + 1 and the loop ends.
        start = end + 1;
    }
    return pool;
}

}  // namespace

CopyEntry make_copy_entry(std::string_view filename, std::string_view caption, std::string_view topic) {
    return CopyEntry{trim(filename), trim(caption), trim(topic)};
}

// The keys must stay the same as those copy_pool_from_json looks up, or stored pools come back
// empty.
Json copy_pool_to_json(const CopyPool& pool) {
    Json out = Json::array();
    for (const auto& e : pool) out.push_back(Json{{"filename", e.filename}, {"caption", e.caption}, {"topic", e.topic}});
    return out;
}

CopyPool copy_pool_from_json(const Json& value) {
    CopyPool pool;
    if (!value.is_array()) return pool;
    // Missing and null values become empty text; other non-strings keep their JSON spelling, so
    // the number 12 is read as "12".
    auto text = [](const Json& row, const char* key) {
        auto it = row.find(key);
        if (it == row.end() || it->is_null()) return std::string();
        if (it->is_string()) return it->get<std::string>();
        return it->dump();
    };
    for (const auto& row : value) {
        if (!row.is_object()) continue;
        CopyEntry entry = make_copy_entry(text(row, "filename"), text(row, "caption"), text(row, "topic"));
        if (!entry.empty()) pool.push_back(std::move(entry));
    }
    return pool;
}

std::string decode_import_text(std::string_view bytes) {
    // The mark is itself valid UTF-8, so it would survive decoding and stick to the first header,
    // which would then match no known name.
    if (starts_with(bytes, UTF8_BOM)) bytes.remove_prefix(UTF8_BOM.size());
    // UTF-8 has to be tested first, because many UTF-8 byte sequences also decode as GB18030, but
    // to the wrong characters.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return from_gb18030(bytes);
}

// Scans once, character by character, with two flags: quoted is true between quotes, and
// field_started is true once the field has had a character or an opening quote. The text a,"b,c"
// gives the fields a and b,c. A quote that comes after other characters of a field is kept as an
// ordinary character.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> line;
    std::string field;
    bool quoted = false;
    bool field_started = false;
    auto end_field = [&] {
        line.push_back(std::move(field));
        // A moved-from string has an unspecified value, so it must be cleared before the next
        // field is appended to it.
        field.clear();
        field_started = false;
    };
    auto end_line = [&] {
        end_field();
        // A line break alone (a trailing or empty line) holds no record.
        if (!(line.size() == 1 && line.front().empty())) lines.push_back(std::move(line));
        line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                // Two quotes inside a quoted field stand for one; the extra step keeps the second
                // from closing the field.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == '"' && !field_started) {
            quoted = true;
            field_started = true;
        } else if (c == ',') {
            end_field();
        } else if (c == '\n') {
            end_line();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // the LF ends the line
        } else {
            field += c;
            field_started = true;
        }
    }
    // Ends a last record that has no line break. A non-empty line matters here for text ending in
    // a comma: "a," still yields a second, empty field.
    if (!field.empty() || field_started || !line.empty()) end_line();
    return lines;
}

std::string csv_line(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        const std::string& f = fields[i];
        // Only these four characters force quoting; inner quotes are then doubled, so a"b is
        // written as "a""b", which parse_csv turns back into a"b.
        if (f.find_first_of(",\"\r\n") == std::string::npos) {
            out += f;
            continue;
        }
        out += '"';
        out += replace_all(f, "\"", "\"\"");
        out += '"';
    }
    return out;
}

CopyPool import_copy_pool(const fs::path& path) {
    const std::string extension = to_lower_ascii(path_text(path.extension()));
    if (extension == ".xlsx") return import_xlsx(path);
    std::string bytes;
    if (auto ec = read_whole_file(path, bytes, MAX_COPY_POOL_FILE_BYTES)) {
        if (ec == std::errc::file_too_large)
            throw AppError(fmt::format("文案文件 {} 超过 {} MB，不像是文案文件，没有导入。", path_text(path.filename()),
                                       MAX_COPY_POOL_FILE_BYTES >> 20));
        throw AppError(fmt::format("无法读取文案文件：{}（{}）", path_text(path.filename()), system_reason(ec)));
    }
    std::string text = decode_import_text(bytes);
    return extension == ".csv" ? import_csv(text) : import_text(text);
}

void export_copy_pool(const fs::path& path, const CopyPool& pool) {
    std::string out(UTF8_BOM);
    // These names all appear in the accepted header lists, so an exported file can be imported
    // again.
    out += csv_line({"视频文件名", "文案", "话题"});
    out += "\r\n";
    for (const auto& e : pool) {
        out += csv_line({e.filename, e.caption, e.topic});
        out += "\r\n";
    }
    replace_file(path, out);
}

std::string copy_file_name(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

MediaDefaults copy_defaults_by_media(const CopyPool& pool, const std::vector<std::string>& files,
                                     std::string_view rule, const RandomIndex& random_index) {
    MediaDefaults out;
    // Also protects the code below, where size - 1 and % pool.size() need at least one entry.
    if (pool.empty()) return out;
    // Case-folded file name to pool position. Plain assignment lets the last of several entries
    // with the same name win.
    std::map<std::string, std::size_t> by_name;
    for (std::size_t i = 0; i < pool.size(); ++i)
        if (!pool[i].filename.empty()) by_name[case_fold(pool[i].filename)] = i;
    RandomIndex draw = random_index;
    std::mt19937_64 engine{std::random_device{}()};
    // Used only when the caller passes no function. It holds the engine by reference, so it must
    // not outlive this call.
    if (!draw) draw = [&engine](std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(engine); };
    const bool match = rule == COPY_RULE_MATCH;
    const bool random = rule == COPY_RULE_RANDOM;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::optional<std::size_t> chosen;
        if (match) {
            auto it = by_name.find(case_fold(copy_file_name(files[i])));
            if (it != by_name.end()) chosen = it->second;
        }
        // Reached by files without a match too. Cycling uses the file's place in the whole list:
        // with 3 entries, the file at index 4 gets entry 1, whether or not earlier files were
        // matched. The modulo on the draw keeps a caller's index inside the pool.
        if (!chosen) chosen = random ? draw(pool.size()) % pool.size() : i % pool.size();
        const CopyEntry& entry = pool[*chosen];
        out[files[i]] = SheetDefaults{{CAPTION_HEADER, entry.caption}, {TAGS_HEADER, entry.topic}};
    }
    return out;
}

// Rebuilds the pool in order, with position remembering where each file name landed; those indexes
// stay valid because out only grows at its end. For example, a pool of a, an unnamed entry and a
// again, merged with results for b and a, gives the result for a first, then the unnamed entry,
// then b.
CopyPool merge_generated_copy(const CopyPool& pool, const CopyPool& results) {
    CopyPool out;
    std::map<std::string, std::size_t> position;
    auto put = [&](const CopyEntry& entry) {
        auto [it, added] = position.emplace(entry.filename, out.size());
        if (added) {
            out.push_back(entry);
        } else {
            out[it->second] = entry;
        }
    };
    // Entries without a file name are what the operator typed or imported
    // for every video: they stay where they were.
    for (const auto& e : pool) {
        if (e.filename.empty()) {
            out.push_back(e);
        } else {
            put(e);
        }
    }
    // Results without a file name are dropped, since there is no entry they could replace.
    for (const auto& r : results)
        if (!r.filename.empty()) put(r);
    return out;
}

}  // namespace orvane
