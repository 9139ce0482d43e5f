#include "tasks/task_service.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/paths.h"
#include "common/text.h"
#include "tasks/xlsx/xlsx.h"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace fs = std::filesystem;

namespace orvane {

namespace {

Json cell_json(xlsx::Cell&& cell) {
    switch (cell.kind) {
        case xlsx::CellKind::Empty: return nullptr;
        case xlsx::CellKind::Text: return std::move(cell.text);
        case xlsx::CellKind::Boolean: return cell.boolean;
        case xlsx::CellKind::DateTime: return cell.date_time.text();
        case xlsx::CellKind::Number: {
            if (cell.integral) {
                long long v = 0;
                const char* b = cell.text.data();
                const char* e = b + cell.text.size();
                if (b != e && *b == '+') ++b;
                auto res = std::from_chars(b, e, v);
                if (res.ec == std::errc() && res.ptr == e) return v;
            }
            return cell.number;
        }
    }
    return nullptr;
}

// Header text → column (1-based); empty headers are left out and a later
// equal header wins.
std::map<std::string, int> header_columns(const std::vector<std::string>& headers) {
    std::map<std::string, int> out;
    for (size_t i = 0; i < headers.size(); ++i)
        if (!headers[i].empty()) out[headers[i]] = static_cast<int>(i) + 1;
    return out;
}

bool is_office_lock_name(const fs::path& path) { return starts_with(path_text(path.filename()), OFFICE_LOCK_PREFIX); }

xlsx::ListValidation publish_type_validation(int column) {
    xlsx::ListValidation v;
    const std::string letters = xlsx::column_name(column);
    v.sqref = fmt::format("{0}2:{0}{1}", letters, PUBLISH_TYPE_VALIDATION_LAST_ROW);
    v.choices = {PUBLISH_TYPE_LOCAL, PUBLISH_TYPE_CLOUD};
    v.allow_blank = true;
    v.show_error = true;
    v.error_style = "stop";
    v.error_title = PUBLISH_TYPE_ERROR_TITLE;
    v.error_text = PUBLISH_TYPE_ERROR_TEXT;
    return v;
}

}  // namespace

long long task_row_index(const TaskRow& row, long long fallback) {
    fallback = std::max(0LL, fallback);
    if (!row.is_object()) return fallback;
    auto it = row.find(TASK_ROW_INDEX_KEY);
    if (it == row.end()) return fallback;
    long long value = 0;
    if (!json_as_int(*it, value)) return fallback;
    return std::max(0LL, value);
}

long long task_rows_total(const TaskRows& rows) {
    if (rows.empty()) return 0;
    long long largest = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        largest = std::max(largest, task_row_index(rows[i], static_cast<long long>(i)));
    return largest + 1;
}

std::vector<std::string> account_names_from_rows(const TaskRows& rows) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& row : rows) {
        std::string name = trim(json_text(row, ACCOUNT_NAME_HEADER));
        if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
    }
    return out;
}

std::string normalize_media_path(const std::string& path) {
    std::string text = trim(path);
    if (text.empty()) return text;
    if (text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
        if (const char* home = std::getenv("HOME"); home && *home) text = std::string(home) + text.substr(1);
    }
    return path_key(text);
}

// ---- TaskService

TaskService::TaskService(const fs::path& app_dir) : task_dir_(task_sheets_dir(app_dir)) {
    std::error_code ec;
    fs::create_directories(task_dir_, ec);
    if (ec) throw AppError(fmt::format("无法创建任务表格目录：{}：{}", path_text(task_dir_), ec.message()));
}

std::vector<std::string> TaskService::task_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(task_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code fe;
        if (!it->is_regular_file(fe)) continue;
        if (to_lower_ascii(path_text(p.extension())) != ".xlsx" || is_office_lock_name(p)) continue;
        out.push_back(path_text(p));
    }
    std::sort(out.begin(), out.end());
    return out;
}

TaskRows TaskService::read_task(const std::string& path) {
    const fs::path file = path_from_text(path);
    if (is_office_lock_name(file)) throw AppError("Excel 临时锁文件不是任务表格。");
    const xlsx::Workbook workbook = xlsx::Workbook::open(file);

    // Rows are streamed and their maps built as they are read, on several
    // threads for a large sheet. The keys come from row 1, which is seen
    // before any other part of the sheet is read.
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    struct Part {
        std::vector<TaskRow> rows;
        // Values beyond the header row's width, by row position in `rows`
        // (rare: a sheet whose data reaches past its headers).
        std::vector<std::pair<size_t, std::vector<Json>>> overflow;
    };
    std::vector<Part> parts(threads);

    bool headers_known = false;
    std::vector<std::string> keys;      // distinct, in the order of their first column
    std::vector<size_t> key_of_column;  // header row column → key
    bool own_keys_clash = false;
    auto take_headers = [&](std::vector<std::string> headers) {
        key_of_column.resize(headers.size());
        for (size_t c = 0; c < headers.size(); ++c) {
            auto it = std::find(keys.begin(), keys.end(), headers[c]);
            key_of_column[c] = static_cast<size_t>(it - keys.begin());
            if (it == keys.end()) keys.push_back(headers[c]);
        }
        own_keys_clash = std::find(keys.begin(), keys.end(), TASK_ROW_INDEX_KEY) != keys.end() ||
                         std::find(keys.begin(), keys.end(), TASK_EXCEL_ROW_KEY) != keys.end();
        headers_known = true;
    };

    size_t parts_used = 1;
    const int max_column = workbook.for_each_row_parallel(
        workbook.active_sheet_index(), threads,
        [&](size_t part, xlsx::Row& row) {
            if (!headers_known) {
                std::vector<std::string> headers;
                if (row.number == 1)
                    for (auto& cell : row.cells) headers.push_back(std::move(cell.text));
                take_headers(std::move(headers));
                if (row.number == 1) return;
            }
            if (row.number < 2) return;
            // A row is a task row only when it names a media file; a blank
            // path names none.
            if (row.cells.size() < 2 || row.cells[1].empty() || trim(row.cells[1].text).empty()) return;
            TaskRow out = Json::object();
            // Filled through the underlying vector: the keys are known to be
            // distinct, so the per-key search of operator[] is not needed.
            auto& members =
                static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<Json::object_t&>());
            members.reserve(keys.size() + 2);
            for (const auto& key : keys) members.emplace_back(key, nullptr);
            const size_t width = key_of_column.size();
            // Every column is assigned, missing cells as empty ones, so that a
            // later equal header wins even when its cell is empty.
            for (size_t c = 0; c < width; ++c)
                members[key_of_column[c]].second =
                    c < row.cells.size() ? cell_json(std::move(row.cells[c])) : Json(nullptr);
            if (own_keys_clash) {
                out[TASK_ROW_INDEX_KEY] = row.number - 2;
                out[TASK_EXCEL_ROW_KEY] = row.number;
            } else {
                members.emplace_back(TASK_ROW_INDEX_KEY, row.number - 2);
                members.emplace_back(TASK_EXCEL_ROW_KEY, row.number);
            }
            if (row.cells.size() > width) {
                std::vector<Json> extra;
                for (size_t c = width; c < row.cells.size(); ++c) extra.push_back(cell_json(std::move(row.cells[c])));
                parts[part].overflow.emplace_back(parts[part].rows.size(), std::move(extra));
            }
            parts[part].rows.push_back(std::move(out));
        },
        &parts_used);

    TaskRows rows;
    if (max_column < 2) return rows;
    size_t total = 0;
    for (const auto& part : parts) total += part.rows.size();
    rows.reserve(total);

    const size_t width = key_of_column.size();
    if (static_cast<size_t>(max_column) > width) {
        // Columns past the header row have the empty header; every row gets
        // that key, with the value of its last such column (a later equal
        // header wins).
        auto empty_key = std::find(keys.begin(), keys.end(), std::string());
        const bool have_empty_key = empty_key != keys.end();
        const size_t empty_index = static_cast<size_t>(empty_key - keys.begin());
        for (auto& part : parts) {
            size_t next_overflow = 0;
            for (size_t i = 0; i < part.rows.size(); ++i) {
                Json value = nullptr;
                if (next_overflow < part.overflow.size() && part.overflow[next_overflow].first == i) {
                    auto& extra = part.overflow[next_overflow++].second;
                    if (width + extra.size() == static_cast<size_t>(max_column)) value = std::move(extra.back());
                }
                if (have_empty_key) {
                    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
                        part.rows[i].get_ref<Json::object_t&>());
                    members[empty_index].second = std::move(value);
                    continue;
                }
                // The new key goes after the header keys, before the row's own.
                Json rebuilt = Json::object();
                for (auto it = part.rows[i].begin(); it != part.rows[i].end(); ++it) {
                    if (it.key() == TASK_ROW_INDEX_KEY && !rebuilt.contains(std::string())) rebuilt[std::string()] = value;
                    rebuilt[it.key()] = std::move(it.value());
                }
                part.rows[i] = std::move(rebuilt);
            }
        }
    }
    for (auto& part : parts)
        for (auto& row : part.rows) rows.push_back(std::move(row));
    return rows;
}

std::vector<std::string> TaskService::task_account_names(const std::string& path) {
    return account_names_from_rows(read_task(path));
}

std::vector<long long> TaskService::account_row_indices(const std::string& path, const std::string& account_name) {
    const std::string wanted = trim(account_name);
    const TaskRows rows = read_task(path);
    std::vector<long long> out;
    for (size_t i = 0; i < rows.size(); ++i)
        if (trim(json_text(rows[i], ACCOUNT_NAME_HEADER)) == wanted)
            out.push_back(task_row_index(rows[i], static_cast<long long>(i)));
    return out;
}

int TaskService::clear_task_row_contents(const std::string& path, long long row_index,
                                         const std::string& expected_account, const std::string& expected_media) {
    const std::string account = trim(expected_account);
    const std::string media = normalize_media_path(expected_media);
    const fs::path file = path_from_text(path);

    WorkbookEditLock lock = _workbook_edit_lock(path);
    // Opened only under the lock: the rows seen are the ones another
    // process saved last. Only the target row's XML is rewritten.
    xlsx::RowClearer clearer(file);
    int account_column = 0;
    int media_column = 0;
    bool columns_missing = false;
    auto text_of = [](const xlsx::Row& row, int column) -> const std::string& {
        static const std::string empty;
        return column >= 1 && static_cast<size_t>(column) <= row.cells.size() ? row.cells[static_cast<size_t>(column - 1)].text
                                                                                : empty;
    };
    auto matches = [&](const xlsx::Row& row) {
        const std::string cell_media = normalize_media_path(text_of(row, media_column));
        if (cell_media.empty()) return false;
        if (!account.empty() && trim(text_of(row, account_column)) != account) return false;
        if (!media.empty() && cell_media != media) return false;
        return true;
    };

    const long long preferred = row_index >= 0 ? row_index + 2 : -1;
    int first_match = 0;
    int target = 0;
    bool first = true;
    clearer.for_each_row([&](const xlsx::Row& row) {
        if (first) {
            first = false;
            std::vector<std::string> headers;
            if (row.number == 1)
                for (const auto& cell : row.cells) headers.push_back(cell.text);
            const auto columns = header_columns(headers);
            auto account_it = columns.find(ACCOUNT_NAME_HEADER);
            auto media_it = columns.find(MEDIA_PATH_HEADER);
            if (account_it == columns.end() || media_it == columns.end()) {
                columns_missing = true;
                return false;
            }
            account_column = account_it->second;
            media_column = media_it->second;
            if (row.number == 1) return true;
        }
        if (row.number < 2) return true;
        // Past the preferred row (which then held no cells): the first
        // match, when there is one, is the target.
        if (preferred > 0 && row.number > preferred && first_match > 0) {
            target = first_match;
            return false;
        }
        const bool match = matches(row);
        if (row.number == preferred && match) {
            target = row.number;
            return false;
        }
        if (match && first_match == 0) first_match = row.number;
        if (first_match > 0 && (preferred <= 0 || row.number >= preferred)) {
            target = first_match;
            return false;
        }
        return true;
    });
    if (first || columns_missing) throw AppError("任务表格缺少 TikTok 昵称或视频路径字段。");
    if (target == 0) target = first_match;
    if (target == 0) throw AppError("任务表格中没有找到与账号及素材路径完全匹配的任务行。");

    if (clearer.clear_row(target)) {
        clearer.save();
    } else {
        // Formulas in the row: the full editor also mends shared formulas
        // and the calculation chain.
        xlsx::WorkbookEditor editor(file);
        editor.active_sheet().clear_row(target);
        editor.save();
    }
    return target;
}

void TaskService::_apply_dropdowns(xlsx::EditableSheet& sheet) {
    const auto columns = header_columns(sheet.header_texts());
    sheet.clear_data_validations();
    auto it = columns.find(PUBLISH_TYPE_HEADER);
    if (it == columns.end()) return;
    sheet.add_list_validation(publish_type_validation(it->second));
}

void TaskService::_apply_dropdowns(lxw_worksheet* sheet, const std::vector<std::string>& headers) {
    const auto columns = header_columns(headers);
    auto it = columns.find(PUBLISH_TYPE_HEADER);
    if (it == columns.end()) return;
    const xlsx::ListValidation v = publish_type_validation(it->second);
    const char* choices[] = {PUBLISH_TYPE_LOCAL, PUBLISH_TYPE_CLOUD, nullptr};
    lxw_data_validation validation{};
    validation.validate = LXW_VALIDATION_TYPE_LIST;
    validation.value_list = const_cast<char**>(choices);
    validation.ignore_blank = LXW_VALIDATION_ON;
    validation.show_error = LXW_VALIDATION_ON;
    validation.error_type = LXW_VALIDATION_ERROR_TYPE_STOP;
    validation.error_title = const_cast<char*>(v.error_title.c_str());
    validation.error_message = const_cast<char*>(v.error_text.c_str());
    const auto column = static_cast<lxw_col_t>(it->second - 1);
    lxw_error error =
        worksheet_data_validation_range(sheet, 1, column, PUBLISH_TYPE_VALIDATION_LAST_ROW - 1, column, &validation);
    if (error != LXW_NO_ERROR) throw AppError(fmt::format("任务表格写入失败：{}", lxw_strerror(error)));
}

WorkbookEditLock TaskService::_workbook_edit_lock(const std::string& path, std::chrono::milliseconds timeout) {
    const fs::path file = path_from_text(path);
    fs::path lock_file = file;
    lock_file += WORKBOOK_LOCK_SUFFIX;
    timeout = std::max<std::chrono::milliseconds>(timeout, std::chrono::seconds(1));
    return FileByteLock::acquire(lock_file, timeout, "等待任务表格写入锁超时：" + path_text(file.filename()));
}

}  // namespace orvane
