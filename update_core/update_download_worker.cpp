#include "update_core/update_download_worker.h"
#include "common/app_error.h"

#include "common/app_info.h"

namespace orvane {

UpdateDownloadWorker::UpdateDownloadWorker(const IncrementalUpdateClient& client, UpdateRelease release,
                                           std::filesystem::path cache_dir)
    : client_(client), release_(std::move(release)), cache_dir_(std::move(cache_dir)) {}

UpdateDownloadWorker::~UpdateDownloadWorker() {
    cancel();
    if (thread_.joinable()) thread_.join();
}

void UpdateDownloadWorker::start(Callbacks callbacks) {
    if (started_.exchange(true)) return;
    thread_ = std::thread([this, callbacks = std::move(callbacks)] {
        try {
            auto path = client_.download(release_, cache_dir_, callbacks.progress, [this] { return cancelled_.load(); });
            if (callbacks.succeeded) callbacks.succeeded(path_text(path));
        } catch (const std::exception& e) {
            if (callbacks.failed) callbacks.failed(operator_message(e));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
    });
}

bool UpdateDownloadWorker::wait(std::chrono::milliseconds limit) {
    if (!started_) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, limit, [this] { return finished_.load(); });
}

}  // namespace orvane
