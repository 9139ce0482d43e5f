#include "publishing/dashboard_model.h"

#include "common/app_info.h"
#include "common/text.h"
#include "store/json_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace orvane {

std::vector<std::string> batch_account_names(const Json& batch) {
    std::vector<std::string> names;
    if (!batch.is_object()) return names;
    auto it = batch.find("accounts");
    if (it == batch.end() || !it->is_array()) return names;
    std::unordered_set<std::string> seen;
    for (const auto& value : *it) {
        std::string name = trim(json_as_text(value));
        if (name.empty() || !seen.insert(name).second) continue;
        names.push_back(std::move(name));
    }
    return names;
}

int batch_daily_limit(const Json& batch) {
    long long count = DEFAULT_DAILY_COUNT;
    if (batch.is_object()) {
        auto it = batch.find("settings");
        if (it != batch.end() && it->is_object()) count = json_int(*it, "daily_count", DEFAULT_DAILY_COUNT);
    }
    return static_cast<int>(std::clamp<long long>(count, 1, 1'000'000));
}

DashboardSheet dashboard_sheet(const std::string& file_name, const Json& batch) {
    DashboardSheet sheet;
    sheet.file_name = file_name;
    sheet.display_name = path_text(path_from_text(file_name).stem());
    sheet.account_names = batch_account_names(batch);
    sheet.daily_limit = batch_daily_limit(batch);
    return sheet;
}

DashboardView compute_dashboard(const std::vector<Account>& accounts, const std::vector<DashboardSheet>& sheets,
                                const DailyPublished& daily_published, bool headless) {
    DashboardView view;
    view.queued_sheets = static_cast<int>(sheets.size());

    // account name -> (sheet index, today's count) in file order; one counter
    // read per pair keeps this linear in the number of pairs.
    std::unordered_map<std::string, std::vector<std::pair<std::size_t, long long>>> by_account;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        for (const auto& name : sheets[i].account_names) {
            long long today = std::max<long long>(0, daily_published(sheets[i].file_name, name));
            view.published_today += today;
            by_account[name].emplace_back(i, today);
        }
    }

    const std::string mode = headless ? "无窗口" : "可视";
    view.rows.reserve(accounts.size());
    for (const auto& account : accounts) {
        if (account.status == ACCOUNT_STATUS_OK) ++view.running_accounts;
        DashboardRow row;
        row.account = account.name;
        row.status = account.status;
        row.browser_mode = mode;
        auto it = by_account.find(trim(account.name));
        if (it == by_account.end() || it->second.empty()) {
            row.current_task = "暂无任务";
            row.progress = "0 / 0";
        } else {
            const auto& tasks = it->second;
            long long today = 0;
            long long limit = 0;
            for (const auto& [index, count] : tasks) {
                today += count;
                limit += std::max(1, sheets[index].daily_limit);
            }
            row.progress = fmt::format("{} / {}", today, limit);
            row.current_task = sheets[tasks[0].first].display_name;
            if (tasks.size() > 1) row.current_task += "、" + sheets[tasks[1].first].display_name;
            if (tasks.size() > 2) row.current_task += "…";
        }
        view.rows.push_back(std::move(row));
    }
    return view;
}

DashboardView read_dashboard(JsonStore& store, const std::vector<std::string>& sheet_file_names, bool headless) {
    const auto accounts = store.accounts();
    std::vector<DashboardSheet> sheets;
    std::unordered_map<std::string, long long> counts;
    {
        std::lock_guard<std::recursive_mutex> lock(store.mutex());
        Json& doc = store.data();
        std::unordered_map<std::string, const Json*> batches;
        if (auto it = doc.find("task_batches"); it != doc.end() && it->is_object()) {
            for (auto b = it->begin(); b != it->end(); ++b) batches.emplace(b.key(), &b.value());
        }
        sheets.reserve(sheet_file_names.size());
        for (const auto& name : sheet_file_names) {
            auto b = batches.find(name);
            sheets.push_back(dashboard_sheet(name, b != batches.end() && b->second->is_object() ? *b->second
                                                                                               : Json::object()));
        }

        Json& daily = doc["task_daily_counts"];
        if (!daily.is_object()) daily = Json::object();
        std::unordered_map<std::string, Json*> entries;
        for (auto it = daily.begin(); it != daily.end(); ++it) entries.emplace(it.key(), &it.value());
        const std::string today = store._today_key();
        bool changed = false;
        std::vector<std::string> missing;
        for (const auto& sheet : sheets) {
            for (const auto& account : sheet.account_names) {
                const std::string key = JsonStore::_daily_task_key(sheet.file_name, account);
                if (counts.count(key)) continue;
                auto it = entries.find(key);
                if (it == entries.end() || !it->second->is_object()) {
                    missing.push_back(key);
                    counts[key] = 0;
                    continue;
                }
                Json& entry = *it->second;
                if (json_text(entry, "date") != today) {
                    entry = Json{{"date", today}, {"published", 0}};
                    changed = true;
                }
                counts[key] = std::clamp<long long>(json_int(entry, "published", 0), 0, INT32_MAX);
            }
        }
        // Appending moves the entries: only after every pointer was used.
        for (const auto& key : missing) daily[key] = Json{{"date", today}, {"published", 0}};
        if (changed || !missing.empty()) {
            try {
                store.save();
            } catch (const std::exception&) {
                // The counters stay in memory and go out with the next save.
            }
        }
    }
    return compute_dashboard(
        accounts, sheets,
        [&](const std::string& sheet, const std::string& account) -> long long {
            auto it = counts.find(JsonStore::_daily_task_key(sheet, account));
            return it == counts.end() ? 0 : it->second;
        },
        headless);
}

}  // namespace orvane
