#pragma once

namespace orvane {

// Start-up of the operator's window: environment, bridge promotion, runtime
// assets, style, store, main window, event loop.
int run_gui(int argc, char** argv);

}  // namespace orvane
