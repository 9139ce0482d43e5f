// The one executable has two roles: the operator's window, and (started by the
// window itself) a publishing worker. The role is decided here and nowhere else.
// The executable holds the core and the worker role only; the window comes
// from a library loaded in the window role, so a worker stays free of the
// toolkit.
#include "app/launch.h"
#include "platform/limits.h"
#include "publishing/account_worker.h"

int main(int argc, char** argv) {
    // Both roles may run proxy bridges, and every tunnel holds two descriptors.
    orvane::raise_open_file_limit();
    if (orvane::is_account_worker_role(argc, argv))
        return orvane::run_account_worker_process(orvane::default_account_run_factory());
    return orvane::run_window_library(argc, argv);
}
