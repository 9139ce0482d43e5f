#pragma once

#include "common/app_error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane {

// The one way the program replaces a file that must never be seen
// half-written (the configuration document, task sheets, refreshed carried
// files, the promoted executable, the secret key).
//
// The new content goes to a temporary sibling whose name is unique per writer
// (process id and 128 random bits) and never looks like a real file: it
// starts with a dot and ends in ".tmp", so it never ends in ".xlsx" or
// "config.json" and no listing takes it for a task sheet or a document. The
// sibling is flushed to disk, renamed over the target in one step and the
// folder is flushed too, so after a crash the target is the old file or the
// new one, never a mix. On any failure the sibling is removed and the target
// stays as it was.
struct FileReplaceOptions {
    // false: the target must not exist yet (new task sheets); an existing one
    // fails with FileReplaceError::target_exists() and is left untouched. The
    // check and the rename are one step, so two writers cannot both succeed.
    bool replace_existing = true;
    // The file's permission bits. Empty: an existing target keeps its own, a
    // new file gets 0644 (less the process's umask).
    std::optional<std::filesystem::perms> mode;
    // Attempts refused because the target (or its folder) is locked or
    // refuses access are repeated every `locked_retry` until `locked_wait`
    // has passed; zero: no retry. Only callers whose rules ask for it set it.
    std::chrono::milliseconds locked_wait{0};
    std::chrono::milliseconds locked_retry{250};
};

class FileReplaceError : public AppError {
public:
    FileReplaceError(const std::filesystem::path& target, const std::filesystem::path& subject, std::error_code code);

    const std::filesystem::path& target() const { return target_; }
    const std::error_code& code() const { return code_; }
    // The system's reason and the file it concerns ("Permission denied：…").
    const std::string& reason() const { return reason_; }
    // Refused as a locked file or a missing permission would be.
    bool locked() const;
    bool target_exists() const;

private:
    std::filesystem::path target_;
    std::error_code code_;
    std::string reason_;
};

// Replaces `target` by `bytes`. Throws FileReplaceError.
void replace_file(const std::filesystem::path& target, std::string_view bytes, const FileReplaceOptions& options = {});

// The same for writers that need a file name (a workbook writer, a file
// copy): `write` fills the temporary sibling it is given, which exists and is
// empty when it is called. Errors thrown by `write` remove the sibling; a
// std::system_error counts as the attempt's failure (retried when locked),
// anything else passes through unchanged.
void replace_file_with(const std::filesystem::path& target,
                       const std::function<void(const std::filesystem::path& temporary)>& write,
                       const FileReplaceOptions& options = {});

// Makes a file that was written in place under a partial name of its own (a
// download streamed into "<name>.part") the file of record: flushes it to
// disk, renames it over `target` in one step (replacing any file there) and
// flushes the folder. Throws FileReplaceError; on failure the partial file
// stays for the caller to remove.
void promote_partial_file(const std::filesystem::path& partial, const std::filesystem::path& target);

// A fresh temporary sibling name for `target` (not created).
std::filesystem::path temporary_sibling(const std::filesystem::path& target);
// Whether a file name has the form of a temporary sibling; `pid` receives the
// writer's process id. Names of the older ".<stem>.<pid>.<32 hex>.xlsx" form
// count as well, so that their leftovers are cleaned up too.
bool is_temporary_sibling_name(const std::string& name, int* pid = nullptr);
// Removes the temporary siblings directly in `folder` whose writer process no
// longer runs (left behind by a process that was killed mid-write). Returns
// how many were removed; never throws.
int remove_stale_temporaries(const std::filesystem::path& folder);

// Makes the entries of `folder` durable (a file just created in it). Windows
// writes them through on its own; never throws.
void sync_folder(const std::filesystem::path& folder);

// A file that grows by appends, each on disk before append() returns (a
// journal that must survive a kill right after an entry). Move-only.
class AppendOnlyFile {
public:
    AppendOnlyFile() = default;
    ~AppendOnlyFile();
    AppendOnlyFile(AppendOnlyFile&& other) noexcept;
    AppendOnlyFile& operator=(AppendOnlyFile&& other) noexcept;
    AppendOnlyFile(const AppendOnlyFile&) = delete;
    AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

    // Opens `path` for writing (creating it), cut to its first `keep` bytes
    // and positioned at their end.
    std::error_code open(const std::filesystem::path& path, std::uint64_t keep);
    // Every byte, then the file's data flushed to disk.
    std::error_code append(std::string_view bytes);
    bool is_open() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

// The whole file at once, so that a file replaced by a rename while it is
// read is still seen whole, as the old or the new one. Not a regular file:
// std::errc::invalid_argument; larger than max_bytes: std::errc::file_too_large,
// found before anything is read.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out,
                                std::size_t max_bytes = static_cast<std::size_t>(-1));
// The same; throws std::filesystem::filesystem_error.
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace orvane
