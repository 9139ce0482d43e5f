#include "platform/worker_process.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/process_windows.h"
#include "platform/windows_text.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Windows form of the worker mechanism: the parameters in a read-only view of
// a nameless shared mapping, the flags in a second one, the stream in an
// anonymous pipe. The three handles reach the child through an inheritance
// list (nothing else of the window crosses), their values through one
// environment variable of the child alone. Every worker runs in one job of the
// window that kills it when the window's last handle on the job goes, so a
// worker dies with its window however the window ends.

namespace orvane {

namespace {

constexpr size_t PAGE_BYTES = 4096;
constexpr const wchar_t* HANDLES_VARIABLE = L"ORVANE_WORKER_HANDLES";

[[noreturn]] void fail_start(const std::string& what, const std::string& reason) {
    throw AppError(fmt::format("无法启动账号工作进程：{}：{}", what, reason));
}

HANDLE as_handle(int value) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value)); }
// Handle values fit in 32 bits on 64-bit Windows (the system keeps them so
// for 32-bit interoperation), so they travel in the int fields the Linux
// descriptors use.
int as_int(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

void close_quietly(HANDLE& h) {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
}

HANDLE worker_job() {
    static std::once_flag once;
    static HANDLE job = nullptr;
    std::call_once(once, [] {
        // Never closed: the system closes it when this process ends, however
        // it ends, and with it every worker still in the job.
        job = ::CreateJobObjectW(nullptr, nullptr);
        if (!job) return;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // Browsers a worker starts leave the job explicitly; they belong to
        // the account's profile, not to the worker.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            ::CloseHandle(job);
            job = nullptr;
        }
    });
    return job;
}

// This process's environment with the handle variable added, as a block for
// CreateProcessW.
std::wstring child_environment(const std::wstring& handles) {
    std::wstring block;
    wchar_t* own = ::GetEnvironmentStringsW();
    const std::wstring prefix = std::wstring(HANDLES_VARIABLE) + L"=";
    for (const wchar_t* p = own; p && *p; p += std::wcslen(p) + 1) {
        std::wstring entry(p);
        if (entry.compare(0, prefix.size(), prefix) == 0) continue;
        block += entry;
        block.push_back(L'\0');
    }
    if (own) ::FreeEnvironmentStringsW(own);
    block += prefix + handles;
    block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

bool write_fully(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        int n = ::_write(fd, p, static_cast<unsigned>(std::min<size_t>(left, 1u << 20)));
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void close_descriptor(int fd) { ::_close(fd); }

// ---- flags

WorkerFlags::~WorkerFlags() {
    if (page_) ::UnmapViewOfFile(page_);
}

std::unique_ptr<WorkerFlags> WorkerFlags::create(int& fd) {
    HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, PAGE_BYTES, nullptr);
    if (!mapping) fail_start("共享标志", windows::last_error_text());
    void* view = ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, PAGE_BYTES);
    if (!view) {
        std::string reason = windows::last_error_text();
        ::CloseHandle(mapping);
        fail_start("共享标志", reason);
    }
    auto* page = new (view) WorkerFlagPage{};
    page->stop.store(0);
    page->pause.store(0);
    fd = as_int(mapping);
    auto flags = std::unique_ptr<WorkerFlags>(new WorkerFlags());
    flags->page_ = page;
    return flags;
}

std::unique_ptr<WorkerFlags> WorkerFlags::map(int fd) {
    void* view = ::MapViewOfFile(as_handle(fd), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, PAGE_BYTES);
    if (!view) throw AppError(fmt::format("账号工作进程无法映射共享标志：{}", windows::last_error_text()));
    auto flags = std::unique_ptr<WorkerFlags>(new WorkerFlags());
    flags->page_ = static_cast<WorkerFlagPage*>(view);
    return flags;
}

// ---- window side

WorkerProcess::~WorkerProcess() {
    close_channel();
    if (process_handle_) ::CloseHandle(static_cast<HANDLE>(process_handle_));
}

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::filesystem::path& executable,
                                                    const std::vector<std::string>& arguments,
                                                    const std::string& parameters) {
    auto process = std::unique_ptr<WorkerProcess>(new WorkerProcess());
    int flags_value = -1;
    process->flags_ = WorkerFlags::create(flags_value);
    HANDLE flags_mapping = as_handle(flags_value);

    HANDLE params_mapping = nullptr;
    HANDLE params_for_child = nullptr;
    HANDLE flags_for_child = nullptr;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    auto cleanup = [&] {
        for (HANDLE* h : {&flags_mapping, &params_mapping, &params_for_child, &flags_for_child, &read_end, &write_end})
            close_quietly(*h);
    };

    // The parameters: a length and the bytes, in a mapping the child may only
    // read.
    const std::uint64_t size = sizeof(std::uint64_t) + parameters.size();
    params_mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                          static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
    void* view = params_mapping ? ::MapViewOfFile(params_mapping, FILE_MAP_WRITE, 0, 0, size) : nullptr;
    if (!view) {
        std::string reason = windows::last_error_text();
        cleanup();
        fail_start("参数", reason);
    }
    const std::uint64_t length = parameters.size();
    std::memcpy(view, &length, sizeof length);
    std::memcpy(static_cast<char*>(view) + sizeof length, parameters.data(), parameters.size());
    ::UnmapViewOfFile(view);

    HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, params_mapping, self, &params_for_child, FILE_MAP_READ, TRUE, 0) ||
        !::DuplicateHandle(self, flags_mapping, self, &flags_for_child, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        std::string reason = windows::last_error_text();
        cleanup();
        fail_start("共享标志", reason);
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!::CreatePipe(&read_end, &write_end, &inherit, 1 << 20)) {
        std::string reason = windows::last_error_text();
        cleanup();
        fail_start("消息通道", reason);
    }
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    std::vector<std::string> argv{path_text(executable)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::wstring environment = child_environment(
        windows::wide(fmt::format("{},{},{}", as_int(params_for_child), as_int(flags_for_child), as_int(write_end))));
    HANDLE null_in = windows::null_device(false);

    // Suspended until it is in the job, so it never runs outside it.
    HANDLE job = worker_job();
    windows::ChildProcess child;
    try {
        child = windows::create_process(argv, {params_for_child, flags_for_child, write_end},
                                        CREATE_SUSPENDED | CREATE_NO_WINDOW, {}, null_in, nullptr, nullptr,
                                        &environment);
    } catch (...) {
        close_quietly(null_in);
        cleanup();
        throw;
    }
    close_quietly(null_in);
    if (!job || !::AssignProcessToJobObject(job, child.process)) {
        std::string reason = job ? windows::last_error_text() : "无法创建作业对象";
        ::TerminateProcess(child.process, 1);
        ::CloseHandle(child.thread);
        ::CloseHandle(child.process);
        cleanup();
        fail_start(argv[0], reason);
    }
    ::ResumeThread(child.thread);
    ::CloseHandle(child.thread);
    close_quietly(params_mapping);
    close_quietly(params_for_child);
    close_quietly(flags_for_child);
    close_quietly(flags_mapping);
    close_quietly(write_end);

    process->channel_fd_ = as_int(read_end);
    process->process_handle_ = child.process;
    process->pid_ = child.pid;
    return process;
}

bool WorkerProcess::read_available(std::string& out) {
    if (channel_fd_ < 0) return false;
    HANDLE pipe = as_handle(channel_fd_);
    char buffer[16384];
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;  // closed and empty
        if (available == 0) return true;
        DWORD got = 0;
        if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr)) return false;
        out.append(buffer, got);
    }
}

WorkerProcess::Lines WorkerProcess::read_lines(std::size_t max_line, std::size_t read_budget) {
    Lines result;
    result.overlong = overlong_;
    if (channel_fd_ < 0 || overlong_) return result;
    HANDLE pipe = as_handle(channel_fd_);
    char buffer[16384];
    std::size_t read_so_far = 0;
    while (read_so_far < read_budget) {
        DWORD available = 0;
        // Only what is there: a ReadFile on an empty pipe would wait for the child.
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
        DWORD want = static_cast<DWORD>(std::min(std::min(sizeof buffer, read_budget - read_so_far), static_cast<std::size_t>(available)));
        DWORD got = 0;
        if (!::ReadFile(pipe, buffer, want, &got, nullptr) || got == 0) break;
        read_so_far += got;
        std::string_view chunk(buffer, got);
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            const std::size_t piece = nl == std::string_view::npos ? chunk.size() : nl;
            if (partial_line_.size() + piece > max_line) {
                overlong_ = true;
                result.overlong = true;
                partial_line_.clear();
                partial_line_.shrink_to_fit();
                return result;
            }
            partial_line_.append(chunk.data(), piece);
            if (nl == std::string_view::npos) break;
            result.complete.push_back(std::move(partial_line_));
            partial_line_.clear();
            chunk.remove_prefix(nl + 1);
        }
    }
    return result;
}

bool WorkerProcess::alive() {
    if (reaped_ || !process_handle_) return false;
    HANDLE process = static_cast<HANDLE>(process_handle_);
    if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) return true;
    DWORD code = 0;
    exit_code_ = ::GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
    reaped_ = true;
    return false;
}

bool WorkerProcess::wait_exit(double seconds) {
    if (!alive()) return true;
    auto millis = static_cast<DWORD>(std::max(0.0, seconds * 1000.0));
    ::WaitForSingleObject(static_cast<HANDLE>(process_handle_), millis);
    return !alive();
}

// A worker has no window to be asked to close; both end it at once, as the
// Linux worker does on SIGTERM (it keeps the default action).
void WorkerProcess::terminate() {
    if (!reaped_ && process_handle_) ::TerminateProcess(static_cast<HANDLE>(process_handle_), 1);
}

void WorkerProcess::kill() {
    if (!reaped_ && process_handle_) ::TerminateProcess(static_cast<HANDLE>(process_handle_), 1);
}

void WorkerProcess::close_channel() {
    if (channel_fd_ >= 0) ::CloseHandle(as_handle(channel_fd_));
    channel_fd_ = -1;
}

// ---- worker side

WorkerEndpoint WorkerEndpoint::attach() {
    wchar_t value[128] = {};
    DWORD n = ::GetEnvironmentVariableW(HANDLES_VARIABLE, value, 128);
    unsigned long long handles[3] = {0, 0, 0};
    if (n == 0 || n >= 128 || std::swscanf(value, L"%llu,%llu,%llu", &handles[0], &handles[1], &handles[2]) != 3)
        throw AppError("账号工作进程只能由主程序启动。");
    // Nothing this worker starts (its browsers) sees the handles.
    ::SetEnvironmentVariableW(HANDLES_VARIABLE, nullptr);
    _wputenv_s(HANDLES_VARIABLE, L"");
    HANDLE params = reinterpret_cast<HANDLE>(handles[0]);
    HANDLE flags = reinterpret_cast<HANDLE>(handles[1]);
    HANDLE channel = reinterpret_cast<HANDLE>(handles[2]);
    if (::GetFileType(channel) != FILE_TYPE_PIPE) throw AppError("账号工作进程只能由主程序启动。");

    WorkerEndpoint endpoint;
    const void* view = ::MapViewOfFile(params, FILE_MAP_READ, 0, 0, 0);
    if (!view) throw AppError(fmt::format("账号工作进程无法读取参数：{}", windows::last_error_text()));
    MEMORY_BASIC_INFORMATION region{};
    ::VirtualQuery(view, &region, sizeof region);
    std::uint64_t length = 0;
    std::memcpy(&length, view, sizeof length);
    if (length > region.RegionSize - sizeof length) {
        ::UnmapViewOfFile(view);
        throw AppError("账号工作进程无法读取参数：参数不完整");
    }
    endpoint.parameters.assign(static_cast<const char*>(view) + sizeof length, static_cast<size_t>(length));
    ::UnmapViewOfFile(view);
    ::CloseHandle(params);
    endpoint.flags = WorkerFlags::map(as_int(flags));
    ::CloseHandle(flags);
    ::SetHandleInformation(channel, HANDLE_FLAG_INHERIT, 0);
    // A C runtime descriptor, so the channel is written and closed as on Linux.
    endpoint.channel_fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(channel), _O_WRONLY | _O_BINARY);
    if (endpoint.channel_fd < 0) throw AppError("账号工作进程无法打开消息通道。");
    return endpoint;
}

}  // namespace orvane
