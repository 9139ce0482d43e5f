#include "platform/shared_library.h"

#include "common/app_error.h"
#include "common/app_info.h"

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace orvane {

namespace {

std::string last_error_text() {
#ifdef _WIN32
    return fmt::format("系统错误 {}", static_cast<unsigned long>(::GetLastError()));
#else
    const char* reason = ::dlerror();
    return reason ? reason : "未知原因";
#endif
}

}  // namespace

SharedLibrary SharedLibrary::load(const std::filesystem::path& file) {
    SharedLibrary library;
    library.file_ = file;
#ifdef _WIN32
    // The library's own folder first for what it depends on, then the
    // process's search folders (the bundled runtime among them).
    library.handle_ = ::LoadLibraryExW(file.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
#else
    // Local: its symbols never take the place of the executable's own.
    library.handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    if (!library.handle_)
        throw AppError(fmt::format("无法加载程序组件 {}：{}", path_text(file.filename()), last_error_text()));
    return library;
}

void* SharedLibrary::entry(const char* name) const {
#ifdef _WIN32
    void* address = reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    ::dlerror();
    void* address = ::dlsym(handle_, name);
#endif
    if (!address)
        throw AppError(fmt::format("程序组件 {} 缺少入口 {}，请重新安装程序。", path_text(file_.filename()), name));
    return address;
}

}  // namespace orvane
