// The one executable has two roles: the operator's window, and (started by the
// window itself) a publishing worker. The role is decided here and nowhere else.
#include "app/gui_main.h"

int main(int argc, char** argv) {
    return orvane::run_gui(argc, argv);
}
