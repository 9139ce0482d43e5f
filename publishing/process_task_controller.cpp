#include "publishing/process_task_controller.h"

#include "browser/browser_launcher.h"
#include "browser/profile_processes.h"

#include <fmt/format.h>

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

WorkerLinesRead read_worker_lines(const std::vector<std::string>& lines) {
    WorkerLinesRead read;
    for (const std::string& line : lines) {
        JsonRefusal refusal;
        std::optional<Json> message = read_json(line, {MAX_WORKER_MESSAGE_BYTES}, &refusal);
        if (!message) {
            // Only a worker gone wrong writes a message nested this deep;
            // what it reported before stays applied, the rest is not trusted.
            if (refusal.kind != JsonRefusal::Kind::too_deep) continue;
            read.refusal =
                fmt::format("账号工作进程发送了无法接受的消息（{}），已结束该进程。", refusal.message);
            return read;
        }
        if (message->is_object()) read.messages.push_back(checked_worker_message(std::move(*message)));
    }
    return read;
}

std::string overlong_worker_message_text() {
    return fmt::format("账号工作进程发送的消息超过 {}，已结束该进程。", byte_size_text(MAX_WORKER_MESSAGE_BYTES));
}

std::vector<Json> ProcessTaskController::poll_messages() {
    if (refused_) return {};
    WorkerProcess::Lines lines = process_->read_lines(MAX_WORKER_MESSAGE_BYTES, WORKER_READ_BUDGET_BYTES);
    WorkerLinesRead read = read_worker_lines(lines.complete);
    if (!read.refusal.empty()) return _refuse(std::move(read.messages), read.refusal);
    if (lines.overlong) return _refuse(std::move(read.messages), overlong_worker_message_text());
    return std::move(read.messages);
}

std::vector<Json> ProcessTaskController::_refuse(std::vector<Json> messages, const std::string& reason) {
    refused_ = true;
    // A worker that talks this way is not asked to stop: it ends at once,
    // and its Chrome with it.
    process_->kill();
    if (!profile_dir_.empty()) {
        try {
            close_profile_(profile_dir_);
        } catch (...) {
        }
    }
    messages.push_back(worker_failed_message("账号工作进程运行失败\nAppError: " + reason));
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
    // Without terminate, a worker still running after 3 s is left running; with it, the waits add
    // up to at most 10 s.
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
