#pragma once

// A private X server for the tests that show the updater's window.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace updater_testing {

class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;
    bool ok() const { return pid_ > 0; }
    const std::string& name() const { return name_; }

private:
    int pid_ = -1;
    std::string name_;
};

}  // namespace updater_testing

// Under CI a missing Xvfb fails the test; elsewhere it is skipped.
#define REQUIRE_DISPLAY(display)                                                   \
    if (!(display).ok()) {                                                         \
        if (std::getenv("CI")) FAIL() << "Xvfb is required under CI";              \
        GTEST_SKIP() << "Xvfb is not installed";                                  \
    }
