#include "platform/process.h"
#include "platform/process_windows.h"

#include "common/app_error.h"
#include "platform/windows_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <io.h>

// clang-format off
#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>
#include <shellapi.h>
// clang-format on

namespace fs = std::filesystem;

namespace orvane {

namespace {

using windows::last_error_text;
using windows::narrow;
using windows::wide;

[[noreturn]] void fail_start(const std::string& program, const std::string& reason) {
    throw AppError(fmt::format("无法启动 {}：{}", program, reason));
}

// Command line of a process, read from its own memory: the process
// environment block points at the parameters that hold it.
bool read_command_line(HANDLE process, std::wstring& out) {
    using QueryInformation = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<QueryInformation>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (!query) return false;
    PROCESS_BASIC_INFORMATION basic{};
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 || !basic.PebBaseAddress)
        return false;
    PEB peb{};
    SIZE_T got = 0;
    if (!::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &got) || !peb.ProcessParameters)
        return false;
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (!::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, &got)) return false;
    const UNICODE_STRING& line = parameters.CommandLine;
    if (!line.Buffer || line.Length == 0) {
        out.clear();
        return true;
    }
    std::wstring text(line.Length / sizeof(wchar_t), L'\0');
    if (!::ReadProcessMemory(process, line.Buffer, text.data(), line.Length, &got)) return false;
    text.resize(got / sizeof(wchar_t));
    out = std::move(text);
    return true;
}

std::vector<std::string> split_command_line(const std::wstring& line) {
    std::vector<std::string> arguments;
    if (line.empty()) return arguments;
    int count = 0;
    wchar_t** parts = ::CommandLineToArgvW(line.c_str(), &count);
    if (!parts) return {narrow(line)};
    for (int i = 0; i < count; ++i) arguments.push_back(narrow(parts[i]));
    ::LocalFree(parts);
    return arguments;
}

std::string short_name(const std::wstring& exe_file) {
    std::string name = narrow(exe_file);
    if (name.size() > 4) {
        std::string ext = name.substr(name.size() - 4);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".exe") name.resize(name.size() - 4);
    }
    return name;
}

struct Snapshot {
    int pid;
    int parent_pid;
    std::wstring exe;
};

std::vector<Snapshot> snapshot_processes() {
    std::vector<Snapshot> result;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return result;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry))
        if (entry.th32ProcessID != 0)
            result.push_back({static_cast<int>(entry.th32ProcessID), static_cast<int>(entry.th32ParentProcessID),
                              entry.szExeFile});
    ::CloseHandle(snap);
    return result;
}

bool fill_info(const Snapshot& s, ProcessInfo& out) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE,
                                   static_cast<DWORD>(s.pid));
    ProcessInfo info;
    info.pid = s.pid;
    info.parent_pid = s.parent_pid;
    info.name = short_name(s.exe);
    if (process) {
        if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
            ::CloseHandle(process);
            return false;
        }
        std::wstring line;
        if (read_command_line(process, line)) info.arguments = split_command_line(line);
        ::CloseHandle(process);
    }
    out = std::move(info);
    return true;
}

HANDLE open_for(int pid, DWORD access) {
    if (pid <= 0) return nullptr;
    return ::OpenProcess(access, FALSE, static_cast<DWORD>(pid));
}

// Top-level windows of a process get a polite request to close, as a person
// closing them would send.
bool close_windows_of(DWORD pid) {
    struct Search {
        DWORD pid;
        bool found = false;
    } search{pid};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == s->pid && ::IsWindowVisible(window)) {
                ::PostMessageW(window, WM_CLOSE, 0, 0);
                s->found = true;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace

// ---- helpers shared with the worker mechanism

namespace windows {

std::wstring quote_argument(const std::wstring& argument) {
    // The rules by which CommandLineToArgvW and the C runtime split a
    // command line: backslashes are literal except before a quote.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(argument[i]);
        }
    }
    out.push_back(L'"');
    return out;
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const std::string& a : argv) {
        if (!line.empty()) line.push_back(L' ');
        line += quote_argument(wide(a));
    }
    return line;
}

ChildProcess create_process(const std::vector<std::string>& argv, const std::vector<HANDLE>& inherited,
                            DWORD creation_flags, const fs::path& working_dir, HANDLE std_in, HANDLE std_out,
                            HANDLE std_err, const std::wstring* environment) {
    if (argv.empty() || argv[0].empty()) throw AppError("没有要启动的程序。");
    std::wstring line = command_line(argv);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    std::vector<unsigned char> attributes_buffer;
    // Only the listed handles cross into the child, whatever else of this
    // process is inheritable at the moment.
    std::vector<HANDLE> handles = inherited;
    if (std_in || std_out || std_err) {
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = std_in;
        startup.StartupInfo.hStdOutput = std_out;
        startup.StartupInfo.hStdError = std_err;
        for (HANDLE h : {std_in, std_out, std_err})
            if (h && std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
    }
    if (!handles.empty()) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes_buffer.resize(size);
        startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_buffer.data());
        if (!::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) ||
            !::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles.data(), handles.size() * sizeof(HANDLE), nullptr, nullptr))
            fail_start(argv[0], last_error_text());
        creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    std::wstring dir = working_dir.empty() ? std::wstring() : working_dir.wstring();
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, handles.empty() ? FALSE : TRUE,
                               creation_flags | CREATE_UNICODE_ENVIRONMENT,
                               environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr,
                               dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &pi);
    DWORD error = ::GetLastError();
    if (startup.lpAttributeList) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!ok) fail_start(argv[0], windows::error_text(error));
    return ChildProcess{pi.hProcess, pi.hThread, static_cast<int>(pi.dwProcessId)};
}

HANDLE null_device(bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
}

std::vector<unsigned char> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    OwnedHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

}  // namespace windows

namespace {

// The child's standard error as a pipe whose reading end stays here, handed
// out as a C runtime descriptor so that the interface is the same as Linux's.
struct ErrorPipe {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
};

ErrorPipe make_error_pipe(const std::string& program) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    ErrorPipe pipe;
    if (!::CreatePipe(&pipe.read_end, &pipe.write_end, &inherit, 1 << 16)) fail_start(program, last_error_text());
    ::SetHandleInformation(pipe.read_end, HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

int start_process(const std::vector<std::string>& argv, const fs::path& working_dir, int* error_output,
                  DWORD flags, bool may_leave_job) {
    if (error_output) *error_output = -1;
    ErrorPipe pipe;
    HANDLE null_in = nullptr;
    HANDLE null_out = nullptr;
    if (error_output) {
        pipe = make_error_pipe(argv.empty() ? std::string() : argv[0]);
        null_in = windows::null_device(false);
        null_out = windows::null_device(true);
    }
    auto release = [&] {
        for (HANDLE h : {null_in, null_out, pipe.write_end})
            if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    };
    windows::ChildProcess child;
    try {
        try {
            child = windows::create_process(argv, {}, flags | (may_leave_job ? CREATE_BREAKAWAY_FROM_JOB : 0),
                                            working_dir, null_in, null_out, pipe.write_end, nullptr);
        } catch (const AppError&) {
            if (!may_leave_job) throw;
            // A job that does not allow leaving it: start inside it instead.
            child = windows::create_process(argv, {}, flags, working_dir, null_in, null_out, pipe.write_end, nullptr);
        }
    } catch (...) {
        release();
        if (pipe.read_end) ::CloseHandle(pipe.read_end);
        throw;
    }
    release();
    ::CloseHandle(child.thread);
    ::CloseHandle(child.process);
    if (error_output) {
        *error_output = ::_open_osfhandle(reinterpret_cast<intptr_t>(pipe.read_end), _O_RDONLY | _O_BINARY);
        if (*error_output < 0) ::CloseHandle(pipe.read_end);
    }
    return child.pid;
}

}  // namespace

int start_detached_process(const std::vector<std::string>& argv, const fs::path& working_dir, int* error_output) {
    // Not in this process's job (a worker's job ends with the window) and no
    // console of ours: the browser outlives whoever started it.
    return start_process(argv, working_dir, error_output, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, true);
}

int start_tied_process(const std::vector<std::string>& argv, int* error_output) {
    // Staying in the calling process's job is the tie: a worker's job ends
    // its processes when the worker ends. A process in no job starts detached.
    return start_process(argv, {}, error_output, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, false);
}

std::optional<std::string> wait_output_line(int fd, std::string_view prefix, double seconds,
                                            const std::function<bool()>& stop) {
    HANDLE pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (pipe == INVALID_HANDLE_VALUE) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string line;
    char buffer[4096];
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;  // writers gone
        if (available > 0) {
            DWORD got = 0;
            if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0)
                return std::nullopt;
            for (DWORD i = 0; i < got; ++i) {
                if (buffer[i] != '\n') {
                    line.push_back(buffer[i]);
                    continue;
                }
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
                line.clear();
            }
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        if (stop && stop()) return std::nullopt;
        ::Sleep(20);
    }
}

void close_output(int fd) {
    if (fd >= 0) ::_close(fd);
}

CapturedRun run_capturing_output(const std::vector<std::string>& argv, double timeout_seconds,
                                 const std::function<void(int pid)>& on_timeout) {
    if (argv.empty() || argv[0].empty()) throw AppError("没有要启动的程序。");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) fail_start(argv[0], last_error_text());
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = windows::null_device(false);
    HANDLE null_err = windows::null_device(true);
    windows::ChildProcess child;
    try {
        child = windows::create_process(argv, {}, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, {}, null_in, write_end,
                                        null_err, nullptr);
    } catch (...) {
        for (HANDLE h : {read_end, write_end, null_in, null_err}) ::CloseHandle(h);
        throw;
    }
    ::CloseHandle(write_end);
    ::CloseHandle(null_in);
    ::CloseHandle(null_err);
    ::CloseHandle(child.thread);

    CapturedRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    bool open = true;
    char buffer[65536];
    auto drain = [&] {
        while (open) {
            DWORD available = 0;
            if (!::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) {
                open = false;
                return;
            }
            if (available == 0) return;
            DWORD got = 0;
            if (!::ReadFile(read_end, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0) {
                open = false;
                return;
            }
            run.output.append(buffer, got);
        }
    };
    // Children of the program may keep the pipe open after it exits, so the
    // loop ends on the program's own exit, not on the end of its output.
    bool exited = false;
    while (!exited) {
        drain();
        exited = ::WaitForSingleObject(child.process, 20) == WAIT_OBJECT_0;
        if (!exited && std::chrono::steady_clock::now() >= deadline) break;
    }
    if (exited) {
        drain();
        DWORD code = 0;
        ::GetExitCodeProcess(child.process, &code);
        run.finished = true;
        run.exit_code = static_cast<int>(code);
    } else {
        if (on_timeout) on_timeout(child.pid);
        ::TerminateProcess(child.process, 1);
        ::WaitForSingleObject(child.process, 5000);
        run.exit_code = -1;
    }
    ::CloseHandle(read_end);
    ::CloseHandle(child.process);
    return run;
}

bool read_process(int pid, ProcessInfo& out) {
    if (pid <= 0) return false;
    for (const auto& s : snapshot_processes())
        if (s.pid == pid) return fill_info(s, out);
    return false;
}

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> result;
    for (const auto& s : snapshot_processes()) {
        ProcessInfo info;
        if (fill_info(s, info)) result.push_back(std::move(info));
    }
    return result;
}

std::vector<int> process_descendants(int pid) {
    std::vector<int> result;
    if (pid <= 0) return result;
    std::multimap<int, int> children;
    for (const auto& s : snapshot_processes()) children.emplace(s.parent_pid, s.pid);
    std::deque<int> queue{pid};
    while (!queue.empty()) {
        int current = queue.front();
        queue.pop_front();
        auto [begin, end] = children.equal_range(current);
        for (auto it = begin; it != end; ++it) {
            if (it->second == pid || std::find(result.begin(), result.end(), it->second) != result.end()) continue;
            result.push_back(it->second);
            queue.push_back(it->second);
        }
    }
    return result;
}

int current_process_id() { return static_cast<int>(::GetCurrentProcessId()); }

fs::path current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

fs::path app_dir() { return current_executable_path().parent_path(); }

// Chrome needs no change of its own sandbox for an administrator.
bool running_as_root() { return false; }

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) return false;
    std::wstring ext = path.extension().wstring();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](wchar_t c) { return static_cast<wchar_t>(::towlower(c)); });
    return ext == L".exe" || ext == L".com" || ext == L".bat" || ext == L".cmd";
}

void set_current_thread_name(std::string_view name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set) set(::GetCurrentThread(), wide(name).c_str());
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide_argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide_argv) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) result.push_back(narrow(wide_argv[i]));
    ::LocalFree(wide_argv);
    return result;
}

void ignore_broken_pipe_signal() {}

bool process_alive(int pid) {
    HANDLE process = open_for(pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to open
    bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return alive;
}

bool terminate_process(int pid) {
    if (pid <= 0) return false;
    if (close_windows_of(static_cast<DWORD>(pid))) return true;
    // Nothing to ask politely (a background or console program): end it.
    return kill_process(pid);
}

bool kill_process(int pid) {
    HANDLE process = open_for(pid, PROCESS_TERMINATE);
    if (!process) return false;
    bool ok = ::TerminateProcess(process, 1) != 0;
    ::CloseHandle(process);
    return ok;
}

std::vector<int> wait_processes_exit(const std::vector<int>& pids, double timeout_seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    std::vector<int> alive = pids;
    while (true) {
        alive.erase(std::remove_if(alive.begin(), alive.end(), [](int p) { return !process_alive(p); }),
                    alive.end());
        if (alive.empty() || std::chrono::steady_clock::now() >= deadline) return alive;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool command_line_contains(const std::vector<std::string>& arguments, std::string_view fragment) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [&](const std::string& a) { return a.find(fragment) != std::string::npos; });
}

}  // namespace orvane
