#pragma once

#include "common/json.h"
#include "store/records.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

inline constexpr int DEFAULT_DAILY_COUNT = 5;

// What the dashboard knows of one task sheet, taken from its batch record
// (never from the workbook).
struct DashboardSheet {
    std::string file_name;     // the store's key, e.g. 夏季推广.xlsx
    std::string display_name;  // file name without extension
    std::vector<std::string> account_names;
    int daily_limit = DEFAULT_DAILY_COUNT;
};

struct DashboardRow {
    std::string account;
    std::string current_task;
    std::string progress;
    std::string status;
    std::string browser_mode;
};

struct DashboardView {
    long long published_today = 0;
    int running_accounts = 0;
    int queued_sheets = 0;
    std::string success_rate = "—";
    std::vector<DashboardRow> rows;
};

// A batch record's account names: trimmed, blanks dropped, first of
// duplicates kept.
std::vector<std::string> batch_account_names(const Json& batch);
// The batch settings' "daily_count": 5 when missing, at least 1.
int batch_daily_limit(const Json& batch);
DashboardSheet dashboard_sheet(const std::string& file_name, const Json& batch);

// `daily_published(file_name, account)` is the store's today counter; it is
// asked once per (sheet, account) pair.
using DailyPublished = std::function<long long(const std::string& file_name, const std::string& account)>;

// `running` holds the trimmed names of the accounts a worker runs for now
// (the tasks page's "运行中" in accounts): "运行中账号" counts the stored
// accounts among them, so that both pages tell the same story.
DashboardView compute_dashboard(const std::vector<Account>& accounts, const std::vector<DashboardSheet>& sheets,
                                const DailyPublished& daily_published, bool headless,
                                const std::set<std::string>& running = {});

// Closing the window stops every pair that runs or waits: the question it
// asks first, nothing when none does.
std::optional<std::string> close_question(std::size_t running_or_queued);

// The dashboard banner's first line: the service is said to run only while
// a pair runs or waits.
struct DashboardBanner {
    std::string text;
    std::string color;
    std::string subtitle;
};
DashboardBanner dashboard_banner(std::size_t running, std::size_t queued);

// What an installation still lacks before its first publish, in the order
// the operator does it; done steps are marked, the first open one is next.
enum class FirstStep { AddAccount, SignIn, MakeTask };
struct FirstStartGuide {
    bool shown = false;  // false once every step is done
    std::vector<std::pair<FirstStep, bool>> steps;  // step, done
    std::optional<FirstStep> next;
};
FirstStartGuide first_start_guide(const std::vector<Account>& accounts, std::size_t task_sheets);

class JsonStore;

// The dashboard from the store alone: batch records and today's counters of
// the given task sheet files (by file name). Reading a counter creates it or
// starts a new day for it, as the store's own reader does, but all counters
// are read in one pass under the store's lock and saved once: reading them
// one by one rewrites the whole document per counter.
// `counters` is the bookkeeping of the world shown (the rehearsal's while
// rehearsal mode is on); accounts and batch records always come from `store`.
DashboardView read_dashboard(JsonStore& store, JsonStore& counters, const std::vector<std::string>& sheet_file_names,
                             bool headless, const std::set<std::string>& running = {});

}  // namespace orvane
