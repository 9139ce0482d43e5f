#pragma once

// What the publishing run's source files share: the state of one account run
// and small helpers on rows and paths. Not for use outside publishing/.

#include "publishing/publish_scheduler.h"
#include "publishing/account_works.h"
#include "common/app_info.h"

#include "common/app_error.h"
#include "common/text.h"
#include "tasks/task_generation.h"
#include "tasks/task_sheet_format.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>

namespace orvane {

namespace publish_steps {

namespace fs = std::filesystem;

inline constexpr Millis READ_TIMEOUT{10000};
inline constexpr Millis QUIT_TIMEOUT{5000};


// Rounds to the nearest millisecond but never below 1, so 1.2346 seconds gives 1235, while zero,
// negative and tiny values give 1.
inline Millis ms_of(double seconds) { return Millis(std::max<long long>(1, std::llround(seconds * 1000))); }

// Strings come back trimmed and other values as their JSON text, so the number 5 reads as "5". A
// null value cannot be told from a missing one.
inline std::string cell(const Json& row, const char* key) {
    if (!row.is_object()) return {};
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return {};
    if (it->is_string()) return trim(it->get<std::string>());
    return trim(it->dump());
}

inline std::string file_name_of(const std::string& path) {
    try {
        return path_text(path_from_text(path).filename());
    } catch (...) {
        return {};
    }
}

inline bool has_extension(const std::string& path, const std::vector<std::string>& extensions) {
    std::string ext = to_lower_ascii(path_text(path_from_text(path).extension()));
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

inline bool is_folder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path_from_text(path), ec);
}

// A folder counts as image media whatever it contains.
inline bool is_image_media(const std::string& path) { return is_folder(path) || has_extension(path, IMAGE_EXTENSIONS); }

inline bool existing_nonempty_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path_from_text(path), ec) && fs::file_size(path_from_text(path), ec) > 0 && !ec;
}

inline bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

inline std::string absolute_key(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path_from_text(path), ec);
    if (ec) p = path_from_text(path);
    return case_fold(path_text(p.lexically_normal()));
}

inline std::string resolved_path(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path_from_text(path)), ec);
    return ec ? path_text(fs::absolute(path_from_text(path))) : path_text(p);
}

// The rows of a JSON list as the run works on them.
inline std::vector<Json> rows_of(const Json& rows) {
    std::vector<Json> out;
    if (rows.is_array())
        for (const Json& r : rows)
            if (r.is_object()) out.push_back(r);
    return out;
}

// Numbers and strings follow different rules: the number 2 is true, but the text "2" is false, as
// is any text besides "true", "1" and "yes".
inline bool settings_flag(const Json& settings, const char* key) {
    if (!settings.is_object() || !settings.contains(key)) return false;
    const Json& v = settings[key];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        std::string t = to_lower_ascii(trim(v.get<std::string>()));
        return t == "true" || t == "1" || t == "yes";
    }
    return false;
}

}  // namespace publish_steps

// One account run from its browser session to its summary.
struct PublishScheduler::AccountRunState {
    Account account;
    std::string sheet_path;
    Json settings;
    std::vector<Json> rows;
    std::vector<int> account_indices;
    std::set<int> account_set;
    std::set<int> completed;
    int total = 0;
    int limit = 1;
    int published_today = 0;
    bool timed_mode = false;
    PublishInterval range;
    std::optional<int> max_items;

    BrowserSession session;
    // The proxy the browser was started behind; none for a direct account.
    std::optional<ProxyEndpoint> proxy;
    RunJournal* journal = nullptr;
    // The marker of the work confirmed last; a work showing it never
    // confirms another row.
    std::string last_marker;
    // Attempts of earlier runs that never got an outcome.
    std::map<int, OpenAttempt> open_attempts;
    // The sheet's generation, and where the account's confirmed works are
    // kept (across sheets and tasks).
    std::string generation;
    std::filesystem::path works_path;
    // Works this run confirmed that the account's file could not take.
    std::map<std::string, int> unsaved_works;
    // A look only ("重新核验"): rows without an open attempt are left alone
    // and nothing is uploaded.
    bool verify_only = false;
    // Rows whose outcome is not known ("待核验").
    int pending = 0;
    std::unique_ptr<legacy_tiktok_v201::LegacyAdapter> adapter;
    bool delete_after_publish = false;
    std::mt19937 random{std::random_device{}()};

    int success = 0;
    int failed = 0;
    int turn_successes = 0;
    bool daily_limit_reached = false;
    std::optional<PublishFailureReport> last_failure;

    const std::string& name() const { return account.name; }
    CdpPage& page() const { return *session.page; }
    // With account_indices 0, 2, 5 and completed holding 2 and 9 this gives 2: a completed index
    // outside the account's list has no effect.
    int remaining() const {
        int left = 0;
        for (int i : account_indices)
            if (!completed.count(i)) ++left;
        return left;
    }
};

}  // namespace orvane
