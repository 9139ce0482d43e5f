#include "updater/xvfb_display.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace updater_testing {

namespace {

bool wait_for_file(const fs::path& path, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fs::exists(path);
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) return;
    for (int n = 90 + ::getpid() % 60; n < 400 && pid_ <= 0; n += 7) {
        const std::string number = std::to_string(n);
        if (fs::exists("/tmp/.X11-unix/X" + number) || fs::exists("/tmp/.X" + number + "-lock")) continue;
        pid_t child = ::fork();
        if (child == 0) {
            std::string display = ":" + number;
            ::execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr);
            ::_exit(127);
        }
        if (wait_for_file("/tmp/.X11-unix/X" + number, std::chrono::seconds(10))) {
            pid_ = child;
            name_ = ":" + number;
        } else {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
}

XvfbDisplay::~XvfbDisplay() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace updater_testing
