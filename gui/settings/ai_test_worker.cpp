/*
 * Runs one AI connection test on a thread of its own and turns the job's string callbacks into Qt
 * signals that carry the reply or the error message.
 */
#include "gui/settings/ai_test_worker.h"

#include "gui/widgets/text.h"

namespace orvane {

AiConfigTestWorker::AiConfigTestWorker(AiCopyConfig config, AiCallOptions options, QObject* parent)
    : QThread(parent), job_(std::move(config), std::move(options)) {}

void AiConfigTestWorker::run() {
    AiConfigTestJob::Callbacks callbacks;
    callbacks.succeeded = [this](const std::string& reply) { emit succeeded(qs(reply)); };
    callbacks.failed = [this](const std::string& message) { emit failed(qs(message)); };
    job_.run(callbacks);
}

}  // namespace orvane
