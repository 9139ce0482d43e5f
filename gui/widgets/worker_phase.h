#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>

namespace orvane {

// One busy phase of a dialog run on a self-deleting worker thread that
// reports exactly one of `succeeded(result)` or `failed(text)`. While it
// runs `busy` is true; when it reports, the worker is released from its
// owner (it deletes itself once its thread ends), `busy` is cleared and
// `refresh` runs before the handler, so that a handler that shows a box
// finds the dialog's buttons usable again. Ending the dialog drops the
// report: the connections go with the owner.
template <typename Worker, typename Result, typename Owner>
void run_worker_phase(Owner* owner, Worker* worker, bool& busy, void (Worker::*succeeded)(const Result&),
                      std::function<void()> refresh, std::function<void(const Result&)> on_success,
                      std::function<void(const QString&)> on_failure) {
    busy = true;
    if (refresh) refresh();
    worker->setParent(owner);
    auto end = [worker, &busy, refresh] {
        worker->setParent(nullptr);
        busy = false;
        if (refresh) refresh();
    };
    QObject::connect(worker, succeeded, owner, [end, on_success](const Result& result) {
        end();
        on_success(result);
    });
    QObject::connect(worker, &Worker::failed, owner, [end, on_failure](const QString& message) {
        end();
        on_failure(message);
    });
    worker->start();
}

}  // namespace orvane
