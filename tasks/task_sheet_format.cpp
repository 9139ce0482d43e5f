#include "tasks/task_sheet_format.h"

#include "common/text.h"

#include <algorithm>
#include <unordered_set>

namespace orvane {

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

std::map<std::string, std::vector<long long>> account_row_indices(const TaskRows& rows) {
    std::map<std::string, std::vector<long long>> out;
    for (size_t i = 0; i < rows.size(); ++i)
        out[trim(json_text(rows[i], ACCOUNT_NAME_HEADER))].push_back(task_row_index(rows[i], static_cast<long long>(i)));
    return out;
}

std::vector<long long> account_row_indices(const TaskRows& rows, const std::string& account) {
    const std::string wanted = trim(account);
    std::vector<long long> out;
    for (size_t i = 0; i < rows.size(); ++i)
        if (trim(json_text(rows[i], ACCOUNT_NAME_HEADER)) == wanted)
            out.push_back(task_row_index(rows[i], static_cast<long long>(i)));
    return out;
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

}  // namespace orvane
