/*
 * Registers orvane::Account with Qt's meta-type system once per process and creates shared
 * UiSignals objects that are released through deleteLater instead of a plain delete.
 */
#include "gui/widgets/ui_signals.h"

namespace orvane {

UiSignals::UiSignals(QObject* parent) : QObject(parent) { register_gui_metatypes(); }

std::shared_ptr<UiSignals> make_shared_ui_signals() {
    return std::shared_ptr<UiSignals>(new UiSignals, [](UiSignals* s) { s->deleteLater(); });
}

void register_gui_metatypes() {
    static const bool done = [] {
        qRegisterMetaType<orvane::Account>("orvane::Account");
        return true;
    }();
    (void)done;
}

}  // namespace orvane
