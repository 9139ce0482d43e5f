#include "tasks/task_service.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/paths.h"
#include "common/text.h"
#include "tasks/xlsx/xlsx.h"
#include "tasks/xlsx_writer_reason.h"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <map>
#include <new>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace orvane {

namespace {

Json cell_json(xlsx::Cell&& cell) {
    switch (cell.kind) {
        case xlsx::CellKind::Empty: return nullptr;
        case xlsx::CellKind::Text: return std::move(cell.text).str();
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

// The keys of a task row, taken from the header row: distinct keys in the
// order of their first column. A later equal header wins and a missing cell
// counts as an empty one, so each key takes the value of its last column.
class TaskRowKeys {
public:
    void take_header_row(const xlsx::Row* header_row) {
        if (header_row) {
            width_ = header_row->last_column();
            for (int column = 1; column <= width_; ++column) add(header_row->at(column).text, column);
        }
        own_keys_clash_ = index_of(TASK_ROW_INDEX_KEY) < keys_.size() || index_of(TASK_EXCEL_ROW_KEY) < keys_.size();
        known_ = true;
    }
    bool known() const { return known_; }
    int width() const { return width_; }
    bool own_keys_clash() const { return own_keys_clash_; }
    bool has_empty_key() const { return index_of(std::string()) < keys_.size(); }

    // Header keys with the row's values, then the row's own two keys.
    TaskRow build(xlsx::Row& row) const {
        if (own_keys_clash_) {
            // A header named like an own key: the own value wins, in place.
            TaskRow out = Json::object();
            for (size_t k = 0; k < keys_.size(); ++k) out[keys_[k]] = value_of(row, k);
            out[TASK_ROW_INDEX_KEY] = row.number - 2;
            out[TASK_EXCEL_ROW_KEY] = row.number;
            return out;
        }
        // The keys are distinct, so the members are gathered first and the
        // object is made from them in one piece, without a search per key.
        std::vector<std::pair<const std::string, Json>> members;
        members.reserve(keys_.size() + 2);
        for (size_t k = 0; k < keys_.size(); ++k) members.emplace_back(keys_[k], value_of(row, k));
        members.emplace_back(TASK_ROW_INDEX_KEY, row.number - 2);
        members.emplace_back(TASK_EXCEL_ROW_KEY, row.number);
        return Json(Json::object_t(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end())));
    }

private:
    Json value_of(xlsx::Row& row, size_t key) const {
        xlsx::Cell* cell = row.find(last_column_[key]);
        return cell ? cell_json(std::move(*cell)) : Json(nullptr);
    }
    size_t index_of(const std::string& key) const {
        return static_cast<size_t>(std::find(keys_.begin(), keys_.end(), key) - keys_.begin());
    }
    void add(const std::string& key, int column) {
        const size_t k = index_of(key);
        if (k == keys_.size()) {
            keys_.push_back(key);
            last_column_.push_back(column);
        } else {
            last_column_[k] = column;
        }
    }

    std::vector<std::string> keys_;
    std::vector<int> last_column_;  // by key
    int width_ = 0;                 // columns of the header row
    bool own_keys_clash_ = false;
    bool known_ = false;
};

// A row is a task row only when it names a media file; a blank path names none.
bool is_task_row(const xlsx::Row& row) {
    if (row.number < 2 || row.last_column() < 2) return false;
    const xlsx::Cell& media = row.at(2);
    return !media.empty() && !trim(media.text).empty();
}

// The reading of one task sheet, step by step: rows are streamed and their
// maps built as they are read, on several threads for a large sheet; the
// keys come from row 1, which is seen before any other part of the sheet.
class TaskSheetReading {
public:
    // Reads every row; returns the sheet's last used column.
    int read_rows(const xlsx::Workbook& workbook) {
        parts_.resize(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4));
        return workbook.for_each_row_parallel(workbook.active_sheet_index(), parts_.size(),
                                              [this](size_t part, xlsx::Row& row) { visit(part, row); });
    }

    // Columns past the header row have the empty header: every row gets that
    // key, with the value of the sheet's last column (a later equal header
    // wins), as a reader that pads every row to the sheet's width sees it.
    void add_columns_past_headers(int max_column) {
        if (max_column <= keys_.width()) return;
        const bool have_empty_key = keys_.has_empty_key();
        for (auto& part : parts_) {
            size_t next = 0;
            for (size_t i = 0; i < part.rows.size(); ++i) {
                Json value = nullptr;
                if (next < part.trailing.size() && part.trailing[next].row == i) {
                    Trailing& trailing = part.trailing[next++];
                    if (trailing.column == max_column) value = std::move(trailing.value);
                }
                TaskRow& row = part.rows[i];
                if (have_empty_key || keys_.own_keys_clash()) {
                    row[std::string()] = std::move(value);
                    continue;
                }
                // The new key goes after the header keys, before the row's own.
                Json index = std::move(row[TASK_ROW_INDEX_KEY]);
                Json excel_row = std::move(row[TASK_EXCEL_ROW_KEY]);
                row.erase(TASK_ROW_INDEX_KEY);
                row.erase(TASK_EXCEL_ROW_KEY);
                row[std::string()] = std::move(value);
                row[TASK_ROW_INDEX_KEY] = std::move(index);
                row[TASK_EXCEL_ROW_KEY] = std::move(excel_row);
            }
        }
    }

    TaskRows rows_in_sheet_order() {
        size_t total = 0;
        for (const auto& part : parts_) total += part.rows.size();
        TaskRows rows;
        rows.reserve(total);
        for (auto& part : parts_)
            for (auto& row : part.rows) rows.push_back(std::move(row));
        return rows;
    }

private:
    // The last cell of a row past the header row's width (rare: data that
    // reaches past its headers). Only the last one can matter.
    struct Trailing {
        size_t row;  // position in Part::rows
        int column;
        Json value;
    };
    struct Part {
        TaskRows rows;
        std::vector<Trailing> trailing;
    };

    void visit(size_t part, xlsx::Row& row) {
        if (!keys_.known()) {
            keys_.take_header_row(row.number == 1 ? &row : nullptr);
            if (row.number == 1) return;
        }
        if (!is_task_row(row)) return;
        Part& out = parts_[part];
        const int last = row.last_column();
        if (last > keys_.width())
            out.trailing.push_back({out.rows.size(), last, cell_json(std::move(row.present.back()))});
        out.rows.push_back(keys_.build(row));
    }

    TaskRowKeys keys_;
    std::vector<Part> parts_;
};

}  // namespace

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
    try {
        const xlsx::Workbook workbook = xlsx::Workbook::open(file);
        TaskSheetReading reading;
        const int max_column = reading.read_rows(workbook);
        if (max_column < 2) return {};
        reading.add_columns_past_headers(max_column);
        return reading.rows_in_sheet_order();
    } catch (const std::bad_alloc&) {
        // Sizes the file claims are checked before they are allocated; what
        // is left is a sheet too large for this machine's memory.
        throw AppError(fmt::format("任务表格“{}”太大，内存不足，无法读取。", path_text(file.filename())));
    }
}

std::vector<std::string> TaskService::task_account_names(const std::string& path) {
    return account_names_from_rows(read_task(path));
}

std::vector<long long> TaskService::account_row_indices(const std::string& path, const std::string& account_name) {
    return orvane::account_row_indices(read_task(path), account_name);
}

int TaskService::clear_task_row_contents(const std::string& path, long long row_index,
                                         const std::string& expected_account, const std::string& expected_media) {
    const std::string account = trim(expected_account);
    const std::string media = normalize_media_path(expected_media);
    // Without an account or a media path to identify it, only the row at the
    // index is a candidate: any other row with a path would be a guess, and
    // a wrong guess clears another video's row.
    const bool identified = !account.empty() || !media.empty();
    const fs::path file = path_from_text(path);

    WorkbookEditLock lock = _workbook_edit_lock(path);
    // Opened only under the lock: the rows seen are the ones another
    // process saved last. Only the target row's XML is rewritten.
    xlsx::RowClearer clearer(file);
    int account_column = 0;
    int media_column = 0;
    bool columns_missing = false;
    auto matches = [&](const std::string& account_cell, const std::string& media_cell) {
        const std::string cell_media = normalize_media_path(media_cell);
        if (cell_media.empty()) return false;
        if (!account.empty() && trim(account_cell) != account) return false;
        if (!media.empty() && cell_media != media) return false;
        return true;
    };
    auto row_matches = [&](const xlsx::Row& row) {
        return matches(row.at(account_column).text, row.at(media_column).text);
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
                for (int column = 1; column <= row.last_column(); ++column) headers.push_back(row.at(column).text);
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
        if (!identified) {
            if (row.number < preferred) return true;
            if (row.number == preferred && row_matches(row)) target = row.number;
            return false;
        }
        // Past the preferred row (which then held no cells): the first
        // match, when there is one, is the target.
        if (preferred > 0 && row.number > preferred && first_match > 0) {
            target = first_match;
            return false;
        }
        const bool match = row_matches(row);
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
    if (target == 0 && identified) target = first_match;
    const std::string not_found =
        identified ? std::string("任务表格中没有找到与账号及素材路径完全匹配的任务行。")
                   : fmt::format("任务表格中没有第 {} 条任务（该行没有视频路径，可能已被清除或移动），没有清除任何内容。",
                                 row_index + 1);
    if (target == 0) throw AppError(not_found);

    if (clearer.clear_row(target)) {
        clearer.save();
        return target;
    }
    // Formulas in the row: the full editor also mends shared formulas and
    // the calculation chain. It reads the sheet anew, so the row is checked
    // again there; nothing is saved unless it is the row found above.
    xlsx::WorkbookEditor editor(file);
    xlsx::EditableSheet& sheet = editor.active_sheet();
    if (!matches(sheet.cell(target, account_column).text, sheet.cell(target, media_column).text))
        throw AppError(not_found);
    sheet.clear_row(target);
    editor.save();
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
    if (error != LXW_NO_ERROR) throw AppError(fmt::format("任务表格写入失败：{}", xlsx_writer_reason(error)));
}

WorkbookEditLock TaskService::_workbook_edit_lock(const std::string& path, std::chrono::milliseconds timeout) {
    const fs::path file = path_from_text(path);
    fs::path lock_file = file;
    lock_file += WORKBOOK_LOCK_SUFFIX;
    timeout = std::max<std::chrono::milliseconds>(timeout, std::chrono::seconds(1));
    return FileByteLock::acquire(lock_file, timeout, "等待任务表格写入锁超时：" + path_text(file.filename()));
}

}  // namespace orvane
