#pragma once

#include "ai_copy/ai_copy_jobs.h"

#include <QString>
#include <QThread>

namespace orvane {

// The connection test of one provider row off the GUI thread; its result
// reaches the page queued, before the thread's `finished`.
class AiConfigTestWorker : public QThread {
    Q_OBJECT
public:
    AiConfigTestWorker(AiCopyConfig config, AiCallOptions options, QObject* parent = nullptr);

    const std::string& provider() const { return job_.provider(); }
    // The request under way stops; the test then fails as cancelled.
    void cancel() { job_.cancel(); }

signals:
    void succeeded(const QString& reply);
    void failed(const QString& message);

protected:
    void run() override;

private:
    AiConfigTestJob job_;
};

}  // namespace orvane
