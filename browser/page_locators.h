#pragma once

// Every locator, text marker and wait with which the program reads the
// platform's pages (the upload step, the verification of a post and the
// reading of an account's identity), in one named table. The built-in table
// holds the values the program ships with; a `locators.json` beside the
// executable, which an update package may replace, overrides single entries
// so that a changed page needs no new build. A locator list is tried in
// order, so an entry can gain forms without losing the old ones.

#include "common/app_error.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

inline constexpr const char* LOCATORS_FILE_NAME = "locators.json";
// The built-in table written out is a few kilobytes; a file far beyond that
// is no table of locators, and each worker would pay for it again.
inline constexpr std::size_t MAX_LOCATORS_FILE_BYTES = std::size_t{1} << 20;

// Built-in waits of the upload step in milliseconds; the upload step's own
// second constants are derived from them.
inline constexpr long long UPLOAD_ENTRY_WAIT_MS = 25000;
inline constexpr long long CAPTION_EDITOR_WAIT_MS = 35000;
inline constexpr long long CONTROL_LOCATOR_WAIT_MS = 4000;
inline constexpr long long CANDIDATE_WAIT_MS = 10000;
inline constexpr long long SUGGESTED_MUSIC_WAIT_MS = 5000;
inline constexpr long long MUSIC_SAVE_WAIT_MS = 3000;
inline constexpr long long UPLOAD_COMPLETION_WAIT_MS = 180000;
inline constexpr long long PUBLISH_BUTTON_WAIT_MS = 5000;
inline constexpr long long SUBMISSION_WAIT_MS = 45000;
inline constexpr long long CONFIRMED_SUBMISSION_WAIT_MS = 20000;
inline constexpr long long CONFIRM_BUTTON_WAIT_MS = 2000;
inline constexpr long long SCHEDULE_INPUTS_WAIT_MS = 3000;
// How often a wait looks again; the waits above bound how long it looks.
inline constexpr long long DEFAULT_POLL_MS = 100;

// A locators file that cannot be used: the message names the file, the line
// and the column (both from 1) and what is wrong there.
class LocatorFileError : public AppError {
public:
    LocatorFileError(const std::string& file_name, int line, int column, const std::string& problem);
    int line() const { return line_; }
    int column() const { return column_; }

private:
    int line_;
    int column_;
};

class PageLocators {
public:
    enum class Kind { locators, texts, wait_ms };
    struct Entry {
        Kind kind = Kind::locators;
        std::vector<std::string> list;  // locators or texts, never empty
        long long ms = 0;               // waits
        const char* description = "";
    };

    // The table the program ships with.
    static const PageLocators& built_in();

    // The built-in table with the entries of a locators file put over it.
    // The file is one JSON object whose keys are entry names: a list entry
    // takes a non-empty array of non-empty strings, a wait a whole number of
    // milliseconds from 0 to 3600000. Raises LocatorFileError on bad JSON, an
    // unknown or repeated name, a wrong kind of value or an empty list.
    static PageLocators parse(std::string_view text, const std::string& file_name = LOCATORS_FILE_NAME);

    // The entry's locators or texts; the name must be one of the table.
    const std::vector<std::string>& list(std::string_view name) const;
    long long milliseconds(std::string_view name) const;
    double seconds(std::string_view name) const { return static_cast<double>(milliseconds(name)) / 1000.0; }

    const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }

private:
    const Entry& _entry(std::string_view name, bool wait) const;
    std::map<std::string, Entry, std::less<>> entries_;
};

// The table of this process: the built-in one until a file was loaded.
// Readers take the pointer once per page visit, so a table installed
// meanwhile never changes under a running step.
std::shared_ptr<const PageLocators> page_locators();
void install_page_locators(std::shared_ptr<const PageLocators> table);

// Loads `locators.json` from the folder into this process's table. Empty
// when the file was used or there is none; otherwise the operator's message
// (the file's line and column and what is wrong), and the built-in table is
// in use.
std::string load_page_locators(const std::filesystem::path& folder);

}  // namespace orvane
