/*
 * Tells tests on Windows which outside programs they must do without: each requirement maps to a
 * fixed sentence, with no probing of the machine, so none is ever reported as present. It also
 * tells a CI run from a local one.
 */
#include "support/requirements.h"

#include <cstdlib>

namespace orvane::testing {

std::string linux_only_requirement(Requirement requirement) {
    switch (requirement) {
        case Requirement::chromium:
            return "Debian's Chromium is a Linux program a Windows test cannot wait for: this test runs in the Linux suite";
        case Requirement::microsocks:
            return "microsocks is a Linux program: this test runs in the Linux suite";
        case Requirement::tinyproxy:
            return "tinyproxy is a Linux program: this test runs in the Linux suite";
        case Requirement::openpyxl:
            return "openpyxl runs under Debian's Linux python3: this test runs in the Linux suite";
        case Requirement::bsdiff:
            return "Debian's bsdiff is a Linux program: this test runs in the Linux suite";
        case Requirement::strace:
            return "strace is a Linux program: this test runs in the Linux suite";
    }
    // Reached only by a value that has no case above.
    return "not available in the Windows build";
}

std::string missing_requirement(Requirement requirement) { return linux_only_requirement(requirement); }

bool running_under_ci() {
    const char* ci = std::getenv("CI");
    // Any non-empty text counts, even "false"; an empty value is the same as none.
    return ci != nullptr && *ci != '\0';
}

}  // namespace orvane::testing
