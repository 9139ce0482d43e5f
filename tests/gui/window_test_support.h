#pragma once

// What the window tests share: how they open the main window and the
// accounts they put in its store.
#include "common/app_info.h"
#include "gui/main_window.h"
#include "gui/widgets/prompt.h"
#include "store/json_store.h"

#include <QRect>

#include <filesystem>
#include <string>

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

// An account in the store with its profile in the program folder's profile
// root and a debugging port of its own; nothing is started on it.
inline Account add_test_account(JsonStore& store, const std::filesystem::path& app_dir, const std::string& name,
                                const std::string& group, const std::string& status) {
    Account a;
    a.name = name;
    a.group = group;
    a.profile_dir = path_text(profiles_root(app_dir) / path_from_text(name));
    a.status = status;
    a.port = 11555 + static_cast<int>(store.accounts().size());
    store.upsert_account(a);
    return a;
}

}  // namespace orvane::testing
