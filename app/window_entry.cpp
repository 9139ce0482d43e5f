// The window library's one entry (named WINDOW_ENTRY in app/launch.h): the
// executable loads this library only in the window role and hands over its
// command line.
#include "app/gui_main.h"
#include "platform/shared_library.h"

ORVANE_EXPORTED_ENTRY int orvane_window_main(int argc, char** argv) { return orvane::run_gui(argc, argv); }
