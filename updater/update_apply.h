#pragma once

// Applying one update package to an installation. This program is built on
// its own: nothing here comes from the main program, so an installation whose
// main program is broken can still be mended by it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace updater {

// One complete Chinese message for the user; the window shows what() as is.
class UpdateApplyError : public std::runtime_error {
public:
    explicit UpdateApplyError(const std::string& message) : std::runtime_error(message) {}
};

// Percentage (0..100) and the step's message. Called on the worker thread.
using ProgressCallback = std::function<void(int percent, const std::string& message)>;

inline constexpr const char* PACKAGE_FORMAT = "orvane-delta-v1";
inline constexpr const char* DEFAULT_LAUNCH_PATH = "zezirod.exe";

// Calls the callback, if any, with the percentage clamped into 0..100.
void report_progress(const ProgressCallback& callback, int percent, const std::string& message);

// SHA-256 of a file as 64 lower-case hexadecimal digits, read in 1 MiB chunks.
std::string sha256_file(const std::filesystem::path& path);

// UTF-8 text of a path and back.
std::string path_text(const std::filesystem::path& path);

// The cause of a failed system call in Chinese, never the C library's
// English: an errno value, or an error code (a system's own number maps to
// the errno value it stands for where there is one).
std::string system_reason(int errno_value);
std::string system_reason(const std::error_code& code);
std::filesystem::path path_from_text(const std::string& text);

// A manifest path in its normal form: backslashes read as "/", leading "/"
// dropped, empty and "." components dropped, components joined with "/".
// Refuses an empty path, a drive ("C:"), a component ".." and any ":" (a
// Windows stream name) with "更新清单包含不安全路径：{value}".
std::filesystem::path safe_relative(const std::string& value);

// safe_relative plus the rules that keep the program's data out of reach:
// the files and folders the main program keeps as data, compared as Windows
// resolves names (any letter case, trailing dots and blanks ignored), and
// every database with SQLite's companion files and every ".log". The
// updater's own backup, work and cache folders, and names of the form of a
// Windows short name ("CONFIG~1.JSO"), count as unsafe.
std::filesystem::path checked_manifest_path(const std::string& value);

// Extracts the whole archive into `target` after checking every member: a
// member that would land outside `target` ("..", an absolute name, a drive,
// backslash traversal) or that is a symbolic link fails the whole extraction
// with "差分包包含越界路径。" before anything is written.
void safe_extract(const std::filesystem::path& package, const std::filesystem::path& target);

// Applies a BSDIFF40 patch to old_path and writes new_path (through a
// temporary sibling, so new_path is never seen half-written). Every length
// and offset of the control triples is checked before use.
void apply_bsdiff(const std::filesystem::path& old_path, const std::filesystem::path& patch_path,
                  const std::filesystem::path& new_path);

// Renames source over target; while the target is locked (a permission
// refusal) tries again every 0.25 s until the timeout (at least 1 s).
void replace_with_retry(const std::filesystem::path& source, const std::filesystem::path& target,
                        std::chrono::duration<double> timeout = std::chrono::seconds(20));

// Waits until process `pid` has ended; 0 or less returns at once.
void wait_for_parent(long long pid, std::chrono::duration<double> timeout = std::chrono::seconds(60),
                     const ProgressCallback& progress = {});

// Whether a process with that id is still running (a zombie counts as ended).
bool process_running(long long pid);

// Both phases: everything produced and checked in a private work directory,
// then backup and replace one by one, rolled back on any failure. Returns the
// absolute path of the program to start.
std::filesystem::path apply_update(const std::filesystem::path& package, const std::filesystem::path& install_dir,
                                   long long current_code, const ProgressCallback& progress = {});

// After a successful update: the downloaded package (when it lies in the
// installation's cache), the cache, the backups and the work folders go.
// Never fails.
void cleanup_successful_update(const std::filesystem::path& package, const std::filesystem::path& install_dir);

// Whether a file-system error means "locked for now" (worth waiting for).
bool is_lock_error(const std::error_code& code);

}  // namespace updater
