#pragma once

#include "gui/main_window.h"
#include "gui/widgets/prompt.h"
#include "store/json_store.h"

#include <QRect>

#include <filesystem>

namespace orvane::testing {

// How the window tests open the main window: on their own program folder
// and store, with scripted message boxes and dialogs, on a full-HD screen,
// and without ending the event loop when it closes.
inline MainWindowOptions test_window_options(const std::filesystem::path& app_dir, JsonStore* store, Prompt* prompt) {
    MainWindowOptions options;
    options.available_area = QRect(0, 0, 1920, 1040);
    options.app_dir = app_dir;
    options.store = store;
    options.prompt = prompt;
    options.quit_on_close = false;
    return options;
}

}  // namespace orvane::testing
