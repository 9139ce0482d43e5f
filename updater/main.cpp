#include "updater/updater_window.h"

#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

// The options as UTF-8. Windows hands main() its arguments in the ANSI code
// page, where an installation folder with Chinese in its name is lost; the
// wide command line keeps it.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide) {
        std::vector<std::string> result;
        for (int i = 1; i < count; ++i) {
            std::wstring_view w(wide[i]);
            int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                                          nullptr);
            std::string text(static_cast<size_t>(n), '\0');
            ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), text.data(), n, nullptr,
                                  nullptr);
            result.push_back(std::move(text));
        }
        ::LocalFree(wide);
        return result;
    }
#endif
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace updater;
    UpdaterOptions options;
    try {
        options = parse_options(utf8_arguments(argc, argv));
    } catch (const UsageError& e) {
        std::cerr << e.what() << "\n" << USAGE_TEXT << "\n";
        return EXIT_USAGE;
    }
    try {
        UpdateProgressWindow window(options);
        return window.run();
    } catch (const std::exception& e) {
        write_update_error(options.install_dir, e.what());
        std::cerr << e.what() << "\n";
        return 1;
    }
}
