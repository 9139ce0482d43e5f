#pragma once

#include <filesystem>

namespace orvane {

// The executable's side of the window role. The executable itself carries
// only the core and the worker role; the window (every widget, Qt's GUI
// libraries, the start-up that needs them) is a library beside it that only
// the window process loads. A worker thus never maps or relocates the toolkit.

// The function the window library offers: the whole start-up of the window
// process, returning its exit code.
inline constexpr const char* WINDOW_ENTRY = "orvane_window_main";
using WindowEntry = int (*)(int argc, char** argv);

// Before any Qt library is loaded: point Qt at the runtime that ships with
// the installation, leaving values already in the environment alone.
void prepare_qt_environment(const std::filesystem::path& app_dir);

// The bundled Qt runtime folder of an installation.
std::filesystem::path bundled_qt_dir(const std::filesystem::path& app_dir);

// Prepares Qt's environment, loads the installation's window library and
// runs its entry. A library that cannot be loaded is reported on stderr and
// ends the process with 1.
int run_window_library(int argc, char** argv);

}  // namespace orvane
