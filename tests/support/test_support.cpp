/*
 * Holds the test helpers that need no system calls of their own: text files, folder listings,
 * polling, exception messages and local time. Text paths are turned into filesystem paths by
 * path_from_text before use, and the overloads taking text forward to the ones taking a path.
 */
#include "support/test_support.h"

#include <algorithm>

#include "common/app_info.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace orvane::testing {

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::operator/(const std::string& name) const { return path_ / path_from_text(name); }

void write_text(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void write_text(const std::string& path, const std::string& text) { write_text(path_from_text(path), text); }
void write_text(const char* path, const std::string& text) { write_text(path_from_text(path), text); }
std::string read_text(const std::string& path) { return read_text(path_from_text(path)); }
std::string read_text(const char* path) { return read_text(path_from_text(path)); }

// A file that cannot be opened gives an empty string, not an exception.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path test_source_dir() { return fs::path(ORVANE_TEST_SOURCE_DIR); }

std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        // Only std::exception and its descendants are caught; anything else thrown passes through
        // to the caller.
        return e.what();
    }
    return NO_ERROR;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(reinterpret_cast<const char*>(entry.path().filename().u8string().c_str()));
    // Directory iteration has no fixed order. The sort compares bytes, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    return names;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    // One more look after the deadline catches a condition that came true during the last sleep,
    // and means even a zero limit asks once.
    return condition();
}

std::time_t local_epoch(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace orvane::testing
