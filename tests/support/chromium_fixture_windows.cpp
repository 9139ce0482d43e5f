// Chromium tests drive Debian's Chromium, a Linux program a Windows test
// cannot wait for: they run in the Linux suite, and here every use says so.
#include "support/chromium_fixture.h"

#include <stdexcept>

namespace orvane::testing {

namespace {

constexpr const char* LINUX_ONLY = "Chromium tests run in the Linux suite only";

}  // namespace

std::string find_chromium() { return {}; }

std::vector<std::string> chromium_test_switches(bool headless) {
    std::vector<std::string> s;
    if (headless) s.push_back("--headless=new");
    for (const char* a : {"--disable-gpu", "--no-first-run", "--disable-background-networking",
                          "--disable-component-update", "--disable-sync", "--no-default-browser-check"})
        s.push_back(a);
    return s;
}

ChromiumProcess::ChromiumProcess(ChromiumOptions) { throw std::runtime_error(LINUX_ONLY); }
ChromiumProcess::~ChromiumProcess() = default;
bool ChromiumProcess::running() const { return false; }
void ChromiumProcess::kill_now() {}
void ChromiumProcess::stop() {}
void ChromiumProcess::start(const ChromiumOptions&) {}
void ChromiumProcess::kill_tree(int) {}

ChromiumProcess& shared_chromium() { throw std::runtime_error(LINUX_ONLY); }

}  // namespace orvane::testing
