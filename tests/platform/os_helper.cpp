// The other side of the operating-system interface tests, one program whose
// first argument picks the part it plays:
//   window FILE        starts itself as a worker through the worker mechanism,
//                      writes the worker's process id to FILE, then waits to be killed
//   worker             attaches, says "attached" on the channel, runs until the stop flag
//   sleep SECONDS ...  sleeps (the rest of the command line is for the test to find)
//   hold-lock FILE MS READY  holds the byte lock of FILE for MS milliseconds,
//                      creating READY once it holds it
//   hold-open FILE MS READY  keeps FILE open for reading for MS milliseconds,
//                      creating READY once it is open
//   listen READY MS ... listens on a free loopback port for MS milliseconds,
//                      writing the port to READY once it listens
#include "common/app_info.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/worker_process.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace orvane;
using namespace std::chrono_literals;

int main(int raw_argc, char** raw_argv) {
    const std::vector<std::string> args = utf8_arguments(raw_argc, raw_argv);
    const int argc = static_cast<int>(args.size());
    std::vector<const char*> pointers;
    for (const std::string& a : args) pointers.push_back(a.c_str());
    const char* const* argv = pointers.data();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "window" && argc == 3) {
        auto worker = WorkerProcess::start(current_executable_path(), {"worker"}, "parameters");
        std::string line;
        for (int i = 0; i < 300 && line.find("attached") == std::string::npos; ++i) {
            worker->read_available(line);
            std::this_thread::sleep_for(50ms);
        }
        {
            std::ofstream out(path_from_text(std::string(argv[2]) + ".tmp"));
            out << worker->pid() << "\n";
        }
        std::filesystem::rename(path_from_text(std::string(argv[2]) + ".tmp"), path_from_text(argv[2]));
        for (;;) std::this_thread::sleep_for(1s);
    }
    if (mode == "worker") {
        WorkerEndpoint endpoint = WorkerEndpoint::attach();
        if (endpoint.parameters != "parameters") return 3;
        write_fully(endpoint.channel_fd, "attached\n");
        while (!endpoint.flags->stop()) std::this_thread::sleep_for(20ms);
        write_fully(endpoint.channel_fd, "stopped\n");
        return 0;
    }
    if (mode == "sleep" && argc >= 3) {
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[2])));
        return 0;
    }
    if (mode == "hold-lock" && argc == 5) {
        auto lock = FileByteLock::try_acquire(path_from_text(argv[2]));
        if (!lock) return 4;
        std::ofstream(path_from_text(argv[4])) << "held\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[3])));
        return 0;
    }
    if (mode == "hold-open" && argc == 5) {
        std::ifstream held(path_from_text(argv[2]), std::ios::binary);
        if (!held) return 5;
        std::ofstream(path_from_text(argv[4])) << "held\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[3])));
        return 0;
    }
    if (mode == "listen" && argc >= 4) {
        orvane::testing::SilentListener listener;
        std::ofstream(path_from_text(std::string(argv[2]) + ".tmp")) << listener.port() << "\n";
        std::filesystem::rename(path_from_text(std::string(argv[2]) + ".tmp"), path_from_text(argv[2]));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[3])));
        return 0;
    }
    std::fprintf(stderr, "os_helper: unknown part %s\n", mode.c_str());
    return 2;
}
