#include "ai_copy/ai_copy_jobs.h"
#include "common/app_error.h"

namespace orvane {

namespace {

// The caller's own cancellation, if any, and the job's.
AiCallOptions with_cancel(AiCallOptions options, const std::atomic<bool>& flag) {
    auto outer = options.cancelled;
    // Holds a reference to the job's flag, so these options must not outlive the job; the jobs
    // forbid copying, which keeps that reference on the right object. The caller's check runs only
    // while the flag is clear.
    options.cancelled = [outer, &flag] { return flag.load() || (outer && outer()); };
    return options;
}

}  // namespace

AiConfigTestJob::AiConfigTestJob(AiCopyConfig config, AiCallOptions options)
    : config_(std::move(config)), options_(with_cancel(std::move(options), cancelled_)) {}

void AiConfigTestJob::run(const Callbacks& callbacks) {
    std::string reply;
    try {
        reply = test_config(config_, options_);
    } catch (const AiCopyCancelled&) {
        if (callbacks.failed) callbacks.failed("连接测试已取消。");
        return;
    } catch (const std::exception& e) {
        if (callbacks.failed) callbacks.failed(operator_message(e));
        return;
    }
    if (callbacks.succeeded) callbacks.succeeded(reply);
}

AiCopyJob::AiCopyJob(std::vector<AiCopyConfig> configs, std::vector<std::string> filenames, std::string tone,
                     AiCallOptions options)
    : configs_(std::move(configs)),
      filenames_(std::move(filenames)),
      tone_(std::move(tone)),
      options_(with_cancel(std::move(options), cancelled_)) {}

void AiCopyJob::run(const Callbacks& callbacks) {
    AiBatchResult result;
    try {
        result = generate_batch(configs_, filenames_, tone_, callbacks.progress, options_);
    } catch (const AiCopyCancelled& e) {
        if (callbacks.cancelled) callbacks.cancelled();
        else if (callbacks.failed) callbacks.failed(operator_message(e));
        return;
    } catch (const std::exception& e) {
        if (callbacks.failed) callbacks.failed(operator_message(e));
        return;
    }
    if (callbacks.succeeded) callbacks.succeeded(result);
}

}  // namespace orvane
