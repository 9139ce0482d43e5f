#include "gui/wizard/wizard_workers.h"

#include "common/app_error.h"

#include "gui/widgets/text.h"
#include "tasks/task_generation.h"

#include <atomic>

namespace orvane {

// A queued connection looks up argument types by name at run time, so the names carry the
// namespace just as the signals spell it. Without a known type Qt cannot queue the argument.
void register_wizard_metatypes() {
    qRegisterMetaType<VideoScanResult>("orvane::VideoScanResult");
    qRegisterMetaType<CloudTaskListResult>("orvane::CloudTaskListResult");
    qRegisterMetaType<CloudSnapshotResult>("orvane::CloudSnapshotResult");
    qRegisterMetaType<AiBatchResult>("orvane::AiBatchResult");
}

namespace {
// Atomic, so the count can be read on one thread while workers come and go on another.
std::atomic<int> live_workers{0};
}

WizardWorker::WizardWorker(QObject* parent) : QThread(parent) {
    ++live_workers;
    // The object belongs to the thread that created it, so the deletion needs that thread's event
    // loop. A worker that is never started never finishes and has to be deleted by its creator.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

WizardWorker::~WizardWorker() { --live_workers; }

int WizardWorker::live_count() { return live_workers; }

VideoScanWorker::VideoScanWorker(std::string folder) : folder_(std::move(folder)) {}

void VideoScanWorker::run() {
    try {
        VideoScan scan = scan_video_folder(folder_);
        VideoScanResult result{folder_, std::move(scan.files), scan.closed_folders};
        emit succeeded(result);
    } catch (const std::exception& error) {
        emit failed(qs(operator_message(error)));
    }
}

CloudTaskSyncWorker::CloudTaskSyncWorker(std::shared_ptr<CloudVideoClient> client, std::string user_id)
    : client_(std::move(client)), user_id_(std::move(user_id)) {}

void CloudTaskSyncWorker::run() {
    try {
        CloudTaskListResult result;
        for (const auto& task : client_->list_tasks(user_id_)) result.tasks.push_back(task.to_json());
        emit succeeded(result);
    } catch (const std::exception& error) {
        emit failed(qs(operator_message(error)));
    }
}

CloudSnapshotWorker::CloudSnapshotWorker(std::shared_ptr<CloudVideoClient> client, std::filesystem::path app_dir,
                                         std::vector<Json> selected)
    : client_(std::move(client)), app_dir_(std::move(app_dir)), selected_(std::move(selected)) {}

void CloudSnapshotWorker::run() {
    try {
        std::vector<CloudTaskSelection> selection;
        for (const auto& record : selected_) {
            CloudTaskSelection s;
            s.task.task_id = record.value("task_id", std::string());
            s.task.task_name = record.value("task_name", std::string());
            s.task.publish_num = record.value("publish_num", 0LL);
            s.task.complete_num = record.value("complete_num", 0LL);
            s.task.task_type = record.value("task_type", std::string());
            s.use_count = record.value("use_count", 0LL);
            selection.push_back(std::move(s));
        }
        CloudSnapshotResult result{client_->snapshot(app_dir_, selection)};
        emit succeeded(result);
    } catch (const std::exception& error) {
        emit failed(qs(operator_message(error)));
    }
}

AiCopyWorker::AiCopyWorker(std::vector<AiCopyConfig> configs, std::vector<std::string> filenames, std::string tone,
                           AiCallOptions options)
    : job_(std::move(configs), std::move(filenames), std::move(tone), std::move(options)) {}

void AiCopyWorker::run() {
    AiCopyJob::Callbacks callbacks;
    // The callbacks capture this worker and turn the job's plain reports into signals, converting
    // std::string to QString on the way.
    callbacks.progress = [this](int done, int total, const std::string& model) { emit progress(done, total, qs(model)); };
    callbacks.succeeded = [this](const AiBatchResult& result) { emit succeeded(result); };
    callbacks.failed = [this](const std::string& message) { emit failed(qs(message)); };
    callbacks.cancelled = [this] { emit cancelled(); };
    job_.run(callbacks);
}

}  // namespace orvane
