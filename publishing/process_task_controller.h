#pragma once

#include "common/json.h"
#include "platform/worker_process.h"
#include "publishing/account_worker.h"
#include "publishing/worker_supervisor.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

// The messages of whole lines a worker wrote, as the window takes them:
// lines that are no JSON object are dropped; a message nested deeper than
// JSON's limit ends the read, with `refusal` saying why (the worker is then
// ended). Messages before it are kept.
struct WorkerLinesRead {
    std::vector<Json> messages;
    std::string refusal;
};
WorkerLinesRead read_worker_lines(const std::vector<std::string>& lines);
// Why a worker whose line is longer than MAX_WORKER_MESSAGE_BYTES is ended.
std::string overlong_worker_message_text();

// The window's handle on one account worker: its process, the two shared
// flags and the channel. The run queue hands it to the worker supervisor,
// which alone waits for and ends the process.
class ProcessTaskController : public WorkerHandle {
public:
    using ProfileCloser = std::function<void(const std::string& profile_dir)>;

    // Starts `executable` in its worker role with the parameters. Throws
    // AppError when the process cannot be started. `close_profile` empty:
    // the profile's Chrome processes, when there are any, are ended.
    static std::unique_ptr<ProcessTaskController> start(const std::filesystem::path& executable,
                                                        const WorkerParameters& parameters,
                                                        ProfileCloser close_profile = {});

    int pid() const override { return process_->pid(); }
    const std::string& profile_dir() const { return profile_dir_; }

    // Every whole message the channel holds now, in the order sent; never
    // waits, and reads at most WORKER_READ_BUDGET_BYTES per call. Lines that
    // are not JSON objects are dropped. A message longer than
    // MAX_WORKER_MESSAGE_BYTES or nested deeper than JSON's limit kills the
    // worker and ends the list with a "failed" message that says why;
    // nothing is read after it.
    std::vector<Json> poll_messages() override;
    // False once the process has ended (it is reaped here).
    bool alive() override { return process_->alive(); }
    int exit_code() const override { return process_->exit_code(); }

    bool stop_requested() const { return process_->flags().stop(); }
    bool pause_requested() const { return process_->flags().pause(); }

    void request_stop() override;
    void pause() override;
    void resume() override;
    void close_browser() override;
    void terminate() override { process_->terminate(); }
    void kill() override { process_->kill(); }
    void close_channel() override { process_->close_channel(); }

    // Stop flag set, pause cleared, then the account's Chrome closed (about
    // 1 second), so that a step in progress ends early.
    void stop();
    // Waits up to 3 s for the end (5 s when terminating); terminating: then
    // SIGTERM and 3 s more, then SIGKILL and 2 s more. Closes the channel.
    // For a caller of its own; the run queue leaves the waiting to the
    // supervisor.
    void close(bool terminate = false);

private:
    ProcessTaskController() = default;
    std::unique_ptr<WorkerProcess> process_;
    std::string profile_dir_;
    ProfileCloser close_profile_;
    bool refused_ = false;
    std::vector<Json> _refuse(std::vector<Json> messages, const std::string& reason);
};

// Real worker processes of `executable` through ProcessTaskController.
class ProcessWorkerLauncher : public WorkerLauncher {
public:
    using ProfileCloser = ProcessTaskController::ProfileCloser;
    // `close_profile` empty: the account's Chrome processes are ended.
    explicit ProcessWorkerLauncher(std::filesystem::path executable, ProfileCloser close_profile = {});
    std::unique_ptr<WorkerHandle> start(const WorkerParameters& parameters) override;

private:
    std::filesystem::path executable_;
    ProfileCloser close_profile_;
};

}  // namespace orvane
