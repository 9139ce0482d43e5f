// The Windows half of the test helpers: child processes, users, sockets.
#include "support/test_support.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace orvane::testing {

namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Quoted as the C runtime splits command lines.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

}  // namespace

// One account: the tests that need a second local user run on Linux.
bool can_act_as_other_user() { return false; }

int run_as_other_user(const std::function<int()>& body) {
    try {
        return body();
    } catch (...) {
        return 96;
    }
}

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("orvane-test-" + std::to_string(::GetCurrentProcessId()) +
                                                          "-" + std::to_string(rd() % 100000000));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

CommandResult run_command(const std::vector<std::string>& argv, int timeout_seconds,
                          const std::vector<std::string>& extra_env) {
    CommandResult result;
    std::wstring line;
    for (const auto& a : argv) {
        if (!line.empty()) line.push_back(L' ');
        line += quoted(wide(a));
    }
    std::wstring environment;
    std::vector<std::wstring> added;
    for (const auto& e : extra_env) added.push_back(wide(e));
    wchar_t* own = ::GetEnvironmentStringsW();
    for (const wchar_t* p = own; p && *p; p += std::wcslen(p) + 1) {
        std::wstring entry(p);
        bool replaced = false;
        for (const auto& a : added) {
            size_t eq = a.find(L'=');
            if (eq != std::wstring::npos && _wcsnicmp(entry.c_str(), a.c_str(), eq + 1) == 0) replaced = true;
        }
        if (replaced) continue;
        environment += entry;
        environment.push_back(L'\0');
    }
    if (own) ::FreeEnvironmentStringsW(own);
    for (const auto& a : added) {
        environment += a;
        environment.push_back(L'\0');
    }
    environment.push_back(L'\0');

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) throw std::runtime_error("pipe failed");
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                   0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr, &startup,
                               &pi);
    ::CloseHandle(write_end);
    ::CloseHandle(null_in);
    if (!ok) {
        ::CloseHandle(read_end);
        result.exit_code = 127;
        result.output = "exec " + (argv.empty() ? std::string() : argv[0]) + " failed";
        return result;
    }
    ::CloseHandle(pi.hThread);
    std::thread killer([&] {
        if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout_seconds) * 1000) == WAIT_TIMEOUT)
            ::TerminateProcess(pi.hProcess, 137);
    });
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) result.output.append(buffer, got);
    ::CloseHandle(read_end);
    killer.join();
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    result.exit_code = static_cast<int>(code);
    return result;
}

int free_loopback_port() {
    start_winsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    const bool bound = s != INVALID_SOCKET && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (s != INVALID_SOCKET) ::closesocket(s);
    if (!bound) throw std::runtime_error("no free loopback port");
    return ntohs(addr.sin_port);
}

SilentListener::SilentListener() {
    start_winsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, 16) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("silent listener: cannot listen");
    fd_ = static_cast<int>(s);
    port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) ::closesocket(static_cast<SOCKET>(fd_));
}

bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace orvane::testing
