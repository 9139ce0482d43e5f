#pragma once

#include "store/records.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

Q_DECLARE_METATYPE(orvane::Account)

namespace orvane {

// Carries results from a plain background thread to the GUI thread: a
// thread emits, Qt delivers the call queued to the receivers' thread.
class UiSignals : public QObject {
    Q_OBJECT
public:
    explicit UiSignals(QObject* parent = nullptr);

signals:
    void message(const QString& text);
    void finished(const QVariant& value);
    void failed(const QString& text);
    void progress(const QString& text, int done, int total);
    void task_finished(const QString& task, const QVariant& value);
    void task_failed(const QString& task, const QString& text);
};

// A UiSignals shared between the GUI thread and a background thread. The
// last owner may be the background thread, so the object is released with
// deleteLater on the thread it lives in.
std::shared_ptr<UiSignals> make_shared_ui_signals();

void register_gui_metatypes();

}  // namespace orvane
