// studio-sandbox: the creator-studio sandbox as a program of its own, for a
// person at a browser or for tests in another process.
//
//   studio-sandbox [--port N]
//
// Prints the base URL on the first line of standard output and serves until
// it is interrupted or terminated. The switches and the control interface are
// described in sandbox/studio_sandbox.h.
#include "common/app_error.h"
#include "sandbox/studio_sandbox.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int) { stop_requested = true; }

int usage() {
    std::cerr << "用法：studio-sandbox [--port N]（N 为 0 到 65535，0 表示任选空闲端口）\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            std::string value = argv[++i];
            if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
                return usage();
            port = std::stoi(value);
            if (port > 65535) return usage();
        } else {
            return usage();
        }
    }
    try {
        std::signal(SIGINT, request_stop);
        std::signal(SIGTERM, request_stop);
        orvane::StudioSandbox sandbox(port);
        std::cout << sandbox.base_url() << std::endl;
        while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
