/*
 * Replaces files in one step, pushes written files to disk and reads whole files back. New content
 * goes to a temporary path first and is renamed over the target only after the whole write has
 * succeeded. Both paths must lie on one file system, since a POSIX rename cannot cross from one to
 * another.
 */
#include "common/atomic_file.h"

#include "common/app_error.h"
#include "common/app_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace orvane {

void write_file_atomically(const fs::path& target, const fs::path& temporary, std::string_view bytes) {
#ifdef _WIN32
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw AppError("无法写入文件：" + path_text(temporary));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // The stream buffers, so a full disk may show only at the flush; the check has to come
        // after it.
        out.flush();
        if (!out) throw AppError("无法写入文件：" + path_text(temporary));
    }
    fs::rename(temporary, target);
#else
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw fs::filesystem_error("open", temporary, std::error_code(errno, std::generic_category()));
    const char* p = bytes.data();
    size_t left = bytes.size();
    // write may take fewer bytes than asked: with 10 left and 4 accepted, p moves on by 4 and the
    // loop runs again for 6.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal arrived before a byte was written, so the same range is tried again.
            if (errno == EINTR) continue;
            // close and unlink may overwrite errno, so the cause is saved before the cleanup.
            int err = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw fs::filesystem_error("write", temporary, std::error_code(err, std::generic_category()));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Data must be on disk before the rename makes it the file of record.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        throw fs::filesystem_error("fsync", temporary, std::error_code(err, std::generic_category()));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        throw fs::filesystem_error("rename", temporary, target, std::error_code(err, std::generic_category()));
    }
#endif
}

void flush_file_to_disk(const fs::path& path) {
#ifdef _WIN32
    (void)path;  // the rename of a closed file is as durable as Windows offers here
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        throw fs::filesystem_error("fsync", path, std::error_code(err, std::generic_category()));
    }
    ::close(fd);
#endif
}

std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Streams need not set errno; ENOENT then takes its place, so the exception does not carry the
    // code for success.
    if (!in) throw fs::filesystem_error("open", path, std::error_code(errno ? errno : ENOENT, std::generic_category()));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return data;
}

}  // namespace orvane
