#include "tasks/task_generation.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/file_replace.h"
#include "platform/folder_listing.h"
#include "platform/paths.h"
#include "common/text.h"
#include "tasks/platform_config.h"
#include "tasks/task_service.h"
#include "tasks/task_settings.h"
#include "tasks/xlsx/xlsx.h"
#include "tasks/xlsx/xlsx_internal.h"
#include "tasks/xlsx_writer_reason.h"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane {

namespace {

const auto& SHEET_HEADERS = TASK_HEADERS;
// Zero-based positions in SHEET_HEADERS. New rows are filled by these numbers while the header row
// is written from the list, so both must change together or values land under the wrong header.
constexpr size_t COL_ACCOUNT = 0;
constexpr size_t COL_MEDIA = 1;
constexpr size_t COL_MUSIC = 5;
constexpr size_t COL_TIME = 6;
constexpr size_t COL_TYPE = 7;

std::string lower_extension(const fs::path& p) { return to_lower_ascii(path_text(p.extension())); }

// The comparison is exact after lower-casing the file's extension, so the list must hold
// lower-case entries with their leading dot.
bool has_extension(const std::string& path, const std::vector<std::string>& extensions) {
    std::string ext = lower_extension(path_from_text(path));
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// The same test on a path's text, without building a path: a folder scan
// asks it for every file of the tree. A name that starts with its only dot
// (".mp4") has no extension, as for a path.
bool is_video_name(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 8) return false;
    const std::string ext = to_lower_ascii(std::string_view(name).substr(dot));
    return std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), ext) != VIDEO_EXTENSIONS.end();
}

// Returns -1 for a header the sheet does not have; is_default_column then turns it away, so
// unknown defaults are ignored.
int header_column(const std::string& header) {
    for (size_t i = 0; i < SHEET_HEADERS.size(); ++i)
        if (header == SHEET_HEADERS[i]) return static_cast<int>(i);
    return -1;
}

// Account and media path identify a row; defaults never replace them.
bool is_default_column(int column) { return column >= 0 && column != COL_ACCOUNT && column != COL_MEDIA; }

void sort_by_folded(std::vector<std::pair<std::string, std::string>>& items) {
    std::sort(items.begin(), items.end());
}

[[noreturn]] void writer_failed(lxw_error error) {
    throw AppError(fmt::format("任务表格写入失败：{}", xlsx_writer_reason(error)));
}

// Turns a failed libxlsxwriter call into an AppError. Inside the workbook's try block this leads
// through the handler that closes the workbook.
void check(lxw_error error) {
    if (error != LXW_NO_ERROR) writer_failed(error);
}

}  // namespace

bool is_video_file(const std::string& path) { return has_extension(path, VIDEO_EXTENSIONS); }
bool is_image_file(const std::string& path) { return has_extension(path, IMAGE_EXTENSIONS); }

VideoScan scan_video_folder(const std::string& folder) {
    std::error_code ec;
    fs::path root = path_from_text(folder);
    if (trim(folder).empty() || !fs::is_directory(root, ec)) throw AppError("素材文件夹不存在。");
    root = fs::absolute(root, ec).lexically_normal();

    // (sort key, path); the path breaks ties so the order never depends on
    // the order the file system lists entries in.
    std::vector<std::pair<std::string, std::string>> direct, nested;
    VideoScan scan;
    // A closed chosen folder is not an empty one: the operator would be told
    // it holds no videos.
    // Links are never followed, at any level: a link to a folder of the tree
    // (or to the chosen folder itself) would list its videos once more per
    // link, and one that points back up would never end. The kind of an
    // entry comes from the listing itself, so no file is looked at twice.
    auto joined = [](const std::string& folder, const std::string& name) {
        std::string out = folder;
        if (out.empty() || (out.back() != '/' && out.back() != FOLDER_SEPARATOR)) out += FOLDER_SEPARATOR;
        return out + name;
    };
    std::vector<FolderEntry> entries;
    list_folder(path_text(root), entries, ec);
    // A closed chosen folder is not an empty one: the operator would be told
    // it holds no videos.
    if (ec == std::errc::permission_denied) throw AppError("无法读取素材文件夹：没有访问权限。");
    if (ec) throw AppError(fmt::format("无法读取素材文件夹：{}", system_reason(ec)));
    std::vector<std::string> pending;
    for (const FolderEntry& entry : entries) {
        if (entry.kind == FolderEntry::Kind::folder)
            pending.push_back(joined(path_text(root), entry.name));
        else if (entry.kind == FolderEntry::Kind::file && is_video_name(entry.name))
            direct.emplace_back(case_fold(entry.name), joined(path_text(root), entry.name));
    }
    // A folder that cannot be opened or read to its end is counted.
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        entries.clear();
        std::error_code e;
        list_folder(dir, entries, e);
        if (e) ++scan.closed_folders;
        for (const FolderEntry& entry : entries) {
            if (entry.kind == FolderEntry::Kind::folder) {
                pending.push_back(joined(dir, entry.name));
            } else if (entry.kind == FolderEntry::Kind::file && is_video_name(entry.name)) {
                std::string p = joined(dir, entry.name);
                std::string key = case_fold(p);
                nested.emplace_back(std::move(key), std::move(p));
            }
        }
    }
    sort_by_folded(direct);
    sort_by_folded(nested);
    for (auto& [key, p] : direct) scan.files.push_back(std::move(p));
    for (auto& [key, p] : nested) scan.files.push_back(std::move(p));
    return scan;
}

std::vector<std::string> scan_video_files(const std::string& folder) { return scan_video_folder(folder).files; }

AccountFiles distribute_files(const std::vector<std::string>& files, const std::vector<Account>& accounts) {
    if (accounts.empty()) throw AppError("至少选择一个账号。");
    const size_t m = accounts.size();
    // Each account gets q files and the first r accounts one more: 7 files for 3 accounts give 3,
    // 2 and 2. With fewer files than accounts the last ones get an empty list but stay in the
    // result, so its positions match `accounts`.
    const size_t q = files.size() / m;
    const size_t r = files.size() % m;
    AccountFiles out;
    size_t next = 0;
    for (size_t i = 0; i < m; ++i) {
        size_t n = q + (i < r ? 1 : 0);
        out.emplace_back(accounts[i].name, std::vector<std::string>(files.begin() + static_cast<long>(next),
                                                                    files.begin() + static_cast<long>(next + n)));
        next += n;
    }
    return out;
}

// Both sides of a per-media lookup must go through this key, otherwise two spellings of one path
// would not meet.
std::string media_defaults_key(const std::string& path) { return path_key(path); }

MediaDefaults normalize_media_defaults(const MediaDefaults& per_media) {
    MediaDefaults out;
    for (const auto& [path, values] : per_media) {
        std::string key = media_defaults_key(path);
        // When two paths share a key, the later one replaces the whole set of values; the sets are
        // not merged. Paths with an empty key are dropped.
        if (!key.empty()) out[key] = values;
    }
    return out;
}

// Three accounts with "A" first give "A等3个账号". Without accounts the name is empty, which
// file_safe_task_name refuses.
std::string default_task_name(const std::vector<Account>& accounts) {
    if (accounts.empty()) return {};
    if (accounts.size() == 1) return accounts.front().name;
    return fmt::format("{}等{}个账号", accounts.front().name, accounts.size());
}

std::string file_safe_task_name(const std::string& name) {
    std::string out;
    for (char ch : name) {
        // Bytes of multi-byte UTF-8 characters are negative where char is signed and would count
        // as control characters without this cast. The test below 0x20 also catches a zero byte
        // before strchr, which would match its own terminator.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || std::strchr("<>:\"/\\|?*", ch) != nullptr)
            out.push_back('_');
        else
            out.push_back(ch);
    }
    // Blanks and dots at either end; trim() knows the Unicode blanks.
    for (;;) {
        // Removing dots can uncover blanks and the reverse, so this repeats until nothing changes:
        // " .. name. ." becomes " name. " and then "name". Each changing round shortens the text,
        // so the loop ends.
        std::string t = trim(out);
        size_t b = t.find_first_not_of('.');
        size_t e = t.find_last_not_of('.');
        t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
        if (t == out) break;
        out = t;
    }
    if (out.empty()) throw AppError("任务名称不能只包含文件名禁用字符。");
    return out;
}

std::vector<TaskSheetRow> build_task_sheet_rows(const TaskGeneration& input, LocalTime now) {
    std::vector<std::string> files = input.scanned_files ? *input.scanned_files : scan_video_files(input.folder);
    // A name that is not UTF-8 cannot be written to a sheet: it is left out
    // here too, so that one such file never refuses the whole generation.
    std::erase_if(files, [](const std::string& f) { return !is_valid_utf8(f); });
    if (files.empty()) throw AppError("所选文件夹及子文件夹内没有可发布的视频。");
    if (input.accounts.empty()) throw AppError("至少选择一个账号。");
    const MediaDefaults per_media = normalize_media_defaults(input.per_media_defaults);

    std::vector<std::string> music;
    for (const auto& name : input.music_names) {
        std::string t = trim(name);
        if (!t.empty()) music.push_back(t);
    }

    const AccountFiles allocation = distribute_files(files, input.accounts);
    const TaskSettings settings(input.task_settings);
    // Every schedule is built before anything is written, so a schedule error
    // leaves no sheet behind.
    std::vector<std::vector<std::string>> schedules(allocation.size());
    if (settings.is_timed()) {
        for (size_t a = 0; a < allocation.size(); ++a)
            schedules[a] = build_timed_publish_schedule(settings.timed_hour_counts(),
                                                        static_cast<long long>(allocation[a].second.size()), now,
                                                        settings.timed_start_date());
    }

    auto default_of = [&](size_t column, const char* fallback) {
        auto it = input.defaults.find(SHEET_HEADERS[column]);
        return it == input.defaults.end() ? std::string(fallback) : it->second;
    };

    std::vector<TaskSheetRow> rows;
    size_t position = 0;  // in the whole file list, for the music rotation
    for (size_t a = 0; a < allocation.size(); ++a) {
        const auto& [account, run] = allocation[a];
        for (size_t k = 0; k < run.size(); ++k, ++position) {
            TaskSheetRow row{};
            row[COL_ACCOUNT] = account;
            row[COL_MEDIA] = run[k];
            row[COL_TIME] = default_of(COL_TIME, PUBLISH_MODE_IMMEDIATE);
            row[COL_TYPE] = default_of(COL_TYPE, PUBLISH_TYPE_LOCAL);
            for (const auto& [header, value] : input.defaults) {
                int column = header_column(header);
                if (is_default_column(column)) row[static_cast<size_t>(column)] = value;
            }
            if (auto it = per_media.find(media_defaults_key(run[k])); it != per_media.end()) {
                for (const auto& [header, value] : it->second) {
                    int column = header_column(header);
                    if (is_default_column(column)) row[static_cast<size_t>(column)] = value;
                }
            }
            if (!music.empty()) row[COL_MUSIC] = music[position % music.size()];
            if (settings.is_timed()) row[COL_TIME] = schedules[a][k];
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

void write_task_workbook(const fs::path& path, const std::vector<TaskSheetRow>& rows) {
    std::error_code ec;
    fs::path folder = path.parent_path();
    if (!folder.empty()) fs::create_directories(folder, ec);
    for (const auto& row : rows)
        for (const auto& cell : row)
            if (!is_valid_utf8(cell)) throw AppError("任务表格内容不是有效的 UTF-8 文本：" + row[COL_MEDIA]);

    // Written beside the target and moved into place in one step that never
    // replaces an existing sheet, so the sheet appears complete or not at all.
    auto write = [&](const fs::path& temporary) {
        // The workbook writer opens its file, and the parts it assembles in
        // its own temporary files, with the C runtime's narrow calls: both
        // are named in the form those calls read (the temporary file exists
        // already, so a short name can stand in for it). Its default for the
        // parts is the TMP variable read as narrow text, which a user name
        // outside the ANSI code page spoils.
        std::error_code temp_error;
        const fs::path parts_folder = fs::temp_directory_path(temp_error);
        std::string parts_folder_name =
            temp_error ? narrow_open_name(temporary.parent_path()) : narrow_open_name(parts_folder);
        lxw_workbook_options workbook_options{};
        workbook_options.tmpdir = parts_folder_name.data();
        lxw_workbook* workbook = workbook_new_opt(narrow_open_name(temporary).c_str(), &workbook_options);
        if (!workbook) throw AppError(fmt::format("任务表格写入失败：无法创建 {}", path_text(path)));
        try {
            lxw_worksheet* sheet = workbook_add_worksheet(workbook, TASK_SHEET_TITLE);
            if (!sheet) throw AppError("任务表格写入失败：无法创建工作表。");
            lxw_format* bold = workbook_add_format(workbook);
            format_set_bold(bold);
            for (size_t c = 0; c < SHEET_HEADERS.size(); ++c)
                check(worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), SHEET_HEADERS[c], bold));
            for (size_t r = 0; r < rows.size(); ++r)
                for (size_t c = 0; c < rows[r].size(); ++c)
                    if (!rows[r][c].empty())
                        // The writer passes "_xHHHH_" through as it is, which
                        // every reader decodes: a literal one is escaped here.
                        check(worksheet_write_string(sheet, static_cast<lxw_row_t>(r + 1), static_cast<lxw_col_t>(c),
                                                     xlsx::detail::encode_escapes(rows[r][c]).c_str(), nullptr));

            TaskService::_apply_dropdowns(sheet, std::vector<std::string>(SHEET_HEADERS.begin(), SHEET_HEADERS.end()));
            worksheet_freeze_panes(sheet, 1, 0);
            lxw_row_t last_row = static_cast<lxw_row_t>(std::max<size_t>(1, rows.size()));
            check(worksheet_autofilter(sheet, 0, 0, last_row, static_cast<lxw_col_t>(SHEET_HEADERS.size() - 1)));
            for (size_t c = 0; c < TASK_COLUMN_WIDTHS.size(); ++c)
                check(worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), TASK_COLUMN_WIDTHS[c],
                                           nullptr));
            worksheet_activate(sheet);
        } catch (...) {
            workbook_close(workbook);
            throw;
        }
        check(workbook_close(workbook));
    };
    FileReplaceOptions options;
    options.replace_existing = false;
    try {
        replace_file_with(path, write, options);
    } catch (const FileReplaceError& e) {
        if (e.target_exists())
            throw AppError("任务“" + path_text(path.stem()) + "”已经存在。请更换任务名称，或先删除原任务。");
        throw AppError(fmt::format("任务表格写入失败：{}：{}", path_text(path), system_reason(e.code())));
    }
}

std::map<std::string, std::string> generate_task_sheet(const fs::path& task_dir, const TaskGeneration& input,
                                                       LocalTime now) {
    // The rows come first, so missing videos, missing accounts or an impossible schedule are
    // reported before the name is examined.
    std::vector<TaskSheetRow> rows = build_task_sheet_rows(input, now);
    std::string name = trim(input.task_name);
    if (name.empty()) name = default_task_name(input.accounts);
    const std::string safe = file_safe_task_name(name);
    const fs::path output = task_dir / path_from_text(safe + ".xlsx");
    std::error_code ec;
    // symlink_status does not follow links, so a link with a missing target also counts as an
    // existing task.
    if (fs::exists(fs::symlink_status(output, ec)))
        throw AppError("任务“" + safe + "”已经存在。请更换任务名称，或先删除原任务。");
    write_task_workbook(output, rows);
    // One entry: the name as used for the file, and the path of the new sheet.
    return {{safe, path_text(output)}};
}

// ---- TaskService: generation and rewriting of existing sheets --------------

namespace {

// Header → column of row 1 (non-empty headers; a later equal header wins).
std::map<std::string, int> header_columns(const xlsx::EditableSheet& sheet) {
    std::map<std::string, int> out;
    std::vector<std::string> headers = sheet.header_texts();
    // Worksheet columns count from 1, which leaves 0 free to mean "no such column" in column_of
    // and cell_text.
    for (size_t i = 0; i < headers.size(); ++i)
        if (!headers[i].empty()) out[headers[i]] = static_cast<int>(i + 1);
    return out;
}

int column_of(const std::map<std::string, int>& columns, const char* header) {
    auto it = columns.find(header);
    return it == columns.end() ? 0 : it->second;
}

std::string cell_text(const xlsx::EditableSheet& sheet, int row, int column) {
    return column > 0 ? trim(sheet.cell(row, column).text) : std::string();
}

// Repeated names are kept, so a title listed twice comes up twice in the rotation.
std::vector<std::string> trimmed_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        std::string t = trim(n);
        if (!t.empty()) out.push_back(t);
    }
    return out;
}

}  // namespace

std::vector<std::string> TaskService::scan_videos(const std::string& folder) { return scan_video_files(folder); }

AccountFiles TaskService::distribute(const std::vector<std::string>& files, const std::vector<Account>& accounts) {
    return distribute_files(files, accounts);
}

std::map<std::string, std::string> TaskService::generate(const std::string& folder, const std::vector<Account>& accounts,
                                                         const SheetDefaults& defaults,
                                                         const std::vector<std::string>& music_names,
                                                         const std::string& task_name, const Json& task_settings,
                                                         const std::optional<std::vector<std::string>>& scanned_files,
                                                         const MediaDefaults& per_media_defaults,
                                                         std::optional<LocalTime> now) const {
    TaskGeneration input;
    input.folder = folder;
    input.accounts = accounts;
    input.defaults = defaults;
    input.music_names = music_names;
    input.task_name = task_name;
    input.task_settings = task_settings;
    input.scanned_files = scanned_files;
    input.per_media_defaults = per_media_defaults;
    // The clock is read once here, so the schedules of all accounts start from the same moment.
    return generate_task_sheet(task_dir_, input, now.value_or(local_now()));
}

// Rewrites the controlled columns of each row that is not completed and has a media path. A
// controlled column without a default is emptied, not left as it was, and that includes the
// publish time.
void TaskService::update_task_defaults(const std::string& path, const SheetDefaults& defaults,
                                       const std::set<long long>& completed,
                                       const std::vector<std::string>& music_names, long long music_offset,
                                       const MediaDefaults& per_media_defaults) {
    // The GUI only edits tasks that are not running, but a worker of another
    // run may still clear a row of the same sheet: take the edit lock.
    WorkbookEditLock lock = _workbook_edit_lock(path);
    // Opened after the lock is taken: a sheet read earlier could miss another worker's change and
    // undo it when saved.
    xlsx::WorkbookEditor editor(path_from_text(path));
    xlsx::EditableSheet& sheet = editor.active_sheet();
    const std::map<std::string, int> columns = header_columns(sheet);
    const std::vector<std::string> music = trimmed_names(music_names);
    const MediaDefaults per_media = normalize_media_defaults(per_media_defaults);

    const int media_column = column_of(columns, MEDIA_PATH_HEADER);
    const int music_column = column_of(columns, MUSIC_HEADER);
    static const std::array<const char*, 6> CONTROLLED = {CAPTION_HEADER,  TAGS_HEADER,         MUSIC_HEADER,
                                                          LOCATION_HEADER, PUBLISH_TIME_HEADER, PUBLISH_TYPE_HEADER};
    const int last_row = sheet.max_row();
    // Row 1 holds the headers, so worksheet row 2 is index 0 in `completed`. Without a media
    // column no row is touched.
    for (int row = 2; media_column > 0 && row <= last_row; ++row) {
        const long long index = row - 2;
        if (completed.count(index)) continue;
        const std::string media = cell_text(sheet, row, media_column);
        if (media.empty()) continue;
        for (const char* header : CONTROLLED) {
            int column = column_of(columns, header);
            if (column == 0) continue;
            auto it = defaults.find(header);
            sheet.set_text(row, column, it == defaults.end() ? std::string_view() : std::string_view(it->second));
        }
        // Applied after the general defaults so that the video's own values win. These may go to
        // columns outside CONTROLLED, but not to the account or the media path, which identify the
        // row.
        if (auto own = per_media.find(media_defaults_key(media)); own != per_media.end()) {
            for (const auto& [header, value] : own->second) {
                int column = column_of(columns, header.c_str());
                if (column > 0 && header != ACCOUNT_NAME_HEADER && header != MEDIA_PATH_HEADER)
                    sheet.set_text(row, column, value);
            }
        }
        if (!music.empty() && music_column > 0) {
            long long n = static_cast<long long>(music.size());
            // Adding n after the first remainder keeps the pick in 0..n-1 for a negative offset:
            // offset -1, index 0 and three titles give 2. The row index counts skipped rows too,
            // so a row's title does not depend on which others are completed.
            long long pick = ((music_offset + index) % n + n) % n;
            sheet.set_text(row, music_column, music[static_cast<size_t>(pick)]);
        }
    }
    _apply_dropdowns(sheet);
    editor.save();
}

// Sets the publish time of the rows not yet completed, account by account. Concrete times are
// replaced as well, whereas apply_task_publish_timing keeps them in timed mode.
void TaskService::update_task_publish_schedule(const std::string& path, const Json& task_settings,
                                               const std::set<long long>& completed, std::optional<LocalTime> now) {
    WorkbookEditLock lock = _workbook_edit_lock(path);
    xlsx::WorkbookEditor editor(path_from_text(path));
    xlsx::EditableSheet& sheet = editor.active_sheet();
    const std::map<std::string, int> columns = header_columns(sheet);
    const int account_column = column_of(columns, ACCOUNT_NAME_HEADER);
    const int media_column = column_of(columns, MEDIA_PATH_HEADER);
    const int time_column = column_of(columns, PUBLISH_TIME_HEADER);
    if (account_column == 0 || media_column == 0 || time_column == 0)
        throw AppError("任务表格缺少TikTok昵称、素材路径或发布时间字段。");

    // Account → its worksheet rows, accounts in first-seen order.
    std::vector<std::pair<std::string, std::vector<int>>> groups;
    for (int row = 2; row <= sheet.max_row(); ++row) {
        if (cell_text(sheet, row, media_column).empty()) continue;
        std::string account = cell_text(sheet, row, account_column);
        if (account.empty()) continue;
        // Rows of one account need not be adjacent; each group keeps them in sheet order, which is
        // also the order of its time slots.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == account; });
        if (it == groups.end()) {
            groups.emplace_back(account, std::vector<int>{});
            it = std::prev(groups.end());
        }
        it->second.push_back(row);
    }

    const TaskSettings settings(task_settings);
    const std::string mode = settings.publish_mode();
    const LocalTime anchor = now.value_or(local_now());
    // Every schedule first: an error leaves the sheet as it was.
    std::vector<std::vector<std::string>> schedules(groups.size());
    if (mode == PUBLISH_MODE_TIMED)
        for (size_t g = 0; g < groups.size(); ++g)
            schedules[g] = build_timed_publish_schedule(settings.timed_hour_counts(),
                                                        static_cast<long long>(groups[g].second.size()), anchor,
                                                        settings.timed_start_date());

    for (size_t g = 0; g < groups.size(); ++g) {
        const auto& rows = groups[g].second;
        for (size_t j = 0; j < rows.size(); ++j) {
            // Only the write is skipped; j still advances, so a completed row uses up its slot and
            // the rows after it keep theirs.
            if (completed.count(rows[j] - 2)) continue;
            sheet.set_text(rows[j], time_column, mode == PUBLISH_MODE_TIMED ? schedules[g][j] : mode);
        }
    }
    editor.save();
}

}  // namespace orvane
