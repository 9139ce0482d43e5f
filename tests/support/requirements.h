#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orvane::testing {

// Outside programs some tests drive for real.
enum class Requirement {
    chromium,    // Debian's Chromium (find_chromium)
    microsocks,  // SOCKS5 upstream with user and password
    tinyproxy,   // HTTP upstream with BasicAuth
    openpyxl,    // /usr/bin/python3 with python3-openpyxl
    bsdiff,      // Debian's bsdiff and bspatch, a second maker and reader of BSDIFF40 patches
    strace,      // kills a process at a chosen system call (inject=…:signal=SIGKILL)
};

// Why the requirement is not met on this machine; empty when it is. The
// answer is looked up once per test program.
std::string missing_requirement(Requirement requirement);
// Why the requirement cannot be met by a build for this system at all (a
// Linux program that a Windows test cannot drive); empty on Linux. Such a
// test is skipped with the reason, under CI too: it runs in the Linux suite.
std::string linux_only_requirement(Requirement requirement);
// Whether the tests run under continuous integration (CI set and not empty),
// where a missing requirement is a failure rather than a skip.
bool running_under_ci();

}  // namespace orvane::testing

// The first statement of a test (or of SetUp) that needs an outside program:
// under CI a missing one fails the test with the reason; elsewhere the test
// is skipped with it. Like GTEST_SKIP, it returns from the calling function.
#define ORVANE_REQUIRE(requirement)                                                                        \
    do {                                                                                                   \
        const std::string orvane_linux_only = ::orvane::testing::linux_only_requirement(requirement);      \
        if (!orvane_linux_only.empty()) GTEST_SKIP() << orvane_linux_only;                                 \
        const std::string orvane_missing = ::orvane::testing::missing_requirement(requirement);            \
        if (!orvane_missing.empty()) {                                                                     \
            if (::orvane::testing::running_under_ci())                                                     \
                GTEST_FAIL() << orvane_missing << " (CI is set: the test needs it and may not be skipped)"; \
            else                                                                                           \
                GTEST_SKIP() << orvane_missing;                                                            \
        }                                                                                                  \
    } while (false)
