#pragma once

#include <filesystem>
#include <string>

// Marks a function that a library loaded at run time offers by name.
#ifdef _WIN32
#define ORVANE_EXPORTED_ENTRY extern "C" __declspec(dllexport)
#else
#define ORVANE_EXPORTED_ENTRY extern "C" __attribute__((visibility("default")))
#endif

namespace orvane {

// A shared library of the installation loaded while the program runs, so that
// a process that does not need it never maps it (nor what it depends on).
// It stays loaded until the process ends: its code may still run in exit
// handlers, and unloading a library that brought a toolkit with it is not
// something the toolkit expects.
class SharedLibrary {
public:
    // Loads `file` with everything it depends on, all symbols bound at once,
    // so that a missing dependency fails here and not in the middle of a run.
    // Throws AppError naming the file and the system's reason.
    static SharedLibrary load(const std::filesystem::path& file);

    // The address of an exported function; throws AppError when it is absent.
    void* entry(const char* name) const;

    const std::filesystem::path& file() const { return file_; }

private:
    SharedLibrary() = default;
    void* handle_ = nullptr;
    std::filesystem::path file_;
};

}  // namespace orvane
