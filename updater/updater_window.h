#pragma once

#include "updater/updater_run.h"

#include <memory>

namespace updater {

// The small progress window. It shows UpdateProgressModel and forwards the
// title bar, the close button and its timers to it; it decides nothing.
class UpdateProgressWindow {
public:
    explicit UpdateProgressWindow(UpdaterOptions options);
    ~UpdateProgressWindow();
    UpdateProgressWindow(const UpdateProgressWindow&) = delete;
    UpdateProgressWindow& operator=(const UpdateProgressWindow&) = delete;

    // Starts the worker, runs until the window closes, returns the exit code.
    // Throws when no window can be opened (no desktop).
    int run();

private:
    // The Windows form's window procedure.
    friend struct UpdateProgressWindowAccess;
    struct Widgets;
    UpdaterOptions options_;
    std::shared_ptr<EventQueue> queue_;
    UpdateProgressModel model_;
    std::unique_ptr<Widgets> widgets_;

    void build();
    void refresh();
    void poll();
    static void on_poll(void* self);
    static void on_restart(void* self);
    static void on_close_later(void* self);
};

}  // namespace updater
