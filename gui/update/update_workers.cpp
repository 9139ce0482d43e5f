#include "gui/update/update_workers.h"

#include "common/app_error.h"

#include "gui/widgets/text.h"
#include "update_core/update_download_worker.h"

#include <chrono>

namespace orvane {

void register_update_metatypes() { qRegisterMetaType<UpdateRelease>("orvane::UpdateRelease"); }

UpdateCheckWorker::UpdateCheckWorker(const IncrementalUpdateClient& client, QObject* parent)
    : QThread(parent), client_(client) {}

void UpdateCheckWorker::run() {
    try {
        std::optional<UpdateRelease> release = client_.check([this] { return isInterruptionRequested(); });
        emit succeeded(release ? QVariant::fromValue(*release) : QVariant());
    } catch (const std::exception& error) {
        emit failed(qs(operator_message(error)));
    } catch (...) {
        emit failed(QStringLiteral("未知错误"));
    }
}

UpdateDownloadThread::UpdateDownloadThread(const IncrementalUpdateClient& client, UpdateRelease release,
                                           std::filesystem::path cache_dir, QObject* parent)
    : QThread(parent), client_(client), release_(std::move(release)), cache_dir_(std::move(cache_dir)) {}

void UpdateDownloadThread::run() {
    UpdateDownloadWorker worker(client_, release_, cache_dir_);
    UpdateDownloadWorker::Callbacks callbacks;
    callbacks.progress = [this](std::uint64_t received, std::uint64_t expected) {
        emit progress(static_cast<qint64>(received), static_cast<qint64>(expected));
    };
    callbacks.succeeded = [this](const std::string& path) { emit succeeded(qs(path)); };
    callbacks.failed = [this](const std::string& message) { emit failed(qs(message)); };
    worker.start(std::move(callbacks));
    // The loop wakes every 50 ms to pass an interruption request on to the worker. After cancel()
    // it keeps waiting, because the callbacks use this thread object until the worker has ended.
    while (!worker.wait(std::chrono::milliseconds(50))) {
        if (isInterruptionRequested()) worker.cancel();
    }
}

}  // namespace orvane
