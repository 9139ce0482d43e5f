#pragma once

#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::testing {

// A stand-in for a detached Chrome: a program named "chrome" (a link to
// bash) that sleeps with the profile switch on its command line. Every
// process a test started through started() ends, with its descendants,
// when the test does.
class FakeChromeTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_symlink("/usr/bin/bash", dir_ / "chrome"); }
    void TearDown() override {
        for (int pid : started_) {
            for (int child : process_descendants(pid)) kill_process(child);
            kill_process(pid);
        }
    }
    int start_browser(const std::string& profile) {
        return started(
            start_detached_process({(dir_ / "chrome").string(), "-c", "sleep 30; true", "--user-data-dir=" + profile}));
    }
    int started(int pid) {
        started_.push_back(pid);
        return pid;
    }

    TempDir temp_;
    std::filesystem::path dir_ = temp_.path();

private:
    std::vector<int> started_;
};

}  // namespace orvane::testing
