#pragma once

// The wizard's shared caption pool: entries typed, imported or written by the
// AI caption client, how a file of them is read and written, and how the pool
// is spread over the videos of a task.

#include "common/json.h"
#include "tasks/task_generation.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// A pool of ten thousand long captions is a few megabytes: a CSV or text
// file beyond this is refused before it is read (an xlsx has the workbook's
// own bounds).
inline constexpr std::size_t MAX_COPY_POOL_FILE_BYTES = std::size_t{64} << 20;

inline constexpr const char* COPY_RULE_MATCH = "按文件名匹配，未匹配则顺序循环";
inline constexpr const char* COPY_RULE_CYCLE = "按顺序循环";
inline constexpr const char* COPY_RULE_RANDOM = "随机分配";

// One pool entry; the file name is empty for a caption tied to no video.
struct CopyEntry {
    std::string filename;
    std::string caption;
    std::string topic;

    bool empty() const { return filename.empty() && caption.empty() && topic.empty(); }
    bool operator==(const CopyEntry&) const = default;
};
using CopyPool = std::vector<CopyEntry>;

// An entry with its three texts trimmed.
CopyEntry make_copy_entry(std::string_view filename, std::string_view caption, std::string_view topic);

// The stored form under "copy_pool": objects "filename", "caption", "topic".
Json copy_pool_to_json(const CopyPool& pool);
// Lenient: entries that are not objects are skipped, texts trimmed, empty
// entries dropped.
CopyPool copy_pool_from_json(const Json& value);

// Import files are UTF-8 as the format wants, but spreadsheet programs on
// Chinese systems save CSV and text as GBK: bytes that are not valid UTF-8 are
// read as GB18030 (a superset of GBK) instead. A leading byte-order mark is
// dropped. Throws AppError when the bytes are neither.
std::string decode_import_text(std::string_view bytes);

// RFC 4180 fields: quoted fields may hold commas, quotes and line breaks;
// lines end with LF or CR LF.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);
// One line without its ending; fields quoted only when needed.
std::string csv_line(const std::vector<std::string>& fields);

// Reads a caption file by its lower-cased extension: ".xlsx" (active sheet,
// header row), ".csv" (header line) or any other as text (one caption per
// non-blank line). Returns the entries with at least one non-empty text, in
// file order. Throws AppError with the operator's message; a table file
// whose header names none of the known columns is refused rather than read
// as empty.
CopyPool import_copy_pool(const std::filesystem::path& path);

// UTF-8 with byte-order mark, CR LF, header "视频文件名", "文案", "话题";
// written to a temporary sibling and renamed over the target.
void export_copy_pool(const std::filesystem::path& path, const CopyPool& pool);

// The last component of a path ('/' and '\' both separate).
std::string copy_file_name(std::string_view path);

// Draws an index below `size` (random rule); the default draws uniformly.
using RandomIndex = std::function<std::size_t(std::size_t size)>;

// Video path (as in `files`) → its caption and topics from the pool under the
// rule. An empty pool gives none.
MediaDefaults copy_defaults_by_media(const CopyPool& pool, const std::vector<std::string>& files,
                                     std::string_view rule, const RandomIndex& random_index = {});

// The pool after an AI run: its entries in their order, those with a file
// name once (a later duplicate replaces the earlier one in the earlier
// place), each result replacing the entry of its file name or added at the
// end. Entries without a file name are kept.
CopyPool merge_generated_copy(const CopyPool& pool, const CopyPool& results);

}  // namespace orvane
