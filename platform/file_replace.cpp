/*
 * Replaces files so that a reader sees either the old content or the complete new one, and offers
 * whole-file reading and flushed appending beside it. A replacement writes a uniquely named
 * sibling in the target's folder, flushes it, and renames it over the target; a failed attempt
 * deletes its sibling, and one refused by a locked file is repeated until the configured wait is
 * over. System errors are carried as portable error codes, on which the retry decision rests.
 * Sibling names contain the writer's process id, which lets a later cleanup delete those whose
 * process has ended. Windows and POSIX have separate implementations of the system-facing steps
 * behind the same functions.
 */
#include "platform/file_replace.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>

#ifdef _WIN32
#include "platform/windows_text.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace orvane {

namespace {

constexpr const char* TEMPORARY_SUFFIX = ".tmp";
// Names with this ending are still recognized for cleanup, although temporary_sibling() gives new
// ones TEMPORARY_SUFFIX.
constexpr const char* LEGACY_WORKBOOK_SUFFIX = ".xlsx";
// Must equal the length of random_hex(), two 64-bit numbers of 16 digits each, or the cleanup no
// longer recognizes the names made here.
constexpr size_t RANDOM_HEX_DIGITS = 32;
// File names are limited to 255 bytes; the target's name inside a sibling's
// name is only a hint for a person looking at the folder.
constexpr size_t MAX_EMBEDDED_NAME = 200;

#ifdef _WIN32
// The system's codes in the portable terms the rest of the program asks
// about (a locked or refused file, an existing target).
std::error_code last_error() {
    // The choice of code decides behaviour: permission_denied and device_or_resource_busy make
    // FileReplaceError::locked() true and so lead to retries, and file_exists makes
    // target_exists() true.
    switch (::GetLastError()) {
        case ERROR_ACCESS_DENIED:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return std::make_error_code(std::errc::permission_denied);
        case ERROR_SHARING_VIOLATION:
            return std::make_error_code(std::errc::device_or_resource_busy);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::make_error_code(std::errc::file_exists);
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::make_error_code(std::errc::no_space_on_device);
        case ERROR_FILENAME_EXCED_RANGE:
            return std::make_error_code(std::errc::filename_too_long);
        default:
            return std::make_error_code(std::errc::io_error);
    }
}
#else
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }
#endif

std::string random_hex() {
    // One generator per thread, so concurrent writers need no mutex around it.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", rng(), rng());
}

std::string utf8_prefix(const std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // Steps back from the cut while it points at a UTF-8 continuation byte, so no character is
    // split. With 67 three-byte characters (201 bytes) and a limit of 200, the cut moves from 200
    // to 198 and leaves 66 whole characters. Reading text[end] is in range because the text is
    // longer than the limit.
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool parse_pid(std::string_view digits, int& pid) {
    // Nine digits at most keep the value at 999999999 or below, which fits an int without an
    // overflow check in the loop. `pid` is written on success alone.
    if (digits.empty() || digits.size() > 9) return false;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value <= 0) return false;
    pid = value;
    return true;
}

#ifdef _WIN32

// The input of one replacement, kept unchanged across its retries. Exactly one of `bytes` and
// `write` is set, and attempt_replace() chooses its path by `bytes`. The members refer to the
// caller's objects, which must outlive the call to replace().
struct Attempt {
    const fs::path& target;
    const FileReplaceOptions& options;
    const std::string_view* bytes;
    const std::function<void(const fs::path&)>* write;
};

// Write-through moves: the rename is on disk when MoveFileExW returns, which
// is what flushing the folder gives on Linux.
std::error_code move_into_place(const fs::path& temporary, const fs::path& target, bool replace_existing) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, which last_error()
    // reports as file_exists.
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace_existing ? MOVEFILE_REPLACE_EXISTING : 0);
    return ::MoveFileExW(temporary.wstring().c_str(), target.wstring().c_str(), flags) ? std::error_code()
                                                                                         : last_error();
}

std::error_code flush_file(const fs::path& path) {
    // FlushFileBuffers needs a handle with write access, even though nothing is written through
    // this one.
    HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    std::error_code code = ::FlushFileBuffers(h) ? std::error_code() : last_error();
    ::CloseHandle(h);
    return code;
}

void attempt_replace(const Attempt& a) {
    const fs::path temporary = temporary_sibling(a.target);
    // Deletes the sibling on every exit by exception while armed. The handle must be closed by
    // then, since it is opened without sharing and would block the deletion.
    struct Cleanup {
        const fs::path& path;
        bool armed = true;
        ~Cleanup() {
            if (armed) ::DeleteFileW(path.wstring().c_str());
        }
    } cleanup{temporary};
    // Permission bits have no Windows meaning; the folder's access rules apply.
    HANDLE h = ::CreateFileW(temporary.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // CREATE_NEW failed, so a file under this name would not be ours to delete.
        cleanup.armed = false;
        throw FileReplaceError(a.target, temporary, last_error());
    }
    // The code is passed in as an argument, so it is read before CloseHandle can change the last
    // error.
    auto fail = [&](std::error_code code) {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        throw FileReplaceError(a.target, temporary, code);
    };
    if (a.bytes) {
        const char* p = a.bytes->data();
        size_t left = a.bytes->size();
        while (left > 0) {
            DWORD written = 0;
            // Pieces of at most 16 MiB (1 << 24) keep the size within a DWORD however long the
            // content is.
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 24));
            if (!::WriteFile(h, p, chunk, &written, nullptr)) fail(last_error());
            p += written;
            left -= written;
        }
        if (!::FlushFileBuffers(h)) fail(last_error());
        ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    } else {
        ::CloseHandle(h);
        // The handle was opened without sharing, so it has to be closed before the writer can open
        // the file by its path.
        h = INVALID_HANDLE_VALUE;
        try {
            (*a.write)(temporary);
        } catch (const std::system_error& e) {
            // Turned into a FileReplaceError so that a writer stopped by a locked file is retried
            // like any other step. Other exceptions pass through, and the sibling is still
            // deleted.
            throw FileReplaceError(a.target, temporary, e.code());
        }
        if (auto code = flush_file(temporary)) throw FileReplaceError(a.target, temporary, code);
    }
    // The error names the target when it already exists, and otherwise the sibling, as the file
    // that caused the failure.
    if (auto code = move_into_place(temporary, a.target, a.options.replace_existing))
        throw FileReplaceError(a.target, code == std::errc::file_exists ? a.target : temporary, code);
    cleanup.armed = false;
}

#else

// An empty folder means the current directory: parent_path() of a bare name such as "a.txt" is
// empty.
void flush_folder(const fs::path& folder) {
    // Makes the rename itself durable. A file system that cannot flush a
    // folder has nothing more to offer; the replacement has happened either
    // way, so this never turns a finished replacement into a failure.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::error_code write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal that arrived before anything was written is no failure; the same bytes are
            // offered again.
            if (errno == EINTR) continue;
            return last_error();
        }
        // write() may take fewer bytes than offered. If it takes 60 of 100, the next round starts
        // at byte 60 with 40 left.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

// Moves the finished sibling into place; the error names the failing file.
std::error_code move_into_place(const fs::path& temporary, const fs::path& target, bool replace_existing) {
    if (replace_existing) return ::rename(temporary.c_str(), target.c_str()) == 0 ? std::error_code() : last_error();
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    // These three codes mean that the kernel or the file system does not know the flag, so another
    // way is tried. The rest, EEXIST among them, are the final answer.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return last_error();
    // File systems without an exclusive rename: a hard link fails on an
    // existing name just the same.
    if (::link(temporary.c_str(), target.c_str()) == 0) {
        ::unlink(temporary.c_str());
        return {};
    }
    // These codes say that a hard link cannot be made here. An existing target gives EEXIST and is
    // returned as file_exists.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return last_error();
    // Neither: check, then rename (the last resort of such file systems).
    struct stat st {};
    // lstat() does not follow links, so a symbolic link counts as an existing target even when it
    // points nowhere.
    if (::lstat(target.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
    return ::rename(temporary.c_str(), target.c_str()) == 0 ? std::error_code() : last_error();
}

struct Attempt {
    const fs::path& target;
    const FileReplaceOptions& options;
    const std::string_view* bytes;
    const std::function<void(const fs::path&)>* write;
};

// One attempt. Returns normally on success; throws FileReplaceError for the
// attempt's own failures and passes the writer's other exceptions through.
void attempt_replace(const Attempt& a) {
    const fs::path temporary = temporary_sibling(a.target);
    const fs::path folder = a.target.parent_path();
    struct Cleanup {
        const fs::path& path;
        bool armed = true;
        ~Cleanup() {
            if (armed) ::unlink(path.c_str());
        }
    } cleanup{temporary};

    // The mode comes from the options if given, else from the existing target. For a new target
    // with neither, set_mode stays false and the file keeps what open() gave it: 0644 reduced by
    // the umask.
    mode_t mode = 0644;
    bool set_mode = false;
    struct stat st {};
    if (a.options.mode) {
        mode = static_cast<mode_t>(*a.options.mode) & 07777;
        set_mode = true;
    } else if (::stat(a.target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        set_mode = true;
    }

    // O_EXCL guarantees that this call created the file, which is what entitles Cleanup to delete
    // it.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        cleanup.armed = false;  // nothing was created
        throw FileReplaceError(a.target, temporary, last_error());
    }
    // `fd` is -1 whenever no descriptor is open, so this closes it at most once. The error code is
    // evaluated by the caller before close() can change errno.
    auto fail = [&](std::error_code code) {
        if (fd >= 0) ::close(fd);
        throw FileReplaceError(a.target, temporary, code);
    };
    if (a.bytes) {
        if (auto code = write_all(fd, *a.bytes)) fail(code);
    } else {
        ::close(fd);
        fd = -1;
        try {
            (*a.write)(temporary);
        } catch (const std::system_error& e) {
            throw FileReplaceError(a.target, temporary, e.code());
        }
        // The writer worked by path, so the file is opened again for the mode change and the flush
        // below. Without O_CREAT, a writer that left no file behind shows up as an error here.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) fail(last_error());
    }
    // fchmod ignores the umask, which is what keeping a target's mode means.
    if (set_mode && ::fchmod(fd, mode) != 0) fail(last_error());
    // On disk before the rename makes it the file of record.
    if (::fsync(fd) != 0) fail(last_error());
    // The result of close() counts, because some file systems report a failed write that late.
    // `fd` is cleared first so that fail() does not close it a second time.
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail(last_error());
    if (auto code = move_into_place(temporary, a.target, a.options.replace_existing))
        throw FileReplaceError(a.target, code == std::errc::file_exists ? a.target : temporary, code);
    // The sibling's name is gone after the move, so there is nothing left to delete.
    cleanup.armed = false;
    flush_folder(folder);
}

#endif

// Repeats whole attempts while the failure looks like a lock. Each one makes a new sibling, and in
// the callback form calls the writer again, so the writer must be able to run more than once.
void replace(const Attempt& a) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + a.options.locked_wait;
    for (;;) {
        try {
            attempt_replace(a);
            return;
        } catch (const FileReplaceError& e) {
            // A zero or negative locked_wait means a single attempt. The clock is checked after a
            // failure and the pause is not shortened: with a wait of 250 ms and a retry of 100 ms,
            // quick attempts start at about 0, 100, 200 and 300 ms, and the last one's error is
            // thrown.
            if (!e.locked() || a.options.locked_wait.count() <= 0 || clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(a.options.locked_retry);
    }
}

}  // namespace

// `target` is the file the caller wanted written, `subject` the one the system refused. The full
// message names both, while reason_ leaves the target out.
FileReplaceError::FileReplaceError(const fs::path& target, const fs::path& subject, std::error_code code)
    : AppError(fmt::format("无法写入文件“{}”：{}：{}", path_text(target), system_reason(code), path_text(subject))),
      target_(target),
      code_(code),
      reason_(system_reason(code) + "：" + path_text(subject)) {}

// A real lack of rights gives the same codes as a file held by another program, so it is also
// retried until the wait is over.
bool FileReplaceError::locked() const {
    return code_ == std::errc::permission_denied || code_ == std::errc::operation_not_permitted ||
           code_ == std::errc::text_file_busy || code_ == std::errc::device_or_resource_busy;
}

bool FileReplaceError::target_exists() const { return code_ == std::errc::file_exists; }

void replace_file(const fs::path& target, std::string_view bytes, const FileReplaceOptions& options) {
    // Pointing at the `bytes` parameter is fine because replace() finishes, retries included,
    // before this function returns.
    replace(Attempt{target, options, &bytes, nullptr});
}

// The writer receives the path of an existing empty file, which it fills or recreates. The target
// stays untouched until the writer has returned and its result is flushed.
void replace_file_with(const fs::path& target, const std::function<void(const fs::path&)>& write,
                       const FileReplaceOptions& options) {
    replace(Attempt{target, options, nullptr, &write});
}

#ifdef _WIN32

// The partial file is flushed before it takes the target's name. On failure it stays where it is,
// and nothing is retried here.
void promote_partial_file(const fs::path& partial, const fs::path& target) {
    if (auto code = flush_file(partial)) throw FileReplaceError(target, partial, code);
    if (auto code = move_into_place(partial, target, true)) throw FileReplaceError(target, partial, code);
}

#else

// The same order as in a replacement: file contents, rename, then the folder. A failed step before
// the rename leaves both files in place.
void promote_partial_file(const fs::path& partial, const fs::path& target) {
    int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileReplaceError(target, partial, last_error());
    if (::fsync(fd) != 0) {
        // Saved before close(), which may change errno.
        std::error_code code = last_error();
        ::close(fd);
        throw FileReplaceError(target, partial, code);
    }
    ::close(fd);
    if (auto code = move_into_place(partial, target, true)) throw FileReplaceError(target, partial, code);
    flush_folder(target.parent_path());
}

#endif

// The sibling lies in the target's own folder because a rename cannot cross file systems. For
// "report.csv" and process 4321 the name is ".report.csv.4321.", 32 hex digits and ".tmp". With
// 200 bytes of embedded name and a ten-digit process id that makes 249 bytes, within the limit of
// 255.
fs::path temporary_sibling(const fs::path& target) {
    std::string name = utf8_prefix(path_text(target.filename()), MAX_EMBEDDED_NAME);
#ifdef _WIN32
    // Writers that open the sibling through the C runtime's narrow calls (the
    // workbook writer among them) would read a Chinese name in the ANSI code
    // page; the name is only a hint, so it keeps its ASCII letters.
    for (char& c : name)
        if (static_cast<unsigned char>(c) >= 0x80) c = '_';
#endif
    return target.parent_path() /
           path_from_text(fmt::format(".{}.{}.{}{}", name, current_process_id(), random_hex(), TEMPORARY_SUFFIX));
}

// Takes the name apart from the right, because the embedded file name may itself contain dots.
// ".report.csv.4321.", 32 hex digits and ".tmp" shrinks to ".report.csv.4321", whose last dot
// precedes the process id. `pid` may be null and is written on a match alone. Any change to the
// format in temporary_sibling() has to be followed here.
bool is_temporary_sibling_name(const std::string& name, int* pid) {
    std::string_view rest(name);
    if (rest.size() < 2 || rest.front() != '.') return false;
    if (rest.ends_with(TEMPORARY_SUFFIX)) {
        rest.remove_suffix(std::string_view(TEMPORARY_SUFFIX).size());
    } else if (rest.ends_with(LEGACY_WORKBOOK_SUFFIX)) {
        rest.remove_suffix(std::string_view(LEGACY_WORKBOOK_SUFFIX).size());
    } else {
        return false;
    }
    // Keeps the subtraction in the next line from wrapping around; the extra one is for the dot
    // before the digits.
    if (rest.size() < RANDOM_HEX_DIGITS + 1) return false;
    std::string_view hex = rest.substr(rest.size() - RANDOM_HEX_DIGITS);
    rest.remove_suffix(RANDOM_HEX_DIGITS);
    if (!is_lower_hex(hex) || !rest.ends_with('.')) return false;
    rest.remove_suffix(1);
    size_t dot = rest.rfind('.');
    // A last dot at position 0 means that no file name stands before the process id, as in
    // ".4321".
    if (dot == std::string_view::npos || dot == 0) return false;
    int found = 0;
    if (!parse_pid(rest.substr(dot + 1), found)) return false;
    if (pid) *pid = found;
    return true;
}

// Counts the files it deleted. A folder that cannot be read gives 0, and an error during the walk
// ends it with the count so far.
int remove_stale_temporaries(const fs::path& folder) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Separate from `ec`, so that trouble with one entry does not end the walk.
        std::error_code fe;
        if (!it->is_regular_file(fe)) continue;
        int pid = 0;
        if (!is_temporary_sibling_name(path_text(it->path().filename()), &pid)) continue;
        // Siblings of this process may still be in use by another thread. If an ended writer's id
        // now belongs to an unrelated process, its file is kept until a later run.
        if (pid == current_process_id() || process_alive(pid)) continue;
        if (fs::remove(it->path(), fe)) ++removed;
    }
    return removed;
}

#ifdef _WIN32

// `out` is left as it was when opening, the type check or the size check fails, and is emptied
// when the reading itself fails. A file of exactly max_bytes is accepted.
std::error_code read_whole_file(const fs::path& path, std::string& out, std::size_t max_bytes) {
    // Shared for deletion too: a writer may rename a new file over this one
    // while it is read.
    HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        auto code = last_error();
        ::CloseHandle(h);
        return code;
    }
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened, so it is reported as invalid_argument
    // instead of as a refused access.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::CloseHandle(h);
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Joins the two 32-bit halves: high 1 and low 5 give 4294967301 bytes.
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) {
        ::CloseHandle(h);
        return std::make_error_code(std::errc::file_too_large);
    }
    out.resize(static_cast<size_t>(size));
    size_t got = 0;
    std::error_code code;
    while (got < out.size()) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 24));
        if (!::ReadFile(h, out.data() + got, chunk, &n, nullptr)) {
            code = last_error();
            break;
        }
        // The end came before the expected size; the length check after the loop turns this into
        // an error.
        if (n == 0) break;
        got += n;
    }
    ::CloseHandle(h);
    if (!code && got != out.size()) code = std::make_error_code(std::errc::io_error);  // shrank while read
    if (code) out.clear();
    return code;
}

#else

std::error_code read_whole_file(const fs::path& path, std::string& out, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        auto code = last_error();
        ::close(fd);
        return code;
    }
    // Folders, devices and pipes are refused, because st_size does not tell how much can be read
    // from them.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return std::make_error_code(std::errc::file_too_large);
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    std::error_code code;
    // Reads up to the size seen at fstat(). Bytes added to the file afterwards are not picked up.
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            code = last_error();
            break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!code && got != out.size()) code = std::make_error_code(std::errc::io_error);  // shrank while read
    // No caller gets to see half-read content next to an error.
    if (code) out.clear();
    return code;
}

#endif

#ifdef _WIN32

// Does nothing on this platform, so callers can use the same sequence of calls on both.
void sync_folder(const fs::path&) {}

std::error_code AppendOnlyFile::open(const fs::path& path, std::uint64_t keep) {
    // A file opened earlier is closed first, so after a failed open() the object holds nothing and
    // append() returns bad_file_descriptor.
    close();
    HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    LARGE_INTEGER at{};
    // Cuts the file to its first `keep` bytes and puts the write position there: with 120 bytes
    // and a `keep` of 100, the last 20 go and the next append starts at 100. A shorter file is
    // extended to `keep`.
    at.QuadPart = static_cast<LONGLONG>(keep);
    if (!::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
        std::error_code code = last_error();
        ::CloseHandle(h);
        return code;
    }
    // From here the descriptor owns the handle, and close() ends both.
    fd_ = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd_ < 0) {
        ::CloseHandle(h);
        return std::make_error_code(std::errc::too_many_files_open);
    }
    return {};
}

std::error_code AppendOnlyFile::append(std::string_view bytes) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    // The handle is borrowed from the descriptor and must not be closed here.
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        if (!::WriteFile(h, p, static_cast<DWORD>(std::min<size_t>(left, 1u << 24)), &written, nullptr))
            return last_error();
        p += written;
        left -= written;
    }
    // Success means that the bytes have been flushed too. After an error, part of them may already
    // be in the file; open() with the last good length cuts them off.
    return ::FlushFileBuffers(h) ? std::error_code() : last_error();
}

void AppendOnlyFile::close() {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
}

#else

void sync_folder(const fs::path& folder) { flush_folder(folder); }

std::error_code AppendOnlyFile::open(const fs::path& path, std::uint64_t keep) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return last_error();
    const auto at = static_cast<off_t>(keep);
    // ftruncate() does not move the write position, so the seek is needed as well; without it the
    // first append would overwrite the start of the file.
    if (::ftruncate(fd_, at) != 0 || ::lseek(fd_, at, SEEK_SET) != at) {
        std::error_code code = last_error();
        close();
        return code;
    }
    return {};
}

std::error_code AppendOnlyFile::append(std::string_view bytes) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    if (auto code = write_all(fd_, bytes)) return code;
    // fdatasync() also writes the new file size, which is needed to read the appended bytes back,
    // but may leave out data such as timestamps.
    return ::fdatasync(fd_) == 0 ? std::error_code() : last_error();
}

void AppendOnlyFile::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close() harmless, which the destructor and open() depend on.
    fd_ = -1;
}

#endif

AppendOnlyFile::~AppendOnlyFile() { close(); }

AppendOnlyFile::AppendOnlyFile(AppendOnlyFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

AppendOnlyFile& AppendOnlyFile::operator=(AppendOnlyFile&& other) noexcept {
    if (this != &other) {
        // Closes the file held so far before taking over the other one; a self-move must not get
        // here, or it would lose its own file.
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// The throwing form of read_whole_file(), under that function's default size limit.
std::string read_file_bytes(const fs::path& path) {
    std::string out;
    if (auto code = read_whole_file(path, out)) throw fs::filesystem_error("read", path, code);
    return out;
}

}  // namespace orvane
