/*
 * Keeps a list of confirmed works per profile folder, one JSON object per line. A writer locks a
 * companion file, reads the list again, then either appends one line or replaces the file with the
 * newest entries. Readers take no lock and rely on parse, which accepts only lines ended by a
 * newline and skips damaged ones. The two lookups work on the parsed list, oldest first.
 */
#include "publishing/account_works.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/digest.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/file_lock.h"
#include "platform/file_replace.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace fs = std::filesystem;

namespace orvane {

namespace {

constexpr std::size_t MAX_LINE_BYTES = std::size_t{8} << 10;
// A file far beyond its bound is damage; it is not read into memory.
constexpr std::size_t MAX_FILE_BYTES = std::size_t{32} << 20;

// Adds to the file name, giving "x.works.lock" for "x.works". The lock needs a file of its own
// because a rewrite replaces the works file.
fs::path lock_of(const fs::path& path) {
    fs::path p = path;
    p += ".lock";
    return p;
}

// The keys must stay the same as those parse reads; a line without a marker is skipped there.
Json line_of(const ConfirmedWork& w) {
    return Json{{"marker", w.marker}, {"occurrence", w.occurrence}, {"sheet", w.sheet}, {"generation", w.generation},
                {"row", w.row},       {"started_at", w.started_at}, {"at", w.at}};
}

std::vector<ConfirmedWork> parse(const std::string& text) {
    std::vector<ConfirmedWork> works;
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) return works;
    size_t pos = 0;
    // `end` is the last newline, so while pos <= end the find below always succeeds and nl is
    // never npos. Text after `end` is a torn line and is not read.
    while (pos <= end) {
        const size_t nl = text.find('\n', pos);
        const std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        std::optional<Json> parsed = read_json(line, {MAX_LINE_BYTES});
        if (!parsed || !parsed->is_object()) continue;
        ConfirmedWork w;
        w.marker = json_text(*parsed, "marker");
        if (w.marker.empty()) continue;
        long long occurrence = json_int(*parsed, "occurrence", 1);
        long long row = json_int(*parsed, "row", -1);
        // Clamped while still long long, so the narrowing to int cannot overflow. An occurrence of
        // 0 becomes 1, and a row of -7 becomes -1.
        w.occurrence = static_cast<int>(std::clamp<long long>(occurrence, 1, 1000000));
        w.row = static_cast<int>(std::clamp<long long>(row, -1, 100000000));
        w.sheet = json_text(*parsed, "sheet");
        w.generation = json_text(*parsed, "generation");
        const double started = json_real(*parsed, "started_at");
        const double at = json_real(*parsed, "at");
        w.started_at = std::isfinite(started) ? started : 0;
        w.at = std::isfinite(at) ? at : 0;
        works.push_back(std::move(w));
    }
    return works;
}

std::string read_text(const fs::path& path) {
    std::string text;
    // An error, such as a missing file, gives empty text, so callers see no works.
    if (read_whole_file(path, text, MAX_FILE_BYTES)) return {};
    return text;
}

}  // namespace

fs::path account_works_path(const fs::path& app_dir, const std::string& profile_dir) {
    // The profile folder is the platform account: a renamed account keeps
    // its works. The name carries only the digest of the folder.
    std::error_code ec;
    fs::path absolute = fs::absolute(path_from_text(profile_dir), ec);
    if (ec) absolute = path_from_text(profile_dir);
    // Normalising and case folding make different spellings of a folder share one file: "a/./Shop"
    // and "a/shop" give the same digest.
    const std::string key = case_fold(path_text(absolute.lexically_normal()));
    return app_dir / "assets" / ACCOUNT_WORKS_FOLDER / path_from_text(sha256_hex(key).substr(0, 32) + ".works");
}

std::vector<ConfirmedWork> read_account_works(const fs::path& path) { return parse(read_text(path)); }

std::map<std::string, int> known_work_markers(const std::vector<ConfirmedWork>& works) {
    std::map<std::string, int> known;
    // Takes the highest occurrence instead of counting lines, so a work recorded twice does not
    // raise the figure. Occurrences 1 and 3 of a marker give 3.
    for (const ConfirmedWork& w : works) known[w.marker] = std::max(known[w.marker], w.occurrence);
    return known;
}

// Searches from the newest entry back and allows under a millisecond of difference in the start
// time. The pointer refers into `works` and is valid only while that vector is unchanged.
const ConfirmedWork* work_of_attempt(const std::vector<ConfirmedWork>& works, const std::string& sheet,
                                     const std::string& generation, int row, double started_at) {
    for (auto it = works.rbegin(); it != works.rend(); ++it)
        if (it->row == row && it->sheet == sheet && it->generation == generation &&
            std::fabs(it->started_at - started_at) < 0.001)
            return &*it;
    return nullptr;
}

void append_account_work(const fs::path& path, const ConfirmedWork& work) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Held until the function returns, so reading, counting and writing are one step for other
    // writers. The wait is limited to ten seconds.
    FileByteLock lock = FileByteLock::acquire(lock_of(path), std::chrono::milliseconds(10000),
                                              "账号作品记录正被另一个进程使用，请稍后重试。");
    const std::string text = read_text(path);
    // Length up to and including the last newline: 3 for "ab\ncd", which leaves the torn "cd" out.
    const size_t complete = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    std::vector<ConfirmedWork> works = parse(text);
    if (works.size() + 1 > MAX_ACCOUNT_WORK_LINES) {
        works.push_back(work);
        std::string kept;
        // With 2000 works on file the new one makes 2001, so copying starts at index 1001 and
        // keeps 1000, the new one last.
        for (size_t i = works.size() > KEPT_ACCOUNT_WORKS ? works.size() - KEPT_ACCOUNT_WORKS : 0; i < works.size(); ++i)
            kept += dump_compact(line_of(works[i])) + "\n";
        replace_file(path, kept);
        return;
    }
    AppendOnlyFile file;
    if (std::error_code code = file.open(path, complete))
        throw AppError(fmt::format("无法打开账号作品记录 {}：{}", path_text(path), code.message()));
    if (std::error_code code = file.append(dump_compact(line_of(work)) + "\n"))
        throw AppError(fmt::format("无法写入账号作品记录：{}", code.message()));
    // Zero means there was no complete line, as with a new file. Its folder entry must reach the
    // disk too, or a crash could lose the file despite the synced line.
    if (complete == 0) sync_folder(path.parent_path());
}

}  // namespace orvane
