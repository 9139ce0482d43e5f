/*
 * Parses the command line, then runs the progress window and returns its exit code.
 */
#include "updater/updater_window.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace updater;
    // Declared outside both try blocks so that the second handler can still read install_dir.
    UpdaterOptions options;
    try {
        options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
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
