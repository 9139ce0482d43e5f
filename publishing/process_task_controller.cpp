#include "publishing/process_task_controller.h"

#include "browser/browser_launcher.h"
#include "browser/profile_processes.h"

namespace orvane {

std::unique_ptr<ProcessTaskController> ProcessTaskController::start(const std::filesystem::path& executable,
                                                                    const WorkerParameters& parameters,
                                                                    ProfileCloser close_profile) {
    auto controller = std::unique_ptr<ProcessTaskController>(new ProcessTaskController());
    controller->profile_dir_ = parameters.account.profile_dir;
    controller->close_profile_ =
        close_profile ? std::move(close_profile)
                      : ProfileCloser([](const std::string& dir) {
                            // Closing takes a second even when nothing is open;
                            // most workers have quit their browser already.
                            if (!profile_chrome_processes(dir).empty()) BrowserLauncher::_close_profile_chrome(dir);
                        });
    controller->process_ = WorkerProcess::start(executable, {ACCOUNT_WORKER_ROLE_ARGUMENT},
                                                dump_compact(parameters.to_json()));
    return controller;
}

std::vector<Json> ProcessTaskController::poll_messages() {
    process_->read_available(pending_);
    std::vector<Json> messages;
    size_t start = 0;
    for (;;) {
        size_t nl = pending_.find('\n', start);
        if (nl == std::string::npos) break;
        Json message = Json::parse(pending_.begin() + static_cast<long>(start),
                                   pending_.begin() + static_cast<long>(nl), nullptr, false);
        if (message.is_object()) messages.push_back(std::move(message));
        start = nl + 1;
    }
    pending_.erase(0, start);
    return messages;
}

void ProcessTaskController::request_stop() {
    process_->flags().set_stop(true);
    process_->flags().set_pause(false);
}

void ProcessTaskController::stop() {
    request_stop();
    close_browser();
}

void ProcessTaskController::close_browser() {
    if (!profile_dir_.empty()) {
        try {
            close_profile_(profile_dir_);
        } catch (...) {
        }
    }
}

void ProcessTaskController::pause() { process_->flags().set_pause(true); }

void ProcessTaskController::resume() { process_->flags().set_pause(false); }

void ProcessTaskController::close(bool terminate) {
    if (!process_->wait_exit(terminate ? 5.0 : 3.0) && terminate) {
        process_->terminate();
        if (!process_->wait_exit(3.0)) {
            process_->kill();
            process_->wait_exit(2.0);
        }
    }
    process_->close_channel();
}

ProcessWorkerLauncher::ProcessWorkerLauncher(std::filesystem::path executable, ProfileCloser close_profile)
    : executable_(std::move(executable)), close_profile_(std::move(close_profile)) {}

std::unique_ptr<WorkerHandle> ProcessWorkerLauncher::start(const WorkerParameters& parameters) {
    return ProcessTaskController::start(executable_, parameters, close_profile_);
}

}  // namespace orvane
