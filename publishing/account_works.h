#pragma once

// The works the product confirmed for one platform account, kept per
// account across sheets, pairs and tasks: every worker of the account reads
// it before it looks at the content page, so that no work confirmed for one
// row ever confirms another, whichever task it came from; the window reads
// it to show what is known. A worker appends the work it confirmed before it
// reports the row.
//
// One JSON object per line under assets/account_works/, named by the digest
// of the account's profile folder: `marker` (as the content page showed
// it), `occurrence` (which of the works showing that marker), `sheet`,
// `generation`, `row`, `started_at` (the attempt's start) and `at`. Appends
// are serialised by a lock file beside it; a torn last line (a kill during a
// write) and damaged lines are skipped; past MAX_ACCOUNT_WORK_LINES lines the
// file is rewritten (temporary and rename) down to the newest
// KEPT_ACCOUNT_WORKS, which reach further back than any attempt a look could
// still be about.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvane {

inline constexpr const char* ACCOUNT_WORKS_FOLDER = "account_works";
inline constexpr std::size_t MAX_ACCOUNT_WORK_LINES = 2000;
inline constexpr std::size_t KEPT_ACCOUNT_WORKS = 1000;

struct ConfirmedWork {
    std::string marker;
    int occurrence = 1;
    std::string sheet;
    std::string generation;
    int row = -1;
    double started_at = 0;
    double at = 0;
};

std::filesystem::path account_works_path(const std::filesystem::path& app_dir, const std::string& profile_dir);

// Oldest first; a missing or unreadable file gives none. Never raises.
std::vector<ConfirmedWork> read_account_works(const std::filesystem::path& path);

// Marker → how many confirmed works show it.
std::map<std::string, int> known_work_markers(const std::vector<ConfirmedWork>& works);

// The work confirmed for this very attempt (a kill after the work was kept
// and before the row's outcome was journalled), or nullptr.
const ConfirmedWork* work_of_attempt(const std::vector<ConfirmedWork>& works, const std::string& sheet,
                                     const std::string& generation, int row, double started_at);

// Returns once the line is on disk (and the file bounded). Throws AppError.
void append_account_work(const std::filesystem::path& path, const ConfirmedWork& work);

}  // namespace orvane
