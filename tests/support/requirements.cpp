/*
 * Decides whether the outside programs that tests drive are present, and words the reason when one
 * is not. missing_requirement() answers from a cache guarded by a mutex and falls back to
 * look_up(), which searches PATH, asks find_chromium() or runs Python. An empty string means the
 * requirement is met.
 */
#include "support/requirements.h"

#include "support/chromium_fixture.h"
#include "support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane::testing {

namespace {

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // With PATH "/usr/bin::/bin" only /usr/bin and /bin are tried; the empty entry, which a
        // shell reads as the current directory, is skipped.
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / program;
        std::error_code ec;
        // The error_code overload turns an unreadable or missing directory into "no" instead of an
        // exception.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string look_up(Requirement requirement) {
    switch (requirement) {
        case Requirement::chromium:
            return find_chromium().empty() ? "Chromium is not installed (Debian package chromium)" : "";
        case Requirement::microsocks:
            return on_path("microsocks") ? "" : "microsocks is not installed (Debian package microsocks)";
        case Requirement::tinyproxy:
            return on_path("tinyproxy") ? "" : "tinyproxy is not installed (Debian package tinyproxy)";
        case Requirement::bsdiff:
            return on_path("bsdiff") && on_path("bspatch") ? "" : "bsdiff is not installed (Debian package bsdiff)";
        case Requirement::strace:
            return on_path("strace") ? "" : "strace is not installed (Debian package strace)";
        case Requirement::openpyxl: {
            if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is not installed";
            // Only a real import shows that this interpreter finds the module; its output is added
            // to the reason on failure.
            CommandResult r = run_command({"/usr/bin/python3", "-c", "import openpyxl"}, 60);
            return r.exit_code == 0 ? "" : "openpyxl is not importable by /usr/bin/python3 (Debian package "
                                           "python3-openpyxl): " + r.output;
        }
    }
    return "unknown requirement";
}

}  // namespace

std::string missing_requirement(Requirement requirement) {
    static std::mutex mutex;
    static std::map<Requirement, std::string> known;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = known.find(requirement);
    // The lookup runs under the lock, so concurrent callers wait rather than repeat it. Failures
    // are cached too: a program installed meanwhile goes unnoticed until the next run.
    if (it == known.end()) it = known.emplace(requirement, look_up(requirement)).first;
    return it->second;
}

std::string linux_only_requirement(Requirement) { return {}; }

bool running_under_ci() {
    const char* ci = std::getenv("CI");
    // Any non-empty value counts, so CI=0 or CI=false also means yes.
    return ci != nullptr && *ci != '\0';
}

}  // namespace orvane::testing
