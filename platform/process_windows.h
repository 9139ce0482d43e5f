#pragma once

// Windows only: process creation shared by the process functions and the
// worker mechanism. Internal to platform/.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

namespace orvane::windows {

struct ChildProcess {
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    int pid = 0;
};

// One argument quoted so that the child's C runtime reads it back unchanged.
std::wstring quote_argument(const std::wstring& argument);
std::wstring command_line(const std::vector<std::string>& argv);

// Creates argv[0] (searched as CreateProcess does) with exactly the listed
// handles inherited, none when the list and the standard handles are empty.
// `environment`: a complete block (NUL-separated, double-NUL-terminated), or
// null for this process's own. Throws AppError with the system's reason.
ChildProcess create_process(const std::vector<std::string>& argv, const std::vector<HANDLE>& inherited,
                            DWORD creation_flags, const std::filesystem::path& working_dir, HANDLE std_in,
                            HANDLE std_out, HANDLE std_err, const std::wstring* environment);

// An inheritable handle on the null device.
HANDLE null_device(bool write);

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h) CloseHandle(h);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The owner's SID of a process's token (TOKEN_USER); empty when it cannot be
// read.
std::vector<unsigned char> token_user(HANDLE process);

}  // namespace orvane::windows
