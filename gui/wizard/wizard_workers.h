#pragma once

#include "ai_copy/ai_copy_jobs.h"
#include "cloud/cloud_video_client.h"
#include "common/json.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

// The results the wizard's workers hand to the dialog, queued.
struct VideoScanResult {
    std::string folder;
    std::vector<std::string> files;
    std::size_t closed_folders = 0;
};
struct CloudTaskListResult {
    std::vector<Json> tasks;  // CloudTask::to_json records
};
struct CloudSnapshotResult {
    std::vector<Json> items;
};

void register_wizard_metatypes();

// Each worker runs once, reports exactly one of its signals and then
// deletes itself once its thread has ended. It works on copies, so the
// dialog may go away while it runs: the result is then dropped.
class WizardWorker : public QThread {
    Q_OBJECT
public:
    explicit WizardWorker(QObject* parent = nullptr);
    ~WizardWorker() override;
    // Workers not yet deleted, across all dialogs (none is ever left behind).
    static int live_count();
signals:
    void failed(const QString& message);
};

class VideoScanWorker : public WizardWorker {
    Q_OBJECT
public:
    explicit VideoScanWorker(std::string folder);
signals:
    void succeeded(const orvane::VideoScanResult& result);

protected:
    void run() override;

private:
    const std::string folder_;
};

class CloudTaskSyncWorker : public WizardWorker {
    Q_OBJECT
public:
    CloudTaskSyncWorker(std::shared_ptr<CloudVideoClient> client, std::string user_id);
signals:
    void succeeded(const orvane::CloudTaskListResult& result);

protected:
    void run() override;

private:
    std::shared_ptr<CloudVideoClient> client_;
    const std::string user_id_;
};

class CloudSnapshotWorker : public WizardWorker {
    Q_OBJECT
public:
    // `selected`: task records with "use_count".
    CloudSnapshotWorker(std::shared_ptr<CloudVideoClient> client, std::filesystem::path app_dir,
                        std::vector<Json> selected);
signals:
    void succeeded(const orvane::CloudSnapshotResult& result);

protected:
    void run() override;

private:
    std::shared_ptr<CloudVideoClient> client_;
    const std::filesystem::path app_dir_;
    const std::vector<Json> selected_;
};

// generate_batch through AiCopyJob: progress per finished file, then one of
// succeeded, failed or cancelled.
class AiCopyWorker : public WizardWorker {
    Q_OBJECT
public:
    AiCopyWorker(std::vector<AiCopyConfig> configs, std::vector<std::string> filenames, std::string tone,
                 AiCallOptions options);
    // From the GUI thread: requests under way stop; the worker then reports
    // `cancelled`.
    void cancel() { job_.cancel(); }
signals:
    void progress(int done, int total, const QString& model);
    void succeeded(const orvane::AiBatchResult& result);
    void cancelled();

protected:
    void run() override;

private:
    AiCopyJob job_;
};

}  // namespace orvane

Q_DECLARE_METATYPE(orvane::VideoScanResult)
Q_DECLARE_METATYPE(orvane::CloudTaskListResult)
Q_DECLARE_METATYPE(orvane::CloudSnapshotResult)
Q_DECLARE_METATYPE(orvane::AiBatchResult)
