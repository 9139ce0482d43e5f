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

// A record that is no object, or has no "accounts" array, gives an empty list. Order follows the
// record, and duplicates are compared after trimming, so " A" and "A" yield one name.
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
    // Clamped while still 64 bits wide, so the narrowing cannot overflow: 0 becomes 1, and
    // 5,000,000 becomes 1,000,000.
    return static_cast<int>(std::clamp<long long>(count, 1, 1'000'000));
}

DashboardSheet dashboard_sheet(const std::string& file_name, const Json& batch) {
    DashboardSheet sheet;
    sheet.file_name = file_name;
    // Drops the last extension only: "a.b.xlsx" is shown as "a.b".
    sheet.display_name = path_text(path_from_text(file_name).stem());
    sheet.account_names = batch_account_names(batch);
    sheet.daily_limit = batch_daily_limit(batch);
    return sheet;
}

// Works in two passes: the first walks the sheets and groups today's counts by account name, the
// second walks the stored accounts and makes one row for each, in their given order. It touches no
// store itself; the counts come through the callback.
DashboardView compute_dashboard(const std::vector<Account>& accounts, const std::vector<DashboardSheet>& sheets,
                                const DailyPublished& daily_published, bool headless,
                                const std::set<std::string>& running) {
    DashboardView view;
    view.queued_sheets = static_cast<int>(sheets.size());

    // account name -> (sheet index, today's count) in file order; one counter
    // read per pair keeps this linear in the number of pairs.
    std::unordered_map<std::string, std::vector<std::pair<std::size_t, long long>>> by_account;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        for (const auto& name : sheets[i].account_names) {
            long long today = std::max<long long>(0, daily_published(sheets[i].file_name, name));
            // Summed before accounts are matched, so what was published under a name that is no
            // longer a stored account still counts in the total, though it gets no row.
            view.published_today += today;
            by_account[name].emplace_back(i, today);
        }
    }

    const std::string mode = headless ? "无窗口" : "可视";
    view.rows.reserve(accounts.size());
    for (const auto& account : accounts) {
        if (running.count(trim(account.name))) ++view.running_accounts;
        DashboardRow row;
        row.account = account.name;
        row.status = account.status;
        row.browser_mode = mode;
        // Names taken from batch records are already trimmed, so the stored name has to be trimmed
        // for the lookup too; the row itself shows it as stored.
        auto it = by_account.find(trim(account.name));
        if (it == by_account.end() || it->second.empty()) {
            row.current_task = "暂无任务";
            row.progress = "0 / 0";
        } else {
            const auto& tasks = it->second;
            long long today = 0;
            long long limit = 0;
            // Sums over all tasks of the account: counts 2 and 3 against limits 5 and 3 show as "5
            // / 8".
            for (const auto& [index, count] : tasks) {
                today += count;
                limit += std::max(1, sheets[index].daily_limit);
            }
            row.progress = fmt::format("{} / {}", today, limit);
            // Names at most two tasks, in sheet order: tasks A, B and C show as "A、B…".
            row.current_task = sheets[tasks[0].first].display_name;
            if (tasks.size() > 1) row.current_task += "、" + sheets[tasks[1].first].display_name;
            if (tasks.size() > 2) row.current_task += "…";
        }
        view.rows.push_back(std::move(row));
    }
    return view;
}

// Gathers everything first (accounts, batch records, then all counters in one call) and leaves the
// figures to compute_dashboard, whose callback only looks into the map built here.
DashboardView read_dashboard(JsonStore& store, JsonStore& counters, const std::vector<std::string>& sheet_file_names,
                             bool headless, const std::set<std::string>& running) {
    const auto accounts = store.accounts();
    // The loop below pairs batches with file names by index, so this result must hold one entry
    // per requested name, in the same order.
    const std::vector<Json> batches = store.task_batches(sheet_file_names);
    std::vector<DashboardSheet> sheets;
    sheets.reserve(sheet_file_names.size());
    for (size_t i = 0; i < sheet_file_names.size(); ++i)
        sheets.push_back(dashboard_sheet(sheet_file_names[i], batches[i]));

    std::vector<std::string> keys;
    for (const auto& sheet : sheets)
        for (const auto& account : sheet.account_names) keys.push_back(JsonStore::_daily_task_key(sheet.file_name, account));
    // A counter that could not be saved stays in memory and goes out with the
    // next save; the figures are shown either way.
    const JsonStore::DailyCounts daily = counters.task_daily_published_all(keys);
    // `daily.counts` runs parallel to `keys`. The map is keyed by the same _daily_task_key the
    // callback builds again, so both places must form the key alike; otherwise the lookup misses
    // and the count shows as 0.
    std::unordered_map<std::string, long long> counts;
    counts.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) counts.emplace(keys[i], daily.counts[i]);

    return compute_dashboard(
        accounts, sheets,
        [&](const std::string& sheet, const std::string& account) -> long long {
            auto it = counts.find(JsonStore::_daily_task_key(sheet, account));
            return it == counts.end() ? 0 : it->second;
        },
        headless, running);
}

// No value means the window may close without asking.
std::optional<std::string> close_question(std::size_t running_or_queued) {
    if (running_or_queued == 0) return std::nullopt;
    return "有 " + std::to_string(running_or_queued) + " 个账号任务正在运行或排队，退出将停止它们。确定退出吗？";
}

DashboardBanner dashboard_banner(std::size_t running, std::size_t queued) {
    // Running goes before queued: with 2 running and 3 queued the banner says the service runs and
    // does not mention the queue.
    if (running > 0) return {"●  自动发布服务运行中", "#25a56a", "今天的矩阵发布正在有序进行"};
    if (queued > 0)
        return {"●  " + std::to_string(queued) + " 个账号任务排队等待执行", "#7a63d2", "账号空闲后，排队的任务会自动开始"};
    return {"●  发布服务空闲：暂无执行中的任务", "#8c95a6", "在“发布任务”中开始一个任务后，这里显示它的运行情况"};
}

// One account with the OK status is enough for the sign-in step. The steps are judged
// independently, so with a task sheet but no signed-in account the task step is marked done while
// `next` points to SignIn.
FirstStartGuide first_start_guide(const std::vector<Account>& accounts, std::size_t task_sheets) {
    FirstStartGuide guide;
    const bool any_account = !accounts.empty();
    bool signed_in = false;
    for (const Account& a : accounts) signed_in = signed_in || a.status == ACCOUNT_STATUS_OK;
    const bool any_task = task_sheets > 0;
    guide.steps = {{FirstStep::AddAccount, any_account}, {FirstStep::SignIn, signed_in}, {FirstStep::MakeTask, any_task}};
    // Stops at the first open step; if none is open, `next` stays empty and the guide is hidden.
    for (const auto& [step, done] : guide.steps) {
        if (!done) {
            guide.next = step;
            break;
        }
    }
    // A task made before any sign-in still leaves the operator something to
    // do; an installation with a task and a signed-in account needs no guide.
    guide.shown = guide.next.has_value();
    return guide;
}

}  // namespace orvane
