#pragma once

#include "update_core/update_client.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane {

// Runs one download on its own thread. The callbacks are called on that
// thread; a window forwards them to its own thread (queued signals) and
// never touches widgets from them. The worker keeps its own copy of the
// release, so the caller's record may change or go away meanwhile.
class UpdateDownloadWorker {
public:
    struct Callbacks {
        UpdateProgress progress;                                  // (received, expected)
        std::function<void(const std::string& path)> succeeded;  // the package whose digest matched
        std::function<void(const std::string& message)> failed;  // the operator's message
    };

    UpdateDownloadWorker(const IncrementalUpdateClient& client, UpdateRelease release, std::filesystem::path cache_dir);
    // Cancels and joins: no callback runs after destruction.
    ~UpdateDownloadWorker();
    UpdateDownloadWorker(const UpdateDownloadWorker&) = delete;
    UpdateDownloadWorker& operator=(const UpdateDownloadWorker&) = delete;

    void start(Callbacks callbacks);
    // Asks the download to stop at the next chunk; it then fails with the
    // cancellation message and leaves no ".zip.part" behind.
    void cancel() { cancelled_ = true; }
    // True once the thread has ended (or never started); waits up to `limit`.
    bool wait(std::chrono::milliseconds limit);
    bool running() const { return started_ && !finished_; }
    const UpdateRelease& release() const { return release_; }

private:
    const IncrementalUpdateClient& client_;
    const UpdateRelease release_;
    const std::filesystem::path cache_dir_;
    std::thread thread_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::condition_variable done_;
};

}  // namespace orvane
