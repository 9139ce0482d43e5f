#pragma once

#include "update_core/update_client.h"

#include <QMetaType>
#include <QString>
#include <QThread>
#include <QVariant>

#include <filesystem>

Q_DECLARE_METATYPE(orvane::UpdateRelease)

namespace orvane {

// Runs one feed check off the GUI thread. `succeeded` carries the release
// (an empty QVariant when there is nothing to install); both signals reach
// the window queued, before the thread's `finished`.
class UpdateCheckWorker : public QThread {
    Q_OBJECT
public:
    UpdateCheckWorker(const IncrementalUpdateClient& client, QObject* parent = nullptr);

signals:
    void succeeded(const QVariant& release);
    void failed(const QString& message);

protected:
    void run() override;

private:
    const IncrementalUpdateClient& client_;
};

// The core's download worker seen as a Qt thread: its callbacks become
// queued signals, and a stop request of the thread (the window closing)
// cancels the download at its next chunk, leaving no ".zip.part" behind.
class UpdateDownloadThread : public QThread {
    Q_OBJECT
public:
    UpdateDownloadThread(const IncrementalUpdateClient& client, UpdateRelease release,
                         std::filesystem::path cache_dir, QObject* parent = nullptr);

    const UpdateRelease& release() const { return release_; }

signals:
    void progress(qint64 received, qint64 expected);
    void succeeded(const QString& package_path);
    void failed(const QString& message);

protected:
    void run() override;

private:
    const IncrementalUpdateClient& client_;
    const UpdateRelease release_;
    const std::filesystem::path cache_dir_;
};

void register_update_metatypes();

}  // namespace orvane
