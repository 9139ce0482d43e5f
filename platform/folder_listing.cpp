/*
 * Lists one level of a folder, with one implementation for Windows and one for POSIX systems. The
 * first walks a directory iterator, the second reads the raw directory stream, and both turn each
 * item into a name and a kind. Both clear the error first and append to the caller's vector, so
 * entries already in it stay.
 */
#include "platform/folder_listing.h"

#include "common/app_info.h"

#ifdef _WIN32
#include <filesystem>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace orvane {

#ifdef _WIN32

void list_folder(const std::string& folder, std::vector<FolderEntry>& out, std::error_code& error) {
    namespace fs = std::filesystem;
    error.clear();
    // A failed open sets error and the loop body never runs. A failed increment sets it too, which
    // ends the loop.
    fs::directory_iterator it(path_from_text(folder), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code e;
        FolderEntry entry;
        entry.name = path_text(it->path().filename());
        // The link test must come first: the other two follow links and would report a link to a
        // folder as a folder.
        if (it->is_symlink(e))
            entry.kind = FolderEntry::Kind::link;
        else if (it->is_directory(e))
            entry.kind = FolderEntry::Kind::folder;
        else if (it->is_regular_file(e))
            entry.kind = FolderEntry::Kind::file;
        out.push_back(std::move(entry));
    }
}

#else

void list_folder(const std::string& folder, std::vector<FolderEntry>& out, std::error_code& error) {
    error.clear();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        error = std::error_code(errno, std::generic_category());
        return;
    }
    const int fd = ::dirfd(dir);
    for (;;) {
        // readdir returns null both at the end and on failure. Only errno tells them apart, so it
        // is zeroed before each call.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (!item) {
            if (errno != 0) error = std::error_code(errno, std::generic_category());
            break;
        }
        const char* name = item->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        FolderEntry entry;
        entry.name = name;
        unsigned char type = item->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems leave the kind to a look of its own.
            struct stat st {};
            // If this look fails, for instance because the entry is already gone, the type stays
            // DT_UNKNOWN and the kind becomes other.
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        entry.kind = type == DT_LNK   ? FolderEntry::Kind::link
                     : type == DT_DIR ? FolderEntry::Kind::folder
                     : type == DT_REG ? FolderEntry::Kind::file
                                      : FolderEntry::Kind::other;
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
}

#endif

}  // namespace orvane
