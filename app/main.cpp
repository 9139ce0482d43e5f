// The one executable has two roles: the operator's window, and (started by the
// window itself) a publishing worker. The role is decided here and nowhere else.
// The executable holds the core and the worker role only; the window comes
// from a library loaded in the window role, so a worker stays free of the
// toolkit.
#include "app/launch.h"
#include "browser/page_locators.h"
#include "platform/limits.h"
#include "platform/process.h"
#include "publishing/account_worker.h"

int main(int argc, char** argv) {
    // Both roles may run proxy bridges, and every tunnel holds two descriptors.
    orvane::raise_open_file_limit();
    if (orvane::is_account_worker_role(argc, argv)) {
        // The window has already told the operator about a locators file it
        // refused; a worker just goes on with the built-in table.
        orvane::load_page_locators(orvane::app_dir());
        return orvane::run_account_worker_process(orvane::default_account_run_factory());
    }
    return orvane::run_window_library(argc, argv);
}
