#pragma once

#include "ai_copy/ai_copy_client.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace orvane {

// The connection test of one provider record, run once on whatever thread
// calls run() (the settings page's test thread). Exactly one callback is
// called, on that thread; a window forwards it to its own thread.
class AiConfigTestJob {
public:
    struct Callbacks {
        std::function<void(const std::string& reply)> succeeded;
        std::function<void(const std::string& message)> failed;
    };

    explicit AiConfigTestJob(AiCopyConfig config, AiCallOptions options = {});
    AiConfigTestJob(const AiConfigTestJob&) = delete;
    AiConfigTestJob& operator=(const AiConfigTestJob&) = delete;

    void run(const Callbacks& callbacks);
    // From any thread: the request under way stops and run() reports
    // "连接测试已取消。" through `failed`.
    void cancel() { cancelled_ = true; }
    const std::string& provider() const { return config_.provider; }

private:
    const AiCopyConfig config_;
    AiCallOptions options_;
    std::atomic<bool> cancelled_{false};
};

// The wizard's caption generation: generate_batch over copies of its inputs,
// run once on the thread that calls run(). `progress` is called per finished
// file, in completion order, then exactly one of the others.
class AiCopyJob {
public:
    struct Callbacks {
        AiBatchProgress progress;
        std::function<void(const AiBatchResult& result)> succeeded;
        std::function<void(const std::string& message)> failed;  // the whole batch failed
        std::function<void()> cancelled;                         // falls back to `failed` when empty
    };

    AiCopyJob(std::vector<AiCopyConfig> configs, std::vector<std::string> filenames, std::string tone,
              AiCallOptions options = {});
    AiCopyJob(const AiCopyJob&) = delete;
    AiCopyJob& operator=(const AiCopyJob&) = delete;

    void run(const Callbacks& callbacks);
    // From any thread: no further file is started, requests under way stop,
    // and run() ends with `cancelled` once its request threads have ended.
    void cancel() { cancelled_ = true; }
    bool cancel_requested() const { return cancelled_; }

private:
    const std::vector<AiCopyConfig> configs_;
    const std::vector<std::string> filenames_;
    const std::string tone_;
    AiCallOptions options_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace orvane
