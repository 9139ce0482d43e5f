// The program's worker role with the real publishing run, for tests that
// start workers as the window does. The only difference from the program's
// own role: the run's waits may pass faster (ORVANE_TEST_CLOCK_FACTOR), so
// that the step's and the verification's long waits end in test time while
// every page lookup keeps its real wait.
#include "platform/process.h"
#include "publishing/account_worker.h"
#include "publishing/process_task_controller.h"
#include "publishing/publish_scheduler.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace orvane;

namespace {

class FactorClock : public WaitClock {
public:
    explicit FactorClock(double factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() * factor_;
    }
    void sleep(double seconds) override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds / factor_));
    }
    double real_seconds(double seconds) override { return seconds / factor_; }

private:
    double factor_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
    if (is_account_worker_role(argc, argv)) {
        const char* text = std::getenv("ORVANE_TEST_CLOCK_FACTOR");
        double factor = text ? std::atof(text) : 1.0;
        static FactorClock clock(factor > 0 ? factor : 1.0);
        return run_account_worker_process(publish_run_factory(&clock));
    }
    // Parent role: start a worker with the parameters, print its process id,
    // then wait to be killed.
    if (argc == 3 && std::strcmp(argv[1], "--parent") == 0) {
        WorkerParameters p = WorkerParameters::from_json(Json::parse(argv[2]));
        auto controller = ProcessTaskController::start(current_executable_path(), p, [](const std::string&) {});
        std::printf("%d\n", controller->pid());
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::fprintf(stderr, "usage: publish_worker --parent PARAMETERS\n");
    return 2;
}
